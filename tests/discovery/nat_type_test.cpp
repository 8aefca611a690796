// NAT type discovery against a scripted server on loopback: one row of the
// decision table per case, the server answering or dropping Test I, Test II,
// Test I to the CHANGED-ADDRESS and Test III. Also the query's edges and the
// handler's treatment of answers that lack what it needs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <string>

#include "crypto/stun_crypto.h"
#include "log_capture.h"
#include "nat_type_fixture.h"

using namespace disctest;

namespace {

enum class Step { One, Two, Changed, Three };

enum class ChangedAnswer { None, SameMapping, OtherPort };

struct NatRow {
    const char *name;
    uint32_t order;          // wire order before the run
    bool answerOne;
    bool localMapping;       // Test I maps to the library's own address and 3478
    bool zeroChanged;        // the server has no second address
    bool answerTwo;
    ChangedAnswer changed;
    bool answerThree;
    std::vector<Step> expectedTests;
    uint32_t expectedType;
};

void PrintTo(const NatRow &row, std::ostream *os) { *os << row.name; }

using T = Step;
using C = ChangedAnswer;

const NatRow kRows[] = {
    {"TestOneUnanswered", 1, false, false, false, false, C::None, false, {T::One}, 6},
    // Network order runs the same tests: Test I alone never decides.
    {"NetworkOrderOpenTestTwoAnswered", 1, true, true, false, true, C::None, false,
     {T::One, T::Two}, 0},
    {"NetworkOrderFirewall", 1, true, true, false, false, C::None, false, {T::One, T::Two}, 5},
    {"NetworkOrderSymmetric", 1, true, false, false, false, C::OtherPort, false,
     {T::One, T::Two, T::Changed}, 4},
    {"NetworkOrderPortRestricted", 1, true, false, false, false, C::SameMapping, false,
     {T::One, T::Two, T::Changed, T::Three}, 3},
    {"OpenTestTwoAnswered", 0, true, true, false, true, C::None, false, {T::One, T::Two}, 0},
    {"OpenTestTwoUnanswered", 0, true, true, false, false, C::None, false, {T::One, T::Two}, 5},
    {"NatTestTwoAnswered", 0, true, false, false, true, C::None, false, {T::One, T::Two}, 1},
    {"ChangedAddressOtherPort", 0, true, false, false, false, C::OtherPort, false,
     {T::One, T::Two, T::Changed}, 4},
    {"TestThreeAnswered", 0, true, false, false, false, C::SameMapping, true,
     {T::One, T::Two, T::Changed, T::Three}, 2},
    {"TestThreeUnanswered", 0, true, false, false, false, C::SameMapping, false,
     {T::One, T::Two, T::Changed, T::Three}, 3},
    {"ChangedAddressUnanswered", 0, true, false, false, false, C::None, false,
     {T::One, T::Two, T::Changed}, STUN_NAT_UNKNOWN},
    // A server without a second address cannot run the tests: no type.
    {"ZeroChangedAddress", 0, true, false, true, false, C::None, false, {T::One},
     STUN_NAT_UNKNOWN},
};

class NatTypeTable : public DiscoveryNet, public ::testing::WithParamInterface<NatRow> {};

// The mapping "behind a NAT": some other public address and port.
Address PublicMapping() { return {testnet::LoopbackAddress(9), 40000}; }

TEST_P(NatTypeTable, DecidesTheType)
{
    const NatRow row = GetParam();
    ZAM_SetTimeScale(50);
    gSTUN_ulNetworkOrder = row.order;

    Address mapping = row.localMapping ? local_ : PublicMapping();
    Address changed = row.zeroChanged ? Address{0, 0} : alt_->address();
    auto tests = std::make_shared<std::vector<Step>>();
    auto mtx = std::make_shared<std::mutex>();
    auto note = [tests, mtx](Step t) {
        std::lock_guard<std::mutex> lock(*mtx);
        if (tests->empty() || tests->back() != t) {
            tests->push_back(t);
        }
    };

    server_->Start([row, mapping, changed, note](ScriptedSocket &s, const Datagram &d) {
        // Only the NAT tests come from 3478 without CHANGE-REQUEST 4.
        if (d.type != STUN_BINDING_REQUEST || d.from.port != 3478 || d.IsHeartbeat()) {
            return;
        }
        Bytes attrs = AddrAttr(STUN_ATTR_MAPPED_ADDRESS, mapping, d.order);
        Bytes ca = AddrAttr(STUN_ATTR_CHANGED_ADDRESS, changed, d.order);
        attrs.insert(attrs.end(), ca.begin(), ca.end());
        bool answer = false;
        if (!d.hasChange) {
            note(Step::One);
            answer = row.answerOne;
        } else if (d.change == 6) {
            note(Step::Two);
            answer = row.answerTwo;
        } else if (d.change == 2) {
            note(Step::Three);
            answer = row.answerThree;
        }
        if (answer) {
            s.Reply(d.from, DiscoveryNet::Answer(d, attrs));
        }
    });
    alt_->Start([row, mapping, note](ScriptedSocket &s, const Datagram &d) {
        if (d.type != STUN_BINDING_REQUEST) {
            return;
        }
        note(Step::Changed);
        EXPECT_FALSE(d.hasChange) << "Test I to the CHANGED-ADDRESS is a bare request";
        EXPECT_EQ(d.from.port, 3478);
        Address seen = mapping;
        if (row.changed == ChangedAnswer::OtherPort) {
            seen.port = static_cast<uint16_t>(seen.port + 1);
        }
        if (row.changed != ChangedAnswer::None) {
            s.Reply(d.from,
                    DiscoveryNet::Answer(d, AddrAttr(STUN_ATTR_MAPPED_ADDRESS, seen, d.order)));
        }
    });

    STUN_SetServerInfo(0, server_->address().addr);
    ASSERT_TRUE(WaitFor([] { return !KindInUse(STUN_KIND_NAT_TYPE); }, 20000))
        << "the run did not end";

    EXPECT_EQ(gSTUN_ulNatType.load(), row.expectedType);
    {
        std::lock_guard<std::mutex> lock(*mtx);
        EXPECT_EQ(*tests, row.expectedTests);
    }
    if (row.answerOne) {
        EXPECT_EQ(gSTUN_ulMappedIP.load(), mapping.addr);
        EXPECT_EQ(gSTUN_usMappedPort.load(), mapping.port);
    }
    if (row.zeroChanged) {
        EXPECT_EQ(gSTUN_ulNetworkOrder.load(), 1u);
    }
    // A run that ends without a type tells the application why.
    uint16_t wantCode = 0;
    if (row.expectedType == STUN_NAT_UNKNOWN && row.answerOne) {
        wantCode = row.zeroChanged ? STUN_APP_ERR_CANNOT_TEST : STUN_APP_ERR_NO_ANSWER;
    }
    uint16_t toldCode = 0;
    STUN_APP_ERROR_MSG m;
    while (STUN_ReadAppErrorMsg(&m) == 1) {
        if (m.ucRequestKind == STUN_KIND_NAT_TYPE) {
            toldCode = m.usErrorCode;
        }
    }
    EXPECT_EQ(toldCode, wantCode);

    uint32_t reported = 0xABCD;
    if (row.expectedType == STUN_NAT_UNKNOWN) {
        EXPECT_EQ(STUN_GetNatType(0, &reported), 1u);
        EXPECT_EQ(reported, 0xABCDu);
    } else {
        EXPECT_EQ(STUN_GetNatType(0, &reported), 0u);
        EXPECT_EQ(reported, row.expectedType);
    }
    server_->Stop();
    alt_->Stop();
}

INSTANTIATE_TEST_SUITE_P(Rows, NatTypeTable, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<NatRow> &info) {
                             return std::string(info.param.name);
                         });

