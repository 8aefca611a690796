// Received answers, sent by the scripted server to the library's port 3478:
// matching by transaction ID, integrity, routing by state, and every
// ERROR-CODE row.
#include "request_fixture.h"

#include "crypto/stun_crypto.h"

using namespace enginetest;

namespace {

constexpr uint16_t kKind = 12;     // reported as the node's kind
constexpr uint32_t kNoState = 99;  // a state no procedure owns

size_t Count(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

using Dispatch = EngineNet;

// A bare response (no attributes) in each state. The procedures that need
// an address refuse it, which the dispatcher logs naming the procedure; the
// answers to Tests II and III decide a NAT type from the state alone.
TEST_F(Dispatch, ResponseGoesToProcedureOwningState)
{
    struct Row {
        uint32_t state;
        uint16_t fromPort;
        const char *level;  // null: the row is told by its NAT type
        const char *text;
        uint32_t natType;
    };
    const Row rows[] = {
        {0, 40000, "CRITICAL", "STUN_ProcessExternalIPResponse failed", 0},  // or released
        // A NAT test of no classification in force: its answer only ends it.
        {2, 3478, nullptr, nullptr, STUN_NAT_UNKNOWN},
        {3, 3478, nullptr, nullptr, STUN_NAT_UNKNOWN},
        {4, 3478, nullptr, nullptr, STUN_NAT_UNKNOWN},
        {5, 3478, nullptr, nullptr, STUN_NAT_UNKNOWN},
        {6, 3478, nullptr, nullptr, STUN_NAT_UNKNOWN},
        {12, 3479, "CRITICAL", "STUN_ProcessFindBindingTime failed", 0},
        {14, 3479, "CRITICAL", "STUN_ProcessFindBindingTime failed", 0},
        {21, 3478, "ERROR", "invalid state", 0},
        {kNoState, 3478, "ERROR", "invalid state", 0},
    };
    EngineLog log;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.state);
        LogSince row(log);
        gSTUN_ulNatType = STUN_NAT_UNKNOWN;
        uint16_t index = ClaimNode(r.state, kKind);
        {
            std::lock_guard<STUN_TABLE_LOCK> lock(gSTUN_mtxFSM);
            Node(index).usFromPort = r.fromPort;
        }
        SendToLibrary(WireMessage(0x0101, NodeTid(index).data(), {}));
        if (r.level == nullptr) {
            EXPECT_TRUE(WaitFor([&] { return gSTUN_ulNatType.load() == r.natType; }));
            EXPECT_TRUE(WaitFor([&] { return NodeStatus(index) == STUN_NODE_VACANT; }));
            continue;
        }
        if (r.state == STUN_STATE_FIND_EXTERNAL_IP) {
            // An answer its procedure no longer waits for just ends the node.
            EXPECT_TRUE(WaitFor([&] {
                return row.has("STUN_ProcessBindingResponse", r.level, r.text) ||
                       NodeStatus(index) == STUN_NODE_VACANT;
            }));
            EXPECT_FALSE(row.contains("invalid state"));
            continue;
        }
        EXPECT_TRUE(WaitFor([&] { return row.has("STUN_ProcessBindingResponse", r.level, r.text); }))
            << row.text();
        if (std::string(r.text) == "invalid state") {
            EXPECT_EQ(NodeStatus(index), STUN_NODE_ANSWERED);
        }
    }
}

TEST_F(Dispatch, AnswersMatchingNoTransaction)
{
    EngineLog log;
    uint16_t index = ClaimNode(kNoState, kKind);
    uint8_t stranger[16];
    std::memset(stranger, 0x5C, sizeof stranger);

    SendToLibrary(WireMessage(0x0101, stranger, {}));
    ASSERT_TRUE(WaitFor([&] {
        return log.has("STUN_ProcessBindingResponse", "WARNING", "transaction id is not matched");
    }));
    EXPECT_EQ(Notifications(), (std::vector<STUN_APP_ERROR_MSG>{Note(8, 19)}));

    // An error response in the same case is only logged.
    SendToLibrary(WireMessage(0x0111, stranger, ErrorCodeAttr(400, 1)));
    ASSERT_TRUE(WaitFor([&] {
        return log.has("STUN_ProcessBindingErrorResponse", "ERROR", "invalid usFSMIndex failed");
    }));
    EXPECT_TRUE(Notifications().empty());
    EXPECT_EQ(NodeStatus(index), 1);
    Datagram d;
    EXPECT_FALSE(Receive(*server_, d, 100));
}

