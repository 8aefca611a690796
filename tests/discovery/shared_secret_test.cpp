// The shared-secret exchange against a scripted TCP server on 127.a.b.2:3478,
// with a UDP peer on the same address and port that receives the resent
// requests. The library runs on 127.a.b.1; its TCP socket is bound there
// through the test seam, since the host's own name does not resolve to it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "discovery/stun_discovery.h"
#include "engine/stun_engine.h"
#include "crypto/stun_crypto.h"
#include "library_reset.h"
#include "log_capture.h"
#include "module/stun_context.h"
#include "platform/zam.h"
#include "test_net.h"
#include "transport/stun_transport.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Order 0, as the wire stands after a successful connect: low byte first.
void Put16(Bytes &out, uint16_t v)
{
    // Putting the low byte out first turns 0x0102 into 02 01. The cast drops the high byte here,
    // and the shift on the next line brings it down.
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

// The length field counts the value alone, without the 4 bytes of type and length, and no padding
// is added. Attr(6, four bytes) therefore starts 06 00 04 00 and is 8 bytes long.
Bytes Attr(uint16_t type, const Bytes &value)
{
    Bytes a;
    Put16(a, type);
    Put16(a, static_cast<uint16_t>(value.size()));
    a.insert(a.end(), value.begin(), value.end());
    return a;
}

// Unlike an attribute's length, the length in the header covers the whole message, header
// included: 32 bytes of attributes give 52, on the wire 34 00. The header comes to 20 bytes only
// if tid has 16, which is not checked here.
Bytes Message(uint16_t type, const Bytes &tid, const Bytes &attrs)
{
    Bytes m;
    Put16(m, type);
    Put16(m, static_cast<uint16_t>(20 + attrs.size()));
    m.insert(m.end(), tid.begin(), tid.end());
    m.insert(m.end(), attrs.begin(), attrs.end());
    return m;
}

const Bytes kUserNameValue = {0x11, 0x22, 0x33, 0x44};  // 0x44332211 low byte first
const uint32_t kUserName = 0x44332211u;
const char kPasswordText[] = "s3cr3t-passw0rd-2026";     // 20 characters
// The end pointer stops at 20 characters, so the literal's terminating zero stays out of the
// attribute value.
const Bytes kPassword(kPasswordText, kPasswordText + 20);

// Echoes the request's ID, by which the library finds the exchange's node, and carries a 4-byte
// user name (type 6) and a 20-byte password (type 7). The size is 20 + 8 + 24 = 52 bytes.
Bytes GoodAnswer(const Bytes &tid)
{
    Bytes attrs = Attr(6, kUserNameValue);
    Bytes pw = Attr(7, kPassword);
    attrs.insert(attrs.end(), pw.begin(), pw.end());
    return Message(0x0102, tid, attrs);
}

// What the script wants done with one connection. The bytes are sent only for Answer; a
// default-made Reply closes without a word.
struct Reply {
    enum Kind { Answer, Close, Silent } kind = Close;
    Bytes bytes;
};

// One accepted connection as the server saw it. The address keeps network order, so it compares
// directly with local_, while the port is converted to host order.
struct Connection {
    uint32_t peerAddr = 0;
    uint16_t peerPort = 0;
    Bytes request;
};

// Accepts connections one after another on addr:3478 and replies as the
// script says. A reply is followed by the server's close, as a real server
// closes first; a silent connection is held open until the end.
class TcpServer {
public:
    // The address is taken in network order. A constructor cannot use fatal assertions, so a
    // failed bind or listen is kept in ok_ for the test to check before it goes on.
    TcpServer(uint32_t addr, int backlog = 4)
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        // The server closes its connections first, so they linger in TIME_WAIT on port 3478 of its
        // side. Without this option the next test's bind to the same address and port would fail.
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = addr;
        sa.sin_port = htons(3478);
        ok_ = bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 &&
              listen(fd_, backlog) == 0;
    }

    // The order matters: the thread is told to stop and joined before any descriptor is closed,
    // because Loop uses fd_ and held_ without a lock. A server on which Serve was never called has
    // no thread to join.
    ~TcpServer()
    {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        for (int fd : held_) {
            close(fd);
        }
        close(fd_);
    }

    bool ok() const { return ok_; }

    // Call at most once per server, as assigning over a running std::thread ends the process. The
    // script is stored before the thread starts and then runs on that thread, so state it shares
    // with the test needs its own synchronisation.
    void Serve(std::function<Reply(const Bytes &request)> script)
    {
        script_ = std::move(script);
        thread_ = std::thread([this] { Loop(); });
    }

    // Returns a copy, so the test can look through it while Loop goes on adding connections.
    std::vector<Connection> Served()
    {
        std::lock_guard<std::mutex> lock(mtx_);
        return served_;
    }

private:
    // Handles one connection at a time: while a script sleeps, later connections wait in the
    // accept queue.
    void Loop()
    {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The short timeout is what lets the loop notice stop_; a blocking accept would leave
            // the destructor stuck in join.
            if (poll(&p, 1, 20) <= 0) {
                continue;
            }
            sockaddr_in sa{};
            socklen_t len = sizeof sa;
            int c = accept(fd_, reinterpret_cast<sockaddr *>(&sa), &len);
            if (c < 0) {
                continue;
            }
            Connection conn;
            conn.peerAddr = sa.sin_addr.s_addr;
            conn.peerPort = ntohs(sa.sin_port);
            uint8_t buf[1024];
            // TCP may deliver the request in pieces, so reading goes on until a full 20-byte
            // header is there. A peer that closes or sends nothing for 2 s ends the reading, and
            // whatever came is recorded as it is.
            while (conn.request.size() < 20) {
                pollfd q{c, POLLIN, 0};
                if (poll(&q, 1, 2000) <= 0) {
                    break;
                }
                ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0) {
                    break;
                }
                conn.request.insert(conn.request.end(), buf, buf + n);
            }
            {
                std::lock_guard<std::mutex> lock(mtx_);
                // Recorded before the script runs, so a test sees the connection even while the
                // reply is delayed or never comes.
                // SilentExchangeStallsNeitherPeersNorRetransmissions relies on this to know that
                // the exchange has begun.
                served_.push_back(conn);
            }
            Reply r = script_(conn.request);
            if (r.kind == Reply::Silent) {
                // Keeping the descriptor open means the client sees neither data nor an end of
                // stream, so only its own timeout can end the wait.
                held_.push_back(c);
                continue;
            }
            if (r.kind == Reply::Answer) {
                // MSG_NOSIGNAL turns a write to a connection the library has already closed into
                // an error return; a SIGPIPE would kill the whole test process.
                send(c, r.bytes.data(), r.bytes.size(), MSG_NOSIGNAL);
            }
            close(c);
        }
    }

    int fd_ = -1;
    bool ok_ = false;
    std::function<Reply(const Bytes &)> script_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Guards served_ alone. held_ belongs to the server thread until it has been joined.
    std::mutex mtx_;
    std::vector<Connection> served_;
    std::vector<int> held_;
};

