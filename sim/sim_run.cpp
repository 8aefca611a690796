#include "sim_run.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "engine/stun_engine.h"
#include "module/stun_context.h"
#include "platform/zam.h"
#include "sim_behaviour.h"
#include "sim_platform.h"
#include "sim_scheduler.h"
#include "stunc.h"

namespace sim {

namespace {

// The retransmission schedules, offsets from the first transmission.
constexpr Micros kDoubling[5] = {0, 500 * kMs, 1500 * kMs, 3500 * kMs, 7500 * kMs};
// A node of a NAT test or a mapped-address request: its whole schedule
// (15.5 s), one more round after fresh credentials with their exchange, and
// the extras an order switch allows.
constexpr Micros kNodeBound = 45 * kSec;

const std::vector<std::string> kInvariants = {
    "transmissions", "schedule", "node-bound", "node-leak", "lifetime-nodes",
    "binding-time", "heartbeat", "classification", "truth", "mapped", "peers", "progress",
    "notified", "answered", "lock-wait", "decides", "mapped-answered",
    "follow-mapping", "restart", "thread-failure", "alloc-failure", "renewal", "server-kind", "expiry",
    "never-wrong", "wrong-source", "every-port", "credential-crossing", "server-change",
    "malformed", "behaviour",
};

// What the library does not do yet: left out unless named by --check.
// While alloc-failure is left out, the world draws no allocation failures
// either, which would fail the invariants that follow from a working
// library. A name comes off the list once the library does what it says.
const char* const kKnownBroken = "";

// How long a NAT test sent from the main port keeps its binding, as the
// library counts it (ms).
constexpr std::uint64_t kTestKeepsBindingMs = 10000;

// A round trip the library's schedules outlast. While signing (credentials
// required, or asked for by a 400/2 earlier) credentials that expire during
// a test bring a 400/2, and the exchange's three round trips must fit in
// the test's first waits too.
bool signing() { return world().current().credentials || gSTUN_ulMsgIntegrity.load() == 1; }
bool short_round_trip(const Config& c) { return 2 * c.max_delay < (signing() ? 800 : 2400) * kMs; }

bool listed(const std::string& list, const std::string& name) {
  return ("," + list + ",").find("," + name + ",") != std::string::npos;
}

class Checker {
 public:
  Checker(const RunOptions& options, const Config& config) : options_(options), config_(config) {}

  bool ok() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }

  void fail(const std::string& name, const std::string& what) {
    if (!failure_.empty() || skipped(options_, name)) return;
    failure_ = name + ": " + what;
    sched().trace("INVARIANT " + failure_);
  }

  void after_event(int depth) {
    // A run that stops advancing time is a fault of its own (a resend loop
    // at one instant) and would never end.
    if (sched().now() / kSec != last_time_) {
      last_time_ = sched().now() / kSec;
      same_time_events_ = 0;
    } else if (++same_time_events_ > 100000) {
      fail("progress", "100000 events within one simulated second");
      sched().halt();
    }
    if (sched().events_run() > 20000000) {
      fail("progress", "more than 20 million events");
      sched().halt();
    }
    check_transmissions();
    check_answers();
    check_nodes(depth);
    world().late_answer_due();
    check_binding_time();
    track_ports();
    check_heartbeat();
    check_every_port_beats();
    check_nat_type();
    drain_notifications();
    for (const std::string& p : world().problems) fail("peers", p);
    world().problems.clear();
    for (const std::string& w : world().lock_waits) fail("lock-wait", w);
    world().lock_waits.clear();
    check_mapping_followed();
    check_server_change();
    // Credentials replaced by newer ones while requests signed with the
    // old may still be answered.
    const std::uint32_t user = gSTUN_ulUserName.load();
    if (user != user_) {
      if (user_ != STUN_NO_USER_NAME && user != STUN_NO_USER_NAME) {
        renewed_at_ = sched().now();
        sched().trace("credentials renewed");
      }
      user_ = user;
    }
  }

  // change: to another server than the one in force.
  void server_info_set(bool change) {
    // Before a completed start nothing is classified; the failed start was
    // told already.
    if (gSTUN_ulSocketsReady.load() != 1) {
      sched().trace("STUN_SetServerInfo before a completed start");
      return;
    }
    // Nothing the old server answered counts for the new one's type.
    if (change) {
      world().new_classification_run();
      fresh_server_ = Fresh::Set;
    }
    last_server_info_ = sched().now();
    ++server_info_calls_;
    classifying_ = true;
    told_classification_ = false;
    errors_at_run_start_ = world().error_answers_read;
    credential_errors_at_run_start_ = world().credential_errors;
    // Answers of an earlier run still going count for it as well.
    if (!nat_test_running()) world().new_classification_run();
    // A run judged by truth: nothing goes wrong from here on, and no test
    // of an earlier run, begun while things went wrong, is still going.
    // The back-off after an exchange that brought no credentials (30 s) is
    // over too: a 400/2 may have asked for them even where the server
    // does not require them.
    // Answers held for a late arrival are as good as lost.
    calm_run_ = config_.clean_from(calm_since(35 * kSec)) && short_round_trip(config_) && !nat_test_running() &&
                options_.late_after == 0;
    sched().trace(std::string("classification run begins") + (calm_run_ ? " (calm)" : ""));
  }

  // By the return of a STUN_SetServerInfo to another server the state
  // has said running (the call takes the library's time, and the new
  // server may have decided already), or the run ended at once without a
  // type (its Test I could not be sent).
  void server_info_returned(bool change) {
    if (!change || gSTUN_ulSocketsReady.load() != 1) return;
    check_server_change();
    if (fresh_server_ == Fresh::Set &&
        !(gSTUN_ulNatTypeStatus.load() == STUN_NAT_STATUS_NO_TYPE && gSTUN_ulNatType.load() == STUN_NAT_UNKNOWN)) {
      fail("server-change", std::string("STUN_SetServerInfo to the ") + world().current().name +
                                " server returned and the state never said running (" +
                                std::to_string(gSTUN_ulNatTypeStatus.load()) + ")");
    }
  }

  // The time that lies this much before now, or the start.
  static Micros calm_since(Micros before) { return sched().now() > before ? sched().now() - before : 0; }