TEST_F(Dispatch, SecondResponseWithSameIdReachesProcedureAgain)
{
    EngineLog log;
    uint16_t index = ClaimNode(kNoState, kKind);
    Bytes response = WireMessage(0x0101, NodeTid(index).data(), {});
    SendToLibrary(response);
    SendToLibrary(response);
    EXPECT_TRUE(WaitFor([&] {
        return Count(log.text(), "STUN_ProcessBindingResponse:ERROR:invalid state") == 2;
    }));
    EXPECT_EQ(NodeStatus(index), STUN_NODE_ANSWERED);
}

// A response checked against MESSAGE-INTEGRITY when its request carried one,
// and only then; one that fails never reaches the procedure.
// A response is checked with the key its request was signed with, which the
// node keeps: the module's credentials may have been renewed since.
TEST_F(Dispatch, ResponseIntegrity)
{
    uint8_t signedWith[20];
    std::memset(signedWith, 0x5A, sizeof signedWith);
    auto withIntegrity = [&](const Bytes &tid, const Bytes &attrs, bool valid) {
        // The digest covers the message with its header as held in a buffer.
        Bytes held = WireMessage(0x0101, tid.data(), attrs, 0);
        uint8_t digest[20] = {};
        if (valid) {
            EXPECT_EQ(STUN_CreateMsgIntegrity(held.data(), signedWith, digest), 1u);
        }
        Bytes all = attrs;
        Bytes mi = {0x00, 0x08, 0x00, 0x14};
        mi.insert(mi.end(), digest, digest + 20);
        all.insert(all.end(), mi.begin(), mi.end());
        return WireMessage(0x0101, tid.data(), all);
    };
    Bytes mapped = AddrAttr(1, 50001, testnet::LoopbackAddress(9));

    struct Row {
        const char *name;
        uint8_t flags;
        int mi;  // 0 none, 1 wrong, 2 right
        uint8_t modulePassword;
        bool accepted;
    };
    const Row rows[] = {
        {"missing", 0x01, 0, 0x5A, false},
        {"wrong", 0x01, 1, 0x5A, false},
        {"right", 0x01, 2, 0x5A, true},
        {"right, credentials renewed since", 0x01, 2, 0x33, true},
        {"not asked for", 0x0F, 1, 0x5A, true},  // only a low nibble of 1 asks
    };
    EngineLog log;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        LogSince row(log);
        uint16_t index = ClaimNode(kNoState, kKind, r.flags);
        {
            std::lock_guard<STUN_TABLE_LOCK> lock(gSTUN_mtxFSM);
            std::memcpy(Node(index).aucPassword, signedWith, sizeof signedWith);
            std::memset(gSTUN_aucPassword, r.modulePassword, sizeof gSTUN_aucPassword);
        }
        Bytes tid = NodeTid(index);
        SendToLibrary(r.mi == 0 ? WireMessage(0x0101, tid.data(), mapped)
                                : withIntegrity(tid, mapped, r.mi == 2));
        if (r.accepted) {
            EXPECT_TRUE(WaitFor(
                [&] { return row.has("STUN_ProcessBindingResponse", "ERROR", "invalid state"); }));
            EXPECT_EQ(NodeStatus(index), STUN_NODE_ANSWERED);
            EXPECT_TRUE(Notifications().empty());
        } else {
            EXPECT_TRUE(WaitFor([&] {
                return row.has("STUN_ProcessBindingResponse", "ERROR", "Message Integrity failed");
            }));
            EXPECT_FALSE(row.contains("invalid state"));
            EXPECT_EQ(NodeStatus(index), STUN_NODE_VACANT);
            EXPECT_EQ(Notifications(), (std::vector<STUN_APP_ERROR_MSG>{Note(kKind, 18)}));
        }
    }
}

// Every ERROR-CODE row. The errors that ask for the request again leave its
// counter and schedule as they were (its pending timer sends it on); 400/2
// fetches credentials, and the request goes out once more when the exchange
// ends (refused here, so plain); the rest end it with a report.
enum class Outcome { KeepSchedule, Credentials, Release };

struct ErrorCase {
    const char *name;
    bool hasErrorCode;
    uint16_t code;
    uint16_t sub;
    Outcome outcome;
    const char *text;  // ERROR line of a release
    STUN_APP_ERROR_MSG note;
};

class ErrorResponse : public EngineNet, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ErrorResponse, ActsOnCodeAndSubCode)
{
    const ErrorCase &c = GetParam();
    EngineLog log;
    uint16_t index = ClaimNode(kNoState, kKind, 0x00);
    Bytes tid = NodeTid(index);
    Bytes attrs = c.hasErrorCode ? ErrorCodeAttr(c.code, c.sub) : Bytes{};
    SendToLibrary(WireMessage(0x0111, tid.data(), attrs));

