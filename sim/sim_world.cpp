#include "sim_world.h"
#include "sim_raw.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "dialect.h"
#include "module/stun_context.h"
#include "platform/zam.h"
#include "shared_secret.h"
#include "standard.h"
#include "standard_binding.h"

namespace sim {

namespace ss = stunc_server;

static_assert(STUN_FSM_SIZE == 100, "the world keeps a claim count per node of the table");

namespace {
ss::Clock::time_point server_time(Micros now) {
  // Well past the clock's epoch, so no expiry computes below it.
  return ss::Clock::time_point(std::chrono::duration_cast<ss::Clock::duration>(
      std::chrono::microseconds(now + 3600 * kSec)));
}

std::string hex_id(const std::uint8_t* tid) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 16; ++i) {
    s += digits[tid[i] >> 4];
    s += digits[tid[i] & 15];
  }
  return s;
}

std::string ep(std::uint32_t ip, std::uint16_t port) {
  return ss::to_string(ss::Endpoint{ip, port});
}

bool is_binding_request(const std::vector<std::uint8_t>& b) {
  return b.size() >= 20 && ((b[0] == 0 && b[1] == 1) || (b[0] == 1 && b[1] == 0));
}

// 0x0101 reads the same in both orders.
bool is_binding_response(const std::vector<std::uint8_t>& b) {
  return b.size() >= 20 && b[0] == 1 && b[1] == 1;
}

// Whether the library may read this datagram as an error answer with this
// code and sub-code: any wire order, the attributes walked as far as the
// received bytes go whatever the header claims, padded or not. The model
// must never be stricter than the library, or a transmission the library
// rightly made would count against it.
bool may_read_as_error(const std::vector<std::uint8_t>& b, std::uint16_t code, std::uint16_t sub) {
  if (b.size() < 20 || !((b[0] == 0x01 && b[1] == 0x11) || (b[0] == 0x11 && b[1] == 0x01))) return false;
  for (int big = 0; big < 2; ++big) {
    auto u16 = [&](std::size_t at) {
      return static_cast<std::uint16_t>(big ? (b[at] << 8) | b[at + 1] : (b[at + 1] << 8) | b[at]);
    };
    for (int padded = 0; padded < 2; ++padded) {
      for (std::size_t at = 20; at + 4 <= b.size();) {
        const std::uint16_t type = u16(at), length = u16(at + 2);
        if (type == 9 && length >= 4 && at + 8 <= b.size()) {
          if (u16(at + 4) == code && u16(at + 6) == sub) return true;
          // The standard layout: class and number in the value's last two bytes.
          if ((b[at + 6] & 7u) * 100u + b[at + 7] == code && sub == 0) return true;
        }
        at += 4 + (padded ? (length + 3u) & ~3u : length);
      }
    }
  }
  return false;
}

}  // namespace

const char* nat_name(NatKind kind) {
  switch (kind) {
    case NatKind::Open: return "open";
    case NatKind::FullCone: return "full-cone";
    case NatKind::RestrictedCone: return "restricted-cone";
    case NatKind::PortRestricted: return "port-restricted";
    case NatKind::Symmetric: return "symmetric";
    case NatKind::Firewall: return "firewall";
    case NatKind::Blocked: return "blocked";
  }
  return "?";
}

std::uint32_t nat_truth(NatKind kind) { return static_cast<std::uint32_t>(kind); }

std::string Config::describe() const {
  char line[512];
  std::snprintf(line, sizeof line,
                "server=%s nat=%s lifetime=%llus loss=%u dup=%u(+%llus) delay=%llu..%llums coalesce=%llums "
                "peer-burst=%u credentials=%s(%us) drop-first=%u error=%s%u/%u@%llu-%llus rate=%u "
                "tcp-trouble=%u send-fail=%u",
                server == ServerKind::Dialect ? "dialect" : server == ServerKind::Every ? "every" : "standard",
                nat_name(nat), static_cast<unsigned long long>(lifetime / kSec), loss, duplicate,
                static_cast<unsigned long long>(late_duplicate / kSec),
                static_cast<unsigned long long>(min_delay / kMs),
                static_cast<unsigned long long>(max_delay / kMs),
                static_cast<unsigned long long>(coalesce / kMs), peer_burst,
                require_credentials ? "on" : "off", credential_lifetime_s, drop_first,
                error ? "" : "none:", error ? error->code : 0, error ? error->sub_code : 0,
                static_cast<unsigned long long>(error_from / kSec),
                static_cast<unsigned long long>(error_until / kSec), error_rate, tcp_trouble,
                send_failure);
  std::string out = line;
  auto times = [&out](const char* what, const std::vector<Micros>& list) {
    if (list.empty()) return;
    out += std::string(" ") + what + "@";
    for (std::size_t i = 0; i < list.size(); ++i) out += (i ? "," : "") + std::to_string(list[i] / kMs) + "ms";
  };
  times("server-restart", server_restarts);
  times("outage", outages);
  if (wrong_source) out += " wrong-source";
  if (records_unsolicited) out += " records-unsolicited";
  times("mapping-flush", mapping_flushes);
  times("new-address", new_addresses);
  times("alloc-failure", alloc_failures);
  times("thread-failure", thread_failures);
  if (port_taken_until != 0) {
    out += std::string(no_address_yet ? " no-address<" : " port-3478-taken<") + std::to_string(port_taken_until / kMs) + "ms";
  }
  if (behaviour) out += " behaviour=" + behaviour->describe();
  if (faulty() && faults_until != ~Micros{0}) out += " clean-from=" + std::to_string(faults_until / kSec) + "s";
  return out;
}

std::string World::Txn::name() const {
  char line[160];
  std::snprintf(line, sizeof line, "node %u (kind %u, state %u%s) from %u to %s", node, kind, state,
                copy ? ", standard copy" : "", from_port, ep(dst_ip, dst_port).c_str());
  return line;
}

World& world() {
  static World w;
  return w;
}

void World::reset(const Config& config) {
  *this = World();
  config_ = config;
  // Drawn apart, so the runs without them stay as they were.
  malformed_rng_.seed(sched().seed() ^ 0x6D616C666F726D64ull);
  malformed_peers_ = malformed_rng_.range(0, 2) == 0;
  change_rng_.seed(sched().seed() ^ 0x7365727665727321ull);
  malformed_server_rng_.seed(sched().seed() ^ 0x62616420616E7377ull);
  malformed_servers_ = malformed_server_rng_.range(0, 2) == 0;
  behaviour_rng_.seed(apart_seed(sched().seed(), 0x6265686176696F72ull));
  ServerSetup main;
  main.primary = Addresses::kServer1;
  main.alternate = Addresses::kServer2;
  main.kind = config.server;
  main.credentials = config.require_credentials;
  main.wrong_source = config.wrong_source;
  add_server(main);
  sched().at(kSec, kWorld, "", [this] { sweep(); });
  for (Micros t : config.server_restarts) {
    if (t >= config.faults_until) continue;
    sched().at(t, kWorld, "the server starts again", [this] { restart_server(); });
  }
  for (Micros t : config.outages) {
    if (config.faults_until != ~Micros{0} && t + config.outage_length >= config.faults_until) continue;
    sched().at(t, kWorld, "the server goes silent for a minute", [this, length = config.outage_length] {
      servers_[0]->down_until = sched().now() + length;
    });
  }
  for (Micros t : config.mapping_flushes) {
    if (t >= config.faults_until) continue;
    sched().at(t, kWorld, "the NAT loses its mappings", [this] { flush_mappings(false); });
  }
  for (Micros t : config.new_addresses) {
    if (t >= config.faults_until) continue;
    sched().at(t, kWorld, "the NAT gets a new public address", [this] { flush_mappings(true); });
  }
  for (Micros t : config.alloc_failures) {
    if (t >= config.faults_until) continue;
    sched().at(t, kWorld, "", [] {
      const std::uint32_t n = static_cast<std::uint32_t>(sched().rng().range(1, 4));
      sched().trace("allocation " + std::to_string(n) + " from now fails");
      ZAM_SetAllocFailAt(n);
    });
  }
}