  // Whether a mapped-address call now must succeed: nothing goes wrong from
  // here on, the library knows the public address the NAT gives its main
  // port now, has nodes for the requests, and the call's wait outlasts the
  // round trips it needs.
  bool mapped_call_must_succeed(std::size_t ports) const {
    const Micros rtt = 2 * config_.max_delay;
    if (!config_.clean_from(calm_since(35 * kSec)) || config_.nat == NatKind::Blocked ||
        rtt > (signing() ? 1 : 3) * kSec) {
      return false;
    }
    // Every request needs a node; classifications begun one after the
    // other can hold the whole table.
    std::size_t vacant = 0;
    for (std::uint16_t i = 0; gSTUN_pstFSM != nullptr && i < STUN_FSM_SIZE; ++i) {
      vacant += gSTUN_pstFSM[i].ucStatus == STUN_NODE_VACANT ? 1 : 0;
    }
    if (vacant < ports + 2) return false;
    const auto mapping = world().main_mapping();
    return mapping && gSTUN_ulMappedIP.load() != STUN_UNKNOWN_IP &&
           ntohl(gSTUN_ulMappedIP.load()) == mapping->first && gSTUN_usMappedPort.load() == mapping->second;
  }

  void mapped_failed(bool must_succeed, std::uint32_t result, Micros call_start) {
    if (!must_succeed) return;
    const std::string what = "STUN_GetMappedIPAttr returned " + std::to_string(result) +
                             " with nothing lost and the public address known";
    if (renewed_at_ != 0 && renewed_at_ >= call_start) {
      fail("renewal", what + ", the credentials renewed at " + std::to_string(renewed_at_ / kMs) + " ms");
    } else if (world().unknown_attribute_at != 0 && world().unknown_attribute_at >= call_start) {
      fail("server-kind", what + ": the server refused an attribute of its requests (420)");
    } else {
      fail("mapped-answered", what);
    }
  }

  // thread_refused: the receive task of the retried start could not be
  // started either; that start fails too, and is told.
  void init_retried(bool thread_refused) {
    const std::uint64_t told_before = told_starts();
    drain_notifications();
    if (told_before == 0) fail("restart", "the failed start was not told to the application");
    if (thread_refused) {
      if (told_starts() == told_before) fail("restart", "a second failed start was not told");
    } else if (gSTUN_ulSocketsReady.load() != 1) {
      fail("restart", "STUN_Initialize after a failed start left the library without its sockets");
    }
  }

  // A port that failed fails only its own entry: 0.0.0.0 and a reason.
  void mapped_result(const std::vector<std::uint16_t>& ports, const STUN_EXT_ADDR_ENTRY* out,
                     bool must_succeed, Micros call_start) {
    // Every port asked for has its entry, success or failure.
    for (std::uint16_t p : ports) {
      bool found = false;
      for (std::size_t i = 0; i < ports.size() && !found; ++i) found = out[i].usLocalPort == p;
      if (!found) fail("mapped", "no entry for port " + std::to_string(p) + ", which was asked for");
    }
    for (std::size_t i = 0; i < ports.size(); ++i) {
      const STUN_EXT_ADDR_ENTRY e = out[i];
      if (std::find(ports.begin(), ports.end(), e.usLocalPort) == ports.end()) {
        fail("mapped", "entry for port " + std::to_string(e.usLocalPort) + " that was not asked for");
        continue;
      }
      if (e.ulMappedIP == 0) {
        if (e.usMappedPort != STUN_MAPPED_NO_ANSWER && e.usMappedPort != STUN_MAPPED_LOCAL_FAILURE &&
            e.usMappedPort != STUN_MAPPED_SERVER_ERROR) {
          fail("mapped", "port " + std::to_string(e.usLocalPort) + " failed for no known reason (" +
                             std::to_string(e.usMappedPort) + ")");
        }
        mapped_failed(must_succeed, 0, call_start);
        continue;
      }
      const auto& seen = world().seen_from[e.usLocalPort];
      if (seen.count({ntohl(e.ulMappedIP), e.usMappedPort}) == 0) {
        fail("mapped", "port " + std::to_string(e.usLocalPort) + " reported as " +
                           stunc_server::to_string({ntohl(e.ulMappedIP), e.usMappedPort}) +
                           ", which the server never saw from it");
      }
    }
  }

  void end_of_run() {
    check_nodes(0);
    const Micros quiet = sched().now() - last_server_info_;
    // A calm last run leaves no excuse once it has had time to finish (31 s
    // with credentials, plus the exchanges). Every order and mode runs the
    // whole sequence: the type is the NAT's, except that a restricted NAT
    // lets Test II's answer in through the permission an earlier run's test
    // to the changed address opened, and then may look a full cone; behind
    // a blocked path no type is right.
    if (server_info_calls_ > 0 && calm_run_ && quiet >= 70 * kSec) {
      const std::uint32_t type = gSTUN_ulNatType.load();
      std::uint32_t truth = nat_truth(config_.nat);
      if (world().test_two_through_old_permission && (type == STUN_NAT_FULL_CONE || type == STUN_NAT_UNKNOWN)) {
        truth = type;
      }
      // Nor is a type provable once a router that records unsolicited
      // packets gave a mapping test another port (see "decides").
      const bool tuple_taken = config_.records_unsolicited && world().tuples_taken > 0;
      if (truth == STUN_NAT_UDP_BLOCKED || world().current().wrong_source || world().current().alternate == 0 ||
          ((truth == STUN_NAT_SYMMETRIC || tuple_taken) && type == STUN_NAT_UNKNOWN)) {
        truth = STUN_NAT_UNKNOWN;
      }
      if (type != truth) {
        fail("truth", "classified " + std::to_string(type) + " behind a " + nat_name(config_.nat) +
                          " NAT (expected " + std::to_string(truth) + ") with nothing lost since the last "
                          "STUN_SetServerInfo at " + std::to_string(last_server_info_ / kMs) + " ms");
      }
    }
  }

  const std::map<std::uint32_t, std::uint64_t>& notifications() const { return notes_; }

  // Failed starts told so far (kind 13).
  std::uint64_t told_starts() const {
    std::uint64_t n = 0;
    for (const auto& [key, count] : notes_) n += (key >> 16) == 13 ? count : 0;
    return n;
  }

  std::string summary() const {
    std::ostringstream s;
    const World& w = world();
    s << "datagrams: " << w.sent << " sent, " << w.delivered << " delivered to the library, " << w.lost
      << " lost, " << w.duplicated << " duplicated, " << w.errors_sent << " error answers; "
      << w.tcp_exchanges << " TCP exchanges; peers " << w.peer_answered << "/" << w.peer_asked;
    if (w.malformed_answers != 0) s << "; " << w.malformed_answers << " malformed answers";
    if (w.bind_failures + w.threads_refused != 0) {
      s << "; " << w.bind_failures << " binds and " << w.threads_refused << " thread starts refused";
    }
    s
      << "; notifications:";
    for (const auto& [key, n] : notes_) s << " (" << (key >> 16) << "," << (key & 0xFFFF) << ")x" << n;
    return s.str();
  }

