/* The transaction engine: the node table and transaction IDs, timer
 * handlers, request transmission, dispatch of received messages, error
 * notifications and the responder to peers' Binding Requests.
 *
 * The table lock's one convention, held in every layer and checked by
 * Clang's thread-safety analysis (-Wthread-safety, and the build check that
 * runs it): an event of a node (a start, a received answer, a timer expiry)
 * takes gSTUN_mtxFSM once, with STUN_TABLE_GUARD; a function that needs it
 * held is declared STUN_REQUIRES(gSTUN_mtxFSM) and takes nothing itself; a
 * function that takes it, or waits, is declared STUN_EXCLUDES(gSTUN_mtxFSM);
 * the state it guards is declared STUN_GUARDED_BY it. A UDP send and a log
 * line may run under it: neither waits for a peer, a UDP send completes or
 * fails at once. Messages built without it (heartbeats, answers to peers)
 * take the wire order once, so that a switch meanwhile cannot mix orders. */
#ifndef STUN_ENGINE_H
#define STUN_ENGINE_H

#include <cstdint>

#include "module/stun_context.h"
#include "module/stun_types.h"

/* ---- the procedures above ------------------------------------------------
 * The engine knows the procedures that own its nodes' states only by these
 * entry points, which start-up hands it before anything is sent, the same
 * way it hands the timer service and the receive path theirs. Each entry
 * expects the lock as its procedure's declaration says: held for all but
 * the two timer activities, which take it themselves. */
typedef struct STUN_PROCEDURE_ENTRIES {
    uint16_t (*pfnFindNatType)(uint8_t *pucMsg, const STUN_MSG_INFO *pstInfo,
                               STUN_FSM_NODE *pstNode, uint16_t usIndex);
    uint16_t (*pfnFindBindingTime)(uint8_t *pucMsg, const STUN_MSG_INFO *pstInfo,
                                   STUN_FSM_NODE *pstNode, uint32_t ulIndex);
    uint16_t (*pfnExternalIPResponse)(uint8_t *pucMsg, const STUN_MSG_INFO *pstInfo,
                                      STUN_FSM_NODE *pstNode);
    bool     (*pfnHeartBeatAnswer)(uint8_t *pucMsg, const STUN_MSG_INFO *pstInfo);
    void     (*pfnBindingTimeTimeout)(STUN_FSM_NODE *pstNode, uint16_t usIndex);
    void     (*pfnBindingTimeProbe)(uint32_t ulParam, uint32_t ulChain);
    void     (*pfnHeartBeat)(uint32_t ulChain);
    void     (*pfnSharedSecretRequest)(void);
    void     (*pfnAppendExtAddrReq)(const STUN_FSM_NODE *pstNode, uint16_t usIndex);
    void     (*pfnCheckMainMapping)(void);
    /* A mapped-address request ended without an answer, for the reason
     * given (a code told to the application); its node is still held. */
    void     (*pfnExternalIPEnded)(uint16_t usIndex, uint16_t usCode);
    /* A NAT test's fifth transmission went unanswered, or the test ended
     * for the reason given (a code told to the application); the node is
     * still held and the procedure releases it. */
    void     (*pfnNatTestTimeout)(STUN_FSM_NODE *pstNode, uint16_t usIndex);
    void     (*pfnNatTestFailed)(STUN_FSM_NODE *pstNode, uint16_t usCode);
    /* A behaviour test's retransmission timer expired, or a socket of the
     * run received a message: the run takes its own lock, never the
     * table's. */
    void     (*pfnBehaviourTimer)(uint32_t ulTest, uint32_t ulChain);
    void     (*pfnBehaviourMessage)(uint32_t ulSock, uint8_t *pucMsg,
                                    const STUN_MSG_INFO *pstInfo);
} STUN_PROCEDURE_ENTRIES;
void STUN_SetProcedureEntries(const STUN_PROCEDURE_ENTRIES *pstEntries);

/* The entries are called only through these, each requiring what its
 * procedure does, so the analysis checks a call through the table as it
 * checks a direct one; the table itself is private to them. */
uint16_t STUN_EntryFindNatType(uint8_t *pucMsg, const STUN_MSG_INFO *pstInfo,
                               STUN_FSM_NODE *pstNode, uint16_t usIndex)
    STUN_REQUIRES(gSTUN_mtxFSM);
uint16_t STUN_EntryFindBindingTime(uint8_t *pucMsg, const STUN_MSG_INFO *pstInfo,
                                   STUN_FSM_NODE *pstNode, uint32_t ulIndex)
    STUN_REQUIRES(gSTUN_mtxFSM);
uint16_t STUN_EntryExternalIPResponse(uint8_t *pucMsg, const STUN_MSG_INFO *pstInfo,
                                      STUN_FSM_NODE *pstNode)
    STUN_REQUIRES(gSTUN_mtxFSM);
bool STUN_EntryHeartBeatAnswer(uint8_t *pucMsg, const STUN_MSG_INFO *pstInfo)
    STUN_REQUIRES(gSTUN_mtxFSM);
