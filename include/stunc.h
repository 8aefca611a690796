/*
 * stunc: a classic STUN (RFC 3489) client library.
 *
 * Six calls drive it. Every parameter is a 32-bit value; where a parameter is
 * a port, only its low 16 bits count. IPv4 addresses are passed in network
 * byte order (as in a struct sockaddr_in), ports in host order.
 */
#ifndef STUNC_H
#define STUNC_H

#include <stdint.h>

#if defined(_WIN32)
#  if defined(STUNC_BUILDING)
#    define STUNC_API __declspec(dllexport)
#  else
#    define STUNC_API
#  endif
#else
#  define STUNC_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* NAT types reported by STUN_GetNatType. */
#define STUN_NAT_OPEN_INTERNET         0u
#define STUN_NAT_FULL_CONE             1u
#define STUN_NAT_RESTRICTED_CONE       2u
#define STUN_NAT_PORT_RESTRICTED_CONE  3u
#define STUN_NAT_SYMMETRIC             4u
#define STUN_NAT_SYMMETRIC_FIREWALL    5u
#define STUN_NAT_UDP_BLOCKED           6u
#define STUN_NAT_UNKNOWN               255u

/* MESSAGE-INTEGRITY mask: every peer must use this same pair. The mask byte
 * is the first attribute's length field (as stored, low byte first) modulo
 * STUN_MI_MASK_MODULUS, or STUN_MI_MASK_DEFAULT when there is no attribute. */
#define STUN_MI_MASK_MODULUS  17u
#define STUN_MI_MASK_DEFAULT  0x3Cu

/* One element of STUN_GetMappedIPAttr's output, 8 bytes. A port that got no
 * public address has ulMappedIP 0 and the reason in usMappedPort. */
#define STUN_MAPPED_NO_ANSWER      17u  /* no answer in time */
#define STUN_MAPPED_LOCAL_FAILURE  18u  /* the port could not be used (taken, say) */
#define STUN_MAPPED_SERVER_ERROR   23u  /* the server refused the request */
#pragma pack(push, 1)
typedef struct STUN_EXT_ADDR_ENTRY {
    uint16_t usLocalPort;   /* the application port, host order */
    uint16_t usMappedPort;  /* its public port, host order */
    uint32_t ulMappedIP;    /* its public address, network order */
} STUN_EXT_ADDR_ENTRY;
#pragma pack(pop)

/* Opens the library's sockets on ulLocalIP and starts its receive task.
 * Returns 0 when the library is ready, 1 when a part of the start failed
 * (a port taken, an address this host does not have yet, no memory): a
 * later call runs again what failed, and the notification (13, code) says
 * why (STUNC_START_*). 2 (STUNC_INIT_OTHER_ADDRESS) when the library
 * already runs on another address: STUNC_Stop first to move it. A call with
 * the address in use changes nothing and returns 0.
 *
 * Ports 3478 and 3479 are this process's alone: a second instance on the
 * same address fails with STUNC_START_PORT_HELD. Without the right to open
 * a raw socket (CAP_NET_RAW; Administrator on Windows) the library works
 * all the same, except that it cannot keep the application's signalling
 * and media ports open with heartbeats: the start returns 0 and tells
 * (13, STUNC_START_NO_RAW_RIGHT) once. The application owns those sockets
 * and can send its own keep-alives from them every
 * STUNC_STATE.usKeepAliveSeconds. */
STUNC_API uint32_t STUN_Initialize(uint32_t ulLocalIP);

/* Stores the server (port 3478) and starts NAT discovery, the binding
 * lifetime measurement and the heartbeat. ulIgnored is not used.
 * Always returns 0. */
STUNC_API uint32_t STUN_SetServerInfo(uint32_t ulIgnored, uint32_t ulServerIP);

/* Waits up to about 2.2 s for the NAT type. 0 and *pulNatType written on
 * success, 1 when no type is known. */
STUNC_API uint32_t STUN_GetNatType(uint32_t ulIgnored, uint32_t *pulNatType);

/* Asks for the public address of 1 to 10 application ports and waits up to
 * about 5 s. pstOutput gets 8 bytes per port, newest first; a port that
 * failed fails only its own entry. 0 when at least one port was answered,
 * 1 otherwise (the entries, when written, still say why each failed).
 * Calls from several threads run side by side, none waiting for another's
 * retransmissions; beyond 8 at once a call first waits for one of them to
 * return (each returns within about 5 s). */
