/* The TCP side of the shared-secret exchange: one connection from the
 * library's own address (port 3478 when it is free, else one the system
 * picks) to the server, one request, one receive.
 * Connect and receive are bounded in time, so a silent server cannot hold
 * the thread that runs the exchange (often the receive task) for longer than
 * a few seconds. The outcome of the connect selects the wire order and
 * integrity mode.
 *
 * The bind does not ask for address reuse, so a TIME_WAIT of ours on port
 * 3478 would block the next exchange for minutes. The server closes first;
 * the library waits for that close before its own, and aborts the connection
 * (no TIME_WAIT) when it gives up on the server. */
#include <atomic>
#include <mutex>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstring>

#include "codec/stun_codec.h"
#include "module/stun_context.h"
#include "platform/zam.h"
#include "transport/stun_transport.h"
#include "transport/zam_net.h"

/* Long enough for TCP's own retransmissions on a lossy path: the SYN goes
 * again after 1, 3 and 7 s, and after a retransmitted SYN the data waits
 * 3 s for its first retransmission. Two seconds lost one fetch in eight
 * at 20 % loss, and a failed fetch leaves the NAT without a type. */
#define STUN_TCP_CONNECT_WAIT_MS  7500u
#define STUN_TCP_RECV_WAIT_MS     7500u
#define STUN_TCP_CLOSE_WAIT_MS    500u
#define STUN_HOST_NAME_LEN        256u

#if defined(_WIN32)
#define ZAM_ERR_TIMEDOUT     WSAETIMEDOUT
#define ZAM_ERR_INPROGRESS   WSAEWOULDBLOCK
#define ZAM_ERR_ADDRNOTAVAIL WSAEADDRNOTAVAIL
#define ZAM_ERR_ADDRINUSE    WSAEADDRINUSE
#define ZAM_ERR_CONNREFUSED  WSAECONNREFUSED
#define ZAM_ERR_CONNRESET    WSAECONNRESET
#define ZAM_ERR_NETUNREACH   WSAENETUNREACH
#define ZAM_ERR_HOSTUNREACH  WSAEHOSTUNREACH
#define ZAM_SEND_FLAGS       0
typedef int ZAM_SOCKLEN;
#else
#define ZAM_ERR_TIMEDOUT     ETIMEDOUT
#define ZAM_ERR_INPROGRESS   EINPROGRESS
#define ZAM_ERR_ADDRNOTAVAIL EADDRNOTAVAIL
#define ZAM_ERR_ADDRINUSE    EADDRINUSE
#define ZAM_ERR_CONNREFUSED  ECONNREFUSED
#define ZAM_ERR_CONNRESET    ECONNRESET
#define ZAM_ERR_NETUNREACH   ENETUNREACH
#define ZAM_ERR_HOSTUNREACH  EHOSTUNREACH
/* A server that has gone must not raise SIGPIPE in the application. */
#define ZAM_SEND_FLAGS       MSG_NOSIGNAL
typedef socklen_t ZAM_SOCKLEN;
#endif

namespace {
std::atomic<uint32_t> s_ulTcpLocalAddress{0};
}

void STUN_SetTcpLocalAddress(uint32_t ulLocalIP)
{
    s_ulTcpLocalAddress = ulLocalIP;
}

static ZAM_SOCKET ZAM_OpenTcpSocket(void)
{
    return static_cast<ZAM_SOCKET>(socket(AF_INET, SOCK_STREAM, 0));
}

static int ZAM_SetBlocking(ZAM_SOCKET sock, bool bBlocking)
{
#if defined(_WIN32)
    u_long ulNonBlocking = bBlocking ? 0 : 1;
    return ioctlsocket(sock, FIONBIO, &ulNonBlocking) == 0 ? 0 : -1;
#else
    int iFlags = fcntl(sock, F_GETFL, 0);
    if (iFlags < 0) {
        return -1;
    }
    iFlags = bBlocking ? (iFlags & ~O_NONBLOCK) : (iFlags | O_NONBLOCK);
    return fcntl(sock, F_SETFL, iFlags) == 0 ? 0 : -1;
#endif
}

/* Waits until the socket is ready for sEvents, at most ulMs library
 * milliseconds. 1 when ready, 0 on timeout, -1 on failure. */
static int ZAM_WaitSocket(ZAM_SOCKET sock, short sEvents, uint32_t ulMs)
{
    ZAM_AssertNoLockHeld("TCP wait");
    uint64_t ullMs = (ZAM_RealMicros(ulMs) + 999u) / 1000u;
    int iTimeout = ullMs == 0 ? 1 : static_cast<int>(ullMs);
    pollfd stPoll;
    stPoll.fd = sock;
    stPoll.events = sEvents;
    stPoll.revents = 0;
    for (;;) {
#if defined(_WIN32)
        int iReady = WSAPoll(&stPoll, 1, iTimeout);
#else
        int iReady = poll(&stPoll, 1, iTimeout);
        if (iReady < 0 && errno == EINTR) {
            continue;
        }
#endif
        return iReady > 0 ? 1 : iReady;
    }
}

