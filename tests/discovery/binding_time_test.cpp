// Binding lifetime discovery. Whole measurements run against a scripted
// server under the accelerated clock: the server drops the probes of the
// phases a case names and answers everything else, and records the wait each
// probe was sent after. The handlers' arithmetic (timer parameter, cap,
// floor, shrink) and their failure paths are driven directly on nodes set up
// by the test.
#include <gtest/gtest.h>

#include <set>

#include "log_capture.h"
#include "nat_type_fixture.h"

using namespace disctest;

namespace {

// What the server saw of one measurement, shared with its thread. A probe
// phase is the run of probe transmissions between two datagrams from 3479
// (the first request or a refresh); late answers that make the library send
// again do not move it.
struct Lifetime {
    std::mutex mtx;
    uint32_t seenFrom3479 = 0;
    bool refreshed = true;                  // a datagram from 3479 since the last probe
    uint32_t phase = 0;
    std::vector<uint16_t> waits;            // one per probe phase
    std::map<uint32_t, uint32_t> probes;    // transmissions per probe phase
    uint32_t from3479AfterProbe = 0;        // since the latest probe
};

uint16_t LifetimeWait()
{
    std::lock_guard<STUN_TABLE_LOCK> lock(gSTUN_mtxFSM);
    for (uint32_t i = 0; i < STUN_FSM_SIZE; ++i) {
        const STUN_FSM_NODE &n = gSTUN_pstFSM[i];
        if (n.ucStatus != STUN_NODE_VACANT && n.usRequestKind == STUN_KIND_BINDING_TIME) {
            return n.usProbeInterval;
        }
    }
    return 0;
}

struct Script {
    std::set<uint32_t> dropProbePhases;  // 1 for the first probe phase
    bool dropFirstRequest = false;       // all five transmissions of the first request
    bool openInternet = false;           // Test I maps to the library's own address
};

class BindingTimeRun : public DiscoveryNet {
protected:
    std::shared_ptr<Lifetime> Run(const Script &script)
    {
        auto state = std::make_shared<Lifetime>();
        Address local = local_;
        Address alt = alt_->address();
        ScriptedSocket *other = alt_.get();
        server_->Start([script, state, local, alt, other](ScriptedSocket &s, const Datagram &d) {
            if (d.type != STUN_BINDING_REQUEST || d.IsHeartbeat()) {
                return;
            }
            if (d.from.port == 3478) {  // Test I; network order decides at once
                Address mapping = script.openInternet ? local : Address{testnet::LoopbackAddress(9), 40000};
                Bytes attrs = AddrAttr(STUN_ATTR_MAPPED_ADDRESS, mapping, d.order);
                Bytes ca = AddrAttr(STUN_ATTR_CHANGED_ADDRESS, alt, d.order);
                attrs.insert(attrs.end(), ca.begin(), ca.end());
                // Test II's answer comes from the second address.
                (d.hasChange && d.change == 6 ? *other : s).Reply(d.from, DiscoveryNet::Answer(d, attrs));
                return;
            }
            std::unique_lock<std::mutex> lock(state->mtx);
            if (d.from.port == 3479) {  // first request or refresh
                EXPECT_FALSE(d.hasResponseAddr);
                ++state->seenFrom3479;
                state->refreshed = true;
                ++state->from3479AfterProbe;
                if (script.dropFirstRequest && state->seenFrom3479 <= 5) {
                    return;
                }
                lock.unlock();
                s.Reply(d.from,
                        DiscoveryNet::Answer(d, AddrAttr(STUN_ATTR_MAPPED_ADDRESS, d.from, d.order)));
                return;
            }
            if (d.from.port == 3480) {  // probe: answered at the binding of 3479
                EXPECT_TRUE(d.hasResponseAddr);
                if (state->refreshed) {
                    state->refreshed = false;
                    ++state->phase;
                    state->waits.push_back(LifetimeWait());
                }
                state->from3479AfterProbe = 0;
                ++state->probes[state->phase];
                if (script.dropProbePhases.count(state->phase) != 0) {
                    return;
                }
                lock.unlock();
                s.Reply(d.responseAddr,
                        DiscoveryNet::Answer(
                            d, AddrAttr(STUN_ATTR_MAPPED_ADDRESS, d.responseAddr, d.order)));
            }
        });
        alt_->Start(nullptr);

        ZAM_SetTimeScale(100);
        gSTUN_usBindingTime = 40;  // a value no measurement here produces by accident
        STUN_SetServerInfo(0, server_->address().addr);
        EXPECT_TRUE(WaitFor([] { return !KindInUse(STUN_KIND_BINDING_TIME); }, 30000))
            << "the measurement did not end";
        server_->Stop();
        return state;
    }
};

// A NAT that drops bindings idle for 100 s: 29, 58 and 116 s, then three
// quarters of 116, and two thirds of that is kept.
TEST_F(BindingTimeRun, WorkedSequence)
{
    auto s = Run({{3}, false, false});
    std::lock_guard<std::mutex> lock(s->mtx);
    EXPECT_EQ(s->waits, (std::vector<uint16_t>{29, 58, 116, 87}));
    EXPECT_EQ(s->probes[3], 5u) << "the lost probe is sent five times";
    EXPECT_EQ(gSTUN_usBindingTime.load(), 58u);
    EXPECT_EQ(gSTUN_ulBindingTimeShrink.load(), 0u);
}

TEST_F(BindingTimeRun, FirstProbeLost)
{
    auto s = Run({{1}, false, false});
    std::lock_guard<std::mutex> lock(s->mtx);
    EXPECT_EQ(s->waits, (std::vector<uint16_t>{29, 21}));
    EXPECT_EQ(gSTUN_usBindingTime.load(), 14u);
    EXPECT_EQ(gSTUN_ulBindingTimeShrink.load(), 0u);
}

// The unanswered first request shrinks from the first wait, not from the
// vacant node's interval.
TEST_F(BindingTimeRun, FirstRequestLost)
{
    auto s = Run({{}, true, false});
    std::lock_guard<std::mutex> lock(s->mtx);
    EXPECT_EQ(s->seenFrom3479, 6u) << "five transmissions and the refresh";
    EXPECT_EQ(s->waits, (std::vector<uint16_t>{21}));
    EXPECT_EQ(gSTUN_usBindingTime.load(), 14u);
}

// A NAT that forgets bindings idle for 60 s, and a second measurement
// started (by a second STUN_SetServerInfo) while the first is still
// doubling: the second ends the first, every probe is the latest
// measurement's own, and the result keeps the binding alive. Nothing of
// either measurement stays in the table.
TEST_F(BindingTimeRun, OverlappingStartOnASixtySecondNat)
{
    constexpr uint64_t kLifetimeMs = 60000;
    struct Nat {
        std::mutex mtx;
        uint64_t last3479 = 0;
        std::vector<uint64_t> probeGaps;  // library ms of silence before each probe answered
    };
    auto nat = std::make_shared<Nat>();
    Address alt = alt_->address();
    server_->Start([nat, alt](ScriptedSocket &s, const Datagram &d) {
        if (d.type != STUN_BINDING_REQUEST || d.IsHeartbeat()) {
            return;
        }
        if (d.from.port == 3478) {
            Bytes attrs = AddrAttr(STUN_ATTR_MAPPED_ADDRESS, {testnet::LoopbackAddress(9), 40000}, d.order);
            Bytes ca = AddrAttr(STUN_ATTR_CHANGED_ADDRESS, alt, d.order);
            attrs.insert(attrs.end(), ca.begin(), ca.end());
            s.Reply(d.from, DiscoveryNet::Answer(d, attrs));
            return;
        }
        std::unique_lock<std::mutex> lock(nat->mtx);
        if (d.from.port == 3479) {
            nat->last3479 = d.atMs;
            lock.unlock();
            s.Reply(d.from, DiscoveryNet::Answer(d, AddrAttr(STUN_ATTR_MAPPED_ADDRESS, d.from, d.order)));
        } else if (d.from.port == 3480 && d.atMs - nat->last3479 <= kLifetimeMs) {
            nat->probeGaps.push_back(d.atMs - nat->last3479);
            lock.unlock();
            s.Reply(d.responseAddr,
                    DiscoveryNet::Answer(d, AddrAttr(STUN_ATTR_MAPPED_ADDRESS, d.responseAddr, d.order)));
        }
    });
    alt_->Start(nullptr);

    ZAM_SetTimeScale(200);
    gSTUN_usBindingTime = 40;
    STUN_SetServerInfo(0, server_->address().addr);
    ZAM_SleepMs(40000);  // the first measurement has answered its 29 s probe
    STUN_SetServerInfo(0, server_->address().addr);
    ASSERT_TRUE(WaitFor([] { return !KindInUse(STUN_KIND_BINDING_TIME); }, 30000))
        << "the measurement did not end";
    server_->Stop();

    EXPECT_LT(gSTUN_usBindingTime.load(), 60u);
    EXPECT_EQ(gSTUN_usBindingTime.load(), 32u) << "48 s answered after misses at 116, 87, 65 s";
    std::lock_guard<STUN_TABLE_LOCK> lock(gSTUN_mtxFSM);
    for (uint32_t i = 0; i < STUN_FSM_SIZE; ++i) {
        EXPECT_EQ(+gSTUN_pstFSM[i].ucStatus, STUN_NODE_VACANT) << "node " << i << " left behind";
    }
}

TEST_F(BindingTimeRun, OpenInternetEndsWithoutResult)
{
    auto s = Run({{}, false, true});
    std::lock_guard<std::mutex> lock(s->mtx);
    EXPECT_EQ(gSTUN_ulNatType.load(), STUN_NAT_OPEN_INTERNET);
    EXPECT_EQ(s->waits, (std::vector<uint16_t>{29}));
    EXPECT_EQ(s->from3479AfterProbe, 0u) << "no refresh after the answered probe";
    EXPECT_EQ(gSTUN_usBindingTime.load(), 40u);
}

// ---- handlers driven on nodes set up by the test ---------------------------

class BindingTimeNode : public DiscoveryNet {
protected:
    void SetUp() override
    {
        DiscoveryNet::SetUp();
        if (IsSkipped()) {
            return;
        }
        UseServerQuietly();
        server_->Start(nullptr);
        gSTUN_ulNatType = STUN_NAT_FULL_CONE;
    }

