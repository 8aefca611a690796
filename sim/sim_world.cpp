#include "sim_world.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "dialect.h"
#include "shared_secret.h"

namespace sim {

namespace ss = stunc_server;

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
  char line[320];
  std::snprintf(line, sizeof line,
                "nat=%s lifetime=%llus loss=%u dup=%u delay<=%llums credentials=%s(%us) "
                "drop-first=%u error=%s%u/%u@%llu-%llus rate=%u tcp-trouble=%u send-fail=%u",
                nat_name(nat), static_cast<unsigned long long>(lifetime / kSec), loss, duplicate,
                static_cast<unsigned long long>(max_delay / kMs), require_credentials ? "on" : "off",
                credential_lifetime_s, drop_first, error ? "" : "none:", error ? error->code : 0,
                error ? error->sub_code : 0, static_cast<unsigned long long>(error_from / kSec),
                static_cast<unsigned long long>(error_until / kSec), error_rate, tcp_trouble,
                send_failure);
  return line;
}

World& world() {
  static World w;
  return w;
}

void World::reset(const Config& config) {
  *this = World();
  config_ = config;
  options_.primary = Addresses::kServer1;
  options_.alternate = Addresses::kServer2;
  options_.require_credentials = config.require_credentials;
  options_.credential_lifetime_s = config.credential_lifetime_s;
  options_.drop_first = config.drop_first;
  store_ = std::make_unique<ss::CredentialStore>(
      options_.max_credentials, std::chrono::seconds(config.credential_lifetime_s));
  sources_ = std::make_unique<ss::SourceCounter>();
  transactions_ = std::make_unique<ss::SeenTransactions>(4096);
  faults_mutex_ = std::make_unique<std::mutex>();
  errors_given_ = std::make_unique<std::atomic<std::uint64_t>>(0);
  context_.options = &options_;
  context_.credentials = store_.get();
  context_.faults_mutex = faults_mutex_.get();
  context_.sources = sources_.get();
  context_.transactions = transactions_.get();
  context_.errors_given = errors_given_.get();
  context_.sockets = {ss::Endpoint{Addresses::kServer1, 3478}, ss::Endpoint{Addresses::kServer1, 3479},
                      ss::Endpoint{Addresses::kServer2, 3478}, ss::Endpoint{Addresses::kServer2, 3479}};
  // No load balancer in front: the server names its own addresses.
  context_.advertised = context_.sockets;
  sched().at(kSec, kWorld, "", [this] { sweep(); });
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
  it->second.ip = ip;
  it->second.port = port;
  return true;
}

bool World::send_from_socket(int id, const std::uint8_t* data, std::uint32_t length,
                             std::uint32_t dst_ip, std::uint16_t dst_port) {
  auto it = sockets_.find(id);
  if (it == sockets_.end() || sched().rng().chance(config_.send_failure)) return false;
  Datagram d;
  if (it->second.raw) {
    // The library's own IPv4 and UDP headers name both ends.
    if (length < 28) return false;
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
    if (is_binding_request(d.bytes)) {
      const std::string tid = hex_id(d.bytes.data() + 4);
      const std::string key = tid + "@" + ep(dst_ip, dst_port);
      transmissions[key].push_back(sched().now());
      fresh.push_back(key);
    }
  }
  d.origin_port = d.src_port;
  ++sent;
  sched().trace((it->second.raw ? "raw " : "send ") + ep(d.src_ip, d.src_port) + " -> " +
                ep(d.dst_ip, d.dst_port) + " " + std::to_string(d.bytes.size()) + " bytes" +
                (d.bytes.size() >= 20 ? " id " + hex_id(d.bytes.data() + 4).substr(0, 8) : ""));
  leave_host(std::move(d));
  return true;
}

bool World::readable(int id) const {
  auto it = sockets_.find(id);
  return it != sockets_.end() && !it->second.queue.empty();
}

std::int32_t World::receive(int id, std::uint8_t* buffer, std::uint32_t capacity,
                            std::uint32_t* src_ip, std::uint16_t* src_port) {
  auto it = sockets_.find(id);
  if (it == sockets_.end() || it->second.queue.empty()) return -1;
  Datagram d = std::move(it->second.queue.front());
  it->second.queue.pop_front();
  // A datagram larger than the buffer is cut, as the kernel does.
  const std::uint32_t n = std::min<std::uint32_t>(capacity, static_cast<std::uint32_t>(d.bytes.size()));
  if (n != 0) std::memcpy(buffer, d.bytes.data(), n);
  *src_ip = d.src_ip;
  *src_port = d.src_port;
  return static_cast<std::int32_t>(n);
}

