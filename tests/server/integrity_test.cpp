// The server's MESSAGE-INTEGRITY against the dialect's examples. The
// expected digests were computed apart from this code (HMAC-SHA1 of the
// digest input written out byte by byte, then masked).
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <vector>

#include "dialect.h"
#include "integrity.h"

namespace stunc_server {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Gives the ID bytes 00 to 0F. The digest covers the ID, so it has to stay fixed for the expected
// digests below to hold.
TransactionId counting_id() {
  TransactionId id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i);
  return id;
}

// Runs from 0x10 to 0x23. The digests in kExamples and in the header-only test depend on these
// bytes.
std::array<std::uint8_t, 20> test_key() {
  std::array<std::uint8_t, 20> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x10 + i);
  return key;
}

// Takes the 20-byte value of the attribute that starts at offset, past its 4 bytes of type and
// length: offset 28 gives bytes 32 to 51. The message must reach at least offset + 24.
Bytes value_of(const Bytes& message, std::size_t offset) {
  return Bytes(message.begin() + static_cast<long>(offset) + 4,
               message.begin() + static_cast<long>(offset) + 24);
}

TEST(ServerIntegrity, HmacSha1MatchesRfc2202) {
  const std::array<std::uint8_t, 20> key = {0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b,
                                            0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b,
                                            0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b};
  const std::uint8_t data[] = {'H', 'i', ' ', 'T', 'h', 'e', 'r', 'e'};
  const Digest digest = hmac_sha1(key.data(), data, sizeof data);
  EXPECT_EQ(to_hex(digest.data(), digest.size()), "b617318655057264e28bc0b6fb378c8ef146be00");
}

TEST(ServerIntegrity, ReadyKeyAgreesWithOneShotHmacForEveryKeyAndSplit) {
  // OpenSSL's one-shot HMAC is the oracle; keys beyond the 64-byte block
  // are hashed first, and the message may be split anywhere.
  for (const std::size_t key_size : {1u, 20u, 64u, 65u, 100u}) {
    // Stepping by 7 modulo 256 gives distinct bytes within each key, so a misplaced byte changes
    // the digest. Sizes 64 and 65 stand on either side of the block limit.
    Bytes key(key_size);
    for (std::size_t i = 0; i < key_size; ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    const HmacKey ready = make_hmac_key(key.data(), key.size());
    // A SHA-1 block has room for 55 message bytes beside the padding byte and the 8-byte length,
    // so 56 needs one block more. The inner hash puts a 64-byte key block in front, which leaves
    // that boundary where it is.
    for (const std::size_t size : {0u, 20u, 55u, 56u, 64u, 200u}) {
      Bytes data(size);
      for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i ^ key_size);
      Digest expected{};
      unsigned length = 0;
      ASSERT_NE(HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data.data(), size,
                     expected.data(), &length),
                nullptr);
      // Size 55 is split as 0 + 55, 27 + 28 and 55 + 0, so either part may be empty; the digest
      // must not depend on the cut.
      for (const std::size_t split : {std::size_t{0}, size / 2, size}) {
        EXPECT_EQ(hmac_sha1(ready, data.data(), split, data.data() + split, size - split),
                  expected)
            << key_size << " " << size << " " << split;
      }
    }
  }
}

TEST(ServerIntegrity, MaskConstants) {
  EXPECT_EQ(kMaskModulus, 17u);
  EXPECT_EQ(kMaskDefault, 0x3C);
  // Without an attribute there is no length field to take the mask from, so the default must come
  // out rather than 0 mod 17 = 0.
  const Bytes header_only(20, 0);
  EXPECT_EQ(mask_byte(header_only.data(), header_only.size()), 0x3C);
  // USERNAME length field under network order: 00 04, read low byte first
  // 0x0400 = 1024, 1024 mod 17 = 4.
  Bytes with_username(28, 0);
  with_username[22] = 0x00;
  with_username[23] = 0x04;
  EXPECT_EQ(mask_byte(with_username.data(), with_username.size()), 4);
  // Since 256 mod 17 is 1, a 16-bit value and its byte-swapped form leave the same remainder, that
  // of the sum of the two bytes. Here the sum is 4 + 0; further down it is 0x2C + 0x01 = 45, and
  // 45 mod 17 = 11.
  with_username[22] = 0x04;
  with_username[23] = 0x00;
  EXPECT_EQ(mask_byte(with_username.data(), with_username.size()), 4);
  with_username[22] = 0x2C;
  with_username[23] = 0x01;  // 300 mod 17 = 11
  EXPECT_EQ(mask_byte(with_username.data(), with_username.size()), 11);
}