    // A lifetime node waiting as the procedure leaves it.
    STUN_FSM_NODE &Set(uint16_t index, uint32_t state, uint16_t fromPort, uint16_t wait,
                       uint8_t status = STUN_NODE_ANSWERED)
    {
        std::lock_guard<STUN_TABLE_LOCK> lock(gSTUN_mtxFSM);
        STUN_FSM_NODE &n = gSTUN_pstFSM[index];
        std::memset(&n, 0xFF, sizeof n);
        EXPECT_EQ(STUN_CreateTransactionId(n.aucTransactionId), 1u);
        STUN_BeginTransaction(&n);
        n.ucMissedRounds = 0;
        n.ucSavedOrder = 0;
        n.usRequestKind = STUN_KIND_BINDING_TIME;
        n.ulState = state;
        n.ucStatus = status;
        n.ucFlags = 0;
        n.usFromPort = fromPort;
        n.usProbeInterval = wait;
        n.stMappedAddr = {STUN_ATTR_MAPPED_ADDRESS, 8, 0, 1, 3479, local_.addr};
        Bytes saved = Message(STUN_BINDING_REQUEST, n.aucTransactionId, {}, 0);
        n.usSavedLength = static_cast<uint16_t>(saved.size());
        std::memcpy(n.aucSavedRequest, saved.data(), saved.size());
        return n;
    }

