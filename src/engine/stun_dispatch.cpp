/* Sorting received messages: peers' Binding Requests go to the responder,
 * answers are matched to their transaction by ID. A Binding Response goes to
 * the procedure owning the node's state; a Binding Error Response is acted
 * on here by its ERROR-CODE. */
#include <cstring>
#include <mutex>

#include "codec/stun_codec.h"
#include "crypto/stun_crypto.h"
#include "engine/stun_engine.h"
#include "module/stun_context.h"
#include "platform/zam.h"

#define STUN_ERROR_CODE_MIN_VALUE  4u   /* code and sub-code */
#define STUN_ANSWER_KIND           8u   /* kind reported for answers without a node */

void STUN_ProcessStunMessage(STUN_SOCKET_MSG *pstRecord)
{
    if (pstRecord == nullptr ||
        pstRecord->usLength < STUN_SOCKET_MSG_LEN_BASE + STUN_MSG_HEADER_LEN) {
        return;
    }
    STUN_MSG_INFO stInfo = {};
    stInfo.ulWireOrder = pstRecord->ucWireOrder;
    stInfo.ulFraming = pstRecord->ucFraming;
    stInfo.ulBytes = static_cast<uint32_t>(pstRecord->usLength - STUN_SOCKET_MSG_LEN_BASE);
    stInfo.ulSrcIP = pstRecord->ulSrcIP;
    stInfo.usSrcPort = pstRecord->usSrcPort;
    uint8_t *pucMsg = pstRecord->aucMessage;
    /* A malformed copy may carry a real transaction ID: taken, it would end
     * the transaction on values nobody sent. */
    uint16_t usType = STUN_GetMsgType(pucMsg);
    if ((usType == STUN_BINDING_RESPONSE || usType == STUN_BINDING_ERROR_RESPONSE) &&
        !STUN_WellFormedAnswer(pucMsg, &stInfo)) {
        STUN_LOG_WARNING("malformed answer dropped");
        return;
    }

    /* A behaviour run's socket: its tests are the run's, not the table's,
     * and its own hairpinned request is one of their answers. */
    if (pstRecord->ulReceiverNode != 0) {
        STUN_EntryBehaviourMessage(pstRecord->ulReceiverNode - 1, pucMsg, &stInfo);
        return;
    }

    switch (usType) {
    case STUN_BINDING_REQUEST:
        /* The responder keeps no state, so it needs no lock. */
        STUN_ProcessBindingRequest(pstRecord);
        break;
    case STUN_BINDING_RESPONSE: {
        STUN_TABLE_GUARD lock(gSTUN_mtxFSM);
        STUN_ProcessBindingResponse(pucMsg, &stInfo);
        break;
    }
    case STUN_BINDING_ERROR_RESPONSE: {
        STUN_TABLE_GUARD lock(gSTUN_mtxFSM);
        STUN_ProcessBindingErrorResponse(pucMsg, &stInfo);
        break;
    }
    default:
        STUN_LOG_ERROR("invalid response");
        break;
    }
}

/* The server's framing is the one its first answer showed; from then on
 * an answer in the other framing is the server answering the other copy of
 * a Test I, a duplicate that changes nothing. */
static bool STUN_AnswerFramingAccepted(const STUN_MSG_INFO *pstInfo) STUN_REQUIRES(gSTUN_mtxFSM)
{
    uint32_t ulKnown = STUN_FRAMING_UNKNOWN;
    if (gSTUN_ulServerFraming.compare_exchange_strong(ulKnown, pstInfo->ulFraming) ||
        ulKnown == pstInfo->ulFraming) {
        return true;
    }
    STUN_LOG_WARNING("answer in the framing the server does not use, ignored");
    return false;
}

