/* Socket shim: Winsock on Windows, POSIX sockets elsewhere. */
#include "transport/zam_net.h"
#include "platform/zam.h"

#include <cstring>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#if defined(_WIN32)
typedef int ZAM_SOCKLEN;
// These two types carry the one difference between the setsockopt and bind signatures: Winsock
// takes int lengths and a char pointer for the option value, POSIX takes socklen_t and an untyped
// pointer. The helpers below can then be written once.
typedef char ZAM_OPTVAL;
#else
typedef socklen_t ZAM_SOCKLEN;
typedef int ZAM_OPTVAL;
#endif

// The address is stored as given because callers already hold it in network order; only the port
// is swapped. Port 3478 is 0x0D96 and ends up in memory as the bytes 0D 96 on any host.
static void ZAM_FillIPv4(sockaddr_in *pstAddr, uint32_t ulIP, uint16_t usPort)
{
    std::memset(pstAddr, 0, sizeof *pstAddr);
    pstAddr->sin_family = AF_INET;
    pstAddr->sin_addr.s_addr = ulIP;
    pstAddr->sin_port = htons(usPort);
}

// Writes the value 1, so it can switch an option on but not off.
static int ZAM_SetIntOption(ZAM_SOCKET sock, int iLevel, int iOption)
{
    int iOne = 1;
    return setsockopt(sock, iLevel, iOption, reinterpret_cast<const ZAM_OPTVAL *>(&iOne),
                      static_cast<ZAM_SOCKLEN>(sizeof iOne)) == 0
               ? 0
               : -1;
}

ZAM_SOCKET ZAM_OpenUdpSocket(void)
{
    return static_cast<ZAM_SOCKET>(socket(AF_INET, SOCK_DGRAM, 0));
}

ZAM_SOCKET ZAM_OpenRawUdpSocket(void)
{
#if defined(__linux__)
    /* Protocol "raw" implies header inclusion and is never handed incoming
     * packets, so the host's own UDP traffic costs the library nothing; the
     * header the library writes still says UDP. A raw socket of protocol
     * UDP would get a copy of every UDP datagram the host receives. */
    return static_cast<ZAM_SOCKET>(socket(AF_INET, SOCK_RAW, IPPROTO_RAW));
#else
    // Here the protocol does not imply header inclusion. ZAM_SetHeaderInclusion has to succeed
    // before a packet with its own IPv4 header is sent, or the system puts a second header in
    // front of it.
    return static_cast<ZAM_SOCKET>(socket(AF_INET, SOCK_RAW, IPPROTO_UDP));
#endif
}

void ZAM_CloseSocket(ZAM_SOCKET sock)
{
    // The result of a failed open may be passed in without a check.
    if (sock == ZAM_INVALID_SOCKET) {
        return;
    }
#if defined(_WIN32)
    closesocket(sock);
#else
    close(sock);
#endif
}

// Read it straight after the call that failed, since a later call can overwrite it.
// STUN_BindExchangeSocket saves the code before it tries its second bind for this reason.
int ZAM_GetSocketError(void)
{
#if defined(_WIN32)
    return WSAGetLastError();
#else
    return errno;
#endif
}

// Takes effect only when set before the bind.
int ZAM_SetReuseAddr(ZAM_SOCKET sock)
{
    return ZAM_SetIntOption(sock, SOL_SOCKET, SO_REUSEADDR);
}

int ZAM_SetHeaderInclusion(ZAM_SOCKET sock)
{
    return ZAM_SetIntOption(sock, IPPROTO_IP, IP_HDRINCL);
}

// Port 0 lets the system pick a free port, which the TCP exchange uses when 3478 is taken.
int ZAM_BindIPv4(ZAM_SOCKET sock, uint32_t ulIP, uint16_t usPort)
{
    sockaddr_in stAddr;
    ZAM_FillIPv4(&stAddr, ulIP, usPort);
    return bind(sock, reinterpret_cast<const sockaddr *>(&stAddr),
                static_cast<ZAM_SOCKLEN>(sizeof stAddr)) == 0
               ? 0
               : -1;
}

