/* The shared-secret exchange: a Shared Secret Request over TCP to the
 * server's port 3478 fetches the user name and password of integrity mode,
 * and every request parked for want of them is sent again, signed, from
 * the port it came from. The exchange occupies one node and never
 * retransmits.
 *
 * The TCP exchange waits seconds when the server is slow or silent, so it
 * never runs on the receive task or a timer thread, nor with the table lock
 * held: whoever needs credentials parks its request and asks the exchange
 * worker, which runs one exchange at a time and takes the lock only for
 * the steps that touch the table.
 *
 * Parked requests always end: when an exchange brings no credentials, each
 * is sent on as the module now stands (plain once integrity mode is off) or
 * ends with its application told, and while the server keeps failing, a new
 * exchange is tried at most once per back-off period. */
#include <cstring>
#include <mutex>

#include "codec/stun_codec.h"
#include "discovery/stun_discovery.h"
#include "engine/stun_engine.h"
#include "module/stun_context.h"
#include "platform/zam.h"
#include "platform/zam_mutex.h"
#include "transport/stun_transport.h"

#define STUN_USERNAME_VALUE_LEN  4u
#define STUN_EXCHANGE_BACKOFF_MS 30000u
#define STUN_EXCHANGE_TRIES      2u

namespace {
/* The worker and what it is asked for. A worker task runs while exchanges
 * are wanted and ends when none is; a request while it runs is folded into
 * its next round. Static, not made on the heap: an unloaded library
 * leaves nothing behind. */
struct STUN_EXCHANGE_WORKER {
    ZAM_MUTEX  mtx;
    bool       bRunning STUN_GUARDED_BY(mtx) = false;
    bool       bWanted STUN_GUARDED_BY(mtx) = false;
};
STUN_EXCHANGE_WORKER s_stWorker;

/* One exchange at a time: the module has one TCP socket. */
ZAM_MUTEX s_mtxExchange;

/* When the last exchange that brought no credentials ended, in library
 * milliseconds. Guarded by gSTUN_mtxFSM, like the flag below. */
uint64_t s_ullLastFailureMs STUN_GUARDED_BY(gSTUN_mtxFSM) = 0;
bool     s_bFailedBefore STUN_GUARDED_BY(gSTUN_mtxFSM) = false;
/* Set when the running exchange's answer brought credentials; else why
 * it brought none, for the notifications it leads to. */
bool        s_bCredentialsTaken STUN_GUARDED_BY(gSTUN_mtxFSM) = false;
const char *s_pcFailure STUN_GUARDED_BY(gSTUN_mtxFSM) = "";
}

/* Every node still waiting once an exchange is over got no credentials
 * from it. It goes on as the module now stands: sent plain when integrity
 * mode is off, signed with credentials held from before, and ended with its
 * application told when there are none. Lock held. */
static void STUN_SettleParkedRequests(void) STUN_REQUIRES(gSTUN_mtxFSM)
{
    bool bAnotherRound;
    {
        ZAM_HOLD lock(s_stWorker.mtx);
        bAnotherRound = s_stWorker.bRunning && s_stWorker.bWanted;
    }
    for (uint16_t i = 0; i < STUN_FSM_SIZE; ++i) {
        STUN_FSM_NODE *pstNode = &gSTUN_pstFSM[i];
        if (pstNode->ucStatus == STUN_NODE_VACANT || (pstNode->ucFlags >> 4) != 1) {
            continue;
        }
        /* Parked because the server refused the user name still held (one
         * that serves once, or one it no longer knows): sent with it, the
         * request would be refused again. It waits for the round asked for
         * after the refusal, or ends when none is coming. */
        bool bRefused = (pstNode->ucExtraSent & STUN_EXTRA_CREDENTIALS) != 0 &&
                        gSTUN_ulMsgIntegrity.load() == 1 &&
                        pstNode->ulUserName == gSTUN_ulUserName.load();
        if (bRefused && bAnotherRound) {
            continue;
        }
        if (bRefused || (gSTUN_ulMsgIntegrity.load() == 1 &&
                         gSTUN_ulUserName.load() == STUN_NO_USER_NAME)) {
            STUN_LOGF(ZAM_LOG_WARNING, "no credentials for a waiting request (%s)", s_pcFailure);
            STUN_EndFailedRequest(pstNode, STUN_APP_ERR_LOCAL_FAILURE);
            continue;
        }
        STUN_ResendParkedRequest(pstNode, i);
    }
}

/* Claims the exchange's node and builds its 20-byte request. The node, or
 * null when none could be had (logged). Lock held. */
