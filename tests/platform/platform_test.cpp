// Allocators with their failure switch, threads and the library clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/zam.h"

namespace {

// The switch counts ZAM_MemAlloc and ZAM_MsgAlloc together: a is the first call, b the second, c
// the third and refused, and d succeeds because the switch fires once.
TEST(Alloc, TheNthAllocationFailsOnce)
{
    ZAM_SetAllocFailAt(3);
    void *a = ZAM_MemAlloc(STUN_MODULE_PID, 0, 16);
    void *b = ZAM_MsgAlloc(STUN_MODULE_PID, 16);
    void *c = ZAM_MemAlloc(STUN_MODULE_PID, 1, 16);
    void *d = ZAM_MemAlloc(STUN_MODULE_PID, 1, 16);
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(c, nullptr);
    EXPECT_NE(d, nullptr);
    // Read while a, b and d are live, so three frees must lower it by three and the null free by
    // nothing.
    const uint32_t live = ZAM_GetLiveAllocCount();
    ZAM_MemFree(a);
    ZAM_MsgFree(b);
    ZAM_MemFree(d);
    ZAM_MemFree(nullptr);
    EXPECT_EQ(ZAM_GetLiveAllocCount(), live - 3);
}

void SetFlag(void *arg)
{
    static_cast<std::atomic<std::thread::id> *>(arg)->store(std::this_thread::get_id());
}

TEST(Thread, RunsOnAnotherThread)
{
    std::atomic<std::thread::id> ran{};
    ASSERT_EQ(ZAM_CreateThread(SetFlag, &ran), 1u);
    for (int i = 0; i < 500 && ran.load() == std::thread::id(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_NE(ran.load(), std::thread::id());
    EXPECT_NE(ran.load(), std::this_thread::get_id());
}

// Library time runs faster under a scale factor and never steps backwards
// when the factor changes.
TEST(Clock, ScaleSpeedsUpLibraryTime)
{
    ZAM_SetTimeScale(100);
    // 8000 library ms at scale 100 are 80 real ms, or 80000 microseconds.
    EXPECT_EQ(ZAM_RealMicros(8000), 80000u);
    const uint64_t before = ZAM_NowMs();
    ZAM_SleepMs(2000);
    const uint64_t after = ZAM_NowMs();
    EXPECT_GE(after - before, 2000u);
    ZAM_SetTimeScale(1);
    EXPECT_GE(ZAM_NowMs(), after);
    EXPECT_EQ(ZAM_RealMicros(5), 5000u);
}

TEST(Random, SeedsLieInTheGeneratorsRange)
{
    for (int i = 0; i < 100; ++i) {
        // Zero lies outside the accepted range, so a seed left unwritten fails.
        int32_t seed = 0;
        ASSERT_EQ(ZAM_GetRandomSeed(&seed), 1u);
        EXPECT_GE(seed, 2);
        EXPECT_LE(seed, 2147483646);
    }
}

}  // namespace