int32_t ZAM_SendToIPv4(ZAM_SOCKET sock, const uint8_t *pucData, uint32_t ulLength,
                       uint32_t ulDestIP, uint16_t usDestPort)
{
    sockaddr_in stAddr;
    ZAM_FillIPv4(&stAddr, ulDestIP, usDestPort);
#if defined(_WIN32)
    int iSent = sendto(sock, reinterpret_cast<const char *>(pucData), static_cast<int>(ulLength),
                       0, reinterpret_cast<const sockaddr *>(&stAddr), sizeof stAddr);
    return iSent == SOCKET_ERROR ? -1 : iSent;
#else
    ssize_t lSent = sendto(sock, pucData, ulLength, 0, reinterpret_cast<const sockaddr *>(&stAddr),
                           sizeof stAddr);
    return lSent < 0 ? -1 : static_cast<int32_t>(lSent);
#endif
}

int32_t ZAM_RecvFromIPv4(ZAM_SOCKET sock, uint8_t *pucBuffer, uint32_t ulCapacity,
                         uint32_t *pulSrcIP, uint16_t *pusSrcPort)
{
    sockaddr_in stFrom;
    ZAM_SOCKLEN len = static_cast<ZAM_SOCKLEN>(sizeof stFrom);
#if defined(_WIN32)
    int lCount = recvfrom(sock, reinterpret_cast<char *>(pucBuffer), static_cast<int>(ulCapacity),
                          0, reinterpret_cast<sockaddr *>(&stFrom), &len);
    /* A datagram larger than the buffer is reported as an error here. */
    if (lCount == SOCKET_ERROR) {
        lCount = -1;
    }
#else
    ssize_t lCount = recvfrom(sock, pucBuffer, ulCapacity, 0, reinterpret_cast<sockaddr *>(&stFrom),
                              &len);
#endif
    // A count of 0 is not a failure: UDP allows an empty datagram, and its sender is valid. On a
    // negative count stFrom was never filled in, so the outputs are cleared instead of copied from
    // it.
    if (lCount < 0) {
        *pulSrcIP = 0;
        *pusSrcPort = 0;
        return -1;
    }
    *pulSrcIP = stFrom.sin_addr.s_addr;
    *pusSrcPort = ntohs(stFrom.sin_port);
    return static_cast<int32_t>(lCount);
}

#if defined(__linux__)

/* Batches beyond this are taken in several calls. */
#define ZAM_BATCH_MAX  64u

// Each message header points at a slot's own buffer, so one recvmmsg call puts the payloads in
// place; only the length and the sender are copied over afterwards.
uint32_t ZAM_RecvBatchIPv4(ZAM_SOCKET sock, ZAM_DGRAM_SLOT *pstSlots, uint32_t ulSlots)
{
    mmsghdr astMsg[ZAM_BATCH_MAX];
    iovec astIov[ZAM_BATCH_MAX];
    sockaddr_in astFrom[ZAM_BATCH_MAX];
    // The stack arrays bound the batch. A request for 100 slots is served as 64, and what is left
    // stays queued for the next call.
    if (ulSlots > ZAM_BATCH_MAX) {
        ulSlots = ZAM_BATCH_MAX;
    }
    // Clears the control-data fields as well, which the kernel would otherwise read as stray
    // pointers and lengths.
    std::memset(astMsg, 0, ulSlots * sizeof astMsg[0]);
    for (uint32_t i = 0; i < ulSlots; ++i) {
        astIov[i].iov_base = pstSlots[i].pucData;
        astIov[i].iov_len = pstSlots[i].ulCapacity;
        astMsg[i].msg_hdr.msg_name = &astFrom[i];
        astMsg[i].msg_hdr.msg_namelen = sizeof astFrom[i];
        astMsg[i].msg_hdr.msg_iov = &astIov[i];
        astMsg[i].msg_hdr.msg_iovlen = 1;
    }
    int iGot;
    do {
        iGot = recvmmsg(sock, astMsg, ulSlots, MSG_DONTWAIT, nullptr);
    } while (iGot < 0 && errno == EINTR);
    if (iGot < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return 0;
        }
        // The failure takes up a slot so that the caller can tell it from an empty queue, which
        // returns 0.
        pstSlots[0].lCount = -1;
        pstSlots[0].ulIP = 0;
        pstSlots[0].usPort = 0;
        return 1;
    }
    for (int i = 0; i < iGot; ++i) {
        /* A datagram larger than the slot arrives cut to it, as recvfrom. */
        pstSlots[i].lCount = static_cast<int32_t>(astMsg[i].msg_len);
        pstSlots[i].ulIP = astFrom[i].sin_addr.s_addr;
        pstSlots[i].usPort = ntohs(astFrom[i].sin_port);
    }
    return static_cast<uint32_t>(iGot);
}

