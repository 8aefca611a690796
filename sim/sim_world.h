// The in-memory network of one run: the library's host and its sockets, a
// NAT of one of the lab's seven behaviours, links that lose, duplicate,
// delay and reorder datagrams, the server model (stunc-server's own
// decisions, in process), its TCP side, and peers that ask the library for
// their mapping. Addresses are host-order numbers here; the socket layer
// converts at the library's boundary.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <atomic>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "binding.h"
#include "credentials.h"
#include "options.h"
#include "sim_behaviour.h"
#include "sim_scheduler.h"

namespace sim {

enum class NatKind { Open, FullCone, RestrictedCone, PortRestricted, Symmetric, Firewall, Blocked };
const char* nat_name(NatKind kind);
// The type a correct classification gives behind this NAT.
std::uint32_t nat_truth(NatKind kind);

enum class TcpMode { Normal, Refused, Blackhole, Silent, Slow, Chatty };
// What the server speaks: the library's dialect only, every framing (as
// stunc-server does by default), or the standard ones only (a server of
// RFC 5389 and RFC 5780, which asks for no credentials).
enum class ServerKind { Dialect, Every, Standard };

struct Config {
  ServerKind server = ServerKind::Dialect;
  NatKind nat = NatKind::FullCone;
  Micros lifetime = 60 * kSec;     // the NAT forgets an idle binding after this
  unsigned loss = 0;               // per mille, each direction past the NAT
  unsigned duplicate = 0;          // per mille
  Micros late_duplicate = 0;       // a duplicate may come this much later
  Micros max_delay = 30 * kMs;     // one way; random delays reorder
  Micros min_delay = 0;            // with max_delay: a path of long delays and jitter
  // Datagrams for the host wait at its link and arrive together every
  // this often (interrupt coalescing), so receive batches fill.
  Micros coalesce = 0;
  unsigned peer_burst = 1;         // requests a peer sends at once
  bool require_credentials = false;
  unsigned credential_lifetime_s = 600;
  unsigned drop_first = 0;
  // Server errors: a window in which every answer is this error, and a
  // per-mille rate of single ones.
  std::optional<stunc_server::ErrorCode> error;
  Micros error_from = 0, error_until = 0;
  unsigned error_rate = 0;
  unsigned tcp_trouble = 0;        // per mille of exchanges not Normal
  unsigned send_failure = 0;       // per mille of library sends that fail
  // Events of the world at drawn times: the server starts again (it
  // forgets its credentials), the NAT loses its mappings, the NAT gets a
  // new public address; allocations of the library fail.
  std::vector<Micros> server_restarts, mapping_flushes, new_addresses, alloc_failures;
  // The server goes silent for a minute (outage_length) at these times,
  // and comes back as it was.
  std::vector<Micros> outages;
  Micros outage_length = 60 * kSec;
  // The server names its second address but answers CHANGE-REQUEST from
  // its main one, as one behind a load balancer may: no type can be tested.
  bool wrong_source = false;
  // A router without an input filter: an unsolicited datagram it refuses
  // to forward is taken for the router itself and leaves a connection
  // entry (that remote place <-> the public port it reached); a later
  // request from the mapped port to that same place finds the tuple taken
  // and leaves from another public port, as Linux's masquerade does.
  bool records_unsolicited = false;
  // Operating-system failures drawn only when their invariants are
  // checked: until port_taken_until the first STUN_Initialize finds port
  // 3478 taken by another program, or (no_address_yet) the host without
  // its address, as before DHCP; thread creation fails at these times.
  Micros port_taken_until = 0;
  bool no_address_yet = false;
  std::vector<Micros> thread_failures;
  // Every fault above happens before this time only; from then on the
  // world is clean (the default: faults for the whole run).
  Micros faults_until = ~Micros{0};
  // The NAT's behaviour, where the run states one; the NAT kind's own
  // otherwise.
  std::optional<Behaviour> behaviour;
  bool faulty() const {
    return loss != 0 || duplicate != 0 || drop_first != 0 || error || error_rate != 0 ||
           tcp_trouble != 0 || send_failure != 0 || !server_restarts.empty() ||
           !mapping_flushes.empty() || !new_addresses.empty() || !alloc_failures.empty() ||
           !outages.empty() || wrong_source ||
           port_taken_until != 0 || !thread_failures.empty();
  }
  // No fault at this time or later.
  bool clean_from(Micros t) const { return !faulty() || t >= faults_until; }
  bool clean() const { return clean_from(0); }
  std::string describe() const;
};

struct Datagram {
  std::uint32_t src_ip = 0, dst_ip = 0;
  std::uint16_t src_port = 0, dst_port = 0;
  std::vector<std::uint8_t> bytes;
  std::uint16_t origin_port = 0;  // the host port it left from, before the NAT
  bool malformed = false;         // a peer's request no answer is owed for; a server's copy not to be taken
  bool late = false;              // a server's answer held past its transaction
};

// Which of the classification's tests a request is, as the server sees it.
enum class Test { None, One, Two, Three, ChangedAddress };

struct Addresses {
  static constexpr std::uint32_t kPrivate = 0x0A000002;   // 10.0.0.2
  static constexpr std::uint32_t kPublic = 0xC6336407;    // 198.51.100.7
  static constexpr std::uint32_t kServer1 = 0xCB00710A;   // 203.0.113.10
  static constexpr std::uint32_t kServer2 = 0xCB00710B;   // 203.0.113.11
  static constexpr std::uint32_t kPeer = 0xC0000232;      // 192.0.2.50
  // The servers a run of server changes adds.
  static constexpr std::uint32_t kCredServer1 = 0xCB007114;   // 203.0.113.20
  static constexpr std::uint32_t kCredServer2 = 0xCB007115;   // 203.0.113.21
  static constexpr std::uint32_t kStdServer1 = 0xCB00711E;    // 203.0.113.30
  static constexpr std::uint32_t kStdServer2 = 0xCB00711F;    // 203.0.113.31
  static constexpr std::uint32_t kOneServer = 0xCB007128;     // 203.0.113.40
};

// A server of the world: its addresses and what it speaks.
struct ServerSetup {
  const char* name = "main";
  std::uint32_t primary = 0, alternate = 0;  // alternate 0: one address, no CHANGE-REQUEST served
  ServerKind kind = ServerKind::Dialect;
  bool credentials = false;
  bool wrong_source = false;
};

class World {
 public:
  void reset(const Config& config);
  const Config& config() const { return config_; }
  std::uint32_t host_ip() const;

