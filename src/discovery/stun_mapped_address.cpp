/* Mapped addresses of application ports. One Binding Request leaves from
 * each port, asking (RESPONSE-ADDRESS) for the answer at the public address
 * of the library's main port; each answer's MAPPED-ADDRESS is that port's
 * public mapping. The pending table collects the answers of one call, and
 * once every entry is answered the result is published, newest first, for
 * the waiting export to copy.
 *
 * An entry is tied to the node that carries its request, not to one
 * transaction ID: a retransmission from an application port draws a new ID
 * but stays on its node, so an answer to any transmission completes the
 * entry. Each call starts a new table and clears the published result, so
 * neither a late answer nor an entry an earlier call left behind can reach
 * a later call.
 *
 * A port that gets no answer fails only its own entry: a request that
 * could not leave (the port taken, say), was refused or stayed unanswered
 * ends with its reason, and the other ports are answered as usual.
 *
 * Calls from different threads run side by side, each with a table and a
 * result of its own, so none waits for another's retransmissions. The
 * first of them uses the module's own table (gSTUN_astExtAddrReq and the
 * words beside it); up to STUN_EXT_ADDR_CALLS_MAX run at once, and a call
 * beyond them waits until one returns, at most as long as that call's own
 * bounded wait. */
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "codec/stun_codec.h"
#include "discovery/stun_discovery.h"
#include "engine/stun_engine.h"
#include "module/stun_context.h"
#include "platform/zam.h"
#include "platform/zam_mutex.h"
#include "transport/stun_transport.h"

#define STUN_EXT_ADDR_POLL_MS        5u
/* Polls after which the wait gives up: the 1002nd unsuccessful poll. */
#define STUN_EXT_ADDR_MAX_WAIT_POLLS 1000u
#define STUN_EXT_ADDR_RESULT_HEAD    4u   /* kind, status, count */
/* An entry's ulAnswered: waiting, answered, ended without an answer (its
 * reason then in usMappedPort). */
#define STUN_EXT_ADDR_PENDING        0u
#define STUN_EXT_ADDR_ANSWERED       1u
#define STUN_EXT_ADDR_FAILED         2u

#define STUN_EXT_ADDR_CALLS_MAX      8u

namespace {
/* Claiming and returning a call's table; a caller beyond the last one
 * waits here for one to be returned. */
ZAM_MUTEX               s_mtxCalls;
std::condition_variable s_cvCalls;

/* What one call owns: its pending table, the node carrying each entry's
 * request (STUN_INVALID_INDEX when it has none), its published result and
 * its poll count. Call 0 is the module's own words. All but the atomics are
 * guarded by gSTUN_mtxFSM, like the transaction table. */
struct STUN_EXT_ADDR_CALL {
    STUN_EXT_ADDR_REQ     *pstReq STUN_GUARDED_BY(gSTUN_mtxFSM) STUN_PT_GUARDED_BY(gSTUN_mtxFSM);
    std::atomic<uint8_t>  *pucCount;
    STUN_EXT_ADDR_RESULT  *pstResult STUN_GUARDED_BY(gSTUN_mtxFSM) STUN_PT_GUARDED_BY(gSTUN_mtxFSM);
    std::atomic<uint32_t> *pulReady;
    std::atomic<uint16_t> *pusWaits;
    uint16_t               ausEntryNode[STUN_EXT_ADDR_REQ_MAX] STUN_GUARDED_BY(gSTUN_mtxFSM);
    /* Set while the call is still sending its requests: the table is not
     * complete before the last one has its entry, whatever answers come
     * meanwhile. */
    bool                   bStarting STUN_GUARDED_BY(gSTUN_mtxFSM);
    bool                   bInUse STUN_GUARDED_BY(s_mtxCalls);
};

/* The storage of calls 1 and up. */
struct STUN_EXT_ADDR_OWN {
    STUN_EXT_ADDR_REQ     astReq[STUN_EXT_ADDR_REQ_MAX] STUN_GUARDED_BY(gSTUN_mtxFSM);
    std::atomic<uint8_t>  ucCount{0};
    STUN_EXT_ADDR_RESULT  stResult STUN_GUARDED_BY(gSTUN_mtxFSM);
    std::atomic<uint32_t> ulReady{0};
    std::atomic<uint16_t> usWaits{0};
};
STUN_EXT_ADDR_OWN  s_astOwn[STUN_EXT_ADDR_CALLS_MAX - 1];

STUN_EXT_ADDR_CALL s_astCall[STUN_EXT_ADDR_CALLS_MAX];
std::once_flag     s_onceCalls;

/* The call whose requests this thread is sending; without one (a request
 * sent by other means) the module's own table. */
thread_local STUN_EXT_ADDR_CALL *t_pstSending = nullptr;
}

