// The stop: every thread ends, every socket closes, what start-up allocated
// is freed and the context is as at load, so that a later start begins anew.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "descriptors.h"
#include "library_reset.h"
#include "test_net.h"
#include "engine/stun_engine.h"
#include "module/stun_context.h"
#include "platform/zam.h"
#include "stunc.h"

namespace {

class Stop : public testnet::LibraryTest {};

bool PortFree(uint32_t addr, uint16_t port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addr;
    sa.sin_port = htons(port);
    bool free = bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    close(fd);
    return free;
}

// Running, with the receive task, timers of every kind pending and a server
// that never answers, then stopped: nothing of it is left.
TEST_F(Stop, LeavesNothingOfTheRunBehind)
{
    const uint32_t first = testnet::LoopbackAddress(1);
    const int fds = testnet::OpenDescriptors();
    const uint32_t allocs = ZAM_GetLiveAllocCount();
    ASSERT_EQ(STUN_Initialize(first), 0u);
    ASSERT_EQ(STUN_SetSignallingPort(5060, 0xFFFF), 0u);
    ASSERT_EQ(STUN_SetServerInfo(0, testnet::LoopbackAddress(2)), 0u);
    EXPECT_GT(ZAM_GetThreadCount(), 1u);

    EXPECT_EQ(STUNC_Stop(), 0u);
    EXPECT_EQ(ZAM_GetThreadCount(), 0u);
    EXPECT_EQ(testnet::OpenDescriptors(), fds);
    EXPECT_EQ(ZAM_GetLiveAllocCount(), allocs);
    EXPECT_TRUE(PortFree(first, 3478));
    EXPECT_TRUE(PortFree(first, 3479));
    EXPECT_EQ(gSTUN_pstFSM, nullptr);
    EXPECT_EQ(gSTUN_ulServerIP.load(), 0u);
    EXPECT_EQ(gSTUN_ulNatTypeStatus.load(), STUN_NAT_STATUS_IDLE);
    EXPECT_EQ(gSTUN_ausSignallingPort[0].load(), 0xFFFF);
    STUNC_STATE state{};
    ASSERT_EQ(STUNC_GetState(&state), 0u);
    EXPECT_EQ(state.ulRunning, 0u);
    uint32_t type = 0;
    EXPECT_EQ(STUN_GetNatType(0, &type), 1u);

    // A second stop does nothing; a start on another address works, its
    // receive task answers peers.
    EXPECT_EQ(STUNC_Stop(), 0u);
    const uint32_t second = testnet::LoopbackAddress(4);
    ASSERT_EQ(STUN_Initialize(second), 0u);
    EXPECT_TRUE(testnet::PeerIsAnswered(testnet::LoopbackAddress(5), second));
    EXPECT_EQ(STUNC_Stop(), 0u);
    EXPECT_EQ(testnet::OpenDescriptors(), fds);
}

// Many rounds in one process, two addresses in turn, every timer kind
// pending at each stop: no thread, descriptor or block piles up (and the
// sanitizer flavours see every thread joined).
TEST_F(Stop, HundredRoundsInOneProcess)
{
    const int fds = testnet::OpenDescriptors();
    const uint32_t allocs = ZAM_GetLiveAllocCount();
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(STUN_Initialize(testnet::LoopbackAddress(static_cast<uint8_t>(1 + round % 2))),
                  0u);
        ASSERT_EQ(STUN_SetServerInfo(0, testnet::LoopbackAddress(9)), 0u);
        ASSERT_EQ(STUNC_Stop(), 0u);
        ASSERT_EQ(ZAM_GetThreadCount(), 0u);
        ASSERT_EQ(testnet::OpenDescriptors(), fds);
        ASSERT_EQ(ZAM_GetLiveAllocCount(), allocs);
    }
}

// A start that never reached the sockets is stopped without touching
// descriptors that are not the library's.
TEST_F(Stop, AfterAFailedStartClosesNothingElse)
{
    const int fds = testnet::OpenDescriptors();
    ZAM_SetAllocFailAt(1);
    EXPECT_EQ(STUN_Initialize(testnet::LoopbackAddress(1)), 1u);
    ZAM_SetAllocFailAt(0);
    EXPECT_EQ(STUNC_Stop(), 0u);
    EXPECT_EQ(testnet::OpenDescriptors(), fds);
    EXPECT_EQ(STUN_Initialize(testnet::LoopbackAddress(1)), 0u);
    EXPECT_EQ(STUNC_Stop(), 0u);
    EXPECT_EQ(testnet::OpenDescriptors(), fds);
}

}  // namespace
