/* The module context with its defaults at load. */
#include "module/stun_context.h"
#include "platform/zam.h"

#include <cstring>

std::atomic<uint32_t> gSTUN_ulLocalIP{0};
std::atomic<uint32_t> gSTUN_ulServerIP{0};
std::atomic<uint16_t> gSTUN_usServerPort{0};
std::atomic<uint16_t> gSTUN_ausSignallingPort[2] = {{STUN_NO_PORT}, {STUN_NO_PORT}};
std::atomic<uint16_t> gSTUN_ausMediaPort[4] = {
    {STUN_NO_PORT}, {STUN_NO_PORT}, {STUN_NO_PORT}, {STUN_NO_PORT}};
std::atomic<uint32_t> gSTUN_ulNatType{STUN_NAT_UNKNOWN};
std::atomic<uint32_t> gSTUN_ulNatTypeStatus{STUN_NAT_STATUS_IDLE};
std::atomic<uint32_t> gSTUN_ulNatTypeReason{0};
std::atomic<uint64_t> gSTUN_ullNatTestSentMs{0};
std::atomic<uint16_t> gSTUN_usBindingTime{14};
std::atomic<uint32_t> gSTUN_ulMappedIP{STUN_UNKNOWN_IP};
std::atomic<uint16_t> gSTUN_usMappedPort{STUN_NO_PORT};
std::atomic<uint32_t> gSTUN_ulNetworkOrder{1};
std::atomic<uint32_t> gSTUN_ulServerFraming{STUN_FRAMING_UNKNOWN};
std::atomic<uint32_t> gSTUN_ulServerKind{STUN_SERVER_UNKNOWN};
std::atomic<uint32_t> gSTUN_ulNatTestsRun{0};
std::atomic<uint32_t> gSTUN_ulMsgIntegrity{0};
std::atomic<uint32_t> gSTUN_ulUserName{STUN_NO_USER_NAME};
std::atomic<uint32_t> gSTUN_ulBindingTimeShrink{0};
std::atomic<uint16_t> gSTUN_usHeartBeatCount{0};
std::atomic<uint32_t> gSTUN_ulHeartBeatChain{STUN_NO_CHAIN};
STUN_FSM_NODE        *gSTUN_pstFSM = nullptr;
std::atomic<int32_t>  gSTUN_ulRandomSeed{1};
std::atomic<uint8_t>  gSTUN_ucExtAddrReqCount{0};
std::atomic<uint32_t> gSTUN_ulExtAddrResultReady{0};
std::atomic<uint16_t> gSTUN_usExtAddrWaitCount{0};
uint8_t              *gSTUN_pcUDPSockPktBuff = nullptr;
uint8_t              *gSTUN_pcTCPSockPktBuff = nullptr;
const uint16_t        gSTUN_usUDPSockCount = 2;
ZAM_SOCKET            gSTUN_aulUDPSock[2] = {0, 0};
ZAM_SOCKET            gSTUN_ulRawSock = 0;
ZAM_SOCKET            gSTUN_ulTCPSock = 0;

std::atomic<uint32_t> gSTUN_ulTablesReady{0};
std::atomic<uint32_t> gSTUN_ulSocketsReady{0};
std::atomic<uint32_t> gSTUN_ulInitialized{0};
std::atomic<uint32_t> gSTUN_ulRawSockReady{0};
std::atomic<uint32_t> gSTUN_ulStartReason{0};

STUN_TABLE_LOCK       gSTUN_mtxFSM;

namespace {
uint8_t               s_aucPassword[STUN_PASSWORD_LEN] STUN_GUARDED_BY(gSTUN_mtxFSM) = {0};
STUN_EXT_ADDR_REQ     s_astExtAddrReq[STUN_EXT_ADDR_REQ_MAX] STUN_GUARDED_BY(gSTUN_mtxFSM) = {};
STUN_EXT_ADDR_RESULT  s_stExtAddrResult STUN_GUARDED_BY(gSTUN_mtxFSM) = {};
}

STUN_PASSWORD_BYTES &STUN_ContextPassword(void)
{
    return s_aucPassword;
}

STUN_EXT_ADDR_REQ_TABLE &STUN_ContextExtAddrReq(void)
{
    return s_astExtAddrReq;
}

STUN_EXT_ADDR_RESULT &STUN_ContextExtAddrResult(void)
{
    return s_stExtAddrResult;
}

void STUN_TABLE_LOCK::lock()
{
    mtx.lock();
    // Noted after the mutex is taken, so a thread still waiting does not count as holder.
    ZAM_NoteLockHeld(1);
}

void STUN_TABLE_LOCK::unlock()
{
    // Withdrawn before the release, so the note changes only while the mutex is held.
    ZAM_NoteLockHeld(-1);
    mtx.unlock();
}

void STUN_ResetContext(void)
{
    gSTUN_ulLocalIP = 0;
    gSTUN_ulServerIP = 0;
    gSTUN_usServerPort = 0;
    for (auto &usPort : gSTUN_ausSignallingPort) {
        usPort = STUN_NO_PORT;
    }
    for (auto &usPort : gSTUN_ausMediaPort) {
        usPort = STUN_NO_PORT;
    }
    gSTUN_ulNatType = STUN_NAT_UNKNOWN;
    gSTUN_ulNatTypeStatus = STUN_NAT_STATUS_IDLE;
    gSTUN_ulNatTypeReason = 0;
    gSTUN_usBindingTime = 14;
    gSTUN_ulMappedIP = STUN_UNKNOWN_IP;
    gSTUN_usMappedPort = STUN_NO_PORT;
    gSTUN_ulNetworkOrder = 1;
    gSTUN_ulServerFraming = STUN_FRAMING_UNKNOWN;
    gSTUN_ulServerKind = STUN_SERVER_UNKNOWN;
    gSTUN_ulNatTestsRun = 0;
    gSTUN_ulMsgIntegrity = 0;
    gSTUN_ulUserName = STUN_NO_USER_NAME;
    gSTUN_ulBindingTimeShrink = 0;
    gSTUN_usHeartBeatCount = 0;
    gSTUN_ulHeartBeatChain = STUN_NO_CHAIN;
    gSTUN_ulRandomSeed = 1;
    gSTUN_ucExtAddrReqCount = 0;
    gSTUN_ulExtAddrResultReady = 0;
    gSTUN_usExtAddrWaitCount = 0;
    {
        STUN_TABLE_GUARD lock(gSTUN_mtxFSM);
        /* The password goes with the stop: it is a credential. */
        std::memset(gSTUN_aucPassword, 0, sizeof gSTUN_aucPassword);
        std::memset(gSTUN_astExtAddrReq, 0, sizeof gSTUN_astExtAddrReq);
        gSTUN_stExtAddrResult = STUN_EXT_ADDR_RESULT{};
    }
    gSTUN_stBindingTimeTimerMsg = STUN_TIMER_MSG{};
    gSTUN_stHeartBeatTimerMsg = STUN_TIMER_MSG{};
    gSTUN_ulTablesReady = 0;
    gSTUN_ulSocketsReady = 0;
    gSTUN_ulInitialized = 0;
    gSTUN_ulRawSockReady = 0;
    gSTUN_ulStartReason = 0;
}
