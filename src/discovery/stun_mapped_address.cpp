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
 * ends with its reason, and the other ports are answered as usual. */
#include <cstring>
#include <mutex>

#include "codec/stun_codec.h"
#include "discovery/stun_discovery.h"
#include "engine/stun_engine.h"
#include "module/stun_context.h"
#include "platform/zam.h"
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

namespace {
/* The node carrying each entry's request, STUN_INVALID_INDEX when it has
 * none (its request never got out). Guarded by gSTUN_mtxFSM like the table. */
uint16_t   s_ausEntryNode[STUN_EXT_ADDR_REQ_MAX] = {
    STUN_INVALID_INDEX, STUN_INVALID_INDEX, STUN_INVALID_INDEX, STUN_INVALID_INDEX,
    STUN_INVALID_INDEX, STUN_INVALID_INDEX, STUN_INVALID_INDEX, STUN_INVALID_INDEX,
    STUN_INVALID_INDEX, STUN_INVALID_INDEX};
/* One call at a time owns the table and the result. */
std::mutex s_mtxCall;
/* Set while a call is still sending its requests: the table is not complete
 * before the last one has its entry, whatever answers come meanwhile.
 * Guarded by gSTUN_mtxFSM. */
bool       s_bStarting = false;
}

/* An empty table: no entry pending, no node tied to one. Lock held. */
static void STUN_ClearExtAddrTable(void)
{
    std::memset(gSTUN_astExtAddrReq, 0xFF, sizeof gSTUN_astExtAddrReq);
    for (uint32_t i = 0; i < STUN_EXT_ADDR_REQ_MAX; ++i) {
        s_ausEntryNode[i] = STUN_INVALID_INDEX;
    }
    gSTUN_ucExtAddrReqCount = 0;
}

/* The entry tied to usIndex, or STUN_EXT_ADDR_REQ_MAX. Newest first, as
 * the table is searched. Lock held. */
static uint32_t STUN_FindEntryOfNode(uint16_t usIndex, uint32_t ulCount)
{
    for (uint32_t i = ulCount; i-- > 0;) {
        if (s_ausEntryNode[i] == usIndex) {
            return i;
        }
    }
    return STUN_EXT_ADDR_REQ_MAX;
}

void STUN_AppendExtAddrReq(const STUN_FSM_NODE *pstNode, uint16_t usIndex)
{
    /* The table holds 10 entries; a request beyond them still goes out, it
     * is only not counted as pending. */
    uint8_t ucCount = gSTUN_ucExtAddrReqCount.load();
    if (ucCount >= STUN_EXT_ADDR_REQ_MAX) {
        return;
    }
    STUN_EXT_ADDR_REQ *pstReq = &gSTUN_astExtAddrReq[ucCount];
    std::memcpy(pstReq->aucTransactionId, pstNode->aucTransactionId, STUN_TID_LEN);
    pstReq->ulAnswered = STUN_EXT_ADDR_PENDING;
    pstReq->usLocalPort = pstNode->usFromPort;
    s_ausEntryNode[ucCount] = usIndex;
    gSTUN_ucExtAddrReqCount.store(static_cast<uint8_t>(ucCount + 1));
}

/* An entry that ends without an address: 0.0.0.0, the port field telling
 * why. Lock held. */
static void STUN_FailEntry(uint32_t ulEntry, uint16_t usCode) STUN_REQUIRES(gSTUN_mtxFSM)
{
    STUN_EXT_ADDR_REQ &stReq = gSTUN_astExtAddrReq[ulEntry];
    stReq.ulMappedIP = 0;
    stReq.usMappedPort = usCode;
    stReq.ulAnswered = STUN_EXT_ADDR_FAILED;
    s_ausEntryNode[ulEntry] = STUN_INVALID_INDEX;
}

static uint16_t STUN_PublishWhenComplete(void);

void STUN_EndExtAddrEntry(uint16_t usIndex, uint16_t usCode)
{
    uint32_t ulCount = gSTUN_ucExtAddrReqCount.load();
    if (ulCount > STUN_EXT_ADDR_REQ_MAX) {
        ulCount = STUN_EXT_ADDR_REQ_MAX;
    }
    uint32_t ulEntry = STUN_FindEntryOfNode(usIndex, ulCount);
    if (ulEntry == STUN_EXT_ADDR_REQ_MAX) {
        return;
    }
    STUN_FailEntry(ulEntry, usCode);
    if (STUN_PublishWhenComplete() != 0) {
        STUN_LOG_CRITICAL("STUN_ProcessExternalIPResponse failed");
    }
}