void STUN_EntryBindingTimeTimeout(STUN_FSM_NODE *pstNode, uint16_t usIndex)
    STUN_REQUIRES(gSTUN_mtxFSM);
void STUN_EntryBindingTimeProbe(uint32_t ulParam, uint32_t ulChain)
    STUN_REQUIRES(!gSTUN_mtxFSM);
void STUN_EntryHeartBeat(uint32_t ulChain)
    STUN_REQUIRES(!gSTUN_mtxFSM);
void STUN_EntrySharedSecretRequest(void)
    STUN_REQUIRES(gSTUN_mtxFSM);
void STUN_EntryAppendExtAddrReq(const STUN_FSM_NODE *pstNode, uint16_t usIndex)
    STUN_REQUIRES(gSTUN_mtxFSM);
void STUN_EntryCheckMainMapping(void)
    STUN_REQUIRES(gSTUN_mtxFSM);
void STUN_EntryExternalIPEnded(uint16_t usIndex, uint16_t usCode)
    STUN_REQUIRES(gSTUN_mtxFSM);
void STUN_EntryNatTestTimeout(STUN_FSM_NODE *pstNode, uint16_t usIndex)
    STUN_REQUIRES(gSTUN_mtxFSM);
void STUN_EntryNatTestFailed(STUN_FSM_NODE *pstNode, uint16_t usCode)
    STUN_REQUIRES(gSTUN_mtxFSM);
void STUN_EntryBehaviourTimer(uint32_t ulTest, uint32_t ulChain)
    STUN_REQUIRES(!gSTUN_mtxFSM);
void STUN_EntryBehaviourMessage(uint32_t ulSock, uint8_t *pucMsg, const STUN_MSG_INFO *pstInfo)
    STUN_REQUIRES(!gSTUN_mtxFSM);

/* ---- table and transaction IDs ------------------------------------------ */
/* Lowest vacant index, or 0xFFFF. Does not claim the node: hold the lock
 * from here until the node's status is written. */
uint16_t STUN_GetVacantNodeFromFSM(void)
    STUN_REQUIRES(gSTUN_mtxFSM);
/* Lowest index of a node in use holding this 16-byte ID, or 0xFFFF. A
 * mapped-address node also answers to the IDs of its earlier transmissions,
 * a Test I to that of its standard copy. */
uint16_t STUN_GetFSMNode(const uint8_t *pucTransactionId)
    STUN_REQUIRES(gSTUN_mtxFSM);
/* Every byte of the node becomes 0xFF. */
void     STUN_ReleaseFSMNode(STUN_FSM_NODE *pstNode)
    STUN_REQUIRES(gSTUN_mtxFSM);
/* Index of a node of the table. */
uint16_t STUN_GetNodeIndex(const STUN_FSM_NODE *pstNode) STUN_REQUIRES(gSTUN_mtxFSM);
/* A chain number no node or timer holds yet; never STUN_NO_CHAIN. */
uint32_t STUN_NextChainValue(void);
/* Moves the node to a new chain, so that every timer armed before finds a
 * different number when it expires. Returns the new chain. */
uint32_t STUN_NewChain(STUN_FSM_NODE *pstNode)
    STUN_REQUIRES(gSTUN_mtxFSM);
/* A new request on the node: a new chain, no extra transmission made yet,
 * no earlier IDs. */
void     STUN_BeginTransaction(STUN_FSM_NODE *pstNode)
    STUN_REQUIRES(gSTUN_mtxFSM);
/* Keeps the node's current ID among the earlier ones before a
 * retransmission replaces it. */
void     STUN_KeepEarlierId(STUN_FSM_NODE *pstNode)
    STUN_REQUIRES(gSTUN_mtxFSM);
/* Keeps another ID the node's request went out under. */
void     STUN_KeepOtherId(STUN_FSM_NODE *pstNode, const uint8_t *pucTransactionId)
    STUN_REQUIRES(gSTUN_mtxFSM);
/* Four generator outputs, each low byte first. 1 on success. Safe from any
 * thread without the lock. */
uint32_t STUN_CreateTransactionId(uint8_t *pucOut);
/* The magic cookie into an ID's first four bytes, and whether it is there. */
void     STUN_PutMagicCookie(uint8_t *pucTid);
bool     STUN_HasMagicCookie(const uint8_t *pucTid);
/* Minimal standard generator step; seeds itself from the operating system's
 * random source while its state is 1. Safe from any thread. */
int32_t  STUN_CreateRandomNumber(void);
void     STUN_SetRandomSeed(int32_t lSeed);

/* ---- timers ------------------------------------------------------------- */
/* Expiry of a named timer: 5001 probes, 5002 beats. Takes the lock. */
void STUN_HandleTimerMessage(STUN_TIMER_MSG *pstMsg)
    STUN_REQUIRES(!gSTUN_mtxFSM);
/* Expiry of a per-transaction timer armed for ulChain. Only an expiry of the
 * node's current chain acts. Takes the lock. */
void STUN_HandleGrpTimerMessage(uint16_t usIndex, uint32_t ulKind, uint32_t ulChain)
    STUN_REQUIRES(!gSTUN_mtxFSM);
