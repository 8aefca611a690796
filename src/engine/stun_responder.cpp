/* Answers to peers' Binding Requests: one request, one 44-byte Binding
 * Response telling the peer the library's public address and its main
 * socket's local address. No state, no transaction. */
#include "codec/stun_codec.h"
#include "engine/stun_engine.h"
#include "module/stun_context.h"
#include "platform/zam.h"
#include "transport/stun_transport.h"

#define STUN_BINDING_RESPONSE_LEN  44u
#define STUN_ADDR_VALUE_LEN        8u

static void STUN_FillAddressAttr(STUN_ADDRESS_ATTR *pstAttr, uint16_t usType, uint16_t usPort,
                                 uint32_t ulAddress)
{
    pstAttr->usType = usType;
    pstAttr->usLength = STUN_ADDR_VALUE_LEN;
    pstAttr->ucReserved = 0;
    pstAttr->ucFamily = 1;
    pstAttr->usPort = usPort;
    pstAttr->ulAddress = ulAddress;
}

/* Where the answer goes. A RESPONSE-ADDRESS is followed only when it names
 * the sender's own host: otherwise anyone could have the library send its
 * addresses to a third party, or reflect traffic at a victim. */
static void STUN_ChooseDestination(STUN_SOCKET_MSG *pstRecord, uint32_t *pulIP, uint16_t *pusPort)
{
    *pulIP = pstRecord->ulSrcIP;
    *pusPort = pstRecord->usSrcPort;

    STUN_MSG_INFO stInfo = {};
    stInfo.ulWireOrder = pstRecord->ucWireOrder;
    stInfo.ulFraming = pstRecord->ucFraming;
    stInfo.ulBytes = static_cast<uint32_t>(pstRecord->usLength - STUN_SOCKET_MSG_LEN_BASE);
    uint8_t *pucAttr =
        STUN_FindAttribute(pstRecord->aucMessage, STUN_ATTR_RESPONSE_ADDRESS, &stInfo);
    if (pucAttr == nullptr || STUN_AttrLength(pucAttr, &stInfo) < STUN_ADDR_VALUE_LEN) {
        return;
    }
    STUN_ADDRESS_ATTR stAddr;
    STUN_DecodeAddressAttr(pucAttr, &stInfo, &stAddr);
    if (stAddr.ulAddress == pstRecord->ulSrcIP) {
        *pusPort = stAddr.usPort;
    }
}

void STUN_ProcessBindingRequest(STUN_SOCKET_MSG *pstRecord)
{
    if (pstRecord == nullptr ||
        pstRecord->usLength < STUN_SOCKET_MSG_LEN_BASE + STUN_MSG_HEADER_LEN) {
        return;
    }
    /* On the stack: nothing is allocated per request. */
    uint8_t aucMsg[STUN_BINDING_RESPONSE_LEN];
    uint8_t *pucMsg = aucMsg;
    STUN_InitMsgHeader(pucMsg, STUN_BINDING_RESPONSE, pstRecord->aucMessage + 4);

    /* Built without the table lock: the order is taken once, for every
     * attribute and the header alike. */
    uint32_t ulOrder = gSTUN_ulNetworkOrder.load();
    STUN_ADDRESS_ATTR stAttr;
    STUN_FillAddressAttr(&stAttr, STUN_ATTR_MAPPED_ADDRESS, gSTUN_usMappedPort.load(),
                         gSTUN_ulMappedIP.load());
    if (STUN_AddAttributeInOrder(pucMsg, &stAttr, STUN_BINDING_RESPONSE_LEN, ulOrder) != 1) {
        STUN_LOG_CRITICAL("Cannot add attribute stMappedAddress");
        return;
    }
    STUN_FillAddressAttr(&stAttr, STUN_ATTR_SOURCE_ADDRESS, STUN_MAIN_PORT,
                         gSTUN_ulLocalIP.load());
    if (STUN_AddAttributeInOrder(pucMsg, &stAttr, STUN_BINDING_RESPONSE_LEN, ulOrder) != 1) {
        STUN_LOG_CRITICAL("Cannot add attribute stSourceAddress");
        return;
    }

    uint32_t ulDestIP;
    uint16_t usDestPort;
    STUN_ChooseDestination(pstRecord, &ulDestIP, &usDestPort);
    /* Always from the main socket, whichever port the request reached, and
     * framed as the request was. */
    if (STUN_SendAnswerFromMainPort(ulDestIP, usDestPort, pucMsg, pstRecord->ucFraming, ulOrder) !=
        1) {
        STUN_LOG_CRITICAL("Cannot send a binding Response");
    }
}
