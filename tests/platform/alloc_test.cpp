// The module allocators: blocks of every size, from several threads at
// once, never overlap and come back for reuse; the failure switch and the
// live count hold for pooled and large blocks alike.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "platform/zam.h"

namespace {

const size_t kSizes[] = {1, 44, 64, 65, 256, 300, 1024, 1049, 2048, 2049, 70000};

// Fills a block with its own tag and checks every block kept its tag.
bool Churn(uint8_t tag, int rounds)
{
    std::vector<std::pair<uint8_t *, size_t>> held;
    for (int r = 0; r < rounds; r++) {
        for (size_t size : kSizes) {
            auto *p = static_cast<uint8_t *>(ZAM_MemAlloc(105, 1, size));
            if (p == nullptr || (reinterpret_cast<uintptr_t>(p) & 15) != 0) {
                return false;
            }
            std::memset(p, tag, size);
            held.emplace_back(p, size);
        }
        // Release every other block, so reuse mixes with fresh blocks.
        for (size_t i = r & 1; i < held.size(); i += 2) {
            for (size_t j = 0; j < held[i].second; j++) {
                if (held[i].first[j] != tag) {
                    return false;
                }
            }
            ZAM_MsgFree(held[i].first);
            held[i].first = nullptr;
        }
        std::vector<std::pair<uint8_t *, size_t>> kept;
        for (auto &h : held) {
            if (h.first != nullptr) {
                kept.push_back(h);
            }
        }
        held.swap(kept);
    }
    for (auto &h : held) {
        ZAM_MemFree(h.first);
    }
    return true;
}

}  // namespace

TEST(Allocator, BlocksFromManyThreadsNeverOverlap)
{
    uint32_t base = ZAM_GetLiveAllocCount();
    std::vector<std::thread> threads;
    bool ok[4] = {};
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&ok, t] { ok[t] = Churn(static_cast<uint8_t>(0xA0 + t), 200); });
    }
    for (auto &th : threads) {
        th.join();
    }
    for (bool b : ok) {
        EXPECT_TRUE(b);
    }
    EXPECT_EQ(ZAM_GetLiveAllocCount(), base);
}

TEST(Allocator, FailureSwitchCountsPooledAndLargeBlocks)
{
    uint32_t base = ZAM_GetLiveAllocCount();
    ZAM_SetAllocFailAt(2);
    void *first = ZAM_MemAlloc(105, 1, 44);
    void *second = ZAM_MsgAlloc(105, 70000);
    void *third = ZAM_MsgAlloc(105, 44);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    EXPECT_EQ(ZAM_GetLiveAllocCount(), base + 2);
    ZAM_MemFree(first);
    ZAM_MsgFree(third);
    ZAM_MemFree(nullptr);
    EXPECT_EQ(ZAM_GetLiveAllocCount(), base);
}
