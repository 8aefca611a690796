/* Placeholder until request transmission lands. */
#include "engine/stun_engine.h"

void STUN_SendBindingRequest(uint16_t, uint32_t, uint16_t) {}
void STUN_SendRequestWithUserNameAndMI(STUN_FSM_NODE *, uint16_t, uint32_t, uint16_t) {}
void STUN_SendRequestToChangedAddress(STUN_FSM_NODE *, uint16_t, uint32_t) {}
