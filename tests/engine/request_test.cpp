// Requests on the wire: what a new request and each kind of resend carry,
// from which port, and what is left in the node and the pending table.
#include "request_fixture.h"

using namespace enginetest;

namespace {

constexpr uint16_t kAppPort = 40000;
constexpr uint16_t kMappedPort = 50001;
// The four bytes all differ, so a user name sent in the wrong byte order fails the check in
// ExpectCredentialsAt, which wants 11 22 33 44.
constexpr uint32_t kUserName = 0x11223344;

// Sets the mode and the user name together. With gSTUN_ulMsgIntegrity on but no user name, a
// sender parks its node instead of sending, as IntegrityWithoutUserNameParksUntilTheExchangeEnds
// shows.
void UseCredentials()
{
    gSTUN_ulMsgIntegrity = 1;
    gSTUN_ulUserName = kUserName;
    std::memset(gSTUN_aucPassword, 0x5A, sizeof gSTUN_aucPassword);
}

// USERNAME (8 bytes) then MESSAGE-INTEGRITY (24 bytes) at offset `at`.
void ExpectCredentialsAt(const Bytes &m, size_t at)
{
    // The credentials must end the message. The size is asserted because the iterators below would
    // run past the end of a shorter one; a failure here leaves this helper but not the test that
    // called it.
    ASSERT_EQ(m.size(), at + 32);
    EXPECT_EQ(Bytes(m.begin() + at, m.begin() + at + 8),
              (Bytes{0x00, 0x06, 0x00, 0x04, 0x11, 0x22, 0x33, 0x44}));
    // Type 8 and length 0x14, the 20 bytes of the digest. The digest itself is not compared, so a
    // wrong one would pass here.
    EXPECT_EQ(Bytes(m.begin() + at + 8, m.begin() + at + 12), (Bytes{0x00, 0x08, 0x00, 0x14}));
}

// The size is the whole datagram: 20 for the header, 12 more with RESPONSE-ADDRESS and 32 more
// with credentials. An application port with both gives 20 + 12 + 32 = 64, the lifetime port with
// credentials alone 20 + 32 = 52.
struct NewRequestCase {
    const char *name;
    uint16_t fromPort;
    bool mappedKnown;
    bool integrity;
    size_t size;
    bool responseAddress;
};

class NewRequest : public EngineNet, public ::testing::WithParamInterface<NewRequestCase> {};

TEST_P(NewRequest, CarriesResponseAddressByPortAndKeepsSavedCopy)
{
    const NewRequestCase &c = GetParam();
    uint32_t mapped = testnet::LoopbackAddress(9);
    if (c.mappedKnown) {
        gSTUN_ulMappedIP = mapped;
        gSTUN_usMappedPort = kMappedPort;
    }
    if (c.integrity) {
        UseCredentials();
    }

    STUN_SendBindingRequest(1, 0, c.fromPort);

    Datagram d;
    ASSERT_TRUE(Receive(*server_, d));
    EXPECT_EQ(d.addr, local_);
    EXPECT_EQ(d.port, c.fromPort);
    ASSERT_EQ(d.bytes.size(), c.size);
    EXPECT_EQ(Get16(d.bytes, 0), 0x0001);
    EXPECT_EQ(Get16(d.bytes, 2), c.size);
    size_t savedLen = 20;
    if (c.responseAddress) {
        EXPECT_EQ(Bytes(d.bytes.begin() + 20, d.bytes.begin() + 32),
                  AddrAttr(2, kMappedPort, mapped));
        savedLen = 32;
    }
    if (c.integrity) {
        ExpectCredentialsAt(d.bytes, savedLen);
    }

    std::lock_guard<STUN_TABLE_LOCK> lock(gSTUN_mtxFSM);
    Bytes tid = Tid(d.bytes);
    ASSERT_EQ(STUN_GetFSMNode(tid.data()), 0u);
    const STUN_FSM_NODE &n = Node(0);
    EXPECT_EQ(+n.usRequestKind, 1);
    EXPECT_EQ(+n.ulState, 0u);
    EXPECT_EQ(+n.ucStatus, 1);
    EXPECT_EQ(+n.usFromPort, c.fromPort);
    EXPECT_EQ(+n.stMappedAddr.usPort, c.fromPort);
    EXPECT_EQ(+n.stMappedAddr.ulAddress, local_);
    EXPECT_EQ(n.ucFlags >> 4, 0);
    EXPECT_EQ((n.ucFlags & 0x0F) == 1, c.integrity);
    // The saved copy is the request before credentials, header low byte first.
    ASSERT_EQ(+n.usSavedLength, savedLen);
    Bytes saved(&n.aucSavedRequest[0], n.aucSavedRequest + savedLen);
    Bytes expected(d.bytes.begin(), d.bytes.begin() + savedLen);
    expected[0] = 0x01;
    expected[1] = 0x00;
    expected[2] = static_cast<uint8_t>(savedLen);
    expected[3] = 0x00;
    EXPECT_EQ(saved, expected);
    // Every new transaction is pending until answered.
    EXPECT_EQ(+gSTUN_ucExtAddrReqCount.load(), 1);
    EXPECT_EQ(Bytes(gSTUN_astExtAddrReq[0].aucTransactionId,
                    gSTUN_astExtAddrReq[0].aucTransactionId + 16),
              tid);
    EXPECT_EQ(+gSTUN_astExtAddrReq[0].ulAnswered, 0u);
}

// Port 3479 gets no RESPONSE-ADDRESS even when the public address is known; 3478 and the
// application port get it when it is. The two integrity rows show that credentials do not change
// that choice.
INSTANTIATE_TEST_SUITE_P(
    Ports, NewRequest,
    ::testing::Values(NewRequestCase{"LifetimePortNeverAsks", 3479, true, false, 20, false},
                      NewRequestCase{"MainPortMappedKnown", 3478, true, false, 32, true},
                      NewRequestCase{"MainPortMappedUnknown", 3478, false, false, 20, false},
                      NewRequestCase{"AppPortIntegrity", kAppPort, true, true, 64, true},
                      NewRequestCase{"LifetimePortIntegrity", 3479, true, true, 52, false}),
    [](const ::testing::TestParamInfo<NewRequestCase> &i) { return std::string(i.param.name); });

using Resend = EngineNet;

// One node resent from every kind of port in turn; each resend doubles the
// counter and tells by its port whether the ID stays and what is appended.
// A lifetime node here: only mapped-address nodes still answer to the IDs
// of their earlier transmissions.
TEST_F(Resend, FromPortDecidesIdAndResponseAddress)
{
    EngineLog log;
    uint16_t index = ClaimNode(0, STUN_KIND_BINDING_TIME);
    Bytes tid0 = NodeTid(index);
    Datagram d;
    auto resend = [&](uint16_t port) {
        std::lock_guard<STUN_TABLE_LOCK> lock(gSTUN_mtxFSM);
        STUN_SendRequestWithUserNameAndMI(&Node(index), index, 1, port);
    };

    // 3478: the saved bytes as they are, under the same ID, even with the
    // public address known.
    resend(3478);
    ASSERT_TRUE(Receive(*server_, d));
    EXPECT_EQ(d.port, 3478);
    EXPECT_EQ(d.bytes, WireMessage(0x0001, tid0.data(), {}));
    EXPECT_EQ(NodeStatus(index), 2);
    uint32_t mapped = testnet::LoopbackAddress(9);
    gSTUN_ulMappedIP = mapped;
    gSTUN_usMappedPort = kMappedPort;
    resend(3478);
    ASSERT_TRUE(Receive(*server_, d));
    EXPECT_EQ(d.bytes, WireMessage(0x0001, tid0.data(), {}));
    EXPECT_EQ(NodeStatus(index), 4);

    // 3479: a new ID and nothing appended; the old ID is gone.
    resend(3479);
    ASSERT_TRUE(Receive(*server_, d));
    EXPECT_EQ(d.port, 3479);
    Bytes tid1 = Tid(d.bytes);
    EXPECT_NE(tid1, tid0);
    EXPECT_EQ(d.bytes, WireMessage(0x0001, tid1.data(), {}));
    EXPECT_EQ(NodeTid(index), tid1);
    EXPECT_EQ(NodeStatus(index), 8);
    SendToLibrary(WireMessage(0x0101, tid0.data(), {}));
    ASSERT_TRUE(WaitFor([&] {
        return log.has("STUN_ProcessBindingResponse", "WARNING", "transaction id is not matched");
    }));
    EXPECT_EQ(Notifications(), (std::vector<STUN_APP_ERROR_MSG>{Note(8, 19)}));
    EXPECT_EQ(NodeStatus(index), 8);

    // 3480: a new ID and the node's mapped address as RESPONSE-ADDRESS.
    uint32_t lifetimeMapped = testnet::LoopbackAddress(7);
    {
        std::lock_guard<STUN_TABLE_LOCK> lock(gSTUN_mtxFSM);
        Node(index).stMappedAddr.usPort = 61000;
        Node(index).stMappedAddr.ulAddress = lifetimeMapped;
    }
    resend(3480);
    ASSERT_TRUE(Receive(*server_, d));
    EXPECT_EQ(d.port, 3480);
    Bytes tid2 = Tid(d.bytes);
    EXPECT_NE(tid2, tid1);
    EXPECT_EQ(d.bytes, WireMessage(0x0001, tid2.data(), AddrAttr(2, 61000, lifetimeMapped)));
    EXPECT_EQ(NodeStatus(index), 16);

    // An application port: the public address of the main socket, while
    // it is known; a counter of 0 advances to 1.
    {
        std::lock_guard<STUN_TABLE_LOCK> lock(gSTUN_mtxFSM);
        Node(index).ucStatus = 0;
    }
    resend(kAppPort);
    ASSERT_TRUE(Receive(*server_, d));
    EXPECT_EQ(d.port, kAppPort);
    Bytes tid3 = Tid(d.bytes);
    EXPECT_EQ(d.bytes, WireMessage(0x0001, tid3.data(), AddrAttr(2, kMappedPort, mapped)));
    EXPECT_EQ(NodeStatus(index), 1);
    gSTUN_ulMappedIP = STUN_UNKNOWN_IP;
    resend(kAppPort + 1);
    ASSERT_TRUE(Receive(*server_, d));
    EXPECT_EQ(d.port, kAppPort + 1);
    EXPECT_EQ(d.bytes.size(), 20u);
    EXPECT_EQ(NodeStatus(index), 2);

    // The saved copy never changes.
    std::lock_guard<STUN_TABLE_LOCK> lock(gSTUN_mtxFSM);
    EXPECT_EQ(+Node(index).usSavedLength, 20);
    EXPECT_EQ(Bytes(&Node(index).aucSavedRequest[0], Node(index).aucSavedRequest + 20),
              WireMessage(0x0001, tid0.data(), {}, 0));
}

TEST_F(Resend, FromMainPortInIntegrityModeAddsCredentialsToSavedBytes)
{
    UseCredentials();
    Bytes ra = AddrAttr(2, kMappedPort, testnet::LoopbackAddress(9));
    // The flags start at 0x00, so the 0x01 expected at the end must come from the send. With ra
    // the saved request is 32 bytes, and 32 bytes of credentials make the 64 on the wire.
    uint16_t index = ClaimNode(0, 1, 0x00, ra);
    Bytes tid = NodeTid(index);
    {
        std::lock_guard<STUN_TABLE_LOCK> lock(gSTUN_mtxFSM);
        STUN_SendRequestWithUserNameAndMI(&Node(index), index, 1, 3478);
    }
    Datagram d;
    ASSERT_TRUE(Receive(*server_, d));
    ASSERT_EQ(d.bytes.size(), 64u);
    Bytes head = WireMessage(0x0001, tid.data(), ra);
    head[3] = 64;  // the length now counts the credentials
    EXPECT_EQ(Bytes(d.bytes.begin(), d.bytes.begin() + 32), head);
    ExpectCredentialsAt(d.bytes, 32);
    EXPECT_EQ(NodeFlags(index), 0x01);
}

TEST_F(Resend, ChangedAddressTestIsBareRequestFromMainSocket)
{
    testnet::UdpPeer alternate(testnet::LoopbackAddress(3), 3479);
    ASSERT_TRUE(alternate.ok());
    Bytes changeRequest = {0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x00, 0x06};
    uint16_t index = ClaimNode(4, 11, 0x21, changeRequest);
    Bytes tid = NodeTid(index);
    Bytes savedBefore;
    {
        std::lock_guard<STUN_TABLE_LOCK> lock(gSTUN_mtxFSM);
        STUN_FSM_NODE &n = Node(index);
        n.stChangedAddr = STUN_ADDRESS_ATTR{5, 8, 0, 1, 3479, alternate.addr()};
        n.ucStatus = 0;
        savedBefore.assign(&n.aucSavedRequest[0], n.aucSavedRequest + n.usSavedLength);
        STUN_SendRequestToChangedAddress(&n, index, 1);
    }
    Datagram d;
    ASSERT_TRUE(Receive(alternate, d));
    EXPECT_EQ(d.addr, local_);
    EXPECT_EQ(d.port, 3478);
    EXPECT_EQ(d.bytes, WireMessage(0x0001, tid.data(), {}));

    std::lock_guard<STUN_TABLE_LOCK> lock(gSTUN_mtxFSM);
    const STUN_FSM_NODE &n = Node(index);
    EXPECT_EQ(+n.ulState, 5u);
    EXPECT_EQ(+n.ucFlags, 0);
    EXPECT_EQ(+n.ucStatus, 1);
    EXPECT_EQ(Bytes(&n.aucSavedRequest[0], n.aucSavedRequest + n.usSavedLength), savedBefore);
}

using RequestLimits = EngineNet;

TEST_F(RequestLimits, FullTableSendsNothingAndLeavesPendingTable)
{
    EngineLog log;
    {
        std::lock_guard<STUN_TABLE_LOCK> lock(gSTUN_mtxFSM);
        // Status 1 stands for a request in progress, so the search for a vacant node runs through
        // the whole table and finds none.
        for (uint16_t i = 0; i < STUN_FSM_SIZE; ++i) {
            Node(i).ucStatus = 1;
        }
        // A fill of 0x33 and a count of 2 make both a stray entry and a cleared table visible;
        // with zeros, a reset would look like no change.
        std::memset(gSTUN_astExtAddrReq, 0x33, sizeof gSTUN_astExtAddrReq);
        gSTUN_ucExtAddrReqCount = 2;
    }
    // The table is compared as raw bytes, which covers the unused entries as well as the two
    // counted ones.
    Bytes before(reinterpret_cast<uint8_t *>(gSTUN_astExtAddrReq),
                 reinterpret_cast<uint8_t *>(gSTUN_astExtAddrReq) + sizeof gSTUN_astExtAddrReq);

    STUN_SendBindingRequest(1, 0, 3478);

    EXPECT_TRUE(log.has("STUN_SendBindingRequest", "WARNING", "No vacant node in FSM"));
    Datagram d;
    // Silence can be shown only by waiting, here for 300 ms.
    EXPECT_FALSE(Receive(*server_, d, 300));
    EXPECT_EQ(+gSTUN_ucExtAddrReqCount.load(), 2);
    EXPECT_EQ(Bytes(reinterpret_cast<uint8_t *>(gSTUN_astExtAddrReq),
                    reinterpret_cast<uint8_t *>(gSTUN_astExtAddrReq) + sizeof gSTUN_astExtAddrReq),
              before);
}

// Ten pending entries: an eleventh request still goes out but is not listed.
TEST_F(RequestLimits, FullPendingTableSendsWithoutEntry)
{
    std::memset(gSTUN_astExtAddrReq, 0x44, sizeof gSTUN_astExtAddrReq);
    // The first request goes into entry 0 and brings the count to 1, so the count is also the
    // index of the next free entry. At the maximum there is none, and writing one would run past
    // the array.
    gSTUN_ucExtAddrReqCount = STUN_EXT_ADDR_REQ_MAX;
    Bytes before(reinterpret_cast<uint8_t *>(gSTUN_astExtAddrReq),
                 reinterpret_cast<uint8_t *>(gSTUN_astExtAddrReq) + sizeof gSTUN_astExtAddrReq);

    STUN_SendBindingRequest(1, 0, 3478);

    Datagram d;
    ASSERT_TRUE(Receive(*server_, d));
    EXPECT_EQ(d.bytes.size(), 20u);
    EXPECT_EQ(+gSTUN_ucExtAddrReqCount.load(), STUN_EXT_ADDR_REQ_MAX);
    EXPECT_EQ(Bytes(reinterpret_cast<uint8_t *>(gSTUN_astExtAddrReq),
                    reinterpret_cast<uint8_t *>(gSTUN_astExtAddrReq) + sizeof gSTUN_astExtAddrReq),
              before);
}

// Integrity mode without a user name: each sender parks its node and asks
// for credentials. The exchange is refused here (no TCP server), which turns
// integrity mode off: the parked request goes out plain from its own port.
// Within the back-off after that failure no new exchange is tried, so a
// request parked then ends with its application told.
TEST_F(RequestLimits, IntegrityWithoutUserNameParksUntilTheExchangeEnds)
{
    EngineLog log;
    // Stands at the changed address so that the end of the test can show nothing was sent there.
    testnet::UdpPeer alternate(testnet::LoopbackAddress(3), 3479);
    ASSERT_TRUE(alternate.ok());
    Datagram d;

    // The mode is switched on without UseCredentials, so no user name is set and the send has to
    // park.
    gSTUN_ulMsgIntegrity = 1;
    STUN_SendBindingRequest(1, 0, kAppPort);
    EXPECT_TRUE(log.has("STUN_SendBindingRequest", "WARNING",
                        "shared secret request sent to get Password"));
    ASSERT_TRUE(Receive(*server_, d)) << "sent once the exchange was refused";
    // Read after the datagram has arrived: the parked request leaves once the exchange is over,
    // and by then the mode must be off.
    EXPECT_EQ(gSTUN_ulMsgIntegrity.load(), 0u);
    EXPECT_EQ(d.port, kAppPort);
    EXPECT_EQ(d.bytes.size(), 20u);
    // The send after parking counts as the first transmission, so the time spent parked uses up
    // none of the schedule.
    EXPECT_EQ(NodeStatus(0), 1);
    EXPECT_EQ(NodeFlags(0) >> 4, 0);

    // The refused exchange turned the mode off. Without switching it on again the resend below
    // would go out plain instead of parking.
    gSTUN_ulMsgIntegrity = 1;
    uint16_t resent = ClaimNode(0, 1);
    {
        std::lock_guard<STUN_TABLE_LOCK> lock(gSTUN_mtxFSM);
        STUN_SendRequestWithUserNameAndMI(&Node(resent), resent, 1, 3479);
    }
    // The node is released asynchronously, so its status is polled rather than read once.
    EXPECT_TRUE(WaitFor([&] { return NodeStatus(resent) == STUN_NODE_VACANT; }));
    EXPECT_TRUE(log.has("STUN_ProcessSharedSecretRequest", "WARNING",
                        "shared secret exchange failed recently, not tried again yet"));

    // The mode is not switched on again here: a refusal by the back-off is expected to leave it
    // on. Were it off, this request would reach the alternate peer and fail the silence check
    // below.
    uint16_t changed = ClaimNode(4, 11, 0x01);
    {
        std::lock_guard<STUN_TABLE_LOCK> lock(gSTUN_mtxFSM);
        Node(changed).stChangedAddr = STUN_ADDRESS_ATTR{5, 8, 0, 1, 3479, alternate.addr()};
        STUN_SendRequestToChangedAddress(&Node(changed), changed, 1);
    }
    EXPECT_TRUE(WaitFor([&] { return NodeStatus(changed) == STUN_NODE_VACANT; }));

    EXPECT_FALSE(Receive(*server_, d, 300));
    EXPECT_FALSE(Receive(alternate, d, 50));
    // The first number is the kind of request given up, in the order they were parked. The very
    // first request is missing from the list because it was sent and is still running.
    EXPECT_EQ(Notifications(), (std::vector<STUN_APP_ERROR_MSG>{Note(1, 18), Note(11, 18)}));
}

// Local failures: what is logged, whether the node goes, who is told.
struct FailureCase {
    const char *name;
    // Runs the failing call. It gets the index of a node already claimed as kind 12, which the
    // new-request cases release first.
    std::function<void(EngineNet &, uint16_t index)> act;
    // Function and level are null together with the text, in which case the log lookup is skipped.
    const char *func;
    const char *level;
    const char *text;  // null: the failure is silent
    // The exact list of notifications; an empty one means that nobody may be told.
    std::vector<STUN_APP_ERROR_MSG> notes;
};

class RequestFailure : public EngineNet, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(RequestFailure, ReleasesNodeAndReports)
{
    const FailureCase &c = GetParam();
    EngineLog log;
    // Kind 12 differs from the kind 1 of the new requests, so a notification shows which of the
    // two it belongs to.
    uint16_t index = ClaimNode(0, 12);
    {
        std::lock_guard<STUN_TABLE_LOCK> lock(gSTUN_mtxFSM);
        Node(index).stChangedAddr = STUN_ADDRESS_ATTR{5, 8, 0, 1, 3479, testnet::LoopbackAddress(3)};
    }
    c.act(*this, index);
    // Disarms the allocation failure that some cases set, before the checks go on.
    ZAM_SetAllocFailAt(0);