STUNC_API uint32_t STUN_GetMappedIPAttr(uint32_t ulIgnored, uint32_t ulPortCount,
                                        const uint16_t *pusPorts,
                                        STUN_EXT_ADDR_ENTRY *pstOutput);

/* Signalling and media ports kept open by the heartbeat; 0xFFFF switches a
 * slot off. Always return 0. */
STUNC_API uint32_t STUN_SetSignallingPort(uint32_t usPort1, uint32_t usPort2);
STUNC_API uint32_t STUN_SetMediaPorts(uint32_t usPort1, uint32_t usPort2,
                                      uint32_t usPort3, uint32_t usPort4);

/* ---- diagnostics, beside the six calls ------------------------------------
 * For the application that embeds the library: why something failed. */

/* Appends the library's diagnostic log to the file at pcPath (created when
 * missing) from now on, at ulLevel: 1 critical only, 3 and errors, 7 and
 * warnings, 15 and function traces; 0 stops the log. 0 when attached, 1
 * when the file cannot be opened. A file attached before stays open. */
STUNC_API uint32_t STUNC_OpenLog(const char *pcPath, uint32_t ulLevel);
/* The same on a descriptor the application opened; the library writes to
 * a duplicate of it. */
STUNC_API uint32_t STUNC_AttachLog(int iDescriptor, uint32_t ulLevel);

/* One notification of something that failed or changed: ulKind 1 mapped
 * address, 8 an answer that belongs to nothing, 11 NAT type, 12 binding
 * lifetime, 13 start, 14 public mapping; ulCode 17 no answer after every
 * transmission, 18 local failure, 19 answer matching nothing, 23 server
 * failure, 24 no NAT type can be tested, 25 the public mapping changed,
 * 26 (kind 11) an answer came from an address other than the one its test
 * was sent to or the server named, as from a server behind a load balancer
 * or with a made-up second address: no NAT type can be tested with it
 * (STUNC_NAT_* below); kind 14 code 17: the server stopped answering the
 * mapping check (the type stays, heartbeats go on, and its next answer has
 * the NAT classified again).
 * ullAtMs: milliseconds since the library was loaded, when it was told. */
typedef struct STUNC_NOTIFICATION {
    uint32_t ulKind;
    uint32_t ulCode;
    uint64_t ullAtMs;
} STUNC_NOTIFICATION;

/* Takes the oldest pending notification (the library keeps the latest 32;
 * when older ones were dropped, a notification of kind STUNC_KIND_LOST
 * comes first and says how many). 1 when one was written to *pstOut, 0 when
 * none is pending. Any thread. */
STUNC_API uint32_t STUNC_ReadNotification(STUNC_NOTIFICATION *pstOut);

/* ---- lifecycle, reasons and state, beside the diagnostics ----------------- */

#define STUNC_VERSION_MAJOR   0
#define STUNC_VERSION_MINOR   1
#define STUNC_VERSION_PATCH   0
#define STUNC_VERSION_STRING  "0.1.0"

/* The library's version, as STUNC_VERSION_STRING was when it was built. */
STUNC_API const char *STUNC_Version(void);

/* STUN_Initialize's result when the library runs on another address. */
#define STUNC_INIT_OTHER_ADDRESS  2u

/* Notification kinds beside those of STUNC_NOTIFICATION. */
#define STUNC_KIND_EXTERNAL_IP  1u
#define STUNC_KIND_UNMATCHED    8u
#define STUNC_KIND_NAT_TYPE     11u
#define STUNC_KIND_LIFETIME     12u
#define STUNC_KIND_START        13u
#define STUNC_KIND_MAPPING      14u
/* Notifications were lost because nobody read them: ulCode is how many. */
#define STUNC_KIND_LOST         15u

/* Codes of kind 13: why a start failed, or how it went. */
#define STUNC_START_PORT_HELD       40u  /* 3478 or 3479 is held by another socket or process */
#define STUNC_START_NO_ADDRESS      41u  /* the address is not one of this host's */
#define STUNC_START_NO_RAW_RIGHT    42u  /* started; no raw-socket right: app-port heartbeats off */
#define STUNC_START_NO_THREAD       43u  /* the receive task could not be started */
#define STUNC_START_NO_MEMORY       44u  /* no memory, socket buffers or descriptors */
#define STUNC_START_SOCKET_FAILURE  45u  /* another socket call failed */
#define STUNC_START_OTHER_ADDRESS   46u  /* already running on another address */

/* Codes of kind 11: why a classification ended without a type (also
 * STUNC_STATE.ulNatReason). A type is decided only from answers that prove
 * it; each of these leaves the type undecided rather than guessed. */
