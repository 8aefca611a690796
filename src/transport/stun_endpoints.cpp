/* The library's UDP endpoints (3478 and 3479), its raw socket and the
 * receive task that hands every datagram to the dispatcher. */
#include <cstring>

#include "codec/stun_codec.h"
#include "engine/stun_engine.h"
#include "module/stun_context.h"
#include "platform/zam.h"
#include "transport/stun_transport.h"
#include "transport/zam_net.h"

/* Index 0 is the main endpoint; every other index serves binding lifetime. */
static uint16_t STUN_EndpointPort(uint16_t usIndex)
{
    return usIndex == 0 ? STUN_MAIN_PORT : STUN_BINDING_TIME_PORT;
}

static void STUN_RcvUDPTask(void *pvArg)
{
    (void)pvArg;
    STUN_RcvUDPData();
}

uint32_t STUN_InitUDPSocket(void)
{
    /* Nothing is open yet: no slot may name a descriptor that is not ours. */
    gSTUN_ulRawSock = ZAM_INVALID_SOCKET;
    for (uint16_t i = 0; i < gSTUN_usUDPSockCount; ++i) {
        gSTUN_aulUDPSock[i] = ZAM_INVALID_SOCKET;
    }

    gSTUN_ulRawSock = ZAM_OpenRawUdpSocket();
    if (gSTUN_ulRawSock == ZAM_INVALID_SOCKET) {
        STUN_LOG_ERROR("RAW socket call is failed");
        return 0;
    }
    /* The heartbeats bring their own IPv4 header. */
    if (ZAM_SetHeaderInclusion(gSTUN_ulRawSock) != 0) {
        STUN_LOGF(ZAM_LOG_ERROR, "RAW socket setsockopt Failed. Error=%d ", ZAM_GetSocketError());
    }

    for (uint16_t i = 0; i < gSTUN_usUDPSockCount; ++i) {
        ZAM_SOCKET sock = ZAM_OpenUdpSocket();
        gSTUN_aulUDPSock[i] = sock;
        if (sock == ZAM_INVALID_SOCKET) {
            STUN_LOG_ERROR("Socket calling failure.");
            return 0;
        }
        if (ZAM_SetReuseAddr(sock) != 0) {
            STUN_LOGF(ZAM_LOG_ERROR, "ZAM_Setsockopt Failed. Error=%d", ZAM_GetSocketError());
            ZAM_CloseSocket(sock);
            gSTUN_aulUDPSock[i] = ZAM_INVALID_SOCKET;
            return 0;
        }
        if (ZAM_BindIPv4(sock, gSTUN_ulLocalIP.load(), STUN_EndpointPort(i)) != 0) {
            STUN_LOGF(ZAM_LOG_ERROR, "STUN_InitUDPSocket Failed. Error=%d", ZAM_GetSocketError());
            ZAM_CloseSocket(sock);
            gSTUN_aulUDPSock[i] = ZAM_INVALID_SOCKET;
            STUN_LOG_ERROR("Socket Binding fails.");
            return 0;
        }
    }

    if (ZAM_CreateThread(STUN_RcvUDPTask, nullptr) == 0) {
        STUN_LOG_CRITICAL("Register self task Error.");
        return 0;
    }
    return 1;
}

void STUN_RcvUDPData(void)
{
    for (;;) {
        uint32_t ulReadable = 0;
        if (ZAM_WaitReadable(gSTUN_aulUDPSock, gSTUN_usUDPSockCount, ZAM_RealMicros(4000),
                             &ulReadable) == 0) {
            continue;
        }
        /* Index order: the main endpoint's datagram is handled first. */
        for (uint16_t i = 0; i < gSTUN_usUDPSockCount; ++i) {
            if ((ulReadable & (1u << i)) == 0) {
                continue;
            }
            uint32_t ulSrcIP = 0;
            uint16_t usSrcPort = 0;
            int32_t lCount = ZAM_RecvFromIPv4(gSTUN_aulUDPSock[i], gSTUN_pcUDPSockPktBuff,
                                              STUN_PKT_BUFF_SIZE, &ulSrcIP, &usSrcPort);
            STUN_SendSelfMessage(gSTUN_pcUDPSockPktBuff, lCount, ulSrcIP, usSrcPort);
        }
    }
}

void STUN_SendSelfMessage(uint8_t *pucBuffer, int32_t lCount, uint32_t ulSrcIP,
                          uint16_t usSrcPort)
{
    uint32_t ulCount = static_cast<uint32_t>(lCount);
    if (ulCount < STUN_MSG_HEADER_LEN || ulCount > STUN_PKT_BUFF_SIZE) {
        /* The length is only read when its bytes arrived; otherwise the
         * buffer holds an earlier datagram. */
        uint16_t usLength = 0;
        if (lCount >= 4) {
            usLength = STUN_DecodeShort(pucBuffer + 2, gSTUN_ulNetworkOrder.load());
        }
        STUN_LOGF(ZAM_LOG_ERROR, "Number of bytes recieved = %d, Length in message = %d",
                  static_cast<int>(lCount), static_cast<int>(usLength));
        return;
    }
    uint32_t ulOrder = STUN_DecodeReceivedHeader(pucBuffer);

    STUN_SOCKET_MSG *pstRecord = static_cast<STUN_SOCKET_MSG *>(
        ZAM_MsgAlloc(STUN_MODULE_PID, STUN_SOCKET_MSG_HDR_SIZE + ulCount));
    if (pstRecord == nullptr) {
        STUN_LOG_CRITICAL("Cannot Allocate Memory for Socket message.");
        return;
    }
    pstRecord->ulSenderNode = 0;
    pstRecord->ulSenderModule = STUN_MODULE_PID;
    pstRecord->ulReceiverNode = 0;
    pstRecord->ulReceiverModule = STUN_MODULE_PID;
    pstRecord->usLength = static_cast<uint16_t>(ulCount + STUN_SOCKET_MSG_LEN_BASE);
    pstRecord->ulSrcIP = ulSrcIP;
    pstRecord->usSrcPort = usSrcPort;
    pstRecord->ucWireOrder = static_cast<uint8_t>(ulOrder);
    std::memcpy(pstRecord->aucMessage, pucBuffer, ulCount);

    STUN_ProcessStunMessage(pstRecord);
    ZAM_MsgFree(pstRecord);
}
