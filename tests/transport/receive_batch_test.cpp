// The receive task under a backlog: datagrams queued while it was busy are
// taken in batches and the responder's answers leave together, yet every
// datagram is handled and answered in the order it arrived.
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "module/stun_context.h"
#include "module/stun_module.h"
#include "platform/zam.h"
#include "test_net.h"
#include "transport/stun_transport.h"
#include "transport_support.h"

using namespace transport_test;

namespace {

using Bytes = std::vector<uint8_t>;

const uint32_t kLocal = testnet::LoopbackAddress(1);
const uint32_t kPeer = testnet::LoopbackAddress(2);

// A message in network order whose transaction ID starts with the number n;
// with respPort set, it carries a RESPONSE-ADDRESS of respAddr.
Bytes Message(uint16_t type, uint16_t n, int respPort = -1, uint32_t respAddr = kPeer)
{
    Bytes m(20, 0);
    m[0] = static_cast<uint8_t>(type >> 8);
    m[1] = static_cast<uint8_t>(type);
    m[4] = static_cast<uint8_t>(n >> 8);
    m[5] = static_cast<uint8_t>(n);
    if (respPort >= 0) {
        uint8_t a[4];
        std::memcpy(a, &respAddr, 4);
        Bytes attr = {0, 2, 0, 8, 0, 1, static_cast<uint8_t>(respPort >> 8),
                      static_cast<uint8_t>(respPort), a[0], a[1], a[2], a[3]};
        m.insert(m.end(), attr.begin(), attr.end());
    }
    m[3] = static_cast<uint8_t>(m.size());
    return m;
}

uint16_t Number(const Bytes &m)
{
    return m.size() >= 6 ? static_cast<uint16_t>(m[4] << 8 | m[5]) : 0xFFFF;
}

// The library's message type as the receive task decoded it.
uint16_t DecodedType(const STUN_SOCKET_MSG *r)
{
    return static_cast<uint16_t>(r->aucMessage[0] | r->aucMessage[1] << 8);
}

class ReceiveBatch : public TransportTest {
protected:
    void SetUp() override
    {
        TransportTest::SetUp();
        gSTUN_ulNetworkOrder = 1;
        StartEndpoints(kLocal);
    }

    // Holds the task in its first dispatch, queues the rest behind it, then
    // lets everything through.
    void SendBacklog(testnet::UdpPeer &peer, const std::vector<Bytes> &messages)
    {
        CloseGate();
        ASSERT_TRUE(peer.SendTo(kLocal, 3478, messages[0]));
        ASSERT_TRUE(WaitUntilHeld(2000));
        for (size_t i = 1; i < messages.size(); ++i) {
            ASSERT_TRUE(peer.SendTo(kLocal, 3478, messages[i]));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        OpenGate();
    }

    std::vector<uint16_t> ReceiveAnswers(testnet::UdpPeer &peer, size_t n)
    {
        std::vector<uint16_t> numbers;
        Bytes d;
        uint32_t from;
        uint16_t port;
        while (numbers.size() < n && peer.Receive(d, from, port, 2000)) {
            EXPECT_EQ(port, 3478);
            EXPECT_EQ(d.size(), 44u);
            EXPECT_EQ(d[0] << 8 | d[1], 0x0101);
            numbers.push_back(Number(d));
        }
        return numbers;
    }
};

}  // namespace

TEST_F(ReceiveBatch, BacklogIsAnsweredInArrivalOrderWithoutAllocating)
{
    testnet::UdpPeer peer(kPeer, 0);
    ASSERT_TRUE(peer.ok());
    SetDispatchHook(RealDispatch);
    const uint16_t kCount = 100;
    std::vector<Bytes> requests;
    std::vector<uint16_t> sent;
    for (uint16_t n = 0; n < kCount; ++n) {
        requests.push_back(Message(0x0001, n));
        sent.push_back(n);
    }
    SendBacklog(peer, requests);

    EXPECT_EQ(ReceiveAnswers(peer, kCount), sent);
    std::vector<SeenRecord> seen = WaitForRecords(kCount, 0);
    ASSERT_EQ(seen.size(), kCount);
    for (const SeenRecord &r : seen) {
        EXPECT_EQ(r.ulLiveAllocs, seen[0].ulLiveAllocs) << "an allocation per datagram";
    }
}

// Anything but a peer's request may send or block on its own, so the
// answers made before it must already be on their way.
TEST_F(ReceiveBatch, AnswersLeaveBeforeTheNextOtherMessageIsHandled)
{
    testnet::UdpPeer peer(kPeer, 0);
    ASSERT_TRUE(peer.ok());
    std::vector<uint16_t> arrivedBeforeResponse;
    std::atomic<bool> responseHandled{false};
    SetDispatchHook([&](STUN_SOCKET_MSG *r) {
        if (DecodedType(r) == 0x0001) {
            RealDispatch(r);
            return;
        }
        Bytes d;
        uint32_t from;
        uint16_t port;
        while (arrivedBeforeResponse.size() < 2 && peer.Receive(d, from, port, 1000)) {
            arrivedBeforeResponse.push_back(Number(d));
        }
        responseHandled = true;
    });
    SendBacklog(peer, {Message(0x0001, 1), Message(0x0001, 2), Message(0x0101, 3)});

    ASSERT_TRUE(testnet::WaitFor([&] { return responseHandled.load(); }, 3000));
    EXPECT_EQ(arrivedBeforeResponse, (std::vector<uint16_t>{1, 2}));
}

// One answer the platform refuses (port 0) is reported; the answers queued
// around it still go.
TEST_F(ReceiveBatch, RefusedAnswerIsReportedAndTheOthersStillLeave)
{
    testnet::UdpPeer peer(kPeer, 0);
    ASSERT_TRUE(peer.ok());
    SetDispatchHook(RealDispatch);
    // RESPONSE-ADDRESS is honoured only for the sender's own address as the
    // library sees it, which under wine is 127.0.0.1 whatever the peer is
    // bound to: one request first shows it.
    ASSERT_TRUE(peer.SendTo(kLocal, 3478, Message(0x0001, 0)));
    ASSERT_EQ(ReceiveAnswers(peer, 1), (std::vector<uint16_t>{0}));
    const std::vector<SeenRecord> first = WaitForRecords(1, 2000);
    ASSERT_EQ(first.size(), 1u);
    uint32_t seenAs;
    std::memcpy(&seenAs, first[0].aucSrcIP, 4);

    LogCapture log;
    SendBacklog(peer, {Message(0x0001, 1), Message(0x0001, 2), Message(0x0001, 3, 0, seenAs),
                       Message(0x0001, 4)});

    EXPECT_EQ(ReceiveAnswers(peer, 3), (std::vector<uint16_t>{1, 2, 4}));
    EXPECT_TRUE(testnet::WaitFor(
        [&] { return log.has("STUN_FlushAnswers", "CRITICAL", "Cannot send a binding Response"); },
        2000))
        << log.text();
    EXPECT_TRUE(log.has("STUN_FlushAnswers", "ERROR", "The Pkt Sending Failed"));
}