class NatTypeStart : public DiscoveryNet {};

TEST_F(NatTypeStart, FullTableStartsNothing)
{
    LogCapture log;
    server_->Start(nullptr);
    {
        std::lock_guard<STUN_TABLE_LOCK> lock(gSTUN_mtxFSM);
        for (uint32_t i = 0; i < STUN_FSM_SIZE; ++i) {
            gSTUN_pstFSM[i].ucStatus = STUN_NODE_ANSWERED;
        }
    }
    STUN_SetServerInfo(0, server_->address().addr);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    EXPECT_TRUE(log.has("STUN_SendInitialRequests", "WARNING", "STUN_GetVacantNodeFromFSM failed"));
    EXPECT_EQ(server_->Seen().size(), 0u) << "no test, no lifetime request, no heartbeat";
    EXPECT_EQ(LOCKED(gSTUN_stHeartBeatTimerMsg.ulTimerName), 0u) << "the heartbeat timer was armed";
    server_->Stop();
}

// The start sequence: Test I from 3478, the lifetime request from 3479 (which
// takes no pending mapped-address entry), and the heartbeat timer.
TEST_F(NatTypeStart, StartsTestOneLifetimeAndHeartbeat)
{
    server_->Start(nullptr);
    STUN_SetServerInfo(0, server_->address().addr);
    ASSERT_TRUE(WaitFor([this] { return server_->Seen().size() >= 2; }, 2000));

    std::vector<Datagram> seen = server_->Seen();
    EXPECT_EQ(seen[0].from.port, 3478);
    EXPECT_FALSE(seen[0].hasChange);
    EXPECT_EQ(seen[1].from.port, 3479);
    EXPECT_FALSE(seen[1].hasResponseAddr);
    EXPECT_EQ(gSTUN_ucExtAddrReqCount.load(), 0u);
    EXPECT_EQ(LOCKED(gSTUN_stHeartBeatTimerMsg.ulTimerName), STUN_TIMER_HEARTBEAT);
    EXPECT_EQ(LOCKED(gSTUN_stHeartBeatTimerMsg.ulTimerParam), 14u);
    server_->Stop();
}

