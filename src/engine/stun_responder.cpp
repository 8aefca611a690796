/* Placeholder until the responder lands. */
#include "engine/stun_engine.h"

void STUN_ProcessBindingRequest(STUN_SOCKET_MSG *) {}
