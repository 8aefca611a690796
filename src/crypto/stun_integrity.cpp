/* MESSAGE-INTEGRITY: USERNAME and a masked HMAC-SHA1 over the message up to
 * the MESSAGE-INTEGRITY attribute, which is always the last one. While the
 * digest is computed the header's length is lowered in place to the length
 * of the digest input, and put back afterwards. */
#include <cstring>

#include "codec/stun_codec.h"
#include "crypto/stun_crypto.h"
#include "module/stun_context.h"
#include "platform/zam.h"

#define STUN_USERNAME_VALUE_LEN  4u
#define STUN_MI_VALUE_LEN        20u
#define STUN_MI_ATTR_LEN         (4u + STUN_MI_VALUE_LEN)

/* The mask byte: the first attribute's length field read as it stands in
 * the buffer, low byte first, on both sides; the default without one. */
static uint32_t STUN_MaskByteOf(const uint8_t *pucFirstAttr)
{
    if (pucFirstAttr == nullptr) {
        return STUN_MI_MASK_DEFAULT;
    }
    uint32_t ulField = static_cast<uint32_t>(pucFirstAttr[2]) |
                       (static_cast<uint32_t>(pucFirstAttr[3]) << 8);
    return ulField % STUN_MI_MASK_MODULUS;
}

/* HMAC over the first usInputLen bytes with the header's length reading
 * usInputLen, then the mask; the header's length is restored before return. */
static uint32_t STUN_ComputeMaskedDigest(uint8_t *pucMsg, const uint8_t *pucKey,
                                         uint16_t usInputLen, const STUN_MSG_INFO *pstInfo,
                                         uint8_t *pucDigest)
{
    uint16_t usSavedLen = STUN_GetMsgLength(pucMsg);
    STUN_SetMsgLength(pucMsg, usInputLen);
    uint32_t ulResult = STUN_ApplyHMAC(pucMsg, pucKey, usInputLen, pucDigest);
    if (ulResult == 1) {
        STUN_MaskDigest(STUN_MaskByteOf(STUN_GetNextAttribute(pucMsg, nullptr, pstInfo)),
                        pucDigest);
    }
    STUN_SetMsgLength(pucMsg, usSavedLen);
    return ulResult;
}

void STUN_MaskDigest(uint32_t ulMask, uint8_t *pucDigest)
{
    uint8_t ucMask = static_cast<uint8_t>(ulMask);
    for (unsigned i = 0; i < STUN_SHA1_DIGEST_LEN; i++) {
        pucDigest[i] = static_cast<uint8_t>(pucDigest[i] ^ ucMask);
    }
}

uint32_t STUN_CreateMsgIntegrity(uint8_t *pucMsg, const uint8_t *pucKey, uint8_t *pucDigest)
{
    if (pucMsg == nullptr || pucKey == nullptr || pucDigest == nullptr) {
        STUN_LOG_ERROR("Input parameters are NULL");
        return 0;
    }
    uint16_t usLength = STUN_GetMsgLength(pucMsg);
    const uint8_t *pucMI = STUN_FindAttribute(pucMsg, STUN_ATTR_MESSAGE_INTEGRITY, nullptr);
    if (pucMI != nullptr) {
        /* A message already signed: the digest input stops 24 bytes short. */
        if (static_cast<uint32_t>(pucMI - pucMsg) + STUN_MI_ATTR_LEN > usLength) {
            STUN_LOG_ERROR("Invalid MESSAGE-INTEGRITY attribute");
            return 0;
        }
        usLength = static_cast<uint16_t>(usLength - STUN_MI_ATTR_LEN);
    }
    if (STUN_ComputeMaskedDigest(pucMsg, pucKey, usLength, nullptr, pucDigest) == 0) {
        STUN_LOG_ERROR("STUN_ApplyHMAC Failed");
        return 0;
    }
    return 1;
}

