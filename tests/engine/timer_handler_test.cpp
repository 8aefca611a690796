// What a timer expiry does to a transaction node, with nodes written into the
// table directly.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/stun_engine.h"
#include "library_reset.h"
#include "log_capture.h"
#include "module/stun_context.h"
#include "module/stun_module.h"
#include "platform/zam.h"

namespace {

// Must match the handler's WARNING text, since the stale-expiry cases look it up in the captured
// log under the function name in kHandler.
const char kIgnored[] = "response already received, so ignore this timer message";
const char kHandler[] = "STUN_HandleGrpTimerMessage";

class TimerHandlerTest : public testnet::LibraryTest {
protected:
    void SetUp() override
    {
        LibraryTest::SetUp();
        ASSERT_EQ(0u, STUN_InitialModule(1));
        ASSERT_EQ(0u, STUN_InitialModule(2));
        gSTUN_ulNatType = STUN_NAT_UNKNOWN;
    }

    // The chain every node here is on; an expiry armed for another is stale.
    static constexpr uint32_t kChain = 4242;

    // An occupied node with a recognisable transaction ID.
    static STUN_FSM_NODE &Node(uint16_t index, uint32_t state, uint8_t status)
    {
        STUN_FSM_NODE &node = gSTUN_pstFSM[index];
        // Clearing the whole node first removes what an earlier case left, so the byte comparisons
        // in the tests depend only on the fields set below.
        std::memset(&node, 0, sizeof node);
        node.ulChain = kChain;
        for (uint8_t i = 0; i < STUN_TID_LEN; ++i) {
            node.aucTransactionId[i] = static_cast<uint8_t>(0xA0 + i);
        }
        // The kind follows from the state: only the external-address state gets
        // STUN_KIND_EXTERNAL_IP, any other gets STUN_KIND_NAT_TYPE. A final timeout that notifies
        // the application is expected to report this kind.
        node.usRequestKind = state == STUN_STATE_FIND_EXTERNAL_IP ? STUN_KIND_EXTERNAL_IP
                                                                  : STUN_KIND_NAT_TYPE;
        node.ulState = state;
        node.ucStatus = status;
        node.usFromPort = STUN_NO_PORT;
        node.usProbeInterval = STUN_NO_PORT;
        return node;
    }

    static bool Released(const STUN_FSM_NODE &node)
    {
        // A released node has all bytes 0xFF. Comparing the whole node means a single field left
        // behind makes this false, and a node fresh from Node() is not taken for released because
        // its transaction ID starts at 0xA0.
        STUN_FSM_NODE vacant;
        std::memset(&vacant, 0xFF, sizeof vacant);
        return std::memcmp(&node, &vacant, sizeof node) == 0;
    }

    static bool NoNotification()
    {
        // Reading takes the message out of the queue, so a false result has also consumed one.
        // After an expected notification has been read, this proves there was no second.
        STUN_APP_ERROR_MSG msg;
        return STUN_ReadAppErrorMsg(&msg) == 0;
    }