// ---- the NAT ---------------------------------------------------------------

std::uint64_t World::mapping_key(std::uint16_t port, std::uint32_t dst_ip, std::uint16_t dst_port) const {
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
  sched().at(sched().now() + kSec, kWorld, "", [this] { sweep(); });
}

void World::lapse(const Mapping& m) {
  const std::pair<std::uint32_t, std::uint16_t> server{Addresses::kServer1, 3478};
  const bool towards = config_.nat == NatKind::Symmetric ? m.first_dst == server
                                                         : m.contacted.count(server) != 0;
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
  if (nat != NatKind::Open) {
    const std::uint64_t key = mapping_key(d.src_port, d.dst_ip, d.dst_port);
    auto it = mappings_.find(key);
    if (it != mappings_.end() && expired(it->second)) {
      lapse(it->second);
      mappings_.erase(it);
      it = mappings_.end();
    }
    if (it == mappings_.end()) {
      Mapping m;
      m.int_port = d.src_port;
      m.first_dst = {d.dst_ip, d.dst_port};
      m.ext_port = nat == NatKind::Firewall ? d.src_port : next_ext_port_++;
      it = mappings_.emplace(key, m).first;
    }
    it->second.refreshed = sched().now();
    it->second.contacted.insert({d.dst_ip, d.dst_port});
    if (nat != NatKind::Firewall) {
      d.src_ip = Addresses::kPublic;
      d.src_port = it->second.ext_port;
    }
  }
  transit(std::move(d));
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
    if (found == nullptr) return;
    const bool by_address = nat == NatKind::RestrictedCone;
    bool allowed = nat == NatKind::FullCone;
    for (const auto& [ip, port] : found->contacted) {
      if (ip == d.src_ip && (by_address || port == d.src_port)) allowed = true;
    }
    if (!allowed) return;
    found->refreshed = sched().now();
    d.dst_ip = host_ip();
    d.dst_port = found->int_port;
  }
  deliver_to_library(d);
}

// ---- links -----------------------------------------------------------------

void World::transit(Datagram d) {
  Rng& rng = sched().rng();
  if (rng.chance(config_.loss)) {
    ++lost;
    sched().trace("lost " + ep(d.src_ip, d.src_port) + " -> " + ep(d.dst_ip, d.dst_port));
    return;
  }
  const int copies = rng.chance(config_.duplicate) ? 2 : 1;
  if (copies == 2) ++duplicated;
  for (int i = 0; i < copies; ++i) {
    const Micros delay = rng.range(kMs, config_.max_delay < kMs ? kMs : config_.max_delay);
    sched().at(sched().now() + delay, kWorld, "", [this, d] { arrive(d); });
  }
}

void World::arrive(const Datagram& d) {
  if (d.dst_ip == Addresses::kServer1 || d.dst_ip == Addresses::kServer2) {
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
  } else if (d.dst_ip == Addresses::kPublic || d.dst_ip == host_ip()) {
    arrive_at_host(d);
  }
}

void World::deliver_to_library(const Datagram& d) {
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
  auto message = ss::parse(d.bytes.data(), d.bytes.size());
  if (message) {
    const std::string tid = hex_id(message->transaction_id.data());
    if (message->type == ss::msg::kBindingResponse) {
      auto it = test_of.find(tid);
      if (it != test_of.end()) answered[static_cast<int>(it->second)] = true;
    } else if (message->type == ss::msg::kBindingErrorResponse) {
      const ss::Attribute* a = message->find(ss::attr::kErrorCode);
      auto e = a ? ss::error_value(*a, message->order) : std::nullopt;
      if (e && e->code == 400 && (e->sub_code == 5 || e->sub_code == 2)) ++early_grants[tid];
    }
  }
  target->queue.push_back(d);
  sched().wake_parked();
}

// ---- the server model --------------------------------------------------------

