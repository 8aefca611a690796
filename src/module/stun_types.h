/* Records and constants shared by every part of the library. */
#ifndef STUN_TYPES_H
#define STUN_TYPES_H

#include <cstddef>
#include <cstdint>

#include "platform/zam.h"
#include "platform/zam_thread_safety.h"
#include "stunc.h"

#define STUN_FSM_SIZE            100u
#define STUN_INVALID_INDEX       0xFFFFu
#define STUN_NODE_VACANT         255u
#define STUN_NODE_ANSWERED       85u
#define STUN_EXT_ADDR_REQ_MAX    10u
#define STUN_PKT_BUFF_SIZE       1024u
#define STUN_MAX_MSG_LEN         512u
#define STUN_MSG_HEADER_LEN      20u
#define STUN_TID_LEN             16u
#define STUN_PASSWORD_LEN        20u
#define STUN_NO_USER_NAME        0xFFFFFFFFu
#define STUN_NO_PORT             0xFFFFu
#define STUN_UNKNOWN_IP          0xFFFFFFFFu
#define STUN_NO_CHAIN            0xFFFFFFFFu
/* Transmissions a request may make besides its five: one after a switch of
 * the wire order, one after fresh credentials. */
#define STUN_EXTRA_ORDER_SWITCH  0x01u
#define STUN_EXTRA_CREDENTIALS   0x02u
/* IDs of earlier transmissions a mapped-address request still accepts an
 * answer for: five transmissions and the two extra ones, less the current. */
#define STUN_EARLIER_ID_MAX      6u

/* Ports with fixed roles. */
#define STUN_MAIN_PORT           3478u
#define STUN_BINDING_TIME_PORT   3479u
#define STUN_PROBE_PORT          3480u

/* Message types. */
#define STUN_BINDING_REQUEST          0x0001u
#define STUN_BINDING_RESPONSE         0x0101u
#define STUN_BINDING_ERROR_RESPONSE   0x0111u
#define STUN_SHARED_SECRET_REQUEST    0x0002u

/* Attribute types. */
#define STUN_ATTR_MAPPED_ADDRESS      1u
#define STUN_ATTR_RESPONSE_ADDRESS    2u
#define STUN_ATTR_CHANGE_REQUEST      3u
#define STUN_ATTR_SOURCE_ADDRESS      4u
#define STUN_ATTR_CHANGED_ADDRESS     5u
#define STUN_ATTR_USERNAME            6u
#define STUN_ATTR_PASSWORD            7u
#define STUN_ATTR_MESSAGE_INTEGRITY   8u
#define STUN_ATTR_ERROR_CODE          9u
#define STUN_ATTR_REFLECTED_FROM      0x000Bu
/* Known in an answer, never read from it. */
#define STUN_ATTR_REALM               0x0014u
#define STUN_ATTR_NONCE               0x0015u
#define STUN_ATTR_INTEGRITY_SHA256    0x001Cu
#define STUN_ATTR_USERHASH            0x001Eu
#define STUN_ATTR_PADDING             0x0026u
/* Read from servers of the standard framing only. */
#define STUN_ATTR_XOR_MAPPED_ADDRESS  0x0020u
#define STUN_ATTR_RESPONSE_PORT       0x0027u
#define STUN_ATTR_XOR_MAPPED_OLD      0x8020u   /* before the RFC gave it 0x0020 */
#define STUN_ATTR_RESPONSE_ORIGIN     0x802Bu
#define STUN_ATTR_OTHER_ADDRESS       0x802Cu

/* The RFC 5389 magic cookie: the first four bytes of a transaction ID that
 * current servers require. */
#define STUN_MAGIC_COOKIE             0x2112A442u

/* Framing of a message: whether its length counts the 20-byte header (the
 * library's own dialect) or its attributes only (RFC 3489 and RFC 5389).
 * A server's framing is unknown until it has answered. */
#define STUN_FRAMING_DIALECT          0u
#define STUN_FRAMING_STANDARD         1u
#define STUN_FRAMING_UNKNOWN          255u

