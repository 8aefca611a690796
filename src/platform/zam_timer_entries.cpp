/* What the timer services share with whoever runs them: the entry points
 * expiries go to and the record of each name's latest start. */
#include <atomic>

#include "platform/zam.h"

STUN_TIMER_MSG gSTUN_stBindingTimeTimerMsg = {};
STUN_TIMER_MSG gSTUN_stHeartBeatTimerMsg = {};

namespace {
std::atomic<const ZAM_TIMER_ENTRIES *> s_pstEntries{nullptr};
}

void ZAM_SetTimerEntries(const ZAM_TIMER_ENTRIES *pstEntries)
{
    s_pstEntries.store(pstEntries);
}

const ZAM_TIMER_ENTRIES *ZAM_GetTimerEntries(void)
{
    return s_pstEntries.load();
}
