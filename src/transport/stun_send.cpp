/* Sending STUN messages over UDP: on a named socket, or from a named local
 * port (the library's endpoints for 3478 and 3479, a socket of one send's
 * lifetime for any other port). */
#include "codec/stun_codec.h"
#include "module/stun_context.h"
#include "platform/zam.h"
#include "transport/stun_transport.h"
#include "transport/zam_net.h"

/* Rewrites the header for the wire and sends the whole message. 1 when the
 * platform took every byte. A failure is logged under pcSender, the call
 * the caller made. */
static uint32_t STUN_SendMessageOnSocket(ZAM_SOCKET sock, uint32_t ulDestIP,
                                         uint16_t usDestPort, uint8_t *pucMsg,
                                         uint32_t ulFraming, uint32_t ulOrder,
                                         const char *pcSender)
{
    uint16_t usLength = STUN_EncodeHeaderInOrder(pucMsg, ulFraming, ulOrder);
    int32_t lSent = ZAM_SendToIPv4(sock, pucMsg, usLength, ulDestIP, usDestPort);
    if (lSent != static_cast<int32_t>(usLength)) {
        ZAM_Log(ZAM_LOG_ERROR, pcSender, "The Pkt Sending Failed", __LINE__);
        return 0;
    }
    return 1;
}

/* What goes to the server: in its framing and the order in force. */
static uint32_t STUN_SendToServerOnSocket(ZAM_SOCKET sock, uint32_t ulDestIP, uint16_t usDestPort,
                                          uint8_t *pucMsg, const char *pcSender)
{
    return STUN_SendMessageOnSocket(sock, ulDestIP, usDestPort, pucMsg, STUN_ServerFraming(),
                                    gSTUN_ulNetworkOrder.load(), pcSender);
}

uint32_t STUN_SendUDPDataFromDefaultAddr(uint32_t ulDestIP, uint16_t usDestPort,
                                         ZAM_SOCKET sock, uint8_t *pucMsg)
{
    return STUN_SendToServerOnSocket(sock, ulDestIP, usDestPort, pucMsg, __func__);
}

uint32_t STUN_SendUDPDataInFraming(uint32_t ulDestIP, uint16_t usDestPort, ZAM_SOCKET sock,
                                   uint8_t *pucMsg, uint32_t ulFraming, uint32_t ulOrder)
{
    return STUN_SendMessageOnSocket(sock, ulDestIP, usDestPort, pucMsg, ulFraming, ulOrder,
                                    __func__);
}

uint32_t STUN_SendDataWithFromPort(uint16_t usFromPort, uint32_t ulDestIP,
                                   uint16_t usDestPort, uint8_t *pucMsg)
{
    if (usFromPort == STUN_MAIN_PORT) {
        return STUN_SendToServerOnSocket(gSTUN_aulUDPSock[0], ulDestIP, usDestPort, pucMsg,
                                         __func__);
    }
    if (usFromPort == STUN_BINDING_TIME_PORT) {
        return STUN_SendToServerOnSocket(gSTUN_aulUDPSock[1], ulDestIP, usDestPort, pucMsg,
                                         __func__);
    }

    /* Address reuse lets the socket share a port the application or an
     * earlier send holds. */
    ZAM_SOCKET sock = ZAM_OpenUdpSocket();
    if (sock == ZAM_INVALID_SOCKET) {
        STUN_LOG_ERROR("Socket calling failure.");
        return 0;
    }
    if (ZAM_SetReuseAddr(sock) != 0) {
        STUN_LOGF(ZAM_LOG_ERROR, "ZAM_Setsockopt Failed. Error=%d", ZAM_GetSocketError());
        ZAM_CloseSocket(sock);
        return 0;
    }
    if (ZAM_BindIPv4(sock, gSTUN_ulLocalIP.load(), usFromPort) != 0) {
        ZAM_CloseSocket(sock);
        STUN_LOG_ERROR("Socket Binding fails.");
        return 0;
    }
    uint32_t ulSent = STUN_SendToServerOnSocket(sock, ulDestIP, usDestPort, pucMsg, __func__);
    /* Where the answer comes back to this very port, the socket waits for
     * it while the application's call does. */
    if (ulSent == 1 && STUN_AnswersComeToThePort() && STUN_HoldAnswerSocket(sock) == 1) {
        return ulSent;
    }
    ZAM_CloseSocket(sock);
    return ulSent;
}
