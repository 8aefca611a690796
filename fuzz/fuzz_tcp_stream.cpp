// stunc-server's TCP service on byte streams: each input is cut into
// chunks written, in order, to up to two connections (socket pairs), with
// poll rounds of the service between them, so that requests of both
// framings and the shared secret arrive pipelined and split anywhere.
//
// Control byte:
//   bit 0  the peers read their answers (else they never do)
//   bit 1  --protocols without the dialect
//   bit 2  --delay 5 (the harness's clock moves 3 ms per round)
//   bit 3  the peers shut down their side after their last chunk
// Then chunks: one byte (bits 0-6 the chunk's length, bit 7 the
// connection), then that many bytes.
//
// What the peers read is checked to be answers, one after the other (the
// last may be cut where the server closed the connection); once every
// delayed answer and time-out passed, every connection is gone.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <vector>

#include "dialect.h"
#include "fuzz_common.h"
#include "options.h"
#include "server_state.h"
#include "standard.h"
#include "tcp_service.h"

namespace {

using namespace stunc_server;

// Splits what a peer read into answers: an RFC 5389 Binding Response or
// Error Response, or the dialect's Shared Secret Response in either order.
class Answers {
 public:
  void take(const std::uint8_t* data, std::size_t size) {
    bytes_.insert(bytes_.end(), data, data + size);
    std::size_t at = 0;
    while (bytes_.size() - at >= kHeaderSize) {
      const std::uint8_t* head = bytes_.data() + at;
      std::size_t length = 0;
      if (get32(head + 4, Order::Network) == standard::kMagicCookie) {
        length = kHeaderSize + get16(head + 2, Order::Network);
        if (bytes_.size() - at < length) break;
        const auto answer = standard::parse(head, length);
        FUZZ_CHECK(answer.has_value());
        FUZZ_CHECK(answer->type == standard::msg::kBindingResponse ||
                   answer->type == standard::msg::kBindingErrorResponse);
      } else {
        const Order order = detect_order(head, bytes_.size() - at);
        length = get16(head + 2, order);
        FUZZ_CHECK(length >= kHeaderSize);
        if (bytes_.size() - at < length) break;
        const auto answer = parse(head, length);
        FUZZ_CHECK(answer.has_value());
        FUZZ_CHECK(answer->type == msg::kSharedSecretResponse);
      }
      at += length;
    }
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(at));
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

struct Peer {
  int fd = -1;
  Answers answers;
};

struct Harness {
  Options options;
  std::unique_ptr<Shared> shared;
  std::unique_ptr<ServerState> state;
  std::unique_ptr<TcpService> service;
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
  std::vector<pollfd> fds;

  // One round of the worker's loop, without waiting.
  void round() {
    fds.clear();
    service->add_poll_fds(fds);
    (void)poll(fds.data(), fds.size(), 0);
    service->handle(fds, 0, now);
    service->on_time(now);
    now += std::chrono::milliseconds(3);
  }
};

void read_answers(Peer& peer) {
  std::uint8_t buffer[4096];
  for (;;) {
    const ssize_t got = recv(peer.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got <= 0) return;
    peer.answers.take(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace

// Long enough for the answers to back up past the socket's buffer.
constexpr std::size_t kMaxStream = 16384;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > kMaxStream) return 0;
  const std::uint8_t control = data[0];
  const bool reading = control & 1;
  Harness h;
  h.options.tcp_timeout_ms = 1000;
  if (control & 2) h.options.protocols &= ~kProtocolDialect;
  if (control & 4) h.options.delay_ms = 5;
  h.shared = std::make_unique<Shared>(h.options, 1);
  h.state = std::make_unique<ServerState>(*h.shared, 0);
  // No listener: connections come from socket pairs.
  h.service = std::make_unique<TcpService>(*h.state, -1, Endpoint{0x7F000001u, 3478});

  std::array<Peer, 2> peers;
  for (std::size_t i = 0; i < peers.size(); ++i) {
    int pair[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) == 0);
    peers[i].fd = pair[0];
    // Small buffers, so that answers back up within an input's length.
    const int small = 4096;
    setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    h.service->adopt(pair[1], Endpoint{0x7F000003u, static_cast<std::uint16_t>(40000 + i)}, h.now);
  }

  std::size_t at = 1;
  while (at < size) {
    const std::size_t length = std::min<std::size_t>(data[at] & 0x7F, size - at - 1);
    Peer& peer = peers[data[at] >> 7];
    if (length > 0) (void)send(peer.fd, data + at + 1, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    at += 1 + length;
    for (int i = 0; i < 2; ++i) {
      h.round();
      if (reading) read_answers(peer);
    }
  }
  if (control & 8) {
    for (Peer& peer : peers) shutdown(peer.fd, SHUT_WR);
  }
  // Every request left buffered is taken, delayed answers go out.
  for (int i = 0; i < 64; ++i) {
    h.round();
    if (reading) {
      for (Peer& peer : peers) read_answers(peer);
    }
  }
  // Past every time-out nothing is left open: each round ends at least
  // one delayed answer or time-out of each connection.
  for (int i = 0; i < 2000 && h.service->connections() > 0; ++i) {
    h.now += std::chrono::seconds(10);
    h.round();
    if (reading) {
      for (Peer& peer : peers) read_answers(peer);
    }
  }
  FUZZ_CHECK(h.service->connections() == 0);
  for (Peer& peer : peers) close(peer.fd);
  return 0;
}
