// The library on 127.a.b.1 with its two endpoints, a scripted STUN server on
// 127.a.b.2:3478, and helpers to build the peer's datagrams and to look at
// the node table. Shared by the engine's network tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/stun_engine.h"
#include "module/stun_context.h"
#include "platform/zam.h"
#include "library_reset.h"
#include "log_capture.h"
#include "test_net.h"

// Notifications compare and print as their pair.
inline bool operator==(const STUN_APP_ERROR_MSG &a, const STUN_APP_ERROR_MSG &b)
{
    return a.ucRequestKind == b.ucRequestKind && a.usErrorCode == b.usErrorCode;
}

inline std::ostream &operator<<(std::ostream &os, const STUN_APP_ERROR_MSG &m)
{
    return os << "(" << int(m.ucRequestKind) << ", " << int(m.usErrorCode) << ")";
}

namespace enginetest {

using Bytes = std::vector<uint8_t>;

struct Datagram {
    Bytes bytes;
    uint32_t addr = 0;
    uint16_t port = 0;
};

// Numbers of the wire dialect: order 1 most significant byte first, 0 least.
inline void Put16(Bytes &out, uint16_t v, uint32_t order = 1)
{
    if (order == 1) {
        out.push_back(static_cast<uint8_t>(v >> 8));
        out.push_back(static_cast<uint8_t>(v));
    } else {
        out.push_back(static_cast<uint8_t>(v));
        out.push_back(static_cast<uint8_t>(v >> 8));
    }
}

inline uint16_t Get16(const Bytes &in, size_t at, uint32_t order = 1)
{
    return order == 1 ? static_cast<uint16_t>(in[at] << 8 | in[at + 1])
                      : static_cast<uint16_t>(in[at] | in[at + 1] << 8);
}

inline void PutAddr(Bytes &out, uint32_t addrNetworkOrder)
{
    uint8_t b[4];
    std::memcpy(b, &addrNetworkOrder, 4);
    out.insert(out.end(), b, b + 4);
}

inline uint32_t GetAddr(const Bytes &in, size_t at)
{
    uint32_t a;
    std::memcpy(&a, in.data() + at, 4);
    return a;
}

// An address attribute: type, length 8, reserved, family 1, port, address.
inline Bytes AddrAttr(uint16_t type, uint16_t port, uint32_t addr, uint32_t order = 1)
{
    Bytes a;
    Put16(a, type, order);
    Put16(a, 8, order);
    a.push_back(0);
    a.push_back(1);
    Put16(a, port, order);
    PutAddr(a, addr);
    return a;
}

// The library's ERROR-CODE: code, sub-code, a further 32-bit number.
inline Bytes ErrorCodeAttr(uint16_t code, uint16_t sub, uint32_t order = 1)
{
    Bytes a;
    Put16(a, 9, order);
    Put16(a, 8, order);
    Put16(a, code, order);
    Put16(a, sub, order);
    Put16(a, 0, order);
    Put16(a, 0, order);
    return a;
}

// A whole message as a peer puts it on the wire; the length counts the header.
inline Bytes WireMessage(uint16_t type, const uint8_t *tid, const Bytes &attrs,
                         uint32_t order = 1)
{
    Bytes m;
    Put16(m, type, order);
    Put16(m, static_cast<uint16_t>(20 + attrs.size()), order);
    m.insert(m.end(), tid, tid + 16);
    m.insert(m.end(), attrs.begin(), attrs.end());
    return m;
}

inline Bytes Tid(const Bytes &message)
{
    return Bytes(message.begin() + 4, message.begin() + 20);
}

// The capture with its stream unbuffered, as the library's own log file is
// meant to be: a buffer that one task allocates and another frees at the
// end of the test is a race.
struct EngineLog : LogCapture {
    EngineLog() { std::setvbuf(gSTUN_pfLogFile.load(), nullptr, _IONBF, 0); }
};

// The log from a mark on: rows of one test share a log, read from where the
// row began, since the library's tasks may be writing to it at any time.
struct LogSince {
    LogSince(const LogCapture &log) : log_(log), mark_(log.text().size()) {}
    std::string text() const { return log_.text().substr(mark_); }
    bool contains(const std::string &needle) const
    {
        return text().find(needle) != std::string::npos;
    }
    bool has(const std::string &func, const std::string &level, const std::string &msg) const
    {
        std::string sep = level == "CRITICAL" ? "CRITICAL :" : level + ":";
        return contains(" #### " + func + ":" + sep + msg + " ###Line =");
    }

private:
    const LogCapture &log_;
    size_t mark_;
};

// wine binds every UDP socket of a process to the wildcard address, so a
// scripted server on the library's own port would share its socket's
// datagrams; there it listens on a port of its own.
#if defined(_WIN32)
constexpr uint16_t kServerPort = 13478;
#else
constexpr uint16_t kServerPort = 3478;
#endif

class EngineNet : public testnet::LibraryTest {
public:
    void SetUp() override
    {
        LibraryTest::SetUp();
        local_ = testnet::LoopbackAddress(1);
        serverAddr_ = testnet::LoopbackAddress(2);
        if (!testnet::StartLibrary(local_)) {
            GTEST_SKIP() << testnet::kNeedsRawSocket;
        }
        server_ = std::make_unique<testnet::UdpPeer>(serverAddr_, kServerPort);
        ASSERT_TRUE(server_->ok());
        gSTUN_ulServerIP = serverAddr_;
        gSTUN_usServerPort = kServerPort;
    }