// A node freed by a finished lifetime measurement keeps its flags, among
// them a mark of a signed request; Test I on that node goes out plain and its
// plain answer must decide the type, not fail an integrity check.
TEST_F(NatTypeStart, StaleIntegrityMarkDoesNotRejectTestOne)
{
    {
        std::lock_guard<STUN_TABLE_LOCK> lock(gSTUN_mtxFSM);
        gSTUN_pstFSM[0].ucFlags = 0x01;
    }
    const Address local = local_;
    server_->Start([local](ScriptedSocket &s, const Datagram &d) {
        if (d.type == STUN_BINDING_REQUEST && d.from.port == 3478 && !d.IsHeartbeat()) {
            Bytes attrs = AddrAttr(STUN_ATTR_MAPPED_ADDRESS, local, d.order);
            Bytes ca = AddrAttr(STUN_ATTR_CHANGED_ADDRESS, {testnet::LoopbackAddress(3), 3479}, d.order);
            attrs.insert(attrs.end(), ca.begin(), ca.end());
            s.Reply(d.from, DiscoveryNet::Answer(d, attrs));
        }
    });
    STUN_SetServerInfo(0, server_->address().addr);
    EXPECT_TRUE(WaitFor([] { return gSTUN_ulNatType.load() == STUN_NAT_OPEN_INTERNET; }, 5000));
    server_->Stop();
}

