/* Building, walking and reading STUN messages in either wire order. */
#include <cstring>

#include "codec/stun_codec.h"
#include "module/stun_context.h"
#include "platform/zam.h"

// Converts messages between the buffer form, whose header is held low byte first, and the wire
// form, whose order and framing can differ per message. A message is built by starting its header,
// appending attribute records that are converted in place, and encoding the header last. On
// receipt the header is decoded first and the order, framing and byte count go into a
// STUN_MSG_INFO, which the attribute walk then consults at each step. Without that record,
// attributes are read in the order that gSTUN_ulNetworkOrder holds at the time.
void STUN_PutNetShort(uint16_t usValue, uint8_t *pucDest)
{
    if (pucDest == nullptr) {
        return;
    }
    pucDest[0] = static_cast<uint8_t>(usValue >> 8);
    pucDest[1] = static_cast<uint8_t>(usValue);
}

void STUN_PutNetLong(uint32_t ulValue, uint8_t *pucDest)
{
    if (pucDest == nullptr) {
        return;
    }
    pucDest[0] = static_cast<uint8_t>(ulValue >> 24);
    pucDest[1] = static_cast<uint8_t>(ulValue >> 16);
    pucDest[2] = static_cast<uint8_t>(ulValue >> 8);
    pucDest[3] = static_cast<uint8_t>(ulValue);
}

/* A number in the given wire order: 1 most significant byte first, 0
 * least significant byte first. */
static void STUN_PutShort(uint16_t usValue, uint8_t *pucDest, uint32_t ulOrder)
{
    if (ulOrder == 1) {
        STUN_PutNetShort(usValue, pucDest);
        return;
    }
    // Shifts pick out the bytes by value, so the result is the same on hosts of either byte order.
    pucDest[0] = static_cast<uint8_t>(usValue);
    pucDest[1] = static_cast<uint8_t>(usValue >> 8);
}

static void STUN_PutLong(uint32_t ulValue, uint8_t *pucDest, uint32_t ulOrder)
{
    if (ulOrder == 1) {
        STUN_PutNetLong(ulValue, pucDest);
        return;
    }
    pucDest[0] = static_cast<uint8_t>(ulValue);
    pucDest[1] = static_cast<uint8_t>(ulValue >> 8);
    pucDest[2] = static_cast<uint8_t>(ulValue >> 16);
    pucDest[3] = static_cast<uint8_t>(ulValue >> 24);
}

/* Host-order number of a record field, as the caller wrote it. */
static uint16_t STUN_HostShort(const uint8_t *p)
{
    uint16_t v;
    // A copy instead of a pointer cast, since a record field need not be aligned for its type.
    std::memcpy(&v, p, sizeof v);
    return v;
}