static void STUN_SetUpCalls(void)
{
    /* Call 0's addresses are taken here, not its words. */
    std::call_once(s_onceCalls, []() STUN_ADDRESS_ONLY {
        for (uint32_t i = 0; i < STUN_EXT_ADDR_CALLS_MAX; ++i) {
            STUN_EXT_ADDR_CALL &stCall = s_astCall[i];
            if (i == 0) {
                stCall.pstReq = gSTUN_astExtAddrReq;
                stCall.pucCount = &gSTUN_ucExtAddrReqCount;
                stCall.pstResult = &gSTUN_stExtAddrResult;
                stCall.pulReady = &gSTUN_ulExtAddrResultReady;
                stCall.pusWaits = &gSTUN_usExtAddrWaitCount;
            } else {
                STUN_EXT_ADDR_OWN &stOwn = s_astOwn[i - 1];
                stCall.pstReq = stOwn.astReq;
                stCall.pucCount = &stOwn.ucCount;
                stCall.pstResult = &stOwn.stResult;
                stCall.pulReady = &stOwn.ulReady;
                stCall.pusWaits = &stOwn.usWaits;
            }
            for (uint16_t &usNode : stCall.ausEntryNode) {
                usNode = STUN_INVALID_INDEX;
            }
            /* bStarting starts false with the static storage. */
            stCall.bInUse = false;
        }
    });
}

static STUN_EXT_ADDR_CALL *STUN_SendingCall(void)
{
    STUN_SetUpCalls();
    return t_pstSending != nullptr ? t_pstSending : &s_astCall[0];
}

/* A free table, the module's own first. Waits while all are taken. */
static STUN_EXT_ADDR_CALL *STUN_ClaimCall(void) STUN_REQUIRES(!s_mtxCalls)
{
    STUN_SetUpCalls();
    ZAM_HOLD lock(s_mtxCalls);
    for (;;) {
        for (STUN_EXT_ADDR_CALL &stCall : s_astCall) {
            if (!stCall.bInUse) {
                stCall.bInUse = true;
                return &stCall;
            }
        }
        lock.Wait(s_cvCalls);
    }
}

static void STUN_ReturnCall(STUN_EXT_ADDR_CALL *pstCall) STUN_REQUIRES(!s_mtxCalls)
{
    {
        ZAM_HOLD lock(s_mtxCalls);
        pstCall->bInUse = false;
    }
    s_cvCalls.notify_one();
}

/* An empty table: no entry pending, no node tied to one. Lock held. */
static void STUN_ClearExtAddrTable(STUN_EXT_ADDR_CALL *pstCall) STUN_REQUIRES(gSTUN_mtxFSM)
{
    std::memset(pstCall->pstReq, 0xFF, STUN_EXT_ADDR_REQ_MAX * sizeof(STUN_EXT_ADDR_REQ));
    for (uint16_t &usNode : pstCall->ausEntryNode) {
        usNode = STUN_INVALID_INDEX;
    }
    pstCall->pucCount->store(0);
}

static uint32_t STUN_EntryCount(const STUN_EXT_ADDR_CALL *pstCall)
{
    uint32_t ulCount = pstCall->pucCount->load();
    return ulCount > STUN_EXT_ADDR_REQ_MAX ? STUN_EXT_ADDR_REQ_MAX : ulCount;
}

/* The call and entry tied to usIndex; null when none is. Newest first, as
 * a table is searched. Lock held. */
static STUN_EXT_ADDR_CALL *STUN_FindEntryOfNode(uint16_t usIndex, uint32_t *pulEntry)
    STUN_REQUIRES(gSTUN_mtxFSM)
{
    STUN_SetUpCalls();
    for (STUN_EXT_ADDR_CALL &stCall : s_astCall) {
        for (uint32_t i = STUN_EntryCount(&stCall); i-- > 0;) {
            if (stCall.ausEntryNode[i] == usIndex) {
                *pulEntry = i;
                return &stCall;
            }
        }
    }
    return nullptr;
}