// The flag tells whether RESPONSE-ADDRESS precedes USERNAME, which adds 12 bytes and moves the
// integrity attribute from offset 28 to 40.
struct Example {
  Order order;
  bool response_address;
  Bytes digest;
};

// A bare Binding Request made 52 bytes (USERNAME at 20, MI at 28), and one
// with RESPONSE-ADDRESS 192.0.2.1:3478 made 64 bytes; both orders.
const Example kExamples[] = {
    {Order::Network, false,
     {0x2F, 0x6F, 0xD3, 0xC1, 0x15, 0x85, 0xF2, 0x6A, 0xCD, 0xF7,
      0x4B, 0x8A, 0xC7, 0xDB, 0xCF, 0xA3, 0xA4, 0x30, 0xEF, 0xD7}},
    {Order::Lsb, false,
     {0xE0, 0xA7, 0x59, 0xE1, 0x63, 0x7D, 0xC3, 0xE8, 0xC2, 0xDF,
      0x7A, 0xF5, 0x86, 0xC3, 0xF9, 0xB1, 0x00, 0x1B, 0x3B, 0x62}},
    {Order::Network, true,
     {0x5D, 0xF1, 0x8F, 0xE9, 0x47, 0x80, 0xC6, 0xF2, 0x04, 0x63,
      0x2E, 0x14, 0xE6, 0x6B, 0xB1, 0xF2, 0x31, 0x60, 0xB1, 0xB4}},
    {Order::Lsb, true,
     {0xEA, 0x5A, 0x19, 0xA2, 0x82, 0xED, 0x6E, 0xBE, 0x14, 0xE8,
      0x70, 0xDC, 0x29, 0xA4, 0x1F, 0xE0, 0xDC, 0xF8, 0x75, 0xF6}},
};

// Compares each digest with a fixed value, then feeds the same bytes to parse and check_integrity.
// The fixed value is needed because a mistake shared by builder and checker would pass the second
// step.
TEST(ServerIntegrity, SignedRequestExamplesInBothOrders) {
  const auto key = test_key();
  for (const Example& example : kExamples) {
    Builder builder(example.order, msg::kBindingRequest, counting_id());
    if (example.response_address) {
      builder.add_address(attr::kResponseAddress, Endpoint{0xC0000201, 3478});
    }
    builder.add_u32(attr::kUsername, 0x01020304);
    builder.add_integrity(key.data());
    const Bytes& bytes = builder.bytes();
    const std::size_t expected_size = example.response_address ? 64 : 52;
    ASSERT_EQ(bytes.size(), expected_size);
    EXPECT_EQ(value_of(bytes, expected_size - 24), example.digest)
        << order_name(example.order) << " response_address=" << example.response_address;
    // The wire header still says the whole length, in the wire order.
    EXPECT_EQ(get16(bytes.data() + 2, example.order), expected_size);

    const auto parsed = parse(bytes.data(), bytes.size());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(check_integrity(bytes.data(), *parsed, key.data()), IntegrityResult::Good);
  }
}

// The worked example of docs/dialect.md (password 01 .. 14, transaction ID
// 00 .. 0F, user name 0x11223344), produced by the library's own encoder:
// the two independent implementations agree byte for byte.
TEST(ServerIntegrity, AgreesWithTheDialectDocumentExample) {
  std::array<std::uint8_t, 20> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i + 1);
  // Both arrays hold the ID in bytes 4 to 19, USERNAME in 20 to 27 and the integrity attribute
  // from 28. Types, lengths and the user name swap their bytes between the orders, as 00 34 and 34
  // 00 for the length 52, while the ID does not.
  const Bytes network = {0x00, 0x01, 0x00, 0x34, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                         0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x00, 0x06,
                         0x00, 0x04, 0x11, 0x22, 0x33, 0x44, 0x00, 0x08, 0x00, 0x14, 0x75,
                         0x13, 0x7f, 0xd6, 0x45, 0x74, 0x25, 0xb4, 0x3f, 0xf0, 0x90, 0x2e,
                         0x2c, 0x22, 0x11, 0xe2, 0x8c, 0x24, 0xbd, 0xf1};
  const Bytes lsb = {0x01, 0x00, 0x34, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                     0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x06, 0x00,
                     0x04, 0x00, 0x44, 0x33, 0x22, 0x11, 0x08, 0x00, 0x14, 0x00, 0x3d,
                     0xd5, 0xd8, 0x8a, 0x7a, 0xcb, 0x5d, 0xbe, 0x4a, 0x0a, 0x22, 0xcf,
                     0x0d, 0x94, 0x68, 0x4a, 0x95, 0x95, 0xda, 0x04};
  for (const Order order : {Order::Network, Order::Lsb}) {
    Builder builder(order, msg::kBindingRequest, counting_id());
    builder.add_u32(attr::kUsername, 0x11223344);
    builder.add_integrity(key.data());
    EXPECT_EQ(builder.bytes(), order == Order::Network ? network : lsb) << order_name(order);
  }
}