 private:
  void check_transmissions() {
    World& w = world();
    std::vector<std::size_t> fresh;
    fresh.swap(w.fresh);
    for (std::size_t index : fresh) {
      const World::Txn& t = w.txns[index];
      std::size_t& checked = checked_[index];
      if (checked == t.times.size()) continue;
      const unsigned grants = std::min(2u, t.grants);
      const Micros* schedule = kDoubling;
      for (std::size_t i = checked; i < t.times.size(); ++i) {
        if (i >= 5 + grants) {
          fail("transmissions", t.name() + " sent " + std::to_string(i + 1) + " times (5 allowed, " +
                                    std::to_string(grants) + " extra)");
          break;
        }
        const std::size_t row = i >= grants ? i - grants : 0;
        if (row < 5 && t.times[i] + 2 * kMs < t.times[0] + schedule[row]) {
          fail("schedule", t.name() + " transmission " + std::to_string(i + 1) + " at +" +
                               std::to_string((t.times[i] - t.times[0]) / kMs) + " ms, schedule says +" +
                               std::to_string(schedule[row] / kMs) + " ms");
          break;
        }
      }
      checked = t.times.size();
    }
  }

  // An answer the library read while its transaction waited ends that
  // transaction (released, answered, or moved on to its next test) before
  // the thread that read it goes on to anything else; and every peer's
  // request read is answered.
  void check_answers() {
    World& w = world();
    std::vector<World::ReadAnswer> keep;
    for (const World::ReadAnswer& a : w.answers_read) {
      if (sched().running(a.thread)) {
        keep.push_back(a);
        continue;
      }
      if (a.malformed) {
        check_malformed_not_taken(a);
        continue;
      }
      const World::Txn& t = w.txns[a.txn];
      const STUN_FSM_NODE& n = gSTUN_pstFSM[t.node];
      // An answer in the framing the server's first answer did not show is
      // the library's to ignore.
      const std::uint32_t framing = gSTUN_ulServerFraming.load();
      if (framing != STUN_FRAMING_UNKNOWN && (framing == STUN_FRAMING_STANDARD) != a.standard) continue;
      // Nor one in the other wire order than its own by the time it read
      // it (an order switch in the same batch comes first).
      if (!a.standard && a.network != (gSTUN_ulNetworkOrder.load() == 1)) continue;
      const bool ended = n.ucStatus == STUN_NODE_VACANT || n.ucStatus == STUN_NODE_ANSWERED ||
                         n.ulChain != a.chain || n.ulState != a.state || n.usRequestKind != t.kind;
      if (!ended && !a.forged) {
        fail("answered", "the answer to " + t.name() + " was received and the transaction still waits (status " +
                             std::to_string(n.ucStatus) + ")");
      }
    }
    w.answers_read.swap(keep);
    if (!sched().running(w.last_reader) && w.peer_answers_sent < w.peer_requests_read) {
      fail("answered", std::to_string(w.peer_requests_read - w.peer_answers_sent) +
                           " peer requests received and not answered");
      w.peer_answers_sent = w.peer_requests_read;
    }
  }

  // A server's malformed copy, read while its transaction waited, ends
  // nothing, nor does an answer that came after its own transaction's
  // node went to another: the transaction ends only if a good answer came
  // in the same batch (one test's answer may end the others of its run).
  void check_malformed_not_taken(const World::ReadAnswer& a) {
    const World& w = world();
    const World::Txn& t = w.txns[a.txn];
    const STUN_FSM_NODE& n = gSTUN_pstFSM[t.node];
    const bool ended = n.ucStatus == STUN_NODE_VACANT || n.ucStatus == STUN_NODE_ANSWERED ||
                       n.ulChain != a.chain || n.ulState != a.state || n.usRequestKind != t.kind;
    if (!ended) return;
    for (const World::ReadAnswer& other : w.answers_read) {
      if (other.thread == a.thread && !other.malformed && !other.forged) return;
    }
    fail("malformed", "a malformed or late answer ended the transaction of " + t.name());
  }

  bool nat_test_running() const {
    for (std::uint16_t i = 0; gSTUN_pstFSM != nullptr && i < STUN_FSM_SIZE; ++i) {
      const STUN_FSM_NODE& n = gSTUN_pstFSM[i];
      if (n.ucStatus != STUN_NODE_VACANT && n.usRequestKind == STUN_KIND_NAT_TYPE) return true;
    }
    return false;
  }

  // After the NAT changed the public address of the main port, the
  // library uses the new one within two keep-alive intervals (the world
  // reads every address it tells).
  void check_mapping_followed() {
    for (const std::string& use : world().stale_addresses) fail("follow-mapping", use);
    world().stale_addresses.clear();
  }

  // No credential crosses servers; after a change the type stays
  // undecided while the new server's classification runs.
  void check_server_change() {
    for (const std::string& c : world().crossings) fail("credential-crossing", c);
    world().crossings.clear();
    const std::uint32_t status = gSTUN_ulNatTypeStatus.load();
    // Until the call has reset the state, the old server's stands.
    if (fresh_server_ == Fresh::Set && status == STUN_NAT_STATUS_RUNNING) fresh_server_ = Fresh::Running;
    if (fresh_server_ != Fresh::Running) return;
    if (status != STUN_NAT_STATUS_RUNNING) {
      fresh_server_ = Fresh::No;
    } else if (gSTUN_ulNatType.load() != STUN_NAT_UNKNOWN) {
      fail("server-change", "type " + std::to_string(gSTUN_ulNatType.load()) + " while the " +
                                world().current().name + " server's classification runs");
    }
  }

