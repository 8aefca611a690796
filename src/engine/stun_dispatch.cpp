/* Placeholder until dispatch lands. */
#include "engine/stun_engine.h"

void STUN_ProcessStunMessage(STUN_SOCKET_MSG *) {}
void STUN_ProcessBindingResponse(uint8_t *, const STUN_MSG_INFO *) {}
void STUN_ProcessBindingErrorResponse(uint8_t *, const STUN_MSG_INFO *) {}
void STUN_ResendBindingRequestWithNewUserName(STUN_FSM_NODE *) {}
