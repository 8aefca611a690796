// Touches of guarded state the analysis must refuse: each FAULT, compiled
// alone, is an error; without FAULT the file compiles, so a refusal is the
// fault's and not the file's.
#include <cstring>
#include <mutex>

#include "engine/stun_engine.h"
#include "module/stun_context.h"
#include "platform/zam.h"
#include "transport/stun_transport.h"
/* The notification queue's words are private to its file, and guarded by
 * a lock of the file's own. */
#include "engine/stun_app_error.cpp"

void TouchUnderTheLock(uint16_t usIndex) STUN_REQUIRES(!gSTUN_mtxFSM, !s_mtxQueue)
{
    {
        STUN_TABLE_GUARD lock(gSTUN_mtxFSM);
        STUN_FSM_NODE *pstNode = &gSTUN_pstFSM[usIndex];
        pstNode->ucStatus = 0;
        std::memset(gSTUN_pstFSM, 0xFF, sizeof(STUN_FSM_NODE));
        gSTUN_aucPassword[0] = 1;
        std::memset(gSTUN_astExtAddrReq, 0, sizeof gSTUN_astExtAddrReq);
        std::memset(pstNode->aucPassword, 0, sizeof pstNode->aucPassword);
    }
    ZAM_RunGroupTimerEntry(usIndex, 0, 0);
    ZAM_HOLD lock(s_mtxQueue);
    s_ulCount = 0;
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
#elif FAULT == 6
/* A guarded array whole, which decays to a pointer. */
void Fault(void)
{
    std::memset(gSTUN_astExtAddrReq, 0, sizeof gSTUN_astExtAddrReq);
}
#elif FAULT == 7
/* A timer's expiry delivered under the table lock its handler takes. */
void Fault(uint16_t usIndex) STUN_REQUIRES(!gSTUN_mtxFSM)
{
    STUN_TABLE_GUARD lock(gSTUN_mtxFSM);
    ZAM_RunGroupTimerEntry(usIndex, 0, 0);
}
#elif FAULT == 8
/* A timer's expiry delivered where the table lock may be held. */
void Fault(STUN_TIMER_MSG *pstMsg)
{
    ZAM_RunNamedTimerEntry(pstMsg);
}
#elif FAULT == 9
/* A received datagram handed to the dispatcher under the table lock. */
void Fault(uint8_t *pucBuffer, STUN_SOCKET_MSG *pstRecord) STUN_REQUIRES(gSTUN_mtxFSM)
{
    STUN_HandleDatagram(pucBuffer, 20, 0, 0, pstRecord, true);
}
#elif FAULT == 10
/* A word guarded by a lock of the platform's wrapper, without it. */
void Fault(void)
{
    s_ulCount = 0;
}
#elif FAULT == 11
/* A node's array whole, through a pointer handed in. */
void Fault(STUN_FSM_NODE *pstNode, const uint8_t *pucKey)
{
    std::memcpy(pstNode->aucPassword, pucKey, STUN_PASSWORD_LEN);
}
#endif
