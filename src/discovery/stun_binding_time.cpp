/* Placeholder until binding lifetime discovery lands. */
#include "discovery/stun_discovery.h"

uint16_t STUN_ProcessFindBindingTime(uint8_t *, const STUN_MSG_INFO *, STUN_FSM_NODE *, uint32_t)
{
    return 1;
}
void STUN_ProcessBindingTimeTimeout(STUN_FSM_NODE *, uint16_t) {}
void STUN_SendBindingTimeProbe(uint32_t) {}