// In integrity mode without a user name Test I waits for credentials. The
// server here refuses the TCP exchange, which turns integrity mode off, so
// the waiting Test I goes out plain, once; the lifetime request and the
// heartbeat timer are started all the same.
TEST_F(NatTypeStart, IntegrityWithoutUserNameParksTestOneUntilTheExchangeEnds)
{
    LogCapture log;
    server_->Start(nullptr);
    gSTUN_ulMsgIntegrity = 1;
    STUN_SetServerInfo(0, server_->address().addr);
    ASSERT_TRUE(WaitFor([this] {
        return server_->Count([](const Datagram &d) { return d.from.port == 3478; }) >= 1;
    }, 2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    EXPECT_EQ(gSTUN_ulMsgIntegrity.load(), 0u);
    std::vector<Datagram> seen = server_->Seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].from.port, 3478);
    EXPECT_FALSE(seen[0].hasChange);
    EXPECT_EQ(seen[0].bytes.size(), 20u) << "plain: no credentials";
    EXPECT_TRUE(KindInUse(STUN_KIND_BINDING_TIME)) << "the lifetime request was started";
    EXPECT_EQ(LOCKED(gSTUN_stHeartBeatTimerMsg.ulTimerName), STUN_TIMER_HEARTBEAT);
    server_->Stop();
}

// Signs an answer as the server does in integrity mode, in the least
// significant byte first order, where the wire bytes are the buffer form.
Bytes SignedAnswer(const Datagram &req, const Bytes &attrs, const uint8_t *password)
{
    Bytes all = attrs;
    Bytes mi = {0x08, 0x00, 0x14, 0x00};
    mi.resize(24, 0);
    all.insert(all.end(), mi.begin(), mi.end());
    Bytes msg = Message(STUN_BINDING_RESPONSE, req.tid, all, 0);
    uint8_t digest[20];
    EXPECT_EQ(STUN_CreateMsgIntegrity(msg.data(), password, digest), 1u);
    std::memcpy(msg.data() + msg.size() - 20, digest, 20);
    return msg;
}

// Test II and Test III, each reached after an answered request on the same
// node, keep the whole schedule with credentials: five transmissions at 0,
// 0.5, 1.5, 3.5 and 7.5 s. A timer left from the request before must not
// move the counter of the next.
TEST_F(NatTypeStart, TestsTwoAndThreeKeepTheirScheduleWithCredentials)
{
    constexpr uint32_t kScale = 8;
    ZAM_SetTimeScale(kScale);
    gSTUN_ulNetworkOrder = 0;
    gSTUN_ulMsgIntegrity = 1;
    gSTUN_ulUserName = 0x01020304u;
    static uint8_t password[20];
    std::memset(password, 0x6C, sizeof password);
    std::memcpy(gSTUN_aucPassword, password, sizeof password);

    const Address mapping = PublicMapping();
    const Address changed = alt_->address();
    server_->Start([mapping, changed](ScriptedSocket &s, const Datagram &d) {
        if (d.type != STUN_BINDING_REQUEST || d.from.port != 3478 || d.IsHeartbeat() ||
            d.hasChange) {
            return;  // Test II and Test III go unanswered
        }
        Bytes attrs = AddrAttr(STUN_ATTR_MAPPED_ADDRESS, mapping, 0);
        Bytes ca = AddrAttr(STUN_ATTR_CHANGED_ADDRESS, changed, 0);
        attrs.insert(attrs.end(), ca.begin(), ca.end());
        s.Reply(d.from, SignedAnswer(d, attrs, password));
    });
    alt_->Start([mapping](ScriptedSocket &s, const Datagram &d) {
        if (d.type == STUN_BINDING_REQUEST) {
            s.Reply(d.from, SignedAnswer(d, AddrAttr(STUN_ATTR_MAPPED_ADDRESS, mapping, 0), password));
        }
    });

    STUN_SetServerInfo(0, server_->address().addr);
    ASSERT_TRUE(WaitFor([] { return !KindInUse(STUN_KIND_NAT_TYPE); }, 40 * 31000 / kScale))
        << "the run did not end";
    EXPECT_EQ(gSTUN_ulNatType.load(), STUN_NAT_PORT_RESTRICTED_CONE);

    const double slack = 60.0 * kScale;  // library ms a late receipt may add
    for (uint32_t change : {6u, 2u}) {
        SCOPED_TRACE(change == 6 ? "Test II" : "Test III");
        std::vector<uint64_t> at;
        for (const Datagram &d : server_->Seen()) {
            if (d.hasChange && d.change == change && d.from.port == 3478) {
                at.push_back(d.atMs);
            }
        }
        ASSERT_EQ(at.size(), 5u);
        const double expected[] = {0, 500, 1500, 3500, 7500};
        for (size_t i = 1; i < at.size(); ++i) {
            EXPECT_NEAR(static_cast<double>(at[i] - at[0]), expected[i], expected[i] * 0.2 + slack)
                << "transmission " << i + 1;
        }
    }
    server_->Stop();
    alt_->Stop();
}

