// The message codec: both wire orders, the walks and their bounds.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "codec/stun_codec.h"
#include "log_capture.h"
#include "module/stun_context.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Sixteen different bytes, so a swapped or shifted id would not compare equal.
const uint8_t kTid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Fills the record as the encoder wants it: numbers in host order, the address as bytes already in
// sending order. The length 8 counts the value only (unused byte, family, port, address); with
// type and length the attribute takes 12.
STUN_ADDRESS_ATTR ResponseAddress(uint16_t port, const uint8_t ip[4])
{
    STUN_ADDRESS_ATTR a{};
    a.usType = STUN_ATTR_RESPONSE_ADDRESS;
    a.usLength = 8;
    a.ucFamily = 1;
    a.usPort = port;
    std::memcpy(&a.ulAddress, ip, 4);
    return a;
}

Bytes Slice(const uint8_t *p, size_t n) { return Bytes(p, p + n); }

class Codec : public ::testing::Test {
protected:
    // The order is a global that tests change. Putting it back here works even when an ASSERT
    // leaves the test early.
    void TearDown() override { gSTUN_ulNetworkOrder = 1; }
    uint8_t msg[512] = {};
};

TEST_F(Codec, NewMessageThenAttributesGrowTheLength)
{
    STUN_InitMsgHeader(msg, STUN_BINDING_REQUEST, kTid);
    EXPECT_EQ(STUN_GetMsgType(msg), 0x0001);
    // The length held in memory includes the 20-byte header, so one address attribute brings it to
    // 20 + 12 = 32.
    EXPECT_EQ(STUN_GetMsgLength(msg), 20);
    EXPECT_EQ(0, std::memcmp(msg + 4, kTid, 16));

    const uint8_t ip[4] = {192, 0, 2, 1};
    STUN_ADDRESS_ATTR ra = ResponseAddress(3478, ip);
    ASSERT_EQ(STUN_AddAttribute(msg, &ra, 512), 1u);
    EXPECT_EQ(STUN_GetMsgLength(msg), 32);
}

// Same record in both orders: numbers swap, the address bytes do not.
TEST_F(Codec, AddressAttributeInBothOrders)
{
    const uint8_t ip[4] = {192, 0, 2, 1};
    const struct {
        uint32_t order;
        Bytes wire;
    } cases[] = {
        {1, {0x00, 0x02, 0x00, 0x08, 0x00, 0x01, 0x0D, 0x96, 0xC0, 0x00, 0x02, 0x01}},
        {0, {0x02, 0x00, 0x08, 0x00, 0x00, 0x01, 0x96, 0x0D, 0xC0, 0x00, 0x02, 0x01}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.order);
        gSTUN_ulNetworkOrder = c.order;
        STUN_InitMsgHeader(msg, STUN_BINDING_REQUEST, kTid);
        STUN_ADDRESS_ATTR ra = ResponseAddress(3478, ip);
        ASSERT_EQ(STUN_AddAttribute(msg, &ra, 512), 1u);
        EXPECT_EQ(Slice(msg + 20, 12), c.wire);

        STUN_MSG_INFO info{c.order, 32, STUN_FRAMING_DIALECT, 0, 0};
        uint8_t *attr = STUN_FindAttribute(msg, STUN_ATTR_RESPONSE_ADDRESS, &info);
        ASSERT_EQ(attr, msg + 20);
        STUN_ADDRESS_ATTR back{};
        STUN_DecodeAddressAttr(attr, &info, &back);
        EXPECT_EQ(back.usType, 2);
        EXPECT_EQ(back.usLength, 8);
        EXPECT_EQ(back.usPort, 3478);
        EXPECT_EQ(0, std::memcmp(&back.ulAddress, ip, 4));
    }
}

