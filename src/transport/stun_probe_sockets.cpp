/* The behaviour run's sockets. Bound without address reuse: a port the
 * application or another run holds is never shared, and a port that is
 * taken is simply passed over. The receive task reads them while the run
 * watches them; the run closes them only once the task has let go. */

#include "platform/zam_mutex.h"
#include "transport/stun_probe_sockets.h"
#include "transport/stun_transport.h"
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

namespace {
ZAM_MUTEX               s_mtxWatch;
ZAM_LASTING_CONDITION   s_cvRound;
ZAM_SOCKET              s_aWatched[STUN_PROBE_WATCH_MAX] STUN_GUARDED_BY(s_mtxWatch);
uint16_t                s_usWatched STUN_GUARDED_BY(s_mtxWatch) = 0;
/* Rounds of the receive task begun and ended: one begun and not ended
 * may still wait on or read a socket of the set it copied. */
uint64_t                s_ullBegun STUN_GUARDED_BY(s_mtxWatch) = 0;
uint64_t                s_ullEnded STUN_GUARDED_BY(s_mtxWatch) = 0;
}

bool STUN_WatchProbeSockets(const ZAM_SOCKET *pSock, uint16_t usCount) STUN_REQUIRES(!s_mtxWatch)
{
    ZAM_HOLD hold(s_mtxWatch);
    if (s_usWatched != 0 || usCount == 0 || usCount > STUN_PROBE_WATCH_MAX) {
        return false;
    }
    for (uint16_t i = 0; i < usCount; ++i) {
        s_aWatched[i] = pSock[i];
    }
    s_usWatched = usCount;
    STUN_WakeReceiveTask();
    return true;
}

void STUN_UnwatchProbeSockets(void) STUN_REQUIRES(!s_mtxWatch)
{
    ZAM_HOLD hold(s_mtxWatch);
    s_usWatched = 0;
    STUN_WakeReceiveTask();
    /* The round under way may hold the old set; the next ones copy none.
     * A round lasts one bounded wait and its reads. */
    uint64_t ullBegun = s_ullBegun;
    while (s_ullEnded < ullBegun) {
        hold.Wait(s_cvRound.Get());
    }
}

uint16_t STUN_BeginReceiveRound(const ZAM_SOCKET *pEndpoints, uint16_t usEndpoints,
                                ZAM_SOCKET *pSet) STUN_REQUIRES(!s_mtxWatch)
{
    ZAM_HOLD hold(s_mtxWatch);
    ++s_ullBegun;
    for (uint16_t i = 0; i < usEndpoints; ++i) {
        pSet[i] = pEndpoints[i];
    }
    for (uint16_t i = 0; i < s_usWatched; ++i) {
        pSet[usEndpoints + i] = s_aWatched[i];
    }
    return static_cast<uint16_t>(usEndpoints + s_usWatched);
}

void STUN_EndReceiveRound(void) STUN_REQUIRES(!s_mtxWatch)
{
    {
        ZAM_HOLD hold(s_mtxWatch);
        ++s_ullEnded;
    }
    s_cvRound.Get().notify_all();
}

void STUN_DrainProbeSocket(ZAM_SOCKET sock, uint32_t ulSock)
{
    uint8_t aucBuf[STUN_PKT_BUFF_SIZE];
    alignas(8) uint8_t aucRecord[STUN_SOCKET_MSG_HDR_SIZE + STUN_PKT_BUFF_SIZE];
    ZAM_DGRAM_SLOT stSlot = {};
    stSlot.pucData = aucBuf;
    stSlot.ulCapacity = sizeof aucBuf;
    while (ZAM_RecvBatchIPv4(sock, &stSlot, 1) == 1 && stSlot.lCount >= 0) {
        STUN_HandleProbeDatagram(aucBuf, stSlot.lCount, stSlot.ulIP, stSlot.usPort, ulSock,
                                 reinterpret_cast<STUN_SOCKET_MSG *>(aucRecord));
    }
}
