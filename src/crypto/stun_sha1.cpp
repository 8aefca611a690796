/* SHA-1 of FIPS 180-1, kept in a caller-owned context: init, any number of
 * updates (STUN_SHA1Start), result. Input is taken one byte at a time;
 * the messages hashed here are a few hundred bytes at most. */
#include <cstring>

#include "crypto/stun_crypto.h"
#include "platform/zam.h"

static uint32_t STUN_SHA1RotateLeft(uint32_t ulWord, unsigned uBits)
{
    return (ulWord << uBits) | (ulWord >> (32u - uBits));
}

uint32_t STUN_SHA1Init(STUN_SHA1_CONTEXT *pstCtx)
{
    if (pstCtx == nullptr) {
        STUN_LOG_ERROR("Input parameter is NULL");
        return 0;
    }
    pstCtx->ulLengthLow = 0;
    pstCtx->ulLengthHigh = 0;
    pstCtx->ucBlockIndex = 0;
    pstCtx->aulIntermediateHash[0] = 0x67452301u;
    pstCtx->aulIntermediateHash[1] = 0xEFCDAB89u;
    pstCtx->aulIntermediateHash[2] = 0x98BADCFEu;
    pstCtx->aulIntermediateHash[3] = 0x10325476u;
    pstCtx->aulIntermediateHash[4] = 0xC3D2E1F0u;
    pstCtx->ulComputed = 0;
    pstCtx->ulCorrupted = 0;
    return 1;
}

uint32_t STUN_SHA1Start(STUN_SHA1_CONTEXT *pstCtx, const uint8_t *pucData, uint32_t ulLength)
{
    /* A zero length is a failure here, and a silent one. */
    if (ulLength == 0 || pstCtx == nullptr || pucData == nullptr) {
        return 0;
    }
    if (pstCtx->ulComputed != 0) {
        pstCtx->ulCorrupted = 1;
        STUN_LOG_ERROR("The computed flag is true");
        return 0;
    }
    if (pstCtx->ulCorrupted != 0) {
        STUN_LOG_ERROR("The context is correptd");
        return 0;
    }
    for (uint32_t i = 0; i < ulLength && pstCtx->ulCorrupted == 0; i++) {
        pstCtx->aucBlock[pstCtx->ucBlockIndex++] = pucData[i];
        pstCtx->ulLengthLow += 8u;
        if (pstCtx->ulLengthLow == 0) {
            pstCtx->ulLengthHigh++;
            if (pstCtx->ulLengthHigh == 0) {
                /* 2^64 bits: the count can no longer be encoded. */
                pstCtx->ulCorrupted = 1;
            }
        }
        if (pstCtx->ucBlockIndex == 64) {
            STUN_SHA1ProcessBlock(pstCtx);
        }
    }
    return 1;
}

void STUN_SHA1ProcessBlock(STUN_SHA1_CONTEXT *pstCtx)
{
    static const uint32_t aulK[4] = {0x5A827999u, 0x6ED9EBA1u, 0x8F1BBCDCu, 0xCA62C1D6u};
    uint32_t aulW[80];

    for (unsigned t = 0; t < 16; t++) {
        const uint8_t *puc = &pstCtx->aucBlock[t * 4u];
        aulW[t] = (static_cast<uint32_t>(puc[0]) << 24) | (static_cast<uint32_t>(puc[1]) << 16) |
                  (static_cast<uint32_t>(puc[2]) << 8) | static_cast<uint32_t>(puc[3]);
    }
    for (unsigned t = 16; t < 80; t++) {
        aulW[t] = STUN_SHA1RotateLeft(aulW[t - 3] ^ aulW[t - 8] ^ aulW[t - 14] ^ aulW[t - 16], 1);
    }

    uint32_t ulA = pstCtx->aulIntermediateHash[0];
    uint32_t ulB = pstCtx->aulIntermediateHash[1];
    uint32_t ulC = pstCtx->aulIntermediateHash[2];
    uint32_t ulD = pstCtx->aulIntermediateHash[3];
    uint32_t ulE = pstCtx->aulIntermediateHash[4];

    for (unsigned t = 0; t < 80; t++) {
        uint32_t ulF;
        if (t < 20) {
            ulF = (ulB & ulC) | (~ulB & ulD);
        } else if (t < 40) {
            ulF = ulB ^ ulC ^ ulD;
        } else if (t < 60) {
            ulF = (ulB & ulC) | (ulB & ulD) | (ulC & ulD);
        } else {
            ulF = ulB ^ ulC ^ ulD;
        }
        uint32_t ulTemp = STUN_SHA1RotateLeft(ulA, 5) + ulF + ulE + aulW[t] + aulK[t / 20u];
        ulE = ulD;
        ulD = ulC;
        ulC = STUN_SHA1RotateLeft(ulB, 30);
        ulB = ulA;
        ulA = ulTemp;
    }

    pstCtx->aulIntermediateHash[0] += ulA;
    pstCtx->aulIntermediateHash[1] += ulB;
    pstCtx->aulIntermediateHash[2] += ulC;
    pstCtx->aulIntermediateHash[3] += ulD;
    pstCtx->aulIntermediateHash[4] += ulE;
    pstCtx->ucBlockIndex = 0;
}

void STUN_SHA1PadMessage(STUN_SHA1_CONTEXT *pstCtx)
{
    /* The 0x80 marker and the 64-bit count need 9 bytes: past byte 55 the
     * count goes into a block of its own. */
    if (pstCtx->ucBlockIndex > 55) {
        pstCtx->aucBlock[pstCtx->ucBlockIndex++] = 0x80;
        while (pstCtx->ucBlockIndex < 64) {
            pstCtx->aucBlock[pstCtx->ucBlockIndex++] = 0;
        }
        STUN_SHA1ProcessBlock(pstCtx);
        while (pstCtx->ucBlockIndex < 56) {
            pstCtx->aucBlock[pstCtx->ucBlockIndex++] = 0;
        }
    } else {
        pstCtx->aucBlock[pstCtx->ucBlockIndex++] = 0x80;
        while (pstCtx->ucBlockIndex < 56) {
            pstCtx->aucBlock[pstCtx->ucBlockIndex++] = 0;
        }
    }
    for (unsigned i = 0; i < 4; i++) {
        pstCtx->aucBlock[56 + i] = static_cast<uint8_t>(pstCtx->ulLengthHigh >> (24u - 8u * i));
        pstCtx->aucBlock[60 + i] = static_cast<uint8_t>(pstCtx->ulLengthLow >> (24u - 8u * i));
    }
    STUN_SHA1ProcessBlock(pstCtx);
}

uint32_t STUN_SHA1Result(STUN_SHA1_CONTEXT *pstCtx, uint8_t *pucDigest)
{
    if (pstCtx == nullptr || pucDigest == nullptr) {
        STUN_LOG_ERROR("Input parameters are NULL");
        return 0;
    }
    if (pstCtx->ulCorrupted != 0) {
        STUN_LOG_ERROR("The context is correpted");
        return 0;
    }
    if (pstCtx->ulComputed == 0) {
        STUN_SHA1PadMessage(pstCtx);
        std::memset(pstCtx->aucBlock, 0, sizeof pstCtx->aucBlock);
        pstCtx->ulLengthLow = 0;
        pstCtx->ulLengthHigh = 0;
        pstCtx->ulComputed = 1;
    }
    for (unsigned i = 0; i < STUN_SHA1_DIGEST_LEN; i++) {
        pucDigest[i] =
            static_cast<uint8_t>(pstCtx->aulIntermediateHash[i / 4u] >> (24u - 8u * (i % 4u)));
    }
    return 1;
}