static STUN_FSM_NODE *STUN_ClaimExchangeNode(uint8_t *pucMsg) STUN_REQUIRES(gSTUN_mtxFSM)
{
    uint16_t usIndex = STUN_GetVacantNodeFromFSM();
    if (usIndex == STUN_INVALID_INDEX) {
        ZAM_Log(ZAM_LOG_WARNING, "STUN_ProcessSharedSecretRequest", "No vacant node in FSM",
                __LINE__);
        return nullptr;
    }
    STUN_FSM_NODE *pstNode = &gSTUN_pstFSM[usIndex];
    if (STUN_CreateTransactionId(pstNode->aucTransactionId) != 1) {
        ZAM_Log(ZAM_LOG_WARNING, "STUN_ProcessSharedSecretRequest",
                "STUN_CreateTransactionId failed", __LINE__);
        STUN_ReleaseFSMNode(pstNode);
        return nullptr;
    }
    pstNode->ucStatus = 1;   /* its one transmission */
    pstNode->ulState = STUN_STATE_SHARED_SECRET;
    STUN_BeginTransaction(pstNode);
    STUN_InitMsgHeader(pucMsg, STUN_SHARED_SECRET_REQUEST, pstNode->aucTransactionId);
    return pstNode;
}

/* The server answered, with nothing usable: asking again brings the same. */
static const char *const s_pcNoCredentials = "no credentials in the answer";

/* Sends the request over TCP and hands its answer on; the waits of the
 * exchange. Called without the table lock. */
static const char *STUN_SendSharedSecretRequest(uint8_t *pucMsg, uint32_t ulServerIP)
    STUN_REQUIRES(!gSTUN_mtxFSM)
{
    const char *pcWhy = "";
    STUN_MSG_INFO stAnswer;
    if (STUN_SendTcpData(ulServerIP, STUN_MAIN_PORT, pucMsg, &stAnswer, &pcWhy) != 1) {
        STUN_LOG_WARNING("STUN_SendTcpData failed");
        return pcWhy;
    }
    /* It takes the table lock itself. */
    STUN_ProcessSharedSecretResponse(gSTUN_pcTCPSockPktBuff, &stAnswer);
    STUN_CloseTcpExchange();
    return s_pcNoCredentials;
}

void STUN_RunSharedSecretExchange(void) STUN_REQUIRES(!s_mtxExchange)
{
    ZAM_AssertNoLockHeld("shared-secret exchange");
    ZAM_HOLD one(s_mtxExchange);

    /* One lost SYN or answer on a lossy path would fail every request that
     * waits, and hold the next try back for the whole back-off: an exchange
     * that got no answer is tried once more at once. */
    for (uint32_t ulTry = 0;; ++ulTry) {
        STUN_FSM_NODE *pstNode = nullptr;
        uint8_t *pucMsg = nullptr;
        uint32_t ulServerIP = 0;
        {
            STUN_TABLE_GUARD lock(gSTUN_mtxFSM);
            /* A server that keeps failing is not asked again before the
             * back-off has passed; the requests in between go on without
             * waiting. */
            if (ulTry == 0 && s_bFailedBefore &&
                ZAM_NowMs() - s_ullLastFailureMs < STUN_EXCHANGE_BACKOFF_MS) {
                ZAM_Log(ZAM_LOG_WARNING, "STUN_ProcessSharedSecretRequest",
                        "shared secret exchange failed recently, not tried again yet", __LINE__);
                s_pcFailure = "the exchange failed recently";
                STUN_SettleParkedRequests();
                return;
            }
            pucMsg = static_cast<uint8_t *>(ZAM_MemAlloc(STUN_MODULE_PID, 1, STUN_MSG_HEADER_LEN));
            if (pucMsg == nullptr) {
                ZAM_Log(ZAM_LOG_ERROR, "STUN_SendSharedSecretRequest", "ZAM_MemAlloc failed",
                        __LINE__);
            } else {
                pstNode = STUN_ClaimExchangeNode(pucMsg);
            }
            s_bCredentialsTaken = false;
            ulServerIP = gSTUN_ulServerIP.load();
        }

        /* The waits of the exchange, with no lock held. Its answer is handled
         * inside, under the lock (STUN_ProcessSharedSecretResponse). */
        const char *pcFailure = "no node or memory for the exchange";
        if (pstNode != nullptr) {
            pcFailure = STUN_SendSharedSecretRequest(pucMsg, ulServerIP);
        }
        ZAM_MemFree(pucMsg);

        STUN_TABLE_GUARD lock(gSTUN_mtxFSM);
        s_pcFailure = pcFailure;
        /* No timer was armed: the transaction ends here, whatever happened. */
        if (pstNode != nullptr && pstNode->ulState == STUN_STATE_SHARED_SECRET) {
            STUN_ReleaseFSMNode(pstNode);
        }
        if (!s_bCredentialsTaken && pstNode != nullptr && pcFailure != s_pcNoCredentials &&
            ulTry + 1 < STUN_EXCHANGE_TRIES && ulServerIP == gSTUN_ulServerIP.load()) {
            ZAM_LogF(ZAM_LOG_WARNING, "STUN_ProcessSharedSecretRequest", __LINE__,
                     "shared secret exchange brought no credentials (%s), tried again",
                     s_pcFailure);
            continue;
        }
        s_bFailedBefore = !s_bCredentialsTaken;
        s_ullLastFailureMs = ZAM_NowMs();
        if (!s_bCredentialsTaken) {
            ZAM_LogF(ZAM_LOG_WARNING, "STUN_ProcessSharedSecretRequest", __LINE__,
                     "shared secret exchange brought no credentials (%s)", s_pcFailure);
        }
        STUN_SettleParkedRequests();
        return;
    }
}

