/* Transaction IDs from the minimal standard generator (Park and Miller,
 * multiplier 16807, modulus 2^31 - 1, Schrage's method). The first seed
 * comes from the operating system's random source: clock seconds would let
 * an off-path sender guess the IDs, and two processes started in the same
 * second would share them. */
#include <cstring>

#include "engine/stun_engine.h"
#include "module/stun_context.h"
#include "platform/zam.h"

#define STUN_RAND_MODULUS     2147483647
#define STUN_RAND_MULTIPLIER  16807
#define STUN_RAND_QUOTIENT    127773
#define STUN_RAND_REMAINDER   2836

void STUN_SetRandomSeed(int32_t lSeed)
{
    gSTUN_ulRandomSeed = lSeed;
}

/* One step of the generator from lState. */
static int32_t STUN_NextRandom(int32_t lState)
{
    if (lState <= STUN_RAND_QUOTIENT) {
        return static_cast<int32_t>((static_cast<int64_t>(STUN_RAND_MULTIPLIER) * lState) %
                                    STUN_RAND_MODULUS);
    }
    int32_t lHi = lState / STUN_RAND_QUOTIENT;
    int32_t lLo = lState % STUN_RAND_QUOTIENT;
    int32_t lNext = STUN_RAND_MULTIPLIER * lLo - STUN_RAND_REMAINDER * lHi;
    if (lNext <= 0) {
        lNext += STUN_RAND_MODULUS;
    }
    return lNext;
}

int32_t STUN_CreateRandomNumber(void)
{
    int32_t lState = gSTUN_ulRandomSeed.load();
    int32_t lNext;
    do {
        int32_t lFrom = lState;
        if (lFrom == 1) {
            int32_t lSeed;
            if (ZAM_GetRandomSeed(&lSeed) != 0) {
                lFrom = lSeed;
            } else {
                /* IDs an observer can guess: worth a line in the log. */
                STUN_LOG_WARNING("random source failed, seeded from the clock");
                lFrom = static_cast<int32_t>(ZAM_GetTimeSeconds());
            }
        }
        lNext = STUN_NextRandom(lFrom);
    } while (!gSTUN_ulRandomSeed.compare_exchange_weak(lState, lNext));
    return lNext;
}

void STUN_PutMagicCookie(uint8_t *pucTid)
{
    pucTid[0] = static_cast<uint8_t>(STUN_MAGIC_COOKIE >> 24);
    pucTid[1] = static_cast<uint8_t>(STUN_MAGIC_COOKIE >> 16);
    pucTid[2] = static_cast<uint8_t>(STUN_MAGIC_COOKIE >> 8);
    pucTid[3] = static_cast<uint8_t>(STUN_MAGIC_COOKIE);
}

bool STUN_HasMagicCookie(const uint8_t *pucTid)
{
    uint8_t aucCookie[4];
    STUN_PutMagicCookie(aucCookie);
    return std::memcmp(pucTid, aucCookie, sizeof aucCookie) == 0;
}

uint32_t STUN_CreateTransactionId(uint8_t *pucOut)
{
    if (pucOut == nullptr) {
        STUN_LOG_ERROR("Input parameter is NULL");
        return 0;
    }
    for (uint32_t i = 0; i < 4; ++i) {
        int32_t lNumber = STUN_CreateRandomNumber();
        if (lNumber == -1) {
            STUN_LOG_ERROR("STUN_CreateRandomNumber returned NULL");
            return 0;
        }
        uint32_t ulNumber = static_cast<uint32_t>(lNumber);
        for (uint32_t b = 0; b < 4; ++b) {
            pucOut[4 * i + b] = static_cast<uint8_t>(ulNumber >> (8 * b));
        }
    }
    /* Current servers answer only requests that carry the magic cookie. */
    if (gSTUN_ulServerFraming.load() == STUN_FRAMING_STANDARD) {
        STUN_PutMagicCookie(pucOut);
    }
    return 1;
}