    uint16_t Answer(uint16_t index, bool withMapped = true)
    {
        uint8_t tid[16] = {};
        Bytes attrs;
        if (withMapped) {
            attrs = AddrAttr(STUN_ATTR_MAPPED_ADDRESS, {testnet::LoopbackAddress(9), 41000}, 1);
        }
        Bytes msg = Message(STUN_BINDING_RESPONSE, tid, attrs, 0);  // header in buffer form
        STUN_MSG_INFO info = {1, static_cast<uint32_t>(msg.size()), STUN_FRAMING_DIALECT, 0, 0};
        std::lock_guard<STUN_TABLE_LOCK> lock(gSTUN_mtxFSM);
        return STUN_ProcessFindBindingTime(msg.data(), &info, &gSTUN_pstFSM[index], index);
    }

    void Timeout(uint16_t index)
    {
        std::lock_guard<STUN_TABLE_LOCK> lock(gSTUN_mtxFSM);
        STUN_ProcessBindingTimeTimeout(&gSTUN_pstFSM[index], index);
    }

    static uint32_t LastProbeParam() { return LOCKED(gSTUN_stBindingTimeTimerMsg.ulTimerParam); }
};

TEST_F(BindingTimeNode, AnsweredProbeDoublesRefreshesAndArmsTheProbeTimer)
{
    STUN_FSM_NODE &n = Set(7, STUN_STATE_FIND_BINDING_TIME_TWO, 3480, 29);
    EXPECT_EQ(Answer(7), 0u);
    EXPECT_EQ(LOCKED(gSTUN_stBindingTimeTimerMsg.ulTimerName), STUN_TIMER_BINDING_TIME);
    EXPECT_EQ(LastProbeParam(), 0x003A0007u);
    EXPECT_EQ(LOCKED(n.usProbeInterval), 58u);
    EXPECT_EQ(LOCKED(n.usFromPort), 3479u);
    EXPECT_EQ(LOCKED(n.ucStatus), STUN_NODE_ANSWERED);
    ASSERT_TRUE(WaitFor([this] { return server_->Seen().size() >= 1; }, 1000));
    Datagram refresh = server_->Seen()[0];
    EXPECT_EQ(refresh.from.port, 3479) << "the refresh opens the binding again";
    EXPECT_FALSE(refresh.hasResponseAddr);
}

TEST_F(BindingTimeNode, DoublingStopsAtTheCap)
{
    const uint16_t cases[][2] = {{1800, 3600}, {2000, STUN_PROBE_WAIT_MAX},
                                 {STUN_PROBE_WAIT_MAX, STUN_PROBE_WAIT_MAX},
                                 {40000, STUN_PROBE_WAIT_MAX}};  // would wrap to 14464
    for (const auto &c : cases) {
        SCOPED_TRACE(c[0]);
        STUN_FSM_NODE &n = Set(7, STUN_STATE_FIND_BINDING_TIME_TWO, 3480, c[0]);
        EXPECT_EQ(Answer(7), 0u);
        EXPECT_EQ(LOCKED(n.usProbeInterval), c[1]);
        EXPECT_EQ(LastProbeParam(), (uint32_t(c[1]) << 16) | 7u);
    }
}

TEST_F(BindingTimeNode, FinalTimeoutShrinksDownToTheFloor)
{
    struct {
        uint32_t state;
        uint16_t wait;
        uint16_t next;
    } cases[] = {
        {STUN_STATE_FIND_BINDING_TIME_ONE, 0xFFFF, 21},  // the first request: from 29
        {STUN_STATE_FIND_BINDING_TIME_TWO, 116, 87},
        {STUN_STATE_FIND_BINDING_TIME_TWO, 4, STUN_PROBE_WAIT_MIN},
        {STUN_STATE_FIND_BINDING_TIME_TWO, STUN_PROBE_WAIT_MIN, STUN_PROBE_WAIT_MIN},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.wait);
        gSTUN_ulBindingTimeShrink = 0;
        STUN_FSM_NODE &n = Set(4, c.state, 3480, c.wait, 16);
        Timeout(4);
        EXPECT_EQ(gSTUN_ulBindingTimeShrink.load(), 1u);
        EXPECT_EQ(LOCKED(n.ulState), STUN_STATE_FIND_BINDING_TIME_TWO);
        EXPECT_EQ(LOCKED(n.usProbeInterval), c.next);
        EXPECT_EQ(LOCKED(n.usFromPort), 3479u);
        EXPECT_EQ(LOCKED(n.ucStatus), STUN_NODE_ANSWERED) << "the refresh is never retransmitted";
        EXPECT_EQ(LastProbeParam(), (uint32_t(c.next) << 16) | 4u);
    }
}