/* Connects within STUN_TCP_CONNECT_WAIT_MS. 0 when connected, otherwise the
 * platform's error code (its time-out code when the wait ran out). */
static int ZAM_ConnectBounded(ZAM_SOCKET sock, uint32_t ulDestIP, uint16_t usDestPort)
{
    sockaddr_in stAddr;
    std::memset(&stAddr, 0, sizeof stAddr);
    stAddr.sin_family = AF_INET;
    stAddr.sin_addr.s_addr = ulDestIP;
    stAddr.sin_port = htons(usDestPort);

    if (ZAM_SetBlocking(sock, false) != 0) {
        return ZAM_GetSocketError();
    }
    if (connect(sock, reinterpret_cast<const sockaddr *>(&stAddr),
                static_cast<ZAM_SOCKLEN>(sizeof stAddr)) != 0) {
        int iError = ZAM_GetSocketError();
        if (iError != ZAM_ERR_INPROGRESS) {
            return iError;
        }
        int iReady = ZAM_WaitSocket(sock, POLLOUT, STUN_TCP_CONNECT_WAIT_MS);
        if (iReady == 0) {
            return ZAM_ERR_TIMEDOUT;
        }
        if (iReady < 0) {
            return ZAM_GetSocketError();
        }
        int iSoError = 0;
        ZAM_SOCKLEN len = static_cast<ZAM_SOCKLEN>(sizeof iSoError);
        if (getsockopt(sock, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&iSoError), &len) != 0) {
            return ZAM_GetSocketError();
        }
        if (iSoError != 0) {
            return iSoError;
        }
    }
    /* Connected: the send and the receive go as plain calls. */
    return ZAM_SetBlocking(sock, true) == 0 ? 0 : ZAM_GetSocketError();
}

/* One receive within STUN_TCP_RECV_WAIT_MS: the byte count, 0 when the
 * server closed, -1 on failure or time-out. */
static int32_t ZAM_RecvBounded(ZAM_SOCKET sock, uint8_t *pucBuffer, uint32_t ulCapacity)
{
    if (ZAM_WaitSocket(sock, POLLIN, STUN_TCP_RECV_WAIT_MS) != 1) {
        return -1;
    }
#if defined(_WIN32)
    int iCount = recv(sock, reinterpret_cast<char *>(pucBuffer), static_cast<int>(ulCapacity), 0);
    return iCount == SOCKET_ERROR ? -1 : iCount;
#else
    ssize_t lCount = recv(sock, pucBuffer, ulCapacity, 0);
    return lCount < 0 ? -1 : static_cast<int32_t>(lCount);
#endif
}

/* Waits, at most ulMs library milliseconds in all, for the server to close
 * its side; bytes after the answer are not read as part of it, and a server
 * that keeps sending does not stretch the wait. true once it closed. */
static bool ZAM_AwaitPeerClose(ZAM_SOCKET sock, uint32_t ulMs)
{
    uint8_t aucDiscard[256];
    uint64_t ullDeadline = ZAM_NowMs() + ulMs;
    for (;;) {
        uint64_t ullNow = ZAM_NowMs();
        if (ullNow >= ullDeadline ||
            ZAM_WaitSocket(sock, POLLIN, static_cast<uint32_t>(ullDeadline - ullNow)) != 1) {
            return false;
        }
#if defined(_WIN32)
        int iCount = recv(sock, reinterpret_cast<char *>(aucDiscard), sizeof aucDiscard, 0);
#else
        ssize_t iCount = recv(sock, aucDiscard, sizeof aucDiscard, 0);
#endif
        if (iCount <= 0) {
            return iCount == 0;
        }
    }
}

/* An aborted connection ends with a reset and leaves no TIME_WAIT. */
static void ZAM_CloseTcpSocket(ZAM_SOCKET sock, bool bAbort)
{
    if (bAbort) {
        linger stLinger;
        stLinger.l_onoff = 1;
        stLinger.l_linger = 0;
        (void)setsockopt(sock, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&stLinger),
                         static_cast<ZAM_SOCKLEN>(sizeof stLinger));
    }
    ZAM_CloseSocket(sock);
}

/* Why a connect failed, in the words of the exchange's notification. */
static const char *STUN_ConnectFailure(int iError)
{
    switch (iError) {
    case ZAM_ERR_TIMEDOUT:     return "connect timed out";
    case ZAM_ERR_CONNREFUSED:  return "connect refused";
    case ZAM_ERR_CONNRESET:    return "connection reset";
    case ZAM_ERR_NETUNREACH:
    case ZAM_ERR_HOSTUNREACH:  return "server unreachable";
    default:                   return "connect failed";
    }
}

/* The library's own address, port 3478 when that is free: an address the
 * host's name leads to (127.0.1.1 on a stock Debian host) may not reach
 * the server at all, and another program may hold its port 3478. 0 when
 * bound, else the platform's error. */