void World::Server::start() {
  store = std::make_unique<ss::CredentialStore>(
      options.max_credentials, std::chrono::seconds(options.credential_lifetime_s));
  sources = std::make_unique<ss::SourceCounter>();
  transactions = std::make_unique<ss::SeenTransactions>(4096);
  context.credentials = store.get();
  context.sources = sources.get();
  context.transactions = transactions.get();
}

void World::add_server(const ServerSetup& setup) {
  auto s = std::make_unique<Server>();
  s->setup = setup;
  s->options.primary = setup.primary;
  s->options.alternate = setup.alternate;
  s->options.require_credentials = setup.credentials;
  // The seed's faults are its own server's.
  if (servers_.empty()) {
    s->options.credential_lifetime_s = config_.credential_lifetime_s;
    s->options.drop_first = config_.drop_first;
  }
  s->context.options = &s->options;
  s->context.faults_mutex = &s->faults_mutex;
  s->context.errors_given = &s->errors_given;
  s->context.sockets[0] = ss::Endpoint{setup.primary, 3478};
  if (setup.alternate != 0) {
    s->context.sockets = {ss::Endpoint{setup.primary, 3478}, ss::Endpoint{setup.primary, 3479},
                          ss::Endpoint{setup.alternate, 3478}, ss::Endpoint{setup.alternate, 3479}};
  }
  // No load balancer in front: the server names its own addresses.
  s->context.advertised = s->context.sockets;
  s->start();
  servers_.push_back(std::move(s));
}

void World::add_change_servers() {
  ServerSetup cred;
  cred.name = "credentials";
  cred.primary = Addresses::kCredServer1;
  cred.alternate = Addresses::kCredServer2;
  cred.kind = ServerKind::Dialect;
  cred.credentials = true;
  add_server(cred);
  ServerSetup standard;
  standard.name = "standard";
  standard.primary = Addresses::kStdServer1;
  standard.alternate = Addresses::kStdServer2;
  standard.kind = ServerKind::Standard;
  add_server(standard);
  ServerSetup one;
  one.name = "one-address";
  one.primary = Addresses::kOneServer;
  one.kind = ServerKind::Every;
  add_server(one);
}

World::Server* World::server_at(std::uint32_t ip, std::uint16_t port, int* index) {
  for (auto& s : servers_) {
    for (int i = 0; i < ss::kSocketCount; ++i) {
      if (s->context.sockets[i].unset() || s->context.sockets[i] != ss::Endpoint{ip, port}) continue;
      if (index != nullptr) *index = i;
      return s.get();
    }
  }
  return nullptr;
}

void World::use_server(std::size_t i) {
  if (i == current_) return;
  current_ = i;
  server_since_ = sched().now();
  // What the library told of the old server's mapping no longer holds:
  // from the first answer of the new one naming the mapping, every address
  // it tells is the one the NAT gives towards the new server.
  if (config_.nat != NatKind::Firewall) {
    follow_from_ = ~Micros{0};
    mapping_changes.push_back(sched().now());
  }
  sched().trace(std::string("the application changes to the ") + current().name + " server");
}

// A request carries USERNAME or MESSAGE-INTEGRITY only with a user name
// this very server issued to the client.
void World::check_credentials_issued(const Server& s, const Datagram& d, bool dialect) {
  std::optional<std::uint32_t> user;
  bool signed_request = false;
  if (dialect) {
    auto m = ss::parse(d.bytes.data(), d.bytes.size());
    if (!m) return;
    if (const ss::Attribute* a = m->find(ss::attr::kUsername)) user = ss::u32_value(*a, m->order).value_or(0xFFFFFFFFu);
    signed_request = m->find(ss::attr::kMessageIntegrity) != nullptr;
  } else {
    auto m = ss::standard::parse(d.bytes.data(), d.bytes.size());
    if (!m) return;
    if (const ss::standard::Attribute* a = m->find(ss::standard::attr::kUsername)) {
      user = a->length == 4 ? (std::uint32_t{a->value[0]} << 24) | (a->value[1] << 16) | (a->value[2] << 8) | a->value[3]
                            : 0xFFFFFFFFu;
    }
    signed_request = m->find(ss::standard::attr::kMessageIntegrity) != nullptr;
  }
  if (!user && !signed_request) return;
  if (!user || s.issued.count(*user) == 0) {
    crossings.push_back(std::string("a request to the ") + s.setup.name + " server at " + ep(d.dst_ip, d.dst_port) +
                        (user ? " carries user name " + std::to_string(*user) + ", which it never issued"
                              : " carries MESSAGE-INTEGRITY without a user name"));
  }
}

void World::new_classification_run() {
  answered = {};
  test_two_through_old_permission = false;
  a2_permission_at_start_ = false;
  for (const auto& [key, m] : mappings_) {
    if (m.int_port != 3478 || expired(m)) continue;
    // Test II is answered from A2:3479, which the changed-address test of
    // an earlier run contacted.
    for (const auto& [ip, port] : m.contacted) {
      a2_permission_at_start_ |= current().alternate != 0 && ip == current().alternate &&
                                 (config_.nat == NatKind::RestrictedCone || port == 3479);
    }
  }
}

void World::restart_server() {
  // Credentials issued before are forgotten, as are the --drop-first counts.
  servers_[0]->start();
  servers_[0]->down_until = sched().now() + sched().rng().range(0, 3 * kSec);
}

void World::flush_mappings(bool new_address) {
  // Not lapses of idleness: the heartbeat could not have kept them.
  mappings_.clear();
  flows_.clear();
  unsolicited_.clear();
  if (new_address && config_.nat != NatKind::Open && config_.nat != NatKind::Firewall) ++public_ip_;
  mapping_changes.push_back(sched().now());
  // The heartbeat's answers come from A2, which only a full cone lets in,
  // and name the mapping only where the server asks for no credentials:
  // there, with nothing lost or refused, the library learns the change
  // within two keep-alive intervals. Elsewhere it learns it from the first
  // answer that names it.
  const Config& c = config_;
  const bool beats_answered = c.nat == NatKind::FullCone && !current().credentials && current().alternate != 0 &&
                              c.loss == 0 &&
                              c.drop_first == 0 && !c.error && c.error_rate == 0 && c.send_failure == 0 &&
                              c.server_restarts.empty() && c.alloc_failures.empty();
  follow_from_ = beats_answered
                     ? sched().now() + 2 * static_cast<Micros>(gSTUN_usBindingTime.load()) * kSec +
                           2 * config_.max_delay + kSec
                     : ~Micros{0};
}

