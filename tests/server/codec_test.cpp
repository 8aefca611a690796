// The server's codec against the dialect's byte examples, in both orders.
#include <gtest/gtest.h>

#include <vector>

#include "dialect.h"

namespace stunc_server {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Gives sixteen different bytes, 0 to 15, so an id that is shifted, cut or reversed cannot compare
// equal to the right one.
TransactionId counting_id() {
  TransactionId id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i);
  return id;
}

// Copies everything from offset from to the end. Callers pass 20 to skip the message header, or 24
// to skip the header of the first attribute as well; from must not exceed the size.
Bytes tail(const Bytes& bytes, std::size_t from) { return Bytes(bytes.begin() + from, bytes.end()); }

TEST(ServerCodec, NewMessageHoldsTypeLength20AndTransactionId) {
  Builder network(Order::Network, msg::kBindingRequest, counting_id());
  const Bytes& n = network.bytes();
  ASSERT_EQ(n.size(), 20u);
  EXPECT_EQ(Bytes(n.begin(), n.begin() + 4), (Bytes{0x00, 0x01, 0x00, 0x14}));
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(n[4 + i], i);

  // Only the 16-bit type and length fields swap their bytes: length 20 is 00 14 in network order
  // and 14 00 here.
  Builder lsb(Order::Lsb, msg::kBindingRequest, counting_id());
  EXPECT_EQ(Bytes(lsb.bytes().begin(), lsb.bytes().begin() + 4), (Bytes{0x01, 0x00, 0x14, 0x00}));
}

TEST(ServerCodec, ResponseAddressBytesInNetworkOrder) {
  Builder builder(Order::Network, msg::kBindingRequest, counting_id());
  builder.add_address(attr::kResponseAddress, Endpoint{0xC0000201, 3478});
  EXPECT_EQ(tail(builder.bytes(), 20),
            (Bytes{0x00, 0x02, 0x00, 0x08, 0x00, 0x01, 0x0D, 0x96, 0xC0, 0x00, 0x02, 0x01}));
  // 32 bytes: the header bytes 00 01 00 20.
  EXPECT_EQ(Bytes(builder.bytes().begin(), builder.bytes().begin() + 4),
            (Bytes{0x00, 0x01, 0x00, 0x20}));
}

TEST(ServerCodec, ResponseAddressBytesLeastSignificantFirst) {
  Builder builder(Order::Lsb, msg::kBindingRequest, counting_id());
  builder.add_address(attr::kResponseAddress, Endpoint{0xC0000201, 3478});
  EXPECT_EQ(tail(builder.bytes(), 20),
            (Bytes{0x02, 0x00, 0x08, 0x00, 0x00, 0x01, 0x96, 0x0D, 0xC0, 0x00, 0x02, 0x01}));
  // Adding an attribute also rewrites the header length in the message's own order: 20 + 12 = 32,
  // stored as 20 00.
  EXPECT_EQ(Bytes(builder.bytes().begin(), builder.bytes().begin() + 4),
            (Bytes{0x01, 0x00, 0x20, 0x00}));
}

// Round trip from Builder through parse: one set of values is written in each order and must read
// back the same. The value readers need the order passed in, because an attribute found in the
// message is decoded only when it is read.
TEST(ServerCodec, ParsesBothOrdersOfTheSameRequest) {
  for (const Order order : {Order::Network, Order::Lsb}) {
    Builder builder(order, msg::kBindingRequest, counting_id());
    builder.add_address(attr::kResponseAddress, Endpoint{0xC0000201, 3478});
    builder.add_u32(attr::kChangeRequest, 6);
    builder.add_u32(attr::kUsername, 0x01020304);
    const Bytes bytes = builder.bytes();
    ParseError error = ParseError::None;
    const auto message = parse(bytes.data(), bytes.size(), &error);
    ASSERT_TRUE(message) << parse_error_name(error);
    EXPECT_EQ(message->order, order);
    EXPECT_EQ(message->type, msg::kBindingRequest);
    EXPECT_EQ(message->length, 48);  // 20 + 12 + 8 + 8
    EXPECT_EQ(message->transaction_id, counting_id());
    ASSERT_EQ(message->attributes.size(), 3u);
    EXPECT_EQ(*address_value(*message->find(attr::kResponseAddress), order),
              (Endpoint{0xC0000201, 3478}));
    EXPECT_EQ(*u32_value(*message->find(attr::kChangeRequest), order), 6u);
    EXPECT_EQ(*u32_value(*message->find(attr::kUsername), order), 0x01020304u);
  }
}