/* A behaviour run's tests are not nodes of the table: their
 * per-transaction timers are numbered after it, from here on. */
#define STUN_BEH_TIMER_BASE 0xFF00u
/* Arms the node's retransmission timer for its current chain. 0 when
 * started. */
uint32_t STUN_StartTransactionTimer(const STUN_FSM_NODE *pstNode, uint16_t usIndex,
                                    uint32_t ulWaitMs)
    STUN_REQUIRES(gSTUN_mtxFSM);

/* Ends a transaction that failed: the application is told (kind, usCode),
 * a mapped-address request's entry learns why, and the node is released. */
void     STUN_EndFailedRequest(STUN_FSM_NODE *pstNode, uint16_t usCode)
    STUN_REQUIRES(gSTUN_mtxFSM);

/* ---- request transmission ----------------------------------------------- */
/* Signs the node's built request with the credentials in force. False when
 * that failed: the node is released and the application told (kind, 18). */
bool STUN_AddCredentials(STUN_FSM_NODE *pstNode, uint8_t *pucMsg)
    STUN_REQUIRES(gSTUN_mtxFSM);
void STUN_SendBindingRequest(uint16_t usKind, uint32_t ulState, uint16_t usFromPort)
    STUN_REQUIRES(!gSTUN_mtxFSM);
void STUN_SendRequestWithUserNameAndMI(STUN_FSM_NODE *pstNode, uint16_t usIndex,
                                       uint32_t ulAdvance, uint16_t usFromPort)
    STUN_REQUIRES(gSTUN_mtxFSM);
void STUN_SendRequestToChangedAddress(STUN_FSM_NODE *pstNode, uint16_t usIndex,
                                      uint32_t ulAdvance)
    STUN_REQUIRES(gSTUN_mtxFSM);
/* Keeps a request as built in the node, with the order its attributes are
 * in, for every later transmission. Lock held. */
void STUN_SaveRequest(STUN_FSM_NODE *pstNode, const uint8_t *pucMsg, uint32_t ulOrder)
    STUN_REQUIRES(gSTUN_mtxFSM);
/* The local port the node's request leaves from: its from-port, or 3478
 * for the NAT tests, which never set one. */
uint16_t STUN_RequestPort(const STUN_FSM_NODE *pstNode) STUN_REQUIRES(gSTUN_mtxFSM);
/* Sends the node's request once more in its own place (the changed address
 * in state 5, else from its own port), as a transmission beyond its
 * schedule: the counter stays, the schedule goes on from it on a new chain.
 * Lock held. */
void STUN_SendExtraTransmission(STUN_FSM_NODE *pstNode, uint16_t usIndex)
    STUN_REQUIRES(gSTUN_mtxFSM);
/* Marks the node as waiting for credentials, keeping its counter; no timer
 * of its runs on. Lock held. */
void STUN_ParkForCredentials(STUN_FSM_NODE *pstNode)
    STUN_REQUIRES(gSTUN_mtxFSM);
/* Sends a node that waited for credentials: its first transmission when it
 * had made none, an extra one otherwise. Lock held. */
void STUN_ResendParkedRequest(STUN_FSM_NODE *pstNode, uint16_t usIndex)
    STUN_REQUIRES(gSTUN_mtxFSM);

/* ---- dispatch ----------------------------------------------------------- */
/* One received datagram, on the receive task. Takes the lock. */
void STUN_ProcessStunMessage(STUN_SOCKET_MSG *pstRecord)
    STUN_REQUIRES(!gSTUN_mtxFSM);
void STUN_ProcessBindingResponse(uint8_t *pucMsg, const STUN_MSG_INFO *pstInfo)
    STUN_REQUIRES(gSTUN_mtxFSM);
void STUN_ProcessBindingErrorResponse(uint8_t *pucMsg, const STUN_MSG_INFO *pstInfo)
    STUN_REQUIRES(gSTUN_mtxFSM);
void STUN_ResendBindingRequestWithNewUserName(STUN_FSM_NODE *pstNode)
    STUN_REQUIRES(gSTUN_mtxFSM);

/* ---- notifications towards the application ------------------------------ */
/* Queues {kind, code}; the queue is small and drops its oldest record. Safe
 * from any thread. */
void     STUN_SendErrorMsgtoApplication(uint8_t ucKind, uint16_t usCode);
/* Takes the oldest queued notification. 1 when one was taken. */
uint32_t STUN_ReadAppErrorMsg(STUN_APP_ERROR_MSG *pstOut);
/* The same with when it was told, in library milliseconds. */
uint32_t STUN_ReadAppErrorMsgAt(STUN_APP_ERROR_MSG *pstOut, uint64_t *pullAtMs);
/* How many the full queue dropped since the last call. */
uint32_t STUN_TakeLostAppErrorCount(void);

/* ---- responder ---------------------------------------------------------- */
void STUN_ProcessBindingRequest(STUN_SOCKET_MSG *pstRecord);

#endif /* STUN_ENGINE_H */