// An answer, to a live request the main port sent the server's first
// address, naming the mapping in force: every address the library tells
// from then on is that one. (The changed-address test's mapping is the one towards
// A2; a mapped-address request's, that of its own port.)
void World::note_mapping_told(const Datagram& d, const Txn& t, bool standard) {
  // Only an answer the library takes: in the server's framing, and not
  // subject to an integrity check (a restarted server's key, an exchange
  // that failed meanwhile: the library may refuse a signed answer).
  const std::uint32_t framing = gSTUN_ulServerFraming.load();
  if (follow_from_ == 0 || d.dst_port != 3478 || gSTUN_ulMsgIntegrity.load() == 1 ||
      (framing != STUN_FRAMING_UNKNOWN && (framing == STUN_FRAMING_STANDARD) != standard)) {
    return;
  }
  if (t.from_port != 3478 || t.dst_ip != current().primary || t.dst_port != 3478) return;
  const auto mapping = main_mapping();
  std::optional<ss::Endpoint> told;
  if (auto m = ss::parse(d.bytes.data(), d.bytes.size())) {
    if (m->find(ss::attr::kMessageIntegrity) != nullptr) return;
    if (const ss::Attribute* a = m->find(ss::attr::kMappedAddress)) told = ss::address_value(*a, m->order);
  } else if (auto m = ss::standard::parse(d.bytes.data(), d.bytes.size())) {
    if (const ss::standard::Attribute* a = m->find(ss::standard::attr::kXorMappedAddress)) {
      told = ss::standard::address_value(*a, &m->transaction_id);
    } else if (const ss::standard::Attribute* b = m->find(ss::standard::attr::kMappedAddress)) {
      told = ss::standard::address_value(*b);
    }
  }
  if (mapping && told && told->ip == mapping->first && told->port == mapping->second) {
    follow_from_ = std::min(follow_from_, sched().now() + kMs);
  }
}

bool World::thread_creation_fails() const {
  for (Micros t : config_.thread_failures) {
    if (t < config_.faults_until && sched().now() >= t && sched().now() < t + 5 * kSec) return true;
  }
  return false;
}

std::uint32_t World::host_ip() const {
  return config_.nat == NatKind::Open || config_.nat == NatKind::Firewall ? Addresses::kPublic
                                                                          : Addresses::kPrivate;
}


// ---- sockets ---------------------------------------------------------------

int World::open_socket(bool raw, bool tcp) {
  const int id = next_socket_++;
  Socket& s = sockets_[id];
  s.open = true;
  s.raw = raw;
  s.tcp = tcp;
  return id;
}

void World::close_socket(int id) { sockets_.erase(id); }

bool World::bind_socket(int id, std::uint32_t ip, std::uint16_t port) {
  auto it = sockets_.find(id);
  if (it == sockets_.end() || (ip != host_ip() && ip != 0)) return false;
  if ((port == 3478 || config_.no_address_yet) && sched().now() < config_.port_taken_until) {
    ++bind_failures;
    sched().trace(config_.no_address_yet ? "bind fails: the host has no address yet"
                                         : "bind of port 3478 fails: another program holds it");
    return false;
  }
  it->second.ip = ip;
  it->second.port = port;
  return true;
}

bool World::send_from_socket(int id, const std::uint8_t* data, std::uint32_t length,
                             std::uint32_t dst_ip, std::uint16_t dst_port) {
  auto it = sockets_.find(id);
  if (it != sockets_.end() && !it->second.raw && dst_ip == Addresses::kPeer &&
      peer_answer_sent(data, length, dst_port)) {
    ++peer_answers_sent;
  }
  if (it == sockets_.end() || (faults_now() && sched().rng().chance(config_.send_failure))) {
    // A beat that never left cannot keep its binding.
    if (it != sockets_.end() && it->second.raw && length >= 28) {
      heartbeat_failed[static_cast<std::uint16_t>((data[20] << 8) | data[21])] = sched().now();
    }
    return false;
  }
  Datagram d;
  if (it->second.raw) {
    // The library's own IPv4 and UDP headers name both ends. The socket
    // takes any bytes; the first hop drops what does not check out.
    if (length < 28) return false;
    const std::string fault = raw_packet_fault(data, length);
    if (!fault.empty()) {
      sched().trace("raw packet dropped: " + fault);
      return true;
    }
    last_heartbeat[static_cast<std::uint16_t>((data[20] << 8) | data[21])] = sched().now();
    d.src_ip = (std::uint32_t{data[12]} << 24) | (data[13] << 16) | (data[14] << 8) | data[15];
    d.dst_ip = (std::uint32_t{data[16]} << 24) | (data[17] << 16) | (data[18] << 8) | data[19];
    d.src_port = static_cast<std::uint16_t>((data[20] << 8) | data[21]);
    d.dst_port = static_cast<std::uint16_t>((data[22] << 8) | data[23]);
    d.bytes.assign(data + 28, data + length);
    first_heartbeat.emplace(d.src_port, sched().now());
    if (d.src_ip != host_ip()) problems.push_back("raw packet from " + ep(d.src_ip, d.src_port));
  } else {
    d.src_ip = host_ip();
    d.src_port = it->second.port;
    d.dst_ip = dst_ip;
    d.dst_port = dst_port;
    d.bytes.assign(data, data + length);
    // The behaviour run's sockets (free ports above 32767, where the sim
    // configures none of the library's) keep schedules of their own.
    if (is_binding_request(d.bytes) && d.src_port < 32768) track_request(d);
    check_address_used(d);
  }
  d.origin_port = d.src_port;
  ++sent;
  sched().trace((it->second.raw ? "raw " : "send ") + ep(d.src_ip, d.src_port) + " -> " +
                ep(d.dst_ip, d.dst_port) + " " + std::to_string(d.bytes.size()) + " bytes" +
                (d.bytes.size() >= 20 ? " id " + hex_id(d.bytes.data() + 4).substr(0, 8) : ""));
  leave_host(std::move(d));
  return true;
}

// What the library tells of its main port's public address: the
// RESPONSE-ADDRESS of a mapped-address request, the MAPPED-ADDRESS of an
// answer to a peer. Two keep-alive intervals after a NAT change it is the
// mapping the NAT gives that port now.
void World::check_address_used(const Datagram& d) {
  if (follow_from_ == 0 || sched().now() < follow_from_ || d.src_port == 3480) return;
  auto message = ss::parse(d.bytes.data(), d.bytes.size());
  if (!message) return;
  const ss::Attribute* a = message->find(message->type == ss::msg::kBindingRequest ? ss::attr::kResponseAddress
                                                                                   : ss::attr::kMappedAddress);
  auto told = a ? ss::address_value(*a, message->order) : std::nullopt;
  const auto mapping = main_mapping();
  if (!told || told->ip == 0xFFFFFFFFu || !mapping) return;
  if (told->ip != mapping->first || told->port != mapping->second) {
    stale_addresses.push_back(std::string(message->type == ss::msg::kBindingRequest ? "a request from "
                                                                                     : "an answer to a peer from ") +
                              std::to_string(d.src_port) + " names " + ss::to_string(*told) + ", the NAT gives 3478 " +
                              ep(mapping->first, mapping->second) + " since " + std::to_string(mapping_changes.back() / kMs) +
                              " ms");
  }
}