    // Built before SetUp runs, so it also holds what the two phases log. Tests that look for the
    // absence of a line in a loop clear it first.
    LogCapture log_;
};

// An expiry that no longer matters: the node answered, moved on to another
// chain (a new request, a restarted schedule, a release and a new claim), or
// vacant. It changes nothing, whatever the counter says, and only logs.
TEST_F(TimerHandlerTest, ExpiryThatNoLongerMattersOnlyLogs)
{
    struct Case {
        const char *what;
        uint8_t status;
        uint32_t chain;   // the expiry's
        bool vacant;
    };
    // The row with status 16 on chain 4241 separates the two checks: on chain 4242 that status
    // would carry out the final timeout, so only the chain comparison can stop it here.
    const Case cases[] = {
        {"answered", STUN_NODE_ANSWERED, kChain, false},
        {"answered, old chain", STUN_NODE_ANSWERED, kChain - 1, false},
        {"older chain within the schedule", 2, kChain - 1, false},
        {"older chain at its final timeout", 16, kChain - 1, false},
        {"vacant", STUN_NODE_VACANT, kChain, true},
        {"vacant, no chain", STUN_NODE_VACANT, STUN_NO_CHAIN, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        log_.clear();
        STUN_FSM_NODE &node = Node(7, STUN_STATE_FIND_BINDING_TIME_TWO, c.status);
        // Releasing overwrites what Node() wrote, including the chain and the status, so a vacant
        // row starts from the released pattern.
        if (c.vacant) {
            STUN_ReleaseFSMNode(&node);
        }
        // Written after the release, which would otherwise wipe it. The snapshot below must come
        // after this last write, or the comparison would fail on the test's own change.
        node.usFromPort = STUN_BINDING_TIME_PORT;
        const STUN_FSM_NODE expected = node;
        const uint32_t allocs = ZAM_GetLiveAllocCount();

        STUN_HandleGrpTimerMessage(7, 1, c.chain);

        EXPECT_EQ(0, std::memcmp(&expected, &node, sizeof node));
        EXPECT_EQ(allocs, ZAM_GetLiveAllocCount()) << "nothing may be sent or armed";
        EXPECT_TRUE(log_.has(kHandler, "WARNING", kIgnored));
        EXPECT_FALSE(log_.has(kHandler, "ERROR", "unknown state"));
        EXPECT_EQ(STUN_NAT_UNKNOWN, gSTUN_ulNatType.load());
        EXPECT_TRUE(NoNotification());
        STUN_ReleaseFSMNode(&node);
    }
}

TEST_F(TimerHandlerTest, ExpiryActsByStatusAndState)
{
    // Below 16 the request is resent (the senders' own business); from 16 on
    // the final timeout carries out the outcome of the node's state.
    struct Case {
        uint32_t state;
        uint8_t status;
        uint32_t natType;    // gSTUN_ulNatType afterwards
        bool released;
        uint8_t notifiedKind;   // (kind, 17) towards the application; 0 for none
        bool unknownState;      // ERROR "unknown state"
    };
    const Case cases[] = {
        {STUN_STATE_FIND_EXTERNAL_IP, 16, STUN_NAT_UNKNOWN, true, STUN_KIND_EXTERNAL_IP, false},
        // The NAT tests' outcomes are their procedure's: a test of no
        // classification in force just ends, deciding nothing.
        {STUN_STATE_FIND_NAT_TEST_ONE, 16, STUN_NAT_UNKNOWN, true, 0, false},
        {STUN_STATE_FIND_NAT_TEST_ONE, 32, STUN_NAT_UNKNOWN, true, 0, false},
        {STUN_STATE_FIND_NAT_TEST_TWO_OPEN, 16, STUN_NAT_UNKNOWN, true, 0, false},
        {STUN_STATE_FIND_NAT_TEST_THREE, 16, STUN_NAT_UNKNOWN, true, 0, false},
        {STUN_STATE_FIND_NAT_CHANGED_ADDR, 16, STUN_NAT_UNKNOWN, true, 0, false},
        {STUN_STATE_SHARED_SECRET, 16, STUN_NAT_UNKNOWN, true, 0, true},
        {1, 16, STUN_NAT_UNKNOWN, true, 0, true},
        // Still within the schedule: no outcome, the node stays.
        {STUN_STATE_FIND_EXTERNAL_IP, 15, STUN_NAT_UNKNOWN, false, 0, false},
        {STUN_STATE_FIND_NAT_TEST_ONE, 8, STUN_NAT_UNKNOWN, false, 0, false},
        {STUN_STATE_FIND_NAT_TEST_THREE, 1, STUN_NAT_UNKNOWN, false, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "state " << c.state << " status " << int(c.status));
        log_.clear();
        gSTUN_ulNatType = STUN_NAT_UNKNOWN;
        STUN_FSM_NODE &node = Node(3, c.state, c.status);

        STUN_HandleGrpTimerMessage(3, 1, kChain);

        EXPECT_EQ(c.natType, gSTUN_ulNatType.load());
        EXPECT_EQ(c.released, Released(node));
        STUN_APP_ERROR_MSG msg{};
        EXPECT_EQ(c.notifiedKind != 0 ? 1u : 0u, STUN_ReadAppErrorMsg(&msg));
        if (c.notifiedKind != 0) {
            const unsigned kind = msg.ucRequestKind;   // packed fields: copy first
            const unsigned code = msg.usErrorCode;
            EXPECT_EQ(c.notifiedKind, kind);
            EXPECT_EQ(STUN_APP_ERR_NO_ANSWER, code);
        }
        EXPECT_EQ(c.unknownState, log_.has(kHandler, "ERROR", "unknown state"));
        EXPECT_TRUE(NoNotification());
        STUN_ReleaseFSMNode(&node);
    }
}

TEST_F(TimerHandlerTest, ExpiryOfAnotherKindWithinTheScheduleDoesNothing)
{
    // The chain matches and status 4 is within the schedule, so the timer kind alone decides. Kind
    // 1 would resend; kinds 2 and 0 must leave the node alone, and unlike a stale expiry they log
    // no warning.
    STUN_FSM_NODE &node = Node(9, STUN_STATE_FIND_EXTERNAL_IP, 4);
    node.usFromPort = 5060;
    const STUN_FSM_NODE before = node;
    const uint32_t allocs = ZAM_GetLiveAllocCount();

    STUN_HandleGrpTimerMessage(9, 2, kChain);
    STUN_HandleGrpTimerMessage(9, 0, kChain);

    EXPECT_EQ(0, std::memcmp(&before, &node, sizeof node));
    EXPECT_EQ(allocs, ZAM_GetLiveAllocCount()) << "no timer may be started";
    EXPECT_EQ(std::string::npos, log_.text().find("ERROR"));
    EXPECT_EQ(std::string::npos, log_.text().find("WARNING"));
    EXPECT_TRUE(NoNotification());
}

TEST_F(TimerHandlerTest, IndexOutsideTheTableTouchesNothing)
{
    // The last node is primed for a final timeout. If an index beyond the table were mapped onto
    // it, the node would be released and the type would become UDP_BLOCKED, which the two checks
    // at the end would notice.
    Node(STUN_FSM_SIZE - 1, STUN_STATE_FIND_NAT_TEST_ONE, 16);
    std::vector<uint8_t> before(reinterpret_cast<uint8_t *>(gSTUN_pstFSM),
                                reinterpret_cast<uint8_t *>(gSTUN_pstFSM + STUN_FSM_SIZE));
    // STUN_FSM_SIZE is the first index past the end, and 0xFFFF is the largest the parameter can
    // carry.
    for (uint16_t index : {uint16_t(STUN_FSM_SIZE), uint16_t(1000), uint16_t(0xFFFF)}) {
        log_.clear();
        STUN_HandleGrpTimerMessage(index, 1, kChain);
        EXPECT_TRUE(log_.has(kHandler, "ERROR", "unknown state")) << index;
    }
    EXPECT_EQ(0, std::memcmp(before.data(), gSTUN_pstFSM, before.size()));
    EXPECT_EQ(STUN_NAT_UNKNOWN, gSTUN_ulNatType.load());
}

TEST_F(TimerHandlerTest, NamedExpiryChecksKindAndName)
{
    STUN_TIMER_MSG msg{};
    // The kind is still 0 from the initialiser, and for that kind the name is checked. The second
    // call keeps the same wrong name and changes only the kind, so the missing error comes from
    // the kind.
    msg.ulTimerName = 4711;
    STUN_HandleTimerMessage(&msg);
    EXPECT_TRUE(log_.has("STUN_HandleTimerMessage", "ERROR", "Wrong relative timer name"));

    log_.clear();
    msg.ucTimerKind = 1;
    STUN_HandleTimerMessage(&msg);
    EXPECT_EQ(std::string::npos, log_.text().find("ERROR")) << "another kind is ignored";
}

// The service's pool thread runs the handler while this thread watches the
// node under the table lock.
TEST_F(TimerHandlerTest, ServiceExpiryReachesTheHandler)
{
    ZAM_SetTimeScale(100);
    {
        std::lock_guard<STUN_TABLE_LOCK> lock(gSTUN_mtxFSM);
        Node(11, STUN_STATE_FIND_NAT_TEST_TWO_OPEN, 16);
        ASSERT_EQ(0u, ZAM_StartRelTimerofGrp(0, 11, 8000, 1, 0, kChain));
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool released = false;
    while (!released && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::lock_guard<STUN_TABLE_LOCK> lock(gSTUN_mtxFSM);
        released = Released(gSTUN_pstFSM[11]);
    }
    EXPECT_TRUE(released);
}

}  // namespace