TEST_F(Codec, NumberAttributesAndErrorCodeUnderNetworkOrder)
{
    STUN_InitMsgHeader(msg, STUN_BINDING_REQUEST, kTid);
    STUN_U32_ATTR cr{STUN_ATTR_CHANGE_REQUEST, 4, 6};
    // On the wire 400 is 0x0190, so the value starts 01 90, followed by 00 02 for the second
    // number.
    STUN_ERROR_CODE_ATTR ec{STUN_ATTR_ERROR_CODE, 8, 400, 2, 0x01020304};
    ASSERT_EQ(STUN_AddAttribute(msg, &cr, 512), 1u);
    ASSERT_EQ(STUN_AddAttribute(msg, &ec, 512), 1u);
    EXPECT_EQ(Slice(msg + 20, 8), (Bytes{0, 3, 0, 4, 0, 0, 0, 6}));
    EXPECT_EQ(Slice(msg + 28, 12),
              (Bytes{0, 9, 0, 8, 0x01, 0x90, 0x00, 0x02, 0x01, 0x02, 0x03, 0x04}));

    uint8_t *e = STUN_FindAttribute(msg, STUN_ATTR_ERROR_CODE, nullptr);
    ASSERT_NE(e, nullptr);
    // The value starts 4 bytes in, behind type and length; its two shorts and one long are at
    // offsets 4, 6 and 8.
    EXPECT_EQ(STUN_DecodeShort(e + 4, 1), 400);
    EXPECT_EQ(STUN_DecodeShort(e + 6, 1), 2);
    EXPECT_EQ(STUN_DecodeLong(e + 8, 1), 0x01020304u);
}

TEST_F(Codec, CapacityIsAnExactBound)
{
    const uint8_t ip[4] = {192, 0, 2, 1};
    STUN_InitMsgHeader(msg, STUN_BINDING_REQUEST, kTid);
    STUN_ADDRESS_ATTR fits = ResponseAddress(3478, ip);
    // The header's 20 bytes and the attribute's 12 fill a capacity of 32 exactly. With 31, below,
    // the attribute is refused and the length stays 20.
    EXPECT_EQ(STUN_AddAttribute(msg, &fits, 32), 1u);

    STUN_InitMsgHeader(msg, STUN_BINDING_REQUEST, kTid);
    STUN_ADDRESS_ATTR tooBig = ResponseAddress(3478, ip);
    EXPECT_EQ(STUN_AddAttribute(msg, &tooBig, 31), 0u);
    EXPECT_EQ(STUN_GetMsgLength(msg), 20);
    // The record was encoded all the same, so it must not be appended twice.
    EXPECT_EQ(tooBig.usType, 0x0200);
}

TEST_F(Codec, UnknownTypesAreLoggedOnlyUnderNetworkOrder)
{
    for (uint16_t type : {uint16_t{0}, uint16_t{10}}) {
        for (uint32_t order : {1u, 0u}) {
            SCOPED_TRACE(::testing::Message() << "type " << type << " order " << order);
            // Declared inside the loops, so each type and order is checked with a capture of its
            // own.
            LogCapture log;
            gSTUN_ulNetworkOrder = order;
            STUN_InitMsgHeader(msg, STUN_BINDING_REQUEST, kTid);
            STUN_U32_ATTR a{type, 4, 0x11223344};
            EXPECT_EQ(STUN_AddAttribute(msg, &a, 512), 1u);
            // The attribute is appended in spite of the log line: 20 + 4 + 4 = 28.
            EXPECT_EQ(STUN_GetMsgLength(msg), 28);
            EXPECT_EQ(log.has("STUN_AddAttribute", "ERROR", "invalid attribute type"), order == 1);
            // The value of an unknown type is a byte string: never converted.
            EXPECT_EQ(Slice(msg + 24, 4), (Bytes{0x44, 0x33, 0x22, 0x11}));
        }
    }
}

TEST_F(Codec, WalksOnAnEmptyMessageFindNothing)
{
    STUN_InitMsgHeader(msg, STUN_BINDING_RESPONSE, kTid);
    EXPECT_EQ(STUN_FindAttribute(msg, STUN_ATTR_MAPPED_ADDRESS, nullptr), nullptr);
    EXPECT_EQ(STUN_GetNextAttribute(msg, nullptr, nullptr), nullptr);
}

TEST_F(Codec, FirstOfTwoWinsAndEmptyValuesAreSteppedOver)
{
    // Network order: [USERNAME len 0][MAPPED 1][MAPPED 2]
    Bytes m = {0x01, 0x01, 44, 0x00};
    m.insert(m.end(), kTid, kTid + 16);
    Bytes body = {0, 6, 0, 0,
                  0, 1, 0, 8, 0, 1, 0x11, 0x11, 10, 0, 0, 1,
                  0, 1, 0, 8, 0, 1, 0x22, 0x22, 10, 0, 0, 2};
    m.insert(m.end(), body.begin(), body.end());
    ASSERT_EQ(m.size(), 48u);
    STUN_SetMsgLength(m.data(), 48);
    STUN_MSG_INFO info{1, 48, STUN_FRAMING_DIALECT, 0, 0};

    uint8_t *first = STUN_GetNextAttribute(m.data(), nullptr, &info);
    ASSERT_EQ(first, m.data() + 20);
    EXPECT_EQ(STUN_GetNextAttribute(m.data(), first, &info), m.data() + 24);
    uint8_t *mapped = STUN_FindAttribute(m.data(), STUN_ATTR_MAPPED_ADDRESS, &info);
    ASSERT_EQ(mapped, m.data() + 24);
    EXPECT_EQ(STUN_DecodeShort(mapped + 6, 1), 0x1111);
}

