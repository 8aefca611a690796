// The platform layer of the simulation: the clock, sleeps, threads, the
// timer services and the random source, all on the scheduler. Same
// contracts as src/platform; only time is virtual.
#include <cstdio>
#include <map>
#include <set>
#include <mutex>

#include "engine/stun_engine.h"
#include "module/stun_context.h"
#include "platform/zam.h"
#include "sim_platform.h"
#include "sim_scheduler.h"
#include "sim_world.h"
#include <string>

namespace {
std::uint32_t s_scale = 1;
std::int32_t s_seed = 2;
std::map<std::uint16_t, std::uint32_t> s_nodeTimers;
std::map<std::uint32_t, std::uint32_t> s_namedTimers;
std::mutex s_mtxRecord;  // as the real service: the named records' guard
std::set<void *> s_blocks;  // of timers not yet expired
std::uint64_t s_clockBase = 0;
std::vector<sim::HeartbeatArm> s_heartbeatArms;
/* The simulation runs on one OS thread: the table lock's holder is the
 * frame that took it, and a wait with it held is a fault of the run. */
std::int32_t s_lockDepth = 0;
}

namespace sim {
std::uint32_t pending_node_timers(std::uint16_t index) {
  auto it = s_nodeTimers.find(index);
  return it == s_nodeTimers.end() ? 0 : it->second;
}
std::uint32_t pending_named_timers(std::uint32_t name) {
  auto it = s_namedTimers.find(name);
  return it == s_namedTimers.end() ? 0 : it->second;
}
void set_platform_seed(std::int32_t seed) { s_seed = seed; }
void set_clock_base(std::uint64_t micros) { s_clockBase = micros; }
const std::vector<HeartbeatArm>& heartbeat_arms() { return s_heartbeatArms; }
void reset_platform() {
  // A run may end with timers pending; their blocks go with it.
  for (void *p : s_blocks) ZAM_MemFree(p);
  s_blocks.clear();
  s_nodeTimers.clear();
  s_namedTimers.clear();
  s_heartbeatArms.clear();
  s_scale = 1;
}
}  // namespace sim

uint32_t ZAM_CreateThread(ZAM_THREAD_FN pfnEntry, void *pvArg)
{
    if (pfnEntry == nullptr) {
        return 0;
    }
    sim::World &w = sim::world();
    if (w.thread_creation_fails()) {
        ++w.threads_refused;
        sim::sched().trace("thread creation fails");
        return 0;
    }
    (void)sim::sched().create_thread(pfnEntry, pvArg);
    return 1;
}

/* The simulation never stops the library: its threads end with the run. */
void ZAM_JoinThreads(void) {}
uint32_t ZAM_GetThreadCount(void) { return 0; }
void ZAM_StopTimerService(void) {}
void ZAM_ClearTimerService(void) {}

void ZAM_NoteLockHeld(int32_t lDelta)
{
    s_lockDepth += lDelta;
}

uint32_t ZAM_LockHeld(void)
{
    return s_lockDepth > 0 ? 1 : 0;
}

void ZAM_AssertNoLockHeld(const char *pcWait)
{
    if (s_lockDepth <= 0) {
        return;
    }
    std::string what = std::string("table lock held across a ") + pcWait;
    sim::sched().trace(what);
    sim::world().lock_waits.push_back(what);
}

/* The scale only matters to real time; virtual time has none. */
void ZAM_SetTimeScale(uint32_t ulFactor) { s_scale = ulFactor == 0 ? 1 : ulFactor; }
uint32_t ZAM_GetTimeScale(void) { return s_scale; }
uint64_t ZAM_NowMs(void) { return (s_clockBase + sim::sched().now()) / sim::kMs; }
uint64_t ZAM_NowMicros(void) { return s_clockBase + sim::sched().now(); }
uint64_t ZAM_RealMicros(uint32_t ulMs) { return static_cast<uint64_t>(ulMs) * sim::kMs; }

void ZAM_SleepMs(uint32_t ulMs)
{
    ZAM_AssertNoLockHeld("sleep");
    sim::Scheduler &s = sim::sched();
    s.wait_until(s.now() + static_cast<sim::Micros>(ulMs) * sim::kMs);
}