    // The library's tasks end before the server they may be sending to.
    void TearDown() override
    {
        LibraryTest::TearDown();
        server_.reset();
    }

    STUN_FSM_NODE &Node(uint16_t index) { return gSTUN_pstFSM[index]; }

    // A node in use as a sender would leave it: a fresh ID, the saved bare
    // request (plus savedAttrs) and counter 1. No timer runs for it.
    uint16_t ClaimNode(uint32_t state, uint16_t kind, uint8_t flags = 0x00,
                       const Bytes &savedAttrs = {})
    {
        std::lock_guard<STUN_TABLE_LOCK> lock(gSTUN_mtxFSM);
        uint16_t index = STUN_GetVacantNodeFromFSM();
        EXPECT_NE(index, STUN_INVALID_INDEX);
        STUN_FSM_NODE &node = Node(index);
        EXPECT_EQ(STUN_CreateTransactionId(node.aucTransactionId), 1u);
        STUN_BeginTransaction(&node);
        node.ucMissedRounds = 0;
        node.ucSavedOrder = static_cast<uint8_t>(gSTUN_ulNetworkOrder.load());
        node.usRequestKind = kind;
        node.ulState = state;
        node.ucStatus = 1;
        node.ucFlags = flags;
        node.usFromPort = 3478;
        // The saved copy is in buffer form: header low byte first.
        Bytes saved = WireMessage(0x0001, node.aucTransactionId, savedAttrs, 0);
        node.usSavedLength = static_cast<uint16_t>(saved.size());
        std::memcpy(node.aucSavedRequest, saved.data(), saved.size());
        return index;
    }

    Bytes NodeTid(uint16_t index)
    {
        std::lock_guard<STUN_TABLE_LOCK> lock(gSTUN_mtxFSM);
        return Bytes(&Node(index).aucTransactionId[0], Node(index).aucTransactionId + 16);
    }

    uint8_t NodeStatus(uint16_t index)
    {
        std::lock_guard<STUN_TABLE_LOCK> lock(gSTUN_mtxFSM);
        return Node(index).ucStatus;
    }

    uint8_t NodeFlags(uint16_t index)
    {
        std::lock_guard<STUN_TABLE_LOCK> lock(gSTUN_mtxFSM);
        return Node(index).ucFlags;
    }

    uint32_t NodeChain(uint16_t index)
    {
        std::lock_guard<STUN_TABLE_LOCK> lock(gSTUN_mtxFSM);
        return Node(index).ulChain;
    }

    static bool Receive(testnet::UdpPeer &peer, Datagram &d, int timeoutMs = 1000)
    {
        return peer.Receive(d.bytes, d.addr, d.port, timeoutMs);
    }

    // Sends from the scripted server to one of the library's ports.
    void SendToLibrary(const Bytes &bytes, uint16_t port = 3478)
    {
        ASSERT_TRUE(server_->SendTo(local_, port, bytes));
    }

    static std::vector<STUN_APP_ERROR_MSG> Notifications()
    {
        std::vector<STUN_APP_ERROR_MSG> out;
        STUN_APP_ERROR_MSG m;
        while (STUN_ReadAppErrorMsg(&m) == 1) {
            out.push_back(m);
        }
        return out;
    }

    static bool WaitFor(const std::function<bool()> &cond, int timeoutMs = 8000)
    {
        return testnet::WaitFor(cond, timeoutMs);
    }

    uint32_t local_ = 0;
    uint32_t serverAddr_ = 0;
    std::unique_ptr<testnet::UdpPeer> server_;
};

inline STUN_APP_ERROR_MSG Note(uint8_t kind, uint16_t code)
{
    STUN_APP_ERROR_MSG m;
    m.ucRequestKind = kind;
    m.usErrorCode = code;
    return m;
}

}  // namespace enginetest