// Nothing past the header's length, nor past the bytes received, is read.
TEST_F(Codec, WalksStopAtTheHeaderLengthAndTheReceivedBytes)
{
    Bytes m(64, 0);
    STUN_InitMsgHeader(m.data(), STUN_BINDING_RESPONSE, kTid);
    const Bytes mapped = {0, 1, 0, 8, 0, 1, 0x0D, 0x96, 192, 0, 2, 1};
    std::copy(mapped.begin(), mapped.end(), m.begin() + 32);   // lies after the length
    STUN_SetMsgLength(m.data(), 32);
    const Bytes other = {0, 4, 0, 8, 0, 1, 0x0D, 0x96, 192, 0, 2, 2};
    std::copy(other.begin(), other.end(), m.begin() + 20);
    STUN_MSG_INFO whole{1, 64, STUN_FRAMING_DIALECT, 0, 0};
    EXPECT_EQ(STUN_FindAttribute(m.data(), STUN_ATTR_MAPPED_ADDRESS, &whole), nullptr);

    // A header that claims more than arrived: the truncated attribute is not returned.
    STUN_SetMsgLength(m.data(), 44);
    STUN_MSG_INFO cut{1, 40, STUN_FRAMING_DIALECT, 0, 0};
    EXPECT_NE(STUN_FindAttribute(m.data(), STUN_ATTR_SOURCE_ADDRESS, &cut), nullptr);
    EXPECT_EQ(STUN_FindAttribute(m.data(), STUN_ATTR_MAPPED_ADDRESS, &cut), nullptr);

    // A value length that runs past the message ends the walk.
    m[22] = 0xFF;
    m[23] = 0xF0;
    EXPECT_EQ(STUN_GetNextAttribute(m.data(), nullptr, &whole), nullptr);
}

TEST_F(Codec, HeaderOnTheWireAndOnReceipt)
{
    const struct {
        uint32_t order;
        Bytes wire;
    } cases[] = {{1, {0x00, 0x01, 0x00, 0x20}}, {0, {0x01, 0x00, 0x20, 0x00}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.order);
        gSTUN_ulNetworkOrder = c.order;
        STUN_InitMsgHeader(msg, STUN_BINDING_REQUEST, kTid);
        STUN_SetMsgLength(msg, 32);
        // Returns the number of bytes to send and converts the header in place. 32 is 0x20, hence
        // 00 20 or 20 00.
        EXPECT_EQ(STUN_EncodeHeaderForWire(msg, STUN_FRAMING_DIALECT), 32);
        EXPECT_EQ(Slice(msg, 4), c.wire);
    }

    const struct {
        uint32_t order;
        Bytes wire;
    } received[] = {{1, {0x01, 0x01, 0x00, 0x2C}}, {0, {0x01, 0x01, 0x2C, 0x00}}};
    for (const auto &c : received) {
        SCOPED_TRACE(c.order);
        gSTUN_ulNetworkOrder = c.order;
        std::memcpy(msg, c.wire.data(), 4);
        // The type 0x0101 looks the same in both orders, so only the length bytes differ: 00 2C
        // and 2C 00 must both be read as 44.
        EXPECT_EQ(STUN_DecodeReceivedHeader(msg), c.order);
        EXPECT_EQ(STUN_GetMsgType(msg), 0x0101);
        EXPECT_EQ(STUN_GetMsgLength(msg), 44);
    }
}