// Type 0x0101 has the same two bytes in both orders, so the type cannot tell them apart and the
// length has to. Here 00 2C is 44 in network order, the size of the buffer, while read the other
// way it would be 11264.
TEST(ServerCodec, BindingResponseHeaderDecodesInBothOrders) {
  Bytes network(44, 0);
  network[0] = 0x01; network[1] = 0x01; network[2] = 0x00; network[3] = 0x2C;
  Bytes lsb = network;
  lsb[2] = 0x2C; lsb[3] = 0x00;
  // Two attributes of 8-byte values in each order, so that both parse.
  const Bytes attr_n = {0x00, 0x01, 0x00, 0x08, 0, 1, 0x0D, 0x96, 127, 0, 0, 1};
  const Bytes attr_l = {0x01, 0x00, 0x08, 0x00, 0, 1, 0x96, 0x0D, 127, 0, 0, 1};
  // The attributes are 12 bytes each, so they start at 20 and 32 and end at 44, exactly the header
  // length.
  std::copy(attr_n.begin(), attr_n.end(), network.begin() + 20);
  std::copy(attr_n.begin(), attr_n.end(), network.begin() + 32);
  std::copy(attr_l.begin(), attr_l.end(), lsb.begin() + 20);
  std::copy(attr_l.begin(), attr_l.end(), lsb.begin() + 32);
  const auto n = parse(network.data(), network.size());
  const auto l = parse(lsb.data(), lsb.size());
  ASSERT_TRUE(n);
  ASSERT_TRUE(l);
  EXPECT_EQ(n->order, Order::Network);
  EXPECT_EQ(l->order, Order::Lsb);
  EXPECT_EQ(n->type, 0x0101);
  EXPECT_EQ(l->type, 0x0101);
  EXPECT_EQ(n->length, 44);
  EXPECT_EQ(l->length, 44);
  EXPECT_EQ(*address_value(n->attributes[0], n->order), (Endpoint{0x7F000001, 3478}));
  EXPECT_EQ(*address_value(l->attributes[1], l->order), (Endpoint{0x7F000001, 3478}));
}

// Unlike an address, the whole error value follows the message order: code and sub-code are 16-bit
// fields and extra is a 32-bit one. Code 400 is 0x0190, so it is written 01 90 in network order
// and 90 01 in the other.
TEST(ServerCodec, ErrorCodeLayoutInBothOrders) {
  Builder network(Order::Network, msg::kBindingErrorResponse, counting_id());
  network.add_error(ErrorCode{400, 2, 0x11223344});
  EXPECT_EQ(tail(network.bytes(), 20),
            (Bytes{0x00, 0x09, 0x00, 0x08, 0x01, 0x90, 0x00, 0x02, 0x11, 0x22, 0x33, 0x44}));
  Builder lsb(Order::Lsb, msg::kBindingErrorResponse, counting_id());
  lsb.add_error(ErrorCode{400, 2, 0x11223344});
  EXPECT_EQ(tail(lsb.bytes(), 20),
            (Bytes{0x09, 0x00, 0x08, 0x00, 0x90, 0x01, 0x02, 0x00, 0x44, 0x33, 0x22, 0x11}));
  EXPECT_EQ(Bytes(lsb.bytes().begin(), lsb.bytes().begin() + 4), (Bytes{0x11, 0x01, 0x20, 0x00}));
  const auto parsed = parse(lsb.bytes().data(), lsb.bytes().size());
  ASSERT_TRUE(parsed);
  const auto error = error_value(*parsed->find(attr::kErrorCode), parsed->order);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, 400);
  EXPECT_EQ(error->sub_code, 2);
  EXPECT_EQ(error->extra, 0x11223344u);
}

// Byte strings are copied as given in either order, whereas add_u32 and add_address convert
// numbers. Passing such a value through a number conversion would reverse it in one of the two
// orders.
TEST(ServerCodec, PasswordAndIntegrityValuesAreByteStrings) {
  const std::uint8_t value[4] = {1, 2, 3, 4};
  Builder network(Order::Network, msg::kSharedSecretResponse, counting_id());
  network.add_bytes(attr::kPassword, value, 4);
  Builder lsb(Order::Lsb, msg::kSharedSecretResponse, counting_id());
  lsb.add_bytes(attr::kPassword, value, 4);
  EXPECT_EQ(tail(network.bytes(), 24), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(tail(lsb.bytes(), 24), (Bytes{1, 2, 3, 4}));
}

// find must return the earliest match, so a repeated attribute later in the message cannot replace
// the value of the first.
TEST(ServerCodec, FirstOfTwoAttributesOfOneTypeWins) {
  Builder builder(Order::Network, msg::kBindingResponse, counting_id());
  builder.add_address(attr::kMappedAddress, Endpoint{1, 1});
  builder.add_address(attr::kMappedAddress, Endpoint{2, 2});
  const auto parsed = parse(builder.bytes().data(), builder.bytes().size());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*address_value(*parsed->find(attr::kMappedAddress), parsed->order), (Endpoint{1, 1}));
}

