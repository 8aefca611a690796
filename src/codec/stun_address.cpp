/* Reading the addresses an answer carries, in either framing: the public
 * address (plain or XOR-ed) and the server's address for further tests. */
#include <cstring>

#include "codec/stun_codec.h"

#define STUN_ADDRESS_VALUE_LEN  8u
#define STUN_FAMILY_IPV4        1u

bool STUN_ReadAddressAttr(uint8_t *pucMsg, const STUN_MSG_INFO *pstInfo, uint16_t usType,
                          STUN_ADDRESS_ATTR *pstOut)
{
    uint8_t *pucAttr = STUN_FindAttribute(pucMsg, usType, pstInfo);
    if (pucAttr == nullptr || STUN_AttrLength(pucAttr, pstInfo) < STUN_ADDRESS_VALUE_LEN) {
        return false;
    }
    /* An address of a family this library cannot use is as if absent. */
    STUN_ADDRESS_ATTR stAttr;
    STUN_DecodeAddressAttr(pucAttr, pstInfo, &stAttr);
    if (stAttr.ucFamily != STUN_FAMILY_IPV4) {
        return false;
    }
    *pstOut = stAttr;
    return true;
}

static bool STUN_IsStandard(const STUN_MSG_INFO *pstInfo)
{
    return pstInfo != nullptr && pstInfo->ulFraming == STUN_FRAMING_STANDARD;
}

/* XOR-MAPPED-ADDRESS under either of its type numbers. The key is the
 * first four bytes of the transaction ID: the magic cookie when the request
 * carried it, as RFC 5389 has it, and what the drafts before it used. */
static bool STUN_ReadXorMapped(uint8_t *pucMsg, const STUN_MSG_INFO *pstInfo,
                               STUN_ADDRESS_ATTR *pstOut)
{
    STUN_ADDRESS_ATTR stAttr;
    if (!STUN_ReadAddressAttr(pucMsg, pstInfo, STUN_ATTR_XOR_MAPPED_ADDRESS, &stAttr) &&
        !STUN_ReadAddressAttr(pucMsg, pstInfo, STUN_ATTR_XOR_MAPPED_OLD, &stAttr)) {
        return false;
    }
    const uint8_t *pucKey = pucMsg + 4;
    stAttr.usPort = static_cast<uint16_t>(stAttr.usPort ^ ((pucKey[0] << 8) | pucKey[1]));
    uint8_t aucAddress[4];
    std::memcpy(aucAddress, &stAttr.ulAddress, sizeof aucAddress);
    for (uint32_t i = 0; i < 4; ++i) {
        aucAddress[i] = static_cast<uint8_t>(aucAddress[i] ^ pucKey[i]);
    }
    std::memcpy(&stAttr.ulAddress, aucAddress, sizeof aucAddress);
    stAttr.usType = STUN_ATTR_MAPPED_ADDRESS;
    *pstOut = stAttr;
    return true;
}

bool STUN_ReadMappedAddress(uint8_t *pucMsg, const STUN_MSG_INFO *pstInfo,
                            STUN_ADDRESS_ATTR *pstOut)
{
    /* A NAT that rewrites addresses it finds in payloads spoils the plain
     * one; the XOR-ed one passes it untouched. */
    if (STUN_IsStandard(pstInfo) && STUN_ReadXorMapped(pucMsg, pstInfo, pstOut)) {
        return true;
    }
    return STUN_ReadAddressAttr(pucMsg, pstInfo, STUN_ATTR_MAPPED_ADDRESS, pstOut);
}

bool STUN_ReadChangedAddress(uint8_t *pucMsg, const STUN_MSG_INFO *pstInfo,
                             STUN_ADDRESS_ATTR *pstOut)
{
    if (STUN_ReadAddressAttr(pucMsg, pstInfo, STUN_ATTR_CHANGED_ADDRESS, pstOut)) {
        return true;
    }
    if (STUN_IsStandard(pstInfo) &&
        STUN_ReadAddressAttr(pucMsg, pstInfo, STUN_ATTR_OTHER_ADDRESS, pstOut)) {
        pstOut->usType = STUN_ATTR_CHANGED_ADDRESS;
        return true;
    }
    return false;
}