/* What kind of server answered Test I. */
#define STUN_SERVER_UNKNOWN           0u
#define STUN_SERVER_DIALECT           1u
#define STUN_SERVER_RFC3489           2u
#define STUN_SERVER_RFC5389           3u   /* RFC 5389 with RFC 5780's attributes */
#define STUN_SERVER_ONE_ADDRESS       4u   /* names no second address */

/* Where the classification stands (gSTUN_ulNatTypeStatus). */
#define STUN_NAT_STATUS_IDLE          0u   /* no server set yet */
#define STUN_NAT_STATUS_RUNNING       1u
#define STUN_NAT_STATUS_DECIDED       2u   /* gSTUN_ulNatType holds the type */
#define STUN_NAT_STATUS_NO_TYPE       3u   /* ended without a type; reason in gSTUN_ulNatTypeReason */

/* Request kinds carried by a node. */
#define STUN_KIND_EXTERNAL_IP         1u
#define STUN_KIND_NAT_TYPE            11u
#define STUN_KIND_BINDING_TIME        12u
/* Notifications only: a STUN_Initialize that failed, and a change of the
 * main port's public mapping. */
#define STUN_KIND_START               13u
#define STUN_KIND_MAPPING             14u

/* Node states; the owning procedure gives them their meaning. */
#define STUN_STATE_FIND_EXTERNAL_IP        0u
#define STUN_STATE_FIND_NAT_TEST_ONE       2u
#define STUN_STATE_FIND_NAT_TEST_TWO_OPEN  3u
#define STUN_STATE_FIND_NAT_TEST_TWO_NAT   4u
#define STUN_STATE_FIND_NAT_CHANGED_ADDR   5u
#define STUN_STATE_FIND_NAT_TEST_THREE     6u
#define STUN_STATE_FIND_BINDING_TIME_ONE   12u
#define STUN_STATE_FIND_BINDING_TIME_TWO   14u
#define STUN_STATE_SHARED_SECRET           21u

/* A request's counter after its fifth transmission: an expiry that finds it
 * declares the final timeout. */
#define STUN_FINAL_STATUS        16u
/* The one kind of per-transaction timer. */
#define STUN_TIMER_KIND_RETRANSMIT 1u

/* Codes reported to the application. */
#define STUN_APP_ERR_NO_ANSWER       17u
#define STUN_APP_ERR_LOCAL_FAILURE   18u
#define STUN_APP_ERR_UNMATCHED       19u
#define STUN_APP_ERR_SERVER_FAILURE  23u
/* The server names no second address: no NAT type can be tested. */
#define STUN_APP_ERR_CANNOT_TEST     24u
/* The main port's public address or port changed; the new one is in force. */
#define STUN_APP_ERR_MAPPING_CHANGED 25u
/* An answer came from an address other than the one its test was sent to
 * or names in CHANGED-ADDRESS: the server cannot test the NAT. */
#define STUN_APP_ERR_WRONG_SOURCE    26u

#pragma pack(push, 1)

/* Message header as held in a buffer: type and length low byte first; the
 * length counts the whole message, header included. */
typedef struct STUN_MSG_HEADER {
    uint16_t usType;
    uint16_t usLength;
    uint8_t  aucTransactionId[STUN_TID_LEN];
} STUN_MSG_HEADER;

typedef struct STUN_ATTR_HEADER {
    uint16_t usType;
    uint16_t usLength;
} STUN_ATTR_HEADER;

/* A whole 12-byte address attribute. The address is a byte string (network
 * order) in memory and on the wire; the port a number. */
typedef struct STUN_ADDRESS_ATTR {
    uint16_t usType;
    uint16_t usLength;
    uint8_t  ucReserved;
    uint8_t  ucFamily;
    uint16_t usPort;
    uint32_t ulAddress;
} STUN_ADDRESS_ATTR;

/* A 32-bit number attribute (CHANGE-REQUEST, USERNAME). */
typedef struct STUN_U32_ATTR {
    uint16_t usType;
    uint16_t usLength;
    uint32_t ulValue;
} STUN_U32_ATTR;

/* RESPONSE-PORT: a port and two bytes of padding. */
typedef struct STUN_RESPONSE_PORT_ATTR {
    uint16_t usType;
    uint16_t usLength;
    uint16_t usPort;
    uint16_t usPadding;
} STUN_RESPONSE_PORT_ATTR;