void STUN_EndSharedSecretExchange(void)
{
    for (uint16_t i = 0; gSTUN_pstFSM != nullptr && i < STUN_FSM_SIZE; ++i) {
        STUN_FSM_NODE *pstNode = &gSTUN_pstFSM[i];
        if (pstNode->ucStatus != STUN_NODE_VACANT && pstNode->ulState == STUN_STATE_SHARED_SECRET) {
            STUN_ReleaseFSMNode(pstNode);
        }
    }
    s_bFailedBefore = false;
}

/* The worker: one exchange per round, as long as rounds are wanted. */
static void STUN_ExchangeWorkerTask(void *pvArg) STUN_REQUIRES(!gSTUN_mtxFSM, !s_mtxExchange)
{
    (void)pvArg;
    for (;;) {
        STUN_RunSharedSecretExchange();
        ZAM_HOLD lock(s_stWorker.mtx);
        if (!s_stWorker.bWanted) {
            s_stWorker.bRunning = false;
            return;
        }
        s_stWorker.bWanted = false;
    }
}

void STUN_ProcessSharedSecretRequest(void)
{
    {
        ZAM_HOLD lock(s_stWorker.mtx);
        if (s_stWorker.bRunning) {
            s_stWorker.bWanted = true;
            return;
        }
        s_stWorker.bRunning = true;
        s_stWorker.bWanted = false;
    }
    if (ZAM_CreateThread(STUN_ExchangeWorkerTask, nullptr) == 0) {
        /* Without a worker no credentials come now, and a parked request
         * would wait for good: each goes on as if an exchange had failed.
         * The next request for credentials tries a worker again. Every
         * caller holds the table lock. */
        STUN_LOG_ERROR("shared secret worker not started");
        {
            ZAM_HOLD lock(s_stWorker.mtx);
            s_stWorker.bRunning = false;
        }
        s_pcFailure = "no worker for the exchange";
        STUN_SettleParkedRequests();
    }
}

/* A value that cannot serve as credentials counts as missing: an all-ones
 * user name means none is held (each resend would start a new exchange), and
 * short values would be read past their attribute. */
static bool STUN_UsableCredentials(const uint8_t *pucUserName, const uint8_t *pucPassword,
                                   const STUN_MSG_INFO *pstInfo, uint32_t *pulUserName)
{
    if (pucUserName == nullptr || pucPassword == nullptr ||
        STUN_AttrLength(pucUserName, pstInfo) < STUN_USERNAME_VALUE_LEN ||
        STUN_AttrLength(pucPassword, pstInfo) < STUN_PASSWORD_LEN) {
        return false;
    }
    *pulUserName = STUN_DecodeLong(pucUserName + 4, STUN_MsgOrder(pstInfo));
    return *pulUserName != STUN_NO_USER_NAME;
}

void STUN_ProcessSharedSecretResponse(uint8_t *pucMsg, const STUN_MSG_INFO *pstInfo)
{
    if (pucMsg == nullptr || pstInfo == nullptr) {
        return;
    }
    STUN_TABLE_GUARD lock(gSTUN_mtxFSM);
    /* The transaction ID is read only when a whole header arrived, and only
     * the exchange's own node may be answered. */
    uint16_t usIndex = STUN_INVALID_INDEX;
    if (pstInfo->ulBytes >= STUN_MSG_HEADER_LEN) {
        usIndex = STUN_GetFSMNode(pucMsg + 4);
    }
    if (usIndex == STUN_INVALID_INDEX ||
        gSTUN_pstFSM[usIndex].ulState != STUN_STATE_SHARED_SECRET) {
        STUN_LOG_ERROR("No node is matched in FSM");
        return;
    }

    uint8_t *pucUserName = STUN_FindAttribute(pucMsg, STUN_ATTR_USERNAME, pstInfo);
    uint8_t *pucPassword = STUN_FindAttribute(pucMsg, STUN_ATTR_PASSWORD, pstInfo);
    uint32_t ulUserName = STUN_NO_USER_NAME;
    if (!STUN_UsableCredentials(pucUserName, pucPassword, pstInfo, &ulUserName)) {
        STUN_LOG_ERROR("pstUserName or pstPassword is NULL");
        return;
    }
    std::memcpy(gSTUN_aucPassword, pucPassword + 4, STUN_PASSWORD_LEN);
    gSTUN_ulUserName = ulUserName;
    s_bCredentialsTaken = true;

    /* In index order, each from its own port; the resend clears the
     * waiting mark. */
    for (uint16_t i = 0; i < STUN_FSM_SIZE; ++i) {
        STUN_FSM_NODE *pstWaiting = &gSTUN_pstFSM[i];
        if (pstWaiting->ucStatus != STUN_NODE_VACANT && (pstWaiting->ucFlags >> 4) == 1) {
            STUN_ResendParkedRequest(pstWaiting, i);
        }
    }
}