void World::server_receives(const Datagram& d) {
  int index = -1;
  for (int i = 0; i < ss::kSocketCount; ++i) {
    if (context_.sockets[i] == ss::Endpoint{d.dst_ip, d.dst_port}) index = i;
  }
  if (index < 0) return;
  ss::ParseError error = ss::ParseError::None;
  auto message = ss::parse(d.bytes.data(), d.bytes.size(), &error);
  if (message && message->type == ss::msg::kBindingRequest) {
    seen_from[d.origin_port].insert({d.src_ip, d.src_port});
    if (d.origin_port == 3478) {
      Test test = Test::None;
      const ss::Attribute* c = message->find(ss::attr::kChangeRequest);
      const std::uint32_t change = c ? ss::u32_value(*c, message->order).value_or(0) : 0;
      if ((change & ss::kChangeIp) && (change & ss::kChangePort)) {
        test = Test::Two;
      } else if (change & ss::kChangePort) {
        test = Test::Three;
      } else if (index == 3) {
        test = Test::ChangedAddress;
      } else if (index == 0) {
        test = Test::One;
      }
      if (test != Test::None) {
        const std::string tid = hex_id(message->transaction_id.data());
        test_of[tid] = test;
        // Test II and the test to the changed address share an ID; what was
        // sent where tells them apart.
        sent_as[tid + "@" + ep(d.dst_ip, d.dst_port)] = test;
      }
    }
  }
  const Micros now = sched().now();
  options_.error.reset();
  if (config_.error && now >= config_.error_from && now < config_.error_until) {
    options_.error = config_.error;
  } else if (sched().rng().chance(config_.error_rate)) {
    static const ss::ErrorCode kCodes[] = {{500, 0, 0}, {400, 1, 0}, {400, 4, 0}, {400, 5, 0}};
    options_.error = kCodes[sched().rng().range(0, 3)];
  }
  ss::Outcome outcome = ss::handle_datagram(d.bytes.data(), message, error, index,
                                            ss::Endpoint{d.src_ip, d.src_port}, server_time(now),
                                            context_);
  sched().trace(std::string("server ") + ss::action_name(outcome.action) + " from " +
                ep(d.src_ip, d.src_port));
  if (!outcome.reply) return;
  if (outcome.action == ss::Action::ErrorInjected || outcome.action == ss::Action::ErrorCredentials) {
    ++errors_sent;
  }
  Datagram r;
  r.src_ip = context_.sockets[outcome.reply->from_socket].ip;
  r.src_port = context_.sockets[outcome.reply->from_socket].port;
  r.dst_ip = outcome.reply->to.ip;
  r.dst_port = outcome.reply->to.port;
  r.bytes = std::move(outcome.reply->bytes);
  transit(std::move(r));
}

// ---- TCP ---------------------------------------------------------------------

int World::tcp_connect(int id, std::uint32_t ip, std::uint16_t port) {
  auto it = sockets_.find(id);
  if (it == sockets_.end()) return EBADF;
  Socket& s = it->second;
  ++tcp_exchanges;
  Rng& rng = sched().rng();
  s.mode = TcpMode::Normal;
  if (ip != Addresses::kServer1 || port != 3478) {
    s.mode = TcpMode::Refused;
  } else if (rng.chance(config_.tcp_trouble)) {
    s.mode = static_cast<TcpMode>(rng.range(1, 5));
  }
  static const char* kModes[] = {"normal", "refused", "blackhole", "silent", "slow", "chatty"};
  sched().trace(std::string("tcp connect, server ") + kModes[static_cast<int>(s.mode)]);
  if (s.mode == TcpMode::Blackhole) return EINPROGRESS;
  const Micros rtt = 2 * rng.range(kMs, config_.max_delay < kMs ? kMs : config_.max_delay);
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
    const Micros delay = sched().rng().range(kMs, config_.max_delay < kMs ? kMs : config_.max_delay);
    sched().at(sched().now() + delay, kWorld, "", [this, id] { tcp_answer(id); });
  }
  return static_cast<std::int32_t>(length);
}

void World::tcp_answer(int id) {
  auto it = sockets_.find(id);
  if (it == sockets_.end()) return;
  Socket& s = it->second;
  if (s.mode == TcpMode::Silent) {
    // The server reads the request and closes at its time-out.
    sched().at(sched().now() + options_.tcp_timeout_ms * kMs, kWorld, "", [this, id] {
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
    ss::SharedSecretOutcome out = ss::answer_shared_secret(*message, *store_, server_time(sched().now()));
    if (out.answered) answer = std::move(out.bytes);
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
  ss::TransactionId tid{};
  for (auto& b : tid) b = static_cast<std::uint8_t>(rng.next());
  ss::Builder request(rng.chance(500) ? ss::Order::Network : ss::Order::Lsb, ss::msg::kBindingRequest, tid);
  Datagram d;
  d.src_ip = Addresses::kPeer;
  d.src_port = static_cast<std::uint16_t>(50000 + rng.range(0, 9));
  d.dst_ip = config_.nat == NatKind::Open || config_.nat == NatKind::Firewall ? host_ip() : Addresses::kPublic;
  d.dst_port = port;
  d.bytes = request.bytes();
  ++peer_asked;
  transit(std::move(d));
}

}  // namespace sim