    Datagram d;
    switch (c.outcome) {
    case Outcome::KeepSchedule:
        // Nothing goes out at once; the counter is the one before the error.
        EXPECT_FALSE(Receive(*server_, d, 200));
        EXPECT_EQ(NodeStatus(index), 1);
        EXPECT_TRUE(Notifications().empty());
        EXPECT_FALSE(log.contains(":ERROR:")) << log.text();
        break;
    case Outcome::Credentials:
        ASSERT_TRUE(Receive(*server_, d));
        EXPECT_EQ(d.port, 3478);
        EXPECT_EQ(d.bytes, WireMessage(0x0001, tid.data(), {}));
        EXPECT_EQ(NodeStatus(index), 1) << "one transmission more, on the same counter";
        EXPECT_EQ(NodeFlags(index) >> 4, 0);
        EXPECT_TRUE(Notifications().empty());
        break;
    case Outcome::Release:
        EXPECT_TRUE(WaitFor(
            [&] { return log.has("STUN_ProcessBindingErrorResponse", "ERROR", c.text); }))
            << log.text();
        EXPECT_EQ(NodeStatus(index), STUN_NODE_VACANT);
        EXPECT_EQ(Notifications(), (std::vector<STUN_APP_ERROR_MSG>{c.note}));
        EXPECT_FALSE(Receive(*server_, d, 100));
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Codes, ErrorResponse,
    ::testing::Values(
        ErrorCase{"Code400Sub1", true, 400, 1, Outcome::KeepSchedule, nullptr, {}},
        ErrorCase{"Code400Sub4", true, 400, 4, Outcome::KeepSchedule, nullptr, {}},
        ErrorCase{"Code500", true, 500, 9, Outcome::KeepSchedule, nullptr, {}},
        ErrorCase{"Code400Sub2", true, 400, 2, Outcome::Credentials, nullptr, {}},
        ErrorCase{"Code400Sub3", true, 400, 3, Outcome::Release,
                  "unknown error number is received", Note(8, 19)},
        ErrorCase{"Code600", true, 600, 0, Outcome::Release, "STUN_AddAttribute failed",
                  Note(8, 23)},
        ErrorCase{"Code401", true, 401, 0, Outcome::Release, " failed", Note(8, 23)},
        ErrorCase{"NoErrorCode", false, 0, 0, Outcome::Release, "STUN_AddAttribute failed",
                  Note(kKind, 18)}),
    [](const ::testing::TestParamInfo<ErrorCase> &i) { return std::string(i.param.name); });

// 400/5 from a server that reads network order only: the order switches for
// every later message and the request goes out once more in it, on the same
// counter; a second 400/5 sends nothing more.
TEST_F(Dispatch, Error400Sub5SwitchesToNetworkOrderAndResends)
{
    EngineLog log;
    gSTUN_ulNetworkOrder = 0;
    uint32_t mapped = testnet::LoopbackAddress(9);
    // Saved while the order was 0: its RESPONSE-ADDRESS low byte first.
    uint16_t index = ClaimNode(kNoState, kKind, 0x00, AddrAttr(2, 50001, mapped, 0));
    Bytes tid = NodeTid(index);

    SendToLibrary(WireMessage(0x0111, tid.data(), ErrorCodeAttr(400, 5, 0), 0));

    Datagram d;
    ASSERT_TRUE(Receive(*server_, d));
    EXPECT_EQ(gSTUN_ulNetworkOrder.load(), 1u);
    EXPECT_EQ(d.port, 3478);
    EXPECT_EQ(d.bytes, WireMessage(0x0001, tid.data(), AddrAttr(2, 50001, mapped, 1), 1));
    EXPECT_TRUE(WaitFor([&] { return NodeStatus(index) == 1; }));
    EXPECT_TRUE(Notifications().empty());
    SendToLibrary(WireMessage(0x0111, tid.data(), ErrorCodeAttr(400, 5, 1), 1));
    EXPECT_FALSE(Receive(*server_, d, 200));

    // The next answer is read in network order.
    SendToLibrary(WireMessage(0x0111, tid.data(), ErrorCodeAttr(400, 3, 1), 1));
    EXPECT_TRUE(WaitFor([&] {
        return log.has("STUN_ProcessBindingErrorResponse", "ERROR",
                       "unknown error number is received");
    }));
}

TEST_F(Dispatch, SharedSecretMessagesOnUdpAreDropped)
{
    EngineLog log;
    uint16_t index = ClaimNode(kNoState, kKind);
    Bytes tid = NodeTid(index);
    for (uint16_t type : {0x0002, 0x0102, 0x0112}) {
        SendToLibrary(WireMessage(type, tid.data(), {}));
    }
    EXPECT_TRUE(WaitFor([&] {
        return Count(log.text(), "STUN_ProcessStunMessage:ERROR:invalid response") == 3;
    }));
    EXPECT_EQ(NodeStatus(index), 1);
    EXPECT_TRUE(Notifications().empty());
}

}  // namespace
