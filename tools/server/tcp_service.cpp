#include "tcp_service.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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
  fds.push_back(pollfd{listener_, POLLIN, 0});
  for (const auto& connection : connections_) {
    // A connection is read while it takes requests and its answers do not
    // back up; the others wait for their deadline or for room to send.
    short events = 0;
    if (connection->phase == Phase::Reading && !connection->input_ended &&
        queued(*connection) < kMaxQueued) {
      events |= POLLIN;
    }
    if (queued(*connection) > 0) events |= POLLOUT;
    fds.push_back(pollfd{connection->fd, events, 0});
  }
}

void TcpService::handle(const std::vector<pollfd>& fds, std::size_t first, Clock::time_point now) {
  const std::size_t count = connections_.size();
  for (std::size_t i = 0; i < count && first + 1 + i < fds.size(); ++i) {
    Connection& connection = *connections_[i];
    const short revents = fds[first + 1 + i].revents;
    if (connection.fd < 0 || (revents == 0 && !connection.more)) continue;
    service(connection, revents, now);
  }
  if (fds[first].revents & POLLIN) accept_all(now);
  remove_closed();
}

void TcpService::service(Connection& connection, short revents, Clock::time_point now) {
  if (queued(connection) > 0) flush(connection, now);
  if (connection.fd < 0) return;
  if (connection.phase == Phase::Reading) {
    take_requests(connection, now);
  } else if (connection.phase == Phase::Draining && queued(connection) == 0) {
    if (std::strcmp(connection.close_action, "answered") == 0) ++state_.stats.tcp_answered;
    finish(connection, connection.close_action);
  } else if (revents & (POLLHUP | POLLERR)) {
    // The peer went away while its answer was delayed or held back.
    connection.input_ended = true;
    ++state_.stats.tcp_closed_early;
    finish(connection, "peer-closed");
  }
}

void TcpService::accept_all(Clock::time_point now) {
  for (int i = 0; i < 64; ++i) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    const int fd = accept4(listener_, reinterpret_cast<sockaddr*>(&address), &length,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // EAGAIN, or an error of one pending connection
    adopt(fd, from_sockaddr(address), now);
  }
}

bool TcpService::adopt(int fd, const Endpoint& remote, Clock::time_point now) {
  ++state_.stats.tcp_connections;
  auto connection = std::make_unique<Connection>();
  connection->fd = fd;
  connection->remote = remote;
  connection->accepted = now;
  connection->deadline = now + std::chrono::milliseconds(state_.options.tcp_timeout_ms);
  if (!admit(connection->remote)) {
    ++state_.stats.tcp_refused;
    finish(*connection, "refused-per-source");
    return false;
  }
  state_.log("tcp " + to_string(connection->remote) + " -> " + to_string(local_) + " connected");
  connections_.push_back(std::move(connection));
  return true;
}

bool TcpService::admit(const Endpoint& remote) {
  // A few connections per source address, so that one host cannot hold
  // the service; when the table is full the oldest idle connection goes.
  // Standard connections, which may live long, count in a share of their
  // own, so that they never keep the address from its credentials.
  std::size_t from_source = 0;
  Connection* oldest = nullptr;
  for (const auto& connection : connections_) {
    if (connection->fd < 0) continue;
    if (connection->remote.ip == remote.ip && connection->kind != Kind::Standard) ++from_source;
    const bool idle = connection->phase == Phase::Reading;
    const bool oldest_idle = oldest != nullptr && oldest->phase == Phase::Reading;
    if (oldest == nullptr || (idle && !oldest_idle) ||
        (idle == oldest_idle && connection->accepted < oldest->accepted)) {
      oldest = connection.get();
    }
  }
  if (from_source >= state_.options.tcp_per_source) return false;
  if (connections_.size() >= state_.options.max_tcp && oldest != nullptr) {
    ++state_.stats.tcp_evicted;
    finish(*oldest, "evicted");
    remove_closed();
  }
  return true;
}

void TcpService::become_standard(Connection& connection) {
  std::size_t standard = 0;
  Connection* oldest = nullptr;
  for (const auto& other : connections_) {
    if (other->fd < 0 || other->kind != Kind::Standard || other->remote.ip != connection.remote.ip) {
      continue;
    }
    ++standard;
    if (oldest == nullptr || other->accepted < oldest->accepted) oldest = other.get();
  }
  connection.kind = Kind::Standard;
  if (standard >= state_.options.tcp_per_source && oldest != nullptr) {
    ++state_.stats.tcp_evicted;
    finish(*oldest, "evicted");
  }
}

