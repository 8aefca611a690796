// The library's endpoints, its raw socket and the receive task, on this
// process's own loopback addresses.
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "log_capture.h"
#include "module/stun_context.h"
#include "module/stun_module.h"
#include "platform/zam.h"
#include "test_net.h"
#include "transport/stun_transport.h"
#include "transport_support.h"
#include "stunc.h"

using namespace transport_test;

namespace {

const uint32_t kLocal = testnet::LoopbackAddress(1);
const uint32_t kPeer = testnet::LoopbackAddress(2);

// A datagram whose header carries type and length in the given wire order,
// followed by a counting pattern.
std::vector<uint8_t> Datagram(size_t size, uint16_t type, uint32_t order)
{
    std::vector<uint8_t> d(size);
    for (size_t i = 0; i < size; ++i) {
        d[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    uint16_t len = static_cast<uint16_t>(size);
    if (size >= 4) {
        d[0] = order == 1 ? type >> 8 : type & 0xFF;
        d[1] = order == 1 ? type & 0xFF : type >> 8;
        d[2] = order == 1 ? len >> 8 : len & 0xFF;
        d[3] = order == 1 ? len & 0xFF : len >> 8;
    }
    return d;
}

// The same bytes with the header as the library holds it (low byte first).
std::vector<uint8_t> Decoded(std::vector<uint8_t> d, uint16_t type)
{
    uint16_t len = static_cast<uint16_t>(d.size());
    d[0] = type & 0xFF;
    d[1] = type >> 8;
    d[2] = len & 0xFF;
    d[3] = len >> 8;
    return d;
}

sockaddr_in LocalName(int fd)
{
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    return sa;
}

int IntOption(int fd, int level, int option)
{
    int value = -1;
    socklen_t len = sizeof value;
    getsockopt(fd, level, option, &value, &len);
    return value;
}

// Brings up the receive buffer, the sockets and the receive task.
class ReceiveTask : public TransportTest {
protected:
    void SetUp() override
    {
        TransportTest::SetUp();
        StartEndpoints(kLocal);
    }
};

class InitUDPSocket : public TransportTest {};
class SendSelfMessage : public TransportTest {};

}  // namespace

TEST_F(ReceiveTask, OpensRawSocketWithHeaderInclusionAndBothEndpointsWithoutReuse)
{
    EXPECT_EQ(IntOption(gSTUN_ulRawSock, SOL_SOCKET, SO_TYPE), SOCK_RAW);
    // Protocol "raw": it sends whole IPv4/UDP packets and is handed nothing.
    EXPECT_EQ(IntOption(gSTUN_ulRawSock, SOL_SOCKET, SO_PROTOCOL), IPPROTO_RAW);
    EXPECT_EQ(IntOption(gSTUN_ulRawSock, IPPROTO_IP, IP_HDRINCL), 1);

    const uint16_t ports[2] = {3478, 3479};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(ports[i]);
        int fd = gSTUN_aulUDPSock[i];
        EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_TYPE), SOCK_DGRAM);
        // Not shared: a second instance on this address cannot bind them.
        EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_REUSEADDR), 0);
        sockaddr_in sa = LocalName(fd);
        EXPECT_EQ(sa.sin_addr.s_addr, kLocal);
        EXPECT_EQ(ntohs(sa.sin_port), ports[i]);
    }
}

// The raw socket only sends: no copy of an incoming UDP datagram may queue
// on it, unread, at the host's expense.
TEST_F(ReceiveTask, RawSocketQueuesNothing)
{
    testnet::UdpPeer peer(kPeer, 0);
    ASSERT_TRUE(peer.ok());
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(peer.SendTo(kLocal, 3478, Datagram(20, 0x0101, 1)));
    }
    ASSERT_EQ(WaitForRecords(20, 2000).size(), 20u);
    int queued = -1;
    ASSERT_EQ(ioctl(gSTUN_ulRawSock, FIONREAD, &queued), 0);
    EXPECT_EQ(queued, 0);
}

