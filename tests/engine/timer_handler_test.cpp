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
#include "log_capture.h"
#include "module/stun_context.h"
#include "module/stun_module.h"
#include "platform/zam.h"

namespace {

const char kIgnored[] = "response already received, so ignore this timer message";
const char kHandler[] = "STUN_HandleGrpTimerMessage";

class TimerHandlerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0u, STUN_InitialModule(1));
        ASSERT_EQ(0u, STUN_InitialModule(2));
        gSTUN_ulNatType = STUN_NAT_UNKNOWN;
    }

    // An occupied node with a recognisable transaction ID.
    static STUN_FSM_NODE &Node(uint16_t index, uint32_t state, uint8_t status)
    {
        STUN_FSM_NODE &node = gSTUN_pstFSM[index];
        std::memset(&node, 0, sizeof node);
        for (uint8_t i = 0; i < STUN_TID_LEN; ++i) {
            node.aucTransactionId[i] = static_cast<uint8_t>(0xA0 + i);
        }
        node.usRequestKind = STUN_KIND_NAT_TYPE;
        node.ulState = state;
        node.ucStatus = status;
        node.usFromPort = STUN_NO_PORT;
        node.usProbeInterval = STUN_NO_PORT;
        return node;
    }

    static bool Released(const STUN_FSM_NODE &node)
    {
        STUN_FSM_NODE vacant;
        std::memset(&vacant, 0xFF, sizeof vacant);
        return std::memcmp(&node, &vacant, sizeof node) == 0;
    }

    static bool NoNotification()
    {
        STUN_APP_ERROR_MSG msg;
        return STUN_ReadAppErrorMsg(&msg) == 0;
    }

    LogCapture log_;
};

TEST_F(TimerHandlerTest, AnsweredNodeIgnoresTheExpiryAndFinishedProbeBecomesVacant)
{
    struct Case {
        uint16_t interval;
        bool vacant;
    };
    for (const Case &c : {Case{102, true}, Case{30, false}, Case{STUN_NO_PORT, false}}) {
        SCOPED_TRACE(c.interval);
        log_.clear();
        STUN_FSM_NODE &node = Node(7, STUN_STATE_FIND_BINDING_TIME_TWO, STUN_NODE_ANSWERED);
        node.usProbeInterval = c.interval;
        node.usFromPort = STUN_BINDING_TIME_PORT;
        STUN_FSM_NODE expected = node;
        if (c.vacant) {
            expected.ucStatus = STUN_NODE_VACANT;
            expected.usProbeInterval = 0xFFFF;
        }

        STUN_HandleGrpTimerMessage(7, 1);

        // Only status and interval change: the ID and the state stay.
        EXPECT_EQ(0, std::memcmp(&expected, &node, sizeof node));
        EXPECT_TRUE(log_.has(kHandler, "WARNING", kIgnored));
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
        bool notified;       // (1, 17) towards the application
        bool unknownState;   // ERROR "unknown state"
    };
    const Case cases[] = {
        {STUN_STATE_FIND_EXTERNAL_IP, 16, STUN_NAT_UNKNOWN, true, true, false},
        {STUN_STATE_FIND_NAT_TEST_ONE, 16, STUN_NAT_UDP_BLOCKED, true, false, false},
        {STUN_STATE_FIND_NAT_TEST_ONE, 32, STUN_NAT_UDP_BLOCKED, true, false, false},
        {STUN_STATE_FIND_NAT_TEST_TWO_OPEN, 16, STUN_NAT_SYMMETRIC_FIREWALL, true, false, false},
        {STUN_STATE_FIND_NAT_TEST_THREE, 16, STUN_NAT_PORT_RESTRICTED_CONE, true, false, false},
        {STUN_STATE_FIND_NAT_CHANGED_ADDR, 16, STUN_NAT_UNKNOWN, true, false, false},
        {STUN_STATE_SHARED_SECRET, 16, STUN_NAT_UNKNOWN, true, false, true},
        {1, 16, STUN_NAT_UNKNOWN, true, false, true},
        // Still within the schedule: no outcome, the node stays.
        {STUN_STATE_FIND_EXTERNAL_IP, 15, STUN_NAT_UNKNOWN, false, false, false},
        {STUN_STATE_FIND_NAT_TEST_ONE, 8, STUN_NAT_UNKNOWN, false, false, false},
        {STUN_STATE_FIND_NAT_TEST_THREE, 1, STUN_NAT_UNKNOWN, false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "state " << c.state << " status " << int(c.status));
        log_.clear();
        gSTUN_ulNatType = STUN_NAT_UNKNOWN;
        STUN_FSM_NODE &node = Node(3, c.state, c.status);

        STUN_HandleGrpTimerMessage(3, 1);

        EXPECT_EQ(c.natType, gSTUN_ulNatType.load());
        EXPECT_EQ(c.released, Released(node));
        STUN_APP_ERROR_MSG msg{};
        EXPECT_EQ(c.notified ? 1u : 0u, STUN_ReadAppErrorMsg(&msg));
        if (c.notified) {
            const unsigned kind = msg.ucRequestKind;   // packed fields: copy first
            const unsigned code = msg.usErrorCode;
            EXPECT_EQ(STUN_KIND_EXTERNAL_IP, kind);
            EXPECT_EQ(STUN_APP_ERR_NO_ANSWER, code);
        }
        EXPECT_EQ(c.unknownState, log_.has(kHandler, "ERROR", "unknown state"));
        EXPECT_TRUE(NoNotification());
        STUN_ReleaseFSMNode(&node);
    }
}

