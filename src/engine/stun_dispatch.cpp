/* Sorting received messages: peers' Binding Requests go to the responder,
 * answers are matched to their transaction by ID. A Binding Response goes to
 * the procedure owning the node's state; a Binding Error Response is acted
 * on here by its ERROR-CODE. */
#include <cstring>
#include <mutex>

#include "codec/stun_codec.h"
#include "crypto/stun_crypto.h"
#include "discovery/stun_discovery.h"
#include "engine/stun_engine.h"
#include "module/stun_context.h"
#include "platform/zam.h"

#define STUN_ERROR_CODE_MIN_VALUE  4u   /* code and sub-code */
#define STUN_ANSWER_KIND           8u   /* kind reported for answers without a node */

static uint8_t STUN_KindOf(const STUN_FSM_NODE *pstNode)
{
    return static_cast<uint8_t>(pstNode->usRequestKind);
}

void STUN_ProcessStunMessage(STUN_SOCKET_MSG *pstRecord)
{
    if (pstRecord == nullptr ||
        pstRecord->usLength < STUN_SOCKET_MSG_LEN_BASE + STUN_MSG_HEADER_LEN) {
        return;
    }
    STUN_MSG_INFO stInfo;
    stInfo.ulWireOrder = pstRecord->ucWireOrder;
    stInfo.ulBytes = static_cast<uint32_t>(pstRecord->usLength - STUN_SOCKET_MSG_LEN_BASE);
    uint8_t *pucMsg = pstRecord->aucMessage;

    switch (STUN_GetMsgType(pucMsg)) {
    case STUN_BINDING_REQUEST:
        /* The responder keeps no state, so it needs no lock. */
        STUN_ProcessBindingRequest(pstRecord);
        break;
    case STUN_BINDING_RESPONSE: {
        std::lock_guard<std::recursive_mutex> lock(gSTUN_mtxFSM);
        STUN_ProcessBindingResponse(pucMsg, &stInfo);
        break;
    }
    case STUN_BINDING_ERROR_RESPONSE: {
        std::lock_guard<std::recursive_mutex> lock(gSTUN_mtxFSM);
        STUN_ProcessBindingErrorResponse(pucMsg, &stInfo);
        break;
    }
    default:
        STUN_LOG_ERROR("invalid response");
        break;
    }
}

void STUN_ProcessBindingResponse(uint8_t *pucMsg, const STUN_MSG_INFO *pstInfo)
{
    uint16_t usIndex = STUN_GetFSMNode(pucMsg + 4);
    if (usIndex == STUN_INVALID_INDEX) {
        STUN_LOG_WARNING("transaction id is not matched");
        STUN_SendErrorMsgtoApplication(STUN_ANSWER_KIND, STUN_APP_ERR_UNMATCHED);
        return;
    }
    STUN_FSM_NODE *pstNode = &gSTUN_pstFSM[usIndex];

    /* First of all, so that a timer expiring from now on leaves it alone. */
    pstNode->ucStatus = STUN_NODE_ANSWERED;

    if ((pstNode->ucFlags & 0x0Fu) == 1 &&
        STUN_CheckMsgIntegrity(pucMsg, gSTUN_aucPassword, pstInfo) != 1) {
        STUN_LOG_ERROR("Message Integrity failed");
        STUN_SendErrorMsgtoApplication(STUN_KindOf(pstNode), STUN_APP_ERR_LOCAL_FAILURE);
        STUN_ReleaseFSMNode(pstNode);
        return;
    }

    switch (pstNode->ulState) {
    case STUN_STATE_FIND_EXTERNAL_IP:
        if (STUN_ProcessExternalIPResponse(pucMsg, pstInfo, pstNode) != 0) {
            STUN_LOG_CRITICAL("STUN_ProcessExternalIPResponse failed");
        }
        break;
    case STUN_STATE_FIND_NAT_TEST_ONE:
    case STUN_STATE_FIND_NAT_TEST_TWO_OPEN:
    case STUN_STATE_FIND_NAT_TEST_TWO_NAT:
    case STUN_STATE_FIND_NAT_CHANGED_ADDR:
    case STUN_STATE_FIND_NAT_TEST_THREE:
        if (STUN_ProcessFindNatType(pucMsg, pstInfo, pstNode, usIndex) != 0) {
            STUN_LOG_CRITICAL("STUN_ProcessFindNatType failed");
        }
        break;
    case STUN_STATE_FIND_BINDING_TIME_ONE:
    case STUN_STATE_FIND_BINDING_TIME_TWO:
        if (STUN_ProcessFindBindingTime(pucMsg, pstInfo, pstNode, usIndex) != 0) {
            STUN_LOG_CRITICAL("STUN_ProcessFindBindingTime failed");
        }
        break;
    default:
        STUN_LOG_ERROR("invalid state");
        break;
    }
}

