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
#include "engine/stun_engine.h"
#include "module/stun_context.h"
#include "platform/zam.h"
#include "transport/stun_transport.h"

#define STUN_ADDR_ATTR_LEN       12u   /* a whole address attribute */
#define STUN_CREDENTIALS_LEN     32u   /* USERNAME (8) and MESSAGE-INTEGRITY (24) */
#define STUN_FIRST_WAIT_MS       500u
#define STUN_NEW_REQUEST_GAP_MS  20u

/* The high nibble of ucFlags marks a node waiting for credentials. */
static void STUN_SetWaitingForCredentials(STUN_FSM_NODE *pstNode) STUN_REQUIRES(gSTUN_mtxFSM)
{
    pstNode->ucFlags = static_cast<uint8_t>((pstNode->ucFlags & 0x0Fu) | 0x10u);
}

static void STUN_ClearWaitingForCredentials(STUN_FSM_NODE *pstNode) STUN_REQUIRES(gSTUN_mtxFSM)
{
    pstNode->ucFlags = static_cast<uint8_t>(pstNode->ucFlags & 0x0Fu);
}

/* The low nibble tells the dispatcher whether the latest transmission
 * carried MESSAGE-INTEGRITY. It is cleared before every transmission and set
 * again when credentials are added: a mark left by an earlier transmission
 * (a node freed by the lifetime procedure keeps its flags, and a resend after
 * integrity mode went off carries none) would reject a valid answer. */
static void STUN_ClearIntegrityMark(STUN_FSM_NODE *pstNode) STUN_REQUIRES(gSTUN_mtxFSM)
{
    pstNode->ucFlags = static_cast<uint8_t>(pstNode->ucFlags & 0xF0u);
}

/* 0 becomes 1, anything else doubles in 8 bits. */
static void STUN_AdvanceCounter(STUN_FSM_NODE *pstNode) STUN_REQUIRES(gSTUN_mtxFSM)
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

/* Where the server is to send its answer: RESPONSE-ADDRESS, or to a
 * server of RFC 5780, which ignores that, RESPONSE-PORT. Both name the same
 * place, since the answer to RESPONSE-PORT goes to the request's public
 * address, and one NAT address serves all the host's ports. 1 when added. */
static uint32_t STUN_AddAnswerDestination(uint8_t *pucMsg, uint16_t usCapacity, uint16_t usPort,
                                          uint32_t ulAddress)
{
    /* Such a server honours neither, and may refuse a request that names
     * one: its answer is read at the request's own port instead. */
    if (STUN_AnswersComeToThePort()) {
        return 1;
    }
    if (gSTUN_ulServerKind.load() == STUN_SERVER_RFC5389) {
        STUN_RESPONSE_PORT_ATTR stPort = {STUN_ATTR_RESPONSE_PORT, 4, usPort, 0};
        return STUN_AddAttribute(pucMsg, &stPort, usCapacity);
    }
    STUN_ADDRESS_ATTR stAttr;
    STUN_FillAddressAttr(&stAttr, STUN_ATTR_RESPONSE_ADDRESS, usPort, ulAddress);
    return STUN_AddAttribute(pucMsg, &stAttr, usCapacity);
}

/* Test I goes out in the standard framing too while the server's framing
 * is unknown, under the node's ID with the magic cookie in front, so that
 * RFC 3489, RFC 5389 and RFC 5780 servers all answer it. Only from its
 * second transmission on: a server of the dialect has answered by then,
 * and never sees the copy. Lock held. */
