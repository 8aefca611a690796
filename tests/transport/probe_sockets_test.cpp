// A behaviour run's sockets in the receive task's wait set: their datagrams
// reach the dispatcher marked with their socket, and once the set is let go
// the task reads them no more, so that they may be closed.
#include <sys/socket.h>

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <netinet/in.h>

#include "log_capture.h"
#include "module/stun_context.h"
#include "module/stun_module.h"
#include "test_net.h"
#include "transport/stun_probe_sockets.h"
#include "transport/stun_transport.h"
#include "transport/zam_net.h"
#include "transport_support.h"

using namespace transport_test;

namespace {

const uint32_t kLocal = testnet::LoopbackAddress(1);
const uint32_t kPeer = testnet::LoopbackAddress(2);

uint16_t PortOf(ZAM_SOCKET sock)
{
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(sock, reinterpret_cast<sockaddr *>(&sa), &len);
    return ntohs(sa.sin_port);
}

class WatchedSockets : public TransportTest {
protected:
    void SetUp() override
    {
        TransportTest::SetUp();
        StartEndpoints(kLocal);
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        for (ZAM_SOCKET &sock : socks_) {
            ASSERT_TRUE(STUN_OpenProbeSocket(kLocal, 0, &sock));
        }
    }
    void TearDown() override
    {
        for (ZAM_SOCKET sock : socks_) {
            if (sock != ZAM_INVALID_SOCKET) {
                STUN_CloseProbeSocket(sock);
            }
        }
        TransportTest::TearDown();
    }
    ZAM_SOCKET socks_[2] = {ZAM_INVALID_SOCKET, ZAM_INVALID_SOCKET};
};

}  // namespace

TEST_F(WatchedSockets, DatagramsReachTheEntryUntilTheSetIsLetGo)
{
    LogCapture log;
    testnet::UdpPeer peer(kPeer, 0);
    ASSERT_TRUE(peer.ok());
    // The task waits up to 4 s at a time: the new set must be taken up at
    // once, not at the end of that wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(STUN_WatchProbeSockets(socks_, 2));
    EXPECT_FALSE(STUN_WatchProbeSockets(socks_, 1)) << "one set at a time";

    std::vector<uint8_t> first(20, 0x11), second(28, 0x22);
    first[0] = second[0] = 0x01;  // Binding Requests: a hairpinned one counts too
    first[1] = second[1] = 0x01;
    first[2] = second[2] = 0;
    first[3] = 20;
    second[3] = 28;
    ASSERT_TRUE(peer.SendTo(kLocal, PortOf(socks_[1]), first));
    ASSERT_TRUE(peer.SendTo(kLocal, PortOf(socks_[0]), second));
    std::vector<SeenRecord> seen = WaitForRecords(2, 1000);
    ASSERT_EQ(seen.size(), 2u);
    // Read in the set's order when both are ready in one round.
    if (seen[0].ulReceiverNode == 2) {
        std::swap(seen[0], seen[1]);
    }
    EXPECT_EQ(seen[0].ulReceiverNode, 1u);
    EXPECT_EQ(seen[0].usLength, 28u + 24u);
    EXPECT_EQ(seen[0].usSrcPort, peer.port());
    EXPECT_EQ(seen[1].ulReceiverNode, 2u);
    EXPECT_EQ(seen[1].usLength, 20u + 24u);

    STUN_UnwatchProbeSockets();
    ASSERT_TRUE(peer.SendTo(kLocal, PortOf(socks_[0]), first));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(WaitForRecords(3, 0).size(), 2u) << "read after the set was let go";
    // Still queued on the socket, for its owner alone.
    uint8_t buf[64];
    EXPECT_EQ(recv(socks_[0], buf, sizeof buf, MSG_DONTWAIT), 20);

    // The wake-ups that made the task take up each change are no records.
    EXPECT_FALSE(log.contains("Number of bytes recieved")) << log.text();
}