// The ID is the 16 bytes after type and length, offsets 4 to 19. A request that is too short gives
// 16 zero bytes, so scripts can index the result without checking its size.
Bytes RequestTid(const Bytes &request)
{
    return request.size() >= 20 ? Bytes(request.begin() + 4, request.begin() + 20) : Bytes(16, 0);
}

class SharedSecret : public testnet::LibraryTest {
protected:
    void SetUp() override
    {
        LibraryTest::SetUp();
        local_ = testnet::LoopbackAddress(1);
        serverAddr_ = testnet::LoopbackAddress(2);
        if (!testnet::StartLibrary(local_)) {
            GTEST_SKIP() << testnet::kNeedsRawSocket;
        }
        STUN_SetTcpLocalAddress(local_);
        gSTUN_ulServerIP = serverAddr_;
        gSTUN_usServerPort = 3478;
        udp_ = std::make_unique<testnet::UdpPeer>(serverAddr_, 3478);
        ASSERT_TRUE(udp_->ok());
    }

    // A node in use with a bare saved Binding Request; flags 0x10 marks it
    // waiting for credentials. No timer runs for it.
    uint16_t ClaimNode(uint8_t flags)
    {
        std::lock_guard<STUN_TABLE_LOCK> lock(gSTUN_mtxFSM);
        uint16_t index = STUN_GetVacantNodeFromFSM();
        EXPECT_NE(index, STUN_INVALID_INDEX);
        STUN_FSM_NODE &node = gSTUN_pstFSM[index];
        EXPECT_EQ(STUN_CreateTransactionId(node.aucTransactionId), 1u);
        node.usRequestKind = STUN_KIND_BINDING_TIME;
        node.ulState = STUN_STATE_FIND_BINDING_TIME_ONE;
        node.ucStatus = 1;
        node.ucFlags = flags;
        node.usFromPort = 3478;
        Bytes saved = Message(0x0001, Bytes(&node.aucTransactionId[0], node.aucTransactionId + 16), {});
        node.usSavedLength = static_cast<uint16_t>(saved.size());
        std::memcpy(node.aucSavedRequest, saved.data(), saved.size());
        return index;
    }