void World::track_request(const Datagram& d) {
  const std::uint8_t* id = d.bytes.data() + 4;
  const std::string tid = hex_id(id);
  Txn t;
  t.from_port = d.src_port;
  t.dst_ip = d.dst_ip;
  t.dst_port = d.dst_port;
  // The node that holds this ID: as its own, or (Test I's standard copy)
  // as one it also answers to.
  const STUN_FSM_NODE* node = nullptr;
  for (int pass = 0; pass < 2 && node == nullptr && gSTUN_pstFSM != nullptr; ++pass) {
    for (std::uint16_t i = 0; i < STUN_FSM_SIZE && node == nullptr; ++i) {
      const STUN_FSM_NODE& n = gSTUN_pstFSM[i];
      if (n.ucStatus == STUN_NODE_VACANT) continue;
      bool holds = std::memcmp(n.aucTransactionId, id, 16) == 0;
      for (unsigned k = 0; pass == 1 && !holds && k < n.ucEarlierIdCount && k < STUN_EARLIER_ID_MAX; ++k) {
        holds = std::memcmp(n.aucEarlierIds[k], id, 16) == 0;
      }
      if (!holds) continue;
      node = &n;
      t.node = i;
      t.copy = pass == 1;
    }
  }
  std::string key;
  if (node != nullptr) {
    t.epoch = node_epoch[t.node];
    t.state = node->ulState;
    t.kind = node->usRequestKind;
    key = std::to_string(t.node) + "#" + std::to_string(t.epoch) + "/" + std::to_string(t.kind) + "/" +
          std::to_string(t.state) + "/" + std::to_string(t.from_port) + "/" + ep(d.dst_ip, d.dst_port) +
          (t.copy ? "/copy" : "");
  } else {
    key = tid + "@" + ep(d.dst_ip, d.dst_port);
  }
  auto open = open_txns_.find(key);
  // A first transmission on a new chain begins a new schedule (the node
  // may have been released and claimed again within one event); an extra
  // one, on a new chain too, has just marked itself and goes on with the old.
  const bool extra = node != nullptr && (node->ucExtraSent & ~extra_at_last_send_[t.node]) != 0;
  // A standard copy under another ID is the copy of a new Test I on the
  // same node, which its first transmission (dialect only) did not show.
  const bool new_schedule = node != nullptr && open != open_txns_.end() &&
                            ((node->ucStatus == 1 && node->ulChain != txns[open->second].chain && !extra) ||
                             (t.copy && txns[open->second].last_tid != tid));
  if (node != nullptr) extra_at_last_send_[t.node] = node->ucExtraSent;
  if (open == open_txns_.end() || new_schedule) {
    txns.push_back(t);
    open = open_txns_.insert_or_assign(key, txns.size() - 1).first;
  }
  Txn& txn = txns[open->second];
  if (node != nullptr) txn.chain = node->ulChain;
  txn.last_tid = tid;
  txn.times.push_back(sched().now());
  txn_of_tid[tid] = open->second;
  fresh.push_back(open->second);
}

bool World::node_in_state(const std::uint8_t* tid, std::uint32_t state) const {
  for (std::uint16_t i = 0; gSTUN_pstFSM != nullptr && i < STUN_FSM_SIZE; ++i) {
    const STUN_FSM_NODE& n = gSTUN_pstFSM[i];
    if (n.ucStatus != STUN_NODE_VACANT && n.ulState == state && std::memcmp(n.aucTransactionId, tid, 16) == 0) {
      return true;
    }
  }
  return false;
}

void World::note_read(const Datagram& d, bool forged) {
  last_reader = sched().current_thread();
  if (d.late) note_late_read(d);
  if (d.bytes.size() >= 2 && ((d.bytes[0] == 0x01 && d.bytes[1] == 0x11) || (d.bytes[0] == 0x11 && d.bytes[1] == 0x01))) {
    ++error_answers_read;
  }
  if (is_binding_request(d.bytes)) {
    // The library reads a request in its wire order in force only.
    const bool own_order = (d.bytes[0] == 0) == (gSTUN_ulNetworkOrder.load() == 1);
    if (d.src_ip == Addresses::kPeer && !forged && !d.malformed && own_order) ++peer_requests_read;
    return;
  }
  if (!is_binding_response(d.bytes) || gSTUN_pstFSM == nullptr) return;
  const std::string tid = hex_id(d.bytes.data() + 4);
  auto it = txn_of_tid.find(tid);
  if (it == txn_of_tid.end()) return;
  const Txn& t = txns[it->second];
  if (t.node >= STUN_FSM_SIZE) return;
  const STUN_FSM_NODE& n = gSTUN_pstFSM[t.node];
  // Only a transaction still waiting: not ended, not answered before.
  // Lifetime probes keep no earlier IDs: an answer to an earlier probe
  // transmission is the library's to ignore.
  // The chain the latest transmission went out on tells the transaction
  // from a later one claimed on the same node within one event.
  if (n.ucStatus == STUN_NODE_VACANT || n.ucStatus == STUN_NODE_ANSWERED || node_epoch[t.node] != t.epoch ||
      n.ulChain != t.chain || n.ulState != t.state || n.usRequestKind != t.kind ||
      (t.kind == STUN_KIND_BINDING_TIME && tid != t.last_tid)) {
    return;
  }
  const bool standard = ss::standard::framing_of(d.bytes.data(), d.bytes.size()) != ss::standard::Framing::Dialect;
  // The dialect's length is the whole message: it tells the order.
  const bool network = standard || static_cast<std::size_t>((d.bytes[2] << 8) | d.bytes[3]) == d.bytes.size();
  answers_read.push_back(ReadAnswer{it->second, n.ulChain, n.ulState, forged, sched().current_thread(), standard,
                                    d.malformed, network});
  if (!forged && !d.malformed) note_mapping_told(d, t, standard);
}

bool World::readable(int id) const {
  auto it = sockets_.find(id);
  return it != sockets_.end() && !it->second.queue.empty();
}

std::int32_t World::receive(int id, std::uint8_t* buffer, std::uint32_t capacity,
                            std::uint32_t* src_ip, std::uint16_t* src_port) {
  auto it = sockets_.find(id);
  if (it == sockets_.end() || it->second.queue.empty()) return -1;
  auto [d, forged] = std::move(it->second.queue.front());
  it->second.queue.pop_front();
  note_read(d, forged);
  // A datagram larger than the buffer is cut, as the kernel does.
  const std::uint32_t n = std::min<std::uint32_t>(capacity, static_cast<std::uint32_t>(d.bytes.size()));
  if (n != 0) std::memcpy(buffer, d.bytes.data(), n);
  *src_ip = d.src_ip;
  *src_port = d.src_port;
  return static_cast<std::int32_t>(n);
}