// Works in rounds of at most 64: 150 datagrams go as 64, 64 and 22. On an early return the result
// is also the index of the slot that stopped the batch.
uint32_t ZAM_SendBatchIPv4(ZAM_SOCKET sock, const ZAM_DGRAM_SLOT *pstSlots, uint32_t ulSlots)
{
    uint32_t ulDone = 0;
    while (ulDone < ulSlots) {
        mmsghdr astMsg[ZAM_BATCH_MAX];
        iovec astIov[ZAM_BATCH_MAX];
        sockaddr_in astTo[ZAM_BATCH_MAX];
        uint32_t ulCount = ulSlots - ulDone < ZAM_BATCH_MAX ? ulSlots - ulDone : ZAM_BATCH_MAX;
        std::memset(astMsg, 0, ulCount * sizeof astMsg[0]);
        for (uint32_t i = 0; i < ulCount; ++i) {
            const ZAM_DGRAM_SLOT &stSlot = pstSlots[ulDone + i];
            ZAM_FillIPv4(&astTo[i], stSlot.ulIP, stSlot.usPort);
            astIov[i].iov_base = stSlot.pucData;
            // The count must not be negative here: a slot whose receive failed holds -1, which
            // would become a huge length.
            astIov[i].iov_len = static_cast<size_t>(stSlot.lCount);
            astMsg[i].msg_hdr.msg_name = &astTo[i];
            astMsg[i].msg_hdr.msg_namelen = sizeof astTo[i];
            astMsg[i].msg_hdr.msg_iov = &astIov[i];
            astMsg[i].msg_hdr.msg_iovlen = 1;
        }
        int iSent;
        do {
            iSent = sendmmsg(sock, astMsg, ulCount, 0);
        } while (iSent < 0 && errno == EINTR);
        // sendmmsg reports an error only for the first datagram of a call. If the fourth of ten is
        // refused, the first round returns 3, the next round starts at slot 3 and fails there, and
        // the result is 3.
        if (iSent <= 0) {
            return ulDone;
        }
        for (int i = 0; i < iSent; ++i) {
            if (astMsg[i].msg_len != static_cast<unsigned>(pstSlots[ulDone + i].lCount)) {
                return ulDone + static_cast<uint32_t>(i);
            }
        }
        ulDone += static_cast<uint32_t>(iSent);
    }
    return ulDone;
}

#else

/* True when a datagram is queued on the socket, without waiting. */
static bool ZAM_HasQueuedDatagram(ZAM_SOCKET sock)
{
#if defined(_WIN32)
    u_long ulQueued = 0;
    return ioctlsocket(sock, FIONREAD, &ulQueued) == 0 && ulQueued != 0;
#else
    // A pending socket error also counts as queued, so the receive that follows collects it.
    pollfd stPoll = {sock, POLLIN, 0};
    return poll(&stPoll, 1, 0) > 0;
#endif
}

