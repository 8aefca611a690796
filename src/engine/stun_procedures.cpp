/* The procedures' entry points, set once at start-up, and the calls
 * through them. */
#include <atomic>

#include "engine/stun_engine.h"

namespace {
std::atomic<const STUN_PROCEDURE_ENTRIES *> s_pstProcedures{nullptr};
}

void STUN_SetProcedureEntries(const STUN_PROCEDURE_ENTRIES *pstEntries)
{
    s_pstProcedures.store(pstEntries);
}

/* The entries in force; a build without them set is a fault of start-up. */
static const STUN_PROCEDURE_ENTRIES *STUN_Procedures(void)
{
    return s_pstProcedures.load();
}

uint16_t STUN_EntryFindNatType(uint8_t *pucMsg, const STUN_MSG_INFO *pstInfo,
                               STUN_FSM_NODE *pstNode, uint16_t usIndex)
{
    return STUN_Procedures()->pfnFindNatType(pucMsg, pstInfo, pstNode, usIndex);
}

uint16_t STUN_EntryFindBindingTime(uint8_t *pucMsg, const STUN_MSG_INFO *pstInfo,
                                   STUN_FSM_NODE *pstNode, uint32_t ulIndex)
{
    return STUN_Procedures()->pfnFindBindingTime(pucMsg, pstInfo, pstNode, ulIndex);
}

uint16_t STUN_EntryExternalIPResponse(uint8_t *pucMsg, const STUN_MSG_INFO *pstInfo,
                                      STUN_FSM_NODE *pstNode)
{
    return STUN_Procedures()->pfnExternalIPResponse(pucMsg, pstInfo, pstNode);
}

bool STUN_EntryHeartBeatAnswer(uint8_t *pucMsg, const STUN_MSG_INFO *pstInfo)
{
    return STUN_Procedures()->pfnHeartBeatAnswer(pucMsg, pstInfo);
}

void STUN_EntryBindingTimeTimeout(STUN_FSM_NODE *pstNode, uint16_t usIndex)
{
    STUN_Procedures()->pfnBindingTimeTimeout(pstNode, usIndex);
}

void STUN_EntryBindingTimeProbe(uint32_t ulParam, uint32_t ulChain)
{
    STUN_Procedures()->pfnBindingTimeProbe(ulParam, ulChain);
}

void STUN_EntryHeartBeat(uint32_t ulChain)
{
    STUN_Procedures()->pfnHeartBeat(ulChain);
}

void STUN_EntrySharedSecretRequest(void)
{
    STUN_Procedures()->pfnSharedSecretRequest();
}

void STUN_EntryAppendExtAddrReq(const STUN_FSM_NODE *pstNode, uint16_t usIndex)
{
    STUN_Procedures()->pfnAppendExtAddrReq(pstNode, usIndex);
}

void STUN_EntryCheckMainMapping(void)
{
    STUN_Procedures()->pfnCheckMainMapping();
}

void STUN_EntryExternalIPEnded(uint16_t usIndex, uint16_t usCode)
{
    STUN_Procedures()->pfnExternalIPEnded(usIndex, usCode);
}

void STUN_EntryNatTestTimeout(STUN_FSM_NODE *pstNode, uint16_t usIndex)
{
    STUN_Procedures()->pfnNatTestTimeout(pstNode, usIndex);
}

void STUN_EntryNatTestFailed(STUN_FSM_NODE *pstNode, uint16_t usCode)
{
    STUN_Procedures()->pfnNatTestFailed(pstNode, usCode);
}

void STUN_EntryBehaviourTimer(uint32_t ulTest, uint32_t ulChain)
{
    STUN_Procedures()->pfnBehaviourTimer(ulTest, ulChain);
}

void STUN_EntryBehaviourMessage(uint32_t ulSock, uint8_t *pucMsg, const STUN_MSG_INFO *pstInfo)
{
    STUN_Procedures()->pfnBehaviourMessage(ulSock, pucMsg, pstInfo);
}
