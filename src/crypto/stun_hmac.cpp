/* HMAC-SHA1 (RFC 2104) with a key of exactly 20 bytes. The key is shorter
 * than the 64-byte block, so it is padded with zeros and never hashed. */
#include "crypto/stun_crypto.h"
#include "platform/zam.h"

#define STUN_HMAC_BLOCK_LEN  64u

uint32_t STUN_ApplyHMAC(const uint8_t *pucMsg, const uint8_t *pucKey, uint16_t usLength,
                        uint8_t *pucDigest)
{
    uint8_t aucInnerPad[STUN_HMAC_BLOCK_LEN];
    uint8_t aucOuterPad[STUN_HMAC_BLOCK_LEN];
    STUN_SHA1_CONTEXT stCtx;

    /* Without a key there is nothing to sign with; a zero key would pass
     * for one. */
    if (pucKey == nullptr) {
        STUN_LOG_ERROR("Input parameters are NULL");
        return 0;
    }
    for (unsigned i = 0; i < STUN_HMAC_BLOCK_LEN; i++) {
        uint8_t ucKey = i < STUN_PASSWORD_LEN ? pucKey[i] : 0;
        aucInnerPad[i] = static_cast<uint8_t>(ucKey ^ 0x36u);
        aucOuterPad[i] = static_cast<uint8_t>(ucKey ^ 0x5Cu);
    }

    if (STUN_SHA1Init(&stCtx) == 0) {
        STUN_LOG_ERROR("STUN_SHA1Init Failed for Inner PAD");
        return 0;
    }
    if (STUN_SHA1Start(&stCtx, aucInnerPad, STUN_HMAC_BLOCK_LEN) == 0) {
        STUN_LOG_ERROR("STUN_SHA1Start Failed with Key IPAD");
        return 0;
    }
    if (STUN_SHA1Start(&stCtx, pucMsg, usLength) == 0) {
        STUN_LOG_ERROR("STUN_SHA1Start Failed with  input message");
        return 0;
    }
    if (STUN_SHA1Result(&stCtx, pucDigest) == 0) {
        STUN_LOG_ERROR("STUN_SHA1Result Failed");
        return 0;
    }
    if (STUN_SHA1Init(&stCtx) == 0) {
        STUN_LOG_ERROR("STUN_SHA1Init Failed for Outer PAD");
        return 0;
    }
    if (STUN_SHA1Start(&stCtx, aucOuterPad, STUN_HMAC_BLOCK_LEN) == 0) {
        STUN_LOG_ERROR("STUN_SHA1Start Failed with  Key Out PAD");
        return 0;
    }
    if (STUN_SHA1Start(&stCtx, pucDigest, STUN_SHA1_DIGEST_LEN) == 0) {
        STUN_LOG_ERROR("STUN_SHA1Start Failed with  Digest");
        return 0;
    }
    if (STUN_SHA1Result(&stCtx, pucDigest) == 0) {
        STUN_LOG_ERROR("STUN_SHA1Result Failed");
        return 0;
    }
    return 1;
}