void STUN_AppendExtAddrReq(const STUN_FSM_NODE *pstNode, uint16_t usIndex)
{
    STUN_EXT_ADDR_CALL *pstCall = STUN_SendingCall();
    /* The table holds 10 entries; a request beyond them still goes out, it
     * is only not counted as pending. */
    uint8_t ucCount = pstCall->pucCount->load();
    if (ucCount >= STUN_EXT_ADDR_REQ_MAX) {
        return;
    }
    STUN_EXT_ADDR_REQ *pstReq = &pstCall->pstReq[ucCount];
    std::memcpy(pstReq->aucTransactionId, pstNode->aucTransactionId, STUN_TID_LEN);
    pstReq->ulAnswered = STUN_EXT_ADDR_PENDING;
    pstReq->usLocalPort = pstNode->usFromPort;
    pstCall->ausEntryNode[ucCount] = usIndex;
    pstCall->pucCount->store(static_cast<uint8_t>(ucCount + 1));
}

/* An entry that ends without an address: 0.0.0.0, the port field telling
 * why. Lock held. */
static void STUN_FailEntry(STUN_EXT_ADDR_CALL *pstCall, uint32_t ulEntry, uint16_t usCode)
    STUN_REQUIRES(gSTUN_mtxFSM)
{
    STUN_EXT_ADDR_REQ &stReq = pstCall->pstReq[ulEntry];
    stReq.ulMappedIP = 0;
    stReq.usMappedPort = usCode;
    stReq.ulAnswered = STUN_EXT_ADDR_FAILED;
    pstCall->ausEntryNode[ulEntry] = STUN_INVALID_INDEX;
}

static uint16_t STUN_PublishWhenComplete(STUN_EXT_ADDR_CALL *pstCall);

void STUN_EndExtAddrEntry(uint16_t usIndex, uint16_t usCode)
{
    uint32_t ulEntry = 0;
    STUN_EXT_ADDR_CALL *pstCall = STUN_FindEntryOfNode(usIndex, &ulEntry);
    if (pstCall == nullptr) {
        return;
    }
    STUN_FailEntry(pstCall, ulEntry, usCode);
    if (STUN_PublishWhenComplete(pstCall) != 0) {
        STUN_LOG_CRITICAL("STUN_ProcessExternalIPResponse failed");
    }
}

void STUN_ProcessUniExternalIPPortRequest(STUN_EXT_ADDR_REQUEST *pstRequest)
{
    if (pstRequest == nullptr) {
        return;
    }
    STUN_EXT_ADDR_CALL *pstCall = STUN_SendingCall();
    {
        STUN_TABLE_GUARD lock(gSTUN_mtxFSM);
        STUN_ClearExtAddrTable(pstCall);
        if (pstRequest->ucCount > STUN_EXT_ADDR_REQ_MAX) {
            return;
        }
        pstCall->bStarting = true;
    }

    /* Each request pauses this thread with the table lock released, so
     * answers to the first ones are taken while the rest go out; the start
     * mark keeps the table from counting as complete until the last entry
     * is in. */
    const uint16_t *pusPort = pstRequest->ausPort;
    while (pstRequest->ucCount > 0) {
        pstRequest->ucCount--;
        uint8_t ucBefore = pstCall->pucCount->load();
        STUN_SendBindingRequest(STUN_KIND_EXTERNAL_IP, STUN_STATE_FIND_EXTERNAL_IP, *pusPort);
        /* A request that never got a node (none vacant, no ID) still has its
         * entry, so every port asked for has one. */
        STUN_TABLE_GUARD lock(gSTUN_mtxFSM);
        if (pstCall->pucCount->load() == ucBefore && ucBefore < STUN_EXT_ADDR_REQ_MAX) {
            pstCall->pstReq[ucBefore].usLocalPort = *pusPort;
            STUN_FailEntry(pstCall, ucBefore, STUN_APP_ERR_LOCAL_FAILURE);
            pstCall->pucCount->store(static_cast<uint8_t>(ucBefore + 1));
        }
        ++pusPort;
    }

    STUN_TABLE_GUARD lock(gSTUN_mtxFSM);
    pstCall->bStarting = false;
    if (STUN_PublishWhenComplete(pstCall) != 0) {
        STUN_LOG_CRITICAL("STUN_ProcessExternalIPResponse failed");
    }
}

/* Publishes the result once every entry in use is answered, and starts an
 * empty table. 0, or 25 when the result could not be allocated (the table is
 * then left as it is). Lock held. */