// An answered probe after a shrink ends the measurement with two thirds of
// the wait; with open Internet or UDP blocked it ends with nothing.
TEST_F(BindingTimeNode, AnsweredProbeAfterShrinkEndsTheMeasurement)
{
    struct {
        uint32_t natType;
        uint16_t wait;
        uint16_t bindingTime;
    } cases[] = {
        {STUN_NAT_FULL_CONE, 87, 58},
        {STUN_NAT_FULL_CONE, 21, 14},
        {STUN_NAT_SYMMETRIC, STUN_PROBE_WAIT_MIN, 2},  // the floor of the interval
        {STUN_NAT_OPEN_INTERNET, 87, 33},                // unchanged
        {STUN_NAT_UDP_BLOCKED, 87, 33},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.wait);
        gSTUN_ulNatType = c.natType;
        gSTUN_usBindingTime = 33;
        gSTUN_ulBindingTimeShrink = 1;
        STUN_FSM_NODE &n = Set(2, STUN_STATE_FIND_BINDING_TIME_TWO, 3480, c.wait);
        EXPECT_EQ(Answer(2), 0u);
        EXPECT_EQ(gSTUN_usBindingTime.load(), c.bindingTime);
        EXPECT_EQ(gSTUN_ulBindingTimeShrink.load(), 0u);
        // Finished: the node is free at once.
        EXPECT_EQ(LOCKED(n.ucStatus), STUN_NODE_VACANT);
    }
}