    Bytes Tid(uint16_t index)
    {
        std::lock_guard<STUN_TABLE_LOCK> lock(gSTUN_mtxFSM);
        const uint8_t *t = gSTUN_pstFSM[index].aucTransactionId;
        return Bytes(t, t + 16);
    }

    uint8_t Status(uint16_t index)
    {
        std::lock_guard<STUN_TABLE_LOCK> lock(gSTUN_mtxFSM);
        return gSTUN_pstFSM[index].ucStatus;
    }

    // The waiting mark sits in the upper four bits, so tests look at the value shifted right by 4:
    // 0x10 gives 1, and 0 means no longer waiting.
    uint8_t Flags(uint16_t index)
    {
        std::lock_guard<STUN_TABLE_LOCK> lock(gSTUN_mtxFSM);
        return gSTUN_pstFSM[index].ucFlags;
    }

    // A true result costs the full wait. A datagram that does arrive is consumed, so call this
    // only after the expected ones have been read.
    bool NoDatagramWithin(int ms)
    {
        Bytes b;
        uint32_t a;
        uint16_t p;
        return !udp_->Receive(b, a, p, ms);
    }

    uint32_t local_ = 0;
    uint32_t serverAddr_ = 0;
    std::unique_ptr<testnet::UdpPeer> udp_;
};