#define STUNC_NAT_NO_ANSWER       17u  /* test I unanswered, or too much lost to read silence */
#define STUNC_NAT_LOCAL_FAILURE   18u  /* a send failed, an integrity check or the credentials fetch */
#define STUNC_NAT_SERVER_FAILURE  23u  /* the server answered a test only with errors */
#define STUNC_NAT_CANNOT_TEST     24u  /* no usable second address, or a mapping that proves nothing */
#define STUNC_NAT_WRONG_SOURCE    26u  /* an answer came from elsewhere than its test was sent to */

/* Ends every thread and timer of the library, closes its sockets and frees
 * what STUN_Initialize allocated; returns once all that is done. After it
 * the library may be unloaded (dlclose, FreeLibrary), and STUN_Initialize
 * starts it again on the same or another address. No other call of the
 * library may be in progress meanwhile. The log and the pending
 * notifications stay. The longest wait is a credentials exchange in
 * progress, bounded by its connect and receive timeouts. Returns 0; also
 * when the library was not running. */
STUNC_API uint32_t STUNC_Stop(void);

/* One line of text for a notification's (kind, code), never null; for a
 * pair the library does not know, a line that says so. Kind 15's code is a
 * count. */
STUNC_API const char *STUNC_Describe(uint32_t ulKind, uint32_t ulCode);

/* Stops the log and closes what it wrote to. 0. */
STUNC_API uint32_t STUNC_CloseLog(void);

/* Log lines to a function of the application instead of a file, at ulLevel
 * as STUNC_OpenLog. pcLine is one whole line with its newline, valid only
 * during the call; calls come from any of the library's threads, one at a
 * time. The function must not call the library and should return quickly.
 * A null function stops the log. 0. */
typedef void (*STUNC_LOG_FUNCTION)(void *pvUser, const char *pcLine);
STUNC_API uint32_t STUNC_SetLogFunction(STUNC_LOG_FUNCTION pfnLine, void *pvUser,
                                        uint32_t ulLevel);

/* Where classification stands (STUNC_STATE.ulNatStatus). */
#define STUNC_NAT_STATUS_IDLE     0u  /* no server set yet */
#define STUNC_NAT_STATUS_RUNNING  1u  /* tests are running */
#define STUNC_NAT_STATUS_DECIDED  2u  /* ulNatType holds the type */
#define STUNC_NAT_STATUS_NO_TYPE  3u  /* ended without a type; ulNatReason says why */

/* The kind of server that answered (STUNC_STATE.ulServerKind). */
#define STUNC_SERVER_UNKNOWN      0u  /* none has answered yet */
#define STUNC_SERVER_DIALECT      1u  /* this library's own dialect */
#define STUNC_SERVER_RFC3489      2u
#define STUNC_SERVER_RFC5389      3u  /* RFC 5389 with RFC 5780's attributes */
#define STUNC_SERVER_ONE_ADDRESS  4u  /* names no second address */

/* NAT tests run by the latest classification (STUNC_STATE.ulNatTestsRun). */
#define STUNC_TEST_ONE            (1u << 2)  /* test I */
#define STUNC_TEST_TWO            (1u << 3)  /* test II, no NAT seen */
#define STUNC_TEST_TWO_BEHIND_NAT (1u << 4)  /* test II behind a NAT */
#define STUNC_TEST_ONE_CHANGED    (1u << 5)  /* test I to the changed address */
#define STUNC_TEST_THREE          (1u << 6)  /* test III */

/* How the library stands; any thread, at any time. */
typedef struct STUNC_STATE {
    uint32_t ulRunning;           /* 1 between a start that worked and a stop */
    uint32_t ulLocalIP;           /* the address it runs on, network order */
    uint32_t ulNatStatus;         /* STUNC_NAT_STATUS_* */
    uint32_t ulNatType;           /* STUN_NAT_*, while ulNatStatus is DECIDED */
    uint32_t ulNatReason;         /* the code it ended with, while NO_TYPE */
    uint32_t ulNatTestsRun;       /* STUNC_TEST_* */
    uint32_t ulServerKind;        /* STUNC_SERVER_* */
    uint32_t ulMappedIP;          /* port 3478's public address, network order; 0 unknown */
    uint16_t usMappedPort;        /* its public port, host order; 0 unknown */
    uint16_t usKeepAliveSeconds;  /* the heartbeat's interval */
    uint32_t ulAppPortHeartbeats; /* 1 when the application ports' heartbeats run */
    /* Progress, for a display: */
    uint32_t ulNatTestNow;        /* the STUNC_TEST_* bit of the test in flight; 0 none */
    uint32_t ulNatTestSent;       /* its transmissions so far, 1 to 5; 0 once answered */
    uint32_t ulNatTestOnHold;     /* 1 while it waits for credentials */
    uint32_t ulLifetimeProbe;     /* seconds of silence the lifetime probe tests; 0 none */
    uint32_t ulHeartbeatCount;    /* heartbeats since the last lifetime measurement */
} STUNC_STATE;

