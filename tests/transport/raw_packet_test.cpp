// Raw IPv4/UDP packets as the library writes them, checked byte by byte
// and against a network-order checksum written here.
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "module/stun_context.h"
#include "platform/zam.h"
#include "test_net.h"
#include "transport/stun_transport.h"
#include "transport_support.h"

namespace {

// The bytes keep their written order in memory, so the value is in network order on any host.
uint32_t Addr(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    const uint8_t bytes[4] = {a, b, c, d};
    uint32_t v;
    std::memcpy(&v, bytes, 4);
    return v;
}

// 3478 is 0x0D96 and is stored as 0D 96 whatever the host's byte order.
uint16_t NetOrder(uint16_t v)
{
    const uint8_t bytes[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    uint16_t out;
    std::memcpy(&out, bytes, 2);
    return out;
}

// Ones' complement sum of big-endian words, an odd byte padded with zero.
uint16_t OnesSum(const std::vector<uint8_t> &d)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < d.size(); i += 2) {
        // For 1, 2, 3, 4, 5 the words are 0x0102, 0x0304 and 0x0500, which add up to 0x0906.
        sum += static_cast<uint32_t>(d[i] << 8) | (i + 1 < d.size() ? d[i + 1] : 0);
    }
    // Adding the carry back can produce another carry, hence a loop and not a single fold.
    while (sum >> 16) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<uint16_t>(sum);
}

// The checksum's bytes as they lie in memory, which is how they would go into a packet; comparing
// these avoids any dependence on the host's byte order.
std::vector<uint8_t> Stored(uint16_t checksum)
{
    uint8_t b[2];
    std::memcpy(b, &checksum, 2);
    return {b[0], b[1]};
}

// Fills both headers of a packet around payload, without sending it.
std::vector<uint8_t> BuildHeaders(const std::vector<uint8_t> &payload, uint32_t src,
                                  uint16_t srcPort, uint32_t dst, uint16_t dstPort)
{
    std::vector<uint8_t> packet(STUN_RAW_BUFF_SIZE, 0);
    // The payload starts at 28, after 20 bytes of IPv4 header and 8 of UDP header.
    std::memcpy(packet.data() + 28, payload.data(), payload.size());
    STUN_RAW_PACKET p{};
    p.ulSock = -1;
    p.pucPayload = payload.data();
    p.ulPayloadLength = static_cast<uint32_t>(payload.size());
    p.ulSrcIP = src;
    p.usSrcPort = NetOrder(srcPort);
    // The structure holds ports in network order, as it does addresses, while this helper takes
    // them in host order.
    p.ulDestIP = dst;
    p.usDestPort = NetOrder(dstPort);
    p.pucPacket = packet.data();
    STUN_BuildUDPHeader(&p);
    // 17 is the IP protocol number of UDP.
    STUN_BuildIPHeader(&p, 17);
    // Drops the unused rest of the buffer, so checks that run to the end of the packet see only
    // real bytes.
    packet.resize(28 + payload.size());
    return packet;
}

// Pseudo-header, UDP header and payload of a built packet.
std::vector<uint8_t> UdpChecksummed(const std::vector<uint8_t> &packet)
{
    // Bytes 12 to 19 of the IPv4 header are the source and destination addresses. With the zero,
    // the protocol and the UDP length from bytes 24 and 25 they form the 12-byte pseudo-header.
    // The stored checksum is part of what follows, so an intact packet sums to 0xFFFF.
    std::vector<uint8_t> d(packet.begin() + 12, packet.begin() + 20);  // addresses
    d.push_back(0);
    d.push_back(17);
    d.push_back(packet[24]);
    d.push_back(packet[25]);
    d.insert(d.end(), packet.begin() + 20, packet.end());
    return d;
}

const uint32_t kHost = Addr(192, 168, 1, 2);
const uint32_t kServer = Addr(192, 0, 2, 1);

std::vector<uint8_t> Heartbeat()
{
    std::vector<uint8_t> m = {0x00, 0x01, 0x00, 0x1C};  // Binding Request, 28, wire order
    for (uint8_t i = 0; i < 16; ++i) {
        m.push_back(static_cast<uint8_t>(0x10 + i));
    }
    // An attribute of type 3 with a 4-byte value of zero. It brings the message to 4 + 16 + 8 = 28
    // bytes, the length given in the header.
    const uint8_t changeRequest[8] = {0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00};
    m.insert(m.end(), changeRequest, changeRequest + 8);
    return m;
}

// The cases set the library's socket slots and server words.
class RawPacket : public transport_test::TransportTest {};

}  // namespace

TEST(InternetChecksum, StoredBytesAreTheNetworkOrderChecksum)
{
    // The sum 0x0906 from the five bytes has the complement 0xF6F9.
    EXPECT_EQ(Stored(STUN_InternetChecksum(std::vector<uint8_t>{1, 2, 3, 4, 5}.data(), 5)),
              (std::vector<uint8_t>{0xF6, 0xF9}));
    // Nothing to add leaves a sum of 0, whose complement is 0xFFFF; the null pointer goes with a
    // length of 0.
    EXPECT_EQ(STUN_InternetChecksum(nullptr, 0), 0xFFFF);

    // The fixed seed gives the same bytes on each run, so a failure can be repeated. The lengths
    // mix odd and even.
    std::mt19937 rng(7);
    for (size_t len : {1u, 2u, 3u, 20u, 47u, 1492u}) {
        SCOPED_TRACE(len);
        std::vector<uint8_t> d(len);
        for (auto &b : d) {
            b = static_cast<uint8_t>(rng());
        }
        uint16_t expected = static_cast<uint16_t>(~OnesSum(d));
        EXPECT_EQ(Stored(STUN_InternetChecksum(d.data(), static_cast<int32_t>(len))),
                  (std::vector<uint8_t>{static_cast<uint8_t>(expected >> 8),
                                        static_cast<uint8_t>(expected)}));
    }
}