/* The library's own ERROR-CODE layout. */
typedef struct STUN_ERROR_CODE_ATTR {
    uint16_t usType;
    uint16_t usLength;
    uint16_t usErrorCode;
    uint16_t usSubCode;
    uint32_t ulExtra;
} STUN_ERROR_CODE_ATTR;

typedef struct STUN_MI_ATTR {
    uint16_t usType;
    uint16_t usLength;
    uint8_t  aucDigest[20];
} STUN_MI_ATTR;

/* The table lock (module/stun_context.h): every field of a node is
 * guarded by it, so a node reached through any pointer is checked. */
#define STUN_NODE_GUARDED STUN_GUARDED_BY(gSTUN_mtxFSM)
/* An array the table lock guards (a node's, or one beside the table),
 * laid out as the plain array it stands for. Handed to memcpy or memset a
 * plain array decays to a pointer the analysis no longer follows; this one
 * yields its pointer only to a holder of the lock, so the copy is checked
 * like any other write of what it guards. */
template <typename T, size_t N>
struct STUN_LOCKED_ARRAY {
    T a[N];
    operator T *() STUN_REQUIRES(gSTUN_mtxFSM) { return a; }
    operator const T *() const STUN_REQUIRES(gSTUN_mtxFSM) { return a; }
};
static_assert(sizeof(STUN_LOCKED_ARRAY<uint8_t[STUN_TID_LEN], 3>) == 3 * STUN_TID_LEN &&
                  alignof(STUN_LOCKED_ARRAY<uint8_t, 1>) == 1,
              "a locked array is laid out as a plain one");

/* One transaction node. Releasing fills every byte with 0xFF. */
typedef struct STUN_FSM_NODE {
    STUN_LOCKED_ARRAY<uint8_t, STUN_TID_LEN> aucTransactionId STUN_NODE_GUARDED;
    uint16_t          usRequestKind STUN_NODE_GUARDED;
    uint32_t          ulState STUN_NODE_GUARDED;
    uint32_t          ulUserName STUN_NODE_GUARDED;
    STUN_LOCKED_ARRAY<uint8_t, STUN_PASSWORD_LEN> aucPassword STUN_NODE_GUARDED;
    STUN_ADDRESS_ATTR stChangedAddr STUN_NODE_GUARDED;
    STUN_ADDRESS_ATTR stMappedAddr STUN_NODE_GUARDED;
    uint8_t           ucStatus STUN_NODE_GUARDED;
    uint8_t           ucFlags STUN_NODE_GUARDED;
    uint16_t          usFromPort STUN_NODE_GUARDED;
    uint16_t          usProbeInterval STUN_NODE_GUARDED;
    uint16_t          usSavedLength STUN_NODE_GUARDED;
    STUN_LOCKED_ARRAY<uint8_t, STUN_MAX_MSG_LEN> aucSavedRequest STUN_NODE_GUARDED;
    /* Bookkeeping of the transaction beyond its request. */
    /* transmission chain timers are armed for */
    uint32_t          ulChain STUN_NODE_GUARDED;
    /* wire order the saved attributes were built in */
    uint8_t           ucSavedOrder STUN_NODE_GUARDED;
    uint8_t           ucExtraSent STUN_NODE_GUARDED;      /* STUN_EXTRA_* resends already made */
    /* counter kept while waiting for credentials */
    uint8_t           ucParkedStatus STUN_NODE_GUARDED;
    uint8_t           ucMissedRounds STUN_NODE_GUARDED;   /* lifetime rounds unanswered in a row */
    /* earlier transmissions' IDs kept below */
    uint8_t           ucEarlierIdCount STUN_NODE_GUARDED;
    STUN_LOCKED_ARRAY<uint8_t[STUN_TID_LEN], STUN_EARLIER_ID_MAX> aucEarlierIds
        STUN_NODE_GUARDED;
    uint8_t           ucErrorAnswers STUN_NODE_GUARDED;   /* error responses this test drew */
    /* 1: a Test I sent to check the main mapping */
    uint8_t           ucMappingCheck STUN_NODE_GUARDED;
    /* 1: aucEarlierPassword holds a key of this request */
    uint8_t           ucEarlierKeySet STUN_NODE_GUARDED;
    /* the key before a renewal */
    STUN_LOCKED_ARRAY<uint8_t, STUN_PASSWORD_LEN> aucEarlierPassword STUN_NODE_GUARDED;
    /* the classification a NAT test belongs to */
    uint32_t          ulNatRun STUN_NODE_GUARDED;
    uint8_t           ucAnsweredAt STUN_NODE_GUARDED;     /* the counter when the answer came */
    /* a NAT test's first transmission, library ms */
    uint32_t          ulSentAtMs STUN_NODE_GUARDED;
} STUN_FSM_NODE;