static void STUN_SendStandardTestOne(STUN_FSM_NODE *pstNode) STUN_REQUIRES(gSTUN_mtxFSM)
{
    uint8_t aucTid[STUN_TID_LEN];
    std::memcpy(aucTid, pstNode->aucTransactionId, STUN_TID_LEN);
    STUN_PutMagicCookie(aucTid);
    if (pstNode->ucEarlierIdCount == 0) {
        STUN_KeepOtherId(pstNode, aucTid);
    }
    uint8_t aucMsg[STUN_MSG_HEADER_LEN];
    STUN_InitMsgHeader(aucMsg, STUN_BINDING_REQUEST, aucTid);
    if (STUN_SendUDPDataInFraming(gSTUN_ulServerIP.load(), gSTUN_usServerPort.load(),
                                  gSTUN_aulUDPSock[0], aucMsg, STUN_FRAMING_STANDARD,
                                  gSTUN_ulNetworkOrder.load()) != 1) {
        STUN_LOG_WARNING("standard copy of test I not sent");
    }
}

/* A saved copy is only replayed once it has been built: a timer left over
 * from the node's previous transaction can expire while a new request is
 * still being prepared. */
static bool STUN_SavedRequestUsable(const STUN_FSM_NODE *pstNode) STUN_REQUIRES(gSTUN_mtxFSM)
{
    return pstNode->usSavedLength >= STUN_MSG_HEADER_LEN &&
           pstNode->usSavedLength <= STUN_MAX_MSG_LEN;
}

/* The saved request holds its attributes in the order in force when it was
 * built. A resend after the order changed must carry them in the order in
 * force now; a saved request with an attribute this library never saves is
 * left as it is. */
static void STUN_RecodeSavedRequest(STUN_FSM_NODE *pstNode) STUN_REQUIRES(gSTUN_mtxFSM)
{
    uint32_t ulOldOrder = pstNode->ucSavedOrder;
    uint32_t ulOrder = gSTUN_ulNetworkOrder.load();
    if (ulOldOrder > 1 || ulOldOrder == ulOrder) {
        return;
    }
    uint8_t aucRebuilt[STUN_MAX_MSG_LEN];
    STUN_MSG_INFO stOld = {};
    stOld.ulWireOrder = ulOldOrder;
    stOld.ulBytes = pstNode->usSavedLength;
    uint8_t *pucSaved = pstNode->aucSavedRequest;

    STUN_InitMsgHeader(aucRebuilt, STUN_GetMsgType(pucSaved), pucSaved + 4);
    for (uint8_t *pucAttr = STUN_GetNextAttribute(pucSaved, nullptr, &stOld); pucAttr != nullptr;
         pucAttr = STUN_GetNextAttribute(pucSaved, pucAttr, &stOld)) {
        uint16_t usType = STUN_AttrType(pucAttr, &stOld);
        uint16_t usLength = STUN_AttrLength(pucAttr, &stOld);
        uint32_t ulAdded = 0;
        if (usType == STUN_ATTR_RESPONSE_ADDRESS && usLength == 8) {
            STUN_ADDRESS_ATTR stAddr;
            STUN_DecodeAddressAttr(pucAttr, &stOld, &stAddr);
            ulAdded = STUN_AddAttribute(aucRebuilt, &stAddr, STUN_MAX_MSG_LEN);
        } else if (usType == STUN_ATTR_CHANGE_REQUEST && usLength == 4) {
            STUN_U32_ATTR stValue;
            stValue.usType = usType;
            stValue.usLength = usLength;
            stValue.ulValue = STUN_DecodeLong(pucAttr + 4, ulOldOrder);
            ulAdded = STUN_AddAttribute(aucRebuilt, &stValue, STUN_MAX_MSG_LEN);
        }
        if (ulAdded != 1) {
            return;
        }
    }
    if (STUN_GetMsgLength(aucRebuilt) != pstNode->usSavedLength) {
        return;
    }
    std::memcpy(pucSaved, aucRebuilt, pstNode->usSavedLength);
    pstNode->ucSavedOrder = static_cast<uint8_t>(ulOrder);
}

/* The saved request names where its answer goes as the main port's mapping
 * stood when it was built; after a change every transmission must name
 * the mapping in force, or the answer goes to a binding that is gone. A
 * request whose mapping has not changed is left as it is. Lock held. */
