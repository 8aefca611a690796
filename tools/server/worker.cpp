#include "worker.h"

#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "net.h"
#include "standard_binding.h"

namespace stunc_server {

Worker::Worker(Shared& shared, std::size_t index,
               const std::array<Endpoint, kSocketCount>& sockets)
    : state_(shared, index), buffers_(kBatch * kReceiveBuffer) {
  context_.options = &shared.options;
  context_.credentials = &state_.credentials;
  context_.faults_mutex = &shared.faults_mutex;
  context_.sources = &shared.sources;
  context_.transactions = &shared.transactions;
  context_.errors_given = &shared.errors_given;
  context_.sockets = sockets;
  context_.advertised = sockets;
  if (shared.options.advertise && !sockets[0].v6) {
    for (int i = 0; i < kSocketCount; ++i) {
      context_.advertised[i].ip = (*shared.options.advertise)[i / 2];
    }
  }
  for (unsigned i = 0; i < kBatch; ++i) {
    received_iov_[i].iov_base = buffers_.data() + i * kReceiveBuffer;
    received_iov_[i].iov_len = kReceiveBuffer;
  }
}

Worker::~Worker() {
  // The TCP service goes first because it uses listener_ without owning it.
  tcp_.reset();
  for (auto& fd : udp_) close_fd(fd);
  close_fd(listener_);
}

namespace {

// Past the system's maximum where the process may (CAP_NET_ADMIN), else up
// to it.
void set_buffer(int fd, int forced, int plain, unsigned bytes) {
  const int size = static_cast<int>(bytes);
  // The fallback's result is not checked: the kernel quietly limits the plain option to its
  // maximum, and open reads back what was granted.
  if (setsockopt(fd, SOL_SOCKET, forced, &size, sizeof size) != 0) {
    setsockopt(fd, SOL_SOCKET, plain, &size, sizeof size);
  }
}

}  // namespace

bool Worker::open(bool with_tcp, std::string* error) {
  for (int i = 0; i < kSocketCount; ++i) {
    if (context_.sockets[i].unset()) continue;  // one address: A1:P1 alone
    udp_[i] = open_udp(context_.sockets[i], true, error);
    if (udp_[i] < 0) return false;
    set_buffer(udp_[i], SO_RCVBUFFORCE, SO_RCVBUF, state_.options.socket_buffer);
    set_buffer(udp_[i], SO_SNDBUFFORCE, SO_SNDBUF, state_.options.socket_buffer);
  }
  // The kernel reports twice what it grants (its own overhead included).
  int granted = 0;
  socklen_t size = sizeof granted;
  if (state_.worker == 0 && getsockopt(udp_[0], SOL_SOCKET, SO_RCVBUF, &granted, &size) == 0 &&
      static_cast<unsigned>(granted) / 2 < state_.options.socket_buffer) {
    log_line(Level::Warning, "--socket-buffer " + std::to_string(state_.options.socket_buffer) +
             ": the kernel gave " + std::to_string(granted / 2) +
             " bytes (raise net.core.rmem_max and net.core.wmem_max, or give CAP_NET_ADMIN)");
  }
  if (!with_tcp) return true;
  listener_ = open_tcp_listener(context_.sockets[0], state_.options.reuse_port, error);
  if (listener_ < 0) return false;
  tcp_ = std::make_unique<TcpService>(state_, listener_, context_.sockets[0]);
  return true;
}

std::array<std::uint64_t, kSocketCount> Worker::socket_drops() const {
  std::array<std::uint64_t, kSocketCount> drops{};
  for (int i = 0; i < kSocketCount; ++i) {
    std::uint32_t memory[SK_MEMINFO_VARS] = {};
    socklen_t size = sizeof memory;
    // The kernel sets size to what it filled in, and one without the drop counter returns a
    // shorter array. Sockets that are not open or cannot be read count as 0.
    if (udp_[i] >= 0 && getsockopt(udp_[i], SOL_SOCKET, SO_MEMINFO, memory, &size) == 0 &&
        size > SK_MEMINFO_DROPS * sizeof memory[0]) {
      drops[i] = memory[SK_MEMINFO_DROPS];
    }
  }
  return drops;
}

void Worker::run(int stop_fd) {
  refresh_secret();
  std::vector<pollfd> fds;
  for (;;) {
    const Clock::time_point before = Clock::now();
    fds.clear();
    fds.push_back(pollfd{stop_fd, POLLIN, 0});
    for (const int fd : udp_) fds.push_back(pollfd{fd, POLLIN, 0});
    const std::size_t tcp_first = fds.size();
    if (tcp_) tcp_->add_poll_fds(fds);
    const int ready = poll(fds.data(), fds.size(), poll_timeout(before));
    if (ready < 0 && errno != EINTR) {
      log_line(Level::Error, std::string("poll: ") + std::strerror(errno));
      return;
    }
    if (fds[0].revents != 0) return;
    refresh_secret();
    if (ready > 0) {
      for (int i = 0; i < kSocketCount; ++i) {
        if (fds[1 + i].revents != 0) receive_udp(i);
      }
    }
    // Also when nothing is ready: a connection may hold requests it was not
    // given the last round for.
    if (tcp_) tcp_->handle(fds, tcp_first, Clock::now());
    send_due(Clock::now());
    if (tcp_) tcp_->on_time(Clock::now());
  }
}

void Worker::refresh_secret() {
  // The generation is read before the secret. If the secret is replaced between the two, the older
  // number is remembered, and the next call sees a difference and loads it again.
  const std::uint64_t generation = state_.shared.secret.generation();
  if (generation == secret_generation_) return;
  secret_generation_ = generation;
  state_.credentials.set_secret(state_.shared.secret.get());
}

int Worker::poll_timeout(Clock::time_point now) const {
  bool any = false;
  Clock::time_point when{};
  if (!delayed_.empty()) {
    when = delayed_.top().due;
    any = true;
  }
  Clock::time_point tcp_when{};
  if (tcp_ && tcp_->next_deadline(&tcp_when) && (!any || tcp_when < when)) {
    when = tcp_when;
    any = true;
  }
  // With nothing scheduled poll waits without limit, until a descriptor or a signal wakes it.
  if (!any) return -1;
  if (when <= now) return 0;
  // The cast rounds down, so 1 is added: 2.4 ms becomes 3. Waking after 2 ms would find nothing
  // due and make the loop spin. The cap of 60000 keeps the value within int, and an early wake-up
  // just computes the rest anew.
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(when - now).count() + 1;
  return wait > 60000 ? 60000 : static_cast<int>(wait);
}

void Worker::receive_udp(int index) {
  // A bounded number of batches per wake-up, so that no socket starves the others.
  for (int round = 0; round < 4; ++round) {
    for (unsigned i = 0; i < kBatch; ++i) {
      msghdr& header = received_[i].msg_hdr;
      // recvmmsg overwrites the header, including the address length, so it is set up again each
      // round. The iovec is not changed by the kernel and keeps its full length.
      header = msghdr{};
      header.msg_name = &received_from_[i];
      header.msg_namelen = sizeof received_from_[i];
      header.msg_iov = &received_iov_[i];
      header.msg_iovlen = 1;
      received_[i].msg_len = 0;
    }
    const int got = recvmmsg(udp_[index], received_.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (got <= 0) return;  // EAGAIN, or an ICMP error reported on the socket
    const Clock::time_point now = Clock::now();
    // TCP may have issued credentials on another worker, which publishes them before answering.
    // Collecting after the receive and before the batch is handled means a client's first request
    // with them finds them here.
    state_.shared.feed.collect(state_.worker, state_.credentials, now);
    for (int i = 0; i < got; ++i) {
      const auto* data = static_cast<const std::uint8_t*>(received_iov_[i].iov_base);
      handle_udp(index, data, received_[i].msg_len, from_sockaddr(received_from_[i]), now);
    }
    // Replies leave before the next batch is received, so they do not wait for the remaining
    // rounds.
    flush_replies();
    // A batch that is not full means the socket was emptied, which saves a call that would only
    // return EAGAIN; later datagrams wake poll again.
    if (static_cast<unsigned>(got) < kBatch) return;
  }
}

namespace {

// Counts one datagram's outcome under its protocol.
void count(Stats& stats, standard::Framing framing, const Outcome& outcome) {
  if (outcome.response_address_refused) ++stats.response_address_refused;
  // For a standard framing such a datagram is counted as a request below as well; its action then
  // falls to the default branch.
  if (outcome.action == Action::ProtocolOff) ++stats.protocol_disabled;
  if (framing != standard::Framing::Dialect) {
    const bool rfc5389 = framing == standard::Framing::Rfc5389;
    ++(rfc5389 ? stats.rfc5389_requests : stats.rfc3489_requests);
    switch (outcome.action) {
      case Action::StandardAnswered:
        ++(rfc5389 ? stats.rfc5389_answered : stats.rfc3489_answered);
        break;
      case Action::StandardBadRequest:
      case Action::StandardUnknown:
        ++(rfc5389 ? stats.rfc5389_errors : stats.rfc3489_errors);
        break;
      case Action::StandardDropped:
        ++(rfc5389 ? stats.rfc5389_dropped : stats.rfc3489_dropped);
        break;
      default:
        break;
    }
    return;
  }
  switch (outcome.action) {
    case Action::Answered: ++stats.answered; break;
    case Action::AnsweredWithIntegrity: ++stats.answered_integrity; break;
    case Action::ErrorInjected: ++stats.errors_injected; break;
    case Action::ErrorCredentials: ++stats.errors_credentials; break;
    case Action::DropMalformed: ++stats.dropped_malformed; break;
    case Action::DropNotRequest: ++stats.dropped_not_request; break;
    case Action::DropFirst: ++stats.dropped_first; break;
    case Action::DropChangeRequest: ++stats.dropped_change_request; break;
    default: break;
  }
}

}  // namespace

void Worker::handle_udp(int index, const std::uint8_t* data, std::size_t size,
                        const Endpoint& source, Clock::time_point now) {
  ++state_.stats.udp_datagrams;
  const standard::Framing framing = standard::framing_of(data, size);
  const bool dialect = framing == standard::Framing::Dialect;
  std::optional<Message> message;
  Outcome outcome;
  try {
    if (!dialect) {
      outcome = standard::handle_request(data, size, framing, index, source, false, context_);
    } else {
      ParseError parse_error = ParseError::None;
      message = parse(data, size, &parse_error);
      if ((state_.options.protocols & kProtocolDialect) == 0 || context_.sockets[index].v6) {
        outcome.action = Action::ProtocolOff;
        outcome.detail = context_.sockets[index].v6 ? "the dialect is IPv4 alone"
                                                    : "dialect is not in --protocols";
      } else {
        outcome = handle_datagram(data, message, parse_error, index, source, now, context_);
      }
    }
  } catch (const std::exception& failure) {
    outcome = Outcome{};
    outcome.action = dialect ? Action::DropMalformed : Action::StandardDropped;
    outcome.detail = failure.what();
  }
  count(state_.stats, framing, outcome);

  const Endpoint local = context_.sockets[index];
  const bool verbose = state_.options.verbose;
  if (state_.events.enabled()) {
    UdpEvent event;
    gettimeofday(&event.time, nullptr);
    event.bytes.assign(data, data + size);
    event.local = local;
    event.remote = source;
    event.action = outcome.action;
    event.detail = outcome.detail;
    event.response_address_refused = outcome.response_address_refused;
    if (outcome.reply) {
      event.replied = true;
      event.reply_from = context_.sockets[outcome.reply->from_socket];
      event.reply_to = outcome.reply->to;
      event.delay_ms = outcome.reply->delay_ms;
    }
    state_.events.write(std::move(event));
  }
  if (verbose) {
    std::optional<standard::Message> standard_message;
    if (!dialect) standard_message = standard::parse(data, size);
    std::string line = "udp " + to_string(source) + " -> " + to_string(local) + " " +
                       std::to_string(size) + " bytes";
    const TransactionId* id = nullptr;
    std::uint16_t type = 0;
    if (message) {
      line += std::string(" ") + order_name(message->order);
      id = &message->transaction_id;
      type = message->type;
    } else if (standard_message) {
      line += std::string(" ") + standard::framing_name(framing);
      id = &standard_message->transaction_id;
      type = standard_message->type;
    }
    if (id != nullptr) {
      char text[8];
      std::snprintf(text, sizeof text, "%04x", static_cast<unsigned>(type));
      line += std::string(" type 0x") + text + " txid " + to_hex(id->data(), id->size());
    }
    line += std::string(": ") + action_name(outcome.action);
    if (!outcome.detail.empty()) line += " (" + outcome.detail + ")";
    if (outcome.reply) {
      line += " from " + to_string(context_.sockets[outcome.reply->from_socket]) + " to " +
              to_string(outcome.reply->to);
    }
    state_.log(line);
  }

  Stats& stats = state_.stats;
  if (!outcome.reply) return;
  if (outcome.reply->delay_ms == 0) {
    queue_reply(std::move(*outcome.reply));
    return;
  }
  if (delayed_.size() >= kMaxDelayed) {
    ++stats.delay_queue_full;
    return;
  }
  delayed_.push(Delayed{now + std::chrono::milliseconds(outcome.reply->delay_ms),
                        delayed_sequence_++, std::move(*outcome.reply)});
}

void Worker::queue_reply(Reply reply) {
  if (context_.options->answer_from_primary) reply.from_socket = 0;
  std::vector<Reply>& queue = outgoing_[reply.from_socket];
  queue.push_back(std::move(reply));
  if (queue.size() >= kBatch) flush_replies();
}

void Worker::flush_replies() {
  std::array<mmsghdr, kBatch> messages{};
  std::array<iovec, kBatch> iov{};
  std::array<sockaddr_storage, kBatch> to{};
  for (int socket = 0; socket < kSocketCount; ++socket) {
    std::vector<Reply>& queue = outgoing_[socket];
    std::size_t done = 0;
    while (done < queue.size()) {
      const std::size_t count = std::min<std::size_t>(kBatch, queue.size() - done);
      for (std::size_t i = 0; i < count; ++i) {
        const Reply& reply = queue[done + i];
        const socklen_t length = to_sockaddr(reply.to, &to[i]);
        iov[i].iov_base = const_cast<std::uint8_t*>(reply.bytes.data());
        iov[i].iov_len = reply.bytes.size();
        messages[i].msg_hdr = msghdr{};
        messages[i].msg_hdr.msg_name = &to[i];
        messages[i].msg_hdr.msg_namelen = length;
        messages[i].msg_hdr.msg_iov = &iov[i];
        messages[i].msg_hdr.msg_iovlen = 1;
      }
      const int sent = sendmmsg(udp_[socket], messages.data(), static_cast<unsigned>(count), 0);
      if (sent <= 0) {
        // The first one failed (a full buffer, an unreachable destination): skip it.
        ++state_.stats.send_failed;
        ++done;
      } else {
        done += static_cast<std::size_t>(sent);
      }
    }
    queue.clear();
  }
}

void Worker::send_due(Clock::time_point now) {
  bool any = false;
  while (!delayed_.empty() && delayed_.top().due <= now) {
    // top gives const access, so the reply is copied and must be taken before pop destroys it.
    queue_reply(delayed_.top().reply);
    delayed_.pop();
    any = true;
  }
  if (any) flush_replies();
}

}  // namespace stunc_server
