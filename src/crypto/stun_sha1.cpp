/* SHA-1 of FIPS 180-1, kept in a caller-owned context: init, any number of
 * updates (STUN_SHA1Start), result. Whole 64-byte blocks are compressed
 * straight from the caller's input; only a partial block is copied. */
#include <cstring>

#include "crypto/stun_crypto.h"
#include "platform/zam.h"

// Turns input of any split into a 20-byte digest through a context that carries five hash words, a
// bit count and up to 63 bytes of an unfinished block. Init sets the starting state, Start adds
// input, and Result pads once and writes the hash words out; compression happens in one function,
// reached from the caller's buffer or from the context's block. A context that has given its
// result takes no more input until Init runs again. Two flags enforce this: one marks a finished
// digest, the other a context that can no longer give one.
static uint32_t STUN_SHA1RotateLeft(uint32_t ulWord, unsigned uBits)
{
    // uBits must stay within 1 to 31, since a shift by 32 is undefined; the callers use 1, 5 and
    // 30.
    return (ulWord << uBits) | (ulWord >> (32u - uBits));
}

static uint32_t STUN_SHA1LoadWord(const uint8_t *puc)
{
    // Big-endian whatever the host's byte order or the pointer's alignment: 61 62 63 80 becomes
    // 0x61626380. The casts come first because a byte of 0x80 or more shifted by 24 would overflow
    // an int.
    return (static_cast<uint32_t>(puc[0]) << 24) | (static_cast<uint32_t>(puc[1]) << 16) |
           (static_cast<uint32_t>(puc[2]) << 8) | static_cast<uint32_t>(puc[3]);
}

/* The compression function over one 64-byte block, fully unrolled: the
 * schedule is a ring of sixteen words, and the working words are renamed
 * from step to step rather than moved. */
