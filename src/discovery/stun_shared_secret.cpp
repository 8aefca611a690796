/* The shared-secret exchange: a Shared Secret Request over TCP to the
 * server's port 3478 fetches the user name and password of integrity mode,
 * and every request parked for want of them is sent again, signed, from
 * the port it came from. The exchange runs inside the event that started
 * it, on one node, and never retransmits.
 *
 * Parked requests always end: when an exchange brings no credentials, each
 * is sent on as the module now stands (plain once integrity mode is off) or
 * ends with its application told, and while the server keeps failing, a new
 * exchange is tried at most once per back-off period. */
#include <atomic>
#include <cstring>
#include <mutex>

#include "codec/stun_codec.h"
#include "discovery/stun_discovery.h"
#include "engine/stun_engine.h"
#include "module/stun_context.h"
#include "platform/zam.h"
#include "transport/stun_transport.h"

#define STUN_USERNAME_VALUE_LEN  4u
#define STUN_EXCHANGE_BACKOFF_MS 30000u

namespace {
/* Set while an exchange runs. The module has one TCP socket, and a starter
 * reached from within a running exchange (the resends of its answer) must
 * not open another. */
std::atomic<uint32_t> s_ulExchangeRunning{0};
/* When the last exchange that brought no credentials ended, in library
 * milliseconds; 0 after one that did. Guarded by gSTUN_mtxFSM. */
uint64_t s_ullLastFailureMs = 0;
bool     s_bFailedBefore = false;
/* Set when the running exchange's answer brought credentials. */
bool     s_bCredentialsTaken = false;
}

/* Every node still waiting once an exchange is over got no credentials
 * from it. It goes on as the module now stands: sent plain when integrity
 * mode is off, signed with credentials held from before, and ended with its
 * application told when there are none. Lock held. */
static void STUN_SettleParkedRequests(void)
{
    for (uint16_t i = 0; i < STUN_FSM_SIZE; ++i) {
        STUN_FSM_NODE *pstNode = &gSTUN_pstFSM[i];
        if (pstNode->ucStatus == STUN_NODE_VACANT || (pstNode->ucFlags >> 4) != 1) {
            continue;
        }
        if (gSTUN_ulMsgIntegrity.load() == 1 && gSTUN_ulUserName.load() == STUN_NO_USER_NAME) {
            uint8_t ucKind = static_cast<uint8_t>(pstNode->usRequestKind);
            STUN_LOG_WARNING("no credentials for a waiting request");
            STUN_ReleaseFSMNode(pstNode);
            STUN_SendErrorMsgtoApplication(ucKind, STUN_APP_ERR_LOCAL_FAILURE);
            continue;
        }
        STUN_ResendParkedRequest(pstNode, i);
    }
}

/* One exchange on a vacant node. Lock held. */
static void STUN_RunExchange(void)
{
    uint16_t usIndex = STUN_GetVacantNodeFromFSM();
    if (usIndex == STUN_INVALID_INDEX) {
        STUN_LOG_WARNING("No vacant node in FSM");
        return;
    }
    STUN_FSM_NODE *pstNode = &gSTUN_pstFSM[usIndex];
    if (STUN_CreateTransactionId(pstNode->aucTransactionId) != 1) {
        STUN_LOG_WARNING("STUN_CreateTransactionId failed");
        STUN_ReleaseFSMNode(pstNode);
        return;
    }
    pstNode->ucStatus = 0;
    pstNode->ulState = STUN_STATE_SHARED_SECRET;
    STUN_BeginTransaction(pstNode);

    STUN_SendSharedSecretRequest(pstNode);
}

void STUN_ProcessSharedSecretRequest(void)
{
    std::lock_guard<std::recursive_mutex> lock(gSTUN_mtxFSM);
    /* The running exchange settles every waiting node when it ends, this
     * starter's node included. */
    if (s_ulExchangeRunning.exchange(1) != 0) {
        return;
    }
    /* A server that keeps failing is not asked again before the back-off
     * has passed; the requests in between go on without waiting. */
    uint64_t ullNow = ZAM_NowMs();
    if (s_bFailedBefore && ullNow - s_ullLastFailureMs < STUN_EXCHANGE_BACKOFF_MS) {
        STUN_LOG_WARNING("shared secret exchange failed recently, not tried again yet");
    } else {
        s_bCredentialsTaken = false;
        STUN_RunExchange();
        bool bRenewed = s_bCredentialsTaken;
        s_bFailedBefore = !bRenewed;
        s_ullLastFailureMs = bRenewed ? 0 : ZAM_NowMs();
    }
    STUN_SettleParkedRequests();
    s_ulExchangeRunning = 0;
}

void STUN_SendSharedSecretRequest(STUN_FSM_NODE *pstNode)
{
    if (pstNode == nullptr) {
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(gSTUN_mtxFSM);
    pstNode->ucStatus = pstNode->ucStatus == 0 ? 1u : static_cast<uint8_t>(pstNode->ucStatus * 2u);

    uint8_t *pucMsg = static_cast<uint8_t *>(ZAM_MemAlloc(STUN_MODULE_PID, 1, STUN_MSG_HEADER_LEN));
    if (pucMsg == nullptr) {
        STUN_LOG_ERROR("ZAM_MemAlloc failed");
        STUN_ReleaseFSMNode(pstNode);
        return;
    }
    STUN_InitMsgHeader(pucMsg, STUN_SHARED_SECRET_REQUEST, pstNode->aucTransactionId);

    if (STUN_SendTcpData(gSTUN_ulServerIP.load(), STUN_MAIN_PORT, pucMsg) != 1) {
        STUN_LOG_WARNING("STUN_SendTcpData failed");
    }
    /* No timer was armed: the transaction ends here, whatever happened. */
    STUN_ReleaseFSMNode(pstNode);
    ZAM_MemFree(pucMsg);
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
    std::lock_guard<std::recursive_mutex> lock(gSTUN_mtxFSM);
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
