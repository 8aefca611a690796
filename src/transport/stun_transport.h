/* Network transport: the library's UDP endpoints and receive task, datagram
 * sending from chosen local ports, and raw IPv4/UDP packets. */
#ifndef STUN_TRANSPORT_H
#define STUN_TRANSPORT_H

#include <cstdint>

#include "module/stun_types.h"
#include "platform/zam_socket.h"

/* Raw socket, both endpoints and the receive task. 1 when all are in place. */
uint32_t STUN_InitUDPSocket(void);
/* Body of the receive task; never returns. */
void     STUN_RcvUDPData(void);
/* Wraps one received datagram (count: the receive call's result) from the
 * given sender and dispatches it. */
void     STUN_SendSelfMessage(uint8_t *pucBuffer, int32_t lCount, uint32_t ulSrcIP,
                              uint16_t usSrcPort);

/* 1 when the whole message was sent. Both rewrite the header for the wire. */
uint32_t STUN_SendUDPDataFromDefaultAddr(uint32_t ulDestIP, uint16_t usDestPort,
                                         ZAM_SOCKET sock, uint8_t *pucMsg);
uint32_t STUN_SendDataWithFromPort(uint16_t usFromPort, uint32_t ulDestIP,
                                   uint16_t usDestPort, uint8_t *pucMsg);

/* Raw packets: 0 when sent, 1 when the send failed. */
uint32_t STUN_SendRawHeartBeat(uint8_t *pucMsg, uint32_t ulLength, uint32_t ulSrcIP,
                               uint16_t usSrcPort);

#endif /* STUN_TRANSPORT_H */