// ---- the NAT ---------------------------------------------------------------

std::uint64_t World::mapping_key(std::uint16_t port, std::uint32_t dst_ip, std::uint16_t dst_port) const {
  if (config_.behaviour && config_.nat != NatKind::Firewall) {
    const Dependence d = config_.behaviour->mapping;
    return (std::uint64_t{port} << 48) | (d != Dependence::Independent ? std::uint64_t{dst_ip} << 16 : 0) |
           (d == Dependence::AddressPort ? dst_port : 0);
  }
  if (config_.nat == NatKind::Symmetric) {
    return (std::uint64_t{port} << 48) | (std::uint64_t{dst_ip} << 16) | dst_port;
  }
  return std::uint64_t{port} << 48;
}

bool World::expired(const Mapping& m) const { return sched().now() - m.refreshed > config_.lifetime; }

void World::sweep() {
  for (auto it = mappings_.begin(); it != mappings_.end();) {
    if (expired(it->second)) {
      lapse(it->second);
      it = mappings_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = flows_.begin(); it != flows_.end();) {
    it = expired(it->second) ? flows_.erase(it) : std::next(it);
  }
  for (auto it = unsolicited_.begin(); it != unsolicited_.end();) {
    it = sched().now() - it->second > config_.lifetime ? unsolicited_.erase(it) : std::next(it);
  }
  sched().at(sched().now() + kSec, kWorld, "", [this] { sweep(); });
}

void World::lapse(const Mapping& m) {
  const std::pair<std::uint32_t, std::uint16_t> server{current().primary, 3478};
  // The heartbeat keeps the binding towards the server in force since
  // before the binding's last refresh.
  const bool towards = server_since_ <= m.refreshed && (config_.nat == NatKind::Symmetric
                                                            ? m.first_dst == server
                                                            : m.contacted.count(server) != 0);
  lapsed.push_back(Lapse{m.int_port, m.refreshed + config_.lifetime, towards});
}

void World::leave_host(Datagram d) {
  const NatKind nat = config_.nat;
  if (nat == NatKind::Blocked) return;
  if (d.dst_ip == host_ip()) {
    // To itself: the library's own sockets.
    deliver_to_library(d);
    return;
  }
  // Only the behaviour run's datagrams (their ports, as above): the other
  // invariants know of loss past the NAT only.
  if (config_.behaviour && d.src_port >= 32768 && faults_now() &&
      behaviour_rng_.chance(config_.behaviour->loss_before)) {
    ++lost;
    sched().trace("lost before the NAT " + ep(d.src_ip, d.src_port) + " -> " + ep(d.dst_ip, d.dst_port));
    return;
  }
  if (nat != NatKind::Open) {
    const std::uint64_t key = mapping_key(d.src_port, d.dst_ip, d.dst_port);
    auto it = mappings_.find(key);
    if (it != mappings_.end() && expired(it->second)) {
      lapse(it->second);
      mappings_.erase(it);
      it = mappings_.end();
    }
    if (leave_by_other_port(d, it)) return;
    if (it == mappings_.end()) {
      Mapping m;
      m.int_port = d.src_port;
      m.first_dst = {d.dst_ip, d.dst_port};
      m.ext_port = nat == NatKind::Firewall ? d.src_port
                   : config_.behaviour      ? allocate_port(d.src_port)
                                            : next_ext_port_++;
      it = mappings_.emplace(key, m).first;
      // A main mapping that lapsed and came back anew is a change like a
      // flush: the library follows it from the first answer naming it.
      const bool main_port = m.int_port == 3478 &&
                             (nat != NatKind::Symmetric ||
                              m.first_dst == std::make_pair(current().primary, std::uint16_t{3478}));
      if (main_port && follow_from_ != 0 && nat != NatKind::Firewall) {
        follow_from_ = ~Micros{0};
        mapping_changes.push_back(sched().now());
      }
    }
    it->second.refreshed = sched().now();
    it->second.contacted.insert({d.dst_ip, d.dst_port});
    if (nat != NatKind::Firewall) {
      d.src_ip = public_ip_;
      d.src_port = it->second.ext_port;
    }
    if (config_.behaviour && d.dst_ip == public_ip_) {
      hairpin(std::move(d));
      return;
    }
  }
  transit(std::move(d));
}

bool World::leave_by_other_port(Datagram& d, std::map<std::uint64_t, Mapping>::iterator it) {
  if (!config_.records_unsolicited || config_.nat == NatKind::Firewall) return false;
  const std::uint64_t flow = (std::uint64_t{d.src_port} << 48) | (std::uint64_t{d.dst_ip} << 16) | d.dst_port;
  auto taken = flows_.find(flow);
  if (taken != flows_.end() && expired(taken->second)) {
    flows_.erase(taken);
    taken = flows_.end();
  }
  if (taken == flows_.end()) {
    // The public port this request would leave from, and whether the
    // router holds that tuple for itself.
    const std::uint16_t ext = it != mappings_.end() ? it->second.ext_port : next_ext_port_;
    auto entry = unsolicited_.find({ext, d.dst_ip, d.dst_port});
    if (entry == unsolicited_.end() || sched().now() - entry->second > config_.lifetime) return false;
    Mapping m;
    m.int_port = d.src_port;
    m.first_dst = {d.dst_ip, d.dst_port};
    m.ext_port = next_ext_port_++;
    taken = flows_.emplace(flow, m).first;
    ++tuples_taken;
    sched().trace("tuple taken: " + ep(d.src_ip, d.src_port) + " -> " + ep(d.dst_ip, d.dst_port) +
                  " leaves from " + std::to_string(m.ext_port));
  }
  taken->second.refreshed = sched().now();
  taken->second.contacted.insert({d.dst_ip, d.dst_port});
  d.src_ip = public_ip_;
  d.src_port = taken->second.ext_port;
  transit(std::move(d));
  return true;
}

void World::arrive_at_host(Datagram d) {
  const NatKind nat = config_.nat;
  if (nat == NatKind::Blocked) return;
  if (nat != NatKind::Open) {
    Mapping* found = nullptr;
    for (auto& [key, m] : mappings_) {
      if (m.ext_port == d.dst_port && !expired(m)) {
        found = &m;
        break;
      }
    }
    for (auto& [key, m] : flows_) {
      if (found == nullptr && m.ext_port == d.dst_port && !expired(m)) found = &m;
    }
    bool allowed = false;
    if (found != nullptr) {
      bool by_address = nat == NatKind::RestrictedCone;
      allowed = nat == NatKind::FullCone;
      if (config_.behaviour && nat != NatKind::Firewall) {
        by_address = config_.behaviour->filtering == Dependence::Address;
        allowed = config_.behaviour->filtering == Dependence::Independent;
      }
      for (const auto& [ip, port] : found->contacted) {
        if (ip == d.src_ip && (by_address || port == d.src_port)) allowed = true;
      }
    }
    if (!allowed) {
      if (config_.records_unsolicited) {
        unsolicited_[{d.dst_port, d.src_ip, d.src_port}] = sched().now();
        ++unsolicited_recorded;
      }
      return;
    }
    if ((nat == NatKind::RestrictedCone || nat == NatKind::PortRestricted) && found->int_port == 3478 &&
        a2_permission_at_start_ && message_test(d) == Test::Two) {
      test_two_through_old_permission = true;
    }
    found->refreshed = sched().now();
    d.dst_ip = host_ip();
    d.dst_port = found->int_port;
  }
  link_to_host(std::move(d));
}

Test World::message_test(const Datagram& d) const {
  if (d.bytes.size() < 20) return Test::None;
  auto it = test_of.find(hex_id(d.bytes.data() + 4));
  return it == test_of.end() ? Test::None : it->second;
}

void World::link_to_host(Datagram d) {
  if (config_.coalesce == 0) {
    deliver_to_library(d);
    return;
  }
  coalesced_.push_back(std::move(d));
  if (coalesce_armed_) return;
  coalesce_armed_ = true;
  const Micros at = (sched().now() / config_.coalesce + 1) * config_.coalesce;
  sched().at(at, kWorld, "", [this] {
    coalesce_armed_ = false;
    std::vector<Datagram> burst;
    burst.swap(coalesced_);
    for (const Datagram& d : burst) deliver_to_library(d);
  });
}

// ---- links -----------------------------------------------------------------

Micros World::one_way_delay() {
  const Micros hi = std::max(kMs, config_.max_delay);
  return sched().rng().range(std::min(hi, std::max(kMs, config_.min_delay)), hi);
}

void World::transit(Datagram d) {
  Rng& rng = sched().rng();
  const bool faults = faults_now();
  if (faults && rng.chance(config_.loss)) {
    ++lost;
    sched().trace("lost " + ep(d.src_ip, d.src_port) + " -> " + ep(d.dst_ip, d.dst_port));
    return;
  }
  const int copies = faults && rng.chance(config_.duplicate) ? 2 : 1;
  if (copies == 2) ++duplicated;
  for (int i = 0; i < copies; ++i) {
    // A duplicate may come long after the first copy (a path that holds it).
    const Micros late = i == 1 && config_.late_duplicate != 0 ? rng.range(0, config_.late_duplicate) : 0;
    sched().at(sched().now() + one_way_delay() + late, kWorld, "", [this, d] { arrive(d); });
  }
}

void World::arrive(const Datagram& d) {
  if (server_at(d.dst_ip, d.dst_port) != nullptr) {
    server_receives(d);
  } else if (d.dst_ip == Addresses::kPeer) {
    auto message = ss::parse(d.bytes.data(), d.bytes.size());
    const ss::Attribute* mapped = message ? message->find(ss::attr::kMappedAddress) : nullptr;
    auto address = mapped ? ss::address_value(*mapped, message->order) : std::nullopt;
    ++peer_answered;
    // The library answers with its own public address, as the server saw
    // its port 3478.
    // Before any answer it knows none (all ones), which is no claim.
    const bool unknown = address && address->ip == 0xFFFFFFFFu;
    if (!address || (!unknown && seen_from[3478].count({address->ip, address->port}) == 0)) {
      problems.push_back("a peer at " + ep(d.dst_ip, d.dst_port) + " was told " +
                         (address ? ss::to_string(*address) : std::string("nothing")));
    }
  } else if (d.dst_ip == public_ip_ || d.dst_ip == host_ip()) {
    arrive_at_host(d);
  }
}

void World::deliver_to_library(const Datagram& d, bool forged) {
  Socket* target = nullptr;
  for (auto& [id, s] : sockets_) {
    if (!s.raw && !s.tcp && s.port == d.dst_port) {
      target = &s;
      break;
    }
  }
  if (target == nullptr) return;  // an application's own port
  ++delivered;
  sched().trace("deliver " + ep(d.src_ip, d.src_port) + " -> " + ep(d.dst_ip, d.dst_port) + " " +
                std::to_string(d.bytes.size()) + " bytes");
  if (d.bytes.size() >= 20) {
    const std::string tid = hex_id(d.bytes.data() + 4);
    if (is_binding_response(d.bytes)) {
      // Only the server's own answers say a Test was answered.
      // Only the server in force answers the classification run in force.
      auto it = test_of.find(tid);
      if (it != test_of.end() && !forged && !d.malformed &&
          server_at(d.src_ip, d.src_port) == servers_[current_].get()) {
        answered[static_cast<int>(it->second)] = true;
        // The changed-address test goes out under Test II's ID: a late
        // answer to Test II that a cone NAT lets in once that test opened
        // A2 carries the same mapping, and answers it as well as its own.
        if (it->second == Test::Two && node_in_state(d.bytes.data() + 4, STUN_STATE_FIND_NAT_CHANGED_ADDR)) {
          answered[static_cast<int>(Test::ChangedAddress)] = true;
        }
      }
    } else if (may_read_as_error(d.bytes, 400, 5) || may_read_as_error(d.bytes, 400, 2)) {
      auto it = txn_of_tid.find(tid);
      if (it != txn_of_tid.end()) ++txns[it->second].grants;
    }
  }
  target->queue.emplace_back(d, forged);
  sched().wake_parked();
}

// ---- the server model --------------------------------------------------------

void World::server_receives(const Datagram& d) {
  int index = -1;
  Server* server = server_at(d.dst_ip, d.dst_port, &index);
  if (server == nullptr) return;
  Server& s = *server;
  const bool own = server == servers_[0].get();  // the seed's faults are its own server's
  if (sched().now() < s.down_until) return;  // starting again
  const std::uint8_t* bytes = d.bytes.data();
  const ss::standard::Framing framing = ss::standard::framing_of(bytes, d.bytes.size());
  const bool dialect = framing == ss::standard::Framing::Dialect;
  if (is_binding_request(d.bytes)) check_credentials_issued(s, d, dialect);
  if (dialect ? s.setup.kind == ServerKind::Standard : s.setup.kind == ServerKind::Dialect) {
    sched().trace(std::string("server ignores the ") + ss::standard::framing_name(framing) + " framing");
    return;
  }
  // What the request is, in either framing: its ID and its CHANGE-REQUEST.
  ss::ParseError error = ss::ParseError::None;
  std::optional<ss::Message> message;
  std::optional<std::pair<std::string, std::uint32_t>> request;
  if (dialect) {
    message = ss::parse(bytes, d.bytes.size(), &error);
    if (message && message->type == ss::msg::kBindingRequest) {
      const ss::Attribute* c = message->find(ss::attr::kChangeRequest);
      request.emplace(hex_id(message->transaction_id.data()),
                      c ? ss::u32_value(*c, message->order).value_or(0) : 0);
    }
  } else if (auto m = ss::standard::parse(bytes, d.bytes.size()); m && m->type == ss::standard::msg::kBindingRequest) {
    std::uint32_t change = 0;
    if (const ss::standard::Attribute* a = m->find(ss::standard::attr::kChangeRequest); a && a->length == 4) {
      change = (std::uint32_t{a->value[0]} << 24) | (a->value[1] << 16) | (a->value[2] << 8) | a->value[3];
    }
    request.emplace(hex_id(m->transaction_id.data()), change);
  }
  if (request) {
    seen_from[d.origin_port].insert({d.src_ip, d.src_port});
    if (d.origin_port == 3478) {
      Test test = Test::None;
      const std::uint32_t change = request->second;
      if ((change & ss::kChangeIp) && (change & ss::kChangePort)) {
        test = Test::Two;
      } else if (change & ss::kChangePort) {
        test = Test::Three;
      } else if (index == 2 && s.setup.alternate != 0) {
        test = Test::ChangedAddress;
      } else if (index == 0) {
        test = Test::One;
      }
      if (test != Test::None) {
        test_of[request->first] = test;
        // Test II and the test to the changed address share an ID; what was
        // sent where tells them apart.
        sent_as[request->first + "@" + ep(d.dst_ip, d.dst_port)] = test;
      }
    }
  }
  const Micros now = sched().now();
  ss::Options& options = s.options;
  options.drop_first = own && faults_now() ? config_.drop_first : 0;
  options.error.reset();
  if (!own) {
  } else if (faults_now() && config_.error && now >= config_.error_from && now < config_.error_until) {
    options.error = config_.error;
  } else if (faults_now() && sched().rng().chance(config_.error_rate)) {
    options.error = drawn_error_code(sched().rng());
  }
  const ss::Endpoint source{d.src_ip, d.src_port};
  ss::Outcome outcome =
      dialect ? ss::handle_datagram(bytes, message, error, index, source, server_time(now), s.context)
              : ss::standard::handle_request(bytes, d.bytes.size(), framing, index, source, false, s.context);
  sched().trace(std::string("server ") + ss::action_name(outcome.action) + " from " +
                ep(d.src_ip, d.src_port));
  if (outcome.action == ss::Action::StandardUnknown) unknown_attribute_at = now;
  if (outcome.action == ss::Action::ErrorCredentials) ++credential_errors;
  if (!outcome.reply) return;
  if (outcome.action == ss::Action::ErrorInjected || outcome.action == ss::Action::ErrorCredentials) {
    ++errors_sent;
  }
  Datagram r;
  const bool changed = request && request->second != 0 && (request->second & ~std::uint32_t{4}) != 0;
  const int from = s.setup.wrong_source && changed ? 0 : outcome.reply->from_socket;
  r.src_ip = s.context.sockets[from].ip;
  r.src_port = s.context.sockets[from].port;
  r.dst_ip = outcome.reply->to.ip;
  r.dst_port = outcome.reply->to.port;
  r.bytes = std::move(outcome.reply->bytes);
  if (request && d.origin_port == 3478 && index == 0 && hold_for_late(request->first, r)) return;
  if (malformed_servers_) server_sends_malformed(r, dialect);
  transit(std::move(r));
}

// ---- a late answer -------------------------------------------------------------

void World::hold_late_answer(Micros after, bool reuse) {
  late_.armed = true;
  late_.after = after;
  late_.reuse = reuse;
}

bool World::hold_for_late(const std::string& tid, const Datagram& answer) {
  if (!late_.armed || late_.sent || sched().now() < late_.after) return false;
  auto it = txn_of_tid.find(tid);
  if (it == txn_of_tid.end()) return false;
  const Txn& t = txns[it->second];
  // For a node left vacant every test of the run goes unanswered until
  // then; for a node reused, the first test only.
  if (t.node >= STUN_FSM_SIZE || t.kind != STUN_KIND_NAT_TYPE || t.copy ||
      (late_.reuse && late_.txn != ~std::size_t{0} && late_.txn != it->second)) {
    return false;
  }
  if (late_.txn == ~std::size_t{0}) late_.txn = it->second;
  late_.held.push_back(answer);
  sched().trace("the server's answer to " + t.name() + " is held");
  return true;
}

void World::late_answer_due() {
  if (late_.sent || late_.held.empty() || gSTUN_pstFSM == nullptr) return;
  const Txn& t = txns[late_.txn];
  const STUN_FSM_NODE& n = gSTUN_pstFSM[t.node];
  const bool vacant = n.ucStatus == STUN_NODE_VACANT;
  const bool other = !vacant && hex_id(n.aucTransactionId) != t.last_tid;
  if (!(late_.reuse ? other : vacant)) return;
  late_.sent = true;
  Datagram d = late_.held.front();
  d.late = true;
  sched().at(sched().now() + kMs, kWorld, "the held answer arrives", [this, d, node = t.node, reuse = late_.reuse] {
    const STUN_FSM_NODE& n = gSTUN_pstFSM[node];
    const bool vacant = n.ucStatus == STUN_NODE_VACANT;
    late_moment = "node " + std::to_string(node) +
                  (vacant ? " vacant" : " held by kind " + std::to_string(n.usRequestKind) + " state " +
                                            std::to_string(n.ulState) + " status " + std::to_string(n.ucStatus));
    late_reached = reuse ? !vacant : vacant;
    sched().trace("late answer: " + late_moment);
    arrive(d);
  });
}

// A late answer read while its node holds another transaction must not
// end that one: it goes the way of a malformed copy's check.
void World::note_late_read(const Datagram& d) {
  if (d.bytes.size() < 20 || gSTUN_pstFSM == nullptr) return;
  const std::uint16_t node = txns[late_.txn].node;
  const STUN_FSM_NODE& n = gSTUN_pstFSM[node];
  if (n.ucStatus == STUN_NODE_VACANT || n.ucStatus == STUN_NODE_ANSWERED) return;
  auto it = txn_of_tid.find(hex_id(n.aucTransactionId));
  if (it == txn_of_tid.end() || txns[it->second].node != node) return;
  answers_read.push_back(ReadAnswer{it->second, n.ulChain, n.ulState, false, sched().current_thread(), false, true,
                                    true});
}

// ---- TCP ---------------------------------------------------------------------

ss::ErrorCode drawn_error_code(Rng& rng) {
  // Every code the library's dispatcher knows, and some it does not.
  static const ss::ErrorCode kCodes[] = {{500, 0, 0}, {400, 1, 0}, {400, 2, 0}, {400, 4, 0}, {400, 5, 0},
                                         {400, 3, 0}, {400, 9, 0}, {600, 0, 0}, {420, 0, 0}, {401, 1, 0},
                                         {0, 0, 0},   {999, 7, 0}};
  return kCodes[rng.range(0, sizeof kCodes / sizeof kCodes[0] - 1)];
}

int World::tcp_connect(int id, std::uint32_t ip, std::uint16_t port) {
  auto it = sockets_.find(id);
  if (it == sockets_.end()) return EBADF;
  Socket& s = it->second;
  ++tcp_exchanges;
  Rng& rng = sched().rng();
  s.mode = TcpMode::Normal;
  int index = -1;
  const Server* server = server_at(ip, port, &index);
  // The shared secret is the dialect's: a server of the standard framings
  // only has no TCP service for it.
  if (server == nullptr || index != 0 || server->setup.kind == ServerKind::Standard) {
    s.mode = TcpMode::Refused;
  } else if (server != servers_[0].get()) {
    for (std::size_t i = 0; i < servers_.size(); ++i) {
      if (servers_[i].get() == server) s.server = i;
    }
  } else if (faults_now() && rng.chance(config_.tcp_trouble)) {
    s.mode = static_cast<TcpMode>(rng.range(1, 5));
  }
  static const char* kModes[] = {"normal", "refused", "blackhole", "silent", "slow", "chatty"};
  sched().trace(std::string("tcp connect, server ") + kModes[static_cast<int>(s.mode)]);
  if (s.mode == TcpMode::Blackhole) return EINPROGRESS;
  const Micros rtt = 2 * one_way_delay();
  sched().at(sched().now() + rtt, kWorld, "", [this, id] {
    auto it = sockets_.find(id);
    if (it == sockets_.end()) return;
    it->second.connect_done = true;
    if (it->second.mode == TcpMode::Refused) {
      it->second.error = ECONNREFUSED;
    } else {
      it->second.connected = true;
    }
  });
  return EINPROGRESS;
}

bool World::tcp_connect_done(int id) const {
  auto it = sockets_.find(id);
  return it == sockets_.end() || it->second.connect_done;
}

int World::tcp_error(int id) const {
  auto it = sockets_.find(id);
  return it == sockets_.end() ? EBADF : it->second.error;
}

bool World::tcp_readable(int id) const {
  auto it = sockets_.find(id);
  return it == sockets_.end() || !it->second.rx.empty() || it->second.peer_closed;
}

std::int32_t World::tcp_recv(int id, std::uint8_t* buffer, std::uint32_t capacity) {
  auto it = sockets_.find(id);
  if (it == sockets_.end() || !it->second.connected) {
    errno = ENOTCONN;
    return -1;
  }
  Socket& s = it->second;
  if (s.rx.empty()) {
    if (s.peer_closed) return 0;
    errno = EAGAIN;
    return -1;
  }
  const std::uint32_t n = std::min<std::uint32_t>(capacity, static_cast<std::uint32_t>(s.rx.size()));
  std::memcpy(buffer, s.rx.data(), n);
  s.rx.erase(s.rx.begin(), s.rx.begin() + n);
  return static_cast<std::int32_t>(n);
}

std::int32_t World::tcp_send(int id, const std::uint8_t* data, std::uint32_t length) {
  auto it = sockets_.find(id);
  if (it == sockets_.end() || !it->second.connected) {
    errno = ENOTCONN;
    return -1;
  }
  Socket& s = it->second;
  s.request.insert(s.request.end(), data, data + length);
  std::size_t size = 0;
  const ss::TcpProgress progress = ss::tcp_request_progress(s.request.data(), s.request.size(), &size);
  if (progress == ss::TcpProgress::Malformed) {
    s.peer_closed = true;
  } else if (progress == ss::TcpProgress::Complete) {
    sched().at(sched().now() + one_way_delay(), kWorld, "", [this, id] { tcp_answer(id); });
  }
  return static_cast<std::int32_t>(length);
}

void World::tcp_answer(int id) {
  auto it = sockets_.find(id);
  if (it == sockets_.end()) return;
  Socket& s = it->second;
  if (s.mode == TcpMode::Silent) {
    // The server reads the request and closes at its time-out.
    sched().at(sched().now() + servers_[s.server]->options.tcp_timeout_ms * kMs, kWorld, "", [this, id] {
      auto it = sockets_.find(id);
      if (it != sockets_.end()) it->second.peer_closed = true;
    });
    return;
  }
  std::size_t size = 0;
  (void)ss::tcp_request_progress(s.request.data(), s.request.size(), &size);
  auto message = ss::parse(s.request.data(), size);
  std::vector<std::uint8_t> answer;
  if (message) {
    Server& server = *servers_[s.server];
    ss::SharedSecretOutcome out = ss::answer_shared_secret(*message, *server.store, server_time(sched().now()));
    if (out.answered) {
      answer = std::move(out.bytes);
      if (out.username) server.issued.insert(*out.username);
    }
  }
  sched().trace("tcp answer " + std::to_string(answer.size()) + " bytes");
  if (s.mode == TcpMode::Slow || s.mode == TcpMode::Chatty) {
    // Byte by byte, 100 ms apart; a chatty server then keeps talking.
    const std::size_t extra = s.mode == TcpMode::Chatty ? 200 : 0;
    const std::size_t total = answer.size() + extra;
    for (std::size_t i = 0; i < total; ++i) {
      const std::uint8_t byte = i < answer.size() ? answer[i] : 0;
      sched().at(sched().now() + (i + 1) * 100 * kMs, kWorld, "", [this, id, byte, i, total] {
        auto it = sockets_.find(id);
        if (it == sockets_.end()) return;
        it->second.rx.push_back(byte);
        if (i + 1 == total) it->second.peer_closed = true;
      });
    }
    return;
  }
  s.rx = std::move(answer);
  s.peer_closed = true;
}

// ---- peers -------------------------------------------------------------------

void World::peer_asks() {
  std::uint16_t port = 3478;
  if (config_.nat != NatKind::Open && config_.nat != NatKind::Firewall) {
    bool found = false;
    for (const auto& [key, m] : mappings_) {
      if (m.int_port == 3478 && !expired(m)) {
        port = m.ext_port;
        found = true;
        break;
      }
    }
    if (!found) return;
  }
  Rng& rng = sched().rng();
  // A burst from many peers at once fills the library's receive batches.
  for (unsigned i = 0; i < config_.peer_burst; ++i) {
    ss::TransactionId tid{};
    for (auto& b : tid) b = static_cast<std::uint8_t>(rng.next());
    ss::Builder request(rng.chance(500) ? ss::Order::Network : ss::Order::Lsb, ss::msg::kBindingRequest, tid);
    Datagram d;
    d.src_ip = Addresses::kPeer;
    d.src_port = static_cast<std::uint16_t>(50000 + rng.range(0, 99));
    d.dst_ip = config_.nat == NatKind::Open || config_.nat == NatKind::Firewall ? host_ip() : public_ip_;
    d.dst_port = port;
    d.bytes = request.bytes();
    ++peer_asked;
    const std::uint32_t dst_ip = d.dst_ip;
    transit(std::move(d));
    if (malformed_peers_) peers_send_malformed(dst_ip, port);
  }
}

std::optional<std::pair<std::uint32_t, std::uint16_t>> World::main_mapping() const {
  if (config_.nat == NatKind::Open || config_.nat == NatKind::Firewall) return std::make_pair(host_ip(), std::uint16_t{3478});
  for (const auto& [key, m] : mappings_) {
    const bool towards_server = config_.nat != NatKind::Symmetric ||
                                m.first_dst == std::make_pair(current().primary, std::uint16_t{3478});
    if (m.int_port == 3478 && !expired(m) && towards_server) {
      return std::make_pair(public_ip_, m.ext_port);
    }
  }
  return std::nullopt;
}

}  // namespace sim