static void STUN_RefreshSavedDestination(STUN_FSM_NODE *pstNode) STUN_REQUIRES(gSTUN_mtxFSM)
{
    uint32_t ulMappedIP = gSTUN_ulMappedIP.load();
    uint16_t usMappedPort = gSTUN_usMappedPort.load();
    if (ulMappedIP == STUN_UNKNOWN_IP) {
        return;
    }
    uint32_t ulOrder = pstNode->ucSavedOrder;
    STUN_MSG_INFO stSaved = {};
    stSaved.ulWireOrder = ulOrder;
    stSaved.ulBytes = pstNode->usSavedLength;
    uint8_t *pucSaved = pstNode->aucSavedRequest;
    uint8_t *pucAttr = STUN_FindAttribute(pucSaved, STUN_ATTR_RESPONSE_ADDRESS, &stSaved);
    if (pucAttr != nullptr && STUN_AttrLength(pucAttr, &stSaved) == 8) {
        uint8_t aucPort[2];
        if (ulOrder == 1) {
            STUN_PutNetShort(usMappedPort, aucPort);
        } else {
            aucPort[0] = static_cast<uint8_t>(usMappedPort);
            aucPort[1] = static_cast<uint8_t>(usMappedPort >> 8);
        }
        std::memcpy(pucAttr + 6, aucPort, 2);
        std::memcpy(pucAttr + 8, &ulMappedIP, 4);
    }
    pucAttr = STUN_FindAttribute(pucSaved, STUN_ATTR_RESPONSE_PORT, &stSaved);
    if (pucAttr != nullptr && STUN_AttrLength(pucAttr, &stSaved) == 4) {
        STUN_PutNetShort(usMappedPort, pucAttr + 4);
    }
}

void STUN_SaveRequest(STUN_FSM_NODE *pstNode, const uint8_t *pucMsg, uint32_t ulOrder)
{
    pstNode->usSavedLength = STUN_GetMsgLength(pucMsg);
    std::memcpy(pstNode->aucSavedRequest, pucMsg, pstNode->usSavedLength);
    pstNode->ucSavedOrder = static_cast<uint8_t>(ulOrder);
}

uint16_t STUN_RequestPort(const STUN_FSM_NODE *pstNode)
{
    return pstNode->usFromPort == STUN_NO_PORT ? static_cast<uint16_t>(STUN_MAIN_PORT)
                                               : pstNode->usFromPort;
}

uint32_t STUN_StartTransactionTimer(const STUN_FSM_NODE *pstNode, uint16_t usIndex,
                                    uint32_t ulWaitMs)
{
    return ZAM_StartRelTimerofGrp(0, usIndex, ulWaitMs, STUN_TIMER_KIND_RETRANSMIT, 0,
                                  pstNode->ulChain);
}

void STUN_ParkForCredentials(STUN_FSM_NODE *pstNode)
{
    pstNode->ucParkedStatus = pstNode->ucStatus;
    STUN_SetWaitingForCredentials(pstNode);
    (void)STUN_NewChain(pstNode);
}

void STUN_SendExtraTransmission(STUN_FSM_NODE *pstNode, uint16_t usIndex)
{
    (void)STUN_NewChain(pstNode);
    if (pstNode->ulState == STUN_STATE_FIND_NAT_CHANGED_ADDR) {
        STUN_SendRequestToChangedAddress(pstNode, usIndex, 0);
    } else {
        STUN_SendRequestWithUserNameAndMI(pstNode, usIndex, 0, STUN_RequestPort(pstNode));
    }
}

