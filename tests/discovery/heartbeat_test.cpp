// The keep-alive heartbeat: what one tick puts on the wire (counted by the
// scripted server, which sees the raw socket's datagrams as coming from the
// library's address and each refreshed port), when a tick sends nothing, the
// restart of the lifetime measurement, and the chain of ticks that the start
// sequence arms.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "nat_type_fixture.h"

using namespace disctest;

namespace {

constexpr uint16_t kOff = STUN_NO_PORT;

struct TickRow {
    const char *name;
    uint32_t natType;
    uint32_t order;
    uint16_t signalling[2];
    uint16_t media[4];
    std::vector<uint16_t> expectedPorts;  // source ports in sending order
};

void PrintTo(const TickRow &row, std::ostream *os) { *os << row.name; }

const TickRow kTicks[] = {
    {"NoApplicationPorts", STUN_NAT_FULL_CONE, 1, {kOff, kOff}, {kOff, kOff, kOff, kOff},
     {3478, 3478, 3478}},
    {"SomePortsConfigured", STUN_NAT_FULL_CONE, 1, {40001, kOff}, {kOff, kOff, kOff, 40002},
     {3478, 3478, 3478, 40001, 40001, 40001, 40002, 40002, 40002}},
    {"EveryPortWhileTypeUnknown", STUN_NAT_UNKNOWN, 1, {40011, 40012},
     {40013, 40014, 40015, 40016},
     {3478, 3478, 3478, 40011, 40011, 40011, 40012, 40012, 40012, 40013, 40013, 40013, 40014,
      40014, 40014, 40015, 40015, 40015, 40016, 40016, 40016}},
    {"LeastSignificantByteFirst", STUN_NAT_SYMMETRIC, 0, {kOff, kOff}, {40021, kOff, kOff, kOff},
     {3478, 3478, 3478, 40021, 40021, 40021}},
};

class HeartBeatNet : public DiscoveryNet {
protected:
    void SetUp() override
    {
        DiscoveryNet::SetUp();
        if (IsSkipped()) {
            return;
        }
        UseServerQuietly();
        server_->Start(nullptr);
    }

    static void Ports(const uint16_t (&signalling)[2], const uint16_t (&media)[4])
    {
        STUN_SetSignallingPort(signalling[0], signalling[1]);
        STUN_SetMediaPorts(media[0], media[1], media[2], media[3]);
    }

    // A server that answers Test I as from behind a NAT, so the type is
    // decided in network order and the heartbeat sends.
    void AnswerTestOneBehindANat()
    {
        server_->Stop();
        server_ = std::make_unique<ScriptedSocket>(testnet::LoopbackAddress(2), 3478);
        ASSERT_TRUE(server_->ok());
        Address alt = alt_->address();
        ScriptedSocket *other = alt_.get();
        // Test II is answered too, from the second address: a full cone,
        // decided at once, so that no classification holds the main port's
        // beats back.
        server_->Start([alt, other](ScriptedSocket &s, const Datagram &d) {
            if (d.type == STUN_BINDING_REQUEST && d.from.port == 3478 &&
                (!d.hasChange || d.change == 6)) {
                Bytes attrs = AddrAttr(STUN_ATTR_MAPPED_ADDRESS, {testnet::LoopbackAddress(9), 40000},
                                       d.order);
                Bytes ca = AddrAttr(STUN_ATTR_CHANGED_ADDRESS, alt, d.order);
                attrs.insert(attrs.end(), ca.begin(), ca.end());
                (d.hasChange ? *other : s).Reply(d.from, DiscoveryNet::Answer(d, attrs));
            }
        });
    }