void STUN_ProcessBindingResponse(uint8_t *pucMsg, const STUN_MSG_INFO *pstInfo)
{
    uint16_t usIndex = STUN_GetFSMNode(pucMsg + 4);
    if (usIndex == STUN_INVALID_INDEX && STUN_EntryHeartBeatAnswer(pucMsg, pstInfo)) {
        return;
    }
    if (usIndex == STUN_INVALID_INDEX) {
        STUN_LOG_WARNING("transaction id is not matched");
        STUN_SendErrorMsgtoApplication(STUN_ANSWER_KIND, STUN_APP_ERR_UNMATCHED);
        return;
    }
    if (!STUN_AnswerFramingAccepted(pstInfo)) {
        return;
    }
    STUN_FSM_NODE *pstNode = &gSTUN_pstFSM[usIndex];

    /* First of all, so that a timer expiring from now on leaves it alone. An
     * answer also ends a wait for credentials. */
    pstNode->ucAnsweredAt = pstNode->ucStatus;
    pstNode->ucStatus = STUN_NODE_ANSWERED;
    pstNode->ucFlags = static_cast<uint8_t>(pstNode->ucFlags & 0x0Fu);

    /* Checked with the key the request was signed with: the module's may
     * have been renewed since. */
    if ((pstNode->ucFlags & 0x0Fu) == 1 &&
        STUN_CheckMsgIntegrity(pucMsg, pstNode->aucPassword, pstInfo) != 1 &&
        (pstNode->ucEarlierKeySet != 1 ||
         STUN_CheckMsgIntegrity(pucMsg, pstNode->aucEarlierPassword, pstInfo) != 1)) {
        STUN_LOG_ERROR("Message Integrity failed");
        STUN_EndFailedRequest(pstNode, STUN_APP_ERR_LOCAL_FAILURE);
        return;
    }

    switch (pstNode->ulState) {
    case STUN_STATE_FIND_EXTERNAL_IP:
        if (STUN_EntryExternalIPResponse(pucMsg, pstInfo, pstNode) != 0) {
            STUN_LOG_CRITICAL("STUN_ProcessExternalIPResponse failed");
        }
        break;
    case STUN_STATE_FIND_NAT_TEST_ONE:
    case STUN_STATE_FIND_NAT_TEST_TWO_OPEN:
    case STUN_STATE_FIND_NAT_TEST_TWO_NAT:
    case STUN_STATE_FIND_NAT_CHANGED_ADDR:
    case STUN_STATE_FIND_NAT_TEST_THREE:
        if (STUN_EntryFindNatType(pucMsg, pstInfo, pstNode, usIndex) != 0) {
            STUN_LOG_CRITICAL("STUN_ProcessFindNatType failed");
        }
        break;
    case STUN_STATE_FIND_BINDING_TIME_ONE:
    case STUN_STATE_FIND_BINDING_TIME_TWO:
        if (STUN_EntryFindBindingTime(pucMsg, pstInfo, pstNode, usIndex) != 0) {
            STUN_LOG_CRITICAL("STUN_ProcessFindBindingTime failed");
        }
        break;
    default:
        STUN_LOG_ERROR("invalid state");
        break;
    }
}

/* A request still on its retransmission schedule: sent, not answered, not
 * waiting for credentials. */
static bool STUN_InFlight(uint8_t ucStatus, const STUN_FSM_NODE *pstNode)
    STUN_REQUIRES(gSTUN_mtxFSM)
{
    return ucStatus >= 1 && ucStatus <= STUN_FINAL_STATUS && (pstNode->ucFlags >> 4) == 0;
}

/* A standard server's error (RFC layout: class and number) asks for
 * nothing this library can give; the transaction ends and the application
 * hears of it, as of any server failure. Lock held. */
static void STUN_ProcessStandardErrorResponse(uint8_t *pucMsg, const STUN_MSG_INFO *pstInfo,
                                              STUN_FSM_NODE *pstNode) STUN_REQUIRES(gSTUN_mtxFSM)
{
    uint32_t ulCode = 0;
    uint8_t *pucAttr = STUN_FindAttribute(pucMsg, STUN_ATTR_ERROR_CODE, pstInfo);
    if (pucAttr != nullptr && STUN_AttrLength(pucAttr, pstInfo) >= STUN_ERROR_CODE_MIN_VALUE) {
        ulCode = (pucAttr[6] & 0x07u) * 100u + pucAttr[7];
    }
    STUN_LOGF(ZAM_LOG_ERROR, "server answered with error %u", static_cast<unsigned>(ulCode));
    STUN_EndFailedRequest(pstNode, STUN_APP_ERR_SERVER_FAILURE);
}

