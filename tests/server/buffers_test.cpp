// Bursts: requests that arrive while a worker cannot read are queued in its
// socket's receive buffer, not lost, and what the kernel does drop is
// counted.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "harness.h"

namespace stunc_server::testing {
namespace {

constexpr int kPerClient = 32;

// The count after "name=" in the server's summary line.
std::uint64_t summary_count(const std::string& text, const std::string& name) {
  const std::size_t line = text.find("summary ");
  const std::size_t at = text.find(" " + name + "=", line);
  if (line == std::string::npos || at == std::string::npos) return ~0ull;
  return std::stoull(text.substr(at + name.size() + 2));
}

// Sends kPerClient requests from each of count clients while the server is
// stopped, so that all of them wait in one socket's buffer; the number of
// answers.
int burst(ServerProcess& server, int count) {
  std::vector<std::unique_ptr<UdpClient>> clients;
  for (int i = 0; i < count; ++i) clients.push_back(std::make_unique<UdpClient>(3 + i % 2));
  kill(server.pid(), SIGSTOP);
  for (auto& client : clients) {
    for (int i = 0; i < kPerClient; ++i) {
      client->send(binding_request(Order::Lsb, random_transaction_id()), server.a1p1());
    }
  }
  kill(server.pid(), SIGCONT);
  int answers = 0;
  for (auto& client : clients) {
    for (int got = 0; got < kPerClient && client->receive(milliseconds(answers == 0 ? 2000 : 300));
         ++got) {
      ++answers;
    }
  }
  return answers;
}

// 2048 at once: four times what the kernel's default buffer of 208 KB holds.
TEST(ServerBuffers, BurstOf2048IsAnsweredInFullWithTheDefaultBuffers) {
  ServerProcess server;
  ASSERT_TRUE(server.start({"--threads", "1"})) << server.error();
  EXPECT_EQ(burst(server, 64), 64 * kPerClient);
  EXPECT_EQ(server.stop(), 0);
  EXPECT_EQ(summary_count(server.stderr_text(), "socket_drops"), 0u) << server.stderr_text();
}

// A buffer too small for the burst: what the kernel drops shows in the
// counts.
TEST(ServerBuffers, DropsOfASmallBufferAreCounted) {
  ServerProcess server;
  ASSERT_TRUE(server.start({"--threads", "1", "--socket-buffer", "16384"})) << server.error();
  const int answers = burst(server, 4);
  EXPECT_LT(answers, 4 * kPerClient);
  EXPECT_EQ(server.stop(), 0);
  EXPECT_EQ(summary_count(server.stderr_text(), "socket_drops"),
            static_cast<std::uint64_t>(4 * kPerClient - answers))
      << server.stderr_text();
}

}  // namespace
}  // namespace stunc_server::testing