uint32_t ZAM_RecvBatchIPv4(ZAM_SOCKET sock, ZAM_DGRAM_SLOT *pstSlots, uint32_t ulSlots)
{
    uint32_t i = 0;
    // The check comes before each receive because the socket is blocking and ZAM_RecvFromIPv4
    // would wait on an empty queue. The index advances before the receive, so a failed slot is
    // counted: two datagrams and then a failure return 3.
    while (i < ulSlots && ZAM_HasQueuedDatagram(sock)) {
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
        // A failure ends the batch: if slot 2 of 5 fails, the result is 2 and slots 3 and 4 are
        // not tried.
        if (ZAM_SendToIPv4(sock, stSlot.pucData, static_cast<uint32_t>(stSlot.lCount), stSlot.ulIP,
                           stSlot.usPort) != stSlot.lCount) {
            return i;
        }
    }
    return ulSlots;
}

#endif

#if defined(_WIN32)

uint32_t ZAM_WaitReadable(const ZAM_SOCKET *pstSocks, uint16_t usCount, uint64_t ullMicros,
                          uint32_t *pulReadable)
{
    ZAM_AssertNoLockHeld("readiness wait");
    /* The set holds FD_SETSIZE (64) sockets; a socket already in it is not
     * added twice. */
    fd_set stSet;
    FD_ZERO(&stSet);
    const u_int uiRoom = static_cast<u_int>(FD_SETSIZE);
    // The limit of 32 matches the bits of *pulReadable, one for each socket.
    for (uint16_t i = 0; i < usCount && i < 32 && stSet.fd_count < uiRoom; ++i) {
        FD_SET(pstSocks[i], &stSet);
    }
    timeval stWait;
    // 2500000 microseconds become 2 seconds and 500000 microseconds.
    stWait.tv_sec = static_cast<long>(ullMicros / 1000000u);
    stWait.tv_usec = static_cast<long>(ullMicros % 1000000u);
    *pulReadable = 0;
    if (select(0, &stSet, nullptr, nullptr, &stWait) <= 0) {
        return 0;
    }
    // select has reduced the set to the ready sockets, so membership now means readable.
    for (uint16_t i = 0; i < usCount && i < 32; ++i) {
        if (FD_ISSET(pstSocks[i], &stSet)) {
            *pulReadable |= 1u << i;
        }
    }
    return *pulReadable != 0 ? 1 : 0;
}

#else

uint32_t ZAM_WaitReadable(const ZAM_SOCKET *pstSocks, uint16_t usCount, uint64_t ullMicros,
                          uint32_t *pulReadable)
{
    ZAM_AssertNoLockHeld("readiness wait");
    /* poll, not select: a descriptor number past FD_SETSIZE is common in a
     * large application and would overrun an fd_set. */
    pollfd astPoll[32];
    nfds_t ulFds = usCount < 32 ? usCount : 32;
    for (nfds_t i = 0; i < ulFds; ++i) {
        astPoll[i].fd = pstSocks[i];
        astPoll[i].events = POLLIN;
        astPoll[i].revents = 0;
    }
    /* Rounded up so that a short wait never becomes a busy loop. */
    uint64_t ullMs = (ullMicros + 999u) / 1000u;
    // 2500 microseconds become 3 ms, and 0 becomes 1 ms. The upper cap keeps the value from
    // turning negative, which poll would take as a wait without end.
    int iTimeout = ullMs == 0 ? 1 : (ullMs > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(ullMs));
    *pulReadable = 0;
    // A signal also ends the wait here, so 0 does not prove that the full time has passed.
    if (poll(astPoll, ulFds, iTimeout) <= 0) {
        return 0;
    }
    for (nfds_t i = 0; i < ulFds; ++i) {
        // Tests for any event, not just POLLIN: poll reports errors and hang-ups unasked, and
        // marking the socket readable lets the caller's receive pick the error up.
        if (astPoll[i].revents != 0) {
            *pulReadable |= 1u << i;
        }
    }
    return *pulReadable != 0 ? 1 : 0;
}

#endif
