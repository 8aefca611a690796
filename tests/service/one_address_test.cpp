// A server on one address: what it answers, what it leaves unanswered, and
// the alternate it refuses.
#include <gtest/gtest.h>

#include "harness.h"
#include "process.h"
#include "standard.h"

namespace stunc_server::testing {
namespace {

namespace sa = standard::attr;

Bytes standard_request(bool rfc5389, std::optional<std::uint32_t> change) {
  TransactionId id = random_transaction_id();
  if (rfc5389) {
    const std::uint8_t cookie[4] = {0x21, 0x12, 0xa4, 0x42};
    std::copy(cookie, cookie + 4, id.begin());
  }
  standard::Builder builder(standard::msg::kBindingRequest, id);
  if (change) {
    const std::uint8_t value[4] = {0, 0, 0, static_cast<std::uint8_t>(*change)};
    builder.add_bytes(sa::kChangeRequest, value, sizeof value);
  }
  return builder.bytes();
}

struct OneAddress : ::testing::Test {
  void SetUp() override { ASSERT_TRUE(server.ready()) << server.stderr_text(); }
  Endpoint a1p1() const { return {loopback(1), 3478}; }
  Launched server{{"--primary", loopback_text(1)}, false};
  UdpClient client{3};
};

TEST_F(OneAddress, StandardAnswersCarryTheMappingAndNoOtherAddress) {
  for (const bool rfc5389 : {true, false}) {
    // Flags 0 ask for no change: answered.
    for (const auto change : {std::optional<std::uint32_t>(), std::optional<std::uint32_t>(0)}) {
      const auto answer = exchange(client, standard_request(rfc5389, change), a1p1());
      ASSERT_TRUE(answer) << rfc5389;
      const auto message = standard::parse(answer->bytes.data(), answer->bytes.size());
      ASSERT_TRUE(message);
      EXPECT_EQ(message->type, standard::msg::kBindingResponse);
      const auto* mapped = message->find(rfc5389 ? sa::kXorMappedAddress : sa::kMappedAddress);
      ASSERT_NE(mapped, nullptr);
      EXPECT_EQ(standard::address_value(*mapped, rfc5389 ? &message->transaction_id : nullptr),
                client.local());
      EXPECT_EQ(message->find(sa::kOtherAddress), nullptr);
      EXPECT_EQ(message->find(sa::kChangedAddress), nullptr);
    }
  }
}

TEST_F(OneAddress, ChangeRequestGets420OrNothing) {
  for (const std::uint32_t flags : {2u, 4u, 6u}) {
    const auto refused = exchange(client, standard_request(true, flags), a1p1());
    ASSERT_TRUE(refused) << flags;
    const auto message = standard::parse(refused->bytes.data(), refused->bytes.size());
    ASSERT_TRUE(message);
    EXPECT_EQ(message->type, standard::msg::kBindingErrorResponse);
    const auto* error = message->find(sa::kErrorCode);
    ASSERT_NE(error, nullptr);
    ASSERT_GE(error->length, 4);
    EXPECT_EQ(error->value[2] * 100 + error->value[3], 420);
    const auto* unknown = message->find(sa::kUnknownAttributes);
    ASSERT_NE(unknown, nullptr);
    ASSERT_EQ(unknown->length, 2);
    EXPECT_EQ((unknown->value[0] << 8) | unknown->value[1], sa::kChangeRequest);

    // A classic client would take any answer for open filtering.
    EXPECT_FALSE(exchange(client, standard_request(false, flags), a1p1(), milliseconds(300)));
    EXPECT_FALSE(exchange(client, binding_request(Order::Network, random_transaction_id(), flags),
                          a1p1(), milliseconds(300)));
  }
  const auto dialect = exchange(client, binding_request(Order::Network, random_transaction_id()),
                                a1p1());
  ASSERT_TRUE(dialect);
  const auto message = parse(dialect->bytes.data(), dialect->bytes.size());
  ASSERT_TRUE(message);
  EXPECT_NE(message->find(attr::kMappedAddress), nullptr);
  EXPECT_EQ(message->find(attr::kChangedAddress), nullptr);
  EXPECT_EQ(server.stop(), 0);
  EXPECT_NE(server.stderr_text().find(" rfc5389_errors=3 rfc5389_dropped=0 "), std::string::npos)
      << server.stderr_text();
}

TEST(OneAddressStart, OnlyItsPrimaryPortIsOpenAndALoopbackAlternateIsRefused) {
  Launched one({"--primary", loopback_text(1)}, false);
  ASSERT_TRUE(one.ready());
  UdpClient client(3);
  EXPECT_FALSE(exchange(client, standard_request(true, std::nullopt),
                        Endpoint{loopback(1), 3479}, milliseconds(300)));
  EXPECT_EQ(one.stop(), 0);

  Launched refused({"--primary", "192.0.2.1", "--alternate", "127.0.0.2"}, false);
  EXPECT_EQ(refused.stop(), 2);
  EXPECT_NE(refused.stderr_text().find("--alternate is a loopback address and --primary is not"),
            std::string::npos)
      << refused.stderr_text();
}

}  // namespace
}  // namespace stunc_server::testing
