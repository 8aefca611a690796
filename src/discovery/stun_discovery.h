/* The discovery procedures built on the engine: NAT type, binding lifetime,
 * mapped addresses of application ports, heartbeat and shared secret. */
#ifndef STUN_DISCOVERY_H
#define STUN_DISCOVERY_H

#include <cstdint>

#include "module/stun_types.h"

/* Test I, the first lifetime request and the heartbeat timer. */
uint32_t STUN_SendInitialRequests(void);
/* Response handlers; 0 when handled. */
uint16_t STUN_ProcessFindNatType(uint8_t *pucMsg, const STUN_MSG_INFO *pstInfo,
                                 STUN_FSM_NODE *pstNode, uint16_t usIndex);
uint16_t STUN_ProcessFindBindingTime(uint8_t *pucMsg, const STUN_MSG_INFO *pstInfo,
                                     STUN_FSM_NODE *pstNode, uint32_t ulIndex);
uint16_t STUN_ProcessExternalIPResponse(uint8_t *pucMsg, const STUN_MSG_INFO *pstInfo,
                                        STUN_FSM_NODE *pstNode);
/* Final timeout of a binding-lifetime node (states 12 and 14). */
void     STUN_ProcessBindingTimeTimeout(STUN_FSM_NODE *pstNode, uint16_t usIndex);
/* Timer 5001 and 5002 activities. */
void     STUN_SendBindingTimeProbe(uint32_t ulParam);
void     STUN_SendHeartBeatRequest(void);
/* Fetches credentials over TCP and resends the nodes that wait for them. */
void     STUN_ProcessSharedSecretRequest(void);

#endif /* STUN_DISCOVERY_H */
