// HMAC-SHA1 of a 52-byte message with a 20-byte key: the library against
// OpenSSL 3 in the same binary, both re-keyed every call and keyed once.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include "crypto/stun_crypto.h"

namespace {

struct Input {
    uint8_t msg[52];
    uint8_t key[20];
    Input()
    {
        for (int i = 0; i < 52; i++) {
            msg[i] = static_cast<uint8_t>(i * 13 + 1);
        }
        std::memset(key, 0x4B, sizeof key);
    }
};

// The usual case: every request of a credential signed with the same key.
void BM_Library(benchmark::State &state)
{
    Input in;
    uint8_t digest[20];
    for (auto _ : state) {
        STUN_ApplyHMAC(in.msg, in.key, sizeof in.msg, digest);
        benchmark::DoNotOptimize(digest);
    }
}

// A new key every call: the padded states are made again each time.
void BM_LibraryNewKeyEachCall(benchmark::State &state)
{
    Input in;
    uint8_t digest[20];
    uint8_t n = 0;
    for (auto _ : state) {
        in.key[0] = n++;
        STUN_ApplyHMAC(in.msg, in.key, sizeof in.msg, digest);
        benchmark::DoNotOptimize(digest);
    }
}

EVP_MAC_CTX *NewHmacSha1()
{
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);
    return ctx;
}

OSSL_PARAM *Sha1Params()
{
    static char digest[] = "SHA1";
    static OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end()};
    return params;
}

// OpenSSL 3's MAC interface, given the key on every call.
void BM_OpenSSLRekeyedEveryCall(benchmark::State &state)
{
    Input in;
    uint8_t digest[20];
    size_t len = 0;
    EVP_MAC_CTX *ctx = NewHmacSha1();
    for (auto _ : state) {
        EVP_MAC_init(ctx, in.key, sizeof in.key, Sha1Params());
        EVP_MAC_update(ctx, in.msg, sizeof in.msg);
        EVP_MAC_final(ctx, digest, &len, sizeof digest);
        benchmark::DoNotOptimize(digest);
    }
    EVP_MAC_CTX_free(ctx);
}

// OpenSSL 3 with the key set once: each call re-initialises with it.
void BM_OpenSSLKeyedOnce(benchmark::State &state)
{
    Input in;
    uint8_t digest[20];
    size_t len = 0;
    EVP_MAC_CTX *ctx = NewHmacSha1();
    EVP_MAC_init(ctx, in.key, sizeof in.key, Sha1Params());
    for (auto _ : state) {
        EVP_MAC_init(ctx, nullptr, 0, nullptr);
        EVP_MAC_update(ctx, in.msg, sizeof in.msg);
        EVP_MAC_final(ctx, digest, &len, sizeof digest);
        benchmark::DoNotOptimize(digest);
    }
    EVP_MAC_CTX_free(ctx);
}

}  // namespace

BENCHMARK(BM_Library);
BENCHMARK(BM_LibraryNewKeyEachCall);
BENCHMARK(BM_OpenSSLRekeyedEveryCall);
BENCHMARK(BM_OpenSSLKeyedOnce);
BENCHMARK_MAIN();