    if (c.text != nullptr) {
        EXPECT_TRUE(log.has(c.func, c.level, c.text)) << log.text();
    } else {
        // A silent failure must not even leave the general allocation message in the log.
        EXPECT_FALSE(log.contains("ZAM_MemAlloc failed")) << log.text();
    }
    EXPECT_EQ(Notifications(), c.notes);
    std::lock_guard<STUN_TABLE_LOCK> lock(gSTUN_mtxFSM);
    // The whole table is searched, not just index, because a new request picks its own node and
    // must give that one back as well.
    for (uint16_t i = 0; i < STUN_FSM_SIZE; ++i) {
        EXPECT_EQ(+Node(i).ucStatus, STUN_NODE_VACANT) << "node " << i;
    }
}

void ResendFrom3478(EngineNet &t, uint16_t index)
{
    std::lock_guard<STUN_TABLE_LOCK> lock(gSTUN_mtxFSM);
    STUN_SendRequestWithUserNameAndMI(&t.Node(index), index, 1,
                                      3478);
}

void ChangedAddress(EngineNet &t, uint16_t index)
{
    std::lock_guard<STUN_TABLE_LOCK> lock(gSTUN_mtxFSM);
    STUN_SendRequestToChangedAddress(&t.Node(index), index, 1);
}

// Empties the node claimed by the test body. A new request would not touch it, and the final check
// for a vacant table would fail on it.
void Release(EngineNet &t, uint16_t index)
{
    std::lock_guard<STUN_TABLE_LOCK> lock(gSTUN_mtxFSM);
    STUN_ReleaseFSMNode(&t.Node(index));
}

// Sending to the limited broadcast address without permission fails.
constexpr uint32_t kUnsendable = 0xFFFFFFFFu;

INSTANTIATE_TEST_SUITE_P(
    Paths, RequestFailure,
    ::testing::Values(
        FailureCase{"NewRequestNoBuffer",
                    [](EngineNet &t, uint16_t i) {
                        Release(t, i);
                        // The first allocation from here on fails. For a new request this is
                        // logged as CRITICAL and no application is told, whereas the resends below
                        // report 18.
                        ZAM_SetAllocFailAt(1);
                        STUN_SendBindingRequest(1, 0, 3478);
                    },
                    "STUN_SendBindingRequest", "CRITICAL", "ZAM_MemAlloc failed", {}},
        FailureCase{"NewRequestSendFails",
                    [](EngineNet &t, uint16_t i) {
                        Release(t, i);
                        gSTUN_ulServerIP = kUnsendable;
                        STUN_SendBindingRequest(1, 0, 3478);
                    },
                    "STUN_SendBindingRequest", "ERROR", "STUN_SendUDPData failed", {Note(1, 18)}},
        FailureCase{"ResendNoBuffer",
                    [](EngineNet &t, uint16_t i) {
                        // The same failure as in the next case, but on the plain path, where it
                        // leaves no log line and shows only in the notification.
                        ZAM_SetAllocFailAt(1);
                        ResendFrom3478(t, i);
                    },
                    nullptr, nullptr, nullptr, {Note(12, 18)}},
        FailureCase{"ResendNoBufferIntegrity",
                    [](EngineNet &t, uint16_t i) {
                        // A user name has to be set as well as the mode, or the resend would park
                        // before it came to the allocation under test.
                        UseCredentials();
                        ZAM_SetAllocFailAt(1);
                        ResendFrom3478(t, i);
                    },
                    "STUN_SendRequestWithUserNameAndMI", "ERROR", "ZAM_MemAlloc failed",
                    {Note(12, 18)}},
        FailureCase{"ResendSendFails",
                    [](EngineNet &t, uint16_t i) {
                        gSTUN_ulServerIP = kUnsendable;
                        ResendFrom3478(t, i);
                    },
                    "STUN_SendRequestWithUserNameAndMI", "ERROR",
                    "STUN_SendDataWithFromPort failed", {Note(12, 18)}},
        FailureCase{"ChangedAddressNoBuffer",
                    [](EngineNet &t, uint16_t i) {
                        ZAM_SetAllocFailAt(1);
                        ChangedAddress(t, i);
                    },
                    "STUN_SendRequestToChangedAddress", "ERROR", "ZAM_MemAlloc failed",
                    {Note(12, 18)}},
        FailureCase{"ChangedAddressSendFails",
                    [](EngineNet &t, uint16_t i) {
                        {
                            // The inner block ends the lock before ChangedAddress takes it again.
                            std::lock_guard<STUN_TABLE_LOCK> lock(gSTUN_mtxFSM);
                            // This send goes to the node's own changed address, so making the
                            // server address unsendable would not make it fail.
                            t.Node(i).stChangedAddr.ulAddress =
                                kUnsendable;
                        }
                        ChangedAddress(t, i);
                    },
                    "STUN_SendRequestToChangedAddress", "ERROR",
                    "STUN_SendUDPDataFromDefaultAddr failed", {Note(12, 18)}}),
    [](const ::testing::TestParamInfo<FailureCase> &i) { return std::string(i.param.name); });

}  // namespace