void STUN_ProcessUniExternalIPPortRequest(STUN_EXT_ADDR_REQUEST *pstRequest)
{
    if (pstRequest == nullptr) {
        return;
    }
    {
        STUN_TABLE_GUARD lock(gSTUN_mtxFSM);
        STUN_ClearExtAddrTable();
        if (pstRequest->ucCount > STUN_EXT_ADDR_REQ_MAX) {
            return;
        }
        s_bStarting = true;
    }

    /* Each request pauses this thread with the table lock released, so
     * answers to the first ones are taken while the rest go out; the start
     * mark keeps the table from counting as complete until the last entry
     * is in. */
    const uint16_t *pusPort = pstRequest->ausPort;
    while (pstRequest->ucCount > 0) {
        pstRequest->ucCount--;
        uint8_t ucBefore = gSTUN_ucExtAddrReqCount.load();
        STUN_SendBindingRequest(STUN_KIND_EXTERNAL_IP, STUN_STATE_FIND_EXTERNAL_IP, *pusPort);
        /* A request that never got a node (none vacant, no ID) still has its
         * entry, so every port asked for has one. */
        STUN_TABLE_GUARD lock(gSTUN_mtxFSM);
        if (gSTUN_ucExtAddrReqCount.load() == ucBefore && ucBefore < STUN_EXT_ADDR_REQ_MAX) {
            gSTUN_astExtAddrReq[ucBefore].usLocalPort = *pusPort;
            STUN_FailEntry(ucBefore, STUN_APP_ERR_LOCAL_FAILURE);
            gSTUN_ucExtAddrReqCount.store(static_cast<uint8_t>(ucBefore + 1));
        }
        ++pusPort;
    }

    STUN_TABLE_GUARD lock(gSTUN_mtxFSM);
    s_bStarting = false;
    if (STUN_PublishWhenComplete() != 0) {
        STUN_LOG_CRITICAL("STUN_ProcessExternalIPResponse failed");
    }
}

/* Publishes the result once every entry in use is answered, and starts an
 * empty table. 0, or 25 when the result could not be allocated (the table is
 * then left as it is). Lock held. */