static uint16_t STUN_PublishWhenComplete(STUN_EXT_ADDR_CALL *pstCall) STUN_REQUIRES(gSTUN_mtxFSM)
{
    uint32_t ulCount = pstCall->pucCount->load();
    if (pstCall->bStarting || ulCount == 0 || ulCount > STUN_EXT_ADDR_REQ_MAX) {
        return 0;
    }
    for (uint32_t i = 0; i < ulCount; ++i) {
        if (pstCall->pstReq[i].ulAnswered == STUN_EXT_ADDR_PENDING) {
            return 0;
        }
    }

    uint32_t ulSize = STUN_EXT_ADDR_RESULT_HEAD + ulCount * sizeof(STUN_EXT_ADDR_ENTRY);
    STUN_EXT_ADDR_RESULT *pstResult =
        static_cast<STUN_EXT_ADDR_RESULT *>(ZAM_MemAlloc(STUN_MODULE_PID, 1, sizeof *pstResult));
    if (pstResult == nullptr) {
        /* Part of the answer's handling, and logged as such. */
        ZAM_Log(ZAM_LOG_ERROR, "STUN_ProcessExternalIPResponse", "ZAM_MemAlloc failed", __LINE__);
        return 25;
    }
    pstResult->ucKind = STUN_KIND_EXTERNAL_IP;
    pstResult->usStatus = 0;
    pstResult->ucCount = static_cast<uint8_t>(ulCount);
    for (uint32_t i = 0; i < ulCount; ++i) {
        const STUN_EXT_ADDR_REQ &stReq = pstCall->pstReq[ulCount - 1 - i];
        pstResult->astEntry[i].usLocalPort = stReq.usLocalPort;
        pstResult->astEntry[i].usMappedPort = stReq.usMappedPort;
        pstResult->astEntry[i].ulMappedIP = stReq.ulMappedIP;
    }
    /* The record is whole before the flag says so. */
    std::memcpy(pstCall->pstResult, pstResult, ulSize);
    pstCall->pulReady->store(1);
    ZAM_MemFree(pstResult);
    STUN_ClearExtAddrTable(pstCall);
    return 0;
}

uint16_t STUN_ProcessExternalIPResponse(uint8_t *pucMsg, const STUN_MSG_INFO *pstInfo,
                                        STUN_FSM_NODE *pstNode)
{
    if (pucMsg == nullptr || pstNode == nullptr) {
        return 1;
    }
    uint32_t ulEntry = 0;
    STUN_EXT_ADDR_CALL *pstCall = STUN_FindEntryOfNode(STUN_GetNodeIndex(pstNode), &ulEntry);
    if (pstCall == nullptr) {
        /* A request of an earlier call, which no longer waits for it. */
        STUN_ReleaseFSMNode(pstNode);
        return 0;
    }

    /* The address is read only when the attribute holds all of it. */
    STUN_ADDRESS_ATTR stMapped;
    if (!STUN_ReadMappedAddress(pucMsg, pstInfo, &stMapped)) {
        STUN_LOG_ERROR("STUN_FindAttribute failed");
        STUN_EndFailedRequest(pstNode, STUN_APP_ERR_LOCAL_FAILURE);
        return 1;
    }

    STUN_EXT_ADDR_REQ &stReq = pstCall->pstReq[ulEntry];
    stReq.usLocalPort = pstNode->usFromPort;
    stReq.ulMappedIP = stMapped.ulAddress;
    stReq.usMappedPort = stMapped.usPort;
    stReq.ulAnswered = STUN_EXT_ADDR_ANSWERED;
    pstCall->ausEntryNode[ulEntry] = STUN_INVALID_INDEX;
    STUN_ReleaseFSMNode(pstNode);

    return STUN_PublishWhenComplete(pstCall);
}

/* Copies a published result of ulCount entries. 1 when it was this call's
 * (one entry per port asked for), 0 otherwise; the result is taken either
 * way. Lock held. */
