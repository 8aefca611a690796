// The library on 127.a.b.1 and a scripted STUN server that plays the network:
// its main socket on 127.a.b.2:3478 and its second address (the one it names
// in CHANGED-ADDRESS) on 127.a.b.3:3479, with the other two places a server
// of two addresses and two ports answers from: 127.a.b.2:3479 (Test III) and
// 127.a.b.3:3478 (the mapping test). Each socket has a thread that hands
// every datagram, parsed in the order it came in, to the test's script and
// keeps it for later checks. Shared by the NAT type, lifetime and heartbeat
// tests.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "discovery/stun_discovery.h"
#include "engine/stun_engine.h"
#include "module/stun_context.h"
#include "platform/zam.h"
#include "library_reset.h"
#include "test_net.h"

// A field of the library's shared records, read by value (the records are
// packed, so no reference may bind to a field) and under the table lock.
#define LOCKED(expr)                                                            \
    ([&] {                                                                      \
        std::lock_guard<STUN_TABLE_LOCK> lockedRead(gSTUN_mtxFSM);         \
        return static_cast<std::remove_cv_t<std::remove_reference_t<decltype(expr)>>>(expr); \
    }())

namespace disctest {

using Bytes = std::vector<uint8_t>;

inline void Put16(Bytes &out, uint16_t v, uint32_t order)
{
    if (order == 1) {
        out.push_back(static_cast<uint8_t>(v >> 8));
        out.push_back(static_cast<uint8_t>(v));
    } else {
        out.push_back(static_cast<uint8_t>(v));
        out.push_back(static_cast<uint8_t>(v >> 8));
    }
}

inline uint16_t Get16(const uint8_t *p, uint32_t order)
{
    return order == 1 ? static_cast<uint16_t>(p[0] << 8 | p[1])
                      : static_cast<uint16_t>(p[0] | p[1] << 8);
}

inline uint32_t Get32(const uint8_t *p, uint32_t order)
{
    return order == 1 ? (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3])
                      : (uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]);
}

struct Address {
    uint32_t addr = 0;  // network order
    uint16_t port = 0;
};

// An address attribute of the dialect: type, length 8, reserved, family 1,
// port, four address bytes.
inline Bytes AddrAttr(uint16_t type, Address a, uint32_t order)
{
    Bytes out;
    Put16(out, type, order);
    Put16(out, 8, order);
    out.push_back(0);
    out.push_back(1);
    Put16(out, a.port, order);
    uint8_t b[4];
    std::memcpy(b, &a.addr, 4);
    out.insert(out.end(), b, b + 4);
    return out;
}

// A whole message; the length counts the header.
inline Bytes Message(uint16_t type, const uint8_t *tid, const Bytes &attrs, uint32_t order)
{
    Bytes m;
    Put16(m, type, order);
    Put16(m, static_cast<uint16_t>(20 + attrs.size()), order);
    m.insert(m.end(), tid, tid + 16);
    m.insert(m.end(), attrs.begin(), attrs.end());
    return m;
}

// One datagram as the scripted server saw it.
struct Datagram {
    Bytes bytes;
    Address from;
    uint64_t atMs = 0;       // library clock at receipt
    uint32_t order = 1;      // told by the first two bytes
    uint16_t type = 0;
    uint8_t tid[16] = {};
    uint32_t change = 0;     // CHANGE-REQUEST value, 0 when absent
    bool hasChange = false;
    bool hasResponseAddr = false;
    Address responseAddr;
    bool standard = false;   // length counts the attributes only
    bool hasResponsePort = false;
    uint16_t responsePort = 0;

    bool Parse()
    {
        if (bytes.size() < 20) {
            return false;
        }
        order = bytes[0] == 0x00 ? 1 : 0;
        type = Get16(bytes.data(), order);
        size_t len = Get16(bytes.data() + 2, order);
        standard = order == 1 && len + 20 == bytes.size();
        if (standard) {
            len += 20;
        }
        if (len > bytes.size()) {
            return false;
        }
        std::memcpy(tid, bytes.data() + 4, 16);
        size_t at = 20;
        while (at + 4 <= len) {
            uint16_t atype = Get16(bytes.data() + at, order);
            uint16_t alen = Get16(bytes.data() + at + 2, order);
            if (at + 4 + alen > len) {
                return false;
            }
            const uint8_t *v = bytes.data() + at + 4;
            if (atype == 3 && alen == 4) {
                hasChange = true;
                change = Get32(v, order);
            } else if (atype == 2 && alen == 8) {
                hasResponseAddr = true;
                responseAddr.port = Get16(v + 2, order);
                std::memcpy(&responseAddr.addr, v + 4, 4);
            } else if (atype == 0x0027 && alen == 4) {
                hasResponsePort = true;
                responsePort = Get16(v, order);
            }
            at += 4 + alen;
        }
        return true;
    }

    bool IsHeartbeat() const { return hasChange && change == 4; }
};