  // ---- the library's sockets ----
  int open_socket(bool raw, bool tcp = false);
  void close_socket(int id);
  bool bind_socket(int id, std::uint32_t ip, std::uint16_t port);
  // The library sends; false when the send fails.
  bool send_from_socket(int id, const std::uint8_t* data, std::uint32_t length,
                        std::uint32_t dst_ip, std::uint16_t dst_port);
  bool readable(int id) const;
  // One queued datagram into buffer; -1 when none.
  std::int32_t receive(int id, std::uint8_t* buffer, std::uint32_t capacity,
                       std::uint32_t* src_ip, std::uint16_t* src_port);

  // ---- TCP to the server's A1:P1 ----
  // The errno a non-blocking connect leaves; the outcome comes later.
  int tcp_connect(int id, std::uint32_t ip, std::uint16_t port);
  bool tcp_connect_done(int id) const;
  int tcp_error(int id) const;
  bool tcp_readable(int id) const;
  std::int32_t tcp_recv(int id, std::uint8_t* buffer, std::uint32_t capacity);
  std::int32_t tcp_send(int id, const std::uint8_t* data, std::uint32_t length);

  // A datagram handed to the library's sockets as if it had arrived.
  void inject(const Datagram& d) { deliver_to_library(d, true); }

  // ---- servers ----
  // The seed's own server is the first. A run of server changes adds one
  // that requires credentials fetched over TCP, one that speaks only the
  // standard framings, and one without a second address.
  void add_change_servers();
  std::size_t server_count() const { return servers_.size(); }
  // The server the application set last.
  const ServerSetup& current() const { return servers_[current_]->setup; }
  std::size_t current_index() const { return current_; }
  void use_server(std::size_t i);
  // Draws of the server changes, apart from the seed's own.
  Rng& change_rng() { return change_rng_; }
  // Requests that reached a server with credentials it never issued to
  // this client.
  std::vector<std::string> crossings;

  // ---- a late answer (directed scenarios) ----
  // From `after`, the server's answers to the next classification test
  // port 3478 sends its main address are held; the first of them arrives a
  // millisecond after that test's node was released, or (reuse) once
  // another transaction holds the node.
  void hold_late_answer(Micros after, bool reuse);
  void late_answer_due();  // after every event
  bool late_reached = false;
  std::string late_moment;

  // ---- peers ----
  void peer_asks();
  // A good request and a malformed, truncated or boundary one (one run in
  // three, drawn apart from the seed's own draws).
  void peers_send_malformed(std::uint32_t dst_ip, std::uint16_t dst_port);
  bool peer_answer_sent(const std::uint8_t* data, std::uint32_t length, std::uint16_t dst_port);
  // Beside a server's good answer, now and then a malformed copy under
  // the same transaction ID (one run in three, drawn apart from the
  // seed's own draws), its mapped address spoiled so that a copy taken
  // shows in what the library reports.
  void server_sends_malformed(const Datagram& good, bool dialect);
  std::uint64_t malformed_answers = 0;