  void check_nodes(int depth) {
    if (gSTUN_pstFSM == nullptr) return;
    const Micros now = sched().now();
    unsigned idle_lifetime_nodes = 0;
    const bool settled = depth == 0 && !sched().worker_busy();
    for (std::uint16_t i = 0; i < STUN_FSM_SIZE; ++i) {
      const STUN_FSM_NODE& n = gSTUN_pstFSM[i];
      if (n.ucStatus == STUN_NODE_VACANT) {
        if (claimed_.erase(i) != 0) world().node_vacated(i);
        continue;
      }
      // A mapped-address request keeps its node through every new ID; each
      // NAT test is a request of its own (the changed-address test shares
      // Test II's ID and its bound).
      auto it = claimed_.find(i);
      if (it == claimed_.end() || it->second.kind != n.usRequestKind ||
          (n.usRequestKind != STUN_KIND_EXTERNAL_IP && std::memcmp(it->second.tid, n.aucTransactionId, 16) != 0)) {
        Claim c;
        std::memcpy(c.tid, n.aucTransactionId, 16);
        c.kind = n.usRequestKind;
        c.at = now;
        it = claimed_.insert_or_assign(i, c).first;
      }
      const bool lifetime = n.usRequestKind == STUN_KIND_BINDING_TIME;
      if (!lifetime && now - it->second.at > kNodeBound) {
        fail("node-bound", "node " + std::to_string(i) + " (kind " + std::to_string(n.usRequestKind) +
                               ", state " + std::to_string(n.ulState) + ") held " +
                               std::to_string((now - it->second.at) / kSec) + " s");
      }
      if (!settled) continue;
      const bool timed = pending_node_timers(i) > 0;
      if (lifetime && !timed) ++idle_lifetime_nodes;
      if (!timed && !(lifetime && pending_named_timers(STUN_TIMER_BINDING_TIME) > 0)) {
        fail("node-leak", "node " + std::to_string(i) + " (kind " + std::to_string(n.usRequestKind) +
                              ", state " + std::to_string(n.ulState) + ", status " +
                              std::to_string(n.ucStatus) + ") is held and nothing will end it");
      }
    }
    // A classification that ends without a type tells the application.
    if (settled && classifying_) {
      bool testing = false;
      for (std::uint16_t i = 0; i < STUN_FSM_SIZE; ++i) {
        const STUN_FSM_NODE& n = gSTUN_pstFSM[i];
        if (n.ucStatus != STUN_NODE_VACANT && n.usRequestKind == STUN_KIND_NAT_TYPE) testing = true;
      }
      if (!testing && sched().now() > last_server_info_ + kSec) {
        // The run is over: told of its end, or decided. A later run may
        // decide the type an earlier one did, so each decision is judged
        // here by the answers of its own run.
        drain_notifications();
        classifying_ = false;
        const std::uint32_t type = gSTUN_ulNatType.load();
        if (!told_classification_ && type == STUN_NAT_UNKNOWN) {
          fail("notified", "the classification ended without a type and the application was not told");
        } else if (!told_classification_) {
          judge_classification(type);
        }
      }
    }
    if (idle_lifetime_nodes > 1) {
      fail("lifetime-nodes", std::to_string(idle_lifetime_nodes) + " lifetime measurements hold nodes at once");
    }
  }

  void check_binding_time() {
    const std::uint16_t bt = gSTUN_usBindingTime.load();
    if (bt == binding_time_) return;
    binding_time_ = bt;
    history_.push_back({sched().now(), bt});
    // The answered probe waited at most the lifetime plus the round trip
    // the refresh before it took; after a lost or refused first probe the
    // answer may be a retransmission's, up to 7.5 s later, and a late
    // duplicate of a refresh keeps the binding longer. Two thirds of that
    // wait is the keep-alive.
    const Micros probe = config_.lifetime + 2 * config_.max_delay +
                         (config_.clean() ? 0 : 7500 * kMs + config_.late_duplicate);
    if (static_cast<Micros>(bt) * kSec > probe * 2 / 3 + kSec) {
      fail("binding-time", "keep-alive interval " + std::to_string(bt) + " s on a NAT that forgets after " +
                               std::to_string(config_.lifetime / kSec) + " s (two thirds of the longest "
                               "answered probe at most)");
    }
  }

  // The largest interval in force at any time in [from, to].
  std::uint16_t interval_over(Micros from, Micros to) const {
    std::uint16_t worst = 14;
    for (std::size_t i = 0; i < history_.size(); ++i) {
      const Micros end = i + 1 < history_.size() ? history_[i + 1].first : to;
      if (end >= from && history_[i].first <= to) worst = std::max(worst, history_[i].second);
    }
    if (history_.empty() || history_[0].first > from) worst = std::max<std::uint16_t>(worst, 14);
    return worst;
  }

  // Ports the heartbeat serves, each with the time since which it has
  // been configured without a break.
  void track_ports() {
    std::set<std::uint16_t> now_ports{STUN_MAIN_PORT};
    for (const auto& p : gSTUN_ausSignallingPort) now_ports.insert(p.load());
    for (const auto& p : gSTUN_ausMediaPort) now_ports.insert(p.load());
    now_ports.erase(STUN_NO_PORT);
    for (auto it = configured_.begin(); it != configured_.end();) {
      it = now_ports.count(it->first) ? std::next(it) : configured_.erase(it);
    }
    for (std::uint16_t p : now_ports) configured_.emplace(p, sched().now());
  }

  bool heartbeat_port(std::uint16_t port, Micros since) const {
    auto it = configured_.find(port);
    return it != configured_.end() && it->second <= since;
  }

  void check_heartbeat() {
    World& w = world();
    const std::uint32_t type = gSTUN_ulNatType.load();
    if (type == STUN_NAT_OPEN_INTERNET || type == STUN_NAT_UDP_BLOCKED) {
      quiet_seen_ = true;
      quiet_at_ = sched().now();
    }
    for (; lapses_checked_ < w.lapsed.size(); ++lapses_checked_) {
      const World::Lapse& l = w.lapsed[lapses_checked_];
      // Open Internet and a blocked path have no heartbeat by design: a
      // binding that lapsed while the library held such a type is none of
      // the heartbeat's doing.
      if (l.at < config_.lifetime) continue;
      const Micros from = l.at - config_.lifetime;
      if (quiet_seen_ && quiet_at_ >= from) continue;
      if (!l.towards_server || !heartbeat_port(l.port, from)) continue;
      auto first = w.first_heartbeat.find(l.port);
      if (first == w.first_heartbeat.end() || first->second > from) continue;
      auto failed = w.heartbeat_failed.find(l.port);
      if (failed != w.heartbeat_failed.end() && failed->second >= from) continue;
      const std::uint16_t interval = interval_over(from, l.at);
      // Loss of a heartbeat never costs the binding: the NAT saw it leave.
      if (static_cast<Micros>(interval) * kSec + 2 * kSec < config_.lifetime) {
        fail("heartbeat", "port " + std::to_string(l.port) + " lost its binding at " +
                              std::to_string(l.at / kMs) + " ms with a " + std::to_string(interval) +
                              " s heartbeat on a " + std::to_string(config_.lifetime / kSec) + " s NAT");
      }
    }
  }

