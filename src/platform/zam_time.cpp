/* The library's one clock. Library time runs a settable factor faster than
 * real time; the anchor is moved on every change so the clock never jumps
 * backwards. */
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/zam.h"
#include "platform/zam_mutex.h"

namespace {
using RealClock = std::chrono::steady_clock;

ZAM_MUTEX            s_mtxClock;
uint32_t             s_ulScale STUN_GUARDED_BY(s_mtxClock) = 1;
RealClock::time_point s_tRealAnchor STUN_GUARDED_BY(s_mtxClock) = RealClock::now();
/* Library micros at the anchor. */
uint64_t             s_ullMicrosAnchor STUN_GUARDED_BY(s_mtxClock) = 0;
}

/* Library microseconds now; s_mtxClock held. */
static uint64_t ZAM_NowMicrosLocked(void) STUN_REQUIRES(s_mtxClock)
{
    auto real = std::chrono::duration_cast<std::chrono::microseconds>(
                    RealClock::now() - s_tRealAnchor).count();
    return s_ullMicrosAnchor + static_cast<uint64_t>(real) * s_ulScale;
}

void ZAM_SetTimeScale(uint32_t ulFactor) STUN_REQUIRES(!s_mtxClock)
{
    {
        ZAM_HOLD lock(s_mtxClock);
        s_ullMicrosAnchor = ZAM_NowMicrosLocked();
        s_tRealAnchor = RealClock::now();
        s_ulScale = ulFactor == 0 ? 1 : ulFactor;
    }
    /* Pending deadlines now lie nearer (or further) in real time. */
    ZAM_WakeTimerService();
}

uint32_t ZAM_GetTimeScale(void) STUN_REQUIRES(!s_mtxClock)
{
    ZAM_HOLD lock(s_mtxClock);
    return s_ulScale;
}

uint64_t ZAM_NowMs(void)
{
    return ZAM_NowMicros() / 1000;
}

uint64_t ZAM_NowMicros(void) STUN_REQUIRES(!s_mtxClock)
{
    ZAM_HOLD lock(s_mtxClock);
    return ZAM_NowMicrosLocked();
}

uint64_t ZAM_RealMicros(uint32_t ulMs) STUN_REQUIRES(!s_mtxClock)
{
    return static_cast<uint64_t>(ulMs) * 1000 / ZAM_GetTimeScale();
}

void ZAM_SleepMs(uint32_t ulMs) STUN_REQUIRES(!s_mtxClock)
{
    ZAM_AssertNoLockHeld("sleep");
    std::this_thread::sleep_for(std::chrono::microseconds(ZAM_RealMicros(ulMs)));
}
