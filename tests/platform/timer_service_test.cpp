// The timer services: one scheduler and a fixed handler pool behind
// ZAM_StartRelTimer and ZAM_StartRelTimerofGrp.
//
// This executable defines the two expiry handlers itself, so the library's
// own ones are not linked in: each expiry is recorded here with the thread
// and the library time it ran at.
#include <gtest/gtest.h>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <tlhelp32.h>
#else
#include <dirent.h>
#endif

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/stun_engine.h"
#include "module/stun_context.h"
#include "platform/zam.h"

namespace {

struct Expiry {
    bool named;
    uint32_t name;    // named timers
    uint32_t param;   // named timers
    uint16_t index;   // per-transaction timers
    uint32_t kind;    // per-transaction timers
    uint32_t chain;
    std::thread::id thread;
    uint64_t nowMs;
    uint64_t nowMicros;
};

// Per-transaction expiries of this kind hold their pool thread until released.
constexpr uint32_t kBlockKind = 99;

// Never destroyed: a pool thread may still hold it while the process exits.
struct Recorder {
    std::mutex mtx;
    std::condition_variable cv;
    std::vector<Expiry> expiries;
    int blocked = 0;
    bool release = false;
};
Recorder &rec = *new Recorder;

void Record(const Expiry &e)
{
    std::lock_guard<std::mutex> lock(rec.mtx);
    rec.expiries.push_back(e);
    rec.cv.notify_all();
}

// The test stands where start-up puts the engine: it takes the expiries.
void NamedExpiry(STUN_TIMER_MSG *pstMsg)
{
    Record({true, pstMsg->ulTimerName, pstMsg->ulTimerParam, 0, 0, pstMsg->ulTimerChain,
            std::this_thread::get_id(), ZAM_NowMs(), ZAM_NowMicros()});
}

void GroupExpiry(uint16_t usIndex, uint32_t ulKind, uint32_t ulChain)
{
    if (ulKind == kBlockKind) {
        std::unique_lock<std::mutex> lock(rec.mtx);
        ++rec.blocked;
        rec.cv.notify_all();
        rec.cv.wait(lock, [] { return rec.release; });
        return;
    }
    Record({false, 0, 0, usIndex, ulKind, ulChain, std::this_thread::get_id(), ZAM_NowMs(),
            ZAM_NowMicros()});
}

const ZAM_TIMER_ENTRIES kEntries = {NamedExpiry, GroupExpiry};

// A generous real-time bound so a broken service fails instead of hanging.
constexpr auto kPatience = std::chrono::seconds(20);

std::vector<Expiry> WaitForExpiries(size_t count)
{
    std::unique_lock<std::mutex> lock(rec.mtx);
    rec.cv.wait_for(lock, kPatience, [&] { return rec.expiries.size() >= count; });
    return rec.expiries;
}

std::vector<Expiry> Expiries()
{
    std::lock_guard<std::mutex> lock(rec.mtx);
    return rec.expiries;
}

// Threads of this process. A thread made and joined first lets a sanitizer
// start its own helper thread before anything is counted.
int ThreadCount()
{
    static const bool warmed = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)warmed;
    int count = 0;
#if defined(_WIN32)
    // Windows has no /proc: the system's thread list, this process's entries.
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return -1;
    }
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) {
            ++count;
        }
    }
    CloseHandle(snapshot);
#else
    DIR *dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return -1;
    }
    while (dirent *ent = readdir(dir)) {
        if (ent->d_name[0] != '.') {
            ++count;
        }
    }
    closedir(dir);
#endif
    return count;
}

// Waits until the handler of the last expiry has returned and freed its block.
void WaitForLiveAllocs(uint32_t expected)
{
    auto until = std::chrono::steady_clock::now() + kPatience;
    while (ZAM_GetLiveAllocCount() != expected && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Lets some library time pass in which nothing further may expire.
void Settle(uint32_t libraryMs)
{
    ZAM_SleepMs(libraryMs);
}

// Each case begins with no service running, no timer pending and nothing
// recorded: the service is stopped the way a stop of the library does it.
class TimerServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        StopService();
        ZAM_SetTimerEntries(&kEntries);
        ZAM_SetTimeScale(100);
    }
    void TearDown() override
    {
        StopService();
        ZAM_SetAllocFailAt(0);
        ZAM_SetTimeScale(1);
    }

private:
    static void StopService()
    {
        {
            std::lock_guard<std::mutex> lock(rec.mtx);
            rec.release = true;
            rec.cv.notify_all();
        }
        ZAM_StopTimerService();
        ZAM_JoinThreads();
        ZAM_ClearTimerService();
        std::lock_guard<std::mutex> lock(rec.mtx);
        rec.expiries.clear();
        rec.blocked = 0;
        rec.release = false;
    }
};

