// Writes the table lock's analysis must refuse: each FAULT, compiled
// alone, is an error; without FAULT the file compiles, so a refusal is the
// fault's and not the file's.
#include <cstring>
#include <mutex>

#include "engine/stun_engine.h"
#include "module/stun_context.h"

void TouchUnderTheLock(uint16_t usIndex) STUN_REQUIRES(!gSTUN_mtxFSM)
{
    STUN_TABLE_GUARD lock(gSTUN_mtxFSM);
    STUN_FSM_NODE *pstNode = &gSTUN_pstFSM[usIndex];
    pstNode->ucStatus = 0;
    std::memset(gSTUN_pstFSM, 0xFF, sizeof(STUN_FSM_NODE));
    gSTUN_aucPassword[0] = 1;
}

#if FAULT == 1
/* A node reached through a pointer taken from the table. */
void Fault(uint16_t usIndex)
{
    STUN_FSM_NODE *pstNode = &gSTUN_pstFSM[usIndex];
    pstNode->ucStatus = 0;
}
#elif FAULT == 2
/* A node reached through a pointer handed in. */
void Fault(STUN_FSM_NODE *pstNode)
{
    pstNode->ulState = 0;
}
#elif FAULT == 3
/* The whole table at once. */
void Fault(void)
{
    std::memset(gSTUN_pstFSM, 0xFF, STUN_FSM_SIZE * sizeof(STUN_FSM_NODE));
}
#elif FAULT == 5
/* An entry of the procedures' table whose procedure needs the lock. */
void Fault(uint8_t *pucMsg, const STUN_MSG_INFO *pstInfo)
{
    (void)STUN_EntryHeartBeatAnswer(pucMsg, pstInfo);
}
#elif FAULT == 4
/* A guarded word of the module. */
void Fault(void)
{
    gSTUN_aucPassword[0] = 0;
}
#endif
