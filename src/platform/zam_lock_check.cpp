/* Whether this thread holds the module's table lock, for the calls that
 * wait: a wait under the lock would stall every other task of the library. */
#include <cstdio>
#include <cstdlib>

#include "platform/zam.h"

namespace {
thread_local int32_t t_lLockDepth = 0;
}

void ZAM_NoteLockHeld(int32_t lDelta)
{
    t_lLockDepth += lDelta;
}

uint32_t ZAM_LockHeld(void)
{
    return t_lLockDepth > 0 ? 1 : 0;
}

void ZAM_AssertNoLockHeld(const char *pcWait)
{
    if (t_lLockDepth <= 0) {
        return;
    }
    ZAM_LogF(ZAM_LOG_CRITICAL, "ZAM_AssertNoLockHeld", __LINE__, "table lock held across a %s",
             pcWait);
#if defined(STUNC_LOCK_ASSERT)
    std::fprintf(stderr, "stunc: table lock held across a %s\n", pcWait);
    std::abort();
#endif
}

