// The node table and the transaction-ID generator.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "engine/stun_engine.h"
#include "library_reset.h"
#include "log_capture.h"
#include "module/stun_context.h"
#include "module/stun_module.h"

namespace {

class Table : public testnet::LibraryTest {
protected:
    void SetUp() override
    {
        LibraryTest::SetUp();
        ASSERT_EQ(STUN_InitialModule(1), 0u);
        ASSERT_EQ(STUN_InitialModule(2), 0u);
    }
    // Claims node i with an ID made of its index.
    void Claim(uint16_t i)
    {
        std::memset(gSTUN_pstFSM[i].aucTransactionId, i + 1, 16);
        gSTUN_pstFSM[i].ucStatus = 1;
    }
};

TEST_F(Table, VacantNodeIsTheLowestFree)
{
    EXPECT_EQ(STUN_GetVacantNodeFromFSM(), 0);
    for (uint16_t i = 0; i < 5; ++i) {
        Claim(i);
    }
    // Leaves a hole among claimed nodes 0 to 4, so the search must return 2 and not the untouched
    // node 5.
    STUN_ReleaseFSMNode(&gSTUN_pstFSM[2]);
    EXPECT_EQ(STUN_GetVacantNodeFromFSM(), 2);

    for (uint16_t i = 0; i < STUN_FSM_SIZE; ++i) {
        Claim(i);
    }
    EXPECT_EQ(STUN_GetVacantNodeFromFSM(), STUN_INVALID_INDEX);
}

TEST_F(Table, ReleaseFillsTheWholeNode)
{
    Claim(7);
    // A vacant node may hold 0xFF here already; clearing the byte proves that the release writes
    // this far into the saved request.
    gSTUN_pstFSM[7].aucSavedRequest[511] = 0;
    STUN_ReleaseFSMNode(&gSTUN_pstFSM[7]);
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&gSTUN_pstFSM[7]);
    for (size_t i = 0; i < sizeof(STUN_FSM_NODE); ++i) {
        ASSERT_EQ(p[i], 0xFF) << "byte " << i;
    }
    EXPECT_EQ(+gSTUN_pstFSM[7].ulState, 0xFFFFFFFFu);  // packed: by value
}

TEST_F(Table, FindByIdSkipsVacantNodes)
{
    // A released node's ID is all 0xFF, so this lookup would hit one if the search compared IDs
    // without checking the status.
    uint8_t allOnes[16];
    std::memset(allOnes, 0xFF, sizeof allOnes);
    EXPECT_EQ(STUN_GetFSMNode(allOnes), STUN_INVALID_INDEX);

    Claim(3);
    Claim(9);
    // Two live nodes now share an ID, and the lower index wins.
    std::memcpy(gSTUN_pstFSM[9].aucTransactionId, gSTUN_pstFSM[3].aucTransactionId, 16);
    uint8_t id[16];
    std::memcpy(id, gSTUN_pstFSM[3].aucTransactionId, 16);
    EXPECT_EQ(STUN_GetFSMNode(id), 3);

    // A finished node keeps its ID but, once vacant, never matches.
    gSTUN_pstFSM[3].ucStatus = STUN_NODE_VACANT;
    EXPECT_EQ(STUN_GetFSMNode(id), 9);
    // Changes only the last byte, 0x04 to 0x05, so a comparison that stopped short of 16 bytes
    // would still find node 9.
    id[15] ^= 1;
    EXPECT_EQ(STUN_GetFSMNode(id), STUN_INVALID_INDEX);
}

class Generator : public testnet::LibraryTest {};

TEST_F(Generator, SeedTwoGivesTheMinimalStandardSequence)
{
    STUN_SetRandomSeed(2);
    const int32_t expected[] = {33614, 564950498, 1097816499, 1969887316, 140734213};
    for (int32_t e : expected) {
        EXPECT_EQ(STUN_CreateRandomNumber(), e);
    }
}

TEST_F(Generator, TransactionIdIsFourOutputsLowByteFirst)
{
    STUN_SetRandomSeed(2);
    uint8_t id[16];
    ASSERT_EQ(STUN_CreateTransactionId(id), 1u);
    const uint8_t expected[16] = {0x4E, 0x83, 0x00, 0x00, 0xE2, 0x75, 0xAC, 0x21,
                                  0xB3, 0x59, 0x6F, 0x41, 0x54, 0x18, 0x6A, 0x75};
    EXPECT_EQ(0, std::memcmp(id, expected, 16));

    LogCapture log;
    EXPECT_EQ(STUN_CreateTransactionId(nullptr), 0u);
    EXPECT_TRUE(log.has("STUN_CreateTransactionId", "ERROR", "Input parameter is NULL"));
}

// The first seed comes from the operating system, not the clock: two
// generators started in the same second must not agree.
TEST_F(Generator, FirstSeedIsNotTheClock)
{
    STUN_SetRandomSeed(1);   // the state at load: unseeded
    int32_t first = STUN_CreateRandomNumber();
    STUN_SetRandomSeed(static_cast<int32_t>(time(nullptr)));
    int32_t fromClock = STUN_CreateRandomNumber();
    EXPECT_NE(first, fromClock);
    EXPECT_GT(first, 0);
    EXPECT_NE(gSTUN_ulRandomSeed.load(), 1);
}

TEST_F(Generator, ThreadsNeverDrawTheSameNumber)
{
    STUN_SetRandomSeed(12345);
    constexpr int kThreads = 8, kEach = 2000;
    std::vector<std::vector<int32_t>> drawn(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                drawn[t].push_back(STUN_CreateRandomNumber());
            }
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    std::set<int32_t> all;
    for (const auto &v : drawn) {
        all.insert(v.begin(), v.end());
    }
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