TEST_F(BindingTimeNode, AnswerWithoutMappedAddressAbandonsTheMeasurement)
{
    struct {
        uint32_t state;
        uint16_t fromPort;
        const char *message;
    } cases[] = {
        {STUN_STATE_FIND_BINDING_TIME_ONE, 3479, "STUN_STATE_FIND_BINDING_TIME_ONE,pstMappedAddress is NULL"},
        {STUN_STATE_FIND_BINDING_TIME_TWO, 3479, "STUN_STATE_FIND_BINDING_TIME_TWO,pstMappedAddress is NULL"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        LogCapture log;
        STUN_FSM_NODE &n = Set(5, c.state, c.fromPort, 29);
        EXPECT_EQ(Answer(5, false), 18u);
        EXPECT_TRUE(log.has("STUN_ProcessFindBindingTime", "ERROR", c.message));
        EXPECT_EQ(LOCKED(n.ucStatus), STUN_NODE_VACANT);
    }
}

// A refresh that cannot be sent has released the node: the measurement ends
// there and the node is not brought back as a waiting one.
TEST_F(BindingTimeNode, UnsentRefreshEndsTheMeasurement)
{
    STUN_FSM_NODE &n = Set(6, STUN_STATE_FIND_BINDING_TIME_TWO, 3480, 29);
    ZAM_SetAllocFailAt(1);
    EXPECT_EQ(Answer(6), 18u);
    EXPECT_EQ(LOCKED(n.ucStatus), STUN_NODE_VACANT);

    Set(6, STUN_STATE_FIND_BINDING_TIME_TWO, 3480, 58, 16);
    ZAM_SetAllocFailAt(1);
    Timeout(6);
    EXPECT_EQ(LOCKED(n.ucStatus), STUN_NODE_VACANT);
    ZAM_SetAllocFailAt(0);
    EXPECT_EQ(LOCKED(gSTUN_stBindingTimeTimerMsg.ulTimerName), 0u) << "no probe was scheduled";
}

// An expiry of timer 5001 probes only when it is the latest arming of a
// measurement still running on that node: not one of a node that is vacant,
// held by another transaction, outside the table, or armed again since.
TEST_F(BindingTimeNode, ProbeTimerOfAnEndedWaitDoesNothing)
{
    {
        std::lock_guard<STUN_TABLE_LOCK> lock(gSTUN_mtxFSM);
        gSTUN_pstFSM[8].usRequestKind = STUN_KIND_NAT_TYPE;
        gSTUN_pstFSM[8].ulState = STUN_STATE_FIND_NAT_TEST_ONE;
        gSTUN_pstFSM[8].ucStatus = 1;
        gSTUN_pstFSM[8].ulChain = 77;
    }
    STUN_SendBindingTimeProbe((29u << 16) | 5u, STUN_NO_CHAIN);  // vacant
    STUN_SendBindingTimeProbe((29u << 16) | 8u, 77);             // another transaction's
    STUN_SendBindingTimeProbe((29u << 16) | 500u, 77);           // outside the table
    EXPECT_EQ(LOCKED(gSTUN_pstFSM[5].ucStatus), STUN_NODE_VACANT);
    EXPECT_EQ(LOCKED(gSTUN_pstFSM[8].ulState), STUN_STATE_FIND_NAT_TEST_ONE);
    EXPECT_EQ(LOCKED(gSTUN_pstFSM[8].ucStatus), 1u);

    // Answered twice: only the second arming's expiry probes.
    STUN_FSM_NODE &n = Set(9, STUN_STATE_FIND_BINDING_TIME_ONE, 3479, 0xFFFF);
    EXPECT_EQ(Answer(9), 0u);
    const uint32_t firstChain = LOCKED(gSTUN_stBindingTimeTimerMsg.ulTimerChain);
    EXPECT_EQ(Answer(9), 0u);
    const uint32_t secondChain = LOCKED(gSTUN_stBindingTimeTimerMsg.ulTimerChain);
    ASSERT_NE(firstChain, secondChain);
    STUN_SendBindingTimeProbe((29u << 16) | 9u, firstChain);
    EXPECT_EQ(LOCKED(n.ucStatus), STUN_NODE_ANSWERED) << "the superseded expiry probed";
    STUN_SendBindingTimeProbe((29u << 16) | 9u, secondChain);
    EXPECT_EQ(LOCKED(n.usFromPort), 3480u);
    EXPECT_EQ(LOCKED(n.ucStatus), 1u);
    ASSERT_TRUE(WaitFor([this] { return server_->Seen().size() >= 1; }, 1000));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<Datagram> seen = server_->Seen();
    ASSERT_EQ(seen.size(), 1u) << "only the measuring node was probed, once";
    EXPECT_EQ(seen[0].from.port, 3480);
    ASSERT_TRUE(seen[0].hasResponseAddr);
    EXPECT_EQ(seen[0].responseAddr.addr, testnet::LoopbackAddress(9));
    EXPECT_EQ(seen[0].responseAddr.port, 41000);
}

// Probes that go unanswered round after round: the first miss and three
// shrunk rounds after it end the measurement with the application told, and
// the interval stays.
TEST_F(BindingTimeNode, SilentRoundsEndTheMeasurement)
{
    gSTUN_usBindingTime = 33;
    STUN_FSM_NODE &n = Set(4, STUN_STATE_FIND_BINDING_TIME_TWO, 3480, 58, 16);
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        {
            std::lock_guard<STUN_TABLE_LOCK> lock(gSTUN_mtxFSM);
            n.ucStatus = 16;
        }
        Timeout(4);
        EXPECT_EQ(LOCKED(n.ucStatus), STUN_NODE_ANSWERED) << "still measuring";
    }
    {
        std::lock_guard<STUN_TABLE_LOCK> lock(gSTUN_mtxFSM);
        n.ucStatus = 16;
    }
    Timeout(4);
    EXPECT_EQ(LOCKED(n.ucStatus), STUN_NODE_VACANT);
    EXPECT_EQ(gSTUN_usBindingTime.load(), 33u);
    STUN_APP_ERROR_MSG m{};
    ASSERT_EQ(STUN_ReadAppErrorMsg(&m), 1u);
    EXPECT_EQ(+m.ucRequestKind, STUN_KIND_BINDING_TIME);
    EXPECT_EQ(+m.usErrorCode, STUN_APP_ERR_NO_ANSWER);
}

}  // namespace