uint32_t STUN_CheckMsgIntegrity(uint8_t *pucMsg, const uint8_t *pucKey,
                                const STUN_MSG_INFO *pstInfo)
{
    if (pucMsg == nullptr || pucKey == nullptr) {
        STUN_LOG_ERROR("Input parameters are NULL");
        return 0;
    }
    const uint8_t *pucMI = STUN_FindAttribute(pucMsg, STUN_ATTR_MESSAGE_INTEGRITY, pstInfo);
    if (pucMI == nullptr) {
        STUN_LOG_ERROR("STUN_FindAttribute Failed");
        return 0;
    }
    /* The attribute is taken to be the last one. A message longer than what
     * arrived, or an attribute whose 24 bytes do not fit within the length,
     * is refused before anything is hashed or compared. */
    uint16_t usLength = STUN_GetMsgLength(pucMsg);
    uint32_t ulMIEnd = static_cast<uint32_t>(pucMI - pucMsg) + STUN_MI_ATTR_LEN;
    if ((pstInfo != nullptr && usLength > pstInfo->ulBytes) || ulMIEnd > usLength) {
        STUN_LOG_ERROR("Invalid MESSAGE-INTEGRITY attribute");
        return 0;
    }
    uint8_t aucDigest[STUN_SHA1_DIGEST_LEN];
    if (STUN_ComputeMaskedDigest(pucMsg, pucKey, static_cast<uint16_t>(usLength - STUN_MI_ATTR_LEN),
                                 pstInfo, aucDigest) == 0) {
        STUN_LOG_ERROR("STUN_ApplyHMAC Failed");
        return 0;
    }
    /* Compared in full whatever differs, so the time taken tells nothing. */
    uint8_t ucDiff = 0;
    for (unsigned i = 0; i < STUN_SHA1_DIGEST_LEN; i++) {
        ucDiff = static_cast<uint8_t>(ucDiff | (aucDigest[i] ^ pucMI[4 + i]));
    }
    if (ucDiff != 0) {
        STUN_LOG_ERROR("Message Integrity is not satisfied");
        return 0;
    }
    return 1;
}

uint32_t STUN_AddUserNameandMI(STUN_FSM_NODE *pstNode, uint8_t *pucMsg)
{
    const char *pcFailure = nullptr;

    pstNode->ucFlags = static_cast<uint8_t>((pstNode->ucFlags & 0xF0u) | 0x01u);
    /* The node keeps the pair it was sent with: a later shared-secret
     * exchange may replace the module's credentials meanwhile. A renewal
     * within the transaction keeps the key before it too, for a late answer
     * to a transmission signed with that one. */
    uint32_t ulUserName = gSTUN_ulUserName.load();
    if (pstNode->ulUserName != ulUserName && pstNode->ulUserName != STUN_NO_USER_NAME) {
        std::memcpy(pstNode->aucEarlierPassword, pstNode->aucPassword, STUN_PASSWORD_LEN);
        pstNode->ucEarlierKeySet = 1;
    }
    pstNode->ulUserName = ulUserName;
    std::memcpy(pstNode->aucPassword, gSTUN_aucPassword, STUN_PASSWORD_LEN);

    STUN_U32_ATTR stUserName;
    stUserName.usType = STUN_ATTR_USERNAME;
    stUserName.usLength = STUN_USERNAME_VALUE_LEN;
    stUserName.ulValue = pstNode->ulUserName;

    STUN_MI_ATTR stMI;
    stMI.usType = STUN_ATTR_MESSAGE_INTEGRITY;
    stMI.usLength = STUN_MI_VALUE_LEN;

    if (STUN_AddAttribute(pucMsg, &stUserName, STUN_MAX_MSG_LEN) == 0) {
        pcFailure = "STUN_AddAttribute failed";
    } else if (STUN_CreateMsgIntegrity(pucMsg, pstNode->aucPassword, stMI.aucDigest) == 0) {
        pcFailure = "STUN_CreateMsgIntegrity failed";
    } else if (STUN_AddAttribute(pucMsg, &stMI, STUN_MAX_MSG_LEN) == 0) {
        pcFailure = "STUN_AddAttribute failed";
    }
    if (pcFailure == nullptr) {
        return 1;
    }
    STUN_LOG_ERROR(pcFailure);
    return 0;
}
