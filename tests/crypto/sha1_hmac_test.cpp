// SHA-1 and HMAC-SHA1: published vectors, OpenSSL as an oracle, and the
// error behaviour of the context.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "crypto/stun_crypto.h"
#include "log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string Hex(const uint8_t *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 0xF];
    }
    return s;
}

std::string Sha1Hex(const Bytes &msg)
{
    STUN_SHA1_CONTEXT ctx;
    uint8_t digest[20];
    EXPECT_EQ(STUN_SHA1Init(&ctx), 1u);
    EXPECT_EQ(STUN_SHA1Start(&ctx, msg.data(), static_cast<uint32_t>(msg.size())), 1u);
    EXPECT_EQ(STUN_SHA1Result(&ctx, digest), 1u);
    return Hex(digest, 20);
}

std::string OpensslSha1Hex(const uint8_t *p, size_t n)
{
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EXPECT_EQ(EVP_Digest(p, n, digest, &len, EVP_sha1(), nullptr), 1);
    return Hex(digest, len);
}

std::string OpensslHmacHex(const uint8_t *key, const uint8_t *p, size_t n)
{
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EXPECT_NE(HMAC(EVP_sha1(), key, 20, p, n, digest, &len), nullptr);
    return Hex(digest, len);
}

Bytes Text(const char *s)
{
    return Bytes(s, s + std::strlen(s));
}

}  // namespace

