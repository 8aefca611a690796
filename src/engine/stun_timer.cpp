/* What a timer expiry does. Named timers drive the binding-lifetime probe
 * and the heartbeat; a per-transaction timer resends its request with a
 * doubled wait until the fifth transmission goes unanswered, then carries
 * out the final timeout of the procedure that owns the node's state. Each
 * expiry runs whole under the table lock, like every other event of a node.
 *
 * Timers are never withdrawn. An expiry acts only when the node is still on
 * the chain the timer was armed for; one left from an answered, restarted,
 * parked or released request only logs. */
#include <mutex>

#include "engine/stun_engine.h"
#include "module/stun_context.h"
#include "platform/zam.h"

#define STUN_IGNORED_EXPIRY        "response already received, so ignore this timer message"

void STUN_HandleTimerMessage(STUN_TIMER_MSG *pstMsg)
{
    if (pstMsg == nullptr || pstMsg->ucTimerKind != 0) {
        return;
    }
    /* Each activity takes the lock for what it touches: a tick may start a
     * lifetime measurement, whose request pauses without the lock. */
    switch (pstMsg->ulTimerName) {
    case STUN_TIMER_BINDING_TIME:
        STUN_EntryBindingTimeProbe(pstMsg->ulTimerParam, pstMsg->ulTimerChain);
        break;
    case STUN_TIMER_HEARTBEAT:
        STUN_EntryHeartBeat(pstMsg->ulTimerChain);
        break;
    default:
        STUN_LOG_ERROR("Wrong relative timer name");
        break;
    }
}

/* Final timeout: the fifth transmission went unanswered. 0 when the state
 * has no outcome of its own. Lock held. */
static uint32_t STUN_ProcessFinalTimeout(STUN_FSM_NODE *pstNode, uint16_t usIndex) STUN_REQUIRES(gSTUN_mtxFSM)
{
    if (pstNode->usRequestKind == STUN_KIND_NAT_TYPE &&
        pstNode->ulState >= STUN_STATE_FIND_NAT_TEST_ONE &&
        pstNode->ulState <= STUN_STATE_FIND_NAT_TEST_THREE) {
        STUN_EntryNatTestTimeout(pstNode, usIndex);
        return 1;
    }
    switch (pstNode->ulState) {
    case STUN_STATE_FIND_EXTERNAL_IP:
        STUN_EndFailedRequest(pstNode, STUN_APP_ERR_NO_ANSWER);
        break;
    case STUN_STATE_FIND_BINDING_TIME_ONE:
    case STUN_STATE_FIND_BINDING_TIME_TWO:
        STUN_EntryBindingTimeTimeout(pstNode, usIndex);
        break;
    default:
        return 0;
    }
    return 1;
}

void STUN_HandleGrpTimerMessage(uint16_t usIndex, uint32_t ulKind, uint32_t ulChain)
{
    if (usIndex >= STUN_BEH_TIMER_BASE && usIndex != STUN_INVALID_INDEX) {
        STUN_EntryBehaviourTimer(usIndex - STUN_BEH_TIMER_BASE, ulChain);
        return;
    }
    STUN_TABLE_GUARD lock(gSTUN_mtxFSM);
    /* An index outside the table names no transaction. */
    if (gSTUN_pstFSM == nullptr || usIndex >= STUN_FSM_SIZE) {
        STUN_LOG_ERROR("unknown state");
        return;
    }
    STUN_FSM_NODE *pstNode = &gSTUN_pstFSM[usIndex];

    if (pstNode->ucStatus == STUN_NODE_VACANT || pstNode->ulChain != ulChain ||
        pstNode->ucStatus == STUN_NODE_ANSWERED) {
        STUN_LOG_WARNING(STUN_IGNORED_EXPIRY);
        return;
    }

    if (pstNode->ucStatus >= STUN_FINAL_STATUS) {
        if (STUN_ProcessFinalTimeout(pstNode, usIndex) == 0) {
            STUN_LOG_ERROR("unknown state");
            STUN_ReleaseFSMNode(pstNode);
        }
        return;
    }

    if (ulKind != STUN_TIMER_KIND_RETRANSMIT) {
        return;
    }
    if (pstNode->ulState == STUN_STATE_FIND_NAT_CHANGED_ADDR) {
        STUN_SendRequestToChangedAddress(pstNode, usIndex, 1);
        return;
    }
    /* Two transmissions of a mapped-address request went unanswered: the
     * main port's mapping it names may be gone. A Test I asks for it, and
     * the transmissions still to come carry what it learns. */
    if (pstNode->usRequestKind == STUN_KIND_EXTERNAL_IP && pstNode->ucStatus == 2) {
        STUN_EntryCheckMainMapping();
    }
    STUN_SendRequestWithUserNameAndMI(pstNode, usIndex, 1, STUN_RequestPort(pstNode));
}
