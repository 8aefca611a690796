// Sending from the library's endpoints and from chosen local ports. The
// endpoints here are plain sockets on 3478/3479 of this process's address.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "log_capture.h"
#include "module/stun_context.h"
#include "test_net.h"
#include "transport/stun_transport.h"
#include "transport_support.h"

using namespace transport_test;

namespace {

// Held as the sockets API wants them, in network order: BindUdp puts this value into sin_addr
// unconverted.
const uint32_t kLocal = testnet::LoopbackAddress(1);
const uint32_t kPeer = testnet::LoopbackAddress(2);

// A 20-byte Binding Request as the library holds it.
std::vector<uint8_t> BindingRequest()
{
    std::vector<uint8_t> m = {
        0x01, 0x00,  // type 0x0001, low byte first
        0x14, 0x00,  // length 20, low byte first
    };
    // The sixteen ID bytes all differ, 0xA0 up to 0xAF, so a swapped or shifted byte shows when
    // the ID is compared after a send.
    for (uint8_t i = 0; i < 16; ++i) {
        m.push_back(static_cast<uint8_t>(0xA0 + i));  // transaction ID
    }
    return m;
}

// Returns the type and length fields, the four bytes whose order depends on gSTUN_ulNetworkOrder.
// The size is not checked here, so m must hold at least four bytes.
std::vector<uint8_t> Header(const std::vector<uint8_t> &m)
{
    return std::vector<uint8_t>(m.begin(), m.begin() + 4);
}

class Sending : public TransportTest {
protected:
    void SetUp() override
    {
        TransportTest::SetUp();
        gSTUN_ulLocalIP = kLocal;
        gSTUN_ulNetworkOrder = 1;
        gSTUN_aulUDPSock[0] = BindUdp(kLocal, 3478, true);
        gSTUN_aulUDPSock[1] = BindUdp(kLocal, 3479, true);
        ASSERT_GE(gSTUN_aulUDPSock[0], 0);
        ASSERT_GE(gSTUN_aulUDPSock[1], 0);
        ASSERT_TRUE(peer_.ok());
    }
    // The one datagram the peer got, with its source port.
    bool Received(std::vector<uint8_t> &bytes, uint16_t &fromPort)
    {
        uint32_t from = 0;
        return peer_.Receive(bytes, from, fromPort, 2000) && from == kLocal;
    }

    // Created with port 0, so the tests take the destination from peer_.port() and not from a
    // constant.
    testnet::UdpPeer peer_{kPeer, 0};
};

}  // namespace

TEST_F(Sending, HeaderLeavesInTheWireOrderInForce)
{
    struct Case {
        uint32_t order;
        std::vector<uint8_t> header;
    };
    // The buffer starts as 01 00 14 00. With order 1 both 16-bit fields are swapped and 00 01 00
    // 14 leaves; with order 0 the bytes go out as they are held.
    const Case cases[] = {
        {1, {0x00, 0x01, 0x00, 0x14}},
        {0, {0x01, 0x00, 0x14, 0x00}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.order);
        gSTUN_ulNetworkOrder = c.order;
        std::vector<uint8_t> msg = BindingRequest();
        // Copied before the send, because the call rewrites the header inside msg; the transaction
        // ID is checked against this copy.
        const std::vector<uint8_t> original = msg;
        EXPECT_EQ(STUN_SendUDPDataFromDefaultAddr(kPeer, peer_.port(), gSTUN_aulUDPSock[0],
                                                  msg.data()),
                  1u);
        std::vector<uint8_t> got;
        uint16_t fromPort = 0;
        ASSERT_TRUE(Received(got, fromPort));
        EXPECT_EQ(fromPort, 3478);
        ASSERT_EQ(got.size(), 20u);
        EXPECT_EQ(Header(got), c.header);
        EXPECT_TRUE(std::equal(got.begin() + 4, got.end(), original.begin() + 4));
        EXPECT_EQ(Header(msg), c.header) << "the caller's buffer is rewritten in place";
    }
}

