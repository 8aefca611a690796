// Received datagrams of both framings: which one a datagram is, how its
// padded attributes are walked, and the addresses a standard server gives.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "codec/stun_codec.h"
#include "module/stun_context.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The IPv4 response of RFC 5769 (section 2.2): SOFTWARE of 11 bytes and its
// padding, XOR-MAPPED-ADDRESS 192.0.2.1:32853, MESSAGE-INTEGRITY, FINGERPRINT.
const Bytes kRfc5769Response = {
    0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34,
    0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74,
    0x20, 0x76, 0x65, 0x63, 0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01,
    0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43, 0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99,
    0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9, 0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b,
    0xe7, 0xd7, 0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96};

struct Received {
    Bytes msg;
    STUN_MSG_INFO info{};
};

Received Receive(Bytes wire, uint32_t orderInForce)
{
    gSTUN_ulNetworkOrder = orderInForce;
    Received r;
    r.msg = std::move(wire);
    STUN_DecodeReceivedDatagram(r.msg.data(), static_cast<uint32_t>(r.msg.size()), &r.info);
    gSTUN_ulNetworkOrder = 1;
    return r;
}

uint32_t Ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    const uint8_t bytes[4] = {a, b, c, d};
    uint32_t v;
    std::memcpy(&v, bytes, 4);
    return v;
}

