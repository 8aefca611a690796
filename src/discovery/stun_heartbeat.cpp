/* Placeholder until the heartbeat lands. */
#include "discovery/stun_discovery.h"

void STUN_SendHeartBeatRequest(void) {}
