/* The keep-alive heartbeat. Every gSTUN_usBindingTime seconds three Binding
 * Requests go to the server from port 3478 and three from each configured
 * signalling and media port, through the raw socket, so they can carry a
 * source port that the application itself has bound. No transaction is kept
 * for them: they only have to put traffic on each binding. Every 121st
 * sending tick also starts a new binding-lifetime measurement. */
#include <atomic>
#include <mutex>

#include "codec/stun_codec.h"
#include "discovery/stun_discovery.h"
#include "engine/stun_engine.h"
#include "module/stun_context.h"
#include "platform/zam.h"
#include "transport/stun_transport.h"

#define STUN_HEARTBEAT_LEN         28u
#define STUN_HEARTBEAT_CHANGE_IP   0x00000004u
#define STUN_HEARTBEATS_PER_PORT   3u
#define STUN_HEARTBEAT_RESTART_AT  120u
#define STUN_HEARTBEAT_ARM_TRIES   3u

namespace {
/* When the chain in force has its next tick due, in library milliseconds. */
std::atomic<uint64_t> s_ullNextTickMs{0};
}

/* Arms the next tick of ulChain ulWaitMs from now. 0 when started. */
static uint32_t STUN_ArmHeartBeat(uint32_t ulChain, uint32_t ulWaitMs)
{
    uint16_t usBindingTime = gSTUN_usBindingTime.load();
    s_ullNextTickMs = ZAM_NowMs() + ulWaitMs;
    /* The chain lives only as long as its next tick is armed: a start that
     * failed for want of memory is tried again before the heartbeat, and
     * every binding it keeps, is given up. */
    uint32_t ulFailed = 1;
    for (uint32_t ulTry = 0; ulTry < STUN_HEARTBEAT_ARM_TRIES && ulFailed != 0; ++ulTry) {
        ulFailed = ZAM_StartRelTimer(nullptr, STUN_MODULE_PID, ulWaitMs, STUN_TIMER_HEARTBEAT,
                                     usBindingTime, 0, ulChain);
    }
    if (ulFailed != 0) {
        ZAM_Log(ZAM_LOG_ERROR, "STUN_SendHeartBeatRequest",
                "pstNATHeartBeatRelTimer ZAM_StartRelTimer is failed", __LINE__);
        return 1;
    }
    return 0;
}

void STUN_ForgetHeartBeatCadence(void)
{
    s_ullNextTickMs = 0;
}

uint32_t STUN_StartHeartBeatTimer(uint32_t ulChain)
{
    /* A chain that supersedes a running one keeps its cadence: its first
     * tick comes when the old chain's next would have, so no binding waits
     * longer than one interval for its heartbeat. A tick due now or overdue
     * may already be superseded without having beaten: the new chain beats
     * at once in its place. */
    uint32_t ulWait = static_cast<uint32_t>(gSTUN_usBindingTime.load()) * 1000u;
    uint64_t ullNow = ZAM_NowMs();
    uint64_t ullDue = s_ullNextTickMs.load();
    if (ullDue != 0 && ullDue < ullNow + ulWait) {
        ulWait = ullDue > ullNow ? static_cast<uint32_t>(ullDue - ullNow) : 0u;
    }
    return STUN_ArmHeartBeat(ulChain, ulWait);
}

void STUN_TransmitHeartBeatRequest(uint16_t usFromPort)
{
    uint8_t *pucMsg = static_cast<uint8_t *>(ZAM_MemAlloc(STUN_MODULE_PID, 1, STUN_HEARTBEAT_LEN));
    if (pucMsg == nullptr) {
        STUN_LOG_CRITICAL("ZAM_MemAlloc failed");
        return;
    }
    uint8_t aucTid[STUN_TID_LEN] = {};
    /* Any ID will do: no transaction waits for the answer. */
    (void)STUN_CreateTransactionId(aucTid);
    /* The main port's beats are answered with its mapping, where the
     * server answers them and the NAT lets the answer in. */
    if (usFromPort == STUN_MAIN_PORT) {
        STUN_KeepHeartBeatId(aucTid);
    }
    STUN_InitMsgHeader(pucMsg, STUN_BINDING_REQUEST, aucTid);

    /* Built without the table lock: the order is taken once, for the
     * attribute and the header alike. */
    uint32_t ulOrder = gSTUN_ulNetworkOrder.load();
    STUN_U32_ATTR stChange = {STUN_ATTR_CHANGE_REQUEST, 4, STUN_HEARTBEAT_CHANGE_IP};
    if (STUN_AddAttributeInOrder(pucMsg, &stChange, STUN_HEARTBEAT_LEN, ulOrder) != 1) {
        STUN_LOG_CRITICAL("flags STUN_AddAttribute failed");
        ZAM_MemFree(pucMsg);
        return;
    }
    uint16_t usLength = STUN_EncodeHeaderInOrder(pucMsg, STUN_ServerFraming(), ulOrder);
    if (STUN_SendRawHeartBeat(pucMsg, usLength, gSTUN_ulLocalIP.load(), usFromPort) == 1) {
        STUN_LOG_ERROR("STUN_SendUDPData failed");
    }
    ZAM_MemFree(pucMsg);
}

/* Three heartbeats from one port, back to back. */
static void STUN_BeatFromPort(uint16_t usPort) STUN_REQUIRES(!gSTUN_mtxFSM)
{
    for (uint32_t i = 0; i < STUN_HEARTBEATS_PER_PORT; ++i) {
        STUN_TransmitHeartBeatRequest(usPort);
    }
}

void STUN_SendHeartBeatRequest(uint32_t ulChain)
{
    /* A later start of the heartbeat ended this chain of ticks. */
    if (ulChain != gSTUN_ulHeartBeatChain.load()) {
        STUN_LOG_WARNING("heartbeat superseded by a later start");
        return;
    }
    uint32_t ulWait = static_cast<uint32_t>(gSTUN_usBindingTime.load()) * 1000u;
    uint32_t ulNatType = gSTUN_ulNatType.load();
    /* Open Internet has no binding to keep; a blocked path takes nothing. */
    if (ulNatType != STUN_NAT_OPEN_INTERNET && ulNatType != STUN_NAT_UDP_BLOCKED) {
        bool bRestart = false;
        {
            STUN_TABLE_GUARD lock(gSTUN_mtxFSM);
            uint16_t usBefore = gSTUN_usHeartBeatCount.load();
            bRestart = usBefore == STUN_HEARTBEAT_RESTART_AT;
            gSTUN_usHeartBeatCount = bRestart ? 0 : static_cast<uint16_t>(usBefore + 1);
            STUN_CheckAfterSilence();
        }
        if (bRestart) {
            STUN_StartBindingTimeMeasurement();
        }

        /* A classification's own tests keep the main port's binding; a beat
         * would draw an answer from the changed address that a NAT which
         * records unsolicited packets keeps, spoiling the mapping test. */
        if (!STUN_HoldMainBeat(&ulWait)) {
            STUN_BeatFromPort(STUN_MAIN_PORT);
        }
        for (uint32_t i = 0; i < 2; ++i) {
            uint16_t usPort = gSTUN_ausSignallingPort[i].load();
            if (usPort != STUN_NO_PORT) {
                STUN_BeatFromPort(usPort);
            }
        }
        for (uint32_t i = 0; i < 4; ++i) {
            uint16_t usPort = gSTUN_ausMediaPort[i].load();
            if (usPort != STUN_NO_PORT) {
                STUN_BeatFromPort(usPort);
            }
        }
    }
    (void)STUN_ArmHeartBeat(ulChain, ulWait);
}