// Sizes at the edges of what is accepted, through real datagrams; the idle
// timeouts of the accelerated clock come first.
TEST_F(ReceiveTask, ChecksEveryDatagramAndHandsItOnAsARecord)
{
    LogCapture log;
    ZAM_SetTimeScale(1000);  // the 4 s wait lasts 4 ms
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(log.text(), "") << "an idle wait logs nothing";

    testnet::UdpPeer peer(kPeer, 0);
    ASSERT_TRUE(peer.ok());
    struct Case {
        size_t sent;
        uint16_t port;
        uint32_t order;
        size_t handed;  // 0: dropped
    };
    const Case cases[] = {
        {19, 3478, 1, 0},
        {20, 3478, 1, 20},
        {32, 3479, 1, 32},
        {1024, 3478, 1, 1024},
        {1025, 3478, 1, 1024},  // cut to the buffer by the receive
        {40, 3479, 0, 40},
    };
    std::vector<std::vector<uint8_t>> expected;
    std::vector<const Case *> accepted;
    for (const Case &c : cases) {
        gSTUN_ulNetworkOrder = c.order;
        std::vector<uint8_t> d = Datagram(c.sent, 0x0101, c.order);
        ASSERT_TRUE(peer.SendTo(kLocal, c.port, d));
        if (c.handed != 0) {
            d.resize(c.handed);
            std::vector<uint8_t> held = Decoded(d, 0x0101);
            held[2] = static_cast<uint8_t>(c.sent & 0xFF);  // the length as sent
            held[3] = static_cast<uint8_t>(c.sent >> 8);
            expected.push_back(held);
            accepted.push_back(&c);
            // Wait for it, so the next datagram meets the order it expects.
            ASSERT_EQ(WaitForRecords(accepted.size(), 2000).size(), accepted.size());
        }
    }

    std::vector<SeenRecord> seen = WaitForRecords(accepted.size(), 2000);
    ASSERT_EQ(seen.size(), accepted.size());
    uint8_t peerBytes[4];
    std::memcpy(peerBytes, &kPeer, 4);
    for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(accepted[i]->sent);
        const SeenRecord &r = seen[i];
        EXPECT_EQ(r.ulSenderNode, 0u);
        EXPECT_EQ(r.ulSenderModule, 105u);
        EXPECT_EQ(r.ulReceiverNode, 0u);
        EXPECT_EQ(r.ulReceiverModule, 105u);
        EXPECT_EQ(r.usLength, accepted[i]->handed + 24);
        EXPECT_EQ(0, std::memcmp(r.aucSrcIP, peerBytes, 4));
        EXPECT_EQ(r.usSrcPort, peer.port());
        EXPECT_EQ(r.ucWireOrder, accepted[i]->order);
        EXPECT_EQ(r.message, expected[i]);
    }
    EXPECT_TRUE(log.has("STUN_SendSelfMessage", "ERROR",
                        "Number of bytes recieved = 19, Length in message = 19"))
        << log.text();
}

TEST_F(ReceiveTask, MainEndpointIsServedFirstWhenBothAreReadable)
{
    testnet::UdpPeer peer(kPeer, 0);
    ASSERT_TRUE(peer.ok());
    CloseGate();
    ASSERT_TRUE(peer.SendTo(kLocal, 3478, Datagram(20, 1, 1)));
    ASSERT_TRUE(WaitUntilHeld(2000));
    // Both arrive while the task is busy with the first datagram.
    std::vector<uint8_t> late3479 = Datagram(24, 1, 1);
    std::vector<uint8_t> late3478 = Datagram(28, 1, 1);
    ASSERT_TRUE(peer.SendTo(kLocal, 3479, late3479));
    ASSERT_TRUE(peer.SendTo(kLocal, 3478, late3478));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    OpenGate();

    std::vector<SeenRecord> seen = WaitForRecords(3, 2000);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].message.size(), 28u) << "port 3478's datagram first";
    EXPECT_EQ(seen[2].message.size(), 24u);
}

// Each case starts from closed sockets; a failure leaves nothing open and
// names the port, the system's text and the cause.
TEST_F(InitUDPSocket, BindFailureIsReportedWithThePortAndTheCause)
{
    uint32_t offLink;
    const uint8_t testNet[4] = {192, 0, 2, 1};  // not an address of this host
    std::memcpy(&offLink, testNet, 4);
    struct Case {
        const char *name;
        uint32_t local;
        uint16_t takenPort;  // held by a socket with address reuse; 0: none
        uint16_t failedPort;
        int error;
        uint32_t reason;
    };
    const Case cases[] = {
        {"address not local", offLink, 0, 3478, EADDRNOTAVAIL, STUNC_START_NO_ADDRESS},
        {"3478 taken", kLocal, 3478, 3478, EADDRINUSE, STUNC_START_PORT_HELD},
        {"3479 taken", kLocal, 3479, 3479, EADDRINUSE, STUNC_START_PORT_HELD},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // Even a holder that allows reuse keeps the port: the library does not.
        int holder = c.takenPort != 0 ? BindUdp(kLocal, c.takenPort, true) : -1;
        ASSERT_TRUE(c.takenPort == 0 || holder >= 0);
        gSTUN_ulLocalIP = c.local;

        EXPECT_EQ(STUN_InitUDPSocket(), 0u);
        EXPECT_TRUE(log.has("STUN_InitUDPSocket", "ERROR",
                            "Socket Binding fails for port " + std::to_string(c.failedPort) + ": " +
                                std::strerror(c.error) + " (" + std::to_string(c.error) + ")"))
            << log.text();
        EXPECT_EQ(gSTUN_ulStartReason.load(), c.reason);
        // Nothing is left open, so a later start can bind the ports again.
        EXPECT_EQ(gSTUN_ulRawSock, -1);
        EXPECT_EQ(gSTUN_aulUDPSock[0], -1);
        EXPECT_EQ(gSTUN_aulUDPSock[1], -1);
        if (holder >= 0) {
            close(holder);
        }
        CloseLibrarySockets();
    }
}

