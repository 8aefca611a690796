#pragma once

#include "evp.h"

inline unsigned char *HMAC(const stunc_evp_md *, const void *key, int keyLength,
                           const unsigned char *data, size_t n, unsigned char *md,
                           unsigned int *mdLength)
{
    // BCrypt takes an empty key as "no key"; a one-byte zero key gives the
    // same HMAC, since keys are zero-padded to the block size.
    static const unsigned char zero = 0;
    if (keyLength == 0) {
        key = &zero;
        keyLength = 1;
    }
    return stunc_bcrypt_sha1(key, static_cast<size_t>(keyLength), data, n, md, mdLength) ? md
                                                                                        : nullptr;
}
