/* Sockets of the library's own for a behaviour run: each on a port of its
 * own, so that what the run sends opens nothing on the main port's binding
 * that the NAT type depends on. */
#ifndef STUN_PROBE_SOCKETS_H
#define STUN_PROBE_SOCKETS_H

#include <cstdint>

#include "module/stun_types.h"
#include "platform/zam_socket.h"

/* A UDP socket on ulLocalIP:usPort. False when the port is taken or no
 * socket could be had. */
bool     STUN_OpenProbeSocket(uint32_t ulLocalIP, uint16_t usPort, ZAM_SOCKET *pSock);
void     STUN_CloseProbeSocket(ZAM_SOCKET sock);
/* Waits at most ulMs for one of the sockets (at most 32) to be readable;
 * bit i of the result set for each readable one. */
uint32_t STUN_WaitProbeSockets(const ZAM_SOCKET *pSock, uint16_t usCount, uint32_t ulMs);
/* One queued datagram, without waiting: its byte count (0 when none) and
 * its sender. */
uint32_t STUN_ReadProbeSocket(ZAM_SOCKET sock, uint8_t *pucBuf, uint32_t ulCapacity,
                              uint32_t *pulSrcIP, uint16_t *pusSrcPort);

#endif /* STUN_PROBE_SOCKETS_H */