TEST_F(SharedSecret, AnswerStoresCredentialsAndResendsWaitingNodesInIndexOrder)
{
    std::vector<uint16_t> nodes;
    for (int i = 0; i < 9; ++i) {
        nodes.push_back(ClaimNode(0x00));
    }
    {
        std::lock_guard<STUN_TABLE_LOCK> lock(gSTUN_mtxFSM);
        for (uint16_t i : {8, 2, 5}) {
            gSTUN_pstFSM[nodes[i]].ucFlags = 0x10;
        }
    }
    TcpServer tcp(serverAddr_);
    ASSERT_TRUE(tcp.ok());
    tcp.Serve([](const Bytes &req) { return Reply{Reply::Answer, GoodAnswer(RequestTid(req))}; });
    LogCapture log;

    STUN_RunSharedSecretExchange();

    std::vector<Connection> served = tcp.Served();
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served[0].peerAddr, local_);
    EXPECT_EQ(served[0].peerPort, 3478) << "from local port 3478";
    ASSERT_EQ(served[0].request.size(), 20u);
    EXPECT_EQ(Bytes(served[0].request.begin(), served[0].request.begin() + 4),
              (Bytes{0x02, 0x00, 0x14, 0x00}));

    EXPECT_EQ(gSTUN_ulUserName.load(), kUserName);
    EXPECT_EQ(Bytes(gSTUN_aucPassword, gSTUN_aucPassword + 20), kPassword);
    EXPECT_EQ(gSTUN_ulNetworkOrder.load(), 0u);
    EXPECT_EQ(gSTUN_ulMsgIntegrity.load(), 1u);
    EXPECT_EQ(Status(9), STUN_NODE_VACANT) << "the exchange's node is released";

    for (uint16_t index : {2, 5, 8}) {
        Bytes b;
        uint32_t from = 0;
        uint16_t port = 0;
        ASSERT_TRUE(udp_->Receive(b, from, port, 1000)) << "resend of node " << index;
        EXPECT_EQ(from, local_);
        EXPECT_EQ(port, 3478);
        ASSERT_EQ(b.size(), 52u) << "saved request, USERNAME and MESSAGE-INTEGRITY";
        EXPECT_EQ(Bytes(b.begin(), b.begin() + 4), (Bytes{0x01, 0x00, 0x34, 0x00}));
        EXPECT_EQ(Bytes(b.begin() + 4, b.begin() + 20), Tid(index)) << "the saved ID";
        EXPECT_EQ(Bytes(b.begin() + 20, b.begin() + 28),
                  (Bytes{0x06, 0x00, 0x04, 0x00, 0x11, 0x22, 0x33, 0x44}));
        EXPECT_EQ(Bytes(b.begin() + 28, b.begin() + 32), (Bytes{0x08, 0x00, 0x14, 0x00}));
        STUN_MSG_INFO info{0, static_cast<uint32_t>(b.size()), STUN_FRAMING_DIALECT, 0, 0};
        EXPECT_EQ(STUN_CheckMsgIntegrity(b.data(), kPassword.data(), &info), 1u)
            << "signed with the new password";
        EXPECT_EQ(Flags(index) >> 4, 0) << "no longer waiting";
    }
    EXPECT_TRUE(NoDatagramWithin(200)) << "only the waiting nodes are resent";
    EXPECT_EQ(Status(0), 1u);
    EXPECT_FALSE(log.contains("s3cr3t")) << "the password is never logged";
}

// Two starters on two threads: the second exchange begins only after the
// first has ended (both bind local port 3478, so an overlap would fail).
TEST_F(SharedSecret, ExchangesNeverOverlap)
{
    TcpServer tcp(serverAddr_);
    ASSERT_TRUE(tcp.ok());
    tcp.Serve([](const Bytes &req) {
        // Holds the first exchange open long enough for the second thread to arrive while it is
        // still running.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return Reply{Reply::Answer, GoodAnswer(RequestTid(req))};
    });
    LogCapture log;

    std::thread a([] { STUN_RunSharedSecretExchange(); });
    std::thread b([] { STUN_RunSharedSecretExchange(); });
    a.join();
    b.join();

    // The count shows only that both exchanges were served, since the server takes connections one
    // by one anyway. An overlap would show up in the log checks below, as a failed bind.
    EXPECT_EQ(tcp.Served().size(), 2u);
    EXPECT_FALSE(log.contains("ZAM_Bind Failed")) << log.text();
    EXPECT_FALSE(log.contains("STUN_SendTcpData failed")) << log.text();
}