namespace {

// A refresh that parks for credentials while its node goes on to wait for
// the next probe: when the exchange is over (here it fails: no TCP server,
// so the refresh goes out plain) it is sent once, and the probe timer armed
// for the node still finds it on its chain.
TEST_F(BindingTimeNode, RefreshParkedForCredentialsKeepsTheProbeTimer)
{
    gSTUN_ulMsgIntegrity = 1;
    gSTUN_ulUserName = STUN_NO_USER_NAME;
    STUN_FSM_NODE &n = Set(7, STUN_STATE_FIND_BINDING_TIME_TWO, 3480, 29);
    EXPECT_EQ(Answer(7), 0u);
    uint32_t chain = LOCKED(n.ulChain);
    EXPECT_EQ(LOCKED(gSTUN_stBindingTimeTimerMsg.ulTimerChain), chain);

    ASSERT_TRUE(WaitFor([this] { return server_->Seen().size() >= 1; }, 5000))
        << "the refresh went out once the exchange was over";
    EXPECT_EQ(server_->Seen()[0].from.port, 3479);
    EXPECT_EQ(LOCKED(n.ulChain), chain) << "the probe timer's chain";
    EXPECT_EQ(LOCKED(n.ucStatus), STUN_NODE_ANSWERED);
    EXPECT_EQ(LOCKED(n.ucFlags) >> 4, 0);

    // The transaction timer of that one transmission finds nothing to do.
    STUN_HandleGrpTimerMessage(7, STUN_TIMER_KIND_RETRANSMIT, chain);
    EXPECT_EQ(LOCKED(n.ucStatus), STUN_NODE_ANSWERED);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(server_->Seen().size(), 1u) << "sent once";
}

// Measurements started on several threads at once leave one running.
TEST_F(BindingTimeNode, StartsAtOnceLeaveOneMeasurement)
{
    std::vector<std::thread> starts;
    for (int i = 0; i < 4; ++i) {
        starts.emplace_back([] { STUN_StartBindingTimeMeasurement(); });
    }
    for (std::thread &t : starts) {
        t.join();
    }
    uint32_t measuring = 0;
    {
        std::lock_guard<STUN_TABLE_LOCK> lock(gSTUN_mtxFSM);
        for (uint32_t i = 0; i < STUN_FSM_SIZE; ++i) {
            measuring += gSTUN_pstFSM[i].ucStatus != STUN_NODE_VACANT &&
                         gSTUN_pstFSM[i].usRequestKind == STUN_KIND_BINDING_TIME;
        }
    }
    EXPECT_EQ(measuring, 1u);
}

}  // namespace