void STUN_ResendParkedRequest(STUN_FSM_NODE *pstNode, uint16_t usIndex)
{
    uint8_t ucParked = pstNode->ucParkedStatus;
    STUN_ClearWaitingForCredentials(pstNode);
    if (pstNode->ucStatus == STUN_NODE_ANSWERED) {
        /* A lifetime refresh that parked while its node went on to wait for
         * the next probe: it goes out once, and the probe timer keeps the
         * node, on the chain it was armed for. The transaction timer this
         * arms finds the node answered and does nothing. */
        STUN_SendRequestWithUserNameAndMI(pstNode, usIndex, 0, STUN_RequestPort(pstNode));
        return;
    }
    if (ucParked == 0 || ucParked > STUN_FINAL_STATUS) {
        /* Nothing went out yet: this is its first transmission. */
        pstNode->ucStatus = 0;
        if (pstNode->ulState == STUN_STATE_FIND_NAT_CHANGED_ADDR) {
            STUN_SendRequestToChangedAddress(pstNode, usIndex, 1);
        } else {
            STUN_SendRequestWithUserNameAndMI(pstNode, usIndex, 1, STUN_RequestPort(pstNode));
        }
        return;
    }
    pstNode->ucStatus = ucParked;
    STUN_SendExtraTransmission(pstNode, usIndex);
}

bool STUN_AddCredentials(STUN_FSM_NODE *pstNode, uint8_t *pucMsg)
{
    if (STUN_AddUserNameandMI(pstNode, pucMsg) == 1) {
        return true;
    }
    STUN_EndFailedRequest(pstNode, STUN_APP_ERR_LOCAL_FAILURE);
    return false;
}

/* One lifetime measurement at a time: a new one ends those before. Lock
 * held. */
static void STUN_EndEarlierMeasurements(void) STUN_REQUIRES(gSTUN_mtxFSM)
{
    for (uint16_t i = 0; gSTUN_pstFSM != nullptr && i < STUN_FSM_SIZE; ++i) {
        STUN_FSM_NODE *pstNode = &gSTUN_pstFSM[i];
        if (pstNode->ucStatus != STUN_NODE_VACANT &&
            pstNode->usRequestKind == STUN_KIND_BINDING_TIME) {
            ZAM_Log(ZAM_LOG_WARNING, "STUN_StartBindingTimeMeasurement",
                    "earlier binding lifetime measurement ended", __LINE__);
            STUN_ReleaseFSMNode(pstNode);
        }
    }
}

void STUN_SendBindingRequest(uint16_t usKind, uint32_t ulState, uint16_t usFromPort)
{
    STUN_TABLE_GUARD lock(gSTUN_mtxFSM);

    if (usKind == STUN_KIND_BINDING_TIME) {
        STUN_EndEarlierMeasurements();
        /* A shrink belongs to the measurement whose probe went unanswered:
         * left set, the new one's first answered probe would end it. */
        gSTUN_ulBindingTimeShrink = 0;
    }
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
    pstNode->ucMissedRounds = 0;
    STUN_BeginTransaction(pstNode);
    uint32_t ulChain = pstNode->ulChain;

    /* Only mapped-address requests wait in the pending table; a lifetime
     * request there could never be answered by that procedure. */
    if (usKind == STUN_KIND_EXTERNAL_IP) {
        STUN_EntryAppendExtAddrReq(pstNode, usIndex);
    }
    STUN_ClearWaitingForCredentials(pstNode);

    /* Spaces a burst of requests. The node is claimed, so the table is left
     * to other events meanwhile; the caller holds no lock of its own. */
    lock.unlock();
    ZAM_SleepMs(STUN_NEW_REQUEST_GAP_MS);
    lock.lock();
    /* Meanwhile the request may have been ended (a new lifetime measurement
     * ends the one before): then nothing of it goes out. */
    if (pstNode->ucStatus == STUN_NODE_VACANT || pstNode->ulChain != ulChain) {
        STUN_LOG_WARNING("request ended before its first transmission");
        return;
    }

    uint32_t ulOrder = gSTUN_ulNetworkOrder.load();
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
        if (STUN_AddAnswerDestination(pucMsg, usBufSize, gSTUN_usMappedPort.load(), ulMappedIP) !=
            1) {
            ZAM_MemFree(pucMsg);
            STUN_LOG_CRITICAL("STUN_AddAttribute failed");
            STUN_EndFailedRequest(pstNode, STUN_APP_ERR_LOCAL_FAILURE);
            return;
        }
    }

    STUN_SaveRequest(pstNode, pucMsg, ulOrder);

    STUN_ClearIntegrityMark(pstNode);
    if (bIntegrity) {
        if (gSTUN_ulUserName.load() == STUN_NO_USER_NAME) {
            STUN_LOG_WARNING("shared secret request sent to get Password");
            /* Nothing went out: the credentials bring its first transmission. */
            pstNode->ucStatus = 0;
            STUN_ParkForCredentials(pstNode);
            ZAM_MemFree(pucMsg);
            STUN_EntrySharedSecretRequest();
            return;
        }
        if (!STUN_AddCredentials(pstNode, pucMsg)) {
            ZAM_MemFree(pucMsg);
            return;
        }
    }

    if (STUN_SendDataWithFromPort(usFromPort, gSTUN_ulServerIP.load(), gSTUN_usServerPort.load(),
                                  pucMsg) != 1) {
        /* The port could not be used (taken, say): this request ends, and
         * the application learns it, as it does of every failed one. */
        STUN_LOG_ERROR("STUN_SendUDPData failed");
        ZAM_MemFree(pucMsg);
        STUN_EndFailedRequest(pstNode, STUN_APP_ERR_LOCAL_FAILURE);
        return;
    }
    ZAM_MemFree(pucMsg);

    if (STUN_StartTransactionTimer(pstNode, usIndex, STUN_FIRST_WAIT_MS) != 0) {
        STUN_LOG_ERROR("ZAM_StartRelTimerofGrp failed");
        STUN_EndFailedRequest(pstNode, STUN_APP_ERR_LOCAL_FAILURE);
    }
}