void TcpService::take_requests(Connection& connection, Clock::time_point now) {
  std::size_t taken = 0;  // bytes of the buffer's requests handled
  unsigned count = 0;
  connection.more = false;
  const auto compact = [&connection, &taken] {
    if (taken == 0) return;
    std::memmove(connection.buffer.data(), connection.buffer.data() + taken,
                 connection.received - taken);
    connection.received -= taken;
    taken = 0;
  };
  while (connection.fd >= 0 && connection.phase == Phase::Reading) {
    if (queued(connection) >= kMaxQueued) {
      flush(connection, now);
      if (connection.fd < 0) return;
      if (queued(connection) >= kMaxQueued) {
        if (!connection.held_back) ++state_.stats.tcp_held_back;
        connection.held_back = true;
        break;
      }
    }
    connection.held_back = false;
    std::size_t length = 0;
    const std::uint8_t* data = connection.buffer.data() + taken;
    const TcpProgress progress = tcp_request_progress(data, connection.received - taken, &length);
    if (progress == TcpProgress::Malformed) {
      compact();
      ++state_.stats.tcp_malformed;
      finish(connection, "malformed");
      return;
    }
    if (progress == TcpProgress::Complete) {
      if (count == kRequestsPerRound) {
        connection.more = true;
        break;
      }
      ++count;
      if (standard::framing_of(data, length) != standard::Framing::Rfc5389) {
        // A Shared Secret Request ends the connection's requests: it stays
        // at the buffer's start for the event written when it closes.
        compact();
        connection.message_length = length;
        if (connection.kind == Kind::Undecided) connection.kind = Kind::SharedSecret;
        shared_secret_request(connection, now);
        return;
      }
      taken += length;
      if (!standard_request(connection, data, length, now)) break;
      continue;
    }
    compact();
    if (connection.input_ended) {
      input_ended(connection);
      return;
    }
    const std::size_t room = connection.buffer.size() - connection.received;
    const ssize_t got = recv(connection.fd, connection.buffer.data() + connection.received, room, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      connection.input_ended = true;  // reset: nothing more can be read or sent
      ++state_.stats.tcp_closed_early;
      finish(connection, "closed-incomplete");
      return;
    }
    if (got == 0) {
      connection.input_ended = true;
      continue;
    }
    connection.received += static_cast<std::size_t>(got);
  }
  compact();
  if (connection.fd >= 0 && queued(connection) > 0) flush(connection, now);
}

void TcpService::input_ended(Connection& connection) {
  const bool complete = connection.kind == Kind::Standard && connection.received == 0;
  if (!complete) ++state_.stats.tcp_closed_early;
  const char* action = complete ? "closed" : "closed-incomplete";
  // A half-open client still reads its answers: they go out before the close.
  if (queued(connection) > 0) {
    connection.phase = Phase::Draining;
    connection.close_action = action;
    return;
  }
  finish(connection, action);
}

void TcpService::shared_secret_request(Connection& connection, Clock::time_point now) {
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
  connection.username = *outcome.username;
  connection.answer = std::move(outcome.bytes);
  if (state_.options.delay_ms > 0) {
    connection.phase = Phase::AnswerDue;
    connection.deadline = now + std::chrono::milliseconds(state_.options.delay_ms);
    return;
  }
  if (state_.options.tcp_slow_ms > 0) {
    trickle(connection, now);
    return;
  }
  release_answer(connection, now);
}

bool TcpService::standard_request(Connection& connection, const std::uint8_t* data,
                                  std::size_t length, Clock::time_point now) {
  if (connection.kind == Kind::Undecided) become_standard(connection);
  if (state_.options.tcp_silent) {
    connection.phase = Phase::Silent;
    return false;
  }
  BindingContext context;
  context.options = &state_.options;
  context.faults_mutex = &state_.shared.faults_mutex;
  context.transactions = &state_.shared.transactions;
  context.advertised[0] = local_;
  if (state_.options.advertise) context.advertised[0].ip = (*state_.options.advertise)[0];
  Outcome outcome = standard::handle_request(data, length, standard::Framing::Rfc5389, 0,
                                             connection.remote, true, context);
  ++state_.stats.rfc5389_requests;
  const char* action = action_name(outcome.action);
  if (!outcome.reply) {
    if (outcome.action == Action::ProtocolOff) {
      ++state_.stats.protocol_disabled;
    } else {
      ++state_.stats.rfc5389_dropped;
    }
    finish(connection, action, data, length, true);
    return false;
  }
  if (outcome.action == Action::StandardAnswered) {
    ++state_.stats.rfc5389_answered;
    ++state_.stats.tcp_rfc5389_answered;
  } else {
    ++state_.stats.rfc5389_errors;
  }
  ++connection.answered;
  write_event(connection, action, data, length, true);
  connection.deadline = now + std::chrono::milliseconds(state_.options.tcp_timeout_ms);
  if (outcome.reply->delay_ms > 0) {
    connection.answer = std::move(outcome.reply->bytes);
    connection.phase = Phase::AnswerDue;
    connection.deadline = now + std::chrono::milliseconds(outcome.reply->delay_ms);
    return false;  // the requests after it wait for its answer
  }
  const std::vector<std::uint8_t>& bytes = outcome.reply->bytes;
  connection.output.insert(connection.output.end(), bytes.begin(), bytes.end());
  return true;
}

