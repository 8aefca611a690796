/* Placeholder until the shared-secret exchange lands. */
#include "discovery/stun_discovery.h"

void STUN_ProcessSharedSecretRequest(void) {}