// Without the privilege the endpoints and the receive task work; only the
// raw socket is missing, and the log says what that turns off.
TEST_F(InitUDPSocket, RefusedRawSocketLeavesTheEndpointsWorking)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2] = {};
    ASSERT_EQ(syscall(SYS_capget, &header, caps), 0);
    // The privilege comes back however the case ends: the cases after it
    // in this process need it.
    struct Restore {
        __user_cap_header_struct header;
        __user_cap_data_struct saved[2];
        ~Restore() { syscall(SYS_capset, &header, saved); }
    } restore{header, {caps[0], caps[1]}};
    caps[CAP_TO_INDEX(CAP_NET_RAW)].effective &= ~CAP_TO_MASK(CAP_NET_RAW);
    ASSERT_EQ(syscall(SYS_capset, &header, caps), 0);
    ASSERT_FALSE(HaveRawSocketPrivilege());

    LogCapture log;
    ResetDispatch();
    gSTUN_ulLocalIP = kLocal;
    ASSERT_EQ(STUN_InitialModule(1), 0u);
    EXPECT_EQ(STUN_InitUDPSocket(), 1u);
    EXPECT_TRUE(log.contains("RAW socket call is failed: " + std::string(std::strerror(EPERM)) +
                             " (1); heartbeats of the application ports are off"))
        << log.text();
    EXPECT_EQ(gSTUN_ulRawSockReady.load(), 0u);
    EXPECT_EQ(gSTUN_ulRawSock, -1);
    EXPECT_FALSE(PortIsFree(kLocal, 3478));
    testnet::UdpPeer peer(kPeer, 0);
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(peer.SendTo(kLocal, 3479, Datagram(20, 0x0101, 1)));
    EXPECT_EQ(WaitForRecords(1, 2000).size(), 1u);
}

// The record as built from one buffer, without sockets: the source of the
// address example, both wire orders.
TEST_F(SendSelfMessage, BuildsTheRecordInEitherWireOrder)
{
    ResetDispatch();
    uint32_t src;
    const uint8_t srcBytes[4] = {0xC0, 0x00, 0x02, 0x01};
    std::memcpy(&src, srcBytes, 4);
    uint32_t base = ZAM_GetLiveAllocCount();
    for (uint32_t order : {1u, 0u}) {
        SCOPED_TRACE(order);
        gSTUN_ulNetworkOrder = order;
        std::vector<uint8_t> buffer = Datagram(32, 0x0111, order);
        std::vector<uint8_t> held = Decoded(buffer, 0x0111);
        buffer.resize(STUN_PKT_BUFF_SIZE);
        STUN_SendSelfMessage(buffer.data(), 32, src, 3478);
        std::vector<SeenRecord> seen = WaitForRecords(order == 1 ? 1 : 2, 0);
        ASSERT_EQ(seen.size(), order == 1 ? 1u : 2u);
        const SeenRecord &r = seen.back();
        EXPECT_EQ(0, std::memcmp(r.aucSrcIP, srcBytes, 4));
        EXPECT_EQ(r.usSrcPort, 3478);
        EXPECT_EQ(r.usLength, 56);
        EXPECT_EQ(r.ucWireOrder, order);
        EXPECT_EQ(r.message, held);
        EXPECT_EQ(r.ulLiveAllocs, base) << "the record is reused, never allocated";
        EXPECT_EQ(ZAM_GetLiveAllocCount(), base);
    }
}

TEST_F(SendSelfMessage, DropsWhatCannotBeAMessage)
{
    ResetDispatch();
    gSTUN_ulNetworkOrder = 1;
    std::vector<uint8_t> buffer = Datagram(1100, 1, 1);
    struct Case {
        int32_t count;
        const char *line;
    };
    // -1 is a failed receive; a length is only read from bytes that came.
    const Case cases[] = {
        {-1, "Number of bytes recieved = -1, Length in message = 0"},
        {0, "Number of bytes recieved = 0, Length in message = 0"},
        {1025, "Number of bytes recieved = 1025, Length in message = 1100"},
    };
    for (const Case &c : cases) {
        LogCapture log;
        STUN_SendSelfMessage(buffer.data(), c.count, kPeer, 5000);
        EXPECT_TRUE(log.has("STUN_SendSelfMessage", "ERROR", c.line)) << log.text();
    }

    // The record is the receive task's own: an allocator that fails drops
    // nothing.
    LogCapture log;
    ZAM_SetAllocFailAt(1);
    STUN_SendSelfMessage(buffer.data(), 20, kPeer, 5000);
    ZAM_SetAllocFailAt(0);
    EXPECT_EQ(WaitForRecords(1, 0).size(), 1u);
    EXPECT_EQ(log.text(), "");
}