static void STUN_SHA1Compress(uint32_t *pulHash, const uint8_t *pucBlock)
{
    uint32_t aulW[16];
    for (unsigned t = 0; t < 16; t++) {
        aulW[t] = STUN_SHA1LoadWord(pucBlock + 4u * t);
    }
    uint32_t ulA = pulHash[0];
    uint32_t ulB = pulHash[1];
    uint32_t ulC = pulHash[2];
    uint32_t ulD = pulHash[3];
    uint32_t ulE = pulHash[4];

#define STUN_SHA1_CH(b, c, d)     ((((c) ^ (d)) & (b)) ^ (d))
#define STUN_SHA1_PARITY(b, c, d) ((b) ^ (c) ^ (d))
#define STUN_SHA1_MAJ(b, c, d)    (((b) & (c)) | (((b) | (c)) & (d)))
// From step 16 on this also stores the new word, so it must be evaluated once per step and in
// rising order of t. Modulo 16, t+13, t+8 and t+2 are the words 3, 8 and 14 steps back; step 16
// reads slots 13, 8, 2 and 0, then overwrites slot 0.
#define STUN_SHA1_W(t)                                                                     \
    ((t) < 16 ? aulW[(t)&15]                                                               \
              : (aulW[(t)&15] = STUN_SHA1RotateLeft(aulW[((t) + 13) & 15] ^                 \
                                                        aulW[((t) + 8) & 15] ^              \
                                                        aulW[((t) + 2) & 15] ^ aulW[(t)&15], \
                                                    1)))
#define STUN_SHA1_STEP(a, b, c, d, e, f, k, t)                                       \
    do {                                                                             \
        (e) += STUN_SHA1RotateLeft((a), 5) + f((b), (c), (d)) + (k) + STUN_SHA1_W(t); \
        (b) = STUN_SHA1RotateLeft((b), 30);                                          \
    } while (0)
// Each step shifts the roles by one name, so after five steps every variable is back in its own
// role and the next group can start with the same order.
#define STUN_SHA1_FIVE(f, k, t)                                 \
    do {                                                        \
        STUN_SHA1_STEP(ulA, ulB, ulC, ulD, ulE, f, k, (t));     \
        STUN_SHA1_STEP(ulE, ulA, ulB, ulC, ulD, f, k, (t) + 1); \
        STUN_SHA1_STEP(ulD, ulE, ulA, ulB, ulC, f, k, (t) + 2); \
        STUN_SHA1_STEP(ulC, ulD, ulE, ulA, ulB, f, k, (t) + 3); \
        STUN_SHA1_STEP(ulB, ulC, ulD, ulE, ulA, f, k, (t) + 4); \
    } while (0)

    // Sixteen groups of five make the 80 steps; the function and constant change at steps 20, 40
    // and 60.
    STUN_SHA1_FIVE(STUN_SHA1_CH, 0x5A827999u, 0);
    STUN_SHA1_FIVE(STUN_SHA1_CH, 0x5A827999u, 5);
    STUN_SHA1_FIVE(STUN_SHA1_CH, 0x5A827999u, 10);
    STUN_SHA1_FIVE(STUN_SHA1_CH, 0x5A827999u, 15);
    STUN_SHA1_FIVE(STUN_SHA1_PARITY, 0x6ED9EBA1u, 20);
    STUN_SHA1_FIVE(STUN_SHA1_PARITY, 0x6ED9EBA1u, 25);
    STUN_SHA1_FIVE(STUN_SHA1_PARITY, 0x6ED9EBA1u, 30);
    STUN_SHA1_FIVE(STUN_SHA1_PARITY, 0x6ED9EBA1u, 35);
    STUN_SHA1_FIVE(STUN_SHA1_MAJ, 0x8F1BBCDCu, 40);
    STUN_SHA1_FIVE(STUN_SHA1_MAJ, 0x8F1BBCDCu, 45);
    STUN_SHA1_FIVE(STUN_SHA1_MAJ, 0x8F1BBCDCu, 50);
    STUN_SHA1_FIVE(STUN_SHA1_MAJ, 0x8F1BBCDCu, 55);
    STUN_SHA1_FIVE(STUN_SHA1_PARITY, 0xCA62C1D6u, 60);
    STUN_SHA1_FIVE(STUN_SHA1_PARITY, 0xCA62C1D6u, 65);
    STUN_SHA1_FIVE(STUN_SHA1_PARITY, 0xCA62C1D6u, 70);
    STUN_SHA1_FIVE(STUN_SHA1_PARITY, 0xCA62C1D6u, 75);
#undef STUN_SHA1_FIVE
#undef STUN_SHA1_STEP
#undef STUN_SHA1_W
#undef STUN_SHA1_MAJ
#undef STUN_SHA1_PARITY
#undef STUN_SHA1_CH

    // The block's result is added to the state it started from, modulo 2^32, which chains the
    // blocks together.
    pulHash[0] += ulA;
    pulHash[1] += ulB;
    pulHash[2] += ulC;
    pulHash[3] += ulD;
    pulHash[4] += ulE;
}

/* Byte by byte, counting each byte's 8 bits: used only when the count is
 * about to wrap, and stops at the byte that wraps it. */
static void STUN_SHA1TakeBytes(STUN_SHA1_CONTEXT *pstCtx, const uint8_t *pucData,
                               uint32_t ulLength)
{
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
        // A wrap falls on a block boundary, so the block is compressed even on the byte that sets
        // the corrupted flag.
        if (pstCtx->ucBlockIndex == 64) {
            STUN_SHA1ProcessBlock(pstCtx);
        }
    }
}

