/* SHA-1 (FIPS 180-1), HMAC-SHA1 with a 20-byte key (RFC 2104), and the
 * library's MESSAGE-INTEGRITY. */
#ifndef STUN_CRYPTO_H
#define STUN_CRYPTO_H

#include <cstdint>

#include "module/stun_context.h"
#include "module/stun_types.h"

#define STUN_SHA1_DIGEST_LEN  20u

/* One SHA-1 computation in progress, owned by its caller. */
typedef struct STUN_SHA1_CONTEXT {
    uint32_t aulIntermediateHash[5];
    uint32_t ulLengthLow;
    uint32_t ulLengthHigh;
    uint8_t  ucBlockIndex;
    uint8_t  aucBlock[64];
    uint32_t ulComputed;
    uint32_t ulCorrupted;
} STUN_SHA1_CONTEXT;

/* 1 on success, 0 on failure (logged as each one's rules say). */
uint32_t STUN_SHA1Init(STUN_SHA1_CONTEXT *pstCtx);
uint32_t STUN_SHA1Start(STUN_SHA1_CONTEXT *pstCtx, const uint8_t *pucData, uint32_t ulLength);
uint32_t STUN_SHA1Result(STUN_SHA1_CONTEXT *pstCtx, uint8_t *pucDigest);
/* Internal steps of the two above. */
void STUN_SHA1ProcessBlock(STUN_SHA1_CONTEXT *pstCtx);
void STUN_SHA1PadMessage(STUN_SHA1_CONTEXT *pstCtx);

/* HMAC-SHA1 of the first usLength bytes of pucMsg with a 20-byte key. */
uint32_t STUN_ApplyHMAC(const uint8_t *pucMsg, const uint8_t *pucKey, uint16_t usLength,
                        uint8_t *pucDigest);

/* Wipes the padded states kept for the last key: they are the password's
 * as much as the password itself, and go where it goes. */
void STUN_ForgetHMACKey(void);
/* Test seam: true when nothing of any key is kept. Not exported. */
bool STUN_HMACKeyForgotten(void);

/* Appends USERNAME and MESSAGE-INTEGRITY to the node's built request (32
 * bytes reserved). 1 on success; 0 after logging why, and the caller ends
 * the transaction. */
uint32_t STUN_AddUserNameandMI(STUN_FSM_NODE *pstNode, uint8_t *pucMsg)
    STUN_REQUIRES(gSTUN_mtxFSM);
/* Masked digest of a built message. 1 on success. */
uint32_t STUN_CreateMsgIntegrity(uint8_t *pucMsg, const uint8_t *pucKey, uint8_t *pucDigest);
/* Checks a received message's MESSAGE-INTEGRITY with key. pstInfo gives its
 * wire order and byte count (null: a built message). 1 when it holds. */
uint32_t STUN_CheckMsgIntegrity(uint8_t *pucMsg, const uint8_t *pucKey,
                                const STUN_MSG_INFO *pstInfo);
/* XORs the 20 digest bytes with the low 8 bits of mask. */
void STUN_MaskDigest(uint32_t ulMask, uint8_t *pucDigest);

#endif /* STUN_CRYPTO_H */
