/* Binding lifetime discovery. A request from port 3479 opens a binding and
 * learns its public address; after a silent wait a probe from port 3480 asks
 * the server to answer to that address, which only arrives while the NAT
 * still holds the binding. The wait doubles after each answered probe and
 * shrinks to three quarters after each unanswered one; the first answered
 * probe after a shrink ends the measurement, and two thirds of its wait
 * become the keep-alive interval of the heartbeat.
 *
 * The node waits for timer 5001 with status 85, on a chain of its own, so
 * that its transaction timers leave it alone and only the latest arming of
 * timer 5001 probes. One measurement runs at a time: a new one ends the one
 * before, and one whose probes stay unanswered while the wait shrinks below
 * the last one answered gives up. */
#include <mutex>

#include "codec/stun_codec.h"
#include "discovery/stun_discovery.h"
#include "engine/stun_engine.h"
#include "module/stun_context.h"
#include "platform/zam.h"

/* Probes unanswered in a row that end a measurement: the first miss and the
 * three shrunk rounds after it. Three shrinks take the wait below the last
 * one answered, so a binding that is still there must answer by then; fewer
 * would end a sound measurement (a 60 s NAT misses at 116, 87 and 65 s and
 * answers at 48 s). */
#define STUN_MISSED_ROUNDS_MAX  4u

/* Every step of an answer, and of a final timeout, logs under the handler's
 * name. */
#define STUN_LOG_ANSWER_ERROR(text) \
    ZAM_Log(ZAM_LOG_ERROR, "STUN_ProcessFindBindingTime", (text), __LINE__)

/* Keeps a wait inside its bounds. */
static uint16_t STUN_BoundProbeWait(uint32_t ulWait)
{
    if (ulWait > STUN_PROBE_WAIT_MAX) {
        ulWait = STUN_PROBE_WAIT_MAX;
    }
    if (ulWait < STUN_PROBE_WAIT_MIN) {
        ulWait = STUN_PROBE_WAIT_MIN;
    }
    return static_cast<uint16_t>(ulWait);
}

/* Arms timer 5001 for the next probe: wait in the upper half of the
 * parameter, node index in the lower. The node moves to a new chain, which
 * the expiry must find. 0 when started. */
static uint32_t STUN_StartProbeTimer(STUN_FSM_NODE *pstNode, uint16_t usWait, uint16_t usIndex) STUN_REQUIRES(gSTUN_mtxFSM)
{
    uint32_t ulParam = (static_cast<uint32_t>(usWait) << 16) | usIndex;
    uint32_t ulChain = STUN_NewChain(pstNode);
    return ZAM_StartRelTimer(nullptr, STUN_MODULE_PID, static_cast<uint32_t>(usWait) * 1000u,
                             STUN_TIMER_BINDING_TIME, ulParam, 0, ulChain);
}

/* A refresh or probe that could not be sent has released the node; the
 * measurement is over then. */
static bool STUN_NodeStillMeasuring(const STUN_FSM_NODE *pstNode) STUN_REQUIRES(gSTUN_mtxFSM)
{
    return pstNode->usRequestKind == STUN_KIND_BINDING_TIME &&
           pstNode->ucStatus != STUN_NODE_VACANT;
}

/* Ends the measurement. The node is free at once: timers still pending for
 * it belong to chains it has left. */
static void STUN_FinishMeasurement(STUN_FSM_NODE *pstNode) STUN_REQUIRES(gSTUN_mtxFSM)
{
    STUN_ReleaseFSMNode(pstNode);
    gSTUN_ulBindingTimeShrink = 0;
}

/* MAPPED-ADDRESS of an answer into the node; false when it has none. */
static bool STUN_TakeMappedAddress(uint8_t *pucMsg, const STUN_MSG_INFO *pstInfo,
                                   STUN_FSM_NODE *pstNode)
{
    return STUN_ReadMappedAddress(pucMsg, pstInfo, &pstNode->stMappedAddr);
}