static int STUN_BindExchangeSocket(ZAM_SOCKET sock, uint32_t ulLocalIP)
{
    /* Some platforms bind the all-ones value (the broadcast address)
     * without complaint; it is no address of this host. */
    if (ulLocalIP == STUN_UNKNOWN_IP) {
        return ZAM_ERR_ADDRNOTAVAIL;
    }
    if (ZAM_BindIPv4(sock, ulLocalIP, STUN_MAIN_PORT) == 0) {
        return 0;
    }
    int iError = ZAM_GetSocketError();
    if (iError == ZAM_ERR_ADDRINUSE && ZAM_BindIPv4(sock, ulLocalIP, 0) == 0) {
        STUN_LOG_WARNING("TCP port 3478 is taken, the exchange leaves from another");
        return 0;
    }
    return iError;
}

uint32_t STUN_SendTcpData(uint32_t ulDestIP, uint16_t usDestPort, uint8_t *pucMsg,
                          STUN_MSG_INFO *pstAnswer, const char **ppcWhy)
{
    *ppcWhy = "no socket";
    if (pucMsg == nullptr) {
        return 0;
    }
    gSTUN_ulTCPSock = ZAM_OpenTcpSocket();
    if (gSTUN_ulTCPSock == ZAM_INVALID_SOCKET) {
        STUN_LOG_ERROR("Socket calling failure.");
        return 0;
    }
    ZAM_SOCKET sock = gSTUN_ulTCPSock;

    uint32_t ulLocalIP = s_ulTcpLocalAddress.load();
    if (ulLocalIP == 0) {
        ulLocalIP = gSTUN_ulLocalIP.load();
    }
    int iBindError = STUN_BindExchangeSocket(sock, ulLocalIP);
    if (iBindError != 0) {
        ZAM_CloseSocket(sock);
        STUN_LOGF(ZAM_LOG_ERROR, "ZAM_Bind Failed. Error=%d", iBindError);
        *ppcWhy = "bind failed";
        return 0;
    }

    int iError = ZAM_ConnectBounded(sock, ulDestIP, usDestPort);
    {
        /* The outcome switches the wire mode; under the table lock, so that
         * no message is built half in one order and half in the other. */
        STUN_TABLE_GUARD lock(gSTUN_mtxFSM);
        gSTUN_ulNetworkOrder = iError != 0 ? 1 : 0;
        gSTUN_ulMsgIntegrity = iError != 0 ? 0 : 1;
    }
    if (iError != 0) {
        ZAM_CloseSocket(sock);
        STUN_LOGF(ZAM_LOG_ERROR, "ZAM_Connect Failed. Error=%d", iError);
        *ppcWhy = STUN_ConnectFailure(iError);
        return 0;
    }

    /* Order 0 holds the header as the buffer does: nothing to rewrite. */
    uint16_t usLength = STUN_GetMsgLength(pucMsg);
#if defined(_WIN32)
    int iSent = send(sock, reinterpret_cast<const char *>(pucMsg), usLength, ZAM_SEND_FLAGS);
    bool bSendFailed = iSent == SOCKET_ERROR;
#else
    bool bSendFailed = send(sock, pucMsg, usLength, ZAM_SEND_FLAGS) < 0;
#endif
    if (bSendFailed) {
        ZAM_CloseTcpSocket(sock, true);
        STUN_LOG_ERROR("Socket ZAM_Send fails.");
        *ppcWhy = "connection reset";
        return 0;
    }

    int32_t lCount = ZAM_RecvBounded(sock, gSTUN_pcTCPSockPktBuff, STUN_PKT_BUFF_SIZE);
    if (lCount <= 0) {
        /* 0: the server has closed; otherwise the library gives up on it. */
        ZAM_CloseTcpSocket(sock, lCount != 0);
        STUN_LOG_ERROR("Socket ZAM_Recv fails.");
        *ppcWhy = lCount == 0 ? "closed without an answer" : "no answer in time, or reset";
        return 0;
    }

    /* The header is decoded only when it arrived whole; the reader reads no
     * further than the bytes received. */
    *pstAnswer = STUN_MSG_INFO{};
    pstAnswer->ulWireOrder = gSTUN_ulNetworkOrder.load();
    pstAnswer->ulBytes = static_cast<uint32_t>(lCount);
    if (pstAnswer->ulBytes >= STUN_MSG_HEADER_LEN) {
        pstAnswer->ulWireOrder = STUN_DecodeReceivedHeader(gSTUN_pcTCPSockPktBuff);
    }
    return 1;
}

void STUN_CloseTcpExchange(void)
{
    ZAM_SOCKET sock = gSTUN_ulTCPSock;
    ZAM_CloseTcpSocket(sock, !ZAM_AwaitPeerClose(sock, STUN_TCP_CLOSE_WAIT_MS));
}