  // ---- what happened, for the invariants ----
  // One transaction of the library: the transmissions of one schedule of
  // one node, from one port to one place, whatever IDs they carried.
  struct Txn {
    std::uint16_t node = 0xFFFF;     // 0xFFFF: no node held its ID
    std::uint64_t epoch = 0;         // the node's claim it belongs to
    std::uint32_t state = 0;
    std::uint16_t kind = 0;
    std::uint16_t from_port = 0;
    std::uint32_t dst_ip = 0;
    std::uint16_t dst_port = 0;
    bool copy = false;               // Test I's copy in the standard framing
    std::uint32_t chain = 0;         // the node's chain at its latest transmission
    std::string last_tid;
    std::vector<Micros> times;
    // Errors received that allow one transmission out of schedule (order
    // switch, fresh credentials).
    unsigned grants = 0;
    std::string name() const;
  };
  std::vector<Txn> txns;
  std::map<std::string, std::size_t> txn_of_tid;   // every ID a transaction went out under
  std::vector<std::size_t> fresh;                   // transactions with a transmission not yet checked
  // A claim of each node: a new one whenever the node was seen vacant.
  std::array<std::uint64_t, 100> node_epoch{};   // one per node of the table
  void node_vacated(std::uint16_t node) { if (node < node_epoch.size()) ++node_epoch[node]; }
  // Answers the library read while their transaction was live: each must
  // end it within the event that read it.
  struct ReadAnswer {
    std::size_t txn;
    std::uint32_t chain;
    std::uint32_t state;
    bool forged;
    int thread;   // the thread that read it
    bool standard;  // in a standard framing
    bool malformed;  // a server's malformed copy
    bool network;  // in network order (the dialect's other order is the library's to ignore)
  };
  std::vector<ReadAnswer> answers_read;
  // Peers' requests the library read, and the answers it sent them.
  std::uint64_t peer_requests_read = 0, peer_answers_sent = 0;
  int last_reader = kAppThread;                     // the thread that read last
  std::uint64_t error_answers_read = 0;
  Micros unknown_attribute_at = 0;                  // the server's latest 420
  std::uint64_t credential_errors = 0;              // 400/2 the server gave for credentials

  std::map<std::string, Test> test_of;               // by transaction ID
  std::map<std::string, Test> sent_as;               // by ID@destination
  // A Test's answer reached the library in the classification run in
  // force (reset by each STUN_SetServerInfo).
  std::array<bool, 5> answered{};
  // A restricted NAT let Test II's answer in through the permission an
  // earlier run's test to A2 had opened: full cone is then what it shows.
  bool test_two_through_old_permission = false;
  void new_classification_run();
  std::vector<Micros> mapping_changes;               // flushes and new addresses
  std::vector<std::string> stale_addresses;          // uses of an address the NAT no longer gives
  // The NAT's mapping of port 3478 towards the server, if it has one.
  std::optional<std::pair<std::uint32_t, std::uint16_t>> main_mapping() const;
  // Binds and thread starts the world refused.
  std::uint64_t bind_failures = 0, threads_refused = 0;
  bool thread_creation_fails() const;
  std::map<std::uint16_t, std::set<std::pair<std::uint32_t, std::uint16_t>>> seen_from;
  std::uint64_t lost = 0, duplicated = 0, sent = 0, delivered = 0, errors_sent = 0;
  // Unsolicited datagrams the router recorded, and requests that then left
  // from another public port for it.
  std::uint64_t unsolicited_recorded = 0, tuples_taken = 0;
  std::uint64_t tcp_exchanges = 0;
  std::uint64_t peer_asked = 0, peer_answered = 0;
  // Heartbeat ports (host side) whose NAT binding lapsed, with the time.
  struct Lapse {
    std::uint16_t port;
    Micros at;
    bool towards_server;  // the binding the heartbeat keeps
  };
  std::vector<Lapse> lapsed;
  std::map<std::uint16_t, Micros> first_heartbeat;   // first raw packet, by host port
  std::map<std::uint16_t, Micros> heartbeat_failed;  // latest raw send that failed, by host port
  std::map<std::uint16_t, Micros> last_heartbeat;    // latest raw packet sent, by host port
  std::vector<std::string> problems;                  // found by the world itself
  std::vector<std::string> lock_waits;                // waits made with the table lock held