void ZAM_StartSocketLibrary(void) {}

uint32_t ZAM_GetRandomSeed(int32_t *plSeed)
{
    *plSeed = s_seed;
    return 1;
}

uint32_t ZAM_GetTimeSeconds(void)
{
    return 1700000000u + static_cast<uint32_t>((s_clockBase + sim::sched().now()) / sim::kSec);
}

void ZAM_WakeTimerService(void) {}

/* Each start gives exactly one handler call after exactly its wait, and
 * nothing withdraws it; a block is allocated per start as the real service
 * does, so allocation failures behave alike. */
static void *ZAM_SimTimerBlock(void)
{
    void *pv = ZAM_MemAlloc(STUN_MODULE_PID, 1, 64);
    if (pv != nullptr) {
        s_blocks.insert(pv);
    }
    return pv;
}

static void ZAM_SimFreeTimerBlock(void *pv)
{
    s_blocks.erase(pv);
    ZAM_MemFree(pv);
}

uint32_t ZAM_StartRelTimer(void *pvHandle, uint32_t ulModule, uint32_t ulDuration,
                           uint32_t ulName, uint32_t ulParam, uint32_t ulMode,
                           uint32_t ulChain)
{
    (void)pvHandle;
    (void)ulModule;
    (void)ulMode;
    STUN_TIMER_MSG *pstRecord;
    if (ulName == STUN_TIMER_BINDING_TIME) {
        pstRecord = &gSTUN_stBindingTimeTimerMsg;
    } else if (ulName == STUN_TIMER_HEARTBEAT) {
        pstRecord = &gSTUN_stHeartBeatTimerMsg;
    } else {
        return 1;
    }
    void *pvBlock = ZAM_SimTimerBlock();
    if (pvBlock == nullptr) {
        return 1;
    }
    {
        std::lock_guard<std::mutex> lock(s_mtxRecord);
        pstRecord->ucTimerKind = 0;
        pstRecord->ulTimerName = ulName;
        pstRecord->ulTimerParam = ulParam;
        pstRecord->ulTimerChain = ulChain;
    }
    ++s_namedTimers[ulName];
    sim::Scheduler &s = sim::sched();
    if (ulName == STUN_TIMER_HEARTBEAT) {
        s_heartbeatArms.push_back({s.now(), s.now() + static_cast<sim::Micros>(ulDuration) * sim::kMs, ulChain});
    }
    char what[64];
    std::snprintf(what, sizeof what, "timer %u expires (param %u)", ulName, ulParam);
    s.at(s.now() + static_cast<sim::Micros>(ulDuration) * sim::kMs, sim::kTimerPool, what,
         [pvBlock, ulName, ulParam, ulChain] {
             --s_namedTimers[ulName];
             /* Each expiry delivers its own start. */
             STUN_TIMER_MSG stMsg;
             stMsg.ucTimerKind = 0;
             stMsg.ulTimerName = ulName;
             stMsg.ulTimerParam = ulParam;
             stMsg.ulTimerChain = ulChain;
             ZAM_RunNamedTimerEntry(&stMsg);
             ZAM_SimFreeTimerBlock(pvBlock);
         });
    return 0;
}

uint32_t ZAM_StartRelTimerofGrp(uint32_t ulGroup, uint16_t usIndex, uint32_t ulDuration,
                                uint32_t ulKind, uint32_t ulMode, uint32_t ulChain)
{
    (void)ulGroup;
    (void)ulMode;
    void *pvBlock = ZAM_SimTimerBlock();
    if (pvBlock == nullptr) {
        return 1;
    }
    ++s_nodeTimers[usIndex];
    sim::Scheduler &s = sim::sched();
    char what[64];
    std::snprintf(what, sizeof what, "node %u timer expires (kind %u)", usIndex, ulKind);
    s.at(s.now() + static_cast<sim::Micros>(ulDuration) * sim::kMs, sim::kTimerPool, what,
         [pvBlock, usIndex, ulKind, ulChain] {
             --s_nodeTimers[usIndex];
             ZAM_RunGroupTimerEntry(usIndex, ulKind, ulChain);
             ZAM_SimFreeTimerBlock(pvBlock);
         });
    return 0;
}