/* One pending mapped-address request, 28 bytes. Every table of them is
 * guarded by the table lock, and so is each field. */
typedef struct STUN_EXT_ADDR_REQ {
    uint8_t  aucTransactionId[STUN_TID_LEN] STUN_NODE_GUARDED;
    uint32_t ulAnswered STUN_NODE_GUARDED;
    uint16_t usLocalPort STUN_NODE_GUARDED;
    uint32_t ulMappedIP STUN_NODE_GUARDED;
    uint16_t usMappedPort STUN_NODE_GUARDED;
} STUN_EXT_ADDR_REQ;

typedef struct STUN_EXT_ADDR_RESULT {
    uint8_t             ucKind;
    uint16_t            usStatus;
    uint8_t             ucCount;
    STUN_EXT_ADDR_ENTRY astEntry[STUN_EXT_ADDR_REQ_MAX];
} STUN_EXT_ADDR_RESULT;

/* Configuration message handed from a setting export to its handler. */
typedef struct STUN_CONFIG_MSG {
    uint8_t ucKind;
    union {
        uint32_t ulServerIP;
        uint16_t ausPort[4];
    } u;
} STUN_CONFIG_MSG;

/* A received datagram as handed to the dispatcher. usLength counts the 24
 * bytes of the original record layout plus the datagram; ucWireOrder is the
 * wire order in force when the datagram arrived, which every reader of the
 * message uses. */
typedef struct STUN_SOCKET_MSG {
    uint32_t ulSenderNode;
    uint32_t ulSenderModule;
    uint32_t ulReceiverNode;
    uint32_t ulReceiverModule;
    uint16_t usLength;
    uint32_t ulSrcIP;
    uint16_t usSrcPort;
    uint8_t  ucWireOrder;
    uint8_t  ucFraming;      /* STUN_FRAMING_DIALECT or _STANDARD */
    uint8_t  aucMessage[1];
} STUN_SOCKET_MSG;

#define STUN_SOCKET_MSG_LEN_BASE   24u
#define STUN_SOCKET_MSG_HDR_SIZE   offsetof(STUN_SOCKET_MSG, aucMessage)

/* Notification towards the application, 3 bytes. */
typedef struct STUN_APP_ERROR_MSG {
    uint8_t  ucRequestKind;
    uint16_t usErrorCode;
} STUN_APP_ERROR_MSG;


#pragma pack(pop)

/* How a message is read: the wire order of its attributes and the bytes that
 * are really there. A built message has no such record and is read in the
 * order in force, up to its header's length. */
typedef struct STUN_MSG_INFO {
    uint32_t ulWireOrder;
    uint32_t ulBytes;
    /* STUN_FRAMING_STANDARD: the attributes are padded to four bytes. */
    uint32_t ulFraming;
    /* Where the datagram came from; 0 for a message that was not received. */
    uint32_t ulSrcIP;
    uint16_t usSrcPort;
} STUN_MSG_INFO;

static_assert(sizeof(STUN_MSG_HEADER) == 20, "header layout");
static_assert(sizeof(STUN_ADDRESS_ATTR) == 12, "address attribute layout");
static_assert(sizeof(STUN_EXT_ADDR_REQ) == 28, "pending request layout");
static_assert(sizeof(STUN_EXT_ADDR_ENTRY) == 8, "result entry layout");
static_assert(sizeof(STUN_APP_ERROR_MSG) == 3, "notification layout");
static_assert(offsetof(STUN_SOCKET_MSG, ucWireOrder) == STUN_SOCKET_MSG_LEN_BASE,
              "received record layout");

#endif /* STUN_TYPES_H */