    // Waits for n datagrams, then a little longer to see that no more come.
    std::vector<Datagram> Collect(size_t n)
    {
        WaitFor([this, n] { return server_->Seen().size() >= n; }, 2000);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return server_->Seen();
    }
};

class HeartBeatTick : public HeartBeatNet, public ::testing::WithParamInterface<TickRow> {};

TEST_P(HeartBeatTick, SendsThreeFromEachPort)
{
    const TickRow row = GetParam();
    gSTUN_ulNatType = row.natType;
    gSTUN_ulNetworkOrder = row.order;
    gSTUN_usBindingTime = 37;
    Ports(row.signalling, row.media);

    STUN_SendHeartBeatRequest(gSTUN_ulHeartBeatChain.load());
    std::vector<Datagram> seen = Collect(row.expectedPorts.size());

    std::vector<uint16_t> ports;
    std::set<Bytes> tids;
    for (const Datagram &d : seen) {
        ports.push_back(d.from.port);
        EXPECT_EQ(d.from.addr, local_.addr);
        tids.insert(Bytes(d.tid, d.tid + 16));
        ASSERT_EQ(d.bytes.size(), 28u);
        Bytes head(d.bytes.begin(), d.bytes.begin() + 4);
        Bytes tail(d.bytes.end() - 8, d.bytes.end());
        if (row.order == 1) {
            EXPECT_EQ(head, (Bytes{0x00, 0x01, 0x00, 0x1C}));
            EXPECT_EQ(tail, (Bytes{0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x00, 0x04}));
        } else {
            EXPECT_EQ(head, (Bytes{0x01, 0x00, 0x1C, 0x00}));
            EXPECT_EQ(tail, (Bytes{0x03, 0x00, 0x04, 0x00, 0x04, 0x00, 0x00, 0x00}));
        }
    }
    EXPECT_EQ(ports, row.expectedPorts);
    EXPECT_EQ(tids.size(), seen.size()) << "each heartbeat has an ID of its own";
    EXPECT_EQ(gSTUN_usHeartBeatCount.load(), 1u);
    EXPECT_EQ(LOCKED(gSTUN_stHeartBeatTimerMsg.ulTimerName), STUN_TIMER_HEARTBEAT);
    EXPECT_EQ(LOCKED(gSTUN_stHeartBeatTimerMsg.ulTimerParam), 37u);
}

INSTANTIATE_TEST_SUITE_P(Rows, HeartBeatTick, ::testing::ValuesIn(kTicks),
                         [](const ::testing::TestParamInfo<TickRow> &info) {
                             return std::string(info.param.name);
                         });

// Open Internet and UDP blocked send nothing and leave the counter, yet the
// next tick is armed with the interval as it is now.
TEST_F(HeartBeatNet, OpenInternetAndBlockedOnlyReArm)
{
    STUN_SetMediaPorts(40031, kOff, kOff, kOff);
    for (uint32_t type : {STUN_NAT_OPEN_INTERNET, STUN_NAT_UDP_BLOCKED}) {
        SCOPED_TRACE(type);
        gSTUN_ulNatType = type;
        gSTUN_usBindingTime = static_cast<uint16_t>(20 + type);
        STUN_SendHeartBeatRequest(gSTUN_ulHeartBeatChain.load());
        EXPECT_EQ(LOCKED(gSTUN_stHeartBeatTimerMsg.ulTimerName), STUN_TIMER_HEARTBEAT);
        EXPECT_EQ(LOCKED(gSTUN_stHeartBeatTimerMsg.ulTimerParam), 20u + type);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(server_->Seen().size(), 0u);
    EXPECT_EQ(gSTUN_usHeartBeatCount.load(), 0u);
}

// The 121st sending tick (counter 120 before it) starts a new lifetime
// measurement and leaves a pending mapped-address request where it is.
TEST_F(HeartBeatNet, RestartsTheLifetimeMeasurementEvery121Ticks)
{
    gSTUN_ulNatType = STUN_NAT_FULL_CONE;
    gSTUN_usHeartBeatCount = 119;
    {
        std::lock_guard<STUN_TABLE_LOCK> lock(gSTUN_mtxFSM);
        std::memset(gSTUN_astExtAddrReq[0].aucTransactionId, 0x5A, 16);
        gSTUN_astExtAddrReq[0].ulAnswered = 0;
        gSTUN_ucExtAddrReqCount = 1;
    }
    auto fromLifetimePort = [](const Datagram &d) { return d.from.port == 3479; };

    STUN_SendHeartBeatRequest(gSTUN_ulHeartBeatChain.load());
    EXPECT_EQ(gSTUN_usHeartBeatCount.load(), 120u);
    Collect(3);
    EXPECT_EQ(server_->Count(fromLifetimePort), 0u);
    EXPECT_FALSE(KindInUse(STUN_KIND_BINDING_TIME));

    STUN_SendHeartBeatRequest(gSTUN_ulHeartBeatChain.load());
    EXPECT_EQ(gSTUN_usHeartBeatCount.load(), 0u);
    Collect(7);
    EXPECT_EQ(server_->Count(fromLifetimePort), 1u);
    EXPECT_TRUE(KindInUse(STUN_KIND_BINDING_TIME));
    EXPECT_EQ(gSTUN_ucExtAddrReqCount.load(), 1u);
    EXPECT_EQ(LOCKED(gSTUN_astExtAddrReq[0].aucTransactionId[0]), 0x5Au);

    STUN_SendHeartBeatRequest(gSTUN_ulHeartBeatChain.load());
    EXPECT_EQ(gSTUN_usHeartBeatCount.load(), 1u);
}

// The chain the start sequence arms: every tick, gSTUN_usBindingTime apart,
// sends the full set again.
TEST_F(HeartBeatNet, TicksKeepComingAfterTheStart)
{
    AnswerTestOneBehindANat();
    STUN_SetSignallingPort(40041, kOff);
    STUN_SetMediaPorts(kOff, kOff, 40042, kOff);
    ZAM_SetTimeScale(100);
    STUN_SetServerInfo(0, server_->address().addr);

    auto beats = [this] { return server_->Count([](const Datagram &d) { return d.IsHeartbeat(); }); };
    ASSERT_TRUE(WaitFor([&] { return beats() >= 27; }, 10000));
    server_->Stop();

    // Ticks are told apart by the silence between them.
    std::vector<std::vector<uint16_t>> ticks;
    uint64_t last = 0;
    for (const Datagram &d : server_->Seen()) {
        if (!d.IsHeartbeat()) {
            continue;
        }
        if (ticks.empty() || d.atMs - last > 7000) {
            ticks.emplace_back();
        }
        ticks.back().push_back(d.from.port);
        last = d.atMs;
    }
    ASSERT_GE(ticks.size(), 3u);
    const std::vector<uint16_t> expected = {3478, 3478, 3478, 40041, 40041,
                                            40041, 40042, 40042, 40042};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(ticks[i], expected) << "tick " << i;
    }
    EXPECT_EQ(gSTUN_usMappedPort.load(), 40000u) << "Test I taught the public address";
}

// Each STUN_SetServerInfo starts the heartbeat afresh, superseding the
// chain of ticks before: three starts still give one set of heartbeats per
// interval, never three, and the ticks keep their cadence (a restart must
// not leave a binding longer than one interval without its heartbeat).
TEST_F(HeartBeatNet, RepeatedStartsKeepOneChainOfTicks)
{
    AnswerTestOneBehindANat();
    ZAM_SetTimeScale(100);
    const uint64_t firstStart = ZAM_NowMs();
    for (int i = 0; i < 3; ++i) {
        STUN_SetServerInfo(0, server_->address().addr);
        ZAM_SleepMs(3000);
    }
    auto beats = [this] { return server_->Count([](const Datagram &d) { return d.IsHeartbeat(); }); };
    ASSERT_TRUE(WaitFor([&] { return beats() >= 9; }, 10000));
    ZAM_SleepMs(1000);  // long enough for any second chain to show
    server_->Stop();

    std::vector<uint64_t> at;
    for (const Datagram &d : server_->Seen()) {
        if (d.IsHeartbeat()) {
            at.push_back(d.atMs);
        }
    }
    ASSERT_GE(at.size(), 9u);
    // Ticks are told apart by the silence between them; each is three beats.
    std::vector<size_t> perTick;
    std::vector<uint64_t> tickAt;
    uint64_t last = 0;
    for (uint64_t t : at) {
        if (perTick.empty() || t - last > 7000) {
            perTick.push_back(0);
            tickAt.push_back(t);
        }
        ++perTick.back();
        last = t;
    }
    for (size_t i = 0; i < perTick.size(); ++i) {
        EXPECT_EQ(perTick[i], 3u) << "tick " << i;
    }
    ASSERT_FALSE(tickAt.empty());
    // 5 s of slack (50 ms of real time at this scale) for a loaded
    // sanitizer run; a chain that waited a whole interval after the last
    // start would tick at 20 s.
    EXPECT_LE(tickAt[0] - firstStart, 14000u + 5000u) << "the first tick came late";
    for (size_t i = 1; i < tickAt.size(); ++i) {
        EXPECT_LE(tickAt[i] - tickAt[i - 1], 14000u + 5000u) << "tick " << i << " came late";
    }
}

// A stop ends every chain: the first chain of a later start supersedes
// none, so its first tick waits the whole interval, however long ago the
// last chain of the run before would have ticked.
TEST_F(HeartBeatNet, FirstChainAfterAStopWaitsItsWholeInterval)
{
    AnswerTestOneBehindANat();
    ZAM_SetTimeScale(100);
    STUN_SetServerInfo(0, server_->address().addr);
    ZAM_SleepMs(3000);
    ASSERT_EQ(STUNC_Stop(), 0u);
    ZAM_SleepMs(20000);  // the old chain's tick is overdue by now

    ASSERT_TRUE(testnet::StartLibrary(local_.addr));
    const uint64_t restart = ZAM_NowMs();
    STUN_SetServerInfo(0, server_->address().addr);
    auto beatAt = [this, restart] {
        for (const Datagram &d : server_->Seen()) {
            if (d.IsHeartbeat() && d.atMs >= restart) {
                return d.atMs;
            }
        }
        return uint64_t{0};
    };
    ASSERT_TRUE(WaitFor([&] { return beatAt() != 0; }, 10000));
    server_->Stop();
    EXPECT_GE(beatAt() - restart, 14000u) << "the first tick came early";
}

}  // namespace
