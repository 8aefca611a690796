/* Placeholder until mapped addresses land. */
#include "discovery/stun_discovery.h"

uint16_t STUN_ProcessExternalIPResponse(uint8_t *, const STUN_MSG_INFO *, STUN_FSM_NODE *)
{
    return 1;
}
uint32_t STUN_GetMappedIPAttr(uint32_t, uint32_t, const uint16_t *, STUN_EXT_ADDR_ENTRY *)
{
    return 1;
}