  // Every configured port beats within each keep-alive interval, whether
  // or not it ever beat before. A beat the world failed to send counts: the
  // library tried. No chain yet, a type that keeps no heartbeat, and for
  // the main port a classification's tests, which keep its binding, start
  // the wait afresh.
  void check_every_port_beats() {
    const Micros now = sched().now();
    const std::uint32_t type = gSTUN_ulNatType.load();
    const bool quiet = type == STUN_NAT_OPEN_INTERNET || type == STUN_NAT_UDP_BLOCKED ||
                       heartbeat_arms().empty();
    // The library holds the main port's beats while a classification's
    // tests keep its binding (they leave from it).
    const bool main_quiet = quiet || nat_test_running() ||
                            ZAM_NowMs() - gSTUN_ullNatTestSentMs.load() < kTestKeepsBindingMs;
    const World& w = world();
    for (const auto& [port, configured] : configured_) {
      Micros& since = beat_wait_from_[port];
      since = std::max(since, configured);
      if (port == STUN_MAIN_PORT ? main_quiet : quiet) since = now;
      for (const auto* beats : {&w.last_heartbeat, &w.heartbeat_failed}) {
        auto it = beats->find(port);
        if (it != beats->end()) since = std::max(since, it->second);
      }
      // A tick armed before the wait began may come a longer interval later.
      auto& [pending_from, pending_due] = pending_tick_[port];
      if (pending_from != since) {
        pending_from = since;
        pending_due = pending_tick_due(since);
      }
      const Micros bound = static_cast<Micros>(interval_over(since, now)) * kSec + 2 * kSec;
      if (now > std::max(since + bound, pending_due + 2 * kSec)) {
        fail("every-port", "port " + std::to_string(port) + " has had no heartbeat for " +
                               std::to_string((now - since) / kMs) + " ms (keep-alive " +
                               std::to_string(interval_over(since, now)) + " s)");
        since = now;
      }
    }
  }

  // The latest due time of the heartbeat ticks pending at this moment.
  static Micros pending_tick_due(Micros at) {
    const auto& arms = heartbeat_arms();
    Micros due = 0;
    for (auto it = arms.rbegin(); it != arms.rend() && it->at + 3600 * kSec > at; ++it) {
      if (it->at <= at && it->due > at) due = std::max(due, it->due);
    }
    return due;
  }

  void check_nat_type() {
    const std::uint32_t type = gSTUN_ulNatType.load();
    if (type == nat_type_) return;
    nat_type_ = type;
    if (type == STUN_NAT_UNKNOWN) return;
    judge_classification(type);
    if (world().current().wrong_source) {
      fail("wrong-source", "decided " + std::to_string(type) + " from a server that answers from the wrong address");
    }
    if (world().current().alternate == 0) {
      fail("never-wrong", "decided " + std::to_string(type) + " against a server without a second address");
    }
    // Whatever was lost, a decided type is the NAT's; a restricted NAT may
    // let Test II's answer in through a permission an earlier run opened.
    std::uint32_t truth = nat_truth(config_.nat);
    if (type != truth && !(world().test_two_through_old_permission && type == STUN_NAT_FULL_CONE)) {
      fail("never-wrong", "decided " + std::to_string(type) + " behind a " + nat_name(config_.nat) + " NAT");
    }
    sched().trace("NAT type now " + std::to_string(type));
  }

  // A decided type has the answers it needs, in the run that decided it.
  void judge_classification(std::uint32_t type) {
    const auto& a = world().answered;
    auto need = [&](Test t, const char* name) {
      if (!a[static_cast<int>(t)]) {
        fail("classification", "type " + std::to_string(type) + " decided without an answer to " + name);
      }
    };
    // Test II let in through an earlier run's permission keeps that run's
    // type, on that run's answers.
    if (world().test_two_through_old_permission &&
        (type == STUN_NAT_FULL_CONE || type == STUN_NAT_RESTRICTED_CONE)) {
      return;
    }
    if (type <= STUN_NAT_SYMMETRIC_FIREWALL) need(Test::One, "Test I");
    // Test I never decides alone, in any order or mode.
    if (type == STUN_NAT_OPEN_INTERNET || type == STUN_NAT_FULL_CONE) need(Test::Two, "Test II");
    if (type >= STUN_NAT_RESTRICTED_CONE && type <= STUN_NAT_SYMMETRIC) {
      need(Test::ChangedAddress, "the test to the changed address");
    }
    if (type == STUN_NAT_RESTRICTED_CONE) need(Test::Three, "Test III");
  }

  void drain_notifications() {
    STUN_APP_ERROR_MSG note;
    while (STUN_ReadAppErrorMsg(&note) == 1) {
      ++notes_[(std::uint32_t{note.ucRequestKind} << 16) | note.usErrorCode];
      // An error answer the dispatcher ends a transaction on is told under
      // the answers' own kind (8), whichever request it ended.
      const bool ended_by_error = note.ucRequestKind == 8 && (note.usErrorCode == STUN_APP_ERR_UNMATCHED ||
                                                              note.usErrorCode == STUN_APP_ERR_SERVER_FAILURE);
      if (note.ucRequestKind == STUN_KIND_NAT_TYPE ||
          (ended_by_error && classifying_ && world().error_answers_read > errors_at_run_start_)) {
        told_classification_ = true;
      }
      // Behind a blocked path Test I's silence cannot tell it from a
      // server that is down: no type is the answer there.
      const bool blocked = config_.nat == NatKind::Blocked && note.usErrorCode == STUN_APP_ERR_NO_ANSWER;
      // Nor can Test II's answer through an earlier run's permission tell a
      // restricted NAT from a full cone when no type stood before.
      const bool permission = world().test_two_through_old_permission && note.usErrorCode == STUN_APP_ERR_CANNOT_TEST;
      const bool wrong_source = world().current().wrong_source && note.usErrorCode == STUN_APP_ERR_WRONG_SOURCE;
      // Against a server without a second address no type can be tested.
      const bool one_address = world().current().alternate == 0;
      // Nor can another mapping behind a symmetric NAT while heartbeats of
      // the main port go unanswered: a NAT that records unsolicited packets
      // would give it too.
      // Likewise once a router that records unsolicited packets has given
      // a mapping test another port: the heartbeat's answers from the
      // changed address keep its entry, and the next classification sees
      // another mapping it cannot trust.
      const bool unproven = note.usErrorCode == STUN_APP_ERR_CANNOT_TEST &&
                            (config_.nat == NatKind::Symmetric ||
                             (config_.records_unsolicited && world().tuples_taken > 0));
      if (note.ucRequestKind == STUN_KIND_NAT_TYPE && calm_run_ && classifying_ && !blocked && !permission &&
          !wrong_source && !unproven && !one_address) {
        const std::string what = "a classification with nothing lost ended without a type (" +
                                 std::to_string(note.ucRequestKind) + ", " + std::to_string(note.usErrorCode) + ")";
        // An answer signed with the credentials a retransmission replaced
        // fails the integrity check (a fault of its own, known): the run
        // says nothing more.
        if (note.usErrorCode == STUN_APP_ERR_LOCAL_FAILURE && renewed_at_ + 2 * config_.max_delay + 8 * kSec >= sched().now() &&
            renewed_at_ != 0) {
          fail("renewal", what + " after the credentials were renewed at " + std::to_string(renewed_at_ / kMs) + " ms");
          calm_run_ = false;
        } else if (note.usErrorCode == STUN_APP_ERR_SERVER_FAILURE &&
                   world().credential_errors > credential_errors_at_run_start_) {
          // Credentials that expired during a test bring 400/2 answers; a
          // test the NAT then keeps unanswered counts as answered with
          // errors only (a fault of its own, known): the run says nothing more.
          fail("expiry", what + " after the server refused expired credentials");
          calm_run_ = false;
        } else {
          fail("decides", what);
        }
      }
      sched().trace("application told (" + std::to_string(note.ucRequestKind) + ", " +
                    std::to_string(note.usErrorCode) + ")");
    }
  }