// The integrity attribute follows the header directly, so its offset is 20. In kExamples the two
// orders give different digests; with no attribute in front they give the same one.
TEST(ServerIntegrity, HeaderOnlyInputUsesTheDefaultMask) {
  const auto key = test_key();
  Builder builder(Order::Lsb, msg::kBindingResponse, counting_id());
  builder.add_integrity(key.data());
  const Bytes expected = {0x80, 0x60, 0xF8, 0x41, 0x9E, 0xF2, 0x3B, 0xE5, 0x2D, 0xE2,
                          0x14, 0xC2, 0x20, 0x3A, 0x93, 0x0F, 0x7C, 0x9F, 0xD0, 0x9C};
  EXPECT_EQ(value_of(builder.bytes(), 20), expected);
  // The same digest whatever the wire order, since the input form is one.
  Builder network(Order::Network, msg::kBindingResponse, counting_id());
  network.add_integrity(key.data());
  EXPECT_EQ(value_of(network.bytes(), 20), expected);
}

// Flips the lowest bit of one byte at a time, through the ID, the attribute headers, the values
// and the digest itself. The loop starts at 4, behind the header's type and length.
TEST(ServerIntegrity, AnyChangedByteOrKeyFailsTheCheck) {
  const auto key = test_key();
  Builder builder(Order::Network, msg::kBindingRequest, counting_id());
  builder.add_address(attr::kResponseAddress, Endpoint{0xC0000201, 3478});
  builder.add_u32(attr::kUsername, 7);
  builder.add_integrity(key.data());
  const Bytes original = builder.bytes();
  for (std::size_t i = 4; i < original.size(); ++i) {
    Bytes changed = original;
    changed[i] ^= 0x01;
    const auto parsed = parse(changed.data(), changed.size());
    if (!parsed) continue;  // a changed length field no longer parses
    // Only Good is ruled out, since the reason varies: turning the type 00 08 at bytes 40 and 41
    // into 00 09 leaves no integrity attribute to compare.
    EXPECT_NE(check_integrity(changed.data(), *parsed, key.data()), IntegrityResult::Good)
        << "byte " << i;
  }
  auto other_key = key;
  other_key[0] ^= 1;
  const auto parsed = parse(original.data(), original.size());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(check_integrity(original.data(), *parsed, other_key.data()),
            IntegrityResult::BadDigest);
}

// Both messages pass parse, so the refusal must come from check_integrity, which gives each case a
// result of its own.
TEST(ServerIntegrity, MissingOrNotLastFails) {
  const auto key = test_key();
  Builder plain(Order::Lsb, msg::kBindingRequest, counting_id());
  plain.add_u32(attr::kUsername, 7);
  auto parsed = parse(plain.bytes().data(), plain.bytes().size());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(check_integrity(plain.bytes().data(), *parsed, key.data()), IntegrityResult::Missing);

  Builder not_last(Order::Lsb, msg::kBindingRequest, counting_id());
  not_last.add_u32(attr::kUsername, 7);
  not_last.add_integrity(key.data());
  // The 8 bytes added here lie behind the integrity attribute and outside what it covers, which is
  // why its position alone must fail the check.
  not_last.add_u32(attr::kChangeRequest, 0);
  parsed = parse(not_last.bytes().data(), not_last.bytes().size());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(check_integrity(not_last.bytes().data(), *parsed, key.data()),
            IntegrityResult::NotLast);
}

// The digest is taken over another form of the message than the wire bytes, and building that form
// must not alter the caller's buffer. The builder's own bytes serve as the untouched reference.
TEST(ServerIntegrity, CheckLeavesTheBytesAsTheyWere) {
  const auto key = test_key();
  Builder builder(Order::Network, msg::kBindingRequest, counting_id());
  builder.add_u32(attr::kUsername, 7);
  builder.add_integrity(key.data());
  const Bytes before = builder.bytes();
  const auto parsed = parse(before.data(), before.size());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(check_integrity(before.data(), *parsed, key.data()), IntegrityResult::Good);
  EXPECT_EQ(before, builder.bytes());
}

}  // namespace
}  // namespace stunc_server
