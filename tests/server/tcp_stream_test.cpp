// The TCP service against clients that push it: pipelining at full speed,
// peers that read slowly or never, half-open connections, long-lived
// standard connections beside the shared-secret exchange. Whatever one
// connection does, the others and the UDP sockets are still answered.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "harness.h"
#include "standard.h"

namespace stunc_server::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A 20-byte RFC 5389 Binding Request whose transaction ID carries its number.
Bytes numbered_request(std::uint32_t number) {
  Bytes bytes = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  bytes.resize(20, 0);
  std::memcpy(bytes.data() + 8, &number, sizeof number);
  return bytes;
}

// Reads the answers of a pipeline in order: each must be a Binding Response
// to the next request number. The count read, or the first out of order.
class AnswerReader {
 public:
  // Takes the bytes read; false on an answer that is not the next one.
  bool take(const std::uint8_t* data, std::size_t size) {
    pending_.insert(pending_.end(), data, data + size);
    std::size_t at = 0;
    while (pending_.size() - at >= 20) {
      const std::size_t length = 20u + ((pending_[at + 2] << 8) | pending_[at + 3]);
      if (pending_.size() - at < length) break;
      std::uint32_t number = 0;
      std::memcpy(&number, pending_.data() + at + 8, sizeof number);
      if (pending_[at] != 0x01 || pending_[at + 1] != 0x01 || number != answers_) return false;
      ++answers_;
      at += length;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
    return true;
  }
  std::uint32_t answers() const { return answers_; }

 private:
  Bytes pending_;
  std::uint32_t answers_ = 0;
};

// Writes count requests as fast as the socket takes them, in batches of
// batch, while another thread reads the answers, pausing pause_us between
// reads of read_size bytes (a slow reader). The answers read in order.
std::uint32_t pipeline(int fd, std::uint32_t count, std::uint32_t batch, std::size_t read_size,
                       unsigned pause_us, milliseconds timeout) {
  std::atomic<bool> failed{false};
  AnswerReader reader;
  std::thread reading([&] {
    const auto deadline = Clock::now() + timeout;
    std::vector<std::uint8_t> buffer(read_size);
    while (reader.answers() < count && Clock::now() < deadline && !failed) {
      pollfd ready{fd, POLLIN, 0};
      if (poll(&ready, 1, 100) <= 0) continue;
      const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
      if (got <= 0 || !reader.take(buffer.data(), static_cast<std::size_t>(got))) break;
      if (pause_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
    }
  });
  Bytes bytes;
  for (std::uint32_t first = 0; first < count && !failed; first += batch) {
    bytes.clear();
    for (std::uint32_t n = first; n < std::min(count, first + batch); ++n) {
      const Bytes request = numbered_request(n);
      bytes.insert(bytes.end(), request.begin(), request.end());
    }
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
      failed = true;
    }
  }
  reading.join();
  return reader.answers();
}

// Everything else the server does, while one connection pushes it: a UDP
// answer, a standard TCP answer and credentials, each within its wait.
void expect_others_answered(const ServerProcess& server, int host) {
  UdpClient udp(host);
  const auto answer = exchange(udp, numbered_request(7), server.a1p1());
  EXPECT_TRUE(answer.has_value());
  TcpClient tcp;
  ASSERT_TRUE(tcp.connect_to(server.a1p1(), host));
  ASSERT_TRUE(tcp.send(numbered_request(0)));
  AnswerReader reader;
  const Bytes bytes = tcp.receive(72, milliseconds(1000));
  EXPECT_TRUE(reader.take(bytes.data(), bytes.size()));
  EXPECT_EQ(reader.answers(), 1u);
  EXPECT_TRUE(fetch_credentials(server.a1p1(), Order::Network, host));
}

std::uint64_t count_of(const std::string& text, const std::string& name) {
  const std::size_t at = text.rfind(" " + name + "=");
  return at == std::string::npos ? 0 : std::stoull(text.substr(at + name.size() + 2));
}

TEST(ServerTcpStream, PipeliningClientsAreAllAnsweredAndStarveNobody) {
  // Many connections pushing requests one by one and in large batches, read
  // at full speed or slowly: every request answered in order, and the
  // others served meanwhile.
  struct Case {
    int connections;
    std::uint32_t requests, batch;
    std::size_t read_size;
    unsigned pause_us;
  };
  for (const Case& c : {Case{1, 100000, 1, 65536, 0}, Case{4, 30000, 512, 65536, 0},
                        Case{2, 3000, 256, 72, 200}}) {
    ServerProcess server;
    ASSERT_TRUE(server.start({"--threads", "1", "--tcp-timeout", "5000"})) << server.error();
    std::vector<std::unique_ptr<TcpClient>> clients;
    std::vector<std::thread> threads;
    std::vector<std::uint32_t> answered(static_cast<std::size_t>(c.connections));
    for (int i = 0; i < c.connections; ++i) {
      clients.push_back(std::make_unique<TcpClient>());
      ASSERT_TRUE(clients.back()->connect_to(server.a1p1(), 3));
    }
    for (int i = 0; i < c.connections; ++i) {
      threads.emplace_back([&, i] {
        answered[static_cast<std::size_t>(i)] = pipeline(
            clients[static_cast<std::size_t>(i)]->fd(), c.requests, c.batch, c.read_size,
            c.pause_us, milliseconds(60000));
      });
    }
    std::this_thread::sleep_for(milliseconds(100));
    expect_others_answered(server, 4);
    for (auto& thread : threads) thread.join();
    for (const std::uint32_t n : answered) EXPECT_EQ(n, c.requests) << c.connections;
    EXPECT_EQ(server.stop(), 0) << server.stderr_text();
    const std::string text = server.stderr_text();
    EXPECT_EQ(count_of(text, "tcp_rfc5389_answered"),
              std::uint64_t{c.requests} * static_cast<std::uint64_t>(c.connections) + 1)
        << text;
  }
}

// A count of worker 0 as --metrics serves it, 0 when it cannot be read.
std::uint64_t scraped(const Endpoint& metrics, const std::string& name) {
  TcpClient tcp;
  if (!tcp.connect_to(metrics, 3)) return 0;
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
  if (!tcp.send(Bytes(request.begin(), request.end()))) return 0;
  const Bytes answer = tcp.receive(1 << 20, milliseconds(2000));
  const std::string text(answer.begin(), answer.end());
  const std::string key = "stunc_server_" + name + "_total{worker=\"0\"} ";
  const std::size_t at = text.find(key);
  return at == std::string::npos ? 0 : std::stoull(text.substr(at + key.size()));
}

// Waits, as long as a slow build needs, for worker 0's count to reach least.
bool reaches(const Endpoint& metrics, const std::string& name, std::uint64_t least,
             const std::function<void()>& meanwhile = [] {}) {
  const auto until = Clock::now() + milliseconds(60000);
  while (Clock::now() < until) {
    if (scraped(metrics, name) >= least) return true;
    meanwhile();
  }
  return false;
}

TEST(ServerTcpStream, AConnectionThatNeverReadsIsHeldBackAlone) {
  ServerProcess server;
  const Endpoint metrics{loopback(1), 9464};
  ASSERT_TRUE(server.start({"--threads", "1", "--tcp-timeout", "1500", "--metrics",
                            loopback_text(1) + ":9464"}))
      << server.error();
  TcpClient deaf;
  ASSERT_TRUE(deaf.connect_to(server.a1p1(), 3));
  // Requests, written as the socket takes them, until the server stops
  // reading the connection: its answers backed up.
  Bytes batch;
  for (std::uint32_t n = 0; n < 512; ++n) {
    const Bytes request = numbered_request(n);
    batch.insert(batch.end(), request.begin(), request.end());
  }
  const auto write_more = [&] {
    for (int i = 0; i < 64; ++i) {
      if (::send(deaf.fd(), batch.data(), batch.size(), MSG_NOSIGNAL | MSG_DONTWAIT) <= 0) {
        pollfd ready{deaf.fd(), POLLOUT, 0};
        poll(&ready, 1, 50);
        return;
      }
    }
  };
  EXPECT_TRUE(reaches(metrics, "tcp_held_back", 1, write_more));
  expect_others_answered(server, 4);
  // Once it makes no progress for --tcp-timeout, it is closed.
  EXPECT_TRUE(reaches(metrics, "tcp_timeouts", 1));
  expect_others_answered(server, 4);
  EXPECT_EQ(server.stop(), 0);
  EXPECT_EQ(count_of(server.stderr_text(), "tcp_timeouts"), 1u) << server.stderr_text();
}

TEST(ServerTcpStream, HalfOpenClientGetsEveryAnswerThenTheClose) {
  ServerProcess server;
  ASSERT_TRUE(server.start({"--threads", "1"})) << server.error();
  TcpClient tcp;
  ASSERT_TRUE(tcp.connect_to(server.a1p1(), 3));
  Bytes requests;
  for (std::uint32_t n = 0; n < 200; ++n) {
    const Bytes request = numbered_request(n);
    requests.insert(requests.end(), request.begin(), request.end());
  }
  ASSERT_TRUE(tcp.send(requests));
  ASSERT_EQ(shutdown(tcp.fd(), SHUT_WR), 0);
  const Bytes answers = tcp.receive(200 * 72 + 1, milliseconds(3000));
  AnswerReader reader;
  EXPECT_TRUE(reader.take(answers.data(), answers.size()));
  EXPECT_EQ(reader.answers(), 200u);
  EXPECT_EQ(answers.size(), 200u * 72);  // and then the end of the stream
  // A half-open one that stops inside a request is closed unanswered for it.
  TcpClient partial;
  ASSERT_TRUE(partial.connect_to(server.a1p1(), 3));
  Bytes cut = numbered_request(0);
  const Bytes second = numbered_request(1);
  cut.insert(cut.end(), second.begin(), second.begin() + 10);
  ASSERT_TRUE(partial.send(cut));
  ASSERT_EQ(shutdown(partial.fd(), SHUT_WR), 0);
  EXPECT_EQ(partial.receive(73, milliseconds(2000)).size(), 72u);
  EXPECT_EQ(server.stop(), 0);
  EXPECT_EQ(count_of(server.stderr_text(), "tcp_closed_early"), 1u) << server.stderr_text();
}

TEST(ServerTcpStream, LongLivedStandardConnectionsLeaveTheAddressItsCredentials) {
  ServerProcess server;
  ASSERT_TRUE(server.start({"--threads", "1", "--tcp-timeout", "30000"})) << server.error();
  // As many standard connections from the address as it may hold, each
  // answered and kept open.
  std::vector<std::unique_ptr<TcpClient>> standard;
  const auto open_standard = [&] {
    standard.push_back(std::make_unique<TcpClient>());
    ASSERT_TRUE(standard.back()->connect_to(server.a1p1(), 3));
    ASSERT_TRUE(standard.back()->send(numbered_request(0)));
    EXPECT_EQ(standard.back()->receive(72, milliseconds(1000)).size(), 72u);
  };
  for (int i = 0; i < 4; ++i) open_standard();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(fetch_credentials(server.a1p1(), Order::Lsb, 3)) << i;
  // One more standard connection takes the place of the oldest.
  open_standard();
  EXPECT_TRUE(standard.front()->closed_by_peer(milliseconds(1000)));
  EXPECT_TRUE(standard.back()->send(numbered_request(0)));
  EXPECT_EQ(standard.back()->receive(72, milliseconds(1000)).size(), 72u);
  EXPECT_EQ(server.stop(), 0);
  const std::string text = server.stderr_text();
  EXPECT_EQ(count_of(text, "tcp_evicted"), 1u) << text;
  EXPECT_EQ(count_of(text, "tcp_answered"), 5u) << text;
}

}  // namespace
}  // namespace stunc_server::testing
