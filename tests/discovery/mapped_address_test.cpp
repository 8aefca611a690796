// Mapped addresses of application ports against a scripted STUN server on
// loopback: the library on 127.a.b.1 (its main port standing for its own
// public address), the server on 127.a.b.2:3478 answering each request at
// its RESPONSE-ADDRESS with a made-up public mapping of the request's port.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "discovery/stun_discovery.h"
#include "engine/stun_engine.h"
#include "module/stun_context.h"
#include "platform/zam.h"
#include "library_reset.h"
#include "test_net.h"
#include "transport/zam_net.h"

namespace {

using Bytes = std::vector<uint8_t>;

void Put16(Bytes &out, uint16_t v)
{
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

uint16_t Get16(const Bytes &in, size_t at)
{
    return static_cast<uint16_t>(in[at] << 8 | in[at + 1]);
}

// The public mapping the server reports for an application port.
uint32_t PublicAddr(uint16_t port)
{
    uint8_t b[4] = {203, 0, 113, static_cast<uint8_t>(1 + port % 200)};
    uint32_t a;
    std::memcpy(&a, b, 4);
    return a;
}

uint16_t PublicPort(uint16_t port)
{
    return static_cast<uint16_t>(port + 20000);
}

struct Request {
    uint16_t fromPort = 0;
    uint32_t fromAddr = 0;
    Bytes tid;
    uint32_t replyAddr = 0;  // RESPONSE-ADDRESS, or the sender
    uint16_t replyPort = 0;
    bool hasResponseAddress = false;
    int nth = 0;             // transmissions seen from this port, this one included
};

// A STUN server on its own thread; the script decides per request what to
// answer. Tests declare it after the state its script uses, so that its
// thread has stopped before that state goes. Requests arrive in network order (the library's default).
class StunServer {
public:
    explicit StunServer(uint32_t addr) : peer_(addr, 3478) {}

    ~StunServer()
    {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    bool ok() const { return peer_.ok(); }

    void Run(std::function<void(StunServer &, const Request &)> script)
    {
        script_ = std::move(script);
        thread_ = std::thread([this] { Loop(); });
    }

    // A Binding Response with the public mapping of mappingOf.
    void Answer(const Request &r, uint16_t mappingOf)
    {
        Bytes attr;
        Put16(attr, 1);
        Put16(attr, 8);
        attr.push_back(0);
        attr.push_back(1);
        Put16(attr, PublicPort(mappingOf));
        uint32_t a = PublicAddr(mappingOf);
        const uint8_t *p = reinterpret_cast<const uint8_t *>(&a);
        attr.insert(attr.end(), p, p + 4);

        Bytes m;
        Put16(m, 0x0101);
        Put16(m, static_cast<uint16_t>(20 + attr.size()));
        m.insert(m.end(), r.tid.begin(), r.tid.end());
        m.insert(m.end(), attr.begin(), attr.end());
        peer_.SendTo(r.replyAddr, r.replyPort, m);
    }

    void Answer(const Request &r) { Answer(r, r.fromPort); }

    std::vector<Request> Seen()
    {
        std::lock_guard<std::mutex> lock(mtx_);
        return seen_;
    }

private:
    void Loop()
    {
        while (!stop_) {
            Bytes b;
            Request r;
            if (!peer_.Receive(b, r.fromAddr, r.fromPort, 20) || b.size() < 20 ||
                Get16(b, 0) != 0x0001) {
                continue;
            }
            r.tid.assign(b.begin() + 4, b.begin() + 20);
            r.replyAddr = r.fromAddr;
            r.replyPort = r.fromPort;
            for (size_t at = 20; at + 4 <= b.size();) {
                uint16_t type = Get16(b, at), len = Get16(b, at + 2);
                if (at + 4 + len > b.size()) {
                    break;
                }
                if (type == 2 && len == 8) {
                    r.hasResponseAddress = true;
                    r.replyPort = Get16(b, at + 6);
                    std::memcpy(&r.replyAddr, b.data() + at + 8, 4);
                }
                at += 4 + len;
            }
            {
                std::lock_guard<std::mutex> lock(mtx_);
                r.nth = ++count_[r.fromPort];
                seen_.push_back(r);
            }
            script_(*this, r);
        }
    }

    testnet::UdpPeer peer_;
    std::function<void(StunServer &, const Request &)> script_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mtx_;
    std::vector<Request> seen_;
    std::map<uint16_t, int> count_;
};

class MappedAddress : public testnet::LibraryTest {
protected:
    void SetUp() override
    {
        LibraryTest::SetUp();
        local_ = testnet::LoopbackAddress(1);
        if (!testnet::StartLibrary(local_)) {
            GTEST_SKIP() << testnet::kNeedsRawSocket;
        }
        gSTUN_ulServerIP = testnet::LoopbackAddress(2);
        gSTUN_usServerPort = 3478;
        // Test I answered: on loopback the main port is its own public address.
        gSTUN_ulMappedIP = local_;
        gSTUN_usMappedPort = 3478;
    }

    uint32_t Call(const std::vector<uint16_t> &ports, std::vector<STUN_EXT_ADDR_ENTRY> &out)
    {
        out.assign(ports.size() + 1, STUN_EXT_ADDR_ENTRY{0xEEEE, 0xEEEE, 0xEEEEEEEE});
        return STUN_GetMappedIPAttr(0, static_cast<uint32_t>(ports.size()), ports.data(),
                                    out.data());
    }

    static void ExpectEntry(const STUN_EXT_ADDR_ENTRY &e, uint16_t port)
    {
        EXPECT_EQ(e.usLocalPort, port);
        EXPECT_EQ(e.usMappedPort, PublicPort(port));
        EXPECT_EQ(e.ulMappedIP, PublicAddr(port));
    }

    // A port that got no address: 0.0.0.0 and the reason in the port field.
    static void ExpectFailed(const STUN_EXT_ADDR_ENTRY &e, uint16_t port, uint16_t reason)
    {
        const STUN_EXT_ADDR_ENTRY entry = e;
        EXPECT_EQ(entry.usLocalPort, port);
        EXPECT_EQ(entry.ulMappedIP, 0u);
        EXPECT_EQ(entry.usMappedPort, reason);
    }

    // Whether some node still carries a request from this port.
    static bool NodeInUseFor(uint16_t port)
    {
        std::lock_guard<STUN_TABLE_LOCK> lock(gSTUN_mtxFSM);
        for (uint16_t i = 0; i < STUN_FSM_SIZE; ++i) {
            if (gSTUN_pstFSM[i].ucStatus != STUN_NODE_VACANT &&
                gSTUN_pstFSM[i].usFromPort == port) {
                return true;
            }
        }
        return false;
    }

    uint32_t local_ = 0;
};

class MappedAddressBeforeInit : public testnet::LibraryTest {};

TEST_F(MappedAddressBeforeInit, FailsAtOnce)
{
    uint16_t port = 5060;
    STUN_EXT_ADDR_ENTRY out{};
    uint64_t start = ZAM_NowMs();
    EXPECT_EQ(STUN_GetMappedIPAttr(0, 1, &port, &out), 1u);
    EXPECT_LT(ZAM_NowMs() - start, 1000u) << "it must not wait for an answer";
}

// Answered out of order, the output still lists the ports newest first, each
// with its own mapping.
TEST_F(MappedAddress, EveryPortAnsweredComesBackNewestFirst)
{
    const std::vector<uint16_t> ports = {5060, 5062, 7078};
    std::mutex mtx;
    std::vector<Request> held;
    StunServer server(testnet::LoopbackAddress(2));
    ASSERT_TRUE(server.ok());
    server.Run([&](StunServer &s, const Request &r) {
        std::lock_guard<std::mutex> lock(mtx);
        held.push_back(r);
        if (held.size() == 3) {
            s.Answer(held[1]);
            s.Answer(held[2]);
            s.Answer(held[0]);
        }
    });

    std::vector<STUN_EXT_ADDR_ENTRY> out;
    ASSERT_EQ(Call(ports, out), 0u);
    ExpectEntry(out[0], 7078);
    ExpectEntry(out[1], 5062);
    ExpectEntry(out[2], 5060);
    EXPECT_EQ(out[3].usLocalPort, 0xEEEE) << "nothing written beyond the caller's count";

    std::vector<Request> seen = server.Seen();
    ASSERT_GE(seen.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(seen[i].fromPort, ports[i]) << "sent from each port, in the order given";
        EXPECT_EQ(seen[i].fromAddr, local_);
        EXPECT_TRUE(seen[i].hasResponseAddress);
        EXPECT_EQ(seen[i].replyAddr, local_);
        EXPECT_EQ(seen[i].replyPort, 3478);
    }
}

// The first answer for one port is lost; the answer to its retransmission,
// which carries a new transaction ID, completes the port.
TEST_F(MappedAddress, AnswerToARetransmissionCompletesItsPort)
{
    StunServer server(testnet::LoopbackAddress(2));
    ASSERT_TRUE(server.ok());
    server.Run([](StunServer &s, const Request &r) {
        if (!(r.fromPort == 5062 && r.nth == 1)) {
            s.Answer(r);
        }
    });

    std::vector<STUN_EXT_ADDR_ENTRY> out;
    ASSERT_EQ(Call({5060, 5062}, out), 0u);
    ExpectEntry(out[0], 5062);
    ExpectEntry(out[1], 5060);

    std::vector<Request> seen = server.Seen();
    std::vector<Bytes> tids;
    for (const Request &r : seen) {
        if (r.fromPort == 5062) {
            tids.push_back(r.tid);
        }
    }
    ASSERT_GE(tids.size(), 2u);
    EXPECT_NE(tids[0], tids[1]) << "the retransmission drew a new ID";
}

// The answer to a port's first transmission arrives only after the
// retransmission has drawn a new ID: it still completes the port, and the
// call returns at once instead of failing after its wait.
TEST_F(MappedAddress, LateAnswerToTheFirstTransmissionCompletesItsPort)
{
    std::mutex mtx;
    Request first;
    StunServer server(testnet::LoopbackAddress(2));
    ASSERT_TRUE(server.ok());
    server.Run([&](StunServer &s, const Request &r) {
        std::lock_guard<std::mutex> lock(mtx);
        if (r.fromPort != 5062) {
            s.Answer(r);
        } else if (r.nth == 1) {
            first = r;  // held back
        } else if (r.nth == 2) {
            s.Answer(first);  // late, and the retransmission goes unanswered
        }
    });

    std::vector<STUN_EXT_ADDR_ENTRY> out;
    uint64_t start = ZAM_NowMs();
    ASSERT_EQ(Call({5060, 5062}, out), 0u);
    EXPECT_LT(ZAM_NowMs() - start, 3000u) << "completed by the late answer, not the wait";
    ExpectEntry(out[0], 5062);
    ExpectEntry(out[1], 5060);
}

TEST_F(MappedAddress, GivesUpAfterAboutFiveSeconds)
{
    ZAM_SetTimeScale(10);
    StunServer server(testnet::LoopbackAddress(2));
    ASSERT_TRUE(server.ok());
    server.Run([](StunServer &, const Request &) {});

    std::vector<STUN_EXT_ADDR_ENTRY> out;
    uint64_t start = ZAM_NowMs();
    EXPECT_EQ(Call({5060}, out), 1u);
    EXPECT_GE(ZAM_NowMs() - start, 5000u);
    ExpectFailed(out[0], 5060, STUN_MAPPED_NO_ANSWER);
    EXPECT_EQ(gSTUN_usExtAddrWaitCount.load(), 0u);
    EXPECT_EQ(gSTUN_ulExtAddrResultReady.load(), 0u);
    EXPECT_FALSE(server.Seen().empty()) << "the request went out";
}

// A port the library cannot send from (held by a socket without address
// reuse) fails only its own entry, at once and told; the others answer.
TEST_F(MappedAddress, BusyPortFailsOnlyItsOwnEntry)
{
    StunServer server(testnet::LoopbackAddress(2));
    ASSERT_TRUE(server.ok());
    server.Run([](StunServer &s, const Request &r) { s.Answer(r); });
    const int holder = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(5062);
    at.sin_addr.s_addr = gSTUN_ulLocalIP.load();
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);

    std::vector<STUN_EXT_ADDR_ENTRY> out;
    uint64_t start = ZAM_NowMs();
    EXPECT_EQ(Call({5060, 5062, 5064}, out), 0u);
    EXPECT_LT(ZAM_NowMs() - start, 3000u) << "the busy port must not hold up the others";
    ZAM_CloseSocket(static_cast<ZAM_SOCKET>(holder));
    ExpectEntry(out[0], 5064);
    ExpectFailed(out[1], 5062, STUN_MAPPED_LOCAL_FAILURE);
    ExpectEntry(out[2], 5060);
    STUN_APP_ERROR_MSG note;
    ASSERT_EQ(STUN_ReadAppErrorMsg(&note), 1u);
    EXPECT_EQ(unsigned{note.ucRequestKind}, STUN_KIND_EXTERNAL_IP);
    EXPECT_EQ(unsigned{note.usErrorCode}, STUN_APP_ERR_LOCAL_FAILURE);
}

TEST_F(MappedAddress, MoreThanTenPortsFailAtOnceWithoutSending)
{
    StunServer server(testnet::LoopbackAddress(2));
    ASSERT_TRUE(server.ok());
    server.Run([](StunServer &, const Request &) {});
    std::vector<uint16_t> ports;
    for (uint16_t p = 6000; p < 6011; ++p) {
        ports.push_back(p);
    }
    std::vector<STUN_EXT_ADDR_ENTRY> out;
    uint64_t start = ZAM_NowMs();
    EXPECT_EQ(Call(ports, out), 1u);
    EXPECT_LT(ZAM_NowMs() - start, 1000u) << "it must not wait";
    EXPECT_EQ(STUN_GetVacantNodeFromFSM(), 0u) << "no node taken";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(server.Seen().empty());
}

// A call that gave up leaves a pending entry and a request still being
// retransmitted. The next call neither waits for that entry nor takes the
// late answer to that request for its own.
TEST_F(MappedAddress, EarlierCallLeavesNothingBehind)
{
    std::mutex mtx;
    Request latest5062;
    StunServer server(testnet::LoopbackAddress(2));
    ASSERT_TRUE(server.ok());
    server.Run([&](StunServer &s, const Request &r) {
        if (r.fromPort == 5060) {
            s.Answer(r);
        } else if (r.fromPort == 5062) {
            std::lock_guard<std::mutex> lock(mtx);
            latest5062 = r;
        } else if (r.fromPort == 7078) {
            Request late;
            {
                std::lock_guard<std::mutex> lock(mtx);
                late = latest5062;
            }
            s.Answer(late);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            s.Answer(r);
        }
    });

    std::vector<STUN_EXT_ADDR_ENTRY> out;
    ZAM_SetTimeScale(10);
    ASSERT_EQ(Call({5060, 5062}, out), 0u) << "the port that was answered is reported";
    ZAM_SetTimeScale(1);
    ExpectFailed(out[0], 5062, STUN_MAPPED_NO_ANSWER);
    ExpectEntry(out[1], 5060);
    ASSERT_TRUE(NodeInUseFor(5062)) << "the unanswered request is still retransmitted";

    ASSERT_EQ(Call({7078}, out), 0u);
    ExpectEntry(out[0], 7078);
    EXPECT_EQ(out[1].usLocalPort, 0xEEEE);
    EXPECT_FALSE(NodeInUseFor(5062)) << "the late answer reached its node";
}

}  // namespace
