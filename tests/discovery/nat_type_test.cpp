// NAT type discovery against a scripted server on loopback: one row of the
// decision table per case, the server answering or dropping Test I, Test II,
// Test I to the CHANGED-ADDRESS and Test III. Also the query's edges and the
// handler's treatment of answers that lack what it needs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <map>
#include <string>

#include "crypto/stun_crypto.h"
#include "log_capture.h"
#include "nat_type_fixture.h"

using namespace disctest;

namespace {

enum Step : unsigned { kOne = 1, kTwo = 2, kMapping = 4, kThree = 8 };

enum class Mapping { None, Same, OtherPort };

enum class Changed { Good, Zero, Server, Loopback };

struct NatRow {
    const char *name;
    uint32_t order;          // wire order before the run
    bool answerOne;
    bool localMapping;       // Test I maps to the library's own address and 3478
    Changed changed;         // what CHANGED-ADDRESS names
    bool answerTwo;
    Mapping mapping;         // the mapping test's answer
    bool answerThree;
    bool fromServer;         // every answer from the server's main socket
    unsigned expectedTests;  // Steps seen
    uint32_t expectedType;
    uint16_t expectedCode;   // told for a run without a type
};

void PrintTo(const NatRow &row, std::ostream *os) { *os << row.name; }

using M = Mapping;
using C = Changed;
constexpr uint32_t kNone = STUN_NAT_UNKNOWN;

const NatRow kRows[] = {
    // Silence of Test I proves nothing: the server may be down.
    {"TestOneUnanswered", 1, false, false, C::Good, false, M::None, false, false, kOne, kNone,
     STUN_APP_ERR_NO_ANSWER},
    {"NetworkOrderOpenTestTwoAnswered", 1, true, true, C::Good, true, M::None, false, false,
     kOne | kTwo, 0, 0},
    {"NetworkOrderFirewall", 1, true, true, C::Good, false, M::None, false, false, kOne | kTwo, 5,
     0},
    {"NetworkOrderSymmetric", 1, true, false, C::Good, false, M::OtherPort, false, false,
     kOne | kTwo | kThree | kMapping, 4, 0},
    {"NetworkOrderPortRestricted", 1, true, false, C::Good, false, M::Same, false, false,
     kOne | kTwo | kThree | kMapping, 3, 0},
    {"OpenTestTwoAnswered", 0, true, true, C::Good, true, M::None, false, false, kOne | kTwo, 0, 0},
    {"OpenTestTwoUnanswered", 0, true, true, C::Good, false, M::None, false, false, kOne | kTwo, 5,
     0},
    // Test III goes out beside Test II.
    {"NatTestTwoAnswered", 0, true, false, C::Good, true, M::None, true, false,
     kOne | kTwo | kThree, 1, 0},
    {"MappingOtherPort", 0, true, false, C::Good, false, M::OtherPort, false, false,
     kOne | kTwo | kThree | kMapping, 4, 0},
    {"TestThreeAnswered", 0, true, false, C::Good, false, M::Same, true, false,
     kOne | kTwo | kThree | kMapping, 2, 0},
    {"TestThreeUnanswered", 0, true, false, C::Good, false, M::Same, false, false,
     kOne | kTwo | kThree | kMapping, 3, 0},
    {"MappingUnanswered", 0, true, false, C::Good, false, M::None, false, false,
     kOne | kTwo | kThree | kMapping, kNone, STUN_APP_ERR_NO_ANSWER},
    // A server without a usable second address cannot run the tests.
    {"ZeroChangedAddress", 0, true, false, C::Zero, false, M::None, false, false, kOne, kNone,
     STUN_APP_ERR_CANNOT_TEST},
    {"ChangedAddressIsTheServers", 0, true, false, C::Server, true, M::None, false, false, kOne,
     kNone, STUN_APP_ERR_CANNOT_TEST},
    // Answers from the server's own address decide nothing, whichever
    // test they answer.
    {"WrongSourceTestTwo", 0, true, false, C::Good, true, M::None, true, true,
     kOne | kTwo | kThree, kNone, STUN_APP_ERR_WRONG_SOURCE},
    {"WrongSourceTestThree", 0, true, false, C::Good, false, M::None, true, true,
     kOne | kTwo | kThree, kNone, STUN_APP_ERR_WRONG_SOURCE},
    {"WrongSourceOpen", 0, true, true, C::Good, true, M::None, false, true, kOne | kTwo, kNone,
     STUN_APP_ERR_WRONG_SOURCE},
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
    Address changed = alt_->address();
    if (row.changed == C::Zero) {
        changed = {0, 0};
    } else if (row.changed == C::Server) {
        changed = {server_->address().addr, 3479};
    }
    auto tests = std::make_shared<std::atomic<unsigned>>(0);
    ScriptedSocket *two = row.fromServer ? server_.get() : alt_.get();
    ScriptedSocket *three = row.fromServer ? server_.get() : altPort_.get();

    server_->Start([row, mapping, changed, tests, two, three](ScriptedSocket &s,
                                                              const Datagram &d) {
        // Only the NAT tests come from 3478 without CHANGE-REQUEST 4.
        if (d.type != STUN_BINDING_REQUEST || d.from.port != 3478 || d.IsHeartbeat()) {
            return;
        }
        Bytes attrs = AddrAttr(STUN_ATTR_MAPPED_ADDRESS, mapping, d.order);
        Bytes ca = AddrAttr(STUN_ATTR_CHANGED_ADDRESS, changed, d.order);
        attrs.insert(attrs.end(), ca.begin(), ca.end());
        if (!d.hasChange) {
            *tests |= kOne;
            if (row.answerOne) {
                s.Reply(d.from, DiscoveryNet::Answer(d, attrs));
            }
        } else if (d.change == 6) {
            *tests |= kTwo;
            if (row.answerTwo) {
                two->Reply(d.from, DiscoveryNet::Answer(d, attrs));
            }
        } else if (d.change == 2) {
            *tests |= kThree;
            if (row.answerThree) {
                three->Reply(d.from, DiscoveryNet::Answer(d, attrs));
            }
        }
    });
    ScriptedSocket *mappingFrom = row.fromServer ? server_.get() : altIp_.get();
    altIp_->Start([row, mapping, tests, mappingFrom](ScriptedSocket &, const Datagram &d) {
        if (d.type != STUN_BINDING_REQUEST) {
            return;
        }
        *tests |= kMapping;
        EXPECT_FALSE(d.hasChange) << "the mapping test is a bare request";
        EXPECT_EQ(d.from.port, 3478);
        Address seen = mapping;
        if (row.mapping == Mapping::OtherPort) {
            seen.port = static_cast<uint16_t>(seen.port + 1);
        }
        if (row.mapping != Mapping::None) {
            mappingFrom->Reply(d.from, DiscoveryNet::Answer(
                                           d, AddrAttr(STUN_ATTR_MAPPED_ADDRESS, seen, d.order)));
        }
    });
    alt_->Start([](ScriptedSocket &, const Datagram &d) {
        ADD_FAILURE() << "nothing is sent to the CHANGED-ADDRESS itself, type " << d.type;
    });

    STUN_SetServerInfo(0, server_->address().addr);
    ASSERT_TRUE(WaitFor([] { return !KindInUse(STUN_KIND_NAT_TYPE); }, 20000))
        << "the run did not end";

    EXPECT_EQ(gSTUN_ulNatType.load(), row.expectedType);
    // A test sent beside the one that ended the run may still be on its way
    // to the scripted server.
    (void)WaitFor([&] { return tests->load() == row.expectedTests; }, 2000);
    EXPECT_EQ(tests->load(), row.expectedTests);
    if (row.answerOne) {
        EXPECT_EQ(gSTUN_ulMappedIP.load(), mapping.addr);
        EXPECT_EQ(gSTUN_usMappedPort.load(), mapping.port);
    }
    if (row.changed == C::Zero) {
        EXPECT_EQ(gSTUN_ulNetworkOrder.load(), 1u);
    }
    // A run that ends without a type tells the application why, and says so
    // in the classification's status.
    uint16_t toldCode = 0;
    STUN_APP_ERROR_MSG m;
    while (STUN_ReadAppErrorMsg(&m) == 1) {
        if (m.ucRequestKind == STUN_KIND_NAT_TYPE) {
            toldCode = m.usErrorCode;
        }
    }
    EXPECT_EQ(toldCode, row.expectedCode);
    EXPECT_EQ(gSTUN_ulNatTypeStatus.load(),
              row.expectedType == kNone ? STUN_NAT_STATUS_NO_TYPE : STUN_NAT_STATUS_DECIDED);
    EXPECT_EQ(gSTUN_ulNatTypeReason.load(), row.expectedCode);

    uint32_t reported = 0xABCD;
    if (row.expectedType == kNone) {
        EXPECT_EQ(STUN_GetNatType(0, &reported), 1u);
        EXPECT_EQ(reported, 0xABCDu);
    } else {
        EXPECT_EQ(STUN_GetNatType(0, &reported), 0u);
        EXPECT_EQ(reported, row.expectedType);
    }
    server_->Stop();
    altIp_->Stop();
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
    ScriptedSocket *alt = alt_.get();
    server_->Start([local, alt](ScriptedSocket &s, const Datagram &d) {
        if (d.type == STUN_BINDING_REQUEST && d.from.port == 3478 && !d.IsHeartbeat()) {
            Bytes attrs = AddrAttr(STUN_ATTR_MAPPED_ADDRESS, local, d.order);
            Bytes ca = AddrAttr(STUN_ATTR_CHANGED_ADDRESS, alt->address(), d.order);
            attrs.insert(attrs.end(), ca.begin(), ca.end());
            (d.hasChange ? *alt : s).Reply(d.from, DiscoveryNet::Answer(d, attrs));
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
    altIp_->Start([mapping](ScriptedSocket &s, const Datagram &d) {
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
        // Two transactions side by side, each on the whole schedule.
        std::map<std::string, std::vector<uint64_t>> byId;
        for (const Datagram &d : server_->Seen()) {
            if (d.hasChange && d.change == change && d.from.port == 3478) {
                byId[std::string(reinterpret_cast<const char *>(d.tid), sizeof d.tid)].push_back(d.atMs);
            }
        }
        ASSERT_EQ(byId.size(), 2u);
        for (const auto &[id, at] : byId) {
            ASSERT_EQ(at.size(), 5u);
            const double expected[] = {0, 500, 1500, 3500, 7500};
            for (size_t i = 1; i < at.size(); ++i) {
                EXPECT_NEAR(static_cast<double>(at[i] - at[0]), expected[i], expected[i] * 0.2 + slack)
                    << "transmission " << i + 1;
            }
        }
    }
    server_->Stop();
    altIp_->Stop();
}

// A change of server starts afresh: the first server's credentials, signing
// mode and type do not carry over, and the type is "not decided" until the
// new server decides it. The second server is the one on 127.a.b.3:3478.
TEST_F(NatTypeStart, ChangeOfServerSendsNothingOfTheOldOnesCredentials)
{
    ZAM_SetTimeScale(20);
    gSTUN_ulNetworkOrder = 0;
    gSTUN_ulMsgIntegrity = 1;
    gSTUN_ulUserName = 0x01020304u;
    std::memset(gSTUN_aucPassword, 0x6C, sizeof gSTUN_aucPassword);
    gSTUN_ulServerIP = server_->address().addr;  // the first server
    gSTUN_ulNatType = STUN_NAT_FULL_CONE;
    gSTUN_ulMappedIP = PublicMapping().addr;
    gSTUN_usMappedPort = PublicMapping().port;

    const Address mapping = {PublicMapping().addr, 40500};
    // The second server answers only plain requests, never a signed one.
    altIp_->Start([mapping](ScriptedSocket &s, const Datagram &d) {
        if (d.type != STUN_BINDING_REQUEST || d.from.port != 3478 || d.hasChange ||
            d.bytes.size() != 20 || d.standard) {
            return;
        }
        Bytes attrs = AddrAttr(STUN_ATTR_MAPPED_ADDRESS, mapping, d.order);
        Bytes ca = AddrAttr(STUN_ATTR_CHANGED_ADDRESS, {0, 0}, d.order);
        attrs.insert(attrs.end(), ca.begin(), ca.end());
        s.Reply(d.from, DiscoveryNet::Answer(d, attrs));
    });
    STUN_SetServerInfo(0, altIp_->address().addr);
    uint32_t out = 77;
    EXPECT_EQ(STUN_GetNatType(0, &out), 1u) << "the first server's type is not the second's";
    ASSERT_TRUE(WaitFor([] { return gSTUN_ulNatTypeStatus.load() == STUN_NAT_STATUS_NO_TYPE; },
                        5000));
    EXPECT_EQ(gSTUN_usMappedPort.load(), 40500u) << "the mapping in force is the new server's";
    EXPECT_EQ(gSTUN_ulMsgIntegrity.load(), 0u);
    EXPECT_EQ(gSTUN_ulUserName.load(), STUN_NO_USER_NAME);
    EXPECT_EQ(altIp_->Count([](const Datagram &d) { return d.bytes.size() > 28; }), 0u)
        << "a signed request reached the new server";
    EXPECT_EQ(server_->Seen().size(), 0u);
}

// The query: before any run it fails and leaves the output alone; a type that
// turns up while it polls is reported.
class NatTypeQuery : public testnet::LibraryTest {};

TEST_F(NatTypeQuery, WithoutInitialisationFailsAtOnce)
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
TEST_F(NatTypeStart, MissingOrTruncatedAttributesEndTheRunWithoutType)
{
    ZAM_SetTimeScale(20);
    Address some = {testnet::LoopbackAddress(9), 5000};
    Bytes mapped = AddrAttr(STUN_ATTR_MAPPED_ADDRESS, some, 1);
    Bytes changed = AddrAttr(STUN_ATTR_CHANGED_ADDRESS, alt_->address(), 1);
    // CHANGED-ADDRESS whose value stops after the port.
    Bytes shortChanged = {0x00, 0x05, 0x00, 0x04, 0x00, 0x01, 0x13, 0x88};
    // A MAPPED-ADDRESS of family 2: as if absent.
    Bytes otherFamily = mapped;
    otherFamily[5] = 2;
    otherFamily.insert(otherFamily.end(), changed.begin(), changed.end());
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
        {"MAPPED-ADDRESS of another family", otherFamily,
         "STUN_FindAttribute : pstMappedAddress is NULL", STUN_APP_ERR_SERVER_FAILURE},
    };
    auto attrs = std::make_shared<Bytes>();
    auto mtx = std::make_shared<std::mutex>();
    server_->Start([attrs, mtx](ScriptedSocket &s, const Datagram &d) {
        if (d.type == STUN_BINDING_REQUEST && d.from.port == 3478 && !d.hasChange && !d.standard) {
            std::lock_guard<std::mutex> lock(*mtx);
            s.Reply(d.from, Message(STUN_BINDING_RESPONSE, d.tid, *attrs, 1));
        }
    });
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> lock(*mtx);
            *attrs = c.attrs;
        }
        LogCapture log;
        STUN_APP_ERROR_MSG m;
        while (STUN_ReadAppErrorMsg(&m) == 1) {
        }
        STUN_SetServerInfo(0, server_->address().addr);
        ASSERT_TRUE(WaitFor([] { return gSTUN_ulNatTypeStatus.load() == STUN_NAT_STATUS_NO_TYPE; },
                            5000));
        EXPECT_TRUE(log.has("STUN_ProcessFindNatType", "WARNING", c.message)) << log.text();
        EXPECT_FALSE(KindInUse(STUN_KIND_NAT_TYPE)) << "the node is released";
        EXPECT_EQ(gSTUN_ulNatType.load(), STUN_NAT_UNKNOWN);
        EXPECT_EQ(gSTUN_ulNatTypeReason.load(), c.code);
        uint16_t told = 0;
        while (STUN_ReadAppErrorMsg(&m) == 1) {
            if (m.ucRequestKind == STUN_KIND_NAT_TYPE) {
                told = m.usErrorCode;
            }
        }
        EXPECT_EQ(told, c.code) << "the application is told";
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
        ScriptedSocket *alt = alt_.get();
        server_->Start([mapping, answerTwo, other, alt](ScriptedSocket &s, const Datagram &d) {
            if (!d.standard || !HasCookie(d) || d.type != STUN_BINDING_REQUEST ||
                d.IsHeartbeat() || (d.hasChange && !(answerTwo && d.change == 6))) {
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
            (d.hasChange ? *alt : s).Reply(to, StandardAnswer(d, attrs));
        });
        altIp_->Start([changedMapping](ScriptedSocket &s, const Datagram &d) {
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
    EXPECT_GE(altIp_->Seen().size(), 1u);
    EXPECT_EQ(altIp_->Count([](const Datagram &d) { return d.standard; }), altIp_->Seen().size())
        << "the mapping test in the server's framing";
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
