/* Placeholder until datagram sending lands. */
#include "transport/stun_transport.h"

uint32_t STUN_SendUDPDataFromDefaultAddr(uint32_t, uint16_t, ZAM_SOCKET, uint8_t *) { return 0; }
uint32_t STUN_SendDataWithFromPort(uint16_t, uint32_t, uint16_t, uint8_t *) { return 0; }