// An attribute without a value is still listed and takes only its four header bytes. The first one
// starts at 20, so the next starts at 24; offset therefore counts from the start of the message to
// the attribute's header, not to its value.
TEST(ServerCodec, ZeroLengthAttributeIsSteppedOverByFourBytes) {
  Builder builder(Order::Network, msg::kBindingRequest, counting_id());
  builder.add_bytes(42, nullptr, 0);
  builder.add_u32(attr::kChangeRequest, 2);
  const auto parsed = parse(builder.bytes().data(), builder.bytes().size());
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->attributes.size(), 2u);
  EXPECT_EQ(parsed->attributes[1].offset, 24u);
}

// The header length, not the received size, bounds the attribute walk. Here it says 20, so the
// walk ends before the three extra bytes, which would otherwise be taken for a broken attribute.
// find then returns null, which callers must check before using the result.
TEST(ServerCodec, BytesAfterTheHeaderLengthAreIgnored) {
  Builder builder(Order::Network, msg::kBindingRequest, counting_id());
  Bytes bytes = builder.bytes();
  bytes.insert(bytes.end(), {0xFF, 0xFF, 0xFF});  // garbage past the length
  const auto parsed = parse(bytes.data(), bytes.size());
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->attributes.empty());
  EXPECT_EQ(parsed->find(attr::kChangeRequest), nullptr);
}

// Each case breaks one rule and checks the reported reason too. The base message is 28 bytes: a
// 20-byte header, a four-byte attribute header at 20 and a four-byte value at 24.
TEST(ServerCodec, RejectsShortAndLyingMessages) {
  ParseError error = ParseError::None;
  const Bytes short_bytes(19, 0);
  EXPECT_FALSE(parse(short_bytes.data(), short_bytes.size(), &error));
  EXPECT_EQ(error, ParseError::TooShort);

  Builder builder(Order::Network, msg::kBindingRequest, counting_id());
  builder.add_u32(attr::kChangeRequest, 6);
  Bytes bytes = builder.bytes();
  // Length claims more than was received.
  EXPECT_FALSE(parse(bytes.data(), bytes.size() - 1, &error));
  EXPECT_EQ(error, ParseError::BadLength);
  // Length below the header.
  Bytes low = bytes;
  // The low byte of the length becomes 16, less than the 20 bytes the header itself takes.
  low[3] = 0x10;
  EXPECT_FALSE(parse(low.data(), low.size(), &error));
  EXPECT_EQ(error, ParseError::BadLength);
  // Attribute value reaching beyond the header length.
  Bytes truncated = bytes;
  // Byte 23 is the low byte of the attribute's length. A value of five bytes from 24 would end at
  // 29, one past the message's 28.
  truncated[23] = 0x05;
  EXPECT_FALSE(parse(truncated.data(), truncated.size(), &error));
  EXPECT_EQ(error, ParseError::TruncatedAttribute);
  // A partial attribute header at the end.
  Bytes partial = builder.bytes();
  // With length 26 the attribute's header at 20 to 23 still fits, but its four-byte value would
  // end at 28. All 28 bytes were received, so only the walk over the attributes can notice this.
  partial[3] = 26;
  EXPECT_FALSE(parse(partial.data(), partial.size(), &error));
  EXPECT_EQ(error, ParseError::TruncatedAttribute);
}

TEST(ServerCodec, OrderIsDetectedFromTheTypeBytes) {
  const Bytes network = {0x00, 0x01, 0x00, 0x14};
  const Bytes lsb = {0x01, 0x00, 0x14, 0x00};
  const Bytes secret = {0x02, 0x00, 0x14, 0x00};
  EXPECT_EQ(detect_order(network.data(), 20), Order::Network);
  EXPECT_EQ(detect_order(lsb.data(), 20), Order::Lsb);
  EXPECT_EQ(detect_order(secret.data(), 20), Order::Lsb);
}

TEST(ServerCodec, EndpointText) {
  EXPECT_EQ(to_string(Endpoint{0xC0000201, 3478}), "192.0.2.1:3478");
  EXPECT_EQ(*parse_ipv4("127.0.0.2"), 0x7F000002u);
  // Three parts are not accepted as a short form of an address.
  EXPECT_FALSE(parse_ipv4("127.0.0"));
}

}  // namespace
}  // namespace stunc_server
