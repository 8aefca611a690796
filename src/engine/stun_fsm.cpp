/* The table of transaction nodes. Callers hold gSTUN_mtxFSM so that finding
 * a vacant node and claiming it is one step. */
#include <cstring>

#include "engine/stun_engine.h"
#include "module/stun_context.h"

uint16_t STUN_GetVacantNodeFromFSM(void)
{
    std::lock_guard<std::recursive_mutex> lock(gSTUN_mtxFSM);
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

uint16_t STUN_GetFSMNode(const uint8_t *pucTransactionId)
{
    std::lock_guard<std::recursive_mutex> lock(gSTUN_mtxFSM);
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
    return STUN_INVALID_INDEX;
}

void STUN_ReleaseFSMNode(STUN_FSM_NODE *pstNode)
{
    if (pstNode != nullptr) {
        std::lock_guard<std::recursive_mutex> lock(gSTUN_mtxFSM);
        std::memset(pstNode, 0xFF, sizeof *pstNode);
    }
}

uint16_t STUN_GetNodeIndex(const STUN_FSM_NODE *pstNode)
{
    return static_cast<uint16_t>(pstNode - gSTUN_pstFSM);
}