namespace {

// The node of the one measurement running, STUN_FSM_SIZE when none.
uint16_t MeasuringNode()
{
    std::lock_guard<STUN_TABLE_LOCK> lock(gSTUN_mtxFSM);
    for (uint16_t i = 0; i < STUN_FSM_SIZE; ++i) {
        if (gSTUN_pstFSM[i].ucStatus != STUN_NODE_VACANT &&
            gSTUN_pstFSM[i].usRequestKind == STUN_KIND_BINDING_TIME) {
            return i;
        }
    }
    return STUN_FSM_SIZE;
}

// A measurement that ends one whose wait had shrunk (a change of server, a
// restart by the heartbeat) starts from nothing: its first answered probe
// doubles the wait and decides no interval.
TEST_F(BindingTimeNode, NewMeasurementStartsWithoutTheShrinkOfTheOneBefore)
{
    gSTUN_usBindingTime = 33;
    Set(4, STUN_STATE_FIND_BINDING_TIME_TWO, 3480, 29, 16);
    Timeout(4);
    ASSERT_EQ(gSTUN_ulBindingTimeShrink.load(), 1u);

    STUN_StartBindingTimeMeasurement();
    const uint16_t index = MeasuringNode();
    ASSERT_LT(index, STUN_FSM_SIZE);
    EXPECT_EQ(Answer(index), 0u);  // the first request: 29 s to the first probe
    STUN_SendBindingTimeProbe(LastProbeParam(), LOCKED(gSTUN_stBindingTimeTimerMsg.ulTimerChain));
    ASSERT_EQ(LOCKED(gSTUN_pstFSM[index].usFromPort), 3480u);
    EXPECT_EQ(Answer(index), 0u);
    EXPECT_EQ(gSTUN_usBindingTime.load(), 33u) << "decided on the first answered probe";
    EXPECT_EQ(MeasuringNode(), index);
    EXPECT_EQ(LOCKED(gSTUN_pstFSM[index].usProbeInterval), 58u);
}

// A change of server whose classification cannot start (its Test I finds no
// memory) still ends the measurement of the server before: that one probes
// a binding of port 3479 learned from the old server, and another server's
// answer to it says nothing of how long the NAT holds it.
TEST_F(BindingTimeNode, ChangeOfServerEndsTheOldMeasurementWhenTheRunCannotStart)
{
    Set(4, STUN_STATE_FIND_BINDING_TIME_TWO, 3480, 58);
    ZAM_SetAllocFailAt(1);
    STUN_SetServerInfo(0, alt_->address().addr);
    ZAM_SetAllocFailAt(0);
    EXPECT_FALSE(LOCKED(gSTUN_pstFSM[4].usRequestKind) == STUN_KIND_BINDING_TIME &&
                 LOCKED(gSTUN_pstFSM[4].ucStatus) != STUN_NODE_VACANT)
        << "the old server's measurement goes on";
    const uint16_t index = MeasuringNode();
    ASSERT_LT(index, STUN_FSM_SIZE) << "no measurement against the new server";
    EXPECT_EQ(LOCKED(gSTUN_pstFSM[index].ulState), STUN_STATE_FIND_BINDING_TIME_ONE);
}

}  // namespace
