// The retransmission schedule as seen on the wire, under the accelerated
// clock. Times are library milliseconds; only their ratios are asserted,
// with a generous tolerance, since a loaded machine stretches real waits.
#include "request_fixture.h"

using namespace enginetest;

namespace {

constexpr uint32_t kScale = 4;
constexpr double kTolerance = 0.35;
constexpr uint32_t kNoState = 99;

struct Seen {
    uint64_t at;  // library ms
    Bytes bytes;
};

// Collects what reaches peer until done() holds or realMs pass.
std::vector<Seen> Collect(testnet::UdpPeer &peer, const std::function<bool()> &done, int realMs,
                          uint64_t *doneAt)
{
    std::vector<Seen> seen;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(realMs);
    *doneAt = 0;
    while (std::chrono::steady_clock::now() < end) {
        Datagram d;
        if (peer.Receive(d.bytes, d.addr, d.port, 1)) {
            seen.push_back({ZAM_NowMs(), d.bytes});
        }
        if (*doneAt == 0 && done()) {
            *doneAt = ZAM_NowMs();
            break;
        }
    }
    return seen;
}

// What reaches peer until the application is told something, at most ten
// times a whole schedule.
std::vector<Seen> CollectUntilNotified(testnet::UdpPeer &peer, std::vector<STUN_APP_ERROR_MSG> &notes,
                                       uint64_t *doneAt)
{
    return Collect(
        peer,
        [&] {
            std::vector<STUN_APP_ERROR_MSG> more = EngineNet::Notifications();
            notes.insert(notes.end(), more.begin(), more.end());
            return !notes.empty();
        },
        10 * 15500 / kScale, doneAt);
}

// A late receipt shifts one time by a roughly fixed amount of real time,
// whatever the gap: allow that much on top of the relative tolerance.
constexpr double kSlackRealMs = 50;

void ExpectRatio(double gap, double unit, double ratio, const char *what)
{
    double allowed = ratio * unit * kTolerance + kSlackRealMs * kScale;
    EXPECT_NEAR(gap, ratio * unit, allowed) << what << ": " << gap << " ms against a unit of "
                                            << unit << " ms";
}

using Schedule = EngineNet;

// Five transmissions at 0, 0.5, 1.5, 3.5 and 7.5 s, the final timeout at
// 15.5 s: each wait doubles the one before.
TEST_F(Schedule, UnansweredRequestFiveTimesThenFinalTimeout)
{
    ZAM_SetTimeScale(kScale);
    std::vector<STUN_APP_ERROR_MSG> notes;
    uint64_t finalAt = 0;
    STUN_SendBindingRequest(1, 0, 3478);
    std::vector<Seen> seen = CollectUntilNotified(*server_, notes, &finalAt);

    ASSERT_EQ(seen.size(), 5u);
    for (const Seen &s : seen) {
        EXPECT_EQ(s.bytes, seen[0].bytes);  // from 3478: the same request, same ID
    }
    ASSERT_NE(finalAt, 0u) << "no final timeout";
    EXPECT_EQ(notes, (std::vector<STUN_APP_ERROR_MSG>{Note(1, 17)}));
    // The unit from the whole span (14 units), so that one late receipt
    // does not skew every ratio.
    double unit = static_cast<double>(seen[4].at - seen[0].at) / 14;
    ExpectRatio(static_cast<double>(seen[1].at - seen[0].at), unit, 1, "first wait");
    ExpectRatio(static_cast<double>(seen[2].at - seen[1].at), unit, 2, "second wait");
    ExpectRatio(static_cast<double>(seen[3].at - seen[2].at), unit, 4, "third wait");
    ExpectRatio(static_cast<double>(seen[4].at - seen[3].at), unit, 8, "fourth wait");
    ExpectRatio(static_cast<double>(finalAt - seen[4].at), unit, 16, "last wait");
    EXPECT_EQ(NodeStatus(0), STUN_NODE_VACANT);
}

// The mapping test to the changed address keeps the same schedule: five
// transmissions, each wait doubling the one before.
TEST_F(Schedule, ChangedAddressKeepsTheDoublingSchedule)
{
    ZAM_SetTimeScale(kScale);
    testnet::UdpPeer alternate(testnet::LoopbackAddress(3), 3479);
    ASSERT_TRUE(alternate.ok());
    uint16_t index = ClaimNode(4, 11);
    {
        std::lock_guard<STUN_TABLE_LOCK> lock(gSTUN_mtxFSM);
        Node(index).stChangedAddr = STUN_ADDRESS_ATTR{5, 8, 0, 1, 3479, alternate.addr()};
        Node(index).ucStatus = 0;
        STUN_SendRequestToChangedAddress(&Node(index), index, 1);
    }
    uint64_t finalAt = 0;
    std::vector<Seen> seen = Collect(
        alternate, [&] { return NodeStatus(index) == STUN_NODE_VACANT; }, 10 * 15500 / kScale,
        &finalAt);

    ASSERT_EQ(seen.size(), 5u);
    ASSERT_NE(finalAt, 0u) << "no final timeout";
    double unit = static_cast<double>(seen[4].at - seen[0].at) / 15;
    for (size_t i = 1; i < seen.size(); ++i) {
        ExpectRatio(static_cast<double>(seen[i].at - seen[i - 1].at), unit, 1u << (i - 1), "wait");
    }
    ExpectRatio(static_cast<double>(finalAt - seen[4].at), unit, 16, "last wait");
}

// An answer after the second transmission: the next expiry only logs, and
// nothing more is sent.
TEST_F(Schedule, AnswerBetweenExpiriesStopsTheChain)
{
    ZAM_SetTimeScale(kScale);
    EngineLog log;
    STUN_SendBindingRequest(1, kNoState, 3478);
    Datagram first, second;
    ASSERT_TRUE(Receive(*server_, first));
    ASSERT_TRUE(Receive(*server_, second));
    SendToLibrary(WireMessage(0x0101, Tid(second.bytes).data(), {}));
    ASSERT_TRUE(WaitFor(
        [&] {
            return log.has("STUN_HandleGrpTimerMessage", "WARNING",
                           "response already received, so ignore this timer message");
        },
        10 * 1000 / kScale));
    // Two further waits of the old schedule pass in silence.
    Datagram later;
    EXPECT_FALSE(Receive(*server_, later, 6000 / kScale));
    EXPECT_EQ(NodeStatus(0), STUN_NODE_ANSWERED);
}

// A node released and claimed again by a new request while a timer of its
// first request is still pending: the new request keeps its own schedule,
// five transmissions doubling their waits, and the old timer sends nothing.
TEST_F(Schedule, NodeReusedByANewRequestKeepsItsOwnSchedule)
{
    ZAM_SetTimeScale(kScale);
    STUN_SendBindingRequest(1, 0, 3478);
    Datagram first;
    ASSERT_TRUE(Receive(*server_, first));
    {
        std::lock_guard<STUN_TABLE_LOCK> lock(gSTUN_mtxFSM);
        STUN_ReleaseFSMNode(&Node(0));
    }
    (void)Notifications();
    STUN_SendBindingRequest(1, 0, 3478);
    ASSERT_NE(NodeStatus(0), STUN_NODE_VACANT) << "the new request took the same node";

    std::vector<STUN_APP_ERROR_MSG> notes;
    uint64_t finalAt = 0;
    std::vector<Seen> seen = CollectUntilNotified(*server_, notes, &finalAt);

    ASSERT_EQ(seen.size(), 5u);
    EXPECT_NE(Tid(seen[0].bytes), Tid(first.bytes));
    for (const Seen &s : seen) {
        EXPECT_EQ(s.bytes, seen[0].bytes);
    }
    EXPECT_EQ(notes, (std::vector<STUN_APP_ERROR_MSG>{Note(1, 17)}));
    double unit = static_cast<double>(seen[4].at - seen[0].at) / 14;
    ExpectRatio(static_cast<double>(seen[1].at - seen[0].at), unit, 1, "first wait");
    ExpectRatio(static_cast<double>(seen[2].at - seen[1].at), unit, 2, "second wait");
    ExpectRatio(static_cast<double>(seen[3].at - seen[2].at), unit, 4, "third wait");
    ExpectRatio(static_cast<double>(finalAt - seen[4].at), unit, 16, "last wait");
}

// A server that answers every transmission with an error that asks for the
// request again: the transaction still makes only its five transmissions
// (one more after an order switch) and ends as if the server were silent.
TEST_F(Schedule, ErrorStormKeepsTheSchedule)
{
    ZAM_SetTimeScale(16);
    struct Row {
        const char *name;
        uint16_t code;
        uint16_t sub;
        size_t transmissions;
    };
    for (const Row &r : {Row{"500", 500, 0, 5}, Row{"400/1", 400, 1, 5}, Row{"400/5", 400, 5, 6}}) {
        SCOPED_TRACE(r.name);
        STUN_SendBindingRequest(1, 0, 3478);
        size_t sent = 0;
        std::vector<STUN_APP_ERROR_MSG> notes;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (notes.empty() && std::chrono::steady_clock::now() < until) {
            Datagram d;
            if (Receive(*server_, d, 5)) {
                ++sent;
                SendToLibrary(WireMessage(0x0111, Tid(d.bytes).data(), ErrorCodeAttr(r.code, r.sub)));
            }
            std::vector<STUN_APP_ERROR_MSG> more = Notifications();
            notes.insert(notes.end(), more.begin(), more.end());
        }
        EXPECT_EQ(sent, r.transmissions);
        EXPECT_EQ(notes, (std::vector<STUN_APP_ERROR_MSG>{Note(1, 17)}));
        EXPECT_EQ(NodeStatus(0), STUN_NODE_VACANT);
    }
}

}  // namespace