// 3478 and 3479 use the endpoints; any other port a socket of one send's
// lifetime, closed afterwards.
TEST_F(Sending, FromPortUsesTheEndpointOrASocketOfItsOwn)
{
    const uint16_t ports[] = {3478, 3479, 3480, 40001};
    for (uint16_t port : ports) {
        SCOPED_TRACE(port);
        // Taken before the send, so a socket left open by the library makes the later count one
        // higher.
        int fdsBefore = CountOpenFds();
        std::vector<uint8_t> msg = BindingRequest();
        EXPECT_EQ(STUN_SendDataWithFromPort(port, kPeer, peer_.port(), msg.data()), 1u);
        std::vector<uint8_t> got;
        uint16_t fromPort = 0;
        ASSERT_TRUE(Received(got, fromPort));
        EXPECT_EQ(fromPort, port);
        EXPECT_EQ(Header(got), (std::vector<uint8_t>{0x00, 0x01, 0x00, 0x14}));
        EXPECT_EQ(CountOpenFds(), fdsBefore);
        // The fixture itself holds 3478 and 3479, so the check for a free port makes sense only
        // for the other two.
        if (port != 3478 && port != 3479) {
            EXPECT_TRUE(PortIsFree(kLocal, port));
        }
    }
}

// The application's socket stays open across both sends, so each send has to share port 40002 with
// it through address reuse.
TEST_F(Sending, TwoSendsInARowFromAnApplicationPortItHoldsWithReuse)
{
    {
        testnet::UdpPeer application(kLocal, 40002);  // sets address reuse
        ASSERT_TRUE(application.ok());
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            std::vector<uint8_t> msg = BindingRequest();
            EXPECT_EQ(STUN_SendDataWithFromPort(40002, kPeer, peer_.port(), msg.data()), 1u);
            std::vector<uint8_t> got;
            uint16_t fromPort = 0;
            ASSERT_TRUE(Received(got, fromPort));
            EXPECT_EQ(fromPort, 40002);
        }
    }
    // The application's scope has ended by now. While it held the port, the plain bind inside
    // PortIsFree would have been refused.
    EXPECT_TRUE(PortIsFree(kLocal, 40002)) << "no socket of the library is left on the port";
}

// The holder binds without reuse, so the library's own bind to 40003 must fail, and nothing may be
// converted or sent after that.
TEST_F(Sending, PortHeldWithoutReuseIsNotSentFrom)
{
    LogCapture log;
    int application = BindUdp(kLocal, 40003, false);
    ASSERT_GE(application, 0);
    int fdsBefore = CountOpenFds();
    std::vector<uint8_t> msg = BindingRequest();

    EXPECT_EQ(STUN_SendDataWithFromPort(40003, kPeer, peer_.port(), msg.data()), 0u);
    EXPECT_TRUE(log.has("STUN_SendDataWithFromPort", "ERROR", "Socket Binding fails."))
        << log.text();
    // Equality with a fresh request shows that the bind comes before the header conversion: a
    // caller can use the buffer again after this failure.
    EXPECT_EQ(msg, BindingRequest()) << "the header is not touched";
    EXPECT_EQ(CountOpenFds(), fdsBefore);
    std::vector<uint8_t> got;
    uint32_t from = 0;
    uint16_t fromPort = 0;
    // Silence is the expected result, so the wait is only 100 ms where Received allows 2000.
    EXPECT_FALSE(peer_.Receive(got, from, fromPort, 100));
    CloseFd(application);
}

// Port 0 is refused by the platform's send.
TEST_F(Sending, FailedSendIsReportedAndTheSocketStillClosed)
{
    // Runs the same failure through both send functions, since each logs under its own name.
    for (bool fromPort : {false, true}) {
        SCOPED_TRACE(fromPort ? "from port 3480" : "from the default address");
        LogCapture log;
        std::vector<uint8_t> msg = BindingRequest();
        uint32_t sent = fromPort ? STUN_SendDataWithFromPort(3480, kPeer, 0, msg.data())
                                 : STUN_SendUDPDataFromDefaultAddr(kPeer, 0, gSTUN_aulUDPSock[0],
                                                                   msg.data());
        EXPECT_EQ(sent, 0u);
        EXPECT_TRUE(log.has(fromPort ? "STUN_SendDataWithFromPort" : "STUN_SendUDPDataFromDefaultAddr",
                            "ERROR", "The Pkt Sending Failed"))
            << log.text();
        // Unlike a failed bind, a failed send leaves the buffer in wire order, so it no longer
        // equals what the caller passed in.
        EXPECT_EQ(Header(msg), (std::vector<uint8_t>{0x00, 0x01, 0x00, 0x14}))
            << "converted before the send";
        // This tells something in the second pass, where a socket was bound to 3480 for the send;
        // the first pass never uses that port.
        EXPECT_TRUE(PortIsFree(kLocal, 3480));
    }
}