TEST_F(RawPacket, HeartbeatHeadersAreThoseOfTheExample)
{
    std::vector<uint8_t> packet = BuildHeaders(Heartbeat(), kHost, 3478, kServer, 3478);
    ASSERT_EQ(packet.size(), 56u);
    const std::vector<uint8_t> ip = {
        0x45, 0x00,              // version 4, 5 words; type of service
        0x00, 0x38,              // total length 56
        0x12, 0x34,              // identification
        0x00, 0x00,              // flags, fragment offset
        0x80, 0x11,              // TTL 128, UDP
        0xA4, 0xD5,              // header checksum
        0xC0, 0xA8, 0x01, 0x02,  // 192.168.1.2
        0xC0, 0x00, 0x02, 0x01,  // 192.0.2.1
    };
    EXPECT_EQ(std::vector<uint8_t>(packet.begin(), packet.begin() + 20), ip);
    const std::vector<uint8_t> udpStart = {0x0D, 0x96, 0x0D, 0x96, 0x00, 0x24};
    EXPECT_EQ(std::vector<uint8_t>(packet.begin() + 20, packet.begin() + 26), udpStart);
    EXPECT_EQ(std::vector<uint8_t>(packet.begin() + 28, packet.end()), Heartbeat());

    EXPECT_EQ(OnesSum(std::vector<uint8_t>(packet.begin(), packet.begin() + 20)), 0xFFFF);
    EXPECT_EQ(OnesSum(UdpChecksummed(packet)), 0xFFFF);
}

TEST_F(RawPacket, ChecksumsVerifyForOddPayloadsAndOtherPorts)
{
    std::vector<uint8_t> payload = Heartbeat();
    payload.push_back(0x7F);
    std::vector<uint8_t> packet = BuildHeaders(payload, kHost, 40004, kServer, 3479);
    EXPECT_EQ(packet[2] << 8 | packet[3], 57);
    EXPECT_EQ(packet[24] << 8 | packet[25], 37);
    EXPECT_EQ(OnesSum(std::vector<uint8_t>(packet.begin(), packet.begin() + 20)), 0xFFFF);
    EXPECT_EQ(OnesSum(UdpChecksummed(packet)), 0xFFFF);
}

// A computed UDP checksum of zero would read as "no checksum".
TEST_F(RawPacket, ZeroUdpChecksumIsSentAsAllOnes)
{
    std::vector<uint8_t> payload = Heartbeat();
    payload.push_back(0);
    payload.push_back(0);
    std::vector<uint8_t> packet = BuildHeaders(payload, kHost, 3478, kServer, 3478);
    // Putting the checksum into the payload makes the sum all ones.
    payload[28] = packet[26];
    payload[29] = packet[27];
    packet = BuildHeaders(payload, kHost, 3478, kServer, 3478);
    EXPECT_EQ(packet[26], 0xFF);
    EXPECT_EQ(packet[27], 0xFF);
    EXPECT_EQ(OnesSum(UdpChecksummed(packet)), 0xFFFF);
}

TEST_F(RawPacket, FailedOrRefusedSendReturnsOneAndKeepsNothing)
{
    LogCapture log;
    gSTUN_ulRawSock = -1;
    gSTUN_ulRawSockReady = 1;
    gSTUN_ulServerIP = kServer;
    gSTUN_usServerPort = 3478;
    uint32_t live = ZAM_GetLiveAllocCount();
    std::vector<uint8_t> msg = Heartbeat();

    EXPECT_EQ(STUN_SendRawHeartBeat(msg.data(), 28, kHost, 3478), 1u);
    EXPECT_TRUE(log.has("STUN_SendPacket", "ERROR", "send to is failed")) << log.text();
    EXPECT_EQ(msg, Heartbeat());
    EXPECT_EQ(ZAM_GetLiveAllocCount(), live);

    std::vector<uint8_t> big(STUN_RAW_MAX_PAYLOAD + 1, 0);
    EXPECT_EQ(STUN_BuildRawPacket(-1, big.data(), static_cast<uint32_t>(big.size()), kHost, 3478,
                                  kServer, 3478),
              1u);
}

namespace {

// Without the raw socket the main port's beat leaves through the main
// endpoint as a plain datagram; an application port's is not sent at all.
TEST_F(RawPacket, WithoutTheRawSocketOnlyTheMainPortBeats)
{
    const uint32_t host = testnet::LoopbackAddress(1);
    testnet::UdpPeer server(testnet::LoopbackAddress(2), 0);
    ASSERT_TRUE(server.ok());
    const int fd = transport_test::BindUdp(host, 0, false);
    ASSERT_GE(fd, 0);
    gSTUN_aulUDPSock[0] = fd;
    gSTUN_ulRawSock = -1;
    gSTUN_ulRawSockReady = 0;
    gSTUN_ulServerIP = server.addr();
    gSTUN_usServerPort = server.port();
    std::vector<uint8_t> msg = Heartbeat();

    EXPECT_EQ(STUN_SendRawHeartBeat(msg.data(), 28, host, 5060), 2u);
    EXPECT_EQ(STUN_SendRawHeartBeat(msg.data(), 28, host, 3478), 0u);
    std::vector<uint8_t> got;
    uint32_t from = 0;
    uint16_t port = 0;
    ASSERT_TRUE(server.Receive(got, from, port, 2000));
    EXPECT_EQ(got, msg) << "the 3478 beat, the only one sent";
    EXPECT_FALSE(server.Receive(got, from, port, 100));
}

}  // namespace
