/* The discovery procedures built on the engine: NAT type, binding lifetime,
 * mapped addresses of application ports, heartbeat and shared secret. */
#ifndef STUN_DISCOVERY_H
#define STUN_DISCOVERY_H

#include <cstdint>

#include "module/stun_context.h"
#include "module/stun_types.h"

/* Test I, the first lifetime request and the heartbeat timer. */
uint32_t STUN_SendInitialRequests(void)
    STUN_REQUIRES(!gSTUN_mtxFSM);

/* ---- classification runs --------------------------------------------------- */
/* Sends Test I on a new node: with ucCheck 0 a new classification that
 * supersedes the one in force, with 1 a check of the main port's mapping
 * that classifies again only when the mapping changed. 0 when sent. Lock
 * held. */
uint32_t STUN_StartNatRun(uint8_t ucCheck)
    STUN_REQUIRES(gSTUN_mtxFSM);
/* A NAT test ended for usCode: its run ends without a type, told. */
void     STUN_EndNatTest(STUN_FSM_NODE *pstNode, uint16_t usCode)
    STUN_REQUIRES(gSTUN_mtxFSM);
/* Every NAT test ends, quietly: a new server begins afresh. Lock held. */
void     STUN_EndNatRuns(void)
    STUN_REQUIRES(gSTUN_mtxFSM);
/* A NAT test's fifth transmission went unanswered. Lock held. */
void     STUN_ProcessNatTestTimeout(STUN_FSM_NODE *pstNode, uint16_t usIndex)
    STUN_REQUIRES(gSTUN_mtxFSM);
/* While the server has been silent, each heartbeat tick asks for the main
 * port's mapping again (its answers to beats may never get through the
 * NAT); the first answer has the NAT classified again. Lock held. */
void     STUN_CheckAfterSilence(void)
    STUN_REQUIRES(gSTUN_mtxFSM);
/* The server answered a heartbeat: after a silence the NAT is classified
 * again. Lock held. */
void     STUN_NoteServerAnswered(void)
    STUN_REQUIRES(gSTUN_mtxFSM);

/* ---- following the main port's public mapping ---------------------------- */
/* An answer told the main port's public address: it is taken over when it
 * differs from the one in force, and the application is told of a change
 * (kind 14, code 25). True for a change. Lock held. */
bool     STUN_NoteMainMapping(const STUN_ADDRESS_ATTR *pstMapped)
    STUN_REQUIRES(gSTUN_mtxFSM);
/* Sends a Test I that classifies the NAT again when the mapping it finds
 * differs, and ends quietly when it does not; nothing when a Test I is in
 * flight already. Lock held. */
void     STUN_CheckMainMapping(void)
    STUN_REQUIRES(gSTUN_mtxFSM);
/* A change seen outside a Test I: the NAT is classified again. Lock held. */
void     STUN_ClassifyAfterChange(void)
    STUN_REQUIRES(gSTUN_mtxFSM);
/* True once a heartbeat of the main port to this server went out and none
 * has been answered since, whatever mapping it left under and whatever
 * server was set meanwhile: its answer, sent from the changed address, may
 * have been kept by a NAT that records unsolicited packets. Lock held. */
bool     STUN_MainBeatsUnanswered(void)
    STUN_REQUIRES(gSTUN_mtxFSM);
/* Start-up: no beat of ours has met any server's changed address. Lock held. */
void     STUN_ForgetBeatsUnanswered(void)
    STUN_REQUIRES(gSTUN_mtxFSM);
/* True for a node of the classification in force or of a mapping check;
 * false for one of a run that has ended, whose test ends on its own. Lock
 * held. */
bool     STUN_NatRunLive(const STUN_FSM_NODE *pstNode)
    STUN_REQUIRES(gSTUN_mtxFSM);
/* True when the main port's beat is to wait: Test II and Test III of the
 * first classification with this server are running, their own
 * transmissions keep the binding, and a beat's answer from the changed
 * address must not reach the NAT before the mapping test. *pulWaitMs, the
 * wait for the next tick, is shortened then to one interval after the
 * latest test. False (and a beat is noted) otherwise. Any thread. */