  struct Claim {
    std::uint8_t tid[16];
    std::uint16_t kind;
    Micros at;
  };
  const RunOptions& options_;
  const Config& config_;
  std::string failure_;
  std::map<std::size_t, std::size_t> checked_;
  bool calm_run_ = false;
  std::uint32_t user_ = STUN_NO_USER_NAME;
  Micros renewed_at_ = 0;
  std::uint64_t errors_at_run_start_ = 0, credential_errors_at_run_start_ = 0;
  std::map<std::uint16_t, Claim> claimed_;
  std::uint16_t binding_time_ = 14;
  std::vector<std::pair<Micros, std::uint16_t>> history_;
  std::size_t lapses_checked_ = 0;
  // The latest moment the library held a type that keeps no heartbeat.
  bool quiet_seen_ = false;
  Micros quiet_at_ = 0;
  std::map<std::uint16_t, Micros> configured_;
  std::map<std::uint16_t, Micros> beat_wait_from_;
  std::map<std::uint16_t, std::pair<Micros, Micros>> pending_tick_;  // wait begun, latest tick due then
  std::uint32_t nat_type_ = STUN_NAT_UNKNOWN;
  Micros last_server_info_ = 0;
  unsigned server_info_calls_ = 0;
  bool classifying_ = false;
  bool told_classification_ = false;
  // A change of server: made, and the state said running since.
  enum class Fresh { No, Set, Running } fresh_server_ = Fresh::No;
  std::map<std::uint32_t, std::uint64_t> notes_;
  Micros last_time_ = 0;
  std::uint64_t same_time_events_ = 0;
};

// The application: its calls one after another on its own thread.
class Application {
 public:
  Application(Checker& checker, Micros end) : checker_(checker), end_(end) {}

  void start_scripted(const RunOptions& options) {
    Scheduler& s = sched();
    s.at(0, kAppThread, "app STUN_Initialize", [] {
      (void)STUN_Initialize(htonl(world().host_ip()));
    });
    for (Micros at : options.server_info_at) {
      s.at(at, kAppThread, "app STUN_SetServerInfo", [this] { set_server(); });
    }
    if (options.supersede_after != 0) {
      s.at(50 * kMs, kAppThread, "app sets a signalling port", [] {
        (void)STUN_SetSignallingPort(5060, STUN_NO_PORT);
      });
      s.at(options.supersede_after, kWorld, "", [this, first = options.server_info_at.front(),
                                                 offset = options.supersede_offset_ms] {
        plan_supersede(first, offset);
      });
    }
  }

  // Times a STUN_SetServerInfo so that its chain starts offset_ms into the
  // millisecond the chain in force is next due: the call takes as long
  // before it arms as the first one did.
  void plan_supersede(Micros first_call, unsigned offset_ms) {
    const auto& arms = heartbeat_arms();
    if (arms.empty()) {
      moment_ = "no heartbeat chain to supersede";
      return;
    }
    const Micros lag = arms.front().at - first_call;
    const Micros base = ZAM_NowMicros() - sched().now();
    const Micros due = arms.back().due;
    const Micros arm_at = (base + due) / kMs * kMs - base + offset_ms * kMs;
    planned_ = {arm_at, due, arms.back().chain};
    planned_ok_ = true;
    sched().at(arm_at - lag, kAppThread, "app STUN_SetServerInfo timed to the heartbeat's tick",
               [this] { set_server(); });
  }

  // Whether the planned chain started in its millisecond (and, planned for
  // the tick's own, before the tick ran).
  bool moment_reached(unsigned offset_ms) {
    if (!planned_ok_ && moment_.empty()) moment_ = "never planned";
    if (!moment_.empty()) return false;
    for (const HeartbeatArm& a : heartbeat_arms()) {
      if (a.chain == planned_.chain) continue;
      const bool in_ms = a.at >= planned_.at && a.at < planned_.at + kMs;
      const bool before_tick = offset_ms != 0 || a.at < planned_.due;
      moment_ = "new chain armed at " + std::to_string(a.at) + " us, the old tick due at " +
                std::to_string(planned_.due) + " us, planned " + std::to_string(planned_.at) + " us";
      return in_ms && before_tick;
    }
    moment_ = "no new chain started";
    return false;
  }
  const std::string& moment() const { return moment_; }

  void start(const Config& config) {
    Scheduler& s = sched();
    s.at(0, kAppThread, "app STUN_Initialize", [] {
      (void)STUN_Initialize(htonl(world().host_ip()));
    });
    if (config.port_taken_until != 0) {
      // The application tries again once the port is free, or the address there.
      s.at(config.port_taken_until + s.rng().range(0, 5 * kSec), kAppThread, "app STUN_Initialize again", [this] {
        const std::uint64_t refused = world().threads_refused;
        (void)STUN_Initialize(htonl(world().host_ip()));
        checker_.init_retried(world().threads_refused != refused);
      });
    }
    if (s.rng().chance(600)) {
      s.at(50 * kMs, kAppThread, "app sets ports", [this] { set_ports(); });
    }
    s.at(100 * kMs, kAppThread, "app STUN_SetServerInfo", [this] { set_server(); });
    next(200 * kMs);
  }