void STUN_StartBindingTimeMeasurement(void)
{
    /* Two measurements would share timer 5001's port and the shrink flag,
     * and each would read the other's probes: the new request ends the one
     * before in the same lock section that claims its node, so two starts
     * at once leave one measurement. It takes no entry in the pending
     * mapped-address table: an entry there belongs to an application port
     * and must stay until its answer comes. */
    STUN_SendBindingRequest(STUN_KIND_BINDING_TIME, STUN_STATE_FIND_BINDING_TIME_ONE,
                            STUN_BINDING_TIME_PORT);
}

/* The probe from port 3480 was answered: the binding of port 3479 lived
 * through usProbeInterval seconds of silence. */
static uint16_t STUN_ProcessProbeAnswer(STUN_FSM_NODE *pstNode, uint16_t usIndex) STUN_REQUIRES(gSTUN_mtxFSM)
{
    pstNode->ucMissedRounds = 0;
    uint32_t ulNatType = gSTUN_ulNatType.load();
    if (ulNatType == STUN_NAT_OPEN_INTERNET || ulNatType == STUN_NAT_UDP_BLOCKED) {
        /* No NAT binding to measure, or no path at all. */
        STUN_FinishMeasurement(pstNode);
        return 0;
    }
    if (gSTUN_ulBindingTimeShrink.load() == 1) {
        uint16_t usWait = pstNode->usProbeInterval;
        uint16_t usBindingTime = static_cast<uint16_t>(usWait - usWait / 3);
        /* The waits stay above the floor; a zero interval would make the
         * heartbeat spin whatever brought it about. */
        if (usBindingTime == 0) {
            usBindingTime = 1;
        }
        gSTUN_usBindingTime = usBindingTime;
        STUN_FinishMeasurement(pstNode);
        return 0;
    }

    uint16_t usWait = STUN_BoundProbeWait(static_cast<uint32_t>(pstNode->usProbeInterval) * 2u);
    pstNode->usProbeInterval = usWait;
    pstNode->ulState = STUN_STATE_FIND_BINDING_TIME_TWO;
    pstNode->usFromPort = STUN_BINDING_TIME_PORT;
    /* The refresh is a request of its own, sent once. */
    pstNode->ucStatus = 0;
    STUN_SendRequestWithUserNameAndMI(pstNode, usIndex, 1, STUN_BINDING_TIME_PORT);
    if (!STUN_NodeStillMeasuring(pstNode)) {
        return 18;
    }
    if (STUN_StartProbeTimer(pstNode, usWait, usIndex) != 0) {
        STUN_LOG_ANSWER_ERROR("ZAM_StartRelTimer(100000) is failed");
        STUN_ReleaseFSMNode(pstNode);
        return 18;
    }
    pstNode->ucStatus = STUN_NODE_ANSWERED;
    return 0;
}

uint16_t STUN_ProcessFindBindingTime(uint8_t *pucMsg, const STUN_MSG_INFO *pstInfo,
                                     STUN_FSM_NODE *pstNode, uint32_t ulIndex)
{
    uint16_t usIndex = static_cast<uint16_t>(ulIndex);

    if (pstNode->ulState == STUN_STATE_FIND_BINDING_TIME_ONE) {
        if (!STUN_TakeMappedAddress(pucMsg, pstInfo, pstNode)) {
            STUN_LOG_ANSWER_ERROR("STUN_STATE_FIND_BINDING_TIME_ONE,pstMappedAddress is NULL");
            STUN_ReleaseFSMNode(pstNode);
            return 18;
        }
        pstNode->usProbeInterval = STUN_PROBE_WAIT_FIRST;
        if (STUN_StartProbeTimer(pstNode, STUN_PROBE_WAIT_FIRST, usIndex) != 0) {
            STUN_LOG_ANSWER_ERROR("ZAM_StartRelTimer(100000) is failed");
            STUN_ReleaseFSMNode(pstNode);
            return 18;
        }
        pstNode->ucStatus = STUN_NODE_ANSWERED;
        return 0;
    }

    if (pstNode->usFromPort == STUN_BINDING_TIME_PORT) {
        /* A refresh: the public address of port 3479 may have changed. */
        if (!STUN_TakeMappedAddress(pucMsg, pstInfo, pstNode)) {
            STUN_LOG_ANSWER_ERROR("STUN_STATE_FIND_BINDING_TIME_TWO,pstMappedAddress is NULL");
            STUN_ReleaseFSMNode(pstNode);
            return 18;
        }
        pstNode->ucStatus = STUN_NODE_ANSWERED;
        return 0;
    }
    return STUN_ProcessProbeAnswer(pstNode, usIndex);
}

