/* Placeholder until the timer service lands: nothing is started. */
#include "platform/zam.h"

uint32_t ZAM_StartRelTimer(void *, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t)
{
    return 1;
}

uint32_t ZAM_StartRelTimerofGrp(uint32_t, uint16_t, uint32_t, uint32_t, uint32_t)
{
    return 1;
}