/* Fills *pstOut. 0 when written, 1 when pstOut is null. */
STUNC_API uint32_t STUNC_GetState(STUNC_STATE *pstOut);

/* ---- behaviour report, beside the NAT type --------------------------------
 * What the NAT does, in RFC 4787 terms, and what follows for reaching this
 * host. Every field is STUNC_BEH_UNKNOWN unless the answers prove it: an
 * answer counts only from the address it was asked from, and silence only
 * where the server was shown to answer on that path meanwhile. */
#define STUNC_BEH_UNKNOWN                 0u
/* ulMapping and ulFiltering. */
#define STUNC_BEH_ENDPOINT_INDEPENDENT    1u
#define STUNC_BEH_ADDRESS_DEPENDENT       2u
#define STUNC_BEH_ADDRESS_PORT_DEPENDENT  3u
/* ulHairpinning and ulPortPreservation. */
#define STUNC_BEH_YES                     1u
#define STUNC_BEH_NO                      2u
/* ulAllocation: how the NAT picks the public port of a new mapping. */
#define STUNC_ALLOC_PRESERVED             1u  /* the local port */
#define STUNC_ALLOC_SEQUENTIAL            2u  /* the one before plus lAllocationStep */
#define STUNC_ALLOC_RANDOM                3u

/* Verdicts, strongest first; each holds whenever one above it holds.
 *
 *   mapping                  filtering   allocation            verdict
 *   endpoint-independent     endpoint-i. any                   DIRECT
 *   endpoint-independent     other, unknown any                PUNCH_EIM
 *   dependent or unknown     any         preserved, sequential PUNCH_SAME
 *   dependent                any         random                RELAY
 *   anything else                                              UNKNOWN
 *
 * DIRECT: peers reach this host directly. PUNCH_EIM: hole punching works
 * with a peer behind an endpoint-independent NAT. PUNCH_SAME: hole punching
 * works with a peer of the same kind (with the predicted port). RELAY: relay
 * needed. */
#define STUNC_VERDICT_UNKNOWN     0u
#define STUNC_VERDICT_DIRECT      1u
#define STUNC_VERDICT_PUNCH_EIM   2u
#define STUNC_VERDICT_PUNCH_SAME  3u
#define STUNC_VERDICT_RELAY       4u

typedef struct STUNC_BEHAVIOUR {
    uint32_t ulMapping;
    uint32_t ulFiltering;
    uint32_t ulHairpinning;       /* a request to the host's own public address came back */
    uint32_t ulPortPreservation;  /* new mappings keep the local port */
    uint32_t ulAllocation;
    int32_t  lAllocationStep;     /* STUNC_ALLOC_SEQUENTIAL only, else 0 */
    uint32_t ulKeepAliveSeconds;  /* from the binding lifetime measured so far */
    uint32_t ulMappedIP;          /* the run's first public address, network order; 0 none */
    uint16_t usMappedPort;
    uint16_t usReserved;
    uint32_t ulVerdict;           /* STUNC_BehaviourVerdict of the fields above */
} STUNC_BEHAVIOUR;

/* One behaviour run against the server set with STUN_SetServerInfo, from
 * sockets of the run's own on free ports, which the library's receive task
 * reads; its requests are retransmitted by the library's timers, and the
 * caller waits holding no lock of the library's. It may run while the NAT
 * type is being decided and ends no later (about 14 s after the server's
 * first answer to the type's Test I, at most about 22 s). Mapping and
 * filtering need a server that names a second address; hairpinning, port
 * preservation and allocation any server. 0 and *pstOut written when the
 * run took place (with whatever stayed unknown), 1 when it could not start
 * (no server, the library not started, no socket). One run at a time; a
 * second caller waits. */
STUNC_API uint32_t STUNC_GetBehaviour(STUNC_BEHAVIOUR *pstOut);

/* The verdict the table above gives for the report's fields. */
STUNC_API uint32_t STUNC_BehaviourVerdict(const STUNC_BEHAVIOUR *pstReport);

#ifdef __cplusplus
}
#endif

#endif /* STUNC_H */
