// Nobody starves the credential service: idle TCP connections held from one
// source or from many do not keep a fresh client from its credentials.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <memory>
#include <vector>

#include "harness.h"

namespace stunc_server::testing {
namespace {

using Clock = std::chrono::steady_clock;

void allow_descriptors(rlim_t count) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < count) {
    limit.rlim_cur = std::min(count, limit.rlim_max);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
}

// Opens count connections from loopback(host) and leaves them idle.
std::vector<std::unique_ptr<TcpClient>> hold_idle(const Endpoint& server, int host, int count) {
  std::vector<std::unique_ptr<TcpClient>> held;
  for (int i = 0; i < count; ++i) {
    auto client = std::make_unique<TcpClient>();
    if (client->connect_to(server, host)) held.push_back(std::move(client));
  }
  return held;
}

void expect_fresh_client_served(const ServerProcess& server) {
  const auto start = Clock::now();
  EXPECT_TRUE(fetch_credentials(server.a1p1(), Order::Lsb, 6));
  EXPECT_LT(Clock::now() - start, milliseconds(1000));
}

TEST(ServerStarvation, IdleConnectionsFromOneSourceAreLimited) {
  allow_descriptors(8192);
  for (const int count : {64, 1000, 5000}) {
    ServerProcess server;
    ASSERT_TRUE(server.start({"--threads", "1", "--tcp-timeout", "30000"})) << server.error();
    const auto held = hold_idle(server.a1p1(), 3, count);
    expect_fresh_client_served(server);
    // Reopened as they are closed: still served.
    const auto again = hold_idle(server.a1p1(), 3, count);
    expect_fresh_client_served(server);
    EXPECT_EQ(server.stop(), 0);
    EXPECT_NE(server.stderr_text().find("tcp_refused=" + std::to_string(2 * count - 4) + " "),
              std::string::npos)
        << count << ": " << server.stderr_text();
  }
}

TEST(ServerStarvation, IdleConnectionsFromManySourcesLoseTheirPlaceOldestFirst) {
  // Four from each of many loopback addresses of their own: only ephemeral
  // ports are bound on them, so they collide with nobody.
  allow_descriptors(8192);
  for (const int count : {1000, 5000}) {
    ServerProcess server;
    ASSERT_TRUE(server.start({"--threads", "1", "--tcp-timeout", "30000"})) << server.error();
    std::vector<std::unique_ptr<TcpClient>> held;
    for (int i = 0; i < count; ++i) {
      const std::uint32_t source = (127u << 24) | (250u << 16) | (1u + i / 4);
      auto client = std::make_unique<TcpClient>();
      if (client->connect_from(source, server.a1p1())) held.push_back(std::move(client));
    }
    EXPECT_EQ(held.size(), static_cast<std::size_t>(count));
    expect_fresh_client_served(server);
    EXPECT_EQ(server.stop(), 0);
    // The held ones and the fresh one, in a table of 512.
    EXPECT_NE(server.stderr_text().find("tcp_evicted=" + std::to_string(count + 1 - 512) + " "),
              std::string::npos)
        << server.stderr_text();
    EXPECT_NE(server.stderr_text().find("tcp_refused=0 "), std::string::npos);
  }
}

TEST(ServerStarvation, AConnectionMustSendItsWholeRequestWithinASecond) {
  ServerProcess server;
  ASSERT_TRUE(server.start({"--threads", "1"})) << server.error();
  TcpClient slow;
  ASSERT_TRUE(slow.connect_to(server.a1p1(), 3));
  const Bytes request =
      Builder(Order::Lsb, msg::kSharedSecretRequest, random_transaction_id()).bytes();
  ASSERT_TRUE(slow.send(Bytes(request.begin(), request.begin() + 10)));
  const auto start = Clock::now();
  EXPECT_TRUE(slow.closed_by_peer(milliseconds(3000)));
  EXPECT_LT(Clock::now() - start, milliseconds(1500));
  EXPECT_EQ(server.stop(), 0);
  EXPECT_NE(server.stderr_text().find("tcp_timeouts=1 "), std::string::npos);
}

}  // namespace
}  // namespace stunc_server::testing
