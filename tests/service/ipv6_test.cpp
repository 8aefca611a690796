// IPv6 beside IPv4: addresses in family 2, the options of an IPv6 pair.
#include <gtest/gtest.h>

#include "options.h"
#include "standard.h"

namespace stunc_server {
namespace {

TEST(ServerIpv6, XorMappedAddressInFamilyTwoAsRfc5769Has) {
  // RFC 5769 2.2: 2001:db8:1234:5678:11:2233:4455:6677 port 32853.
  const TransactionId id = {0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01,
                            0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};
  const Endpoint mapped =
      ipv6_endpoint(*parse_ipv6("2001:db8:1234:5678:11:2233:4455:6677"), 32853);
  standard::Builder builder(standard::msg::kBindingResponse, id);
  builder.add_xor_address(standard::attr::kXorMappedAddress, mapped);
  const std::vector<std::uint8_t> attribute(builder.bytes().begin() + 20, builder.bytes().end());
  const std::vector<std::uint8_t> expected = {0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0xa1, 0x47,
                                              0x01, 0x13, 0xa9, 0xfa, 0xa5, 0xd3, 0xf1, 0x79,
                                              0xbc, 0x25, 0xf4, 0xb5, 0xbe, 0xd2, 0xb9, 0xd9};
  EXPECT_EQ(attribute, expected);

  const auto message = standard::parse(builder.bytes().data(), builder.bytes().size());
  ASSERT_TRUE(message);
  const auto* found = message->find(standard::attr::kXorMappedAddress);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(standard::address_value(*found, &id), mapped);
  EXPECT_EQ(to_string(mapped), "[2001:db8:1234:5678:11:2233:4455:6677]:32853");
}

TEST(ServerIpv6, PairBesideTheIpv4One) {
  const auto both = parse_options({"--primary", "192.0.2.1", "--primary", "2001:db8::1",
                                   "--alternate", "2001:db8::2"});
  ASSERT_EQ(both.outcome, ParseOutcome::Run) << both.message;
  EXPECT_EQ(both.options.alternate, 0u);  // IPv4 on one address, IPv6 on two
  EXPECT_EQ(both.options.primary6, parse_ipv6("2001:db8::1"));
  EXPECT_EQ(both.options.alternate6, parse_ipv6("2001:db8::2"));

  const std::vector<std::vector<std::string>> refused = {
      {"--primary", "2001:db8::1"},  // the dialect and TCP want IPv4
      {"--primary", "192.0.2.1", "--alternate", "2001:db8::2"},
      {"--primary", "192.0.2.1", "--primary", "2001:db8::1", "--alternate", "2001:db8::1"},
      {"--primary", "192.0.2.1", "--primary", "2001:db8::1", "--alternate", "::1"},
      {"--primary", "192.0.2.1", "--primary", "::"},
  };
  for (const auto& arguments : refused) {
    EXPECT_EQ(parse_options(arguments).outcome, ParseOutcome::Error) << arguments.back();
  }
}

}  // namespace
}  // namespace stunc_server
