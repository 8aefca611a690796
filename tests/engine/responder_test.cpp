// Answers to peers' Binding Requests, byte for byte, and where they go.
#include "request_fixture.h"

using namespace enginetest;

namespace {

// All 16 bytes differ, so an ID that is shifted or reordered in the answer does not match.
const uint8_t kTid[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                          0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};

// The 44-byte Binding Response in the given wire order.
Bytes ExpectedResponse(uint32_t mappedIP, uint16_t mappedPort, uint32_t localIP, uint32_t order)
{
    // MAPPED-ADDRESS comes first, then SOURCE-ADDRESS; with the header that makes 20 + 12 + 12 =
    // 44 bytes.
    Bytes attrs = AddrAttr(1, mappedPort, mappedIP, order);
    Bytes source = AddrAttr(4, 3478, localIP, order);
    attrs.insert(attrs.end(), source.begin(), source.end());
    return WireMessage(0x0101, kTid, attrs, order);
}

struct AnswerCase {
    const char *name;
    uint16_t toPort;
    uint32_t order;
    bool mappedKnown;
};

class Responder : public EngineNet, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(Responder, AnswersSourceWith44BytesFromMainPort)
{
    const AnswerCase &c = GetParam();
    // Set before the peer sends, since the request below is written in the same order and the
    // answer is expected in it too.
    gSTUN_ulNetworkOrder = c.order;
    uint32_t mappedIP = STUN_UNKNOWN_IP;
    uint16_t mappedPort = STUN_NO_PORT;
    if (c.mappedKnown) {
        mappedIP = testnet::LoopbackAddress(9);
        mappedPort = 50001;
        gSTUN_ulMappedIP = mappedIP;
        gSTUN_usMappedPort = mappedPort;
    }
    // Port 0 lets the system choose one, so the answer can arrive only if the library uses the
    // request's source port.
    testnet::UdpPeer peer(testnet::LoopbackAddress(3), 0);
    ASSERT_TRUE(peer.ok());

    ASSERT_TRUE(peer.SendTo(local_, c.toPort, WireMessage(0x0001, kTid, {}, c.order)));

    Datagram d;
    ASSERT_TRUE(Receive(peer, d));
    EXPECT_EQ(d.addr, local_);
    // Also holds for the request that came in on 3479: the answer leaves from the main port.
    EXPECT_EQ(d.port, 3478);
    EXPECT_EQ(d.bytes, ExpectedResponse(mappedIP, mappedPort, local_, c.order));
    // Spelled out by hand for one case, because a mistake in the helpers would affect the request
    // and the expected answer alike and go unnoticed.
    if (c.order == 1 && !c.mappedKnown) {
        // 01 01 00 2C, the ID, MAPPED-ADDRESS 255.255.255.255:65535, then
        // SOURCE-ADDRESS local:3478.
        uint8_t l[4];
        // local_ is held in network byte order, so its bytes in memory are already in wire order.
        std::memcpy(l, &local_, 4);
        Bytes expected = {0x01, 0x01, 0x00, 0x2C};
        expected.insert(expected.end(), kTid, kTid + 16);
        Bytes tail = {0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                      0x00, 0x04, 0x00, 0x08, 0x00, 0x01, 0x0D, 0x96, l[0], l[1], l[2], l[3]};
        expected.insert(expected.end(), tail.begin(), tail.end());
        EXPECT_EQ(d.bytes, expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, Responder,
    ::testing::Values(AnswerCase{"BeforeTestOne", 3478, 1, false},
                      AnswerCase{"OnLifetimePort", 3479, 1, true},
                      AnswerCase{"LowByteFirst", 3478, 0, true}),
    [](const ::testing::TestParamInfo<AnswerCase> &i) { return std::string(i.param.name); });

using ResponseAddress = EngineNet;

// Honoured only for the sender's own host: another port of its own gets
// the answer, a third party never does.
TEST_F(ResponseAddress, HonouredOnlyForSendersOwnAddress)
{
    // The first two peers share a host and differ in port, while the third has an address of its
    // own; that is the distinction the library must make.
    testnet::UdpPeer asker(testnet::LoopbackAddress(3), 0);
    testnet::UdpPeer sibling(testnet::LoopbackAddress(3), 0);
    testnet::UdpPeer victim(testnet::LoopbackAddress(4), 0);
    ASSERT_TRUE(asker.ok() && sibling.ok() && victim.ok());
    Bytes expected = ExpectedResponse(STUN_UNKNOWN_IP, STUN_NO_PORT, local_, 1);
    Datagram d;

    ASSERT_TRUE(asker.SendTo(local_, 3478,
                             WireMessage(0x0001, kTid, AddrAttr(2, sibling.port(), sibling.addr()))));
    ASSERT_TRUE(Receive(sibling, d));
    EXPECT_EQ(d.port, 3478);
    EXPECT_EQ(d.bytes, expected);
    // The answer is redirected, not duplicated.
    EXPECT_FALSE(Receive(asker, d, 100));

    // A foreign RESPONSE-ADDRESS does not cost the sender its answer: the attribute is ignored and
    // the same 44 bytes go back to the source.
    ASSERT_TRUE(asker.SendTo(local_, 3478,
                             WireMessage(0x0001, kTid, AddrAttr(2, victim.port(), victim.addr()))));
    ASSERT_TRUE(Receive(asker, d));
    EXPECT_EQ(d.bytes, expected);
    EXPECT_FALSE(Receive(victim, d, 100));
}

}  // namespace
