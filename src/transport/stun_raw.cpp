/* Heartbeats through the raw socket: the library writes the IPv4 and UDP
 * headers itself, so a packet can carry the source port of a port that it
 * has no socket on. */
#include <cstring>

#include "codec/stun_codec.h"
#include "module/stun_context.h"
#include "platform/zam.h"
#include "transport/stun_transport.h"
#include "transport/zam_net.h"

/* A host number as the 16-bit value whose bytes are in network order. */
static uint16_t STUN_ToNetOrder16(uint16_t usValue)
{
    uint8_t auc[2] = {static_cast<uint8_t>(usValue >> 8), static_cast<uint8_t>(usValue)};
    uint16_t usNet;
    std::memcpy(&usNet, auc, sizeof usNet);
    return usNet;
}

uint32_t STUN_SendRawHeartBeat(uint8_t *pucMsg, uint32_t ulLength, uint32_t ulSrcIP,
                               uint16_t usSrcPort)
{
    if (gSTUN_ulRawSockReady.load() == 0) {
        /* Without the raw socket the main port still beats through its own
         * endpoint; the application's ports do not. */
        if (usSrcPort != STUN_MAIN_PORT) {
            return 2;
        }
        int32_t lSent = ZAM_SendToIPv4(gSTUN_aulUDPSock[0], pucMsg, ulLength,
                                       gSTUN_ulServerIP.load(), gSTUN_usServerPort.load());
        return lSent == static_cast<int32_t>(ulLength) ? 0 : 1;
    }
    return STUN_BuildRawPacket(gSTUN_ulRawSock, pucMsg, ulLength, ulSrcIP, usSrcPort,
                               gSTUN_ulServerIP.load(), gSTUN_usServerPort.load());
}

uint32_t STUN_BuildRawPacket(ZAM_SOCKET sock, const uint8_t *pucPayload, uint32_t ulLength,
                             uint32_t ulSrcIP, uint16_t usSrcPort, uint32_t ulDestIP,
                             uint16_t usDestPort)
{
    if (ulLength > STUN_RAW_MAX_PAYLOAD) {
        return 1;
    }
    uint8_t aucPacket[STUN_RAW_BUFF_SIZE];
    std::memset(aucPacket, 0, sizeof aucPacket);
    if (ulLength != 0) {
        std::memcpy(aucPacket + STUN_RAW_HDRS_LEN, pucPayload, ulLength);
    }

    STUN_RAW_PACKET stPacket;
    stPacket.ulSock = sock;
    stPacket.pucPayload = pucPayload;
    stPacket.ulPayloadLength = ulLength;
    stPacket.ulSrcIP = ulSrcIP;
    stPacket.usSrcPort = STUN_ToNetOrder16(usSrcPort);
    stPacket.ulDestIP = ulDestIP;
    stPacket.usDestPort = STUN_ToNetOrder16(usDestPort);
    stPacket.pucPacket = aucPacket;

    STUN_BuildUDPHeader(&stPacket);
    STUN_BuildIPHeader(&stPacket, STUN_IPPROTO_UDP);
    return STUN_SendPacket(&stPacket);
}

void STUN_BuildUDPHeader(STUN_RAW_PACKET *pstPacket)
{
    uint8_t aucWork[STUN_RAW_BUFF_SIZE];
    std::memset(aucWork, 0, sizeof aucWork);

    uint8_t *pucUdp = pstPacket->pucPacket + STUN_RAW_IP_HDR_LEN;
    uint32_t ulUdpLength = pstPacket->ulPayloadLength + STUN_RAW_UDP_HDR_LEN;
    std::memcpy(pucUdp, &pstPacket->usSrcPort, 2);
    std::memcpy(pucUdp + 2, &pstPacket->usDestPort, 2);
    STUN_PutNetShort(static_cast<uint16_t>(ulUdpLength), pucUdp + 4);
    std::memset(pucUdp + 6, 0, 2);

    /* Pseudo-header: source, destination, zero, protocol, UDP length. */
    std::memcpy(aucWork, &pstPacket->ulSrcIP, 4);
    std::memcpy(aucWork + 4, &pstPacket->ulDestIP, 4);
    aucWork[8] = 0;
    aucWork[9] = STUN_IPPROTO_UDP;
    std::memcpy(aucWork + 10, pucUdp + 4, 2);
    std::memcpy(aucWork + STUN_RAW_PSEUDO_LEN, pucUdp, ulUdpLength);

    uint16_t usChecksum = STUN_InternetChecksum(
        aucWork, static_cast<int32_t>(STUN_RAW_PSEUDO_LEN + ulUdpLength));
    /* RFC 768: a zero UDP checksum means "none"; a computed zero travels as
     * all ones, which verifies the same way. */
    if (usChecksum == 0) {
        usChecksum = 0xFFFF;
    }
    std::memcpy(pucUdp + 6, &usChecksum, 2);
}

void STUN_BuildIPHeader(STUN_RAW_PACKET *pstPacket, uint8_t ucProtocol)
{
    uint8_t *pucIp = pstPacket->pucPacket;
    pucIp[0] = 0x45; /* version 4, five words */
    pucIp[1] = 0;
    STUN_PutNetShort(static_cast<uint16_t>(pstPacket->ulPayloadLength + STUN_RAW_HDRS_LEN),
                     pucIp + 2);
    STUN_PutNetShort(STUN_RAW_IP_ID, pucIp + 4);
    STUN_PutNetShort(0, pucIp + 6);
    pucIp[8] = STUN_RAW_IP_TTL;
    pucIp[9] = ucProtocol;
    std::memset(pucIp + 10, 0, 2);
    std::memcpy(pucIp + 12, &pstPacket->ulSrcIP, 4);
    std::memcpy(pucIp + 16, &pstPacket->ulDestIP, 4);

    uint16_t usChecksum =
        STUN_InternetChecksum(pucIp, static_cast<int32_t>(STUN_RAW_IP_HDR_LEN));
    std::memcpy(pucIp + 10, &usChecksum, 2);
}

uint32_t STUN_SendPacket(const STUN_RAW_PACKET *pstPacket)
{
    /* A raw socket takes its destination from the address alone. */
    int32_t lSent = ZAM_SendToIPv4(pstPacket->ulSock, pstPacket->pucPacket,
                                   pstPacket->ulPayloadLength + STUN_RAW_HDRS_LEN,
                                   pstPacket->ulDestIP, 0);
    if (lSent < 0) {
        STUN_LOG_ERROR("send to is failed");
        return 1;
    }
    return 0;
}

uint16_t STUN_InternetChecksum(const uint8_t *pucData, int32_t lCount)
{
    /* Wide enough that no count can overflow it before the fold. */
    uint64_t ullSum = 0;
    int32_t i = 0;
    for (; i + 1 < lCount; i += 2) {
        uint16_t usWord;
        std::memcpy(&usWord, pucData + i, sizeof usWord);
        ullSum += usWord;
    }
    if (lCount > 0 && (lCount & 1) != 0) {
        /* The odd byte as if followed by a zero byte, in host order. */
        uint8_t auc[2] = {pucData[lCount - 1], 0};
        uint16_t usWord;
        std::memcpy(&usWord, auc, sizeof usWord);
        ullSum += usWord;
    }
    while ((ullSum >> 16) != 0) {
        ullSum = (ullSum & 0xFFFFu) + (ullSum >> 16);
    }
    return static_cast<uint16_t>(~ullSum);
}