// Giving up on a silent server leaves local port 3478 free: the next
// exchange binds it at once and succeeds. A failed exchange is tried once
// more at once, on a connection of its own; each request went out once.
TEST_F(SharedSecret, ExchangeAfterAGivenUpServerCanBind)
{
    ZAM_SetTimeScale(10);
    TcpServer tcp(serverAddr_);
    ASSERT_TRUE(tcp.ok());
    std::atomic<int> calls{0};
    tcp.Serve([&calls](const Bytes &req) {
        return ++calls <= 2 ? Reply{Reply::Silent, {}}
                            : Reply{Reply::Answer, GoodAnswer(RequestTid(req))};
    });
    LogCapture log;

    STUN_RunSharedSecretExchange();
    ASSERT_TRUE(log.has("STUN_SendTcpData", "ERROR", "Socket ZAM_Recv fails.")) << log.text();
    EXPECT_EQ(tcp.Served().size(), 2u) << "tried once more, never retransmitted";
    EXPECT_EQ(gSTUN_ulUserName.load(), STUN_NO_USER_NAME);

    // A server that just failed is not asked again before 30 s have passed.
    STUN_RunSharedSecretExchange();
    EXPECT_TRUE(log.has("STUN_ProcessSharedSecretRequest", "WARNING",
                        "shared secret exchange failed recently, not tried again yet"));
    EXPECT_EQ(tcp.Served().size(), 2u);
    ZAM_SetTimeScale(1000);
    ZAM_SleepMs(30000);
    ZAM_SetTimeScale(10);

    STUN_RunSharedSecretExchange();
    EXPECT_FALSE(log.contains("ZAM_Bind Failed")) << log.text();
    EXPECT_EQ(tcp.Served().size(), 3u);
    EXPECT_EQ(gSTUN_ulUserName.load(), kUserName);
}

// An exchange whose server accepts and never answers waits its whole
// receive time. Meanwhile the library goes on: a peer's request is answered
// and another transaction's retransmission goes out, both before the
// exchange has given up. The exchange here is started by a 400/2 that the
// receive task handles.
TEST_F(SharedSecret, SilentExchangeStallsNeitherPeersNorRetransmissions)
{
    TcpServer tcp(serverAddr_);
    ASSERT_TRUE(tcp.ok());
    tcp.Serve([](const Bytes &) { return Reply{Reply::Silent, {}}; });
    gSTUN_ulUserName = 0x01020304u;  // held from before: resends are signed, not parked
    std::memset(gSTUN_aucPassword, 0x5A, 20);
    testnet::UdpPeer peer(testnet::LoopbackAddress(5), 5000);
    ASSERT_TRUE(peer.ok());
    LogCapture log;
    Bytes b;
    uint32_t a;
    uint16_t p;

    // Two transactions are started: A is never answered, so it has to retransmit, and B gets the
    // error that sets off the exchange. Each request is read before the next is sent, to tell the
    // two IDs apart.
    STUN_SendBindingRequest(STUN_KIND_EXTERNAL_IP, STUN_STATE_FIND_EXTERNAL_IP, 3478);
    ASSERT_TRUE(udp_->Receive(b, a, p, 1000));
    const Bytes tidA(b.begin() + 4, b.begin() + 20);
    STUN_SendBindingRequest(STUN_KIND_EXTERNAL_IP, STUN_STATE_FIND_EXTERNAL_IP, 3478);
    ASSERT_TRUE(udp_->Receive(b, a, p, 1000));
    const Bytes tidB(b.begin() + 4, b.begin() + 20);
    // Type 0x0111 and length 0x0020, which is 32: the 20-byte header plus the 12-byte attribute
    // below. No TCP connection has been made yet, so the order is still high byte first.
    Bytes error = {0x01, 0x11, 0x00, 0x20};  // Binding Error Response, network order
    error.insert(error.end(), tidB.begin(), tidB.end());
    // Attribute type 9 with 8 bytes of value: 0x0190 is 400 and 0x0002 is 2, followed by four zero
    // bytes.
    const Bytes code = {0x00, 0x09, 0x00, 0x08, 0x01, 0x90, 0x00, 0x02, 0, 0, 0, 0};
    error.insert(error.end(), code.begin(), code.end());
    ASSERT_TRUE(udp_->SendTo(local_, 3478, error));
    ASSERT_TRUE(testnet::WaitFor([&] { return tcp.Served().size() == 1; }, 2000))
        << "the exchange started";

    // The connection switched the order: the peer asks low byte first.
    const Bytes peerTid(16, 0x77);
    ASSERT_TRUE(peer.SendTo(local_, 3478, Message(0x0001, peerTid, {})));
    ASSERT_TRUE(peer.Receive(b, a, p, 1000)) << "the peer was not answered";
    EXPECT_EQ(Bytes(b.begin() + 4, b.begin() + 20), peerTid);

    bool retransmitted = false;
    // Other datagrams, such as a resend of B, may come first and are passed over. The loop gives
    // up once 1.5 s go by with nothing received.
    while (!retransmitted && udp_->Receive(b, a, p, 1500)) {
        retransmitted = Bytes(b.begin() + 4, b.begin() + 20) == tidA;
    }
    EXPECT_TRUE(retransmitted) << "the other transaction waited for the exchange";
    // Gives the checks above their meaning: had the exchange already timed out, the answer and the
    // retransmission would prove nothing about running beside it.
    EXPECT_FALSE(log.contains("Socket ZAM_Recv fails.")) << "the exchange was already over";
}

