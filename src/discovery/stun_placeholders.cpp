/* Placeholders until the discovery procedures land. */
#include "discovery/stun_discovery.h"
#include "module/stun_context.h"

// Each function returns at once, sending nothing, changing no node and writing no output; only the
// constant results tell callers anything.
uint32_t STUN_SendInitialRequests(void) { return 0; }
uint16_t STUN_ProcessFindNatType(uint8_t *, const STUN_MSG_INFO *, STUN_FSM_NODE *, uint16_t)
{
    // STUN_ProcessBindingResponse logs a nonzero result from its procedure entries as a failure,
    // so 1 does not mean success here.
    return 1;
}
uint16_t STUN_ProcessFindBindingTime(uint8_t *, const STUN_MSG_INFO *, STUN_FSM_NODE *, uint32_t)
{
    return 1;
}
uint16_t STUN_ProcessExternalIPResponse(uint8_t *, const STUN_MSG_INFO *, STUN_FSM_NODE *)
{
    return 1;
}
void STUN_ProcessBindingTimeTimeout(STUN_FSM_NODE *, uint16_t) {}
void STUN_SendBindingTimeProbe(uint32_t) {}
void STUN_SendHeartBeatRequest(void) {}
void STUN_ProcessSharedSecretRequest(void) {}

// The caller's output variable keeps whatever it held before the call.
uint32_t STUN_GetNatType(uint32_t, uint32_t *) { return 1; }
uint32_t STUN_GetMappedIPAttr(uint32_t, uint32_t, const uint16_t *, STUN_EXT_ADDR_ENTRY *)
{
    return 1;
}
