/* The STUN message as the library writes and reads it.
 *
 * Header (20 bytes). In a buffer, type and length are held low byte first;
 * on the wire they follow the wire order. The length counts the header.
 *
 *    0                   1                   2                   3
 *   +-------------------------------+-------------------------------+
 *   |         message type          |  message length (header incl) |
 *   +-------------------------------+-------------------------------+
 *   |                 transaction ID (16 bytes, never converted)    |
 *   +---------------------------------------------------------------+
 *
 * Attribute: type (2), value length (2, header not counted), value; no
 * padding. Numbers (types, lengths, ports, CHANGE-REQUEST, USERNAME, the
 * ERROR-CODE fields) travel in the wire order gSTUN_ulNetworkOrder selects:
 * 1 most significant byte first, 0 least significant byte first.
 *
 * Address value (types 1, 2, 4, 5):
 *   +--------+--------+-----------------+
 *   | 0 rsvd | 1 fam  |   port (number) |   address: 4 bytes, network order
 *   +--------+--------+-----------------+
 *
 * ERROR-CODE value: code (2), sub-code (2), a further 32-bit number (4).
 */
#ifndef STUN_CODEC_H
#define STUN_CODEC_H

#include <cstdint>

#include "module/stun_types.h"

/* Appends one attribute record (numbers given as host numbers), encoding it
 * in place in the order in force. capacity: the largest length the message
 * may reach. 1 when appended, 0 when it does not fit. */
uint32_t STUN_AddAttribute(uint8_t *pucMsg, void *pvAttr, uint16_t usCapacity);
/* The same in the order given: a message built without the table lock
 * takes the order once, so that an order switch meanwhile cannot leave it
 * half in one order and half in the other. */
uint32_t STUN_AddAttributeInOrder(uint8_t *pucMsg, void *pvAttr, uint16_t usCapacity,
                                  uint32_t ulOrder);

/* First attribute of usType, or null. pstInfo describes a received message
 * (its wire order and byte count); null reads a built message in the order
 * in force. An attribute is only ever returned whole within the message. */
uint8_t *STUN_FindAttribute(uint8_t *pucMsg, uint16_t usType, const STUN_MSG_INFO *pstInfo);

/* The attribute after pucCurrent (the first when pucCurrent is null), or
 * null at the end of the message. */
uint8_t *STUN_GetNextAttribute(uint8_t *pucMsg, uint8_t *pucCurrent,
                               const STUN_MSG_INFO *pstInfo);

/* Write most significant byte first; nothing for a null destination. */
void STUN_PutNetShort(uint16_t usValue, uint8_t *pucDest);
void STUN_PutNetLong(uint32_t ulValue, uint8_t *pucDest);

/* Read a number of an attribute in the given wire order (1 or 0). */
uint16_t STUN_DecodeShort(const uint8_t *pucSrc, uint32_t ulOrder);
uint32_t STUN_DecodeLong(const uint8_t *pucSrc, uint32_t ulOrder);

/* The order a message is read in: the recorded one, or the one in force. */
uint32_t STUN_MsgOrder(const STUN_MSG_INFO *pstInfo);

/* Attribute fields of an attribute returned by the walks, decoded. */
uint16_t STUN_AttrType(const uint8_t *pucAttr, const STUN_MSG_INFO *pstInfo);
uint16_t STUN_AttrLength(const uint8_t *pucAttr, const STUN_MSG_INFO *pstInfo);
/* A whole address attribute decoded into host numbers (address unchanged). */
void STUN_DecodeAddressAttr(const uint8_t *pucAttr, const STUN_MSG_INFO *pstInfo,
                            STUN_ADDRESS_ATTR *pstOut);

/* Header fields as held in a buffer (low byte first). */
uint16_t STUN_GetMsgType(const uint8_t *pucMsg);
uint16_t STUN_GetMsgLength(const uint8_t *pucMsg);
void     STUN_SetMsgType(uint8_t *pucMsg, uint16_t usType);
void     STUN_SetMsgLength(uint8_t *pucMsg, uint16_t usLength);
/* Starts a message: type, length 20, transaction ID. */
void     STUN_InitMsgHeader(uint8_t *pucMsg, uint16_t usType, const uint8_t *pucTid);

/* Whether a received answer is whole by the rules: its header's length is
 * the datagram's, its attributes fill it exactly, it holds no unknown
 * attribute a reader must understand, and its addresses are of a family
 * that exists. Anything else is dropped unread. */
bool     STUN_WellFormedAnswer(uint8_t *pucMsg, const STUN_MSG_INFO *pstInfo);
/* Receipt: decodes the header's type and length from the order in force,
 * stores them back low byte first and returns that order. */
uint32_t STUN_DecodeReceivedHeader(uint8_t *pucMsg);
/* Receipt of a datagram of ulCount bytes: finds its framing, decodes the
 * header (the standard framing's length becomes the dialect's, header
 * included) and fills how the message is to be read. */
void     STUN_DecodeReceivedDatagram(uint8_t *pucMsg, uint32_t ulCount, STUN_MSG_INFO *pstInfo);
/* Transmission: rewrites the header for the wire, in place, in the given
 * framing (the dialect's in the order in force), and returns the length
 * read before the rewrite: the bytes to send. */
uint16_t STUN_EncodeHeaderForWire(uint8_t *pucMsg, uint32_t ulFraming);
/* The same in the dialect's order given. */
uint16_t STUN_EncodeHeaderInOrder(uint8_t *pucMsg, uint32_t ulFraming, uint32_t ulOrder);
/* The framing of what goes to the server: the dialect until its answers
 * showed otherwise. */
uint32_t STUN_ServerFraming(void);

/* The public address an answer reports: XOR-MAPPED-ADDRESS where a server
 * of the standard framing gives one, else MAPPED-ADDRESS. False when the
 * answer holds neither with a whole IPv4 value. */
bool     STUN_ReadMappedAddress(uint8_t *pucMsg, const STUN_MSG_INFO *pstInfo,
                                STUN_ADDRESS_ATTR *pstOut);
/* The server's address for the further tests: CHANGED-ADDRESS, or where
 * that is missing in the standard framing, OTHER-ADDRESS. */
bool     STUN_ReadChangedAddress(uint8_t *pucMsg, const STUN_MSG_INFO *pstInfo,
                                 STUN_ADDRESS_ATTR *pstOut);
/* The address attribute of usType, decoded; false when the message holds
 * none with a whole address value. */
bool     STUN_ReadAddressAttr(uint8_t *pucMsg, const STUN_MSG_INFO *pstInfo, uint16_t usType,
                              STUN_ADDRESS_ATTR *pstOut);

#endif /* STUN_CODEC_H */