// ---- exchanges that fail -------------------------------------------------

struct FailureCase {
    const char *name;
    enum Server { Refused, ConnectHangs, ClosesUnanswered, Silent, NoLocalAddress } server;
    const char *error;
    uint32_t order;      // afterwards; the test starts from order 0,
    uint32_t integrity;  // integrity off, which no connect outcome gives
};

// The waiting node goes on as the module then stands: with integrity mode
// off it is sent plain; with integrity mode on and no user name it ends,
// its application told.

class SharedSecretFailure : public SharedSecret,
                            public ::testing::WithParamInterface<FailureCase> {};

// Sets up one way of failing, runs the exchange with a single waiting node, then checks the
// module's mode and what became of that node. In the Refused and NoLocalAddress cases tcp stays
// null, so nothing listens on the port.
TEST_P(SharedSecretFailure, LeavesCredentialsAndSettlesTheWaitingNode)
{
    const FailureCase &c = GetParam();
    ZAM_SetTimeScale(10);
    std::unique_ptr<TcpServer> tcp;
    int filler = -1;
    if (c.server == FailureCase::ConnectHangs) {
        // A full accept queue: the server's kernel drops the library's SYN.
        tcp = std::make_unique<TcpServer>(serverAddr_, 0);
        // Serve is not called here, so this connection is never accepted and keeps the queue of
        // backlog 0 full. It has to stay open until the exchange is over.
        filler = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = serverAddr_;
        sa.sin_port = htons(3478);
        ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    } else if (c.server == FailureCase::ClosesUnanswered || c.server == FailureCase::Silent) {
        tcp = std::make_unique<TcpServer>(serverAddr_);
        Reply::Kind kind = c.server == FailureCase::Silent ? Reply::Silent : Reply::Close;
        tcp->Serve([kind](const Bytes &) { return Reply{kind, {}}; });
    }
    if (tcp) {
        ASSERT_TRUE(tcp->ok());
    }
    if (c.server == FailureCase::NoLocalAddress) {
        STUN_SetTcpLocalAddress(STUN_UNKNOWN_IP);  // what a failed host lookup gives
    }
    // The only node claimed, so the exchange takes the next index; waiting + 1 is checked for
    // release below.
    uint16_t waiting = ClaimNode(0x10);
    gSTUN_ulNetworkOrder = 0;
    gSTUN_ulMsgIntegrity = 0;
    LogCapture log;

    STUN_RunSharedSecretExchange();

    EXPECT_TRUE(log.has("STUN_SendTcpData", "ERROR", c.error)) << log.text();
    EXPECT_TRUE(log.has("STUN_SendSharedSecretRequest", "WARNING", "STUN_SendTcpData failed"));
    EXPECT_EQ(gSTUN_ulNetworkOrder.load(), c.order);
    EXPECT_EQ(gSTUN_ulMsgIntegrity.load(), c.integrity);
    EXPECT_EQ(gSTUN_ulUserName.load(), STUN_NO_USER_NAME);
    EXPECT_EQ(Bytes(gSTUN_aucPassword, gSTUN_aucPassword + 20), Bytes(20, 0));
    EXPECT_EQ(Status(static_cast<uint16_t>(waiting + 1)), STUN_NODE_VACANT)
        << "the exchange's node is released";
    STUN_APP_ERROR_MSG note{};
    // Integrity off: the saved request goes out as it was, still 20 bytes with its own ID, and the
    // transaction stays in use with no error for the application.
    if (c.integrity == 0) {
        Bytes b;
        uint32_t a;
        uint16_t p;
        ASSERT_TRUE(udp_->Receive(b, a, p, 1000)) << "sent plain";
        EXPECT_EQ(p, 3478);
        ASSERT_EQ(b.size(), 20u);
        EXPECT_EQ(Bytes(b.begin() + 4, b.end()), Tid(waiting));
        EXPECT_EQ(Flags(waiting) >> 4, 0);
        EXPECT_EQ(Status(waiting), 1u);
        EXPECT_EQ(STUN_ReadAppErrorMsg(&note), 0u);
    } else {
        EXPECT_TRUE(NoDatagramWithin(100));
        EXPECT_EQ(Status(waiting), STUN_NODE_VACANT);
        ASSERT_EQ(STUN_ReadAppErrorMsg(&note), 1u);
        // The unary plus makes an int value out of the field, so gtest prints a number instead of
        // a character and does not bind a reference to the struct member.
        EXPECT_EQ(+note.ucRequestKind, STUN_KIND_BINDING_TIME);
        EXPECT_EQ(+note.usErrorCode, STUN_APP_ERR_LOCAL_FAILURE);
    }
    if (filler >= 0) {
        close(filler);
    }
}

