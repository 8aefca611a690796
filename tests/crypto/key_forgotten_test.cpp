// The padded states kept for the last key are as secret as the password:
// they go with it at a stop and at a change of server, and the next
// credentials sign with their own key.
#include <gtest/gtest.h>

// Before the oracle: on Windows its stand-in brings windows.h, which must
// come after Winsock.
#include "test_net.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include "crypto/stun_crypto.h"
#include "library_reset.h"
#include "module/stun_context.h"
#include "module/stun_module.h"
#include "stunc.h"

namespace {

const uint8_t kOldKey[STUN_PASSWORD_LEN] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10,
                                            11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
const uint8_t kNewKey[STUN_PASSWORD_LEN] = {0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5,
                                            0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5,
                                            0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0x01};
const uint8_t kMsg[28] = {0x00, 0x01, 0x00, 0x1C, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                          7,    7,    7,    7,    7, 7, 0, 0x06, 0, 4, 1, 2, 3, 4};

class KeyForgotten : public testnet::LibraryTest {};

TEST_F(KeyForgotten, AtAStopAndAtAChangeOfServer)
{
    const uint32_t kLocal = testnet::LoopbackAddress(1);
    struct {
        const char *name;
        bool stop;
    } const cases[] = {{"stop", true}, {"change of server", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (!testnet::StartLibrary(kLocal)) {
            GTEST_SKIP() << testnet::kNeedsRawSocket;
        }
        STUN_SetServerInfo(0, testnet::LoopbackAddress(10));
        uint8_t digest[STUN_SHA1_DIGEST_LEN];
        {
            STUN_TABLE_GUARD lock(gSTUN_mtxFSM);
            std::memcpy(gSTUN_aucPassword, kOldKey, STUN_PASSWORD_LEN);
        }
        ASSERT_EQ(STUN_ApplyHMAC(kMsg, kOldKey, sizeof kMsg, digest), 1u);
        ASSERT_FALSE(STUN_HMACKeyForgotten());
        if (c.stop) {
            ASSERT_EQ(STUNC_Stop(), 0u);
        } else {
            STUN_SetServerInfo(0, testnet::LoopbackAddress(30));
        }
        EXPECT_TRUE(STUN_HMACKeyForgotten()) << "the old key's states were kept";

        ASSERT_EQ(STUN_ApplyHMAC(kMsg, kNewKey, sizeof kMsg, digest), 1u);
        uint8_t expected[EVP_MAX_MD_SIZE];
        unsigned len = 0;
        ASSERT_NE(HMAC(EVP_sha1(), kNewKey, STUN_PASSWORD_LEN, kMsg, sizeof kMsg, expected, &len),
                  nullptr);
        ASSERT_EQ(len, STUN_SHA1_DIGEST_LEN);
        EXPECT_EQ(std::memcmp(digest, expected, len), 0) << "signed with the states of before";
        testnet::StopLibrary();
    }
}

}  // namespace
