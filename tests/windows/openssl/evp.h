// The two OpenSSL calls the crypto tests take as their oracle, answered by
// Windows' own BCrypt SHA-1 and HMAC-SHA1, an implementation independent of
// the library's.
#pragma once

#include <windows.h>
#include <bcrypt.h>

#include <cstddef>

// Upper bound for a digest buffer; the functions here write 20 bytes of it.
#define EVP_MAX_MD_SIZE 64

// An empty placeholder for the digest argument. EVP_Digest and HMAC ignore the pointer and compute
// SHA-1 in every case.
struct stunc_evp_md {};
inline const stunc_evp_md *EVP_sha1() { static const stunc_evp_md md{}; return &md; }

// A null key selects plain SHA-1, any other pointer HMAC-SHA1. The chain stops at the first call
// whose status is not 0.
inline bool stunc_bcrypt_sha1(const void *key, size_t keyLength, const void *data, size_t n,
                              unsigned char *md, unsigned int *mdLength)
{
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool ok = BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA1_ALGORITHM, nullptr,
                                          key ? BCRYPT_ALG_HANDLE_HMAC_FLAG : 0) == 0 &&
              BCryptCreateHash(alg, &hash, nullptr, 0,
                               static_cast<PUCHAR>(const_cast<void *>(key)),
                               static_cast<ULONG>(keyLength), 0) == 0 &&
              BCryptHashData(hash, static_cast<PUCHAR>(const_cast<void *>(data)),
                             static_cast<ULONG>(n), 0) == 0 &&
              BCryptFinishHash(hash, md, 20, 0) == 0;
    // Both handles start as null, so this cleans up after a failure at any step; the hash goes
    // before its provider.
    if (hash) BCryptDestroyHash(hash);
    if (alg) BCryptCloseAlgorithmProvider(alg, 0);
    // The length is optional and stays untouched on failure.
    if (ok && mdLength) *mdLength = 20;
    return ok;
}

inline int EVP_Digest(const void *data, size_t n, unsigned char *md, unsigned int *mdLength,
                      const stunc_evp_md *, void *)
{
    return stunc_bcrypt_sha1(nullptr, 0, data, n, md, mdLength) ? 1 : 0;
}
