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
#include <vector>

#include "binding.h"
#include "credentials.h"
#include "options.h"
#include "sim_scheduler.h"

namespace sim {

enum class NatKind { Open, FullCone, RestrictedCone, PortRestricted, Symmetric, Firewall, Blocked };
const char* nat_name(NatKind kind);
// The type a correct classification gives behind this NAT.
std::uint32_t nat_truth(NatKind kind);

enum class TcpMode { Normal, Refused, Blackhole, Silent, Slow, Chatty };

struct Config {
  NatKind nat = NatKind::FullCone;
  Micros lifetime = 60 * kSec;     // the NAT forgets an idle binding after this
  unsigned loss = 0;               // per mille, each direction past the NAT
  unsigned duplicate = 0;          // per mille
  Micros max_delay = 30 * kMs;     // one way; random delays reorder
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
  bool clean() const {
    return loss == 0 && duplicate == 0 && drop_first == 0 && !error && error_rate == 0 &&
           tcp_trouble == 0 && send_failure == 0;
  }
  std::string describe() const;
};

struct Datagram {
  std::uint32_t src_ip = 0, dst_ip = 0;
  std::uint16_t src_port = 0, dst_port = 0;
  std::vector<std::uint8_t> bytes;
  std::uint16_t origin_port = 0;  // the host port it left from, before the NAT
};

// Which of the classification's tests a request is, as the server sees it.
enum class Test { None, One, Two, Three, ChangedAddress };

struct Addresses {
  static constexpr std::uint32_t kPrivate = 0x0A000002;   // 10.0.0.2
  static constexpr std::uint32_t kPublic = 0xC6336407;    // 198.51.100.7
  static constexpr std::uint32_t kServer1 = 0xCB00710A;   // 203.0.113.10
  static constexpr std::uint32_t kServer2 = 0xCB00710B;   // 203.0.113.11
  static constexpr std::uint32_t kPeer = 0xC0000232;      // 192.0.2.50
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
  void inject(const Datagram& d) { deliver_to_library(d); }

  // ---- peers ----
  void peer_asks();

  // ---- what happened, for the invariants ----
  // Binding Requests the library sent, by transaction ID and destination.
  std::map<std::string, std::vector<Micros>> transmissions;
  std::vector<std::string> fresh;  // keys with a transmission not yet checked
  // Errors the library received that allow one transmission out of
  // schedule (order switch, fresh credentials), per transaction ID.
  std::map<std::string, unsigned> early_grants;
  std::map<std::string, Test> test_of;               // by transaction ID
  std::map<std::string, Test> sent_as;               // by ID@destination, as transmissions
  std::array<bool, 5> answered{};                    // a Test's answer reached the library
  std::map<std::uint16_t, std::set<std::pair<std::uint32_t, std::uint16_t>>> seen_from;
  std::uint64_t lost = 0, duplicated = 0, sent = 0, delivered = 0, errors_sent = 0;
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
  std::vector<std::string> problems;                  // found by the world itself

 private:
  struct Socket {
    bool open = false, raw = false, tcp = false;
    std::uint32_t ip = 0;
    std::uint16_t port = 0;
    std::deque<Datagram> queue;
    // TCP
    bool connect_done = false;
    int error = 0;
    bool connected = false, peer_closed = false;
    TcpMode mode = TcpMode::Normal;
    std::vector<std::uint8_t> request, rx;
  };
  struct Mapping {
    std::uint16_t int_port = 0;
    std::uint16_t ext_port = 0;
    Micros refreshed = 0;
    std::set<std::pair<std::uint32_t, std::uint16_t>> contacted;
    std::pair<std::uint32_t, std::uint16_t> first_dst;
  };
  void lapse(const Mapping& m);

  void leave_host(Datagram d);
  void transit(Datagram d);                 // internet leg: loss, duplication, delay
  void arrive(const Datagram& d);           // at its destination
  void arrive_at_host(Datagram d);
  void server_receives(const Datagram& d);
  void deliver_to_library(const Datagram& d);
  void sweep();
  bool expired(const Mapping& m) const;
  std::uint64_t mapping_key(std::uint16_t port, std::uint32_t dst_ip, std::uint16_t dst_port) const;
  void tcp_answer(int id);

  Config config_;
  std::map<int, Socket> sockets_;
  int next_socket_ = 100;
  std::map<std::uint64_t, Mapping> mappings_;
  std::uint16_t next_ext_port_ = 40000;
  // Server model.
  stunc_server::Options options_;
  std::unique_ptr<stunc_server::CredentialStore> store_;
  std::unique_ptr<stunc_server::SourceCounter> sources_;
  std::unique_ptr<stunc_server::SeenTransactions> transactions_;
  std::unique_ptr<std::mutex> faults_mutex_;
  std::unique_ptr<std::atomic<std::uint64_t>> errors_given_;
  stunc_server::BindingContext context_;
};

World& world();

}  // namespace sim