// A request saved under order 1 and resent under order 0 keeps its saved
// attributes as they were, while what is appended at the resend follows 0.
TEST_F(Codec, ResendAfterTheOrderChangedMixesOrders)
{
    const uint8_t ip[4] = {192, 0, 2, 1};
    STUN_InitMsgHeader(msg, STUN_BINDING_REQUEST, kTid);
    STUN_U32_ATTR cr{STUN_ATTR_CHANGE_REQUEST, 4, 2};
    ASSERT_EQ(STUN_AddAttribute(msg, &cr, 512), 1u);

    gSTUN_ulNetworkOrder = 0;
    STUN_ADDRESS_ATTR ra = ResponseAddress(3478, ip);
    ASSERT_EQ(STUN_AddAttribute(msg, &ra, 512), 1u);
    // 20 for the header, 8 for the change request and 12 for the address make 40, which is 0x28 in
    // the header.
    EXPECT_EQ(STUN_EncodeHeaderForWire(msg, STUN_FRAMING_DIALECT), 40);
    EXPECT_EQ(Slice(msg, 4), (Bytes{0x01, 0x00, 0x28, 0x00}));
    EXPECT_EQ(Slice(msg + 20, 8), (Bytes{0, 3, 0, 4, 0, 0, 0, 2}));
    EXPECT_EQ(Slice(msg + 28, 4), (Bytes{2, 0, 8, 0}));
}

TEST_F(Codec, PutNetWritesHighByteFirstAndIgnoresNull)
{
    uint8_t b[4] = {};
    STUN_PutNetShort(0x0D96, b);
    EXPECT_EQ(Slice(b, 2), (Bytes{0x0D, 0x96}));
    STUN_PutNetLong(0xC0000201, b);
    EXPECT_EQ(Slice(b, 4), (Bytes{0xC0, 0x00, 0x02, 0x01}));
    // There is nothing to compare; the calls only have to return without writing through the null
    // pointer.
    STUN_PutNetShort(1, nullptr);
    STUN_PutNetLong(1, nullptr);
}

// An answer in network order: the dialect's length counts the header, the
// standard one's does not and carries the magic cookie.
Bytes Answer(bool standard, const Bytes &attrs, int extra_length = 0)
{
    Bytes m = {0x01, 0x01, 0, 0, 0x21, 0x12, 0xA4, 0x42};
    m.insert(m.end(), kTid, kTid + 12);
    m.insert(m.end(), attrs.begin(), attrs.end());
    const int length = static_cast<int>(standard ? attrs.size() : m.size()) + extra_length;
    m[2] = static_cast<uint8_t>(length >> 8);
    m[3] = static_cast<uint8_t>(length);
    return m;
}

// A received answer is whole or dropped: a copy with a real transaction ID
// must not end its transaction on values nobody sent.
TEST_F(Codec, OnlyWellFormedAnswersAreTaken)
{
    const Bytes mapped = {0, 1, 0, 8, 0, 1, 0x0D, 0x96, 192, 0, 2, 1};
    auto with = [&mapped](const Bytes &more, bool first = false) {
        Bytes a = first ? more : mapped;
        a.insert(a.end(), (first ? mapped : more).begin(), (first ? mapped : more).end());
        return a;
    };
    const Bytes software3 = {0x80, 0x22, 0, 3, 'a', 'b', 'c', 0};  // padded in the standard framing
    const Bytes ipv6 = {0, 4, 0, 20, 0, 2, 0x0D, 0x96, 0x20, 1, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const struct {
        const char *name;
        Bytes wire;
        bool taken;
    } cases[] = {
        {"dialect", Answer(false, mapped), true},
        {"standard, a padded value", Answer(true, with(software3)), true},
        {"unknown attribute a reader may skip", Answer(false, with({0x80, 0x55, 0, 4, 1, 2, 3, 4})), true},
        {"the mapped address twice", Answer(false, with(mapped)), true},
        {"an address of IPv6", Answer(false, with(ipv6)), true},
        {"attribute past the end", Answer(false, with({0x80, 0x22, 0, 40, 0, 0, 0, 0})), false},
        {"length beyond the datagram", Answer(false, mapped, 8), false},
        {"length short of the datagram", Answer(false, with({0, 0, 0, 0, 0, 0, 0, 0}), -8), false},
        {"standard length not a multiple of four", Answer(true, with({0, 0})), false},
        {"unknown attribute a reader must understand", Answer(false, with({0x7F, 0x31, 0, 4, 0, 0, 0, 1}, true)), false},
        {"an address of no family", Answer(false, {0, 1, 0, 8, 0, 3, 0x0D, 0x96, 192, 0, 2, 1}), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes m = c.wire;
        STUN_MSG_INFO info{};
        STUN_DecodeReceivedDatagram(m.data(), static_cast<uint32_t>(m.size()), &info);
        EXPECT_EQ(STUN_WellFormedAnswer(m.data(), &info), c.taken);
    }
}

}  // namespace