 private:
  struct Socket {
    bool open = false, raw = false, tcp = false;
    std::uint32_t ip = 0;
    std::uint16_t port = 0;
    std::deque<std::pair<Datagram, bool>> queue;  // with: forged by a fuzzer
    // TCP
    bool connect_done = false;
    int error = 0;
    bool connected = false, peer_closed = false;
    TcpMode mode = TcpMode::Normal;
    std::size_t server = 0;
    std::vector<std::uint8_t> request, rx;
  };
  // One server: stunc-server's own decisions over state of its own.
  struct Server {
    ServerSetup setup;
    stunc_server::Options options;
    std::unique_ptr<stunc_server::CredentialStore> store;
    std::unique_ptr<stunc_server::SourceCounter> sources;
    std::unique_ptr<stunc_server::SeenTransactions> transactions;
    stunc_server::Mutex faults_mutex;
    std::atomic<std::uint64_t> errors_given{0};
    stunc_server::BindingContext context;
    std::set<std::uint32_t> issued;  // user names it gave over TCP
    Micros down_until = 0;
    void start();  // forgets credentials and the fault counts
  };
  void add_server(const ServerSetup& setup);
  // The server at this address and its socket index there, if any.
  Server* server_at(std::uint32_t ip, std::uint16_t port, int* index = nullptr);
  void check_credentials_issued(const Server& s, const Datagram& d, bool dialect);
  std::vector<std::unique_ptr<Server>> servers_;
  std::size_t current_ = 0;
  Micros server_since_ = 0;
  Rng change_rng_;
  struct Mapping {
    std::uint16_t int_port = 0;
    std::uint16_t ext_port = 0;
    Micros refreshed = 0;
    std::set<std::pair<std::uint32_t, std::uint16_t>> contacted;
    std::pair<std::uint32_t, std::uint16_t> first_dst;
  };
  void lapse(const Mapping& m);
  bool faults_now() const { return sched().now() < config_.faults_until; }
  void track_request(const Datagram& d);
  void check_address_used(const Datagram& d);
  void note_mapping_told(const Datagram& d, const Txn& t, bool standard);
  Micros follow_from_ = 0;
  void note_read(const Datagram& d, bool forged);
  Test message_test(const Datagram& d) const;
  bool node_in_state(const std::uint8_t* tid, std::uint32_t state) const;
  bool a2_permission_at_start_ = false;
  std::map<std::string, std::size_t> open_txns_;
  std::array<std::uint8_t, 100> extra_at_last_send_{};   // each node's extras marked by then
  void flush_mappings(bool new_address);
  void restart_server();
  void server_outage();
  void link_to_host(Datagram d);
  Micros one_way_delay();
  std::vector<Datagram> coalesced_;
  bool coalesce_armed_ = false;
  std::uint32_t public_ip_ = Addresses::kPublic;

  void leave_host(Datagram d);
  // records_unsolicited: sends d from another public port when the router
  // holds its tuple for itself; true when it did. it: d's mapping, if any.
  bool leave_by_other_port(Datagram& d, std::map<std::uint64_t, Mapping>::iterator it);
  void transit(Datagram d);                 // internet leg: loss, duplication, delay
  void arrive(const Datagram& d);           // at its destination
  void arrive_at_host(Datagram d);
  void server_receives(const Datagram& d);
  void deliver_to_library(const Datagram& d, bool forged = false);
  void sweep();
  bool expired(const Mapping& m) const;
  std::uint64_t mapping_key(std::uint16_t port, std::uint32_t dst_ip, std::uint16_t dst_port) const;
  void tcp_answer(int id);
  // With a stated behaviour (sim_behaviour.cpp): the public port of a new
  // mapping, and a datagram to the NAT's own public address.
  std::uint16_t allocate_port(std::uint16_t local);
  void hairpin(Datagram d);
  Rng behaviour_rng_;

  Config config_;
  Rng malformed_rng_;
  bool malformed_peers_ = false;
  Rng malformed_server_rng_;
  bool malformed_servers_ = false;
  struct Late {
    bool armed = false, reuse = false, sent = false;
    Micros after = 0;
    std::size_t txn = ~std::size_t{0};
    std::vector<Datagram> held;
  } late_;
  bool hold_for_late(const std::string& tid, const Datagram& answer);
  void note_late_read(const Datagram& d);
  std::map<std::string, std::pair<std::uint16_t, bool>> peer_expect_;  // by ID: answer port, counted
  std::map<int, Socket> sockets_;
  int next_socket_ = 100;
  std::map<std::uint64_t, Mapping> mappings_;
  // records_unsolicited: the entries (public port, remote) the router made
  // for itself, with when; and the flows that had to leave from another
  // public port because of one, by (port, remote).
  std::map<std::tuple<std::uint16_t, std::uint32_t, std::uint16_t>, Micros> unsolicited_;
  std::map<std::uint64_t, Mapping> flows_;
  std::uint16_t next_ext_port_ = 40000;
};

World& world();
// One error answer of the server model's drawn rate.
stunc_server::ErrorCode drawn_error_code(Rng& rng);

}  // namespace sim