void TcpService::release_answer(Connection& connection, Clock::time_point now) {
  connection.output.insert(connection.output.end(), connection.answer.begin(),
                           connection.answer.end());
  connection.answer.clear();
  if (connection.message_length == 0) {  // not the shared secret's answer
    connection.phase = Phase::Reading;
    connection.more = true;  // requests that came meanwhile are buffered
    connection.deadline = now + std::chrono::milliseconds(state_.options.tcp_timeout_ms);
  } else {
    connection.phase = Phase::Draining;
    connection.close_action = "answered";
  }
  flush(connection, now);
  if (connection.fd >= 0 && connection.phase == Phase::Draining && queued(connection) == 0) {
    ++state_.stats.tcp_answered;
    finish(connection, "answered");
  }
}

void TcpService::flush(Connection& connection, Clock::time_point now) {
  while (queued(connection) > 0) {
    const ssize_t sent = send(connection.fd, connection.output.data() + connection.output_sent,
                              queued(connection), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      ++state_.stats.send_failed;
      connection.input_ended = true;
      finish(connection, "send-failed");
      return;
    }
    connection.output_sent += static_cast<std::size_t>(sent);
    connection.deadline = now + std::chrono::milliseconds(state_.options.tcp_timeout_ms);
  }
  if (connection.output_sent == connection.output.size()) {
    connection.output.clear();
    connection.output_sent = 0;
  } else if (connection.output_sent >= kMaxQueued) {
    connection.output.erase(connection.output.begin(),
                            connection.output.begin() +
                                static_cast<std::ptrdiff_t>(connection.output_sent));
    connection.output_sent = 0;
  }
}

void TcpService::trickle(Connection& connection, Clock::time_point now) {
  // --tcp-slow is the shared-secret exchange's fault.
  const ssize_t sent = send(connection.fd, connection.answer.data() + connection.answer_sent, 1,
                            MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent != 1) {
    ++state_.stats.send_failed;
    finish(connection, "send-failed");
    return;
  }
  if (++connection.answer_sent < connection.answer.size()) {
    connection.phase = Phase::Trickle;
    connection.deadline = now + std::chrono::milliseconds(state_.options.tcp_slow_ms);
    return;
  }
  ++state_.stats.tcp_answered;
  finish(connection, "answered");
}

void TcpService::write_event(const Connection& connection, const char* action,
                             const std::uint8_t* data, std::size_t length, bool standard) {
  JsonObject event;
  event.field("time", utc_now()).field("transport", "tcp");
  event.field("local", to_string(local_)).field("remote", to_string(connection.remote));
  event.field("size", std::uint64_t{length > 0 ? length : connection.received});
  if (standard) {
    add_message_fields(event, standard::parse(data, length), standard::Framing::Rfc5389);
  } else {
    std::optional<Message> message;
    if (length > 0) message = parse(data, length);
    add_message_fields(event, message);
  }
  event.field("action", action);
  if (!standard && length > 0 && std::strcmp(action, "answered") == 0) {
    event.field("username", connection.username);
  }
  state_.events.write(event);
  state_.log("tcp " + to_string(connection.remote) + " -> " + to_string(local_) + " " +
             std::to_string(length > 0 ? length : connection.received) + " bytes: " + action);
}

void TcpService::finish(Connection& connection, const char* action, const std::uint8_t* data,
                        std::size_t length, bool standard) {
  if (connection.fd < 0) return;
  if (data == nullptr) {
    data = connection.buffer.data();
    length = connection.message_length;
  }
  write_event(connection, action, data, length, standard);

  // Read what is left, so that closing does not reset the connection while
  // the answer is still on its way; bounded, the socket is non-blocking.
  std::uint8_t scratch[512];
  for (int i = 0; i < 16 && !connection.input_ended; ++i) {
    const ssize_t got = recv(connection.fd, scratch, sizeof scratch, MSG_DONTWAIT);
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
    if (connection->fd < 0 || connection->deadline > now) continue;
    switch (connection->phase) {
      case Phase::AnswerDue:
        release_answer(*connection, now);
        break;
      case Phase::Trickle:
        trickle(*connection, now);
        break;
      case Phase::Silent:
        ++state_.stats.tcp_silent;
        finish(*connection, "silent");
        break;
      case Phase::Draining:
        ++state_.stats.tcp_timeouts;
        finish(*connection, "timeout");
        break;
      case Phase::Reading:
        if (connection->more) break;  // its round comes, not its time-out
        if (connection->answered > 0 && connection->received == 0 && queued(*connection) == 0) {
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
    // Buffered requests are taken at the next round, without waiting.
    const Clock::time_point due =
        connection->more ? Clock::time_point::min() : connection->deadline;
    if (!any || due < *when) *when = due;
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