// Waits are checked in microseconds, finer than the milliseconds the
// service counts in, so a deadline rounded down shows as an early expiry.
TEST_F(TimerServiceTest, EachStartExpiresOnceAfterItsWaitOnAnotherThread)
{
    const uint32_t baseline = ZAM_GetLiveAllocCount();
    const std::vector<uint32_t> durations = {0, 700, 100, 1500, 300, 300, 50, 1000};
    std::vector<uint64_t> startedAt;
    for (size_t i = 0; i < durations.size(); ++i) {
        startedAt.push_back(ZAM_NowMicros());
        ASSERT_EQ(0u, ZAM_StartRelTimerofGrp(0, static_cast<uint16_t>(i), durations[i], 1, 0,
                                             1000u + static_cast<uint32_t>(i)));
    }
    const uint64_t namedStart = ZAM_NowMicros();
    ASSERT_EQ(0u, ZAM_StartRelTimer(nullptr, STUN_MODULE_PID, 400, STUN_TIMER_HEARTBEAT, 14, 0, 77));

    const size_t total = durations.size() + 1;
    ASSERT_EQ(total, WaitForExpiries(total).size());
    Settle(3000);
    const std::vector<Expiry> got = Expiries();
    ASSERT_EQ(total, got.size()) << "a start expired more than once";

    std::vector<int> seen(durations.size(), 0);
    for (const Expiry &e : got) {
        EXPECT_NE(std::this_thread::get_id(), e.thread);
        if (e.named) {
            EXPECT_EQ(STUN_TIMER_HEARTBEAT, e.name);
            EXPECT_EQ(14u, e.param);
            EXPECT_EQ(77u, e.chain);
            EXPECT_GE(e.nowMicros, namedStart + 400 * 1000);
            continue;
        }
        ASSERT_LT(e.index, durations.size());
        EXPECT_EQ(1u, e.kind);
        EXPECT_EQ(1000u + e.index, e.chain) << "timer " << e.index;
        ++seen[e.index];
        EXPECT_GE(e.nowMicros, startedAt[e.index] + durations[e.index] * 1000ull)
            << "timer " << e.index;
    }
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(1, seen[i]) << "timer " << i;
    }
    WaitForLiveAllocs(baseline);
    EXPECT_EQ(baseline, ZAM_GetLiveAllocCount()) << "blocks not freed after their handlers";
}

TEST_F(TimerServiceTest, HundredPendingTimersUseNoMoreThreadsThanOne)
{
    const int before = ThreadCount();
    ASSERT_EQ(0u, ZAM_StartRelTimerofGrp(0, 0, 1000000, 1, 0, 0));
    const int withOne = ThreadCount();
    EXPECT_GT(withOne, before) << "the service starts its threads with the first timer";
    for (uint16_t i = 1; i < 100; ++i) {
        ASSERT_EQ(0u, ZAM_StartRelTimerofGrp(0, i, 1000000 + i, 1, 0, 0));
    }
    ASSERT_EQ(0u, ZAM_StartRelTimer(nullptr, STUN_MODULE_PID, 1000000, STUN_TIMER_HEARTBEAT, 0, 0, 0));
    EXPECT_EQ(withOne, ThreadCount());
    EXPECT_TRUE(Expiries().empty());
}

TEST_F(TimerServiceTest, EqualDeadlinesExpireInStartOrder)
{
    // Hold all but one pool thread, so the expiries below run one at a time
    // in the order the service hands them out.
    const int before = ThreadCount();
    ASSERT_EQ(0u, ZAM_StartRelTimerofGrp(0, 99, 1000000, 1, 0, 0));   // starts the service
    const int poolSize = ThreadCount() - before - 1;                // less the scheduler
    ASSERT_GE(poolSize, 1);
    for (int i = 0; i < poolSize - 1; ++i) {
        ASSERT_EQ(0u, ZAM_StartRelTimerofGrp(0, 0, 0, kBlockKind, 0, 0));
    }
    {
        std::unique_lock<std::mutex> lock(rec.mtx);
        ASSERT_TRUE(rec.cv.wait_for(lock, kPatience, [&] { return rec.blocked == poolSize - 1; }));
    }

    // Equal deadlines need every start within one library millisecond: at
    // the real pace, begin right after the clock ticks and check that it did
    // not tick again. A round that misses is simply left to expire.
    ZAM_SetTimeScale(1);
    const uint16_t count = 8;
    const uint32_t wait = 200;
    int round = -1;
    uint64_t deadline = 0;
    for (int r = 0; r < 20 && round < 0; ++r) {
        const uint64_t last = ZAM_NowMs();
        while (ZAM_NowMs() == last) {
        }
        const uint64_t tick = ZAM_NowMs();
        for (uint16_t i = 0; i < count; ++i) {
            ASSERT_EQ(0u, ZAM_StartRelTimerofGrp(0, static_cast<uint16_t>(r * 16 + i), wait, 1, 0, 0));
        }
        if (ZAM_NowMs() == tick) {
            round = r;
            deadline = tick + wait;
        }
    }
    ASSERT_GE(round, 0) << "no round of starts fitted into one millisecond";

    std::vector<Expiry> got = WaitForExpiries(static_cast<size_t>(round + 1) * count);
    std::vector<uint16_t> order;
    for (const Expiry &e : got) {
        if (e.index / 16 == round) {
            order.push_back(static_cast<uint16_t>(e.index % 16));
            EXPECT_GE(e.nowMs, deadline);
        }
    }
    ASSERT_EQ(count, order.size());
    for (uint16_t i = 0; i < count; ++i) {
        EXPECT_EQ(i, order[i]);
    }
}