bool     STUN_HoldMainBeat(uint32_t *pulWaitMs);
/* Heartbeats from the main port answer to these IDs; an answer is compared
 * like any other. Takes the lock. */
void     STUN_KeepHeartBeatId(const uint8_t *pucTid)
    STUN_REQUIRES(!gSTUN_mtxFSM);
/* Start-up and a new mapping: no answer to a beat sent before is taken.
 * Lock held. */
void     STUN_ForgetHeartBeatIds(void)
    STUN_REQUIRES(gSTUN_mtxFSM);
/* A change of server: an answer to a beat sent before still clears its
 * server's unanswered record, but its mapping is not taken. Lock held. */
void     STUN_HeartBeatIdsOfBefore(void)
    STUN_REQUIRES(gSTUN_mtxFSM);
/* True when the answer is one to a heartbeat of the main port (lock held);
 * its mapping has been noted then, unless the beat went out before the
 * latest change of server. */
bool     STUN_ProcessHeartBeatAnswer(uint8_t *pucMsg, const STUN_MSG_INFO *pstInfo)
    STUN_REQUIRES(gSTUN_mtxFSM);
/* Response handlers; 0 when handled. */
uint16_t STUN_ProcessFindNatType(uint8_t *pucMsg, const STUN_MSG_INFO *pstInfo,
                                 STUN_FSM_NODE *pstNode, uint16_t usIndex)
    STUN_REQUIRES(gSTUN_mtxFSM);
uint16_t STUN_ProcessFindBindingTime(uint8_t *pucMsg, const STUN_MSG_INFO *pstInfo,
                                     STUN_FSM_NODE *pstNode, uint32_t ulIndex)
    STUN_REQUIRES(gSTUN_mtxFSM);
uint16_t STUN_ProcessExternalIPResponse(uint8_t *pucMsg, const STUN_MSG_INFO *pstInfo,
                                        STUN_FSM_NODE *pstNode)
    STUN_REQUIRES(gSTUN_mtxFSM);
/* Final timeout of a binding-lifetime node (states 12 and 14). */
void     STUN_ProcessBindingTimeTimeout(STUN_FSM_NODE *pstNode, uint16_t usIndex)
    STUN_REQUIRES(gSTUN_mtxFSM);
/* Timer 5001 and 5002 activities; an expiry of a chain that has been
 * superseded does nothing. */
void     STUN_SendBindingTimeProbe(uint32_t ulParam, uint32_t ulChain)
    STUN_REQUIRES(!gSTUN_mtxFSM);
void     STUN_SendHeartBeatRequest(uint32_t ulChain)
    STUN_REQUIRES(!gSTUN_mtxFSM);
/* Asks for credentials: the exchange worker fetches them over TCP and
 * resends the nodes that wait for them. Returns at once; called with the
 * table lock held, from any thread (when no worker can be started, the
 * waiting nodes are settled at once under that lock). */
void     STUN_ProcessSharedSecretRequest(void)
    STUN_REQUIRES(gSTUN_mtxFSM);
/* One exchange on the calling thread, which must not hold the table lock:
 * claims a node, talks TCP without the lock, then settles every waiting
 * node. One at a time. */
void     STUN_RunSharedSecretExchange(void)
    STUN_REQUIRES(!gSTUN_mtxFSM);
/* The exchange in progress brings nothing (its node is released) and an
 * earlier failure no longer holds back the next: the server changed. Lock
 * held. */
void     STUN_EndSharedSecretExchange(void)
    STUN_REQUIRES(gSTUN_mtxFSM);


/* ---- NAT type, binding lifetime and heartbeat ---------------------------- */
/* What STUN_GetNatType's poll found: usStatus 0 when ulNatType holds a
 * decided type, 22 while none is decided. */
