/* Putting a transaction's request on the wire: the first transmission of a
 * new binding request, every resend rebuilt from the node's saved copy, and
 * test I towards the server's alternate address.
 *
 * Each transmission gets a fresh buffer that is freed right after the send;
 * the node keeps the request as first built, without credentials. */
#include <cstring>
#include <mutex>

#include "codec/stun_codec.h"
#include "crypto/stun_crypto.h"
#include "discovery/stun_discovery.h"
#include "engine/stun_engine.h"
#include "module/stun_context.h"
#include "platform/zam.h"
#include "transport/stun_transport.h"

#define STUN_ADDR_ATTR_LEN       12u   /* a whole address attribute */
#define STUN_CREDENTIALS_LEN     32u   /* USERNAME (8) and MESSAGE-INTEGRITY (24) */
#define STUN_FIRST_WAIT_MS       500u
#define STUN_NEW_REQUEST_GAP_MS  20u
#define STUN_TIMER_KIND_RESEND   1u

/* The high nibble of ucFlags marks a node waiting for credentials. */
static void STUN_SetWaitingForCredentials(STUN_FSM_NODE *pstNode)
{
    pstNode->ucFlags = static_cast<uint8_t>((pstNode->ucFlags & 0x0Fu) | 0x10u);
}

static void STUN_ClearWaitingForCredentials(STUN_FSM_NODE *pstNode)
{
    pstNode->ucFlags = static_cast<uint8_t>(pstNode->ucFlags & 0x0Fu);
}

/* The low nibble tells the dispatcher whether the latest transmission
 * carried MESSAGE-INTEGRITY. It is cleared before every transmission and set
 * again when credentials are added: a mark left by an earlier transmission
 * (a node freed by the lifetime procedure keeps its flags, and a resend after
 * integrity mode went off carries none) would reject a valid answer. */
static void STUN_ClearIntegrityMark(STUN_FSM_NODE *pstNode)
{
    pstNode->ucFlags = static_cast<uint8_t>(pstNode->ucFlags & 0xF0u);
}

/* 0 becomes 1, anything else doubles in 8 bits. */
static void STUN_AdvanceCounter(STUN_FSM_NODE *pstNode)
{
    pstNode->ucStatus = pstNode->ucStatus == 0 ? 1u : static_cast<uint8_t>(pstNode->ucStatus * 2u);
}

static bool STUN_IntegrityWithoutUserName(void)
{
    return gSTUN_ulMsgIntegrity.load() == 1 && gSTUN_ulUserName.load() == STUN_NO_USER_NAME;
}

static void STUN_FillAddressAttr(STUN_ADDRESS_ATTR *pstAttr, uint16_t usType, uint16_t usPort,
                                 uint32_t ulAddress)
{
    pstAttr->usType = usType;
    pstAttr->usLength = 8;
    pstAttr->ucReserved = 0;
    pstAttr->ucFamily = 1;
    pstAttr->usPort = usPort;
    pstAttr->ulAddress = ulAddress;
}

/* A saved copy is only replayed once it has been built: a timer left over
 * from the node's previous transaction can expire while a new request is
 * still being prepared. */
static bool STUN_SavedRequestUsable(const STUN_FSM_NODE *pstNode)
{
    return pstNode->usSavedLength >= STUN_MSG_HEADER_LEN &&
           pstNode->usSavedLength <= STUN_MAX_MSG_LEN;
}

/* Appends USERNAME and MESSAGE-INTEGRITY. False when that failed, in which
 * case the node has been released and the application told. */
static bool STUN_AddCredentials(STUN_FSM_NODE *pstNode, uint8_t *pucMsg)
{
    STUN_AddUserNameandMI(pstNode, pucMsg);
    return pstNode->ucStatus != STUN_NODE_VACANT;
}

