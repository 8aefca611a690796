/* Placeholder until the timer handlers land. */
#include "engine/stun_engine.h"

void STUN_HandleTimerMessage(STUN_TIMER_MSG *) {}
void STUN_HandleGrpTimerMessage(uint16_t, uint32_t) {}
