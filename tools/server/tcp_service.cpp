/*
 * Drives each TCP connection through a small state machine fed by the owner's poll loop.
 * add_poll_fds lists the descriptors, handle reads and accepts from the poll results, and on_time
 * acts on deadlines; nothing here locks the table, so these calls belong on one thread. Bytes go
 * from read_from through advance to request_complete, which passes RFC 5389 requests on to
 * standard_request, and an answer leaves through send_answer, at once or from a later on_time.
 * finish reports and closes a connection but leaves it in the table, marked by a negative
 * descriptor, until remove_closed erases it.
 */
#include "tcp_service.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "net.h"
#include "shared_secret.h"
#include "standard_binding.h"

namespace stunc_server {

// The listener is only borrowed: it is polled and accepted from but not closed here, so its owner
// must keep it open for as long as the service is in use.
TcpService::TcpService(ServerState& state, int listener, const Endpoint& local)
    : state_(state), listener_(listener), local_(local) {}

TcpService::~TcpService() { close_all(); }

void TcpService::add_poll_fds(std::vector<pollfd>& fds) const {
  // handle looks for connection i at index first + 1 + i, so the order here must match
  // connections_, and the table must not change between this call and handle.
  fds.push_back(pollfd{listener_, POLLIN, 0});
  for (const auto& connection : connections_) {
    // Only a connection still reading its request is watched; the others
    // wait for their deadline.
    const short events = connection->phase == Phase::Reading ? POLLIN : 0;
    // With events 0 poll still reports POLLHUP and POLLERR, which is how handle learns that a
    // waiting client has gone.
    fds.push_back(pollfd{connection->fd, events, 0});
  }
}

void TcpService::handle(const std::vector<pollfd>& fds, std::size_t first, Clock::time_point now) {
  // Closed connections stay in place during the loop, so positions keep matching fds. Accepting
  // comes after it because accept_all appends to the table and, through admit, may erase from it.
  const std::size_t count = connections_.size();
  for (std::size_t i = 0; i < count && first + 1 + i < fds.size(); ++i) {
    Connection& connection = *connections_[i];
    const short revents = fds[first + 1 + i].revents;
    if (connection.fd < 0 || revents == 0) continue;
    // While reading, a hang-up or error goes to read_from too: recv then tells whether there are
    // bytes, an end or an error, which decides how the connection is reported.
    if (connection.phase == Phase::Reading && (revents & (POLLIN | POLLHUP | POLLERR))) {
      read_from(connection, now);
    } else if (revents & (POLLHUP | POLLERR)) {
      // The peer went away while its answer was delayed or held back.
      connection.peer_closed = true;
      ++state_.stats.tcp_closed_early;
      finish(connection, "peer-closed");
    }
  }
  if (fds[first].revents & POLLIN) accept_all(now);
  remove_closed();
}

void TcpService::accept_all(Clock::time_point now) {
  // At most 64 are accepted per wake-up, so a burst of clients cannot hold up the rest of the
  // loop; poll reports the listener again while more are pending.
  for (int i = 0; i < 64; ++i) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    // The accepted socket must be non-blocking: read_from reads until EAGAIN and finish drains
    // until recv has nothing, and either would otherwise stall the whole loop.
    const int fd = accept4(listener_, reinterpret_cast<sockaddr*>(&address), &length,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // EAGAIN, or an error of one pending connection
    ++state_.stats.tcp_connections;
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    connection->remote = from_sockaddr(address);
    connection->accepted = now;
    connection->deadline = now + std::chrono::milliseconds(state_.options.tcp_timeout_ms);
    // The new connection is not in the table yet, so admit does not count it. A refused one has to
    // go through finish, since destroying a Connection does not close its descriptor.
    if (!admit(connection->remote)) {
      ++state_.stats.tcp_refused;
      finish(*connection, "refused-per-source");
      continue;
    }
    state_.log("tcp " + to_string(connection->remote) + " -> " + to_string(local_) + " connected");
    connections_.push_back(std::move(connection));
  }
}

bool TcpService::admit(const Endpoint& remote) {
  // A few connections per source address, so that one host cannot hold
  // the service; when the table is full the oldest idle connection goes.
  std::size_t from_source = 0;
  // Connections still reading go before those with a pending answer, and within either group the
  // earliest accepted goes first. With AnswerDue accepted at 1 s and two Reading ones at 5 s and 3
  // s, the choice moves from the first to the second and ends at the one from 3 s.
  Connection* oldest = nullptr;
  for (const auto& connection : connections_) {
    if (connection->remote.ip == remote.ip) ++from_source;
    const bool idle = connection->phase == Phase::Reading;
    const bool oldest_idle = oldest != nullptr && oldest->phase == Phase::Reading;
    if (oldest == nullptr || (idle && !oldest_idle) ||
        (idle == oldest_idle && connection->accepted < oldest->accepted)) {
      oldest = connection.get();
    }
  }
  // The per-source limit is tested before the table size, so a source that is over its limit
  // cannot evict someone else's connection.
  if (from_source >= state_.options.tcp_per_source) return false;
  if (connections_.size() >= state_.options.max_tcp && oldest != nullptr) {
    ++state_.stats.tcp_evicted;
    finish(*oldest, "evicted");
    remove_closed();
  }
  return true;
}

void TcpService::read_from(Connection& connection, Clock::time_point now) {
  while (connection.phase == Phase::Reading && connection.fd >= 0) {
    const std::size_t room = connection.buffer.size() - connection.received;
    // With no room recv would be asked for 0 bytes and return 0, which the code below would take
    // for the peer closing.
    if (room == 0) break;
    const ssize_t got =
        recv(connection.fd, connection.buffer.data() + connection.received, room, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      ++state_.stats.tcp_closed_early;
      finish(connection, "closed-incomplete");
      return;
    }
    if (got == 0) {
      connection.peer_closed = true;
      // An end of stream between requests, after at least one RFC 5389 answer, is the normal way
      // for a client to leave and is not counted as closed early.
      if (connection.answered > 0 && connection.received == 0) {
        finish(connection, "closed");
        return;
      }
      ++state_.stats.tcp_closed_early;
      finish(connection, "closed-incomplete");
      return;
    }
    connection.received += static_cast<std::size_t>(got);
    // After true the connection may be finished, waiting for a deadline, or already read further
    // by next_request, so this loop must not go on with it.
    if (advance(connection, now)) return;
  }
}

bool TcpService::advance(Connection& connection, Clock::time_point now) {
  std::size_t length = 0;
  switch (tcp_request_progress(connection.buffer.data(), connection.received, &length)) {
    case TcpProgress::NeedMore:
      return false;
    case TcpProgress::Malformed:
      ++state_.stats.tcp_malformed;
      finish(connection, "malformed");
      return true;
    case TcpProgress::Complete:
      // The length is stored first because request_complete and write_event parse exactly this
      // many bytes; the buffer may already hold the start of a following request.
      connection.message_length = length;
      request_complete(connection, now);
      return true;
  }
  return true;
}

void TcpService::request_complete(Connection& connection, Clock::time_point now) {
  if (standard::framing_of(connection.buffer.data(), connection.message_length) ==
      standard::Framing::Rfc5389) {
    standard_request(connection, now);
    return;
  }
  if ((state_.options.protocols & kProtocolDialect) == 0) {
    ++state_.stats.protocol_disabled;
    finish(connection, "drop-protocol-off");
    return;
  }
  const auto message = parse(connection.buffer.data(), connection.message_length);
  if (!message) {
    ++state_.stats.tcp_malformed;
    finish(connection, "malformed");
    return;
  }
  // The deadline is left as it was, so silence is not extended: a request arriving 3 s into a 10 s
  // time-out is held for the remaining 7 s.
  if (state_.options.tcp_silent) {
    // Keep the connection, never answer; it is closed at its time-out.
    connection.phase = Phase::Silent;
    return;
  }
  SharedSecretOutcome outcome = answer_shared_secret(*message, state_.credentials, now);
  if (!outcome.answered) {
    if (outcome.action == "not-shared-secret") ++state_.stats.tcp_not_shared_secret;
    finish(connection, outcome.action.c_str());
    return;
  }
  ++state_.stats.credentials_issued;
  // Every worker holds it before the client can use it (stateless ones
  // every worker derives itself).
  if (!state_.credentials.stateless()) {
    state_.shared.feed.publish(state_.worker, *outcome.credential);
  }
  connection.answer = std::move(outcome.bytes);
  connection.username = *outcome.username;
  // The deadline now means the time to send, not a time-out; on_time calls send_answer when it
  // passes.
  if (state_.options.delay_ms > 0) {
    connection.phase = Phase::AnswerDue;
    connection.deadline = now + std::chrono::milliseconds(state_.options.delay_ms);
    return;
  }
  send_answer(connection, now);
}

void TcpService::standard_request(Connection& connection, Clock::time_point now) {
  connection.standard = true;
  if (state_.options.tcp_silent) {
    connection.phase = Phase::Silent;
    return;
  }
  // Only the fields set here are filled in, and only entry 0 of advertised, matching the socket
  // index 0 passed below. The mutex and transactions are the shared ones, so delay state is common
  // to all workers.
  BindingContext context;
  context.options = &state_.options;
  context.faults_mutex = &state_.shared.faults_mutex;
  context.transactions = &state_.shared.transactions;
  context.advertised[0] = local_;
  if (state_.options.advertise) context.advertised[0].ip = (*state_.options.advertise)[0];
  Outcome outcome =
      standard::handle_request(connection.buffer.data(), connection.message_length,
                               standard::Framing::Rfc5389, 0, connection.remote, true, context);
  // Counted before the outcome is looked at, so each request also lands in exactly one of
  // protocol_disabled, dropped, answered or errors.
  ++state_.stats.rfc5389_requests;
  if (!outcome.reply) {
    if (outcome.action == Action::ProtocolOff) {
      ++state_.stats.protocol_disabled;
    } else {
      ++state_.stats.rfc5389_dropped;
    }
    finish(connection, action_name(outcome.action));
    return;
  }
  // Only the pointer is kept, and next_request uses it after a possible delay, so the name must
  // outlive this call.
  connection.standard_action = action_name(outcome.action);
  if (outcome.action == Action::StandardAnswered) {
    ++state_.stats.rfc5389_answered;
    ++state_.stats.tcp_rfc5389_answered;
  } else {
    ++state_.stats.rfc5389_errors;
  }
  connection.answer = std::move(outcome.reply->bytes);
  if (outcome.reply->delay_ms > 0) {
    connection.phase = Phase::AnswerDue;
    connection.deadline = now + std::chrono::milliseconds(outcome.reply->delay_ms);
    return;
  }
  send_answer(connection, now);
}

void TcpService::next_request(Connection& connection, Clock::time_point now) {
  ++connection.answered;
  // The event parses the request in the buffer, so it has to be written before the bytes are moved
  // and message_length is cleared.
  write_event(connection, connection.standard_action);
  // Moves what follows the answered request to the front. With 48 bytes received and a message of
  // 28, the last 20 go to offset 0 and received becomes 20.
  std::copy(connection.buffer.begin() + static_cast<std::ptrdiff_t>(connection.message_length),
            connection.buffer.begin() + static_cast<std::ptrdiff_t>(connection.received),
            connection.buffer.begin());
  connection.received -= connection.message_length;
  connection.message_length = 0;
  connection.answer.clear();
  connection.answer_sent = 0;
  connection.standard = false;
  connection.phase = Phase::Reading;
  connection.deadline = now + std::chrono::milliseconds(state_.options.tcp_timeout_ms);
  // Buffered bytes are tried first because poll will not announce them again; the socket is read
  // only when they do not make a complete request.
  if (!advance(connection, now)) read_from(connection, now);
}

void TcpService::send_answer(Connection& connection, Clock::time_point now) {
  // In slow mode each call sends one byte and sets the next deadline: a 100-byte answer at 20 ms
  // takes 100 calls and at least 99 × 20 = 1980 ms.
  const std::size_t left = connection.answer.size() - connection.answer_sent;
  // --tcp-slow is the shared-secret exchange's fault.
  const std::size_t size = state_.options.tcp_slow_ms > 0 && !connection.standard ? 1 : left;
  // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
  // by default ends the process. A short or refused write is not retried; it ends the connection.
  const ssize_t sent =
      send(connection.fd, connection.answer.data() + connection.answer_sent, size, MSG_NOSIGNAL);
  if (sent != static_cast<ssize_t>(size)) {
    ++state_.stats.send_failed;
    finish(connection, "send-failed");
    return;
  }
  connection.answer_sent += size;
  if (connection.answer_sent < connection.answer.size()) {
    connection.phase = Phase::Trickle;
    connection.deadline = now + std::chrono::milliseconds(state_.options.tcp_slow_ms);
    return;
  }
  if (connection.standard) {
    next_request(connection, now);
    return;
  }
  ++state_.stats.tcp_answered;
  finish(connection, "answered");
}

void TcpService::write_event(const Connection& connection, const char* action) {
  JsonObject event;
  event.field("time", utc_now()).field("transport", "tcp");
  event.field("local", to_string(local_)).field("remote", to_string(connection.remote));
  event.field("size", std::uint64_t{connection.received});
  if (connection.standard) {
    add_message_fields(event, standard::parse(connection.buffer.data(), connection.message_length),
                       standard::Framing::Rfc5389);
  } else {
    std::optional<Message> message;
    // message_length is 0 until a request is complete, so refusals, time-outs and early closes are
    // logged without message fields.
    if (connection.message_length > 0) {
      message = parse(connection.buffer.data(), connection.message_length);
    }
    add_message_fields(event, message);
  }
  event.field("action", action);
  if (!connection.answer.empty() && std::string(action) == "answered") {
    event.field("username", connection.username);
  }
  state_.events.write(event);
  state_.log("tcp " + to_string(connection.remote) + " -> " + to_string(local_) + " " +
             std::to_string(connection.received) + " bytes: " + action);
}

void TcpService::finish(Connection& connection, const char* action) {
  // Makes a second call harmless, so a connection gets one closing event. The entry is not erased
  // here because callers still hold references to it or are looping over the table.
  if (connection.fd < 0) return;
  write_event(connection, action);

  // Read what is left, so that closing does not reset the connection while
  // the answer is still on its way; bounded, the socket is non-blocking.
  std::uint8_t scratch[512];
  // At most 16 × 512 = 8192 bytes are discarded; after the peer's end of stream there is nothing
  // left to read.
  for (int i = 0; i < 16 && !connection.peer_closed; ++i) {
    const ssize_t got = recv(connection.fd, scratch, sizeof scratch, 0);
    if (got <= 0) break;
  }
  close_fd(connection.fd);
}

void TcpService::remove_closed() {
  // Erasing destroys the Connection objects and shifts positions, so this must run outside loops
  // over the table and with no reference to a closed connection still in use.
  connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                    [](const std::unique_ptr<Connection>& connection) {
                                      return connection->fd < 0;
                                    }),
                     connections_.end());
}