// The query: before any run it fails and leaves the output alone; a type that
// turns up while it polls is reported.
TEST(NatTypeQuery, WithoutInitialisationFailsAtOnce)
{
    LogCapture log;
    uint32_t out = 77;
    EXPECT_EQ(STUN_GetNatType(0, &out), 1u);
    EXPECT_EQ(out, 77u);
}

TEST_F(NatTypeStart, NoTypeYetFailsAfterPolling)
{
    LogCapture log;
    ZAM_SetTimeScale(20);
    uint64_t start = ZAM_NowMs();
    uint32_t out = 77;
    EXPECT_EQ(STUN_GetNatType(0, &out), 1u);
    EXPECT_EQ(out, 77u);
    EXPECT_GE(ZAM_NowMs() - start, 2200u) << "20 polls after the first 200 ms";
    EXPECT_TRUE(log.has("STUN_GetNatType", "ERROR", "STUN_ReceiveTcpData fails."));
    EXPECT_TRUE(log.has("STUN_GetNatType", "INFO", "no NAT type is decided yet"));
}

TEST_F(NatTypeStart, TypeDecidedWhilePollingIsReported)
{
    ZAM_SetTimeScale(20);
    std::thread decider([] {
        ZAM_SleepMs(1000);
        gSTUN_ulNatType = STUN_NAT_SYMMETRIC;
    });
    uint32_t out = 0;
    EXPECT_EQ(STUN_GetNatType(0, &out), 0u);
    EXPECT_EQ(out, STUN_NAT_SYMMETRIC);
    decider.join();
}

// Answers that lack an address attribute, or carry a truncated one, end the
// run without a type: the node is released and the application told why.
class NatTypeAnswer : public ::testing::Test {
protected:
    void SetUp() override
    {
        gSTUN_pstFSM = static_cast<STUN_FSM_NODE *>(std::calloc(STUN_FSM_SIZE, sizeof(STUN_FSM_NODE)));
        std::memset(gSTUN_pstFSM, 0xFF, STUN_FSM_SIZE * sizeof(STUN_FSM_NODE));
        node_ = &gSTUN_pstFSM[3];
        node_->usRequestKind = STUN_KIND_NAT_TYPE;
        node_->ulState = STUN_STATE_FIND_NAT_TEST_ONE;
        node_->ucStatus = STUN_NODE_ANSWERED;
    }
    void TearDown() override
    {
        std::free(gSTUN_pstFSM);
        gSTUN_pstFSM = nullptr;
    }

    uint16_t Handle(const Bytes &attrs)
    {
        uint8_t tid[16] = {};
        // Buffer form: header low byte first, attributes in the wire order.
        Bytes msg = Message(STUN_BINDING_RESPONSE, tid, attrs, 0);
        STUN_MSG_INFO info = {1, static_cast<uint32_t>(msg.size()), STUN_FRAMING_DIALECT};
        std::lock_guard<STUN_TABLE_LOCK> lock(gSTUN_mtxFSM);
        return STUN_ProcessFindNatType(msg.data(), &info, node_, 3);
    }

    STUN_FSM_NODE *node_ = nullptr;
};

