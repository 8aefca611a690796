/* Sockets of the library's own for a behaviour run: each on a port of its
 * own, so that what the run sends opens nothing on the main port's binding
 * that the NAT type depends on. */
#ifndef STUN_PROBE_SOCKETS_H
#define STUN_PROBE_SOCKETS_H

#include <cstdint>

#include "module/stun_context.h"
#include "module/stun_types.h"
#include "platform/zam_socket.h"

/* A UDP socket on ulLocalIP:usPort. False when the port is taken or no
 * socket could be had. */
bool     STUN_OpenProbeSocket(uint32_t ulLocalIP, uint16_t usPort, ZAM_SOCKET *pSock);
void     STUN_CloseProbeSocket(ZAM_SOCKET sock);
/* The receive task reads the run's sockets beside the endpoints and hands
 * each datagram to the dispatcher, marked with the index of its socket in
 * the set. */
#define STUN_PROBE_WATCH_MAX 8u
/* One set at a time; false when one is watched already or usCount is out
 * of range. */
bool     STUN_WatchProbeSockets(const ZAM_SOCKET *pSock, uint16_t usCount);
/* Returns once the receive task reads the set no more: its sockets may be
 * closed then. */
void     STUN_UnwatchProbeSockets(void);

/* For the receive task: a round begins with the endpoints and the watched
 * sockets after them in pSet (room for the endpoints and
 * STUN_PROBE_WATCH_MAX), and their count. Every begun round is ended, also
 * when the wait unwinds. */
uint16_t STUN_BeginReceiveRound(const ZAM_SOCKET *pEndpoints, uint16_t usEndpoints,
                                ZAM_SOCKET *pSet);
void     STUN_EndReceiveRound(void);
/* Hands what socket ulSock of the round's watched set holds on. */
void     STUN_DrainProbeSocket(ZAM_SOCKET sock, uint32_t ulSock)
    STUN_REQUIRES(!gSTUN_mtxFSM);

#endif /* STUN_PROBE_SOCKETS_H */
