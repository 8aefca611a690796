/* The behaviour run's sockets. Bound without address reuse: a port the
 * application or another run holds is never shared, and a port that is
 * taken is simply passed over. */
#include "transport/stun_probe_sockets.h"
#include "transport/zam_net.h"

bool STUN_OpenProbeSocket(uint32_t ulLocalIP, uint16_t usPort, ZAM_SOCKET *pSock)
{
    ZAM_SOCKET sock = ZAM_OpenUdpSocket();
    if (sock == ZAM_INVALID_SOCKET) {
        return false;
    }
    if (ZAM_BindIPv4(sock, ulLocalIP, usPort) != 0) {
        ZAM_CloseSocket(sock);
        return false;
    }
    *pSock = sock;
    return true;
}

void STUN_CloseProbeSocket(ZAM_SOCKET sock)
{
    ZAM_CloseSocket(sock);
}

uint32_t STUN_WaitProbeSockets(const ZAM_SOCKET *pSock, uint16_t usCount, uint32_t ulMs)
{
    uint32_t ulReadable = 0;
    if (ZAM_WaitReadable(pSock, usCount, static_cast<uint64_t>(ulMs) * 1000u, &ulReadable) == 0) {
        return 0;
    }
    return ulReadable;
}

uint32_t STUN_ReadProbeSocket(ZAM_SOCKET sock, uint8_t *pucBuf, uint32_t ulCapacity,
                              uint32_t *pulSrcIP, uint16_t *pusSrcPort)
{
    ZAM_DGRAM_SLOT stSlot = {};
    stSlot.pucData = pucBuf;
    stSlot.ulCapacity = ulCapacity;
    if (ZAM_RecvBatchIPv4(sock, &stSlot, 1) != 1 || stSlot.lCount <= 0) {
        return 0;
    }
    *pulSrcIP = stSlot.ulIP;
    *pusSrcPort = stSlot.usPort;
    return static_cast<uint32_t>(stSlot.lCount);
}
