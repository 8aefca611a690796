// What the server does with one datagram received on a UDP socket: the
// Binding Request rules of RFC 3489 addressing in the stunc dialect, the
// credentials check and the fault options. Pure decision, no I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <atomic>
#include <mutex>
#include <vector>

#include "credentials.h"
#include "dialect.h"
#include "options.h"

namespace stunc_server {

// The four UDP sockets, indexed address * 2 + port: 0 = A1:P1, 1 = A1:P2,
// 2 = A2:P1, 3 = A2:P2.
constexpr int kSocketCount = 4;
int socket_index(int address, int port);

enum class Action {
  Answered,               // Binding Response
  AnsweredWithIntegrity,  // Binding Response with MESSAGE-INTEGRITY
  ErrorInjected,          // Binding Error Response from --error
  ErrorCredentials,       // Binding Error Response 400/2
  DropMalformed,
  DropNotRequest,
  DropFirst,
  DropChangeRequest,
  // The standard framings (standard_binding.h).
  StandardAnswered,    // Binding Response
  StandardBadRequest,  // Binding Error Response 400
  StandardUnknown,     // Binding Error Response 420 with UNKNOWN-ATTRIBUTES
  StandardDropped,     // fails the RFC's checks, or no request
  ProtocolOff,         // a protocol --protocols leaves out
};

const char* action_name(Action action);

// Counts requests per source address:port for --drop-first, for a bounded
// number of sources (the oldest source is forgotten first).
class SourceCounter {
 public:
  explicit SourceCounter(std::size_t capacity = 4096) : capacity_(capacity) {}
  // Counts one more request from source; true while it is among the first n.
  bool among_first(const Endpoint& source, unsigned n);
  std::size_t size() const { return counts_.size(); }

 private:
  std::size_t capacity_;
  std::unordered_map<std::uint64_t, unsigned> counts_;
  std::deque<std::uint64_t> order_;
};

// Transaction IDs seen before, for --delay-first, a bounded number of them
// (the oldest is forgotten first).
class SeenTransactions {
 public:
  explicit SeenTransactions(std::size_t capacity = 4096) : capacity_(capacity) {}
  // True the first time id is seen.
  bool first_time(const TransactionId& id);
  std::size_t size() const { return seen_.size(); }

 private:
  struct Key {
    std::uint64_t high = 0, low = 0;
    bool operator==(const Key& other) const { return high == other.high && low == other.low; }
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const {
      return static_cast<std::size_t>(key.high * 0x9E3779B97F4A7C15ull ^ key.low);
    }
  };
  std::size_t capacity_;
  std::unordered_set<Key, KeyHash> seen_;
  std::deque<Key> order_;
};

struct Reply {
  std::vector<std::uint8_t> bytes;
  int from_socket = 0;
  Endpoint to;
  unsigned delay_ms = 0;  // --delay, plus --delay-first for a first transmission
};

struct Outcome {
  Action action = Action::DropMalformed;
  std::string detail;  // why, for the log and the events
  bool response_address_refused = false;
  std::optional<Reply> reply;
};

struct BindingContext {
  const Options* options = nullptr;
  CredentialStore* credentials = nullptr;
  // The fault tables, shared by all workers under faults_mutex.
  std::mutex* faults_mutex = nullptr;
  SourceCounter* sources = nullptr;
  SeenTransactions* transactions = nullptr;
  std::atomic<std::uint64_t>* errors_given = nullptr;  // for --error-first, shared by all
  std::array<Endpoint, kSocketCount> sockets{};
  // What SOURCE-ADDRESS and CHANGED-ADDRESS say: the sockets' own
  // addresses, or the public ones before a load balancer (--advertise).
  std::array<Endpoint, kSocketCount> advertised{};
};

// True when the server has no alternate address: A1:P1 alone is open, and
// no CHANGE-REQUEST can be honoured.
inline bool one_address(const BindingContext& context) {
  return context.sockets[socket_index(1, 0)].unset();
}

// Where an answer goes: to source, or to wanted (a RESPONSE-ADDRESS, or
// RESPONSE-PORT's port on the source's address) when that is another port of
// the source's own host; else wanted is refused, noted in outcome.
Endpoint response_target(const Endpoint& source, const std::optional<Endpoint>& wanted,
                         Outcome* outcome);

// --delay and --delay-first, for an outcome with a reply: they apply to
// the answers of every protocol.
void apply_delays(Outcome& outcome, const TransactionId& transaction_id,
                  BindingContext& context);

// Decides the answer to one datagram. wire and size are the received bytes,
// message their parse (none when malformed, with parse_error saying why).
Outcome handle_datagram(const std::uint8_t* wire, const std::optional<Message>& message,
                        ParseError parse_error, int received_on, const Endpoint& source,
                        Clock::time_point now, BindingContext& context);

}  // namespace stunc_server