  // Changes to the other servers and back, drawn apart from the seed's
  // own draws: each goes from the seed's server to another, or from
  // another back or on.
  void plan_server_changes() {
    World& w = world();
    w.add_change_servers();
    Rng& r = w.change_rng();
    std::vector<Micros> times(r.range(1, 3));
    for (Micros& t : times) t = r.range(5, std::max<std::uint64_t>(end_ / kSec, 6) - 1) * kSec + r.range(0, kSec);
    std::sort(times.begin(), times.end());
    std::size_t at = 0;
    for (Micros t : times) {
      const std::size_t to = at != 0 && r.chance(500) ? 0 : r.range(1, w.server_count() - 1);
      at = to == at ? 0 : to;
      sched().at(t, kAppThread, "app STUN_SetServerInfo to another server", [this, to = at] { set_server(to); });
    }
  }

 private:
  void next(Micros after) {
    Scheduler& s = sched();
    const Micros at = s.now() + after + s.rng().range(0, 20 * kSec);
    if (at >= end_) return;
    const unsigned pick = static_cast<unsigned>(s.rng().range(0, 99));
    if (pick < 40) {
      s.at(at, kAppThread, "app STUN_GetNatType", [this] {
        std::uint32_t type = 255;
        const std::uint32_t r = STUN_GetNatType(0, &type);
        sched().trace("app STUN_GetNatType -> " + std::to_string(r) + " type " + std::to_string(type));
        next(0);
      });
    } else if (pick < 75) {
      s.at(at, kAppThread, "app STUN_GetMappedIPAttr", [this] { mapped(); next(0); });
    } else if (pick < 85) {
      s.at(at, kAppThread, "app STUN_SetServerInfo again", [this] { set_server(); next(0); });
    } else if (pick < 92) {
      s.at(at, kAppThread, "app sets ports", [this] { set_ports(); next(0); });
    } else {
      s.at(at, kWorld, "a peer asks for its mapping", [this] { world().peer_asks(); next(0); });
    }
  }

  // To this server; the one in force without one.
  void set_server(std::size_t index = ~std::size_t{0}) {
    World& w = world();
    if (index == ~std::size_t{0}) index = w.current_index();
    const bool change = index != w.current_index();
    w.use_server(index);
    checker_.server_info_set(change);
    (void)STUN_SetServerInfo(0, htonl(w.current().primary));
    checker_.server_info_returned(change);
  }

  void set_ports() {
    Rng& r = sched().rng();
    auto port = [&r](std::uint32_t base) { return r.chance(200) ? 0xFFFFu : base + 2 * r.range(0, 3); };
    (void)STUN_SetSignallingPort(port(5060), port(5070));
    (void)STUN_SetMediaPorts(port(10000), port(10010), port(10020), port(10030));
  }

  void mapped() {
    static const std::uint16_t kPorts[] = {5060, 5062, 10000, 10002, 10010, 20000};
    Rng& r = sched().rng();
    std::vector<std::uint16_t> ports;
    const std::size_t count = r.range(1, 3);
    while (ports.size() < count) {
      const std::uint16_t p = kPorts[r.range(0, 5)];
      if (std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);
    }
    STUN_EXT_ADDR_ENTRY out[STUN_EXT_ADDR_REQ_MAX];
    std::memset(out, 0, sizeof out);
    const bool must_succeed = checker_.mapped_call_must_succeed(ports.size());
    const Micros call_start = sched().now();
    const std::uint32_t r0 = STUN_GetMappedIPAttr(0, static_cast<std::uint32_t>(ports.size()), ports.data(), out);
    sched().trace("app STUN_GetMappedIPAttr(" + std::to_string(ports.size()) + ") -> " + std::to_string(r0));
    if (r0 == 0) {
      checker_.mapped_result(ports, out, must_succeed, call_start);
    } else {
      checker_.mapped_failed(must_succeed, r0, call_start);
    }
  }

  Checker& checker_;
  Micros end_;
  HeartbeatArm planned_{0, 0, 0};
  bool planned_ok_ = false;
  std::string moment_;
};

}  // namespace

const std::vector<std::string>& invariant_names() { return kInvariants; }
const char* known_broken() { return kKnownBroken; }

bool skipped(const RunOptions& options, const std::string& name) {
  if (listed(options.skip, name)) return true;
  return listed(kKnownBroken, name) && options.check != "all" && !listed(options.check, name);
}

Config config_from(Rng& rng, const RunOptions& options) {
  const std::uint64_t seconds = std::max<std::uint64_t>(options.seconds / kSec, 20);
  auto times = [&rng, seconds](std::uint64_t from, unsigned most) {
    std::vector<Micros> list(rng.range(1, most));
    for (Micros& t : list) t = rng.range(from * kSec, seconds * kSec);
    std::sort(list.begin(), list.end());
    return list;
  };
  Config c;
  c.nat = static_cast<NatKind>(rng.range(0, 6));
  c.lifetime = rng.range(20, 180) * kSec;
  // Not drawn, so that a seed names the same run with and without it.
  c.records_unsolicited = options.records_unsolicited &&
                          (c.nat == NatKind::PortRestricted || c.nat == NatKind::Symmetric);
  // Most paths are short; some are long and jittery, so that answers come
  // after resends and after final timeouts.
  if (rng.chance(200)) {
    c.max_delay = rng.range(300, 4000) * kMs;
    c.min_delay = rng.range(0, c.max_delay / kMs) * kMs;
  } else {
    c.max_delay = rng.range(1, 250) * kMs;
  }
  c.require_credentials = rng.chance(500);
  c.credential_lifetime_s = static_cast<unsigned>(rng.range(30, 900));
  // Half the servers speak the dialect only; the others every framing, or
  // the standard ones only, without credentials.
  if (rng.chance(500)) {
    c.server = rng.chance(500) ? ServerKind::Every : ServerKind::Standard;
    if (c.server == ServerKind::Standard) c.require_credentials = false;
  }
  if (rng.chance(150)) c.coalesce = rng.range(5, 300) * kMs;
  if (rng.chance(200)) c.peer_burst = static_cast<unsigned>(rng.range(2, 48));
  // A quarter of the runs are clean, so the classification must be right.
  if (rng.chance(250)) return c;
  if (rng.chance(500)) c.loss = static_cast<unsigned>(rng.range(1, rng.chance(200) ? 500 : 250));
  if (rng.chance(300)) {
    c.duplicate = static_cast<unsigned>(rng.range(1, 100));
    if (rng.chance(500)) c.late_duplicate = rng.range(1, 30) * kSec;
  }
  if (rng.chance(200)) c.drop_first = static_cast<unsigned>(rng.range(1, 3));
  if (rng.chance(200)) {
    c.error = drawn_error_code(rng);
    c.error_from = rng.range(0, 60) * kSec;
    c.error_until = c.error_from + rng.range(1, 60) * kSec;
  }
  if (rng.chance(150)) c.error_rate = static_cast<unsigned>(rng.range(1, 100));
  if (rng.chance(300)) c.tcp_trouble = static_cast<unsigned>(rng.range(100, 1000));
  if (rng.chance(100)) c.send_failure = static_cast<unsigned>(rng.range(1, 20));
  if (rng.chance(100)) c.server_restarts = times(1, 3);
  if (rng.chance(50)) c.outages = times(1, 1);
  if (rng.chance(50)) c.wrong_source = true;
  if (rng.chance(100)) c.mapping_flushes = times(1, 2);
  if (rng.chance(50)) c.new_addresses = times(1, 1);
  if (!skipped(options, "alloc-failure") && rng.chance(50)) c.alloc_failures = times(1, 3);
  if (!skipped(options, "thread-failure") && rng.chance(50)) c.thread_failures = times(1, 2);
  if (!skipped(options, "restart") && rng.chance(30)) {
    c.port_taken_until = rng.range(1, 30) * kSec;
    c.no_address_yet = rng.chance(500);
  }
  // Half of the faulty runs become clean partway: the runs begun after
  // that are judged as clean ones.
  if (c.faulty() && rng.chance(500)) c.faults_until = rng.range(10, seconds) * kSec;
  return c;
}