typedef struct STUN_NAT_TYPE_QUERY {
    uint16_t usStatus;
    uint32_t ulNatType;
} STUN_NAT_TYPE_QUERY;

/* Sends one NAT test on a claimed node (state 2, 3, 4 or 6; change flags 0 for
 * none). 0 when sent and timed or parked for credentials, 18 or 27 on failure,
 * in which case the node has been released. Lock held. */
uint16_t STUN_SendBindingRequestForNatType(STUN_FSM_NODE *pstNode, uint16_t usIndex,
                                           uint32_t ulState, uint32_t ulChangeFlags)
    STUN_REQUIRES(gSTUN_mtxFSM);
/* Polls gSTUN_ulNatType up to 20 times, 100 ms apart. Takes no lock. */
void     STUN_ProcessUniNatTypeRequest(STUN_NAT_TYPE_QUERY *pstQuery)
    STUN_EXCLUDES(gSTUN_mtxFSM);
/* Bounds of the lifetime probe wait, in seconds: doubling stops at the cap
 * (the 16-bit wait would wrap), shrinking at the floor (a zero wait would
 * probe at once and could make the keep-alive interval zero). */
#define STUN_PROBE_WAIT_FIRST  29u
#define STUN_PROBE_WAIT_MAX    3600u
#define STUN_PROBE_WAIT_MIN    3u

/* Starts a lifetime measurement from port 3479, ending the one before.
 * Pauses its caller 20 ms. */
void     STUN_StartBindingTimeMeasurement(void)
    STUN_REQUIRES(!gSTUN_mtxFSM);
/* Arms the first tick of heartbeat chain ulChain: gSTUN_usBindingTime
 * seconds from now, or sooner when a chain it supersedes was due sooner.
 * 0 when started. */
uint32_t STUN_StartHeartBeatTimer(uint32_t ulChain);
/* For a stop: no chain runs any more, so the first chain of a later start
 * supersedes none and waits its whole interval. */
void     STUN_ForgetHeartBeatCadence(void);
/* One heartbeat from usFromPort through the raw socket. */
void     STUN_TransmitHeartBeatRequest(uint16_t usFromPort)
    STUN_REQUIRES(!gSTUN_mtxFSM);

/* ---- mapped addresses and shared secret ---------------------------------- */
/* One call's request for the mapped addresses of its ports, in the order
 * given. */
#pragma pack(push, 1)
typedef struct STUN_EXT_ADDR_REQUEST {
    uint8_t  ucKind;    /* always STUN_KIND_EXTERNAL_IP */
    uint8_t  ucCount;   /* ports still to send, at most STUN_EXT_ADDR_REQ_MAX */
    uint16_t ausPort[STUN_EXT_ADDR_REQ_MAX];
} STUN_EXT_ADDR_REQUEST;
#pragma pack(pop)

/* Starts a new pending table and sends one request per port, consuming the
 * count. Takes the lock in sections; pauses 20 ms per port without it. */
void     STUN_ProcessUniExternalIPPortRequest(STUN_EXT_ADDR_REQUEST *pstRequest)
    STUN_REQUIRES(!gSTUN_mtxFSM);
/* The pending entry of a mapped-address request that has just claimed its
 * node; nothing when the table is full. Lock held. */
void     STUN_AppendExtAddrReq(const STUN_FSM_NODE *pstNode, uint16_t usIndex)
    STUN_REQUIRES(gSTUN_mtxFSM);
/* The request of node usIndex ended without an answer: its entry, if it
 * has one, ends with usCode. */
void     STUN_EndExtAddrEntry(uint16_t usIndex, uint16_t usCode)
    STUN_REQUIRES(gSTUN_mtxFSM);
/* The server's answer as received over TCP: stores the credentials and
 * resends every node waiting for them. Takes the lock. */
void     STUN_ProcessSharedSecretResponse(uint8_t *pucMsg, const STUN_MSG_INFO *pstInfo)
    STUN_REQUIRES(!gSTUN_mtxFSM);

#endif /* STUN_DISCOVERY_H */