TEST_F(TimerHandlerTest, ExpiryOfAVacantNodeReleasesItAgain)
{
    STUN_HandleGrpTimerMessage(42, 1);
    EXPECT_TRUE(log_.has(kHandler, "ERROR", "unknown state"));
    EXPECT_TRUE(Released(gSTUN_pstFSM[42]));
    EXPECT_EQ(STUN_NAT_UNKNOWN, gSTUN_ulNatType.load());
    EXPECT_TRUE(NoNotification());
}

TEST_F(TimerHandlerTest, NatTestTwoBehindNatRestartsTowardsTheChangedAddress)
{
    STUN_FSM_NODE &node = Node(5, STUN_STATE_FIND_NAT_TEST_TWO_NAT, 16);
    const STUN_FSM_NODE before = node;

    STUN_HandleGrpTimerMessage(5, 1);

    // Not released: the same transaction goes on with a fresh schedule.
    EXPECT_EQ(0, std::memcmp(before.aucTransactionId, node.aucTransactionId, STUN_TID_LEN));
    const unsigned status = node.ucStatus;
    EXPECT_LT(status, 16u);
    EXPECT_EQ(STUN_NAT_UNKNOWN, gSTUN_ulNatType.load());
    EXPECT_FALSE(log_.has(kHandler, "ERROR", "unknown state"));
}

TEST_F(TimerHandlerTest, ExpiryOfAnotherKindWithinTheScheduleDoesNothing)
{
    STUN_FSM_NODE &node = Node(9, STUN_STATE_FIND_EXTERNAL_IP, 4);
    node.usFromPort = 5060;
    const STUN_FSM_NODE before = node;
    const uint32_t allocs = ZAM_GetLiveAllocCount();

    STUN_HandleGrpTimerMessage(9, 2);
    STUN_HandleGrpTimerMessage(9, 0);

    EXPECT_EQ(0, std::memcmp(&before, &node, sizeof node));
    EXPECT_EQ(allocs, ZAM_GetLiveAllocCount()) << "no timer may be started";
    EXPECT_EQ(std::string::npos, log_.text().find("ERROR"));
    EXPECT_EQ(std::string::npos, log_.text().find("WARNING"));
    EXPECT_TRUE(NoNotification());
}

TEST_F(TimerHandlerTest, IndexOutsideTheTableTouchesNothing)
{
    Node(STUN_FSM_SIZE - 1, STUN_STATE_FIND_NAT_TEST_ONE, 16);
    std::vector<uint8_t> before(reinterpret_cast<uint8_t *>(gSTUN_pstFSM),
                                reinterpret_cast<uint8_t *>(gSTUN_pstFSM + STUN_FSM_SIZE));
    for (uint16_t index : {uint16_t(STUN_FSM_SIZE), uint16_t(1000), uint16_t(0xFFFF)}) {
        log_.clear();
        STUN_HandleGrpTimerMessage(index, 1);
        EXPECT_TRUE(log_.has(kHandler, "ERROR", "unknown state")) << index;
    }
    EXPECT_EQ(0, std::memcmp(before.data(), gSTUN_pstFSM, before.size()));
    EXPECT_EQ(STUN_NAT_UNKNOWN, gSTUN_ulNatType.load());
}

TEST_F(TimerHandlerTest, NamedExpiryChecksKindAndName)
{
    STUN_TIMER_MSG msg{};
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
        std::lock_guard<std::recursive_mutex> lock(gSTUN_mtxFSM);
        Node(11, STUN_STATE_FIND_NAT_TEST_TWO_OPEN, 16);
        ASSERT_EQ(0u, ZAM_StartRelTimerofGrp(0, 11, 8000, 1, 0));
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool released = false;
    while (!released && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::lock_guard<std::recursive_mutex> lock(gSTUN_mtxFSM);
        released = Released(gSTUN_pstFSM[11]);
    }
    EXPECT_TRUE(released);
    EXPECT_EQ(STUN_NAT_SYMMETRIC_FIREWALL, gSTUN_ulNatType.load());
}

}  // namespace
