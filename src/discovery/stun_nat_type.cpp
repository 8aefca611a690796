/* Placeholder until NAT type discovery lands. */
#include "discovery/stun_discovery.h"

uint32_t STUN_SendInitialRequests(void) { return 0; }
uint16_t STUN_ProcessFindNatType(uint8_t *, const STUN_MSG_INFO *, STUN_FSM_NODE *, uint16_t)
{
    return 1;
}
uint32_t STUN_GetNatType(uint32_t, uint32_t *) { return 1; }
