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

void ZAM_RunNamedTimerEntry(STUN_TIMER_MSG *pstMsg)
{
    const ZAM_TIMER_ENTRIES *pstEntries = s_pstEntries.load();
    if (pstEntries != nullptr) {
        pstEntries->pfnNamed(pstMsg);
    }
}

void ZAM_RunGroupTimerEntry(uint16_t usIndex, uint32_t ulKind, uint32_t ulChain)
{
    const ZAM_TIMER_ENTRIES *pstEntries = s_pstEntries.load();
    if (pstEntries != nullptr) {
        pstEntries->pfnGroup(usIndex, ulKind, ulChain);
    }
}
