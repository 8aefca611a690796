/* The table of transaction nodes. Every function here expects the table
 * lock held, so that finding a vacant node and claiming it is one step.
 *
 * Timers cannot be withdrawn, so each node carries the chain its timers are
 * armed for; a new request, a restarted schedule, a release or a parked
 * request moves the node to a new chain, and an expiry armed for an older
 * one finds a different number and leaves the node alone. */
#include <atomic>
#include <cstring>

#include "engine/stun_engine.h"
#include "module/stun_context.h"

namespace {
std::atomic<uint32_t> s_ulNextChain{1};
}

uint32_t STUN_NextChainValue(void)
{
    uint32_t ulChain = s_ulNextChain.fetch_add(1);
    /* The released node's all-ones never names a live chain. */
    if (ulChain == STUN_NO_CHAIN) {
        ulChain = s_ulNextChain.fetch_add(1);
    }
    return ulChain;
}

uint32_t STUN_NewChain(STUN_FSM_NODE *pstNode)
{
    pstNode->ulChain = STUN_NextChainValue();
    return pstNode->ulChain;
}

void STUN_BeginTransaction(STUN_FSM_NODE *pstNode)
{
    (void)STUN_NewChain(pstNode);
    pstNode->ucExtraSent = 0;
    pstNode->ucParkedStatus = 0;
    pstNode->ucEarlierIdCount = 0;
    pstNode->ucErrorAnswers = 0;
    pstNode->ucMappingCheck = 0;
    pstNode->ucEarlierKeySet = 0;
}

void STUN_KeepEarlierId(STUN_FSM_NODE *pstNode)
{
    STUN_KeepOtherId(pstNode, pstNode->aucTransactionId);
}

void STUN_KeepOtherId(STUN_FSM_NODE *pstNode, const uint8_t *pucTransactionId)
{
    uint32_t ulCount = pstNode->ucEarlierIdCount;
    if (ulCount > STUN_EARLIER_ID_MAX) {
        ulCount = 0;
    }
    if (ulCount == STUN_EARLIER_ID_MAX) {
        /* The oldest gives way. */
        std::memmove(pstNode->aucEarlierIds[0], pstNode->aucEarlierIds[1],
                     (STUN_EARLIER_ID_MAX - 1) * STUN_TID_LEN);
        --ulCount;
    }
    std::memmove(pstNode->aucEarlierIds[ulCount], pucTransactionId, STUN_TID_LEN);
    pstNode->ucEarlierIdCount = static_cast<uint8_t>(ulCount + 1);
}

uint16_t STUN_GetVacantNodeFromFSM(void)
{
    if (gSTUN_pstFSM == nullptr) {
        return STUN_INVALID_INDEX;
    }
    for (uint16_t i = 0; i < STUN_FSM_SIZE; ++i) {
        if (gSTUN_pstFSM[i].ucStatus == STUN_NODE_VACANT) {
            return i;
        }
    }
    return STUN_INVALID_INDEX;
}

/* An answer to an earlier transmission of a mapped-address request still
 * belongs to it: those requests draw a new ID for every transmission. So
 * does an answer to the standard copy of a Test I, sent under an ID of its
 * own. */
static bool STUN_HoldsEarlierId(const STUN_FSM_NODE &stNode, const uint8_t *pucTransactionId)
    STUN_REQUIRES(gSTUN_mtxFSM)
{
    if ((stNode.usRequestKind != STUN_KIND_EXTERNAL_IP &&
         stNode.usRequestKind != STUN_KIND_NAT_TYPE) ||
        stNode.ucEarlierIdCount > STUN_EARLIER_ID_MAX) {
        return false;
    }
    for (uint32_t i = 0; i < stNode.ucEarlierIdCount; ++i) {
        if (std::memcmp(stNode.aucEarlierIds[i], pucTransactionId, STUN_TID_LEN) == 0) {
            return true;
        }
    }
    return false;
}

uint16_t STUN_GetFSMNode(const uint8_t *pucTransactionId)
{
    if (gSTUN_pstFSM == nullptr || pucTransactionId == nullptr) {
        return STUN_INVALID_INDEX;
    }
    for (uint16_t i = 0; i < STUN_FSM_SIZE; ++i) {
        const STUN_FSM_NODE &stNode = gSTUN_pstFSM[i];
        if (stNode.ucStatus != STUN_NODE_VACANT &&
            std::memcmp(stNode.aucTransactionId, pucTransactionId, STUN_TID_LEN) == 0) {
            return i;
        }
    }
    for (uint16_t i = 0; i < STUN_FSM_SIZE; ++i) {
        const STUN_FSM_NODE &stNode = gSTUN_pstFSM[i];
        if (stNode.ucStatus != STUN_NODE_VACANT && STUN_HoldsEarlierId(stNode, pucTransactionId)) {
            return i;
        }
    }
    return STUN_INVALID_INDEX;
}

void STUN_ReleaseFSMNode(STUN_FSM_NODE *pstNode)
{
    if (pstNode != nullptr) {
        /* Every byte 0xFF: the chain too, which no timer is armed for. */
        std::memset(pstNode, 0xFF, sizeof *pstNode);
    }
}

void STUN_EndFailedRequest(STUN_FSM_NODE *pstNode, uint16_t usCode)
{
    uint8_t ucKind = static_cast<uint8_t>(pstNode->usRequestKind);
    /* A NAT test's end may end its whole classification. */
    if (ucKind == STUN_KIND_NAT_TYPE) {
        STUN_EntryNatTestFailed(pstNode, usCode);
        return;
    }
    if (ucKind == STUN_KIND_EXTERNAL_IP) {
        STUN_EntryExternalIPEnded(STUN_GetNodeIndex(pstNode), usCode);
    }
    STUN_ReleaseFSMNode(pstNode);
    STUN_SendErrorMsgtoApplication(ucKind, usCode);
}

uint16_t STUN_GetNodeIndex(const STUN_FSM_NODE *pstNode)
{
    return static_cast<uint16_t>(pstNode - gSTUN_pstFSM);
}
