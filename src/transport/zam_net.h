/* The socket calls of the platform, as the transport uses them: IPv4 only,
 * addresses in network order, ports in host order. The only place that
 * knows Winsock from POSIX sockets. */
#ifndef ZAM_NET_H
#define ZAM_NET_H

#include <cstdint>

#include "platform/zam_socket.h"

/* What socket() gives back on failure (INVALID_SOCKET on Windows). */
#define ZAM_INVALID_SOCKET  (static_cast<ZAM_SOCKET>(-1))

/* IPv4 datagram socket, default protocol. */
ZAM_SOCKET ZAM_OpenUdpSocket(void);
/* IPv4 raw socket for whole IPv4/UDP packets; it only sends (on Linux it
 * is of protocol "raw" and receives nothing). */
ZAM_SOCKET ZAM_OpenRawUdpSocket(void);
void       ZAM_CloseSocket(ZAM_SOCKET sock);
/* Error code of the last failed socket call of this thread. */
int        ZAM_GetSocketError(void);

/* What kind of failure a socket error code is. */
#define ZAM_NET_ERR_OTHER       0
#define ZAM_NET_ERR_IN_USE      1   /* the address and port are held */
#define ZAM_NET_ERR_NO_ADDRESS  2   /* the address is not this host's */
#define ZAM_NET_ERR_DENIED      3   /* no right to it */
#define ZAM_NET_ERR_NO_MEMORY   4   /* no memory, buffers or descriptors */
int         ZAM_ClassifySocketError(int iError);
/* The system's text for a socket error code, in pcBuffer or a constant. */
const char *ZAM_SocketErrorText(int iError, char *pcBuffer, uint32_t ulSize);

/* 127.0.0.1, network order. */
#define ZAM_LOOPBACK_IP  ZAM_HostToNet32(0x7F000001u)
uint32_t ZAM_HostToNet32(uint32_t ulValue);

/* 0 when set. */
int ZAM_SetReuseAddr(ZAM_SOCKET sock);

int ZAM_SetHeaderInclusion(ZAM_SOCKET sock);
/* 0 when bound. */
int ZAM_BindIPv4(ZAM_SOCKET sock, uint32_t ulIP, uint16_t usPort);

/* One datagram; the bytes sent, or -1. */
int32_t ZAM_SendToIPv4(ZAM_SOCKET sock, const uint8_t *pucData, uint32_t ulLength,
                       uint32_t ulDestIP, uint16_t usDestPort);
/* One datagram of at most ulCapacity bytes; the byte count, or -1. The
 * sender is 0:0 when the receive failed. */
int32_t ZAM_RecvFromIPv4(ZAM_SOCKET sock, uint8_t *pucBuffer, uint32_t ulCapacity,
                         uint32_t *pulSrcIP, uint16_t *pusSrcPort);

/* One datagram of a batch: where it goes or was received into, its byte
 * count (-1: the receive failed) and its peer. */
typedef struct ZAM_DGRAM_SLOT {
    uint8_t *pucData;
    uint32_t ulCapacity;   /* receive: room in pucData */
    int32_t  lCount;       /* receive: bytes received; send: bytes to send */
    uint32_t ulIP;         /* network order */
    uint16_t usPort;       /* host order */
} ZAM_DGRAM_SLOT;

/* Receives what is queued, up to ulSlots datagrams, without waiting
 * (recvmmsg where the platform has it). The number of slots filled: 0 when
 * nothing was queued; a failed receive fills one slot with -1 and ends the
 * batch. The socket itself stays blocking for its other users. */
uint32_t ZAM_RecvBatchIPv4(ZAM_SOCKET sock, ZAM_DGRAM_SLOT *pstSlots, uint32_t ulSlots);
/* Sends the datagrams in order, in one call where the platform allows
 * (sendmmsg). The number sent whole before the first that failed. */
uint32_t ZAM_SendBatchIPv4(ZAM_SOCKET sock, const ZAM_DGRAM_SLOT *pstSlots, uint32_t ulSlots);

/* Waits at most ullMicros real microseconds until one of the usCount
 * sockets (at most 32) is readable. Bit i of *pulReadable is set for each
 * readable socket; 0 on timeout or failure. */
uint32_t ZAM_WaitReadable(const ZAM_SOCKET *pstSocks, uint16_t usCount, uint64_t ullMicros,
                          uint32_t *pulReadable);

#endif /* ZAM_NET_H */
