#include "server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "net.h"

namespace stunc_server {

Server::Server(const Options& options) : state_(options) {
  context_.options = &state_.options;
  context_.credentials = &state_.credentials;
  context_.sources = &state_.sources;
  context_.transactions = &transactions_;
  context_.errors_given = &state_.errors_given;
  const std::uint32_t addresses[2] = {options.primary, options.alternate};
  const std::uint16_t ports[2] = {options.port, options.alt_port};
  for (int a = 0; a < 2; ++a) {
    for (int p = 0; p < 2; ++p) context_.sockets[socket_index(a, p)] = {addresses[a], ports[p]};
  }
}

Server::~Server() {
  tcp_.reset();
  for (auto& fd : udp_) close_fd(fd);
  close_fd(listener_);
}

bool Server::start(std::string* error) {
  for (int i = 0; i < kSocketCount; ++i) {
    udp_[i] = open_udp(context_.sockets[i], error);
    if (udp_[i] < 0) return false;
  }
  listener_ = open_tcp_listener(context_.sockets[0], error);
  if (listener_ < 0) return false;
  if (!state_.options.events_file.empty() && !state_.events.open(state_.options.events_file)) {
    *error = "cannot open events file " + state_.options.events_file + ": " + std::strerror(errno);
    return false;
  }
  tcp_ = std::make_unique<TcpService>(state_, listener_, context_.sockets[0]);
  return true;
}

std::string Server::listening() const {
  std::string text = "udp";
  for (const auto& endpoint : context_.sockets) text += " " + to_string(endpoint);
  text += " tcp " + to_string(context_.sockets[0]);
  return text;
}

void Server::run(int stop_fd) {
  std::vector<pollfd> fds;
  for (;;) {
    const Clock::time_point before = Clock::now();
    fds.clear();
    fds.push_back(pollfd{stop_fd, POLLIN, 0});
    for (const int fd : udp_) fds.push_back(pollfd{fd, POLLIN, 0});
    const std::size_t tcp_first = fds.size();
    tcp_->add_poll_fds(fds);
    const int ready = poll(fds.data(), fds.size(), poll_timeout(before));
    if (ready < 0 && errno != EINTR) {
      std::fprintf(stderr, "stunc-server: poll: %s\n", std::strerror(errno));
      return;
    }
    if (fds[0].revents != 0) return;
    const Clock::time_point now = Clock::now();
    if (ready > 0) {
      for (int i = 0; i < kSocketCount; ++i) {
        if (fds[1 + i].revents != 0) receive_udp(i, now);
      }
      tcp_->handle(fds, tcp_first, now);
    }
    send_due(Clock::now());
    tcp_->on_time(Clock::now());
  }
}

int Server::poll_timeout(Clock::time_point now) const {
  bool any = false;
  Clock::time_point when{};
  if (!delayed_.empty()) {
    when = delayed_.top().due;
    any = true;
  }
  Clock::time_point tcp_when{};
  if (tcp_->next_deadline(&tcp_when) && (!any || tcp_when < when)) {
    when = tcp_when;
    any = true;
  }
  if (!any) return -1;
  if (when <= now) return 0;
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(when - now).count() + 1;
  return wait > 60000 ? 60000 : static_cast<int>(wait);
}

void Server::receive_udp(int index, Clock::time_point now) {
  // A bounded number per wake-up, so that no socket starves the others.
  for (int i = 0; i < 64; ++i) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    const ssize_t got = recvfrom(udp_[index], buffer_.data(), buffer_.size(), 0,
                                 reinterpret_cast<sockaddr*>(&address), &length);
    if (got < 0) return;  // EAGAIN, or an ICMP error reported on the socket
    handle_udp(index, buffer_.data(), static_cast<std::size_t>(got), from_sockaddr(address), now);
  }
}

void Server::handle_udp(int index, const std::uint8_t* data, std::size_t size,
                        const Endpoint& source, Clock::time_point now) {
  ++state_.stats.udp_datagrams;
  ParseError parse_error = ParseError::None;
  const std::optional<Message> message = parse(data, size, &parse_error);
  Outcome outcome;
  try {
    outcome = handle_datagram(data, message, parse_error, index, source, now, context_);
  } catch (const std::exception& failure) {
    outcome = Outcome{};
    outcome.action = Action::DropMalformed;
    outcome.detail = failure.what();
  }

  Stats& stats = state_.stats;
  switch (outcome.action) {
    case Action::Answered: ++stats.answered; break;
    case Action::AnsweredWithIntegrity: ++stats.answered_integrity; break;
    case Action::ErrorInjected: ++stats.errors_injected; break;
    case Action::ErrorCredentials: ++stats.errors_credentials; break;
    case Action::DropMalformed: ++stats.dropped_malformed; break;
    case Action::DropNotRequest: ++stats.dropped_not_request; break;
    case Action::DropFirst: ++stats.dropped_first; break;
    case Action::DropChangeRequest: ++stats.dropped_change_request; break;
  }
  if (outcome.response_address_refused) ++stats.response_address_refused;

  const Endpoint local = context_.sockets[index];
  if (state_.events.enabled()) {
    JsonObject event;
    event.field("time", utc_now()).field("transport", "udp");
    event.field("local", to_string(local)).field("remote", to_string(source));
    event.field("size", std::uint64_t{size});
    add_message_fields(event, message);
    event.field("action", action_name(outcome.action));
    if (!outcome.detail.empty()) event.field("detail", outcome.detail);
    event.field("response_address_refused", outcome.response_address_refused);
    if (outcome.reply) {
      event.field("reply_from", to_string(context_.sockets[outcome.reply->from_socket]));
      event.field("reply_to", to_string(outcome.reply->to));
      event.field("delay_ms", std::uint64_t{outcome.reply->delay_ms});
    }
    state_.events.write(event);
  }
  if (state_.options.verbose) {
    std::string line = "udp " + to_string(source) + " -> " + to_string(local) + " " +
                       std::to_string(size) + " bytes";
    if (message) {
      char type[8];
      std::snprintf(type, sizeof type, "%04x", static_cast<unsigned>(message->type));
      line += std::string(" ") + order_name(message->order) + " type 0x" + type + " txid " +
              to_hex(message->transaction_id.data(), message->transaction_id.size());
    }
    line += std::string(": ") + action_name(outcome.action);
    if (!outcome.detail.empty()) line += " (" + outcome.detail + ")";
    if (outcome.reply) {
      line += " from " + to_string(context_.sockets[outcome.reply->from_socket]) + " to " +
              to_string(outcome.reply->to);
    }
    state_.log(line);
  }

  if (!outcome.reply) return;
  if (outcome.reply->delay_ms == 0) {
    send_reply(*outcome.reply);
    return;
  }
  if (delayed_.size() >= kMaxDelayed) {
    ++stats.delay_queue_full;
    return;
  }
  delayed_.push(Delayed{now + std::chrono::milliseconds(outcome.reply->delay_ms),
                        delayed_sequence_++, std::move(*outcome.reply)});
}

void Server::send_reply(const Reply& reply) {
  const sockaddr_in to = to_sockaddr(reply.to);
  const ssize_t sent = sendto(udp_[reply.from_socket], reply.bytes.data(), reply.bytes.size(), 0,
                              reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (sent != static_cast<ssize_t>(reply.bytes.size())) ++state_.stats.send_failed;
}

void Server::send_due(Clock::time_point now) {
  while (!delayed_.empty() && delayed_.top().due <= now) {
    send_reply(delayed_.top().reply);
    delayed_.pop();
  }
}

}  // namespace stunc_server