TEST_F(TimerServiceTest, NamedTimerRefusesOtherNamesAndStartsNothing)
{
    const uint32_t baseline = ZAM_GetLiveAllocCount();
    const int threads = ThreadCount();
    ASSERT_GT(threads, 0);
    const STUN_TIMER_MSG probe = gSTUN_stBindingTimeTimerMsg;
    const STUN_TIMER_MSG beat = gSTUN_stHeartBeatTimerMsg;
    for (uint32_t name : {0u, 1u, 5000u, 5003u, 0xFFFFFFFFu}) {
        EXPECT_EQ(1u, ZAM_StartRelTimer(nullptr, STUN_MODULE_PID, 0, name, 7, 0, 0)) << name;
    }
    EXPECT_EQ(baseline, ZAM_GetLiveAllocCount());
    EXPECT_EQ(threads, ThreadCount());
    EXPECT_EQ(0, std::memcmp(&probe, &gSTUN_stBindingTimeTimerMsg, sizeof probe));
    EXPECT_EQ(0, std::memcmp(&beat, &gSTUN_stHeartBeatTimerMsg, sizeof beat));
    Settle(500);
    EXPECT_TRUE(Expiries().empty());
}

// Two pending starts of one name: each expiry delivers what its own start
// gave, so an earlier one is told apart from a later one.
TEST_F(TimerServiceTest, PendingTimersOfOneNameEachDeliverTheirOwnStart)
{
    const uint32_t p1 = (30u << 16) | 4u;
    const uint32_t p2 = (22u << 16) | 9u;
    ASSERT_EQ(0u, ZAM_StartRelTimer(nullptr, STUN_MODULE_PID, 5000, STUN_TIMER_BINDING_TIME, p1, 0,
                                    11));
    ASSERT_EQ(0u, ZAM_StartRelTimer(nullptr, STUN_MODULE_PID, 6000, STUN_TIMER_BINDING_TIME, p2, 0,
                                    12));
    const std::vector<Expiry> got = WaitForExpiries(2);
    ASSERT_EQ(2u, got.size());
    for (const Expiry &e : got) {
        EXPECT_TRUE(e.named);
        EXPECT_EQ(STUN_TIMER_BINDING_TIME, e.name);
    }
    EXPECT_EQ(p1, got[0].param);
    EXPECT_EQ(11u, got[0].chain);
    EXPECT_EQ(p2, got[1].param);
    EXPECT_EQ(12u, got[1].chain);
    // The record shows the latest start.
    EXPECT_EQ(p2, +gSTUN_stBindingTimeTimerMsg.ulTimerParam);
}

TEST_F(TimerServiceTest, AllocationFailureRefusesTheStart)
{
    const uint32_t baseline = ZAM_GetLiveAllocCount();
    const STUN_TIMER_MSG probe = gSTUN_stBindingTimeTimerMsg;

    ZAM_SetAllocFailAt(1);
    EXPECT_EQ(1u, ZAM_StartRelTimerofGrp(0, 3, 0, 1, 0, 0));
    ZAM_SetAllocFailAt(1);
    EXPECT_EQ(1u, ZAM_StartRelTimer(nullptr, STUN_MODULE_PID, 0, STUN_TIMER_BINDING_TIME, 77, 0, 0));
    ZAM_SetAllocFailAt(0);
    EXPECT_EQ(baseline, ZAM_GetLiveAllocCount());
    EXPECT_EQ(0, std::memcmp(&probe, &gSTUN_stBindingTimeTimerMsg, sizeof probe))
        << "a refused start must not overwrite the record";

    // The service works afterwards, and only the accepted start expires.
    ASSERT_EQ(0u, ZAM_StartRelTimerofGrp(0, 8, 200, 1, 0, 0));
    ASSERT_EQ(1u, WaitForExpiries(1).size());
    Settle(500);
    const std::vector<Expiry> got = Expiries();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(8u, got[0].index);
}

}  // namespace

namespace {

// A faster clock brings pending deadlines nearer in real time: the sleeping
// scheduler must notice at once rather than at the deadline it slept for.
class TimerService : public TimerServiceTest {};

TEST_F(TimerService, FasterClockBringsPendingDeadlinesNearer)
{
    ZAM_SetTimeScale(1);
    ASSERT_EQ(ZAM_StartRelTimerofGrp(0, 7, 600000, 1, 0, 0), 0u);   // ten minutes
    std::this_thread::sleep_for(std::chrono::milliseconds(50));   // the scheduler sleeps
    ZAM_SetTimeScale(100000);                                     // ten minutes last 6 ms
    std::vector<Expiry> seen = WaitForExpiries(1);
    ASSERT_EQ(seen.size(), 1u) << "still asleep on the old scale";
    EXPECT_EQ(seen[0].index, 7);
    EXPECT_GE(seen[0].nowMs, 600000u);
}

}  // namespace