static uint32_t STUN_HostLong(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

uint16_t STUN_DecodeShort(const uint8_t *pucSrc, uint32_t ulOrder)
{
    if (ulOrder == 1) {
        return static_cast<uint16_t>((pucSrc[0] << 8) | pucSrc[1]);
    }
    return static_cast<uint16_t>(pucSrc[0] | (pucSrc[1] << 8));
}

uint32_t STUN_DecodeLong(const uint8_t *pucSrc, uint32_t ulOrder)
{
    if (ulOrder == 1) {
        // The widening comes before the shift: a byte promotes to int, and 0x80 shifted left by 24
        // would not fit a signed int.
        return (static_cast<uint32_t>(pucSrc[0]) << 24) | (static_cast<uint32_t>(pucSrc[1]) << 16) |
               (static_cast<uint32_t>(pucSrc[2]) << 8) | pucSrc[3];
    }
    return pucSrc[0] | (static_cast<uint32_t>(pucSrc[1]) << 8) |
           (static_cast<uint32_t>(pucSrc[2]) << 16) | (static_cast<uint32_t>(pucSrc[3]) << 24);
}

uint16_t STUN_GetMsgType(const uint8_t *pucMsg)
{
    // The order is fixed at 0 whatever the wire uses, so this reads correctly only after a
    // received header was decoded and before a built one is encoded for order 1 or the standard
    // framing.
    return STUN_DecodeShort(pucMsg, 0);
}

uint16_t STUN_GetMsgLength(const uint8_t *pucMsg)
{
    return STUN_DecodeShort(pucMsg + 2, 0);
}

void STUN_SetMsgType(uint8_t *pucMsg, uint16_t usType)
{
    pucMsg[0] = static_cast<uint8_t>(usType);
    pucMsg[1] = static_cast<uint8_t>(usType >> 8);
}

void STUN_SetMsgLength(uint8_t *pucMsg, uint16_t usLength)
{
    pucMsg[2] = static_cast<uint8_t>(usLength);
    pucMsg[3] = static_cast<uint8_t>(usLength >> 8);
}

void STUN_InitMsgHeader(uint8_t *pucMsg, uint16_t usType, const uint8_t *pucTid)
{
    STUN_SetMsgType(pucMsg, usType);
    // An empty message already has length 20, which is also the offset where the next attribute is
    // written.
    STUN_SetMsgLength(pucMsg, STUN_MSG_HEADER_LEN);
    std::memcpy(pucMsg + 4, pucTid, STUN_TID_LEN);
}

uint32_t STUN_MsgOrder(const STUN_MSG_INFO *pstInfo)
{
    // A received message keeps the order recorded at receipt, so a later switch of the setting
    // does not change how it is read.
    return pstInfo != nullptr ? pstInfo->ulWireOrder : gSTUN_ulNetworkOrder.load();
}

uint16_t STUN_AttrType(const uint8_t *pucAttr, const STUN_MSG_INFO *pstInfo)
{
    return STUN_DecodeShort(pucAttr, STUN_MsgOrder(pstInfo));
}

uint16_t STUN_AttrLength(const uint8_t *pucAttr, const STUN_MSG_INFO *pstInfo)
{
    return STUN_DecodeShort(pucAttr + 2, STUN_MsgOrder(pstInfo));
}

// Reads 12 bytes from pucAttr without looking at the length, so the caller first makes sure that
// the value has at least 8, as STUN_ReadAddressAttr does.
void STUN_DecodeAddressAttr(const uint8_t *pucAttr, const STUN_MSG_INFO *pstInfo,
                            STUN_ADDRESS_ATTR *pstOut)
{
    uint32_t ulOrder = STUN_MsgOrder(pstInfo);
    pstOut->usType = STUN_DecodeShort(pucAttr, ulOrder);
    pstOut->usLength = STUN_DecodeShort(pucAttr + 2, ulOrder);
    pstOut->ucReserved = pucAttr[4];
    pstOut->ucFamily = pucAttr[5];
    pstOut->usPort = STUN_DecodeShort(pucAttr + 6, ulOrder);
    uint32_t ulAddress;
    // The four address bytes keep their memory layout, whatever the wire order; only the port is a
    // number to convert.
    std::memcpy(&ulAddress, pucAttr + 8, sizeof ulAddress);
    pstOut->ulAddress = ulAddress;
}

uint32_t STUN_AddAttribute(uint8_t *pucMsg, void *pvAttr, uint16_t usCapacity)
{
    return STUN_AddAttributeInOrder(pucMsg, pvAttr, usCapacity, gSTUN_ulNetworkOrder.load());
}

uint32_t STUN_AddAttributeInOrder(uint8_t *pucMsg, void *pvAttr, uint16_t usCapacity,
                                  uint32_t ulOrder)
{
    uint8_t *pucAttr = static_cast<uint8_t *>(pvAttr);
    uint32_t ulMsgLen = STUN_GetMsgLength(pucMsg);
    // Type and value length are taken as host numbers before anything is converted, because the
    // record's own header is overwritten further down.
    uint16_t usType = STUN_HostShort(pucAttr);
    uint32_t ulValueLen = STUN_HostShort(pucAttr + 2);

    /* Every number in the given order, written byte by byte in both
     * orders, so the bytes do not depend on the host's own order. */
    uint8_t *pucValue = pucAttr + 4;
    switch (usType) {
    case STUN_ATTR_MAPPED_ADDRESS:
    case STUN_ATTR_RESPONSE_ADDRESS:
    case STUN_ATTR_SOURCE_ADDRESS:
    case STUN_ATTR_CHANGED_ADDRESS:
        // Offset 2 of the value is the port. The address after it is already in network order and
        // stays as it is.
        STUN_PutShort(STUN_HostShort(pucValue + 2), pucValue + 2, ulOrder);
        break;
    case STUN_ATTR_RESPONSE_PORT:
        STUN_PutShort(STUN_HostShort(pucValue), pucValue, ulOrder);
        break;
    case STUN_ATTR_CHANGE_REQUEST:
    case STUN_ATTR_USERNAME:
        // The host value is read in full before the call writes over the same four bytes, which
        // makes the in-place conversion work.
        STUN_PutLong(STUN_HostLong(pucValue), pucValue, ulOrder);
        break;
    case STUN_ATTR_ERROR_CODE:
        STUN_PutLong(STUN_HostLong(pucValue + 4), pucValue + 4, ulOrder);
        STUN_PutShort(STUN_HostShort(pucValue), pucValue, ulOrder);
        STUN_PutShort(STUN_HostShort(pucValue + 2), pucValue + 2, ulOrder);
        break;
    case STUN_ATTR_PASSWORD:
    // These values are plain bytes with no number in them, so no order applies.
    case STUN_ATTR_MESSAGE_INTEGRITY:
        break;
    default:
        if (ulOrder == 1) {
            ZAM_Log(ZAM_LOG_ERROR, "STUN_AddAttribute", "invalid attribute type", __LINE__);
        }
        // An unlisted type is still appended, with its value bytes as the caller gave them.
        break;
    }
    STUN_PutShort(usType, pucAttr, ulOrder);
    STUN_PutShort(static_cast<uint16_t>(ulValueLen), pucAttr + 2, ulOrder);

    // The sum is taken in 32 bits, so it cannot wrap. A 20-byte message plus a 4-byte value gives
    // 28, which fits a capacity of exactly 28. On a refusal the message is unchanged, but the
    // record has already been converted and cannot be passed in again as host numbers.
    if (ulMsgLen + 4 + ulValueLen > usCapacity) {
        return 0;
    }
    std::memcpy(pucMsg + ulMsgLen, pucAttr, 4 + ulValueLen);
    // The new length is at most usCapacity, a 16-bit number, so the cast loses nothing.
    STUN_SetMsgLength(pucMsg, static_cast<uint16_t>(ulMsgLen + 4 + ulValueLen));
    return 1;
}

/* End of what may be read: the header's length, and for a received message
 * no further than the bytes that arrived. */
static uint32_t STUN_WalkLimit(const uint8_t *pucMsg, const STUN_MSG_INFO *pstInfo)
{
    uint32_t ulLimit = STUN_GetMsgLength(pucMsg);
    // With a header that claims 100 bytes and 60 received, the walk ends at 60; with more received
    // than claimed, the header's length wins.
    if (pstInfo != nullptr && pstInfo->ulBytes < ulLimit) {
        ulLimit = pstInfo->ulBytes;
    }
    return ulLimit;
}

/* The attribute at ulOffset when it lies whole within the limit, else null.
 * A truncated attribute ends the walk: no reader ever sees half a value. */
static uint8_t *STUN_AttrAt(uint8_t *pucMsg, uint32_t ulOffset, uint32_t ulLimit,
                            const STUN_MSG_INFO *pstInfo)
{
    // The four header bytes must lie within the limit before the length in them may be read.
    if (ulOffset + 4 > ulLimit) {
        return nullptr;
    }
    uint32_t ulValueLen = STUN_AttrLength(pucMsg + ulOffset, pstInfo);
    if (ulOffset + 4 + ulValueLen > ulLimit) {
        return nullptr;
    }
    return pucMsg + ulOffset;
}

/* Bytes an attribute's value takes: the standard framing pads every value
 * to a multiple of four, the dialect does not pad. */
static uint32_t STUN_ValueSpan(const uint8_t *pucAttr, const STUN_MSG_INFO *pstInfo)
{
    uint32_t ulValueLen = STUN_AttrLength(pucAttr, pstInfo);
    if (pstInfo != nullptr && pstInfo->ulFraming == STUN_FRAMING_STANDARD) {
        // Rounds up to the next multiple of four: 5 becomes 8, while 0 and 8 stay. Only the step
        // to the next attribute uses this; STUN_AttrLength still reports the unpadded 5.
        ulValueLen = (ulValueLen + 3u) & ~3u;
    }
    return ulValueLen;
}

uint8_t *STUN_GetNextAttribute(uint8_t *pucMsg, uint8_t *pucCurrent, const STUN_MSG_INFO *pstInfo)
{
    uint32_t ulLimit = STUN_WalkLimit(pucMsg, pstInfo);
    uint32_t ulOffset = STUN_MSG_HEADER_LEN;
    if (pucCurrent != nullptr) {
        // pucCurrent must point into this same buffer, at an attribute the walk returned. Each
        // step moves at least four bytes on, even over an empty value, so the walk comes to an
        // end.
        ulOffset = static_cast<uint32_t>(pucCurrent - pucMsg) + 4 +
                   STUN_ValueSpan(pucCurrent, pstInfo);
    }
    return STUN_AttrAt(pucMsg, ulOffset, ulLimit, pstInfo);
}

uint8_t *STUN_FindAttribute(uint8_t *pucMsg, uint16_t usType, const STUN_MSG_INFO *pstInfo)
{
    for (uint8_t *pucAttr = STUN_GetNextAttribute(pucMsg, nullptr, pstInfo); pucAttr != nullptr;
         pucAttr = STUN_GetNextAttribute(pucMsg, pucAttr, pstInfo)) {
        if (STUN_AttrType(pucAttr, pstInfo) == usType) {
            return pucAttr;
        }
    }
    return nullptr;
}

/* Attributes below 0x8000 that a reader must understand: those of the
 * dialect, of classic STUN and of the standard framings that an answer to
 * a Binding Request may carry. */
static bool STUN_KnownRequiredAttr(uint16_t usType)
{
    return (usType >= STUN_ATTR_MAPPED_ADDRESS && usType <= STUN_ATTR_REFLECTED_FROM) ||
           usType == STUN_ATTR_REALM || usType == STUN_ATTR_NONCE ||
           (usType >= STUN_ATTR_INTEGRITY_SHA256 && usType <= STUN_ATTR_USERHASH) ||
           usType == STUN_ATTR_XOR_MAPPED_ADDRESS || usType == STUN_ATTR_PADDING ||
           usType == STUN_ATTR_RESPONSE_PORT;
}

static bool STUN_IsAddressAttr(uint16_t usType)
{
    return usType == STUN_ATTR_MAPPED_ADDRESS || usType == STUN_ATTR_RESPONSE_ADDRESS ||
           usType == STUN_ATTR_SOURCE_ADDRESS || usType == STUN_ATTR_CHANGED_ADDRESS ||
           usType == STUN_ATTR_REFLECTED_FROM || usType == STUN_ATTR_XOR_MAPPED_ADDRESS ||
           usType == STUN_ATTR_XOR_MAPPED_OLD || usType == STUN_ATTR_RESPONSE_ORIGIN ||
           usType == STUN_ATTR_OTHER_ADDRESS;
}

bool STUN_WellFormedAnswer(uint8_t *pucMsg, const STUN_MSG_INFO *pstInfo)
{
    const uint32_t ulEnd = pstInfo->ulBytes;
    if (ulEnd < STUN_MSG_HEADER_LEN || STUN_GetMsgLength(pucMsg) != ulEnd) {
        return false;
    }
    uint32_t ulOffset = STUN_MSG_HEADER_LEN;
    while (ulOffset < ulEnd) {
        uint8_t *pucAttr = STUN_AttrAt(pucMsg, ulOffset, ulEnd, pstInfo);
        if (pucAttr == nullptr) {
            return false;
        }
        uint16_t usType = STUN_AttrType(pucAttr, pstInfo);
        uint16_t usLength = STUN_AttrLength(pucAttr, pstInfo);
        if (usType < 0x8000u && !STUN_KnownRequiredAttr(usType)) {
            return false;
        }
        /* Family 1 or 2, as the value's second byte says in either order. */
        if (STUN_IsAddressAttr(usType) && (usLength < 4 || (pucAttr[5] != 1 && pucAttr[5] != 2))) {
            return false;
        }
        ulOffset += 4 + STUN_ValueSpan(pucAttr, pstInfo);
    }
    /* Padding past the end leaves the walk beyond it. */
    return ulOffset == ulEnd;
}

// Call it once per message: in order 1 it swaps the header bytes, and a second call would swap
// them back. The returned order is for the caller to record, so that the attributes are read in
// the same one.
uint32_t STUN_DecodeReceivedHeader(uint8_t *pucMsg)
{
    uint32_t ulOrder = gSTUN_ulNetworkOrder.load();
    uint16_t usType = STUN_DecodeShort(pucMsg, ulOrder);
    uint16_t usLength = STUN_DecodeShort(pucMsg + 2, ulOrder);
    STUN_SetMsgType(pucMsg, usType);
    STUN_SetMsgLength(pucMsg, usLength);
    return ulOrder;
}

void STUN_DecodeReceivedDatagram(uint8_t *pucMsg, uint32_t ulCount, STUN_MSG_INFO *pstInfo)
{
    pstInfo->ulBytes = ulCount;
    pstInfo->ulFraming = STUN_FRAMING_DIALECT;
    /* The size tells the framings apart: the dialect's length is the whole
     * datagram, the standard one's is 20 less, always in network order,
     * a multiple of four, and the type's two top bits are zero. */
    uint32_t ulOrder = gSTUN_ulNetworkOrder.load();
    // The dialect is tried first, in the order in force. Take a standard datagram of 28 bytes with
    // length bytes 00 08: order 1 reads 8 and order 0 reads 2048, neither of them 28, so the
    // standard test follows, where 8 + 20 = 28 matches.
    if (STUN_DecodeShort(pucMsg + 2, ulOrder) != ulCount) {
        uint16_t usType = STUN_DecodeShort(pucMsg, 1);
        uint32_t ulLength = STUN_DecodeShort(pucMsg + 2, 1);
        if (ulLength + STUN_MSG_HEADER_LEN == ulCount && (ulLength & 3u) == 0 &&
            (usType & 0xC000u) == 0) {
            STUN_SetMsgType(pucMsg, usType);
            // Stored with the header counted, 28 in that example, so the walk needs no case of its
            // own for the standard framing's length.
            STUN_SetMsgLength(pucMsg, static_cast<uint16_t>(ulCount));
            pstInfo->ulWireOrder = 1;
            pstInfo->ulFraming = STUN_FRAMING_STANDARD;
            return;
        }
    }
    // Also reached when neither framing's length fits the byte count; the message is then read as
    // dialect, with ulBytes still bounding the walk.
    pstInfo->ulWireOrder = STUN_DecodeReceivedHeader(pucMsg);
}

uint16_t STUN_EncodeHeaderForWire(uint8_t *pucMsg, uint32_t ulFraming)
{
    return STUN_EncodeHeaderInOrder(pucMsg, ulFraming, gSTUN_ulNetworkOrder.load());
}

uint16_t STUN_EncodeHeaderInOrder(uint8_t *pucMsg, uint32_t ulFraming, uint32_t ulOrder)
{
    // Read before the rewrite, since the header may no longer be low byte first afterwards. The
    // result counts the header in both framings: a message of 28 returns 28 although the standard
    // header then says 8.
    uint16_t usLength = STUN_GetMsgLength(pucMsg);
    if (ulFraming == STUN_FRAMING_STANDARD) {
        /* Standard STUN counts the attributes only and knows one order. */
        STUN_PutNetShort(STUN_GetMsgType(pucMsg), pucMsg);
        STUN_PutNetShort(static_cast<uint16_t>(usLength - STUN_MSG_HEADER_LEN), pucMsg + 2);
    } else if (ulOrder == 1) {
        STUN_PutNetShort(STUN_GetMsgType(pucMsg), pucMsg);
        // Order 0 has no branch, because the buffer already holds type and length low byte first.
        STUN_PutNetShort(usLength, pucMsg + 2);
    }
    return usLength;
}

uint32_t STUN_ServerFraming(void)
{
    // Any stored value other than the standard one counts as the dialect, so callers only ever see
    // these two.
    return gSTUN_ulServerFraming.load() == STUN_FRAMING_STANDARD ? STUN_FRAMING_STANDARD
                                                                   : STUN_FRAMING_DIALECT;
}