// The numbers are Linux errno values: 111 connection refused, 110 timed out, 99 address not
// available. A failed connect gives order 1 and integrity 0, an established one gives 0 and 1 even
// without an answer, and a failed bind leaves both at the 0 the test set. The names become part of
// the test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, SharedSecretFailure,
    ::testing::Values(
        FailureCase{"Refused", FailureCase::Refused, "ZAM_Connect Failed. Error=111", 1, 0},
        FailureCase{"ConnectTimesOut", FailureCase::ConnectHangs,
                    "ZAM_Connect Failed. Error=110", 1, 0},
        FailureCase{"ClosedWithoutAnswer", FailureCase::ClosesUnanswered,
                    "Socket ZAM_Recv fails.", 0, 1},
        FailureCase{"SilentServerTimesOut", FailureCase::Silent, "Socket ZAM_Recv fails.", 0, 1},
        FailureCase{"NoLocalAddress", FailureCase::NoLocalAddress, "ZAM_Bind Failed. Error=99", 0,
                    0}),
    [](const ::testing::TestParamInfo<FailureCase> &info) { return info.param.name; });

// ---- answers that change nothing -----------------------------------------

struct AnswerCase {
    // One unusable answer: the function builds it from the request's own ID, and error is the log
    // line by which the library must reject it.
    const char *name;
    std::function<Bytes(const Bytes &tid)> answer;
    const char *error;
};

// Builds the same message type as GoodAnswer but with attributes of the caller's choice, so each
// case can differ from a good answer in one point.
Bytes WithAttrs(const Bytes &tid, const std::vector<Bytes> &attrs)
{
    Bytes all;
    for (const Bytes &a : attrs) {
        all.insert(all.end(), a.begin(), a.end());
    }
    return Message(0x0102, tid, all);
}

class SharedSecretAnswer : public SharedSecret, public ::testing::WithParamInterface<AnswerCase> {
};

