/* The library's one clock. Library time runs a settable factor faster than
 * real time; the anchor is moved on every change so the clock never jumps
 * backwards. */
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/zam.h"

namespace {
using RealClock = std::chrono::steady_clock;

std::mutex           s_mtxClock;
uint32_t             s_ulScale = 1;
RealClock::time_point s_tRealAnchor = RealClock::now();
uint64_t             s_ullMicrosAnchor = 0;   /* library micros at the anchor */
}

/* Library microseconds now; s_mtxClock held. */
static uint64_t ZAM_NowMicrosLocked(void)
{
    auto real = std::chrono::duration_cast<std::chrono::microseconds>(
                    RealClock::now() - s_tRealAnchor).count();
    return s_ullMicrosAnchor + static_cast<uint64_t>(real) * s_ulScale;
}

void ZAM_SetTimeScale(uint32_t ulFactor)
{
    {
        std::lock_guard<std::mutex> lock(s_mtxClock);
        s_ullMicrosAnchor = ZAM_NowMicrosLocked();
        s_tRealAnchor = RealClock::now();
        s_ulScale = ulFactor == 0 ? 1 : ulFactor;
    }
    /* Pending deadlines now lie nearer (or further) in real time. */
    ZAM_WakeTimerService();
}

uint32_t ZAM_GetTimeScale(void)
{
    std::lock_guard<std::mutex> lock(s_mtxClock);
    return s_ulScale;
}

uint64_t ZAM_NowMs(void)
{
    return ZAM_NowMicros() / 1000;
}

uint64_t ZAM_NowMicros(void)
{
    std::lock_guard<std::mutex> lock(s_mtxClock);
    return ZAM_NowMicrosLocked();
}

uint64_t ZAM_RealMicros(uint32_t ulMs)
{
    return static_cast<uint64_t>(ulMs) * 1000 / ZAM_GetTimeScale();
}

void ZAM_SleepMs(uint32_t ulMs)
{
    ZAM_AssertNoLockHeld("sleep");
    std::this_thread::sleep_for(std::chrono::microseconds(ZAM_RealMicros(ulMs)));
}