namespace {

using IntegrityMark = EngineNet;

// A node freed by the lifetime procedure keeps its flags, and a resend may go
// out after integrity mode went off: in both cases the transmission carries
// no MESSAGE-INTEGRITY, so its plain answer must not be checked for one.
TEST_F(IntegrityMark, PlainTransmissionsClearAnEarlierMark)
{
    EngineLog log;
    const Bytes mapped = AddrAttr(1, 50001, testnet::LoopbackAddress(9));
    // No step of the engine belongs to this state, so an answer that gets past the integrity check
    // ends in the "invalid state" log line. That line is the proof that the check did not reject
    // it.
    const uint16_t kNoState = 99;
    auto answer = [&](const Datagram &d) { SendToLibrary(WireMessage(0x0101, Tid(d.bytes).data(), mapped)); };

    uint16_t index = ClaimNode(kNoState, 12, 0x01);
    {
        std::lock_guard<STUN_TABLE_LOCK> lock(gSTUN_mtxFSM);
        Node(index).ucStatus = STUN_NODE_VACANT;   // freed, flags kept
    }
    // Relies on the new request taking the node just freed, with 0x01 still in its flags. If the
    // mark survived, the plain answer would be rejected for lack of MESSAGE-INTEGRITY.
    STUN_SendBindingRequest(12, kNoState, 3479);
    Datagram d;
    ASSERT_TRUE(Receive(*server_, d));
    // 20 bytes means that no credentials were sent, which the rest of the test depends on.
    ASSERT_EQ(d.bytes.size(), 20u);
    answer(d);
    ASSERT_TRUE(WaitFor([&] { return log.has("STUN_ProcessBindingResponse", "ERROR", "invalid state"); }));
    EXPECT_FALSE(log.contains("Message Integrity failed"));

    {
        std::lock_guard<STUN_TABLE_LOCK> lock(gSTUN_mtxFSM);
        Node(index).ucFlags = 0x01;   // the previous transmission was signed
        Node(index).ucStatus = 0;
        // Integrity mode is off, so this goes out plain and has to clear the 0x01 set two lines
        // above.
        STUN_SendRequestWithUserNameAndMI(&Node(index), index, 1, 3478);
    }
    ASSERT_TRUE(Receive(*server_, d));
    ASSERT_EQ(d.bytes.size(), 20u);
    // Created before the answer is sent. The first round already logged "invalid state", so
    // waiting on the full log would succeed at once without the second answer having been handled.
    LogSince resent(log);
    answer(d);
    ASSERT_TRUE(WaitFor([&] { return resent.has("STUN_ProcessBindingResponse", "ERROR", "invalid state"); }));
    EXPECT_FALSE(resent.contains("Message Integrity failed"));
    EXPECT_TRUE(Notifications().empty());
}

}  // namespace