// The credentials held from before stay, and the waiting node goes on
// signed with them.
TEST_P(SharedSecretAnswer, UnusableAnswerKeepsTheCredentials)
{
    const AnswerCase &c = GetParam();
    TcpServer tcp(serverAddr_);
    ASSERT_TRUE(tcp.ok());
    tcp.Serve([&c](const Bytes &req) { return Reply{Reply::Answer, c.answer(RequestTid(req))}; });
    uint16_t waiting = ClaimNode(0x10);
    // Old values that differ from those in the answers, so even a partial overwrite by a rejected
    // answer shows in the checks below.
    gSTUN_ulUserName = 0x01020304u;
    std::memset(gSTUN_aucPassword, 0x5A, 20);
    LogCapture log;

    STUN_RunSharedSecretExchange();

    ASSERT_EQ(tcp.Served().size(), 1u);
    EXPECT_TRUE(log.has("STUN_ProcessSharedSecretResponse", "ERROR", c.error)) << log.text();
    EXPECT_FALSE(log.contains("STUN_SendTcpData failed")) << "an answer was received";
    EXPECT_EQ(gSTUN_ulUserName.load(), 0x01020304u);
    EXPECT_EQ(Bytes(gSTUN_aucPassword, gSTUN_aucPassword + 20), Bytes(20, 0x5A));
    EXPECT_EQ(Status(static_cast<uint16_t>(waiting + 1)), STUN_NODE_VACANT);
    Bytes b;
    uint32_t a;
    uint16_t p;
    ASSERT_TRUE(udp_->Receive(b, a, p, 1000));
    EXPECT_EQ(p, 3478);
    // The same 20 + 8 + 24 bytes as after a successful exchange: a rejected answer does not push
    // the node back to a plain request.
    EXPECT_EQ(b.size(), 52u) << "signed with the credentials held";
    EXPECT_EQ(Flags(waiting) >> 4, 0);
}

const char kMissing[] = "pstUserName or pstPassword is NULL";
const char kNoNode[] = "No node is matched in FSM";

INSTANTIATE_TEST_SUITE_P(
    Cases, SharedSecretAnswer,
    ::testing::Values(
        AnswerCase{"NoPassword",
                   [](const Bytes &t) { return WithAttrs(t, {Attr(6, kUserNameValue)}); },
                   kMissing},
        AnswerCase{"NoUserName", [](const Bytes &t) { return WithAttrs(t, {Attr(7, kPassword)}); },
                   kMissing},
        AnswerCase{"UserNameAllOnes",
                   [](const Bytes &t) {
                       // Four bytes is the right length, but a user name of all ones counts as
                       // none given, so the error is the same as for a missing attribute.
                       return WithAttrs(t, {Attr(6, Bytes(4, 0xFF)), Attr(7, kPassword)});
                   },
                   kMissing},
        AnswerCase{"UserNameShort",
                   [](const Bytes &t) {
                       return WithAttrs(t, {Attr(6, Bytes{0x11, 0x22}), Attr(7, kPassword)});
                   },
                   kMissing},
        AnswerCase{"PasswordShort",
                   [](const Bytes &t) {
                       // 19 of the 20 password bytes, with the attribute's length field saying 19
                       // as well. The message is well formed and only the password's size is
                       // wrong.
                       return WithAttrs(t, {Attr(6, kUserNameValue),
                                            Attr(7, Bytes(kPassword.begin(), kPassword.end() - 1))});
                   },
                   kMissing},
        AnswerCase{"UnknownTransaction",
                   [](const Bytes &t) {
                       Bytes other = t;
                       // Changing one byte of the ID is enough: the answer is otherwise complete
                       // and usable, but belongs to no node.
                       other[0] ^= 0xFF;
                       return GoodAnswer(other);
                   },
                   kNoNode},
        AnswerCase{"ShorterThanHeader",
                   [](const Bytes &t) {
                       Bytes whole = GoodAnswer(t);
                       // Cut after 12 bytes, the answer holds only 8 of the ID's 16 bytes while
                       // its length field still says 52. It must be reported as matching no node.
                       return Bytes(whole.begin(), whole.begin() + 12);
                   },
                   kNoNode}),
    [](const ::testing::TestParamInfo<AnswerCase> &info) { return info.param.name; });

}  // namespace