TEST_F(NatTypeAnswer, MissingOrTruncatedAttributesEndTheRunWithoutType)
{
    Address some = {0x0100007F, 5000};
    Bytes mapped = AddrAttr(STUN_ATTR_MAPPED_ADDRESS, some, 1);
    Bytes changed = AddrAttr(STUN_ATTR_CHANGED_ADDRESS, some, 1);
    // CHANGED-ADDRESS whose value stops after the port.
    Bytes shortChanged = {0x00, 0x05, 0x00, 0x04, 0x00, 0x01, 0x13, 0x88};
    struct Case {
        const char *what;
        Bytes attrs;
        const char *message;
        uint16_t code;
    } cases[] = {
        {"no CHANGED-ADDRESS", mapped, "STUN_FindAttribute : pstChangedAddress is NULL",
         STUN_APP_ERR_CANNOT_TEST},
        {"truncated CHANGED-ADDRESS", [&] { Bytes b = mapped; b.insert(b.end(), shortChanged.begin(), shortChanged.end()); return b; }(),
         "STUN_FindAttribute : pstChangedAddress is NULL", STUN_APP_ERR_CANNOT_TEST},
        {"no MAPPED-ADDRESS", changed, "STUN_FindAttribute : pstMappedAddress is NULL",
         STUN_APP_ERR_SERVER_FAILURE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        STUN_APP_ERROR_MSG m;
        while (STUN_ReadAppErrorMsg(&m) == 1) {
        }
        node_->usRequestKind = STUN_KIND_NAT_TYPE;
        node_->ulState = STUN_STATE_FIND_NAT_TEST_ONE;
        node_->ucStatus = STUN_NODE_ANSWERED;
        EXPECT_EQ(Handle(c.attrs), 1u);
        EXPECT_TRUE(log.has("STUN_ProcessFindNatType", "WARNING", c.message)) << log.text();
        EXPECT_EQ(LOCKED(node_->ucStatus), STUN_NODE_VACANT) << "the node is released";
        EXPECT_EQ(gSTUN_ulNatType.load(), STUN_NAT_UNKNOWN);
        ASSERT_EQ(STUN_ReadAppErrorMsg(&m), 1u) << "the application is told";
        const unsigned kind = m.ucRequestKind;
        const unsigned code = m.usErrorCode;  // packed: read by value
        EXPECT_EQ(kind, STUN_KIND_NAT_TYPE);
        EXPECT_EQ(code, c.code);
    }
}

}  // namespace