static uint32_t STUN_TakeExtAddrResult(STUN_EXT_ADDR_CALL *pstCall, uint32_t ulCount,
                                       STUN_EXT_ADDR_ENTRY *pstOutput) STUN_REQUIRES(gSTUN_mtxFSM)
{
    uint32_t ulTaken = 0;
    const STUN_EXT_ADDR_RESULT &stResult = *pstCall->pstResult;
    if (pstCall->pulReady->load() == 1 && stResult.ucCount == ulCount) {
        std::memcpy(pstOutput, stResult.astEntry, ulCount * sizeof(STUN_EXT_ADDR_ENTRY));
        /* Written either way; a success only when some port was answered. */
        for (uint32_t i = 0; i < ulCount && ulTaken == 0; ++i) {
            ulTaken = stResult.astEntry[i].ulMappedIP != 0 ? 1 : 0;
        }
    }
    pstCall->pulReady->store(0);
    return ulTaken;
}

uint32_t STUN_GetMappedIPAttr(uint32_t ulIgnored, uint32_t ulPortCount, const uint16_t *pusPorts,
                              STUN_EXT_ADDR_ENTRY *pstOutput)
    STUN_REQUIRES(!gSTUN_mtxFSM, !s_mtxCalls)
{
    (void)ulIgnored;
    if (gSTUN_ulTablesReady.load() == 0 || gSTUN_ulSocketsReady.load() == 0) {
        return 1;
    }
    uint32_t ulCount = ulPortCount & 0xFFFFu;
    /* The table and the result hold 10 entries. */
    if (ulCount > STUN_EXT_ADDR_REQ_MAX || (ulCount > 0 && (pusPorts == nullptr ||
                                                            pstOutput == nullptr))) {
        return 1;
    }

    STUN_EXT_ADDR_REQUEST *pstRequest = static_cast<STUN_EXT_ADDR_REQUEST *>(
        ZAM_MemAlloc(STUN_MODULE_PID, 1, sizeof(STUN_EXT_ADDR_REQUEST)));
    if (pstRequest == nullptr) {
        return 1;
    }
    pstRequest->ucKind = STUN_KIND_EXTERNAL_IP;
    pstRequest->ucCount = static_cast<uint8_t>(ulCount);
    if (ulCount > 0) {
        std::memcpy(pstRequest->ausPort, pusPorts, ulCount * sizeof(uint16_t));
    }

    /* A table of this call's own, so each gets its own ports. */
    STUN_EXT_ADDR_CALL *pstCall = STUN_ClaimCall();
    {
        /* Nothing published before this call is this call's. */
        STUN_TABLE_GUARD lock(gSTUN_mtxFSM);
        pstCall->pulReady->store(0);
        pstCall->pusWaits->store(0);
    }
    STUN_OpenAnswerWindow();
    t_pstSending = pstCall;
    STUN_ProcessUniExternalIPPortRequest(pstRequest);
    t_pstSending = nullptr;

    uint32_t ulResult = 1;
    for (;;) {
        ZAM_SleepMs(STUN_EXT_ADDR_POLL_MS);
        STUN_ReadHeldAnswers();
        if (pstCall->pulReady->load() == 1) {
            STUN_TABLE_GUARD lock(gSTUN_mtxFSM);
            ulResult = STUN_TakeExtAddrResult(pstCall, ulCount, pstOutput) == 1 ? 0 : 1;
            break;
        }
        if (pstCall->pusWaits->load() > STUN_EXT_ADDR_MAX_WAIT_POLLS) {
            /* Given up: the entries still waiting end as unanswered, and the
             * ports that were answered are reported all the same. Their
             * requests belong to no call now. */
            STUN_TABLE_GUARD lock(gSTUN_mtxFSM);
            if (pstCall->pulReady->load() == 0) {
                uint32_t ulPending = STUN_EntryCount(pstCall);
                for (uint32_t i = 0; i < ulPending; ++i) {
                    if (pstCall->pstReq[i].ulAnswered == STUN_EXT_ADDR_PENDING) {
                        STUN_FailEntry(pstCall, i, STUN_APP_ERR_NO_ANSWER);
                    }
                }
                (void)STUN_PublishWhenComplete(pstCall);
            }
            if (pstCall->pulReady->load() == 1) {
                ulResult = STUN_TakeExtAddrResult(pstCall, ulCount, pstOutput) == 1 ? 0 : 1;
            }
            STUN_ClearExtAddrTable(pstCall);
            pstCall->pulReady->store(0);
            break;
        }
        pstCall->pusWaits->fetch_add(1);
    }
    pstCall->pusWaits->store(0);
    STUN_CloseAnswerWindow();
    STUN_ReturnCall(pstCall);
    ZAM_MemFree(pstRequest);
    return ulResult;
}
