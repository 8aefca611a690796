// Several workers on the same addresses: every answer leaves from the right
// socket with the right addresses, and credentials issued over TCP are known
// to every worker.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "harness.h"

namespace stunc_server::testing {
namespace {

// Enough sources that the kernel's spread reaches every worker.
constexpr int kSources = 48;

// The argument cycles through 3, 4 and 5, so the 48 clients split into sixteen for each value. The
// vector keeps them all alive together for the whole test.
std::vector<std::unique_ptr<UdpClient>> many_clients() {
  std::vector<std::unique_ptr<UdpClient>> clients;
  for (int i = 0; i < kSources; ++i) clients.push_back(std::make_unique<UdpClient>(3 + i % 3));
  return clients;
}

TEST(ServerWorkers, EveryWorkerAnswersFromTheRightSocketWithTheRightAddresses) {
  ServerProcess server;
  ASSERT_TRUE(server.start({"--threads", "2"})) << server.error();
  // Every request goes to a1p1, and the flags ask for the answer from elsewhere: 2 changes the
  // port, 4 the address, and 6 both, which gives a2p2.
  const struct {
    std::uint32_t flags;
    Endpoint from;
  } cases[] = {{0, server.a1p1()}, {2, server.a1p2()}, {4, server.a2p1()}, {6, server.a2p2()}};
  auto clients = many_clients();
  for (auto& client : clients) {
    for (const auto& c : cases) {
      // Cases 2 and 6 use Lsb, 0 and 4 Network, so both byte orders are covered. The addresses in
      // the reply must be decoded with the order of its request.
      const Order order = c.flags & 2 ? Order::Lsb : Order::Network;
      const TransactionId id = random_transaction_id();
      const auto reply = exchange(*client, binding_request(order, id, c.flags), server.a1p1());
      ASSERT_TRUE(reply) << c.flags;
      EXPECT_EQ(reply->from, c.from);
      const auto message = parse(reply->bytes.data(), reply->bytes.size());
      ASSERT_TRUE(message);
      EXPECT_EQ(message->transaction_id, id);
      EXPECT_EQ(*address_value(*message->find(attr::kMappedAddress), order), client->local());
      EXPECT_EQ(*address_value(*message->find(attr::kSourceAddress), order), c.from);
      // This stays a2p2 for all four flags, because it depends on where the request arrived, not
      // on where the answer leaves.
      EXPECT_EQ(*address_value(*message->find(attr::kChangedAddress), order), server.a2p2());
    }
  }
  EXPECT_EQ(server.stop(), 0);
  // Four exchanges for each of 48 clients make answered=192; the trailing space stops a longer
  // number such as 1920 from matching.
  EXPECT_NE(server.stderr_text().find("answered=" + std::to_string(kSources * 4) + " "),
            std::string::npos)
      << server.stderr_text();
}

TEST(ServerWorkers, CredentialsFromTcpAreKnownToEveryWorker) {
  ServerProcess server;
  ASSERT_TRUE(server.start({"--threads", "3", "--require-credentials"})) << server.error();
  auto clients = many_clients();
  for (auto& client : clients) {
    // Fetched and used at once: whichever worker gets the request knows it.
    const auto credentials = fetch_credentials(server.a1p1(), Order::Lsb);
    ASSERT_TRUE(credentials);
    const auto reply = exchange(
        *client, signed_request(Order::Lsb, random_transaction_id(), *credentials), server.a1p1());
    ASSERT_TRUE(reply);
    // An error response also counts as a reply, so its arrival alone does not prove that the
    // credentials were accepted.
    EXPECT_FALSE(error_of(*reply)) << "worker without the fresh credential";
  }
  EXPECT_EQ(server.stop(), 0);
  EXPECT_NE(server.stderr_text().find("answered_integrity=" + std::to_string(kSources) + " "),
            std::string::npos);
}

TEST(ServerWorkers, ReusePortLetsAnotherInstanceShareTheAddresses) {
  ServerProcess first;
  ASSERT_TRUE(first.start({"--threads", "1", "--reuse-port"})) << first.error();
  ServerProcess second;
  EXPECT_TRUE(second.start({"--threads", "1", "--reuse-port"})) << second.error();
  auto clients = many_clients();
  for (auto& client : clients) {
    // The kernel may hand a request to either process, so the test checks only that an answer
    // comes, not whose it is.
    EXPECT_TRUE(exchange(*client, binding_request(Order::Lsb, random_transaction_id()),
                         first.a1p1()));
  }
  EXPECT_EQ(first.stop(), 0);
  EXPECT_EQ(second.stop(), 0);
}

}  // namespace
}  // namespace stunc_server::testing