RunResult run_seed(std::uint64_t seed, const RunOptions& options) {
  Scheduler& s = sched();
  // Runs after the first in one process see the library's clock an hour
  // past the last run's end, so whatever the library keeps of time between
  // runs (back-offs, the next heartbeat tick) has run out.
  static Micros clock_base = 0;
  set_clock_base(clock_base);
  s.reset(seed);
  if (options.fuzz != nullptr) s.rng().feed(options.fuzz, options.fuzz_size);
  s.trace_echo = options.echo_trace;
  s.watch_for = options.kept_for;
  reset_platform();
  set_platform_seed(static_cast<std::int32_t>(2 + seed % 2147483645u));
  Config drawn = options.config != nullptr ? *options.config : config_from(s.rng(), options);
  if (options.behaviour) draw_behaviour(drawn, seed);
  const Config config = drawn;
  world().reset(config);
  s.trace("seed " + std::to_string(seed) + ": " + config.describe());

  if (options.restart_library) {
    // The words a process starts with; the tables are reset by start-up.
    gSTUN_ulInitialized = 0;
    gSTUN_ulTablesReady = 0;
    gSTUN_ulSocketsReady = 0;
    gSTUN_ulServerFraming = STUN_FRAMING_UNKNOWN;
    gSTUN_ulServerKind = STUN_SERVER_UNKNOWN;
    gSTUN_ulNatTestsRun = 0;
    gSTUN_ulNatType = STUN_NAT_UNKNOWN;
    gSTUN_usBindingTime = 14;
    gSTUN_ulMappedIP = STUN_UNKNOWN_IP;
    gSTUN_usMappedPort = STUN_NO_PORT;
    gSTUN_ulNetworkOrder = 1;
    gSTUN_ulMsgIntegrity = 0;
    gSTUN_ulUserName = STUN_NO_USER_NAME;
    std::memset(gSTUN_aucPassword, 0, sizeof gSTUN_aucPassword);
    gSTUN_ulBindingTimeShrink = 0;
    gSTUN_usHeartBeatCount = 0;
    gSTUN_ulRandomSeed = 1;  // seeds itself again from the run's seed
    gSTUN_stBindingTimeTimerMsg = STUN_TIMER_MSG{};
    gSTUN_stHeartBeatTimerMsg = STUN_TIMER_MSG{};
    gSTUN_ucExtAddrReqCount = 0;
    gSTUN_ulExtAddrResultReady = 0;
    gSTUN_usExtAddrWaitCount = 0;
    for (auto& p : gSTUN_ausSignallingPort) p = STUN_NO_PORT;
    for (auto& p : gSTUN_ausMediaPort) p = STUN_NO_PORT;
    STUN_APP_ERROR_MSG note;
    while (STUN_ReadAppErrorMsg(&note) == 1) {
    }
  }
  Checker checker(options, config);
  s.after_event = [&checker](int depth) { checker.after_event(depth); };
  Application app(checker, options.seconds);
  if (options.server_info_at.empty()) {
    app.start(config);
    if (options.server_changes) app.plan_server_changes();
    if (options.behaviour) {
      plan_behaviour_calls(seed, options.seconds, [&checker](const std::string& what) { checker.fail("behaviour", what); });
    }
  } else {
    app.start_scripted(options);
  }
  if (options.inject) s.at(options.inject_at, kWorld, "injected datagram", options.inject);
  if (options.late_after != 0) world().hold_late_answer(options.late_after, options.late_after_reuse);
  // The application stops calling at the end; a quiet minute lets every
  // transaction it started end.
  const Micros end = options.seconds + 60 * kSec;
  while (checker.ok() && !s.halted() && s.now() < end) s.run_until(std::min(end, s.now() + kSec));
  // A worker just started finishes, so the next run in this process finds
  // none running.
  while (checker.ok() && !s.halted() && s.worker_busy() && s.now() < end + 60 * kSec) {
    s.run_until(s.now() + kSec);
  }
  if (checker.ok() && !s.halted()) checker.end_of_run();
  const bool moment = options.supersede_after != 0 && app.moment_reached(options.supersede_offset_ms);
  // Whole milliseconds, so a scenario's times fall where it put them
  // within the library's millisecond in any run.
  clock_base = (clock_base + s.now() + 3600 * kSec + kMs - 1) / kMs * kMs;
  s.after_event = nullptr;
  reset_platform();

  RunResult r;
  r.ok = checker.ok();
  r.failure = checker.failure();
  r.config = config.describe();
  r.events = s.events_run();
  r.nat_type = gSTUN_ulNatType.load();
  r.summary = checker.summary();
  r.notifications = checker.notifications();
  if (r.ok && !options.kept_for.empty() && !s.watch_seen()) {
    r.ok = false;
    r.failure = "kept-for: the run never reached \"" + options.kept_for + "\"";
  }
  r.moment_reached = moment;
  r.moment = app.moment();
  if (options.late_after != 0) {
    r.moment_reached = world().late_reached;
    r.moment = world().late_moment.empty() ? "the held answer never arrived" : world().late_moment;
  }
  return r;
}

}  // namespace sim