static uint16_t STUN_PublishWhenComplete(void) STUN_REQUIRES(gSTUN_mtxFSM)
{
    uint32_t ulCount = gSTUN_ucExtAddrReqCount.load();
    if (s_bStarting || ulCount == 0 || ulCount > STUN_EXT_ADDR_REQ_MAX) {
        return 0;
    }
    for (uint32_t i = 0; i < ulCount; ++i) {
        if (gSTUN_astExtAddrReq[i].ulAnswered == STUN_EXT_ADDR_PENDING) {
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
        const STUN_EXT_ADDR_REQ &stReq = gSTUN_astExtAddrReq[ulCount - 1 - i];
        pstResult->astEntry[i].usLocalPort = stReq.usLocalPort;
        pstResult->astEntry[i].usMappedPort = stReq.usMappedPort;
        pstResult->astEntry[i].ulMappedIP = stReq.ulMappedIP;
    }
    /* The record is whole before the flag says so. */
    std::memcpy(&gSTUN_stExtAddrResult, pstResult, ulSize);
    gSTUN_ulExtAddrResultReady = 1;
    ZAM_MemFree(pstResult);
    STUN_ClearExtAddrTable();
    return 0;
}

uint16_t STUN_ProcessExternalIPResponse(uint8_t *pucMsg, const STUN_MSG_INFO *pstInfo,
                                        STUN_FSM_NODE *pstNode)
{
    if (pucMsg == nullptr || pstNode == nullptr) {
        return 1;
    }
    uint32_t ulCount = gSTUN_ucExtAddrReqCount.load();
    if (ulCount > STUN_EXT_ADDR_REQ_MAX) {
        ulCount = STUN_EXT_ADDR_REQ_MAX;
    }
    uint32_t ulEntry = STUN_FindEntryOfNode(STUN_GetNodeIndex(pstNode), ulCount);
    if (ulEntry == STUN_EXT_ADDR_REQ_MAX) {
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

    STUN_EXT_ADDR_REQ &stReq = gSTUN_astExtAddrReq[ulEntry];
    stReq.usLocalPort = pstNode->usFromPort;
    stReq.ulMappedIP = stMapped.ulAddress;
    stReq.usMappedPort = stMapped.usPort;
    stReq.ulAnswered = STUN_EXT_ADDR_ANSWERED;
    s_ausEntryNode[ulEntry] = STUN_INVALID_INDEX;
    STUN_ReleaseFSMNode(pstNode);

    return STUN_PublishWhenComplete();
}

/* Copies a published result of ulCount entries. 1 when it was this call's
 * (one entry per port asked for), 0 otherwise; the result is taken either
 * way. Lock held. */
static uint32_t STUN_TakeExtAddrResult(uint32_t ulCount, STUN_EXT_ADDR_ENTRY *pstOutput) STUN_REQUIRES(gSTUN_mtxFSM)
{
    uint32_t ulTaken = 0;
    if (gSTUN_ulExtAddrResultReady.load() == 1 && gSTUN_stExtAddrResult.ucCount == ulCount) {
        std::memcpy(pstOutput, gSTUN_stExtAddrResult.astEntry,
                    ulCount * sizeof(STUN_EXT_ADDR_ENTRY));
        /* Written either way; a success only when some port was answered. */
        for (uint32_t i = 0; i < ulCount && ulTaken == 0; ++i) {
            ulTaken = gSTUN_stExtAddrResult.astEntry[i].ulMappedIP != 0 ? 1 : 0;
        }
    }
    gSTUN_ulExtAddrResultReady = 0;
    return ulTaken;
}

uint32_t STUN_GetMappedIPAttr(uint32_t ulIgnored, uint32_t ulPortCount, const uint16_t *pusPorts,
                              STUN_EXT_ADDR_ENTRY *pstOutput)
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

    /* A second caller waits for the first, so each gets its own ports. */
    std::lock_guard<std::mutex> call(s_mtxCall);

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

    {
        /* Nothing published before this call is this call's. */
        STUN_TABLE_GUARD lock(gSTUN_mtxFSM);
        gSTUN_ulExtAddrResultReady = 0;
        gSTUN_usExtAddrWaitCount = 0;
    }
    STUN_OpenAnswerWindow();
    STUN_ProcessUniExternalIPPortRequest(pstRequest);

    uint32_t ulResult = 1;
    for (;;) {
        ZAM_SleepMs(STUN_EXT_ADDR_POLL_MS);
        STUN_ReadHeldAnswers();
        if (gSTUN_ulExtAddrResultReady.load() == 1) {
            STUN_TABLE_GUARD lock(gSTUN_mtxFSM);
            ulResult = STUN_TakeExtAddrResult(ulCount, pstOutput) == 1 ? 0 : 1;
            break;
        }
        if (gSTUN_usExtAddrWaitCount.load() > STUN_EXT_ADDR_MAX_WAIT_POLLS) {
            /* Given up: the entries still waiting end as unanswered, and the
             * ports that were answered are reported all the same. Their
             * requests belong to no call now. */
            STUN_TABLE_GUARD lock(gSTUN_mtxFSM);
            if (gSTUN_ulExtAddrResultReady.load() == 0) {
                uint32_t ulPending = gSTUN_ucExtAddrReqCount.load();
                for (uint32_t i = 0; i < ulPending && i < STUN_EXT_ADDR_REQ_MAX; ++i) {
                    if (gSTUN_astExtAddrReq[i].ulAnswered == STUN_EXT_ADDR_PENDING) {
                        STUN_FailEntry(i, STUN_APP_ERR_NO_ANSWER);
                    }
                }
                (void)STUN_PublishWhenComplete();
            }
            if (gSTUN_ulExtAddrResultReady.load() == 1) {
                ulResult = STUN_TakeExtAddrResult(ulCount, pstOutput) == 1 ? 0 : 1;
            }
            STUN_ClearExtAddrTable();
            gSTUN_ulExtAddrResultReady = 0;
            break;
        }
        gSTUN_usExtAddrWaitCount++;
    }
    gSTUN_usExtAddrWaitCount = 0;
    STUN_CloseAnswerWindow();
    ZAM_MemFree(pstRequest);
    return ulResult;
}