namespace {

// ---- servers of the standard framing -------------------------------------

// RFC 5389 address attributes: XOR-MAPPED-ADDRESS keyed with the cookie.
Bytes XorMapped(Address a)
{
    Bytes out = AddrAttr(0x0020, a, 1);
    out[6] ^= 0x21;
    out[7] ^= 0x12;
    const uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
    for (int i = 0; i < 4; ++i) {
        out[8 + i] ^= cookie[i];
    }
    return out;
}

bool HasCookie(const Datagram &d)
{
    return d.tid[0] == 0x21 && d.tid[1] == 0x12 && d.tid[2] == 0xA4 && d.tid[3] == 0x42;
}

// A server of RFC 5389 and RFC 5780: it drops the dialect, answers the
// standard framing with XOR-MAPPED-ADDRESS and OTHER-ADDRESS, and sends the
// answer to RESPONSE-PORT where the request names one.
class StandardServer : public DiscoveryNet {
protected:
    // mapping: what Test I reports; answerTwo: whether Test II is answered.
    void Serve(Address mapping, bool answerTwo, Address changedMapping)
    {
        Address other = alt_->address();
        server_->Start([mapping, answerTwo, other](ScriptedSocket &s, const Datagram &d) {
            if (!d.standard || !HasCookie(d) || d.type != STUN_BINDING_REQUEST ||
                d.IsHeartbeat() || (d.hasChange && !answerTwo)) {
                return;
            }
            Address seen = d.from.port == 3478 ? mapping : d.from;
            Bytes attrs = XorMapped(seen);
            Bytes o = AddrAttr(0x802C, other, 1);
            attrs.insert(attrs.end(), o.begin(), o.end());
            Address to = d.from;
            if (d.hasResponsePort) {
                to.port = d.responsePort;
            }
            s.Reply(to, StandardAnswer(d, attrs));
        });
        alt_->Start([changedMapping](ScriptedSocket &s, const Datagram &d) {
            if (d.standard && HasCookie(d) && d.type == STUN_BINDING_REQUEST) {
                s.Reply(d.from, StandardAnswer(d, XorMapped(changedMapping)));
            }
        });
    }
};

// Test I reaches the server in the standard framing from its second
// transmission on; from the answer the library frames everything that way,
// with the cookie, and runs the whole sequence.
TEST_F(StandardServer, IsFoundByTestOneAndClassifiesWithTheWholeSequence)
{
    ZAM_SetTimeScale(20);
    Address mapping = {testnet::LoopbackAddress(9), 40000};
    Serve(mapping, false, {mapping.addr, 40001});
    STUN_SetServerInfo(0, server_->address().addr);
    ASSERT_TRUE(WaitFor([] { return !KindInUse(STUN_KIND_NAT_TYPE); }, 10000));

    EXPECT_EQ(gSTUN_ulNatType.load(), STUN_NAT_SYMMETRIC);
    EXPECT_EQ(gSTUN_ulServerFraming.load(), STUN_FRAMING_STANDARD);
    EXPECT_EQ(gSTUN_ulServerKind.load(), STUN_SERVER_RFC5389);
    EXPECT_EQ(gSTUN_usMappedPort.load(), 40000u);

    std::vector<Datagram> seen = server_->Seen();
    std::vector<Datagram> testOne;
    for (const Datagram &d : seen) {
        if (d.from.port == 3478 && !d.hasChange) {
            testOne.push_back(d);
        }
    }
    ASSERT_GE(testOne.size(), 3u);
    EXPECT_FALSE(testOne[0].standard) << "the first transmission is the dialect's alone";
    EXPECT_FALSE(testOne[1].standard);
    EXPECT_TRUE(testOne[2].standard);
    EXPECT_TRUE(HasCookie(testOne[2]));
    EXPECT_EQ(0, std::memcmp(testOne[2].tid + 4, testOne[0].tid + 4, 12))
        << "the copy keeps the rest of the node's ID";
    for (const Datagram &d : seen) {
        if (d.hasChange && d.change == 6) {
            EXPECT_TRUE(d.standard && HasCookie(d)) << "Test II in the server's framing";
        }
    }
    EXPECT_EQ(alt_->Count([](const Datagram &d) { return d.standard; }), alt_->Seen().size())
        << "the test to OTHER-ADDRESS in the server's framing";
}

// Mapped addresses from a server that ignores RESPONSE-ADDRESS: the request
// names port 3478's public port in RESPONSE-PORT, and the answer comes there.
TEST_F(StandardServer, MappedAddressComesBackThroughResponsePort)
{
    ZAM_SetTimeScale(20);
    Serve(local_, true, local_);
    STUN_SetServerInfo(0, server_->address().addr);
    ASSERT_TRUE(WaitFor([] { return gSTUN_ulNatType.load() == STUN_NAT_OPEN_INTERNET; }, 10000));

    const uint16_t port = 40100;
    STUN_EXT_ADDR_ENTRY out[1] = {};
    ASSERT_EQ(STUN_GetMappedIPAttr(0, 1, &port, out), 0u);
    // Packed records: their fields are read by value.
    const unsigned localPort = out[0].usLocalPort, mappedPort = out[0].usMappedPort;
    const uint32_t mappedIP = out[0].ulMappedIP;
    EXPECT_EQ(localPort, port);
    EXPECT_EQ(mappedPort, port);
    EXPECT_EQ(mappedIP, local_.addr);
    bool named = false;
    for (const Datagram &d : server_->Seen()) {
        if (d.from.port == port) {
            named = named || (d.hasResponsePort && d.responsePort == 3478 && !d.hasResponseAddr);
        }
    }
    EXPECT_TRUE(named) << "RESPONSE-PORT in place of RESPONSE-ADDRESS";
}

// A server on one address: no type can be tested, and it answers every
// request at the port it came from, naming a second address nowhere and
// honouring no RESPONSE-ADDRESS or RESPONSE-PORT. The mapped-address call
// reads the answers on its requests' own sockets, and frees the port after.
TEST_F(StandardServer, OneAddressServerAnswersAtTheApplicationsPort)
{
    server_->Start([](ScriptedSocket &s, const Datagram &d) {
        if (d.standard && HasCookie(d) && d.type == STUN_BINDING_REQUEST && !d.hasChange) {
            s.Reply(d.from, StandardAnswer(d, XorMapped(d.from)));
        }
    });
    STUN_SetServerInfo(0, server_->address().addr);
    ASSERT_TRUE(WaitFor([] { return gSTUN_ulServerKind.load() == STUN_SERVER_ONE_ADDRESS; }, 3000));
    EXPECT_EQ(gSTUN_ulNatType.load(), STUN_NAT_UNKNOWN);
    EXPECT_EQ(gSTUN_usMappedPort.load(), 3478u) << "the public address is kept";

    const uint16_t ports[2] = {40110, 40112};
    STUN_EXT_ADDR_ENTRY out[2] = {};
    ASSERT_EQ(STUN_GetMappedIPAttr(0, 2, ports, out), 0u);
    for (const STUN_EXT_ADDR_ENTRY &e : out) {
        const unsigned localPort = e.usLocalPort, mappedPort = e.usMappedPort;
        const uint32_t mappedIP = e.ulMappedIP;
        EXPECT_EQ(mappedPort, localPort);
        EXPECT_EQ(mappedIP, local_.addr);
    }
    for (const Datagram &d : server_->Seen()) {
        if (d.from.port == ports[0] || d.from.port == ports[1]) {
            EXPECT_FALSE(d.hasResponseAddr || d.hasResponsePort)
                << "nothing the server would refuse";
        }
    }
    // The call held the ports only while it waited: a socket without
    // address reuse binds them again.
    for (uint16_t port : ports) {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = local_.addr;
        sa.sin_port = htons(port);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0) << port;
        close(fd);
    }
}