TEST(Framing, TheSizeTellsTheFramingApart)
{
    const struct {
        const char *what;
        Bytes wire;
        uint32_t order;
        uint32_t framing;
        uint32_t wireOrder;
        uint16_t length;  // as held after receipt: header included
    } cases[] = {
        {"dialect, network order", {0x01, 0x01, 0x00, 0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                    0, 0, 0, 0x00, 0x01, 0x00, 0x08, 0, 1, 0, 1, 1, 2, 3, 4},
         1, STUN_FRAMING_DIALECT, 1, 32},
        {"dialect, low byte first", {0x01, 0x01, 0x20, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                     0, 0, 0, 0x01, 0x00, 0x08, 0x00, 0, 1, 1, 0, 1, 2, 3, 4},
         0, STUN_FRAMING_DIALECT, 0, 32},
        {"standard", {0x01, 0x01, 0x00, 0x0c, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                      0x00, 0x01, 0x00, 0x08, 0, 1, 0, 1, 1, 2, 3, 4},
         1, STUN_FRAMING_STANDARD, 1, 32},
        // Standard servers speak network order whatever the library's order.
        {"standard while low byte first", {0x01, 0x01, 0x00, 0x0c, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                           0, 0, 0, 0, 0, 0x00, 0x01, 0x00, 0x08, 0, 1, 0, 1, 1,
                                           2, 3, 4},
         0, STUN_FRAMING_STANDARD, 1, 32},
        // A length that fits neither is read as the dialect reads it, bounded
        // by the bytes that came.
        {"neither", {0x01, 0x01, 0x00, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         1, STUN_FRAMING_DIALECT, 1, 64},
        // Not a multiple of four, or the type's top bits set: not standard.
        {"odd standard length", {0x01, 0x01, 0x00, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                 0, 0, 0, 0, 0},
         1, STUN_FRAMING_DIALECT, 1, 2},
        {"type with top bits", {0xC1, 0x01, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                0, 0, 0},
         1, STUN_FRAMING_DIALECT, 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Received r = Receive(c.wire, c.order);
        EXPECT_EQ(r.info.ulFraming, c.framing);
        EXPECT_EQ(r.info.ulWireOrder, c.wireOrder);
        EXPECT_EQ(r.info.ulBytes, c.wire.size());
        EXPECT_EQ(STUN_GetMsgLength(r.msg.data()), c.length);
    }
}

// Padding is stepped over, the XOR-ed address decoded with the cookie, and
// what follows the padded SOFTWARE found.
TEST(Framing, Rfc5769ResponseIsWalkedAndItsAddressRead)
{
    Received r = Receive(kRfc5769Response, 1);
    ASSERT_EQ(r.info.ulFraming, STUN_FRAMING_STANDARD);

    std::vector<uint16_t> types;
    for (uint8_t *a = STUN_GetNextAttribute(r.msg.data(), nullptr, &r.info); a != nullptr;
         a = STUN_GetNextAttribute(r.msg.data(), a, &r.info)) {
        types.push_back(STUN_AttrType(a, &r.info));
    }
    EXPECT_EQ(types, (std::vector<uint16_t>{0x8022, 0x0020, 0x0008, 0x8028}));

    STUN_ADDRESS_ATTR mapped{};
    ASSERT_TRUE(STUN_ReadMappedAddress(r.msg.data(), &r.info, &mapped));
    EXPECT_EQ(mapped.usPort, 32853);
    EXPECT_EQ(mapped.ulAddress, Ipv4(192, 0, 2, 1));

    // The dialect pads nothing: the same bytes read as the dialect lose
    // their way after SOFTWARE and never find the address.
    STUN_MSG_INFO dialect = r.info;
    dialect.ulFraming = STUN_FRAMING_DIALECT;
    EXPECT_FALSE(STUN_ReadMappedAddress(r.msg.data(), &dialect, &mapped));
}

// XOR-MAPPED-ADDRESS wins over MAPPED-ADDRESS (a NAT may have rewritten
// that), OTHER-ADDRESS stands in for CHANGED-ADDRESS; neither is read from
// a message of the dialect.
TEST(Framing, StandardAddressesAndTheirFallbacks)
{
    const Bytes header = {0x01, 0x01, 0x00, 0x24, 0x21, 0x12, 0xa4, 0x42, 9, 9, 9, 9,
                          9,    9,    9,    9,    9,    9,    9,    9};
    const Bytes mapped = {0x00, 0x01, 0x00, 0x08, 0, 1, 0x0D, 0x96, 10, 0, 0, 1};
    // 203.0.113.1:40000 XOR-ed with the cookie.
    const Bytes xorMapped = {0x00, 0x20, 0x00, 0x08, 0,    1,   0x9C ^ 0x21,
                             0x40 ^ 0x12, 203 ^ 0x21, 0 ^ 0x12, 113 ^ 0xa4, 1 ^ 0x42};
    const Bytes other = {0x80, 0x2c, 0x00, 0x08, 0, 1, 0x0D, 0x97, 203, 0, 113, 11};
    Bytes wire = header;
    for (const Bytes *a : {&mapped, &xorMapped, &other}) {
        wire.insert(wire.end(), a->begin(), a->end());
    }
    Received r = Receive(wire, 1);
    ASSERT_EQ(r.info.ulFraming, STUN_FRAMING_STANDARD);

    STUN_ADDRESS_ATTR a{};
    ASSERT_TRUE(STUN_ReadMappedAddress(r.msg.data(), &r.info, &a));
    EXPECT_EQ(a.usPort, 40000);
    EXPECT_EQ(a.ulAddress, Ipv4(203, 0, 113, 1));
    ASSERT_TRUE(STUN_ReadChangedAddress(r.msg.data(), &r.info, &a));
    EXPECT_EQ(a.usPort, 3479);
    EXPECT_EQ(a.ulAddress, Ipv4(203, 0, 113, 11));

    STUN_MSG_INFO dialect = r.info;
    dialect.ulFraming = STUN_FRAMING_DIALECT;
    ASSERT_TRUE(STUN_ReadMappedAddress(r.msg.data(), &dialect, &a));
    EXPECT_EQ(a.ulAddress, Ipv4(10, 0, 0, 1)) << "the dialect has no XOR-ed address";
    EXPECT_FALSE(STUN_ReadChangedAddress(r.msg.data(), &dialect, &a));
}

// The standard header counts the attributes only and is always network
// order; the bytes to send are the same either way.
TEST(Framing, HeaderForTheWireInEitherFraming)
{
    const uint8_t tid[16] = {};
    for (uint32_t order : {0u, 1u}) {
        SCOPED_TRACE(order);
        gSTUN_ulNetworkOrder = order;
        uint8_t msg[32] = {};
        STUN_InitMsgHeader(msg, STUN_BINDING_REQUEST, tid);
        STUN_SetMsgLength(msg, 28);
        EXPECT_EQ(STUN_EncodeHeaderForWire(msg, STUN_FRAMING_STANDARD), 28);
        EXPECT_EQ(Bytes(msg, msg + 4), (Bytes{0x00, 0x01, 0x00, 0x08}));
    }
    gSTUN_ulNetworkOrder = 1;
}

}  // namespace