void STUN_SendBindingTimeProbe(uint32_t ulParam, uint32_t ulChain)
{
    STUN_TABLE_GUARD lock(gSTUN_mtxFSM);
    uint16_t usIndex = static_cast<uint16_t>(ulParam & 0xFFFFu);
    if (gSTUN_pstFSM == nullptr || usIndex >= STUN_FSM_SIZE) {
        return;
    }
    STUN_FSM_NODE *pstNode = &gSTUN_pstFSM[usIndex];
    /* Only the latest arming of the node's measurement probes: an earlier
     * one, one of a measurement that has ended, or one whose node another
     * transaction holds by now, finds another chain. */
    if (!STUN_NodeStillMeasuring(pstNode) || pstNode->ulChain != ulChain ||
        pstNode->ucStatus != STUN_NODE_ANSWERED) {
        STUN_LOG_WARNING("probe timer of an ended wait ignored");
        return;
    }
    pstNode->usProbeInterval = static_cast<uint16_t>(ulParam >> 16);
    pstNode->ulState = STUN_STATE_FIND_BINDING_TIME_TWO;
    pstNode->usFromPort = STUN_PROBE_PORT;
    pstNode->ucStatus = 0;
    STUN_SendRequestWithUserNameAndMI(pstNode, usIndex, 1, STUN_PROBE_PORT);
}

void STUN_ProcessBindingTimeTimeout(STUN_FSM_NODE *pstNode, uint16_t usIndex)
{
    /* An unanswered first request shrinks from the first wait; the vacant
     * node's interval means nothing yet. */
    uint32_t ulBase = pstNode->ulState == STUN_STATE_FIND_BINDING_TIME_ONE
                          ? STUN_PROBE_WAIT_FIRST
                          : pstNode->usProbeInterval;

    gSTUN_ulBindingTimeShrink = 1;
    /* A path that never answers would keep the measurement probing for
     * good; it ends, and the heartbeat keeps the interval it has. */
    uint8_t ucMissed = pstNode->ucMissedRounds > STUN_MISSED_ROUNDS_MAX ? 0
                                                                        : pstNode->ucMissedRounds;
    pstNode->ucMissedRounds = static_cast<uint8_t>(ucMissed + 1);
    if (pstNode->ucMissedRounds >= STUN_MISSED_ROUNDS_MAX) {
        STUN_ReleaseFSMNode(pstNode);
        STUN_SendErrorMsgtoApplication(STUN_KIND_BINDING_TIME, STUN_APP_ERR_NO_ANSWER);
        return;
    }
    pstNode->ucStatus = 0;
    pstNode->usFromPort = STUN_BINDING_TIME_PORT;
    STUN_SendRequestWithUserNameAndMI(pstNode, usIndex, 1, STUN_BINDING_TIME_PORT);
    if (!STUN_NodeStillMeasuring(pstNode)) {
        return;
    }
    uint16_t usWait = STUN_BoundProbeWait((ulBase * 3u) >> 2);
    pstNode->ulState = STUN_STATE_FIND_BINDING_TIME_TWO;
    pstNode->usProbeInterval = usWait;
    if (STUN_StartProbeTimer(pstNode, usWait, usIndex) != 0) {
        STUN_LOG_ANSWER_ERROR("ZAM_StartRelTimer() STUN_STATE_FIND_BINDING_TIME_TWO is failed");
        STUN_ReleaseFSMNode(pstNode);
        return;
    }
    pstNode->ucStatus = STUN_NODE_ANSWERED;
}
