/* HMAC-SHA1 (RFC 2104) with a key of exactly 20 bytes. The key is shorter
 * than the 64-byte block, so it is padded with zeros and never hashed.
 *
 * Every request and response is keyed with the same password until the
 * next shared-secret exchange, so the chaining words after the inner and
 * the outer pad block are kept for the last key: one digest then costs the
 * compressions of the message and of the inner hash only. */
#include <cstring>
#include <mutex>

#include "crypto/stun_crypto.h"
#include "platform/zam.h"
#include "platform/zam_mutex.h"

#define STUN_HMAC_BLOCK_LEN  64u

namespace {
/* The padded states of the last key. Any thread may sign or check: the
 * receive task, the timer threads, the application's threads. */
struct STUN_HMAC_KEY_STATE {
    uint8_t  aucKey[STUN_PASSWORD_LEN];
    uint32_t aulInner[5];
    uint32_t aulOuter[5];
};

ZAM_MUTEX           s_mtxKeyState;
STUN_HMAC_KEY_STATE s_stKeyState STUN_GUARDED_BY(s_mtxKeyState);
bool                s_bKeyStateValid STUN_GUARDED_BY(s_mtxKeyState) = false;
}

/* Equal without an early exit, so the time taken says nothing about where
 * two keys differ. */
static bool STUN_SameKey(const uint8_t *pucA, const uint8_t *pucB)
{
    uint8_t ucDiff = 0;
    for (unsigned i = 0; i < STUN_PASSWORD_LEN; i++) {
        ucDiff = static_cast<uint8_t>(ucDiff | (pucA[i] ^ pucB[i]));
    }
    return ucDiff == 0;
}

/* The chaining words after one pad block: the key block XORed with ucPad. */
static void STUN_HMACPadState(const uint8_t *pucKey, uint8_t ucPad, uint32_t *pulState)
{
    STUN_SHA1_CONTEXT stCtx;
    (void)STUN_SHA1Init(&stCtx);
    for (unsigned i = 0; i < STUN_HMAC_BLOCK_LEN; i++) {
        uint8_t ucKey = i < STUN_PASSWORD_LEN ? pucKey[i] : 0;
        stCtx.aucBlock[i] = static_cast<uint8_t>(ucKey ^ ucPad);
    }
    STUN_SHA1ProcessBlock(&stCtx);
    std::memcpy(pulState, stCtx.aulIntermediateHash, sizeof stCtx.aulIntermediateHash);
}

static void STUN_HMACKeyState(const uint8_t *pucKey, STUN_HMAC_KEY_STATE *pstState)
    STUN_REQUIRES(!s_mtxKeyState)
{
    {
        ZAM_HOLD lock(s_mtxKeyState);
        if (s_bKeyStateValid && STUN_SameKey(s_stKeyState.aucKey, pucKey)) {
            *pstState = s_stKeyState;
            return;
        }
    }
    /* Two compressions, outside the lock. */
    std::memcpy(pstState->aucKey, pucKey, STUN_PASSWORD_LEN);
    STUN_HMACPadState(pucKey, 0x36u, pstState->aulInner);
    STUN_HMACPadState(pucKey, 0x5Cu, pstState->aulOuter);
    ZAM_HOLD lock(s_mtxKeyState);
    s_stKeyState = *pstState;
    s_bKeyStateValid = true;
}

void STUN_ForgetHMACKey(void) STUN_REQUIRES(!s_mtxKeyState)
{
    ZAM_HOLD lock(s_mtxKeyState);
    /* The states are in static storage and read again after this, so the
     * wipe is never a dead store the compiler could leave out. */
    std::memset(&s_stKeyState, 0, sizeof s_stKeyState);
    s_bKeyStateValid = false;
}

bool STUN_HMACKeyForgotten(void) STUN_REQUIRES(!s_mtxKeyState)
{
    static const STUN_HMAC_KEY_STATE stNone = {};
    ZAM_HOLD lock(s_mtxKeyState);
    return !s_bKeyStateValid && std::memcmp(&s_stKeyState, &stNone, sizeof stNone) == 0;
}

/* A fresh context that has taken one pad block: the state given, 512 bits. */
static uint32_t STUN_HMACStartFromPad(STUN_SHA1_CONTEXT *pstCtx, const uint32_t *pulState)
{
    if (STUN_SHA1Init(pstCtx) == 0) {
        return 0;
    }
    std::memcpy(pstCtx->aulIntermediateHash, pulState, sizeof pstCtx->aulIntermediateHash);
    pstCtx->ulLengthLow = STUN_HMAC_BLOCK_LEN * 8u;
    return 1;
}

uint32_t STUN_ApplyHMAC(const uint8_t *pucMsg, const uint8_t *pucKey, uint16_t usLength,
                        uint8_t *pucDigest) STUN_REQUIRES(!s_mtxKeyState)
{
    /* Without a key there is nothing to sign with; a zero key would pass
     * for one. */
    if (pucKey == nullptr) {
        STUN_LOG_ERROR("Input parameters are NULL");
        return 0;
    }
    /* One read of the key: another thread may be replacing it. */
    uint8_t aucKey[STUN_PASSWORD_LEN];
    std::memcpy(aucKey, pucKey, sizeof aucKey);
    STUN_HMAC_KEY_STATE stState;
    STUN_HMACKeyState(aucKey, &stState);

    STUN_SHA1_CONTEXT stCtx;
    if (STUN_HMACStartFromPad(&stCtx, stState.aulInner) == 0) {
        STUN_LOG_ERROR("STUN_SHA1Init Failed for Inner PAD");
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
    if (STUN_HMACStartFromPad(&stCtx, stState.aulOuter) == 0) {
        STUN_LOG_ERROR("STUN_SHA1Init Failed for Outer PAD");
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
