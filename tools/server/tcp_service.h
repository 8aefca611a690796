// The TCP side of the server on A1:P1: one Shared Secret Request per
// connection, answered with fresh credentials, then closed by the server;
// or RFC 5389 Binding Requests, each answered, the connection kept open for
// more until the client closes it or it is idle for --tcp-timeout.
#pragma once

#include <poll.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "dialect.h"
#include "server_state.h"

namespace stunc_server {

class TcpService {
 public:

  TcpService(ServerState& state, int listener, const Endpoint& local);
  ~TcpService();
  TcpService(const TcpService&) = delete;
  TcpService& operator=(const TcpService&) = delete;

  // Appends the descriptors to poll (the listener first, then connections).
  void add_poll_fds(std::vector<pollfd>& fds) const;
  // Handles the poll results for the descriptors add_poll_fds added, which
  // start at index first in fds.
  void handle(const std::vector<pollfd>& fds, std::size_t first, Clock::time_point now);
  // Closes connections whose time-out passed and sends delayed answers.
  void on_time(Clock::time_point now);
  // The earliest time at which on_time has work, if any.
  bool next_deadline(Clock::time_point* when) const;
  // Closes every connection (at shutdown).
  void close_all();

 private:
  enum class Phase { Reading, AnswerDue, Trickle, Silent };

  struct Connection {
    int fd = -1;
    Endpoint remote;
    Clock::time_point accepted;
    Clock::time_point deadline;  // idle time-out, or the delayed answer's time
    Phase phase = Phase::Reading;
    std::array<std::uint8_t, kMaxMessage> buffer{};
    std::size_t received = 0;
    std::size_t message_length = 0;
    bool peer_closed = false;
    std::vector<std::uint8_t> answer;
    std::size_t answer_sent = 0;  // bytes of the answer sent so far
    std::uint64_t username = 0;
    bool standard = false;   // the request being answered is RFC 5389
    const char* standard_action = "";  // and what its answer is
    unsigned answered = 0;   // RFC 5389 answers sent on it
  };

  void accept_all(Clock::time_point now);
  // Whether a new connection from remote may stay, making room if needed.
  bool admit(const Endpoint& remote);
  void read_from(Connection& connection, Clock::time_point now);
  // Looks at what the connection holds: true when a request was complete
  // (and handled) or malformed (and the connection finished).
  bool advance(Connection& connection, Clock::time_point now);
  void request_complete(Connection& connection, Clock::time_point now);
  // An RFC 5389 Binding Request is complete in the buffer.
  void standard_request(Connection& connection, Clock::time_point now);
  // After an RFC 5389 answer: the next request, which may be buffered already.
  void next_request(Connection& connection, Clock::time_point now);
  void write_event(const Connection& connection, const char* action);
  // Sends the answer, or under --tcp-slow its next byte.
  void send_answer(Connection& connection, Clock::time_point now);
  // Writes the connection's event, closes it and marks it for removal.
  void finish(Connection& connection, const char* action);
  void remove_closed();

  ServerState& state_;
  int listener_;
  Endpoint local_;
  std::vector<std::unique_ptr<Connection>> connections_;
};

}  // namespace stunc_server