// FIPS 180-1, appendix A and B (one block, two blocks) and C (a million 'a',
// fed in uneven pieces so that updates straddle block boundaries).
TEST(Sha1, FipsVectors)
{
    EXPECT_EQ(Sha1Hex(Text("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(Sha1Hex(Text("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");

    STUN_SHA1_CONTEXT ctx;
    ASSERT_EQ(STUN_SHA1Init(&ctx), 1u);
    Bytes chunk(997, 'a');
    uint32_t left = 1000000;
    while (left > 0) {
        uint32_t n = left < chunk.size() ? left : static_cast<uint32_t>(chunk.size());
        ASSERT_EQ(STUN_SHA1Start(&ctx, chunk.data(), n), 1u);
        left -= n;
    }
    uint8_t digest[20];
    ASSERT_EQ(STUN_SHA1Result(&ctx, digest), 1u);
    EXPECT_EQ(Hex(digest, 20), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

// Around the padding split: up to 55 bytes the count fits the last block,
// from 56 on it needs one more.
TEST(Sha1, PaddingBoundaries)
{
    struct {
        size_t len;
        const char *hex;
    } const cases[] = {
        {55, "04bb34aef4880b625e6b1564a014abd25fc02bfe"},
        {56, "83b9fcb6d3e3b20f376ab989a1b6353bcc6c0f44"},
        {63, "ab15090e8dbe512f3733350f9623ab11f9b5165b"},
        {64, "54305ee7e4c7bc5a96afc6d1994fc52d9bcb665f"},
        {65, "5985422a25357371ebd2a7f6ecd7eebed43db42c"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.len);
        Bytes msg(c.len);
        for (size_t i = 0; i < c.len; i++) {
            msg[i] = static_cast<uint8_t>(i * 7 + 1);
        }
        EXPECT_EQ(Sha1Hex(msg), c.hex);

        // The same message one byte per update.
        STUN_SHA1_CONTEXT ctx;
        uint8_t digest[20];
        ASSERT_EQ(STUN_SHA1Init(&ctx), 1u);
        for (uint8_t b : msg) {
            ASSERT_EQ(STUN_SHA1Start(&ctx, &b, 1), 1u);
        }
        ASSERT_EQ(STUN_SHA1Result(&ctx, digest), 1u);
        EXPECT_EQ(Hex(digest, 20), c.hex);
    }
}

// Every length from 1 to 300 against libcrypto, SHA-1 split into two updates
// at a random point, HMAC with a random 20-byte key.
TEST(Sha1, MatchesOpensslOnRandomMessages)
{
    std::mt19937 rng(20240601u);
    std::uniform_int_distribution<int> byte(0, 255);
    for (size_t len = 1; len <= 300; len++) {
        SCOPED_TRACE(len);
        Bytes msg(len);
        uint8_t key[20];
        for (auto &b : msg) {
            b = static_cast<uint8_t>(byte(rng));
        }
        for (auto &b : key) {
            b = static_cast<uint8_t>(byte(rng));
        }

        STUN_SHA1_CONTEXT ctx;
        uint8_t digest[20];
        size_t split = std::uniform_int_distribution<size_t>(1, len)(rng);
        ASSERT_EQ(STUN_SHA1Init(&ctx), 1u);
        ASSERT_EQ(STUN_SHA1Start(&ctx, msg.data(), static_cast<uint32_t>(split)), 1u);
        if (split < len) {
            ASSERT_EQ(STUN_SHA1Start(&ctx, msg.data() + split, static_cast<uint32_t>(len - split)),
                      1u);
        }
        ASSERT_EQ(STUN_SHA1Result(&ctx, digest), 1u);
        EXPECT_EQ(Hex(digest, 20), OpensslSha1Hex(msg.data(), len));

        ASSERT_EQ(STUN_ApplyHMAC(msg.data(), key, static_cast<uint16_t>(len), digest), 1u);
        EXPECT_EQ(Hex(digest, 20), OpensslHmacHex(key, msg.data(), len));
    }
}

// RFC 2202 cases 1, 3 and 5: the HMAC-SHA1 cases whose key is 20 bytes.
TEST(Hmac, Rfc2202Vectors)
{
    struct {
        uint8_t keyByte;
        Bytes data;
        const char *hex;
    } const cases[] = {
        {0x0b, Text("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
        {0xaa, Bytes(50, 0xdd), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {0x0c, Text("Test With Truncation"), "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.hex);
        uint8_t key[20];
        uint8_t digest[20];
        std::memset(key, c.keyByte, sizeof key);
        ASSERT_EQ(STUN_ApplyHMAC(c.data.data(), key, static_cast<uint16_t>(c.data.size()), digest),
                  1u);
        EXPECT_EQ(Hex(digest, 20), c.hex);
    }
}

TEST(Sha1, RejectsMissingArgumentsAndEmptyInput)
{
    LogCapture log;
    STUN_SHA1_CONTEXT ctx;
    uint8_t digest[20];
    const uint8_t data[1] = {'a'};

    EXPECT_EQ(STUN_SHA1Init(nullptr), 0u);
    EXPECT_TRUE(log.has("STUN_SHA1Init", "ERROR", "Input parameter is NULL"));
    EXPECT_EQ(STUN_SHA1Result(nullptr, digest), 0u);
    ASSERT_EQ(STUN_SHA1Init(&ctx), 1u);
    EXPECT_EQ(STUN_SHA1Result(&ctx, nullptr), 0u);
    EXPECT_TRUE(log.has("STUN_SHA1Result", "ERROR", "Input parameters are NULL"));

    // Start fails silently and leaves the context as it was.
    log.clear();
    ASSERT_EQ(STUN_SHA1Start(&ctx, data, 1), 1u);
    STUN_SHA1_CONTEXT before = ctx;
    EXPECT_EQ(STUN_SHA1Start(&ctx, data, 0), 0u);
    EXPECT_EQ(STUN_SHA1Start(&ctx, nullptr, 1), 0u);
    EXPECT_EQ(STUN_SHA1Start(nullptr, data, 1), 0u);
    EXPECT_EQ(std::memcmp(&before, &ctx, sizeof ctx), 0);
    EXPECT_EQ(log.text(), "");

    ASSERT_EQ(STUN_SHA1Result(&ctx, digest), 1u);
    EXPECT_EQ(Hex(digest, 20), OpensslSha1Hex(data, 1));
}

// After the digest no input is accepted: the context turns corrupted until
// it is initialised again.
TEST(Sha1, InputAfterResultCorruptsUntilInit)
{
    LogCapture log;
    STUN_SHA1_CONTEXT ctx;
    uint8_t first[20];
    uint8_t again[20];
    const Bytes abc = Text("abc");

    ASSERT_EQ(STUN_SHA1Init(&ctx), 1u);
    ASSERT_EQ(STUN_SHA1Start(&ctx, abc.data(), 3), 1u);
    ASSERT_EQ(STUN_SHA1Result(&ctx, first), 1u);
    ASSERT_EQ(STUN_SHA1Result(&ctx, again), 1u);
    EXPECT_EQ(std::memcmp(first, again, 20), 0);
    EXPECT_EQ(log.text(), "");

    EXPECT_EQ(STUN_SHA1Start(&ctx, abc.data(), 3), 0u);
    EXPECT_TRUE(log.has("STUN_SHA1Start", "ERROR", "The computed flag is true"));
    EXPECT_EQ(STUN_SHA1Result(&ctx, again), 0u);
    EXPECT_TRUE(log.has("STUN_SHA1Result", "ERROR", "The context is correpted"));

    ASSERT_EQ(STUN_SHA1Init(&ctx), 1u);
    ASSERT_EQ(STUN_SHA1Start(&ctx, abc.data(), 3), 1u);
    ASSERT_EQ(STUN_SHA1Result(&ctx, again), 1u);
    EXPECT_EQ(Hex(again, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

// A message of 2^64 bits: the bit count would wrap, so the context gives up.
TEST(Sha1, BitCountOverflowCorrupts)
{
    LogCapture log;
    STUN_SHA1_CONTEXT ctx;
    uint8_t digest[20];
    const uint8_t data[3] = {1, 2, 3};

    ASSERT_EQ(STUN_SHA1Init(&ctx), 1u);
    ctx.ulLengthHigh = 0xFFFFFFFFu;
    ctx.ulLengthLow = 0xFFFFFFF0u;
    // The second byte wraps the count: Start still reports success but takes
    // no byte after it.
    EXPECT_EQ(STUN_SHA1Start(&ctx, data, 3), 1u);
    EXPECT_NE(ctx.ulCorrupted, 0u);
    EXPECT_EQ(ctx.ucBlockIndex, 2u);
    EXPECT_EQ(STUN_SHA1Start(&ctx, data, 1), 0u);
    EXPECT_TRUE(log.has("STUN_SHA1Start", "ERROR", "The context is correptd"));
    EXPECT_EQ(STUN_SHA1Result(&ctx, digest), 0u);
    EXPECT_TRUE(log.has("STUN_SHA1Result", "ERROR", "The context is correpted"));
}

TEST(Hmac, FailuresNameTheirStep)
{
    LogCapture log;
    uint8_t key[20] = {0};
    uint8_t digest[20];
    const uint8_t msg[4] = {1, 2, 3, 4};

    EXPECT_EQ(STUN_ApplyHMAC(msg, key, 0, digest), 0u);
    EXPECT_TRUE(log.has("STUN_ApplyHMAC", "ERROR", "STUN_SHA1Start Failed with  input message"));

    log.clear();
    EXPECT_EQ(STUN_ApplyHMAC(msg, key, 4, nullptr), 0u);
    EXPECT_TRUE(log.has("STUN_SHA1Result", "ERROR", "Input parameters are NULL"));
    EXPECT_TRUE(log.has("STUN_ApplyHMAC", "ERROR", "STUN_SHA1Result Failed"));

    // No key: refused rather than signing with zeros.
    log.clear();
    EXPECT_EQ(STUN_ApplyHMAC(msg, nullptr, 4, digest), 0u);
    EXPECT_TRUE(log.has("STUN_ApplyHMAC", "ERROR", "Input parameters are NULL"));
}

// The padded states of the last key are kept: a changed key, even in the
// same buffer, must never be signed with the states of the one before.
TEST(Hmac, NewKeyInTheSameBufferRecomputesItsPads)
{
    uint8_t key[20];
    uint8_t digest[20];
    const Bytes msg = Text("a 28-byte STUN digest input");
    for (int round = 0; round < 3; round++) {
        for (uint8_t last : {0x00, 0x01, 0x00, 0x80}) {
            std::memset(key, 0x5A, sizeof key);
            key[19] = last;
            ASSERT_EQ(STUN_ApplyHMAC(msg.data(), key, static_cast<uint16_t>(msg.size()), digest),
                      1u);
            EXPECT_EQ(Hex(digest, 20), OpensslHmacHex(key, msg.data(), msg.size()))
                << "round " << round << ", last key byte " << int(last);
        }
    }
}

// Signing threads with keys of their own share the kept states: every
// digest is still the one of its own key.
TEST(Hmac, ThreadsWithDifferentKeysEachGetTheirOwnDigest)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    Bytes msg(52);
    for (size_t i = 0; i < msg.size(); i++) {
        msg[i] = static_cast<uint8_t>(i * 31 + 7);
    }
    std::string expected[kThreads];
    uint8_t keys[kThreads][20];
    for (int t = 0; t < kThreads; t++) {
        std::memset(keys[t], 0x10 + t, 20);
        expected[t] = OpensslHmacHex(keys[t], msg.data(), 28);
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            uint8_t digest[20];
            for (int r = 0; r < kRounds; r++) {
                // Half of the calls share one key, so hits and misses mix.
                int k = (r & 1) != 0 ? t : 0;
                if (STUN_ApplyHMAC(msg.data(), keys[k], 28, digest) != 1 ||
                    Hex(digest, 20) != expected[k]) {
                    wrong.fetch_add(1);
                }
            }
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}