// A server that answers Test I only with errors is there: the run ends
// without a type and the application is told, never "UDP blocked".
TEST_F(StandardServer, OnlyErrorAnswersAreNotABlockedPath)
{
    ZAM_SetTimeScale(50);
    server_->Start([](ScriptedSocket &s, const Datagram &d) {
        if (d.type != STUN_BINDING_REQUEST || d.from.port != 3478 || d.hasChange || d.standard) {
            return;
        }
        // The dialect's 400/1: asked again, on the request's own schedule.
        Bytes code;
        Put16(code, STUN_ATTR_ERROR_CODE, d.order);
        Put16(code, 8, d.order);
        Put16(code, 400, d.order);
        Put16(code, 1, d.order);
        Put16(code, 0, d.order);
        Put16(code, 0, d.order);
        s.Reply(d.from, Message(STUN_BINDING_ERROR_RESPONSE, d.tid, code, d.order));
    });
    STUN_SetServerInfo(0, server_->address().addr);
    ASSERT_TRUE(WaitFor([] { return !KindInUse(STUN_KIND_NAT_TYPE); }, 10000));

    EXPECT_EQ(gSTUN_ulNatType.load(), STUN_NAT_UNKNOWN);
    bool told = false;
    STUN_APP_ERROR_MSG m;
    while (STUN_ReadAppErrorMsg(&m) == 1) {
        told = told || (m.ucRequestKind == STUN_KIND_NAT_TYPE &&
                        m.usErrorCode == STUN_APP_ERR_SERVER_FAILURE);
    }
    EXPECT_TRUE(told);
}

}  // namespace
