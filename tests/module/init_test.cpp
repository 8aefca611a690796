// Initialisation phases, the setting calls and the guards of a failed start.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "library_reset.h"
#include "log_capture.h"
#include "test_net.h"
#include "engine/stun_engine.h"
#include "module/stun_context.h"
#include "module/stun_module.h"
#include "platform/zam.h"
#include "stunc.h"
#include "transport/zam_net.h"

namespace {

class Phases : public testnet::LibraryTest {};
class Initialize : public testnet::LibraryTest {};
class Settings : public testnet::LibraryTest {};
class Context : public testnet::LibraryTest {};

TEST_F(Phases, ResetLeavesEveryNodeVacantAndNoServer)
{
    ASSERT_EQ(STUN_InitialModule(0), 0u);
    ASSERT_EQ(STUN_InitialModule(1), 0u);
    gSTUN_ucExtAddrReqCount = 3;
    ASSERT_EQ(STUN_InitialModule(2), 0u);
    for (uint32_t i = 0; i < STUN_FSM_SIZE; ++i) {
        ASSERT_EQ(gSTUN_pstFSM[i].ucStatus, STUN_NODE_VACANT);
    }
    EXPECT_EQ(gSTUN_ulServerIP.load(), 0xFFFFFFFFu);
    EXPECT_EQ(gSTUN_usServerPort.load(), 0xFFFF);
    EXPECT_EQ(gSTUN_astExtAddrReq[9].ulAnswered, 0xFFFFFFFFu);
    EXPECT_EQ(gSTUN_ucExtAddrReqCount.load(), 3);   // phase 2 leaves the count alone
}

TEST_F(Phases, QuietPhasesAndAnUnknownOne)
{
    LogCapture log;
    for (uint32_t phase : {3u, 4u, 5u, 7u, 8u, 9u, 10u, 11u}) {
        EXPECT_EQ(STUN_InitialModule(phase), 0u);
    }
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(STUN_InitialModule(12), 0u);
    EXPECT_TRUE(log.has("STUN_InitialModule", "CRITICAL", "The initial phase is unknown initPhase"));
}

struct PhaseOneCase {
    uint32_t failAt;
    const char *message;
};

class PhaseOneFailure : public testnet::LibraryTestWithParam<PhaseOneCase> {};

// Each allocation of phase 1 fails in turn; what came before stays allocated.
TEST_P(PhaseOneFailure, LogsItsMessageAndKeepsEarlierPieces)
{
    const PhaseOneCase &c = GetParam();
    LogCapture log;
    ZAM_SetAllocFailAt(c.failAt);
    EXPECT_EQ(STUN_InitialModule(1), 1u);
    EXPECT_TRUE(log.has("STUN_InitialModule", "ERROR", c.message)) << log.text();
    EXPECT_EQ(gSTUN_ulTablesReady.load(), 0u);
    EXPECT_EQ(gSTUN_pstFSM != nullptr, c.failAt > 1);
    EXPECT_EQ(gSTUN_pcTCPSockPktBuff != nullptr, c.failAt > 2);
    EXPECT_EQ(gSTUN_pcUDPSockPktBuff, nullptr);

    // Phase 2 and phase 6 then keep away from what is missing.
    EXPECT_EQ(STUN_InitialModule(2), 0u);
    EXPECT_EQ(STUN_InitialModule(6), 1u);
    EXPECT_EQ(gSTUN_ulSocketsReady.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Allocations, PhaseOneFailure,
                         ::testing::Values(PhaseOneCase{1, "FSM ZAM_MemAlloc failed"},
                                           PhaseOneCase{2, "gSTUN_pcTCPSockPktBuff ZAM_MemAlloc failed"},
                                           PhaseOneCase{3, "gSTUN_pcUDPSockPktBuff ZAM_MemAlloc failed"}));

// A start whose allocations failed leaves the library inert: later phases
// and calls touch nothing that is missing. The start says it failed.
TEST_F(Initialize, FailedAllocationLeavesCallsHarmless)
{
    LogCapture log;
    ZAM_SetAllocFailAt(1);
    EXPECT_EQ(STUN_Initialize(inet_addr("127.0.0.1")), 1u);
    STUN_APP_ERROR_MSG told{};
    ASSERT_EQ(STUN_ReadAppErrorMsg(&told), 1u);
    const unsigned kind = told.ucRequestKind, code = told.usErrorCode;
    EXPECT_EQ(kind, STUN_KIND_START);
    EXPECT_EQ(code, STUNC_START_NO_MEMORY);
    EXPECT_EQ(gSTUN_pstFSM, nullptr);
    // No bind was tried, so none is reported as failed.
    EXPECT_FALSE(log.contains("Cannot bind even the main socket"));
    EXPECT_TRUE(log.has("STUN_InitialModule", "ERROR", "no tables, sockets not opened"));
    EXPECT_EQ(STUN_SetServerInfo(0, inet_addr("127.0.0.2")), 0u);
    EXPECT_EQ(gSTUN_ulServerIP.load(), 0xFFFFFFFFu);
    uint32_t type = 77;
    EXPECT_EQ(STUN_GetNatType(0, &type), 1u);
    EXPECT_EQ(type, 77u);
    uint16_t port = 5000;
    STUN_EXT_ADDR_ENTRY out{};
    EXPECT_EQ(STUN_GetMappedIPAttr(0, 1, &port, &out), 1u);
}

// A second call on the address in use changes nothing; on another address
// it says the library runs elsewhere, and changes nothing either.
TEST_F(Initialize, SecondCallChangesNothing)
{
    const uint32_t first = inet_addr("127.0.0.1");
    EXPECT_EQ(STUN_Initialize(first), 0u);
    EXPECT_EQ(gSTUN_ulLocalIP.load(), first);
    gSTUN_ulServerIP = inet_addr("127.0.0.9");
    STUN_APP_ERROR_MSG told{};
    while (STUN_ReadAppErrorMsg(&told) == 1) {
    }
    EXPECT_EQ(STUN_Initialize(first), 0u);
    EXPECT_EQ(STUN_ReadAppErrorMsg(&told), 0u);
    EXPECT_EQ(STUN_Initialize(inet_addr("127.0.0.3")), STUNC_INIT_OTHER_ADDRESS);
    ASSERT_EQ(STUN_ReadAppErrorMsg(&told), 1u);
    const unsigned code = told.usErrorCode;
    EXPECT_EQ(code, STUNC_START_OTHER_ADDRESS);
    EXPECT_EQ(gSTUN_ulLocalIP.load(), first);
    EXPECT_EQ(gSTUN_ulServerIP.load(), inet_addr("127.0.0.9"));
}

// A start that found port 3478 taken says so, and a start after the port is
// free again runs what failed: the library then works.
TEST_F(Initialize, RetriedAfterThePortIsFreeWorks)
{
    const uint32_t local = testnet::LoopbackAddress(1);
    int holder = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = local;
    sa.sin_port = htons(3478);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);

    EXPECT_EQ(STUN_Initialize(local), 1u);
    EXPECT_EQ(gSTUN_ulSocketsReady.load(), 0u);
    STUN_APP_ERROR_MSG told{};
    ASSERT_EQ(STUN_ReadAppErrorMsg(&told), 1u);
    const unsigned kind = told.ucRequestKind, code = told.usErrorCode;
    EXPECT_EQ(kind, STUN_KIND_START);
    EXPECT_EQ(code, STUNC_START_PORT_HELD);
    ZAM_CloseSocket(static_cast<ZAM_SOCKET>(holder));

    EXPECT_EQ(STUN_Initialize(local), 0u);
    EXPECT_EQ(gSTUN_ulSocketsReady.load(), 1u);
    // The receive task runs: a peer's Binding Request is answered.
    EXPECT_TRUE(testnet::PeerIsAnswered(testnet::LoopbackAddress(2), local));
    EXPECT_EQ(STUN_Initialize(local), 0u) << "a start that worked is not repeated";
}

TEST_F(Settings, PortsAreStoredAsGivenInHostOrder)
{
    EXPECT_EQ(gSTUN_ausSignallingPort[0].load(), 0xFFFF);
    EXPECT_EQ(gSTUN_ausMediaPort[3].load(), 0xFFFF);
    // Only the low 16 bits of each 32-bit parameter count.
    EXPECT_EQ(STUN_SetSignallingPort(0x10000 + 5060, 0), 0u);
    EXPECT_EQ(gSTUN_ausSignallingPort[0].load(), 5060);
    EXPECT_EQ(gSTUN_ausSignallingPort[1].load(), 0);
    EXPECT_EQ(STUN_SetMediaPorts(40000, 0xFFFF, 0xFFFF, 0xFFFF), 0u);
    EXPECT_EQ(gSTUN_ausMediaPort[0].load(), 40000);
    for (int i = 1; i < 4; ++i) {
        EXPECT_EQ(gSTUN_ausMediaPort[i].load(), 0xFFFF);
    }
}

// The handler starts discovery, so the library runs for real here, on
// loopback, with nobody at the server's address.
TEST_F(Settings, ServerInfoStoresTheAddressAndPort3478)
{
    if (!testnet::StartLibrary(testnet::LoopbackAddress(1))) {
        GTEST_SKIP() << testnet::kNeedsRawSocket;
    }
    STUN_CONFIG_MSG msg{};
    msg.u.ulServerIP = testnet::LoopbackAddress(2);
    STUN_ProcessServerInfo(&msg);
    EXPECT_EQ(gSTUN_ulServerIP.load(), testnet::LoopbackAddress(2));
    EXPECT_EQ(gSTUN_usServerPort.load(), 3478);
}

TEST_F(Context, DefaultsAtLoad)
{
    EXPECT_EQ(gSTUN_ulNatType.load(), 255u);
    EXPECT_EQ(gSTUN_usBindingTime.load(), 14);
    EXPECT_EQ(gSTUN_ulMappedIP.load(), 0xFFFFFFFFu);
    EXPECT_EQ(gSTUN_usMappedPort.load(), 0xFFFF);
    EXPECT_EQ(gSTUN_ulNetworkOrder.load(), 1u);
    EXPECT_EQ(gSTUN_ulMsgIntegrity.load(), 0u);
    EXPECT_EQ(gSTUN_ulUserName.load(), 0xFFFFFFFFu);
    EXPECT_EQ(gSTUN_ulRandomSeed.load(), 1);
    EXPECT_EQ(gSTUN_usUDPSockCount, 2);
    EXPECT_EQ(gSTUN_ulServerIP.load(), 0u);
}

}  // namespace