void STUN_SendBindingRequest(uint16_t usKind, uint32_t ulState, uint16_t usFromPort)
{
    std::unique_lock<std::recursive_mutex> lock(gSTUN_mtxFSM);

    uint16_t usIndex = STUN_GetVacantNodeFromFSM();
    if (usIndex == STUN_INVALID_INDEX) {
        STUN_LOG_WARNING("No vacant node in FSM");
        return;
    }
    STUN_FSM_NODE *pstNode = &gSTUN_pstFSM[usIndex];
    if (STUN_CreateTransactionId(pstNode->aucTransactionId) != 1) {
        STUN_LOG_WARNING("Problem in transaction ID creation ");
        STUN_ReleaseFSMNode(pstNode);
        return;
    }

    /* Writing the status claims the node. */
    pstNode->usRequestKind = usKind;
    pstNode->ulState = ulState;
    pstNode->ucStatus = 1;
    pstNode->usFromPort = usFromPort;
    pstNode->stMappedAddr.usPort = usFromPort;
    pstNode->stMappedAddr.ulAddress = gSTUN_ulLocalIP.load();
    pstNode->usSavedLength = 0;

    /* Only mapped-address requests wait in the pending table; a lifetime
     * request there could never be answered by that procedure. The table
     * holds 10 entries; a request beyond them still goes out, it is only not
     * counted as pending. */
    uint8_t ucCount = gSTUN_ucExtAddrReqCount.load();
    if (usKind == STUN_KIND_EXTERNAL_IP && ucCount < STUN_EXT_ADDR_REQ_MAX) {
        STUN_EXT_ADDR_REQ *pstReq = &gSTUN_astExtAddrReq[ucCount];
        std::memcpy(pstReq->aucTransactionId, pstNode->aucTransactionId, STUN_TID_LEN);
        pstReq->ulAnswered = 0;
        gSTUN_ucExtAddrReqCount.store(static_cast<uint8_t>(ucCount + 1));
    }
    STUN_ClearWaitingForCredentials(pstNode);

    /* Spaces a burst of requests. The node is claimed, so the table can be
     * left to other events meanwhile. */
    lock.unlock();
    ZAM_SleepMs(STUN_NEW_REQUEST_GAP_MS);
    lock.lock();

    uint32_t ulMappedIP = gSTUN_ulMappedIP.load();
    bool bResponseAddress = ulMappedIP != STUN_UNKNOWN_IP && usFromPort != STUN_BINDING_TIME_PORT;
    bool bIntegrity = gSTUN_ulMsgIntegrity.load() == 1;
    uint16_t usBufSize = static_cast<uint16_t>(STUN_MSG_HEADER_LEN +
                                               (bResponseAddress ? STUN_ADDR_ATTR_LEN : 0) +
                                               (bIntegrity ? STUN_CREDENTIALS_LEN : 0));
    uint8_t *pucMsg = static_cast<uint8_t *>(ZAM_MemAlloc(STUN_MODULE_PID, 1, usBufSize));
    if (pucMsg == nullptr) {
        STUN_LOG_CRITICAL("ZAM_MemAlloc failed");
        STUN_ReleaseFSMNode(pstNode);
        return;
    }

    STUN_InitMsgHeader(pucMsg, STUN_BINDING_REQUEST, pstNode->aucTransactionId);
    if (bResponseAddress) {
        STUN_ADDRESS_ATTR stAttr;
        STUN_FillAddressAttr(&stAttr, STUN_ATTR_RESPONSE_ADDRESS, gSTUN_usMappedPort.load(),
                             ulMappedIP);
        if (STUN_AddAttribute(pucMsg, &stAttr, usBufSize) != 1) {
            ZAM_MemFree(pucMsg);
            STUN_LOG_CRITICAL("STUN_AddAttribute failed");
            STUN_SendErrorMsgtoApplication(STUN_KIND_EXTERNAL_IP, STUN_APP_ERR_LOCAL_FAILURE);
            STUN_ReleaseFSMNode(pstNode);
            return;
        }
    }

    pstNode->usSavedLength = STUN_GetMsgLength(pucMsg);
    std::memcpy(pstNode->aucSavedRequest, pucMsg, pstNode->usSavedLength);

    STUN_ClearIntegrityMark(pstNode);
    if (bIntegrity) {
        if (gSTUN_ulUserName.load() == STUN_NO_USER_NAME) {
            STUN_LOG_WARNING("shared secret request sent to get Password");
            STUN_SetWaitingForCredentials(pstNode);
            ZAM_MemFree(pucMsg);
            STUN_ProcessSharedSecretRequest();
            return;
        }
        if (!STUN_AddCredentials(pstNode, pucMsg)) {
            ZAM_MemFree(pucMsg);
            return;
        }
    }

    if (STUN_SendDataWithFromPort(usFromPort, gSTUN_ulServerIP.load(), gSTUN_usServerPort.load(),
                                  pucMsg) != 1) {
        STUN_LOG_ERROR("STUN_SendUDPData failed");
        STUN_ReleaseFSMNode(pstNode);
        ZAM_MemFree(pucMsg);
        return;
    }
    ZAM_MemFree(pucMsg);

    if (ZAM_StartRelTimerofGrp(0, usIndex, STUN_FIRST_WAIT_MS, STUN_TIMER_KIND_RESEND, 0) != 0) {
        STUN_LOG_ERROR("ZAM_StartRelTimerofGrp failed");
        STUN_ReleaseFSMNode(pstNode);
    }
}

