// Following the main port's public mapping: a NAT that lost its state gives
// port 3478 a new public port, and requests naming the old one in
// RESPONSE-ADDRESS go unanswered. The scripted server plays that NAT.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "nat_type_fixture.h"

using namespace disctest;

namespace {

class MappingChange : public DiscoveryNet {
protected:
    // The server reports port 3478 at `mainPort` and answers a mapped-address
    // request only when it names that port, as a NAT would deliver it.
    void Serve()
    {
        Address alt = alt_->address();
        ScriptedSocket *other = alt_.get();
        std::atomic<uint16_t> *mainPort = &mainPort_;
        server_->Start([alt, other, mainPort](ScriptedSocket &s, const Datagram &d) {
            if (d.type != STUN_BINDING_REQUEST || d.IsHeartbeat()) {
                return;
            }
            // The NAT's public port of 3478 leads back to the library's 3478.
            Address seen = d.from;
            Address to = d.from;
            if (d.from.port == 3478) {
                seen = {testnet::LoopbackAddress(9), mainPort->load()};
            } else if (d.hasResponseAddr) {
                if (d.responseAddr.port != mainPort->load()) {
                    return;
                }
                to.port = 3478;
            }
            Bytes attrs = AddrAttr(STUN_ATTR_MAPPED_ADDRESS, seen, d.order);
            Bytes ca = AddrAttr(STUN_ATTR_CHANGED_ADDRESS, alt, d.order);
            attrs.insert(attrs.end(), ca.begin(), ca.end());
            // Test II's answer comes from the second address.
            (d.hasChange && d.change == 6 ? *other : s).Reply(to, Answer(d, attrs));
        });
    }

    std::atomic<uint16_t> mainPort_{40000};
};

// After the change the first unanswered transmissions have a Test I ask
// for the mapping; the new one is taken over and told, the later
// transmissions name it and are answered, and the NAT is classified again.
TEST_F(MappingChange, IsFollowedWithinTheMappedAddressCall)
{
    ZAM_SetTimeScale(20);
    Serve();
    STUN_SetServerInfo(0, server_->address().addr);
    ASSERT_TRUE(WaitFor([] { return gSTUN_ulNatType.load() == STUN_NAT_FULL_CONE; }, 5000));
    STUN_APP_ERROR_MSG m;
    while (STUN_ReadAppErrorMsg(&m) == 1) {
    }

    mainPort_ = 40977;
    const uint16_t port = 40120;
    STUN_EXT_ADDR_ENTRY out[1] = {};
    ASSERT_EQ(STUN_GetMappedIPAttr(0, 1, &port, out), 0u);
    const unsigned mappedPort = out[0].usMappedPort;
    EXPECT_EQ(mappedPort, port);
    EXPECT_EQ(gSTUN_usMappedPort.load(), 40977u) << "the new mapping is in force";

    bool told = false;
    while (STUN_ReadAppErrorMsg(&m) == 1) {
        told = told || (m.ucRequestKind == STUN_KIND_MAPPING &&
                        m.usErrorCode == STUN_APP_ERR_MAPPING_CHANGED);
    }
    EXPECT_TRUE(told) << "the application hears of the change";

    // Classified again: a second Test II went out after the change.
    ASSERT_TRUE(WaitFor([this] {
        return server_->Count([](const Datagram &d) { return d.hasChange && d.change == 6; }) >= 2;
    }, 5000));
}

}  // namespace

// The record of servers whose main-port beats went unanswered (their
// answers from the changed address may have left a tuple in the NAT): the
// answered beats of another server, however many, never push out a server
// whose beats still go unanswered.
class BeatRecord : public testnet::LibraryTest {};

TEST_F(BeatRecord, UnansweredBeatsOutlastAnotherServersAnsweredOnes)
{
    const uint32_t kFirst = testnet::LoopbackAddress(10), kOther = testnet::LoopbackAddress(30);
    auto beat = [](uint8_t seed) {
        std::vector<uint8_t> msg(STUN_MSG_HEADER_LEN, 0);
        msg[0] = 0x01;
        msg[1] = 0x01;
        std::fill(msg.begin() + 4, msg.begin() + 4 + STUN_TID_LEN, seed);
        return msg;
    };
    gSTUN_ulServerIP = kFirst;
    STUN_KeepHeartBeatId(beat(1).data() + 4);
    gSTUN_ulServerIP = kOther;
    for (uint8_t i = 2; i < 12; ++i) {
        std::vector<uint8_t> msg = beat(i);
        STUN_KeepHeartBeatId(msg.data() + 4);
        STUN_MSG_INFO info{};
        info.ulBytes = STUN_MSG_HEADER_LEN;
        STUN_TABLE_GUARD lock(gSTUN_mtxFSM);
        ASSERT_TRUE(STUN_ProcessHeartBeatAnswer(msg.data(), &info));
        EXPECT_FALSE(STUN_MainBeatsUnanswered());
    }
    gSTUN_ulServerIP = kFirst;
    STUN_TABLE_GUARD lock(gSTUN_mtxFSM);
    EXPECT_TRUE(STUN_MainBeatsUnanswered()) << "the first server's unanswered beat was forgotten";
    STUN_ForgetBeatsUnanswered();
    gSTUN_ulServerIP = 0;
}

// A late answer to a main-port beat sent before a stop, or before a change
// of server, carries a mapping of before: it must not become the mapping in
// force. After a change of server it still tells that its server answered.
class BeatBefore : public testnet::LibraryTest {};

TEST_F(BeatBefore, LateAnswerAfterAStopOrAChangeOfServerIsNotTaken)
{
    const uint32_t kLocal = testnet::LoopbackAddress(1);
    const uint32_t kFirst = testnet::LoopbackAddress(10), kOther = testnet::LoopbackAddress(30);
    struct {
        const char *name;
        bool stop;
    } const cases[] = {{"stop", true}, {"change of server", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (!testnet::StartLibrary(kLocal)) {
            GTEST_SKIP() << testnet::kNeedsRawSocket;
        }
        STUN_SetServerInfo(0, kFirst);
        uint8_t tid[STUN_TID_LEN];
        std::fill(tid, tid + STUN_TID_LEN, uint8_t{0x5B});
        STUN_KeepHeartBeatId(tid);
        if (c.stop) {
            ASSERT_EQ(STUNC_Stop(), 0u);
            ASSERT_TRUE(testnet::StartLibrary(kLocal));
            STUN_SetServerInfo(0, kFirst);
        } else {
            STUN_SetServerInfo(0, kOther);
        }
        const Address kOld{testnet::LoopbackAddress(9), 40999};
        Bytes msg =
            Message(STUN_BINDING_RESPONSE, tid, AddrAttr(STUN_ATTR_MAPPED_ADDRESS, kOld, 1), 1);
        STUN_MSG_INFO info{1, static_cast<uint32_t>(msg.size()), STUN_FRAMING_DIALECT, 0, 0};
        {
            STUN_TABLE_GUARD lock(gSTUN_mtxFSM);
            (void)STUN_ProcessHeartBeatAnswer(msg.data(), &info);
            EXPECT_NE(gSTUN_usMappedPort.load(), kOld.port) << "the old mapping came back";
            if (!c.stop) {
                gSTUN_ulServerIP = kFirst;
                EXPECT_FALSE(STUN_MainBeatsUnanswered()) << "the first server's answer was lost";
                gSTUN_ulServerIP = kOther;
            }
        }
        testnet::StopLibrary();
    }
}