void TcpService::on_time(Clock::time_point now) {
  for (auto& connection : connections_) {
    // A deadline equal to now counts as passed. send_answer and finish do not erase entries, which
    // keeps this loop's iterators valid.
    if (connection->fd < 0 || connection->deadline > now) continue;
    switch (connection->phase) {
      case Phase::AnswerDue:
      case Phase::Trickle:
        send_answer(*connection, now);
        break;
      case Phase::Silent:
        ++state_.stats.tcp_silent;
        finish(*connection, "silent");
        break;
      case Phase::Reading:
        if (connection->answered > 0 && connection->received == 0) {
          // An RFC 5389 client done with its requests that left it open.
          finish(*connection, "idle");
          break;
        }
        ++state_.stats.tcp_timeouts;
        finish(*connection, "timeout");
        break;
    }
  }
  remove_closed();
}

bool TcpService::next_deadline(Clock::time_point* when) const {
  bool any = false;
  for (const auto& connection : connections_) {
    if (connection->fd < 0) continue;
    // The value behind when is read only after it has been set once, and it stays untouched when
    // the result is false.
    if (!any || connection->deadline < *when) *when = connection->deadline;
    any = true;
  }
  return any;
}

void TcpService::close_all() {
  // Closes without writing events. The destructor calls this too, and a repeated call finds an
  // empty table.
  for (auto& connection : connections_) close_fd(connection->fd);
  connections_.clear();
}

}  // namespace stunc_server