// One socket of the scripted server and the thread that serves it.
class ScriptedSocket {
public:
    using Script = std::function<void(ScriptedSocket &, const Datagram &)>;

    ScriptedSocket(uint32_t addr, uint16_t port) : peer_(addr, port) {}
    ~ScriptedSocket() { Stop(); }

    bool ok() const { return peer_.ok(); }
    Address address() const { return {peer_.addr(), peer_.port()}; }

    void Start(Script script)
    {
        script_ = std::move(script);
        thread_ = std::thread([this] { Run(); });
    }

    void Stop()
    {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    void Reply(const Address &to, const Bytes &bytes) { peer_.SendTo(to.addr, to.port, bytes); }

    std::vector<Datagram> Seen()
    {
        std::lock_guard<std::mutex> lock(mtx_);
        return seen_;
    }

    size_t Count(const std::function<bool(const Datagram &)> &pred)
    {
        std::lock_guard<std::mutex> lock(mtx_);
        size_t n = 0;
        for (const Datagram &d : seen_) {
            n += pred(d) ? 1 : 0;
        }
        return n;
    }

private:
    void Run()
    {
        while (!stop_) {
            Datagram d;
            if (!peer_.Receive(d.bytes, d.from.addr, d.from.port, 5)) {
                continue;
            }
            d.atMs = ZAM_NowMs();
            if (!d.Parse()) {
                continue;
            }
            {
                std::lock_guard<std::mutex> lock(mtx_);
                seen_.push_back(d);
            }
            if (script_) {
                script_(*this, d);
            }
        }
    }

    testnet::UdpPeer peer_;
    Script script_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mtx_;
    std::vector<Datagram> seen_;
};

using testnet::WaitFor;

// True while some node of the table is in use with this request kind.
inline bool KindInUse(uint16_t kind)
{
    std::lock_guard<STUN_TABLE_LOCK> lock(gSTUN_mtxFSM);
    for (uint32_t i = 0; i < STUN_FSM_SIZE; ++i) {
        if (gSTUN_pstFSM[i].ucStatus != STUN_NODE_VACANT && gSTUN_pstFSM[i].usRequestKind == kind) {
            return true;
        }
    }
    return false;
}

// The library initialised on 127.a.b.1 and the two server sockets, not yet
// serving. Needs root: the library opens a raw socket.
class DiscoveryNet : public testnet::LibraryTest {
protected:
    void SetUp() override
    {
        LibraryTest::SetUp();
        if (geteuid() != 0) {
            GTEST_SKIP() << "the library's raw socket needs root (CAP_NET_RAW)";
        }
        local_ = {testnet::LoopbackAddress(1), 3478};
        if (!testnet::StartLibrary(local_.addr)) {
            GTEST_SKIP() << testnet::kNeedsRawSocket;
        }
        server_ = std::make_unique<ScriptedSocket>(testnet::LoopbackAddress(2), 3478);
        alt_ = std::make_unique<ScriptedSocket>(testnet::LoopbackAddress(3), 3479);
        altPort_ = std::make_unique<ScriptedSocket>(testnet::LoopbackAddress(2), 3479);
        altIp_ = std::make_unique<ScriptedSocket>(testnet::LoopbackAddress(3), 3478);
        ASSERT_TRUE(server_->ok());
        ASSERT_TRUE(alt_->ok());
        ASSERT_TRUE(altPort_->ok());
        ASSERT_TRUE(altIp_->ok());
    }

    void TearDown() override
    {
        if (server_) {
            server_->Stop();
        }
        for (ScriptedSocket *s : {alt_.get(), altPort_.get(), altIp_.get()}) {
            if (s != nullptr) {
                s->Stop();
            }
        }
        LibraryTest::TearDown();
    }

    // The server as STUN_SetServerInfo would store it, without starting
    // anything: for tests that drive the handlers themselves.
    void UseServerQuietly()
    {
        gSTUN_ulServerIP = server_->address().addr;
        gSTUN_usServerPort = 3478;
    }

    // A Binding Response of a standard server: length without the header,
    // the request's ID, network order.
    static Bytes StandardAnswer(const Datagram &req, const Bytes &attrs)
    {
        Bytes m = Message(STUN_BINDING_RESPONSE, req.tid, attrs, 1);
        m[2] = static_cast<uint8_t>(attrs.size() >> 8);
        m[3] = static_cast<uint8_t>(attrs.size());
        return m;
    }

    // A Binding Response in the order of the request it answers.
    static Bytes Answer(const Datagram &req, const Bytes &attrs)
    {
        return Message(STUN_BINDING_RESPONSE, req.tid, attrs, req.order);
    }

    Address local_;
    std::unique_ptr<ScriptedSocket> server_;
    std::unique_ptr<ScriptedSocket> alt_;      // changed address and port: Test II
    std::unique_ptr<ScriptedSocket> altPort_;  // server address, changed port: Test III
    std::unique_ptr<ScriptedSocket> altIp_;    // changed address, server port: mapping test
};

}  // namespace disctest