/* A transmission from a port other than 3478 is a new request as far as the
 * NAT can tell: a new ID, the old one kept where answers to it still count.
 * False when no ID could be made; the node is released then. */
static bool STUN_RenewTransactionId(STUN_FSM_NODE *pstNode) STUN_REQUIRES(gSTUN_mtxFSM)
{
    if (pstNode->usRequestKind == STUN_KIND_EXTERNAL_IP) {
        STUN_KeepEarlierId(pstNode);
    }
    if (STUN_CreateTransactionId(pstNode->aucTransactionId) != 1) {
        ZAM_Log(ZAM_LOG_WARNING, "STUN_SendRequestWithUserNameAndMI",
                "Problem in transaction ID creation ", __LINE__);
        STUN_ReleaseFSMNode(pstNode);
        return false;
    }
    return true;
}

void STUN_SendRequestWithUserNameAndMI(STUN_FSM_NODE *pstNode, uint16_t usIndex,
                                       uint32_t ulAdvance, uint16_t usFromPort)
{
    if (pstNode == nullptr) {
        return;
    }
    if (pstNode->ucStatus == STUN_NODE_VACANT || !STUN_SavedRequestUsable(pstNode)) {
        STUN_LOG_ERROR("no saved request to resend");
        return;
    }

    /* A caller that set the counter to 0 starts the schedule anew. */
    bool bNewSchedule = pstNode->ucStatus == 0;
    if (ulAdvance != 0) {
        STUN_AdvanceCounter(pstNode);
    }
    if (bNewSchedule) {
        (void)STUN_NewChain(pstNode);
    }

    /* From 3478 the saved request goes out as it is, under its own ID; from
     * any other port the request is a new one as far as the NAT can tell. */
    bool bNewId = usFromPort != STUN_MAIN_PORT;
    bool bResponseAddress = false;
    uint16_t usAnswerPort = 0;
    uint32_t ulAnswerIP = 0;
    if (usFromPort == STUN_PROBE_PORT) {
        bResponseAddress = true;
        usAnswerPort = pstNode->stMappedAddr.usPort;
        ulAnswerIP = pstNode->stMappedAddr.ulAddress;
    } else if (usFromPort != STUN_MAIN_PORT && usFromPort != STUN_BINDING_TIME_PORT) {
        uint32_t ulMappedIP = gSTUN_ulMappedIP.load();
        if (ulMappedIP != STUN_UNKNOWN_IP) {
            bResponseAddress = true;
            usAnswerPort = gSTUN_usMappedPort.load();
            ulAnswerIP = ulMappedIP;
        }
    }

    if (STUN_IntegrityWithoutUserName()) {
        /* A transmission that would go out under a new ID parks under a
         * new one too: a late or duplicated answer to the transmission
         * before (a probe's, for a lifetime refresh) must not be taken for
         * the answer to this one. */
        if (bNewId && !STUN_RenewTransactionId(pstNode)) {
            return;
        }
        STUN_ParkForCredentials(pstNode);
        STUN_EntrySharedSecretRequest();
        return;
    }

    bool bIntegrity = gSTUN_ulMsgIntegrity.load() == 1;
    if (bIntegrity) {
        STUN_ClearWaitingForCredentials(pstNode);
    }
    STUN_RecodeSavedRequest(pstNode);
    if (usFromPort != STUN_PROBE_PORT) {
        STUN_RefreshSavedDestination(pstNode);
    }
    uint16_t usBufSize = static_cast<uint16_t>(pstNode->usSavedLength +
                                               (bResponseAddress ? STUN_ADDR_ATTR_LEN : 0) +
                                               (bIntegrity ? STUN_CREDENTIALS_LEN : 0));
    uint8_t *pucMsg = static_cast<uint8_t *>(ZAM_MemAlloc(STUN_MODULE_PID, 1, usBufSize));
    if (pucMsg == nullptr) {
        if (bIntegrity) {
            STUN_LOG_ERROR("ZAM_MemAlloc failed");
        }
        STUN_EndFailedRequest(pstNode, STUN_APP_ERR_LOCAL_FAILURE);
        return;
    }
    std::memcpy(pucMsg, pstNode->aucSavedRequest, pstNode->usSavedLength);

    if (bNewId) {
        if (!STUN_RenewTransactionId(pstNode)) {
            ZAM_MemFree(pucMsg);
            return;
        }
        std::memcpy(pucMsg + 4, pstNode->aucTransactionId, STUN_TID_LEN);
    } else if (STUN_ServerFraming() == STUN_FRAMING_STANDARD &&
               !STUN_HasMagicCookie(pstNode->aucTransactionId)) {
        /* Made before the server's framing was known: in the standard
         * framing the request must carry the magic cookie, or the server
         * takes it for one of RFC 3489. The ID before still answers. */
        STUN_KeepOtherId(pstNode, pstNode->aucTransactionId);
        STUN_PutMagicCookie(pstNode->aucTransactionId);
        std::memcpy(pstNode->aucSavedRequest + 4, pstNode->aucTransactionId, STUN_TID_LEN);
        std::memcpy(pucMsg + 4, pstNode->aucTransactionId, STUN_TID_LEN);
    }

    /* The dialect takes a second one behind the saved one; a standard
     * server is not given the same attribute twice. */
    if (bResponseAddress && STUN_ServerFraming() == STUN_FRAMING_STANDARD &&
        (STUN_FindAttribute(pucMsg, STUN_ATTR_RESPONSE_PORT, nullptr) != nullptr ||
         STUN_FindAttribute(pucMsg, STUN_ATTR_RESPONSE_ADDRESS, nullptr) != nullptr)) {
        bResponseAddress = false;
    }
    if (bResponseAddress &&
        STUN_AddAnswerDestination(pucMsg, usBufSize, usAnswerPort, ulAnswerIP) != 1) {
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
    if (STUN_SendDataWithFromPort(usFromPort, gSTUN_ulServerIP.load(), gSTUN_usServerPort.load(),
                                  pucMsg) != 1) {
        STUN_LOG_ERROR("STUN_SendDataWithFromPort failed");
        ZAM_MemFree(pucMsg);
        STUN_EndFailedRequest(pstNode, STUN_APP_ERR_LOCAL_FAILURE);
        return;
    }
    ZAM_MemFree(pucMsg);
    if (pstNode->usRequestKind == STUN_KIND_NAT_TYPE) {
        gSTUN_ullNatTestSentMs = ZAM_NowMs();
    }
    if (pstNode->ulState == STUN_STATE_FIND_NAT_TEST_ONE && usFromPort == STUN_MAIN_PORT &&
        !bIntegrity && gSTUN_ulServerFraming.load() == STUN_FRAMING_UNKNOWN) {
        STUN_SendStandardTestOne(pstNode);
    }

    uint32_t ulWait = static_cast<uint32_t>(pstNode->ucStatus) * STUN_FIRST_WAIT_MS;
    if (STUN_StartTransactionTimer(pstNode, usIndex, ulWait) != 0) {
        STUN_LOG_ERROR("ZAM_StartRelTimerofGrp failed");
        STUN_EndFailedRequest(pstNode, STUN_APP_ERR_LOCAL_FAILURE);
    }
}

void STUN_SendRequestToChangedAddress(STUN_FSM_NODE *pstNode, uint16_t usIndex,
                                      uint32_t ulAdvance)
{
    if (pstNode == nullptr) {
        return;
    }
    if (pstNode->ucStatus == STUN_NODE_VACANT || !STUN_SavedRequestUsable(pstNode)) {
        STUN_LOG_ERROR("no saved request to resend");
        return;
    }

    pstNode->ulState = STUN_STATE_FIND_NAT_CHANGED_ADDR;
    pstNode->ucFlags = 0;
    gSTUN_ulNatTestsRun.fetch_or(1u << STUN_STATE_FIND_NAT_CHANGED_ADDR);
    bool bNewSchedule = pstNode->ucStatus == 0;
    if (ulAdvance != 0) {
        STUN_AdvanceCounter(pstNode);
    }
    if (bNewSchedule) {
        /* A test of its own, under Test II's ID: its errors count anew. */
        (void)STUN_NewChain(pstNode);
        pstNode->ucErrorAnswers = 0;
    }

    bool bIntegrity = gSTUN_ulMsgIntegrity.load() == 1;
    uint16_t usBufSize = static_cast<uint16_t>(pstNode->usSavedLength +
                                               (bIntegrity ? STUN_CREDENTIALS_LEN : 0));
    /* A failure here ends the classification without a type: the
     * application is told, as for the other senders. */
    uint8_t *pucMsg = static_cast<uint8_t *>(ZAM_MemAlloc(STUN_MODULE_PID, 1, usBufSize));
    if (pucMsg == nullptr) {
        STUN_LOG_ERROR("ZAM_MemAlloc failed");
        STUN_EndFailedRequest(pstNode, STUN_APP_ERR_LOCAL_FAILURE);
        return;
    }
    /* Test I again: the saved ID, none of the saved attributes. */
    std::memcpy(pucMsg, pstNode->aucSavedRequest, pstNode->usSavedLength);
    STUN_SetMsgType(pucMsg, STUN_BINDING_REQUEST);
    STUN_SetMsgLength(pucMsg, STUN_MSG_HEADER_LEN);

    if (bIntegrity) {
        if (gSTUN_ulUserName.load() == STUN_NO_USER_NAME) {
            STUN_ParkForCredentials(pstNode);
            ZAM_MemFree(pucMsg);
            STUN_EntrySharedSecretRequest();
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
        STUN_EndFailedRequest(pstNode, STUN_APP_ERR_LOCAL_FAILURE);
        return;
    }
    ZAM_MemFree(pucMsg);
    /* Unlike the tests to the server, this one is not noted as keeping the
     * main port's binding: behind a symmetric NAT it leaves under a
     * mapping of its own. */

    /* The same doubling schedule as every other test. */
    uint32_t ulWait = static_cast<uint32_t>(pstNode->ucStatus) * STUN_FIRST_WAIT_MS;
    if (STUN_StartTransactionTimer(pstNode, usIndex, ulWait) != 0) {
        STUN_LOG_ERROR("ZAM_StartRelTimerofGrp failed");
        STUN_EndFailedRequest(pstNode, STUN_APP_ERR_LOCAL_FAILURE);
    }
}