void STUN_SendRequestWithUserNameAndMI(STUN_FSM_NODE *pstNode, uint16_t usIndex,
                                       uint32_t ulAdvance, uint16_t usFromPort)
{
    if (pstNode == nullptr) {
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(gSTUN_mtxFSM);
    if (!STUN_SavedRequestUsable(pstNode)) {
        STUN_LOG_ERROR("no saved request to resend");
        return;
    }

    if (ulAdvance != 0) {
        STUN_AdvanceCounter(pstNode);
    }

    /* From 3478 the saved request goes out as it is, under its own ID; from
     * any other port the request is a new one as far as the NAT can tell. */
    bool bNewId = usFromPort != STUN_MAIN_PORT;
    bool bResponseAddress = false;
    STUN_ADDRESS_ATTR stAttr;
    if (usFromPort == STUN_PROBE_PORT) {
        bResponseAddress = true;
        STUN_FillAddressAttr(&stAttr, STUN_ATTR_RESPONSE_ADDRESS, pstNode->stMappedAddr.usPort,
                             pstNode->stMappedAddr.ulAddress);
    } else if (usFromPort != STUN_MAIN_PORT && usFromPort != STUN_BINDING_TIME_PORT) {
        uint32_t ulMappedIP = gSTUN_ulMappedIP.load();
        if (ulMappedIP != STUN_UNKNOWN_IP) {
            bResponseAddress = true;
            STUN_FillAddressAttr(&stAttr, STUN_ATTR_RESPONSE_ADDRESS, gSTUN_usMappedPort.load(),
                                 ulMappedIP);
        }
    }

    if (STUN_IntegrityWithoutUserName()) {
        STUN_SetWaitingForCredentials(pstNode);
        STUN_ProcessSharedSecretRequest();
        return;
    }

    bool bIntegrity = gSTUN_ulMsgIntegrity.load() == 1;
    if (bIntegrity) {
        STUN_ClearWaitingForCredentials(pstNode);
    }
    uint16_t usBufSize = static_cast<uint16_t>(pstNode->usSavedLength +
                                               (bResponseAddress ? STUN_ADDR_ATTR_LEN : 0) +
                                               (bIntegrity ? STUN_CREDENTIALS_LEN : 0));
    uint8_t *pucMsg = static_cast<uint8_t *>(ZAM_MemAlloc(STUN_MODULE_PID, 1, usBufSize));
    if (pucMsg == nullptr) {
        uint8_t ucKind = static_cast<uint8_t>(pstNode->usRequestKind);
        STUN_ReleaseFSMNode(pstNode);
        if (bIntegrity) {
            STUN_LOG_ERROR("ZAM_MemAlloc failed");
        }
        STUN_SendErrorMsgtoApplication(ucKind, STUN_APP_ERR_LOCAL_FAILURE);
        return;
    }
    std::memcpy(pucMsg, pstNode->aucSavedRequest, pstNode->usSavedLength);

    if (bNewId) {
        if (STUN_CreateTransactionId(pstNode->aucTransactionId) != 1) {
            STUN_LOG_WARNING("Problem in transaction ID creation ");
            STUN_ReleaseFSMNode(pstNode);
            ZAM_MemFree(pucMsg);
            return;
        }
        std::memcpy(pucMsg + 4, pstNode->aucTransactionId, STUN_TID_LEN);
    }

    if (bResponseAddress && STUN_AddAttribute(pucMsg, &stAttr, usBufSize) != 1) {
        STUN_ReleaseFSMNode(pstNode);
        STUN_LOG_ERROR("STUN_AddAttribute failed");
        ZAM_MemFree(pucMsg);
        return;
    }

    STUN_ClearIntegrityMark(pstNode);
    if (bIntegrity && !STUN_AddCredentials(pstNode, pucMsg)) {
        ZAM_MemFree(pucMsg);
        return;
    }

    STUN_ClearWaitingForCredentials(pstNode);
    uint8_t ucKind = static_cast<uint8_t>(pstNode->usRequestKind);
    if (STUN_SendDataWithFromPort(usFromPort, gSTUN_ulServerIP.load(), gSTUN_usServerPort.load(),
                                  pucMsg) != 1) {
        STUN_LOG_ERROR("STUN_SendDataWithFromPort failed");
        STUN_SendErrorMsgtoApplication(ucKind, STUN_APP_ERR_LOCAL_FAILURE);
        STUN_ReleaseFSMNode(pstNode);
        ZAM_MemFree(pucMsg);
        return;
    }
    ZAM_MemFree(pucMsg);

    uint32_t ulWait = static_cast<uint32_t>(pstNode->ucStatus) * STUN_FIRST_WAIT_MS;
    if (ZAM_StartRelTimerofGrp(0, usIndex, ulWait, STUN_TIMER_KIND_RESEND, 0) != 0) {
        STUN_LOG_ERROR("ZAM_StartRelTimerofGrp failed");
        STUN_SendErrorMsgtoApplication(ucKind, STUN_APP_ERR_LOCAL_FAILURE);
        STUN_ReleaseFSMNode(pstNode);
    }
}

void STUN_SendRequestToChangedAddress(STUN_FSM_NODE *pstNode, uint16_t usIndex,
                                      uint32_t ulAdvance)
{
    if (pstNode == nullptr) {
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(gSTUN_mtxFSM);
    if (!STUN_SavedRequestUsable(pstNode)) {
        STUN_LOG_ERROR("no saved request to resend");
        return;
    }

    pstNode->ulState = STUN_STATE_FIND_NAT_CHANGED_ADDR;
    pstNode->ucFlags = 0;
    if (ulAdvance != 0) {
        STUN_AdvanceCounter(pstNode);
    }

    bool bIntegrity = gSTUN_ulMsgIntegrity.load() == 1;
    uint16_t usBufSize = static_cast<uint16_t>(pstNode->usSavedLength +
                                               (bIntegrity ? STUN_CREDENTIALS_LEN : 0));
    uint8_t *pucMsg = static_cast<uint8_t *>(ZAM_MemAlloc(STUN_MODULE_PID, 1, usBufSize));
    if (pucMsg == nullptr) {
        STUN_LOG_ERROR("ZAM_MemAlloc failed");
        STUN_ReleaseFSMNode(pstNode);
        return;
    }
    /* Test I again: the saved ID, none of the saved attributes. */
    std::memcpy(pucMsg, pstNode->aucSavedRequest, pstNode->usSavedLength);
    STUN_SetMsgType(pucMsg, STUN_BINDING_REQUEST);
    STUN_SetMsgLength(pucMsg, STUN_MSG_HEADER_LEN);

    if (bIntegrity) {
        if (gSTUN_ulUserName.load() == STUN_NO_USER_NAME) {
            STUN_SetWaitingForCredentials(pstNode);
            ZAM_MemFree(pucMsg);
            STUN_ProcessSharedSecretRequest();
            return;
        }
        if (!STUN_AddCredentials(pstNode, pucMsg)) {
            ZAM_MemFree(pucMsg);
            return;
        }
    }

    if (STUN_SendUDPDataFromDefaultAddr(pstNode->stChangedAddr.ulAddress,
                                        pstNode->stChangedAddr.usPort, gSTUN_aulUDPSock[0],
                                        pucMsg) != 1) {
        STUN_LOG_ERROR("STUN_SendUDPDataFromDefaultAddr failed");
        ZAM_MemFree(pucMsg);
        STUN_ReleaseFSMNode(pstNode);
        return;
    }
    ZAM_MemFree(pucMsg);

    if (ZAM_StartRelTimerofGrp(0, usIndex, STUN_FIRST_WAIT_MS, STUN_TIMER_KIND_RESEND, 0) != 0) {
        STUN_LOG_ERROR("ZAM_StartRelTimerofGrp failed");
        STUN_ReleaseFSMNode(pstNode);
    }
}
