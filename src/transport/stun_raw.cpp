/* Placeholder until raw packets land. */
#include "transport/stun_transport.h"

uint32_t STUN_SendRawHeartBeat(uint8_t *, uint32_t, uint32_t, uint16_t) { return 1; }