/* The saved request holds its attributes in the order in force when it was
 * built. Once the server has asked for network order, the resend must carry
 * them in that order too; a saved request with an attribute this library
 * never saves is left as it is. */
static void STUN_RecodeSavedRequest(STUN_FSM_NODE *pstNode, uint32_t ulOldOrder)
{
    if (ulOldOrder == gSTUN_ulNetworkOrder.load() ||
        pstNode->usSavedLength < STUN_MSG_HEADER_LEN ||
        pstNode->usSavedLength > STUN_MAX_MSG_LEN) {
        return;
    }
    uint8_t aucRebuilt[STUN_MAX_MSG_LEN];
    STUN_MSG_INFO stOld;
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
}

/* The saved request goes out again from 3478 under its own ID, and its
 * retransmission schedule starts over. */
static void STUN_RestartTransaction(STUN_FSM_NODE *pstNode, uint16_t usIndex)
{
    pstNode->ucStatus = 0;
    STUN_SendRequestWithUserNameAndMI(pstNode, usIndex, 1, STUN_MAIN_PORT);
}

void STUN_ProcessBindingErrorResponse(uint8_t *pucMsg, const STUN_MSG_INFO *pstInfo)
{
    uint16_t usIndex = STUN_GetFSMNode(pucMsg + 4);
    if (usIndex == STUN_INVALID_INDEX) {
        STUN_LOG_ERROR("invalid usFSMIndex failed");
        return;
    }
    STUN_FSM_NODE *pstNode = &gSTUN_pstFSM[usIndex];
    pstNode->ucStatus = STUN_NODE_ANSWERED;

    /* Code and sub-code are read only when the attribute really holds them. */
    uint8_t *pucAttr = STUN_FindAttribute(pucMsg, STUN_ATTR_ERROR_CODE, pstInfo);
    if (pucAttr == nullptr || STUN_AttrLength(pucAttr, pstInfo) < STUN_ERROR_CODE_MIN_VALUE) {
        uint8_t ucKind = STUN_KindOf(pstNode);
        STUN_ReleaseFSMNode(pstNode);
        STUN_LOG_ERROR("STUN_AddAttribute failed");
        STUN_SendErrorMsgtoApplication(ucKind, STUN_APP_ERR_LOCAL_FAILURE);
        return;
    }
    uint32_t ulOrder = STUN_MsgOrder(pstInfo);
    uint16_t usCode = STUN_DecodeShort(pucAttr + 4, ulOrder);
    uint16_t usSubCode = STUN_DecodeShort(pucAttr + 6, ulOrder);

    if (usCode == 400) {
        switch (usSubCode) {
        case 1:
        case 4:
            STUN_RestartTransaction(pstNode, usIndex);
            break;
        case 2:
            STUN_ResendBindingRequestWithNewUserName(pstNode);
            break;
        case 5: {
            /* The server reads network order only: switch for good, then ask
             * again in the order it understands. */
            uint32_t ulOldOrder = gSTUN_ulNetworkOrder.exchange(1);
            STUN_RecodeSavedRequest(pstNode, ulOldOrder);
            STUN_RestartTransaction(pstNode, usIndex);
            break;
        }
        default:
            STUN_ReleaseFSMNode(pstNode);
            STUN_LOG_ERROR("unknown error number is received");
            STUN_SendErrorMsgtoApplication(STUN_ANSWER_KIND, STUN_APP_ERR_UNMATCHED);
            break;
        }
    } else if (usCode == 500) {
        STUN_RestartTransaction(pstNode, usIndex);
    } else if (usCode == 600) {
        STUN_ReleaseFSMNode(pstNode);
        STUN_LOG_ERROR("STUN_AddAttribute failed");
        STUN_SendErrorMsgtoApplication(STUN_ANSWER_KIND, STUN_APP_ERR_SERVER_FAILURE);
    } else {
        STUN_ReleaseFSMNode(pstNode);
        STUN_LOG_ERROR(" failed");
        STUN_SendErrorMsgtoApplication(STUN_ANSWER_KIND, STUN_APP_ERR_SERVER_FAILURE);
    }
}

void STUN_ResendBindingRequestWithNewUserName(STUN_FSM_NODE *pstNode)
{
    if (pstNode == nullptr) {
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(gSTUN_mtxFSM);
    pstNode->ucFlags = static_cast<uint8_t>((pstNode->ucFlags & 0x0Fu) | 0x10u);
    STUN_ProcessSharedSecretRequest();
}
