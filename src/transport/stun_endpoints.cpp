/* Placeholder until the endpoints land: start-up reports no sockets. */
#include "transport/stun_transport.h"

uint32_t STUN_InitUDPSocket(void) { return 0; }
void STUN_RcvUDPData(void) {}
void STUN_SendSelfMessage(uint8_t *, int32_t, uint32_t, uint16_t) {}
