// The socket layer of the simulation: the calls of the platform's socket
// layer over the in-memory network. Addresses arrive in network order.
#include <arpa/inet.h>

#include <cerrno>

#include "platform/zam.h"
#include "sim_scheduler.h"
#include "sim_world.h"
#include "transport/zam_net.h"

namespace {
/* As on POSIX, the error of the last failed call is errno. */
int fail(int error)
{
    errno = error;
    return -1;
}
}

ZAM_SOCKET ZAM_OpenUdpSocket(void) { return sim::world().open_socket(false); }
ZAM_SOCKET ZAM_OpenRawUdpSocket(void) { return sim::world().open_socket(true); }
void ZAM_CloseSocket(ZAM_SOCKET sock) { sim::world().close_socket(sock); }
int ZAM_GetSocketError(void) { return errno; }
int ZAM_SetReuseAddr(ZAM_SOCKET sock) { (void)sock; return 0; }
int ZAM_SetHeaderInclusion(ZAM_SOCKET sock) { (void)sock; return 0; }
void ZAM_DiscardInput(ZAM_SOCKET sock) { (void)sock; }

int ZAM_BindIPv4(ZAM_SOCKET sock, uint32_t ulIP, uint16_t usPort)
{
    return sim::world().bind_socket(sock, ntohl(ulIP), usPort) ? 0 : fail(EADDRNOTAVAIL);
}

int32_t ZAM_SendToIPv4(ZAM_SOCKET sock, const uint8_t *pucData, uint32_t ulLength,
                       uint32_t ulDestIP, uint16_t usDestPort)
{
    if (!sim::world().send_from_socket(sock, pucData, ulLength, ntohl(ulDestIP), usDestPort)) {
        return fail(ENOBUFS);
    }
    return static_cast<int32_t>(ulLength);
}

int32_t ZAM_RecvFromIPv4(ZAM_SOCKET sock, uint8_t *pucBuffer, uint32_t ulCapacity,
                         uint32_t *pulSrcIP, uint16_t *pusSrcPort)
{
    uint32_t ulIP = 0;
    uint16_t usPort = 0;
    int32_t lCount = sim::world().receive(sock, pucBuffer, ulCapacity, &ulIP, &usPort);
    if (lCount < 0) {
        *pulSrcIP = 0;
        *pusSrcPort = 0;
        return fail(EAGAIN);
    }
    *pulSrcIP = htonl(ulIP);
    *pusSrcPort = usPort;
    return lCount;
}

/* What is queued, one datagram after the other, without waiting. */
uint32_t ZAM_RecvBatchIPv4(ZAM_SOCKET sock, ZAM_DGRAM_SLOT *pstSlots, uint32_t ulSlots)
{
    uint32_t i = 0;
    while (i < ulSlots && sim::world().readable(sock)) {
        ZAM_DGRAM_SLOT &stSlot = pstSlots[i++];
        stSlot.lCount = ZAM_RecvFromIPv4(sock, stSlot.pucData, stSlot.ulCapacity, &stSlot.ulIP,
                                         &stSlot.usPort);
        if (stSlot.lCount < 0) {
            break;
        }
    }
    return i;
}

uint32_t ZAM_SendBatchIPv4(ZAM_SOCKET sock, const ZAM_DGRAM_SLOT *pstSlots, uint32_t ulSlots)
{
    for (uint32_t i = 0; i < ulSlots; ++i) {
        const ZAM_DGRAM_SLOT &stSlot = pstSlots[i];
        if (ZAM_SendToIPv4(sock, stSlot.pucData, static_cast<uint32_t>(stSlot.lCount), stSlot.ulIP,
                           stSlot.usPort) != stSlot.lCount) {
            return i;
        }
    }
    return ulSlots;
}

/* Nothing readable means the receive loop waits for the network: it is
 * parked and run again when a datagram arrives. */
uint32_t ZAM_WaitReadable(const ZAM_SOCKET *pstSocks, uint16_t usCount, uint64_t ullMicros,
                          uint32_t *pulReadable)
{
    (void)ullMicros;
    ZAM_AssertNoLockHeld("readiness wait");
    uint32_t ulReadable = 0;
    for (uint16_t i = 0; i < usCount && i < 32; ++i) {
        if (sim::world().readable(pstSocks[i])) {
            ulReadable |= 1u << i;
        }
    }
    if (ulReadable == 0) {
        throw sim::Parked{};
    }
    *pulReadable = ulReadable;
    return 1;
}
