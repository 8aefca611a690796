// The TCP side of the server on A1:P1: one Shared Secret Request per
// connection, answered with fresh credentials, then closed by the server;
// or RFC 5389 Binding Requests, each answered, the connection kept open for
// more until the client closes it or it is idle for --tcp-timeout.
//
// Each connection keeps its own read context (what arrived, what waits to
// be sent); a poll round takes at most kRequestsPerRound requests from it,
// so that one pipelining client cannot starve the other connections or the
// worker's UDP sockets, and a connection whose peer does not read its
// answers is not read either until it does.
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
  static constexpr unsigned kRequestsPerRound = 16;
  // Answers held for a peer that does not read them; past this the
  // connection is not read until the peer catches up.
  static constexpr std::size_t kMaxQueued = 8192;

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
  // The earliest time at which on_time or handle has work, if any: now
  // while a connection holds requests it was not given the round for.
  bool next_deadline(Clock::time_point* when) const;
  // Serves a connected socket as an accepted one (the listener's, or a
  // test's end of a socket pair); false when the per-source limit refused
  // it, and the socket is closed.
  bool adopt(int fd, const Endpoint& remote, Clock::time_point now);
  std::size_t connections() const { return connections_.size(); }
  // Closes every connection (at shutdown).
  void close_all();

 private:
  enum class Phase { Reading, AnswerDue, Trickle, Silent, Draining };
  // What the connection turned out to carry: standard connections live
  // long and have a share of their own per source address.
  enum class Kind { Undecided, SharedSecret, Standard };

  struct Connection {
    int fd = -1;
    Endpoint remote;
    Clock::time_point accepted;
    Clock::time_point deadline;  // idle time-out, or the delayed answer's time
    Phase phase = Phase::Reading;
    Kind kind = Kind::Undecided;
    std::array<std::uint8_t, kMaxMessage> buffer{};
    std::size_t received = 0;        // bytes in buffer
    std::size_t message_length = 0;  // the shared-secret request at buffer's start
    bool input_ended = false;        // the peer shut down its side
    bool more = false;               // complete requests left for the next round
    bool held_back = false;          // not read: the peer does not read its answers
    std::vector<std::uint8_t> output;  // answers not yet taken by the kernel
    std::size_t output_sent = 0;
    std::vector<std::uint8_t> answer;  // the answer held by AnswerDue or Trickle
    std::size_t answer_sent = 0;       // bytes of it trickled so far
    const char* close_action = "";     // Draining: the event once output is sent
    std::uint64_t username = 0;
    unsigned answered = 0;  // RFC 5389 answers queued on it
  };

  void accept_all(Clock::time_point now);
  // Whether a new connection from remote may stay, making room if needed.
  bool admit(const Endpoint& remote);
  // One round of a connection: sends what is queued, then takes requests.
  void service(Connection& connection, short revents, Clock::time_point now);
  // Takes complete requests in a loop, reading as needed, up to the round's
  // budget or until the answers back up.
  void take_requests(Connection& connection, Clock::time_point now);
  // The input ended with no complete request left.
  void input_ended(Connection& connection);
  // The request of message_length bytes at the buffer's start; the last of
  // the connection.
  void shared_secret_request(Connection& connection, Clock::time_point now);
  // An RFC 5389 request; false when it ended the connection or its reading
  // (a delayed answer, silence).
  bool standard_request(Connection& connection, const std::uint8_t* data, std::size_t length,
                        Clock::time_point now);
  // The connection carries RFC 5389 from now on; the oldest standard
  // connection of its address goes when their share is full.
  void become_standard(Connection& connection);
  // Sends what the kernel takes of the queued answers.
  void flush(Connection& connection, Clock::time_point now);
  // Under --tcp-slow: the held answer's next byte.
  void trickle(Connection& connection, Clock::time_point now);
  // Moves a delayed answer to the output queue.
  void release_answer(Connection& connection, Clock::time_point now);
  std::size_t queued(const Connection& connection) const {
    return connection.output.size() - connection.output_sent;
  }
  void write_event(const Connection& connection, const char* action, const std::uint8_t* data,
                   std::size_t length, bool standard);
  // Writes the connection's event (on the request at data, by default the
  // shared-secret one), closes it and marks it for removal.
  void finish(Connection& connection, const char* action, const std::uint8_t* data = nullptr,
              std::size_t length = 0, bool standard = false);
  void remove_closed();

  ServerState& state_;
  int listener_;
  Endpoint local_;
  std::vector<std::unique_ptr<Connection>> connections_;
};

}  // namespace stunc_server