void STUN_ProcessBindingErrorResponse(uint8_t *pucMsg, const STUN_MSG_INFO *pstInfo)
{
    uint16_t usIndex = STUN_GetFSMNode(pucMsg + 4);
    if (usIndex == STUN_INVALID_INDEX) {
        STUN_LOG_ERROR("invalid usFSMIndex failed");
        return;
    }
    if (!STUN_AnswerFramingAccepted(pstInfo)) {
        return;
    }
    STUN_FSM_NODE *pstNode = &gSTUN_pstFSM[usIndex];
    uint8_t ucBefore = pstNode->ucStatus;
    pstNode->ucStatus = STUN_NODE_ANSWERED;
    /* A server answered, if only with errors: a test that ends unanswered
     * must not be read as a blocked path. */
    if (pstNode->ucErrorAnswers < 0xFFu) {
        ++pstNode->ucErrorAnswers;
    }

    if (pstInfo->ulFraming == STUN_FRAMING_STANDARD) {
        STUN_ProcessStandardErrorResponse(pucMsg, pstInfo, pstNode);
        return;
    }

    /* Code and sub-code are read only when the attribute really holds them. */
    uint8_t *pucAttr = STUN_FindAttribute(pucMsg, STUN_ATTR_ERROR_CODE, pstInfo);
    if (pucAttr == nullptr || STUN_AttrLength(pucAttr, pstInfo) < STUN_ERROR_CODE_MIN_VALUE) {
        STUN_LOG_ERROR("STUN_AddAttribute failed");
        STUN_EndFailedRequest(pstNode, STUN_APP_ERR_LOCAL_FAILURE);
        return;
    }
    uint32_t ulOrder = STUN_MsgOrder(pstInfo);
    uint16_t usCode = STUN_DecodeShort(pucAttr + 4, ulOrder);
    uint16_t usSubCode = STUN_DecodeShort(pucAttr + 6, ulOrder);
    bool bInFlight = STUN_InFlight(ucBefore, pstNode);

    /* Whatever a server answers, a request keeps its own schedule: the
     * errors that ask for it again leave the counter and the pending timer
     * as they were, so the transaction makes its five transmissions and then
     * meets its final timeout as if the server had been silent. An order
     * switch and fresh credentials earn one transmission more, once. */
    if ((usCode == 400 && (usSubCode == 1 || usSubCode == 4)) || usCode == 500) {
        pstNode->ucStatus = ucBefore;
    } else if (usCode == 400 && usSubCode == 2) {
        pstNode->ucStatus = ucBefore;
        if (bInFlight && (pstNode->ucExtraSent & STUN_EXTRA_CREDENTIALS) == 0) {
            pstNode->ucExtraSent = static_cast<uint8_t>(pstNode->ucExtraSent |
                                                        STUN_EXTRA_CREDENTIALS);
            STUN_ResendBindingRequestWithNewUserName(pstNode);
        }
    } else if (usCode == 400 && usSubCode == 5) {
        /* The server reads network order only: switch for good, then ask
         * again in the order it understands. */
        gSTUN_ulNetworkOrder = 1;
        pstNode->ucStatus = ucBefore;
        if (bInFlight && (pstNode->ucExtraSent & STUN_EXTRA_ORDER_SWITCH) == 0) {
            pstNode->ucExtraSent = static_cast<uint8_t>(pstNode->ucExtraSent |
                                                        STUN_EXTRA_ORDER_SWITCH);
            STUN_SendExtraTransmission(pstNode, usIndex);
        }
    } else if (usCode == 400) {
        STUN_ReleaseFSMNode(pstNode);
        STUN_LOG_ERROR("unknown error number is received");
        STUN_SendErrorMsgtoApplication(STUN_ANSWER_KIND, STUN_APP_ERR_UNMATCHED);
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
    STUN_ParkForCredentials(pstNode);
    STUN_EntrySharedSecretRequest();
}