uint32_t STUN_SHA1Init(STUN_SHA1_CONTEXT *pstCtx)
{
    if (pstCtx == nullptr) {
        STUN_LOG_ERROR("Input parameter is NULL");
        return 0;
    }
    pstCtx->ulLengthLow = 0;
    pstCtx->ulLengthHigh = 0;
    // Old bytes in aucBlock need no clearing: with the index at 0, each position is written again
    // before it is compressed.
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
    // Padding has already gone into the hash, so more input cannot be appended. The attempt also
    // spoils the context: a later Result fails too, until Init.
    if (pstCtx->ulComputed != 0) {
        pstCtx->ulCorrupted = 1;
        STUN_LOG_ERROR("The computed flag is true");
        return 0;
    }
    if (pstCtx->ulCorrupted != 0) {
        STUN_LOG_ERROR("The context is correptd");
        return 0;
    }
    uint64_t ullBits = (static_cast<uint64_t>(pstCtx->ulLengthHigh) << 32) | pstCtx->ulLengthLow;
    // ~ullBits >> 3 is the number of bytes that still fit in the count; comparing this way avoids
    // an addition that could itself wrap.
    if (static_cast<uint64_t>(ulLength) > (~ullBits >> 3)) {
        /* The count wraps within this input: byte by byte, so that it stops
         * at exactly the byte that overflows it. */
        STUN_SHA1TakeBytes(pstCtx, pucData, ulLength);
        // Returns 1 although the context is now marked corrupted; the next Start or Result reports
        // it.
        return 1;
    }
    ullBits += static_cast<uint64_t>(ulLength) << 3;
    pstCtx->ulLengthLow = static_cast<uint32_t>(ullBits);
    pstCtx->ulLengthHigh = static_cast<uint32_t>(ullBits >> 32);

    // Earlier leftovers must be completed first to keep the byte order. With 60 bytes held and 100
    // arriving, 4 fill the block, 64 are compressed directly and 32 are kept.
    if (pstCtx->ucBlockIndex != 0) {
        uint32_t ulFill = 64u - pstCtx->ucBlockIndex;
        if (ulFill > ulLength) {
            ulFill = ulLength;
        }
        std::memcpy(pstCtx->aucBlock + pstCtx->ucBlockIndex, pucData, ulFill);
        pstCtx->ucBlockIndex = static_cast<uint8_t>(pstCtx->ucBlockIndex + ulFill);
        pucData += ulFill;
        ulLength -= ulFill;
        // The input ran out before the block was full; between calls the index stays below 64.
        if (pstCtx->ucBlockIndex < 64) {
            return 1;
        }
        STUN_SHA1ProcessBlock(pstCtx);
    }
    for (; ulLength >= 64; pucData += 64, ulLength -= 64) {
        STUN_SHA1Compress(pstCtx->aulIntermediateHash, pucData);
    }
    if (ulLength != 0) {
        std::memcpy(pstCtx->aucBlock, pucData, ulLength);
        pstCtx->ucBlockIndex = static_cast<uint8_t>(ulLength);
    }
    return 1;
}

void STUN_SHA1ProcessBlock(STUN_SHA1_CONTEXT *pstCtx)
{
    STUN_SHA1Compress(pstCtx->aulIntermediateHash, pstCtx->aucBlock);
    pstCtx->ucBlockIndex = 0;
}

// Relies on an index below 64, so the marker has room. At 55 bytes the marker lands on byte 55 and
// the count follows directly; at 56 a second block is needed.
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
    // The count is stored high word first, each word big-endian: a 3-byte message has 24 bits, so
    // byte 63 is 0x18 and the seven before it are 0.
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
    // Padding changes the hash words, so it runs once; a repeated call skips it and returns the
    // same digest.
    if (pstCtx->ulComputed == 0) {
        STUN_SHA1PadMessage(pstCtx);
        // Drops the buffered input and its count, but keeps the hash words for later calls.
        std::memset(pstCtx->aucBlock, 0, sizeof pstCtx->aucBlock);
        pstCtx->ulLengthLow = 0;
        pstCtx->ulLengthHigh = 0;
        pstCtx->ulComputed = 1;
    }
    for (unsigned i = 0; i < STUN_SHA1_DIGEST_LEN; i++) {
        // Byte 5, for example, is word 1 shifted right by 16, its second-highest byte.
        pucDigest[i] =
            static_cast<uint8_t>(pstCtx->aulIntermediateHash[i / 4u] >> (24u - 8u * (i % 4u)));
    }
    return 1;
}
