/* The behaviour run. Sockets of its own, on free ports, keep it apart from
 * the NAT type's tests: a request to the server's second address from the
 * main port would open that port's binding to the very answers the type
 * depends on. So the run goes on while the type is being decided, on the
 * requests' schedule (waits of 500 ms doubling, five transmissions), with a
 * final wait of 6 s, short of the type's 8 s, so that the report is ready
 * with the type (the hairpin test keeps a shorter schedule of its own);
 * each transmission is sent twice, so that its silence is not loss by
 * chance.
 *
 *   mapping socket    to primary, then to (other address, primary port),
 *                     (other address, other port), (primary, other port);
 *                     and to its own public address (hairpinning)
 *   filtering socket  to primary plainly, with CHANGE-REQUEST ip+port and
 *                     port only
 *   five more         one request each to primary, opened in a burst with
 *                     the two above: the allocation pattern
 *
 * An answer counts only from the address its test asked for; silence counts
 * only once every transmission went unanswered while the server was shown
 * to send from that address to this NAT (the mapping socket's answers) and
 * to answer the same socket (the plain request).
 *
 * The library's receive task reads the run's sockets beside its endpoints
 * and the dispatcher hands their messages to the run; each test's retransmissions are
 * armed on the timer service, whose expiries come back through the
 * procedure entries. The caller's thread starts the run and waits for its
 * end without holding a lock. */
#include <chrono>
#include <cstring>
#include <numeric>

#include "codec/stun_codec.h"
#include "crypto/stun_crypto.h"
#include "discovery/stun_behaviour.h"
#include "engine/stun_engine.h"
#include "module/stun_context.h"
#include "platform/zam.h"
#include "platform/zam_mutex.h"
#include "transport/stun_probe_sockets.h"
#include "transport/stun_transport.h"

#define STUN_BEH_FIRST_WAIT_MS   500u
#define STUN_BEH_TRANSMISSIONS   5u
#define STUN_BEH_FINAL_WAIT_MS   6000u
#define STUN_BEH_COPIES          2u
/* The hairpinned request goes no further than the host's own NAT, so its
 * round trip is bounded by the one to the server: its transmissions are
 * spaced by twice that, within these bounds, and its final wait is two
 * spaces. Every copy of every transmission counts, so silence means ten
 * copies lost, or none back within six spaces. */
#define STUN_BEH_HAIRPIN_MIN_MS  20u
#define STUN_BEH_HAIRPIN_MAX_MS  STUN_BEH_FIRST_WAIT_MS
#define STUN_BEH_HAIRPIN_FINAL   2u
/* Test I of the type tells the server's framing; the run waits for it as
 * long as Test I's own schedule lasts. */
#define STUN_BEH_FRAMING_WAIT_MS 8000u
#define STUN_BEH_POLL_MS         10u
/* A test whose timer is this late was dropped by a stopped timer service. */
#define STUN_BEH_OVERDUE_MS      3000u
#define STUN_CHANGE_IP_PORT      0x00000006u
#define STUN_CHANGE_PORT         0x00000002u
/* The run's ports: free ones drawn above 32767. */
#define STUN_BEH_PORT_BASE       32768u
#define STUN_BEH_PORT_SPAN       28000u
#define STUN_BEH_BIND_TRIES      16u
#define STUN_BEH_RECENT_PORTS    (4u * STUN_BEH_ALLOC_COUNT)

namespace {
/* Sockets: the mapping one, the filtering one, the other allocation ones. */
enum { SOCK_MAP = 0, SOCK_FILTER = 1, SOCK_COUNT = STUN_BEH_ALLOC_COUNT };
enum {
    T_ALLOC0 = 0, /* T_ALLOC0 + SOCK_x: each socket's first request, to primary */
    T_OTHER_ADDR = STUN_BEH_ALLOC_COUNT,
    T_OTHER_BOTH,
    T_OTHER_PORT,
    T_CHANGE_BOTH,
    T_CHANGE_PORT,
    T_HAIRPIN,
    T_COUNT
};

struct BEH_TEST {
    bool     bStarted = false;
    bool     bEnded = false;
    bool     bAnswered = false;
    bool     bDisowned = false;   /* refused, or answered from elsewhere */
    bool     bCut = false;        /* ended before its schedule did */
    bool     bSigned = false;
    uint8_t  ucSock = 0;
    uint8_t  ucSent = 0;
    uint32_t ulDestIP = 0;
    uint16_t usDestPort = 0;
    uint32_t ulChange = 0;
    uint32_t ulFromIP = 0;        /* where its answer must come from */
    uint16_t usFromPort = 0;
    uint64_t ullNextMs = 0;
    uint64_t ullFirstMs = 0;      /* its first transmission */
    uint64_t ullAnsweredMs = 0;
    uint8_t  aucTid[STUN_TID_LEN] = {};
    uint8_t  aucKey[STUN_PASSWORD_LEN] = {};
    STUN_ADDRESS_ATTR stMapped = {};
};

struct BEH_RUN {
    ZAM_SOCKET aSock[SOCK_COUNT];
    uint16_t   ausPort[SOCK_COUNT] = {};
    uint32_t   ulOpen = 0;
    BEH_TEST   ast[T_COUNT];
    uint32_t   ulServerIP = 0;
    uint16_t   usServerPort = 0;
    uint32_t   ulFraming = 0;
    uint32_t   ulOrder = 0;
    bool       bOther = false;
    STUN_ADDRESS_ATTR stOther = {};
    bool       bSecondStarted = false;
    bool       bHairpinStarted = false;
    uint32_t   ulHairpinSpaceMs = STUN_BEH_HAIRPIN_MAX_MS;
    uint32_t   ulEvents = 0;          /* answers matched and expiries acted on */
    uint32_t   ulChain = STUN_NO_CHAIN;   /* its tests' timers' */
};

/* The run under way, shared with the receive task, which hands it the
 * answers its sockets receive; the waits for them release the lock. One
 * run at a time: a second caller waits for the first, since both at once
 * would open each other's bindings in the allocation burst. The run lives
 * here, not on its caller's stack, so that a caller that cannot wait
 * drives it step by step. */
enum { RUN_FRAMING, RUN_TESTS, RUN_DONE };
ZAM_MUTEX               s_mtxRun;
ZAM_LASTING_CONDITION   s_cvRun;
BEH_RUN                *s_pstRun STUN_GUARDED_BY(s_mtxRun) STUN_PT_GUARDED_BY(s_mtxRun) = nullptr;
bool                    s_bRunBusy STUN_GUARDED_BY(s_mtxRun) = false;
uint32_t                s_ulPhase STUN_GUARDED_BY(s_mtxRun) = RUN_DONE;
uint64_t                s_ullFramingEndMs STUN_GUARDED_BY(s_mtxRun) = 0;
/* Its caller's alone while s_bRunBusy is, and reached by the receive task
 * and the timers only through s_pstRun. */
BEH_RUN                 s_stRun;
/* The ports of the last runs, the same caller's: the NAT may still hold
 * their bindings, and an old binding in the burst is no new one. */
uint16_t                s_ausRecentPorts[STUN_BEH_RECENT_PORTS] = {};
uint32_t                s_ulRecentNext = 0;
}

/* A socket of the run's own on a free port drawn at random. */
static bool STUN_OpenBehaviourSocket(uint32_t ulLocalIP, ZAM_SOCKET *pSock, uint16_t *pusPort)
{
    for (uint32_t i = 0; i < STUN_BEH_BIND_TRIES; ++i) {
        uint16_t usPort = static_cast<uint16_t>(
            STUN_BEH_PORT_BASE +
            static_cast<uint32_t>(STUN_CreateRandomNumber()) % STUN_BEH_PORT_SPAN);
        bool bRecent = false;
        for (uint16_t usUsed : s_ausRecentPorts) {
            bRecent = bRecent || usUsed == usPort;
        }
        if (!bRecent && STUN_OpenProbeSocket(ulLocalIP, usPort, pSock)) {
            s_ausRecentPorts[s_ulRecentNext] = usPort;
            s_ulRecentNext = (s_ulRecentNext + 1) % STUN_BEH_RECENT_PORTS;
            *pusPort = usPort;
            return true;
        }
    }
    return false;
}

/* Signs a built request with the credentials in force, keeping its key for
 * the answer. False when there are none. */
static bool STUN_SignBehaviourTest(BEH_TEST &stTest, uint8_t *pucMsg) STUN_REQUIRES(!gSTUN_mtxFSM)
{
    STUN_TABLE_GUARD lock(gSTUN_mtxFSM);
    if (gSTUN_ulUserName.load() == STUN_NO_USER_NAME) {
        return false;
    }
    STUN_FSM_NODE stScratch;
    std::memset(&stScratch, 0xFF, sizeof stScratch);
    if (STUN_AddUserNameandMI(&stScratch, pucMsg) != 1) {
        return false;
    }
    std::memcpy(stTest.aucKey, stScratch.aucPassword, STUN_PASSWORD_LEN);
    stTest.bSigned = true;
    return true;
}

/* Sends the test and arms its retransmission timer with the wait that
 * follows. */
static void STUN_TransmitBehaviourTest(BEH_RUN &stRun, uint32_t ulTest) STUN_REQUIRES(!gSTUN_mtxFSM)
{
    BEH_TEST &stTest = stRun.ast[ulTest];
    uint8_t aucMsg[STUN_MAX_MSG_LEN];
    STUN_InitMsgHeader(aucMsg, STUN_BINDING_REQUEST, stTest.aucTid);
    if (stTest.ulChange != 0) {
        STUN_U32_ATTR stChange = {STUN_ATTR_CHANGE_REQUEST, 4, stTest.ulChange};
        (void)STUN_AddAttributeInOrder(aucMsg, &stChange, STUN_MAX_MSG_LEN, stRun.ulOrder);
    }
    if (gSTUN_ulMsgIntegrity.load() == 1 && !STUN_SignBehaviourTest(stTest, aucMsg)) {
        STUN_LOG_WARNING("behaviour test not signed");
    }
    uint16_t usLength = STUN_GetMsgLength(aucMsg);
    for (uint32_t i = 0; i < STUN_BEH_COPIES; ++i) {
        /* The send rewrites the header in place. */
        uint8_t aucCopy[STUN_MAX_MSG_LEN];
        std::memcpy(aucCopy, aucMsg, usLength);
        (void)STUN_SendUDPDataInFraming(stTest.ulDestIP, stTest.usDestPort,
                                        stRun.aSock[stTest.ucSock], aucCopy, stRun.ulFraming,
                                        stRun.ulOrder);
    }
    stTest.ucSent++;
    uint64_t ullWait = stTest.ucSent < STUN_BEH_TRANSMISSIONS
                           ? static_cast<uint64_t>(STUN_BEH_FIRST_WAIT_MS) << (stTest.ucSent - 1)
                           : STUN_BEH_FINAL_WAIT_MS;
    if (stTest.ulFromIP == 0) {
        ullWait = stTest.ucSent < STUN_BEH_TRANSMISSIONS
                      ? stRun.ulHairpinSpaceMs
                      : stRun.ulHairpinSpaceMs * STUN_BEH_HAIRPIN_FINAL;
    }
    uint64_t ullNow = ZAM_NowMs();
    if (stTest.ucSent == 1) {
        stTest.ullFirstMs = ullNow;
    }
    stTest.ullNextMs = ullNow + ullWait;
    if (ZAM_StartRelTimerofGrp(0, static_cast<uint16_t>(STUN_BEH_TIMER_BASE + ulTest),
                               static_cast<uint32_t>(ullWait), STUN_TIMER_KIND_RETRANSMIT, 0,
                               stRun.ulChain) != 0) {
        STUN_LOG_ERROR("ZAM_StartRelTimerofGrp failed");
        stTest.bEnded = true;
        stTest.bCut = true;
    }
}

/* A test from ucSock to ulDestIP:usDestPort, answered from ulFromIP:usFromPort
 * (0:0 for the hairpin request, which is its own answer). */
static void STUN_StartBehaviourTest(BEH_RUN &stRun, uint32_t ulTest, uint8_t ucSock,
                                    uint32_t ulDestIP, uint16_t usDestPort, uint32_t ulChange,
                                    uint32_t ulFromIP, uint16_t usFromPort) STUN_REQUIRES(!gSTUN_mtxFSM)
{
    BEH_TEST &stTest = stRun.ast[ulTest];
    if (STUN_CreateTransactionId(stTest.aucTid) != 1) {
        STUN_LOG_WARNING("Problem in transaction ID creation ");
        return;
    }
    if (stRun.ulFraming == STUN_FRAMING_STANDARD) {
        STUN_PutMagicCookie(stTest.aucTid);
    }
    stTest.bStarted = true;
    stTest.ucSock = ucSock;
    stTest.ulDestIP = ulDestIP;
    stTest.usDestPort = usDestPort;
    stTest.ulChange = ulChange;
    stTest.ulFromIP = ulFromIP;
    stTest.usFromPort = usFromPort;
    STUN_TransmitBehaviourTest(stRun, ulTest);
}

/* The hairpin test, once the burst's answers to their first transmissions
 * are in or the first of them has waited as long as a retransmission
 * would: its round trip is bounded by the slowest of them, since one
 * answer alone may have missed the delays (a host link that holds
 * datagrams and delivers them together) the hairpinned request meets. */
static bool STUN_HairpinDue(const BEH_RUN &stRun, uint64_t ullNow, uint64_t *pullDue)
{
    const BEH_TEST &stFirst = stRun.ast[T_ALLOC0 + SOCK_MAP];
    *pullDue = stFirst.ullAnsweredMs + STUN_BEH_FIRST_WAIT_MS;
    bool bAllIn = true;
    for (uint32_t i = 0; i < STUN_BEH_ALLOC_COUNT; ++i) {
        const BEH_TEST &stTest = stRun.ast[T_ALLOC0 + i];
        bAllIn = bAllIn && (stTest.bEnded || stTest.ucSent > 1);
    }
    return bAllIn || ullNow >= *pullDue;
}

static void STUN_StartHairpinTest(BEH_RUN &stRun) STUN_REQUIRES(!gSTUN_mtxFSM)
{
    stRun.bHairpinStarted = true;
    /* Counted from the first transmission: an answer to a later one only
     * makes the bound longer. */
    uint64_t ullSpace = 0;
    for (uint32_t i = 0; i < STUN_BEH_ALLOC_COUNT; ++i) {
        const BEH_TEST &stTest = stRun.ast[T_ALLOC0 + i];
        if (stTest.bAnswered && 2u * (stTest.ullAnsweredMs - stTest.ullFirstMs) > ullSpace) {
            ullSpace = 2u * (stTest.ullAnsweredMs - stTest.ullFirstMs);
        }
    }
    stRun.ulHairpinSpaceMs = static_cast<uint32_t>(
        ullSpace < STUN_BEH_HAIRPIN_MIN_MS   ? STUN_BEH_HAIRPIN_MIN_MS
        : ullSpace > STUN_BEH_HAIRPIN_MAX_MS ? STUN_BEH_HAIRPIN_MAX_MS
                                             : ullSpace);
    const BEH_TEST &stFirst = stRun.ast[T_ALLOC0 + SOCK_MAP];
    STUN_StartBehaviourTest(stRun, T_HAIRPIN, SOCK_MAP, stFirst.stMapped.ulAddress,
                            stFirst.stMapped.usPort, 0, 0, 0);
}

/* Once the mapping socket knows its public address and the server's second
 * one, the tests that need them begin. */
static void STUN_StartSecondTests(BEH_RUN &stRun) STUN_REQUIRES(!gSTUN_mtxFSM)
{
    stRun.bSecondStarted = true;
    uint32_t ulP = stRun.ulServerIP, ulA = stRun.stOther.ulAddress;
    uint16_t usP = stRun.usServerPort, usA = stRun.stOther.usPort;
    /* A second address that is the first, or a port that is the same, can
     * test nothing. */
    if (!stRun.bOther || ulA == 0 || usA == 0 || ulA == ulP || usA == usP) {
        return;
    }
    STUN_StartBehaviourTest(stRun, T_OTHER_ADDR, SOCK_MAP, ulA, usP, 0, ulA, usP);
    STUN_StartBehaviourTest(stRun, T_OTHER_BOTH, SOCK_MAP, ulA, usA, 0, ulA, usA);
    STUN_StartBehaviourTest(stRun, T_OTHER_PORT, SOCK_MAP, ulP, usA, 0, ulP, usA);
    STUN_StartBehaviourTest(stRun, T_CHANGE_BOTH, SOCK_FILTER, ulP, usP, STUN_CHANGE_IP_PORT, ulA,
                            usA);
    STUN_StartBehaviourTest(stRun, T_CHANGE_PORT, SOCK_FILTER, ulP, usP, STUN_CHANGE_PORT, ulP,
                            usA);
}

/* One message on socket ulSock, its header decoded as received. */
static void STUN_HandleBehaviourDatagram(BEH_RUN &stRun, uint32_t ulSock, uint8_t *pucMsg,
                                         const STUN_MSG_INFO &stInfo) STUN_REQUIRES(!gSTUN_mtxFSM)
{
    uint32_t ulSrcIP = stInfo.ulSrcIP;
    uint16_t usSrcPort = stInfo.usSrcPort;
    BEH_TEST *pstTest = nullptr;
    uint32_t ulTest = 0;
    for (; ulTest < T_COUNT; ++ulTest) {
        BEH_TEST &stTest = stRun.ast[ulTest];
        if (stTest.bStarted && !stTest.bEnded && stTest.ucSock == ulSock &&
            std::memcmp(stTest.aucTid, pucMsg + 4, STUN_TID_LEN) == 0) {
            pstTest = &stTest;
            break;
        }
    }
    if (pstTest == nullptr) {
        return;
    }
    ++stRun.ulEvents;
    uint16_t usType = STUN_GetMsgType(pucMsg);
    if (ulTest == T_HAIRPIN) {
        /* Its own request back, nothing else carries its ID; its header is
         * read in the order in force, which a switch during the run makes
         * the other one, so its type proves nothing more. */
        pstTest->bAnswered = true;
        pstTest->bEnded = true;
        return;
    }
    if (usType == STUN_BINDING_ERROR_RESPONSE) {
        /* A server that will not do what the test asks proves nothing. */
        pstTest->bDisowned = true;
        pstTest->bEnded = true;
        return;
    }
    if (usType != STUN_BINDING_RESPONSE) {
        return;
    }
    if (ulSrcIP != pstTest->ulFromIP || usSrcPort != pstTest->usFromPort) {
        pstTest->bDisowned = true;
        return;
    }
    if (pstTest->bSigned && STUN_CheckMsgIntegrity(pucMsg, pstTest->aucKey, &stInfo) != 1) {
        STUN_LOG_WARNING("behaviour answer fails its integrity check");
        return;
    }
    STUN_ADDRESS_ATTR stMapped;
    if (!STUN_ReadMappedAddress(pucMsg, &stInfo, &stMapped)) {
        return;
    }
    pstTest->stMapped = stMapped;
    pstTest->ullAnsweredMs = ZAM_NowMs();
    pstTest->bAnswered = true;
    pstTest->bEnded = true;
    if (ulTest == T_ALLOC0 + SOCK_MAP) {
        stRun.bOther = STUN_ReadChangedAddress(pucMsg, &stInfo, &stRun.stOther);
    }
}

void STUN_ProcessBehaviourMessage(uint32_t ulSock, uint8_t *pucMsg, const STUN_MSG_INFO *pstInfo)
    STUN_REQUIRES(!s_mtxRun)
{
    {
        ZAM_HOLD hold(s_mtxRun);
        if (s_pstRun == nullptr || ulSock >= s_pstRun->ulOpen) {
            return;
        }
        STUN_HandleBehaviourDatagram(*s_pstRun, ulSock, pucMsg, *pstInfo);
    }
    s_cvRun.Get().notify_all();
}

void STUN_BehaviourTimerExpired(uint32_t ulTest, uint32_t ulChain) STUN_REQUIRES(!s_mtxRun)
{
    {
        ZAM_HOLD hold(s_mtxRun);
        /* A timer of an earlier run, or of a test that has ended. */
        if (s_pstRun == nullptr || s_pstRun->ulChain != ulChain || ulTest >= T_COUNT ||
            !s_pstRun->ast[ulTest].bStarted || s_pstRun->ast[ulTest].bEnded) {
            return;
        }
        if (s_pstRun->ast[ulTest].ucSent >= STUN_BEH_TRANSMISSIONS) {
            s_pstRun->ast[ulTest].bEnded = true;
        } else {
            STUN_TransmitBehaviourTest(*s_pstRun, ulTest);
        }
        ++s_pstRun->ulEvents;
    }
    s_cvRun.Get().notify_all();
}

/* Starts the tests that wait for the mapping socket's answer and ends the
 * tests whose timer a stopped timer service dropped. False once every test
 * has ended; else *pullUntil is when the next step is due at the latest. */
static bool STUN_AdvanceBehaviourTests(BEH_RUN &stRun, uint64_t *pullUntil)
    STUN_REQUIRES(!gSTUN_mtxFSM, s_mtxRun)
{
    if (!stRun.bSecondStarted && stRun.ast[T_ALLOC0 + SOCK_MAP].bAnswered) {
        STUN_StartSecondTests(stRun);
    }
    uint64_t ullNow = ZAM_NowMs();
    uint64_t ullNext = UINT64_MAX;
    uint64_t ullHairpinDue = UINT64_MAX;
    if (stRun.bSecondStarted && !stRun.bHairpinStarted &&
        STUN_HairpinDue(stRun, ullNow, &ullHairpinDue)) {
        STUN_StartHairpinTest(stRun);
        ullHairpinDue = UINT64_MAX;
    }
    for (BEH_TEST &stTest : stRun.ast) {
        if (!stTest.bStarted || stTest.bEnded) {
            continue;
        }
        if (ullNow >= stTest.ullNextMs + STUN_BEH_OVERDUE_MS) {
            stTest.bEnded = true;
            stTest.bCut = true;
            continue;
        }
        ullNext = stTest.ullNextMs < ullNext ? stTest.ullNextMs : ullNext;
    }
    if (ullNext == UINT64_MAX && ullHairpinDue == UINT64_MAX) {
        return false;
    }
    ullNext = ullNext == UINT64_MAX ? UINT64_MAX : ullNext + STUN_BEH_OVERDUE_MS;
    *pullUntil = ullHairpinDue < ullNext ? ullHairpinDue : ullNext;
    return true;
}

/* Silence that counts: every transmission made, nothing that disowned it. */
static bool STUN_SilentTest(const BEH_TEST &stTest)
{
    return stTest.bStarted && stTest.bEnded && !stTest.bAnswered && !stTest.bDisowned &&
           !stTest.bCut && stTest.ucSent >= STUN_BEH_TRANSMISSIONS;
}

static void STUN_ObserveBehaviourRun(const BEH_RUN &stRun, STUN_BEH_OBSERVED *pstSeen)
{
    std::memset(pstSeen, 0, sizeof *pstSeen);
    for (uint32_t i = 0; i < STUN_BEH_ALLOC_COUNT; ++i) {
        const BEH_TEST &stTest = stRun.ast[T_ALLOC0 + i];
        pstSeen->abAllocAnswered[i] = stTest.bAnswered;
        pstSeen->ausAllocLocal[i] = stRun.ausPort[i];
        pstSeen->ausAllocPublic[i] = stTest.stMapped.usPort;
    }
    const BEH_TEST *ast = stRun.ast;
    pstSeen->bPrimary = ast[T_ALLOC0 + SOCK_MAP].bAnswered;
    pstSeen->stPrimary = ast[T_ALLOC0 + SOCK_MAP].stMapped;
    pstSeen->bOtherAddr = ast[T_OTHER_ADDR].bAnswered;
    pstSeen->stOtherAddr = ast[T_OTHER_ADDR].stMapped;
    pstSeen->bOtherBoth = ast[T_OTHER_BOTH].bAnswered;
    pstSeen->stOtherBoth = ast[T_OTHER_BOTH].stMapped;
    pstSeen->bOtherPort = ast[T_OTHER_PORT].bAnswered;
    pstSeen->bFilterAlive = ast[T_ALLOC0 + SOCK_FILTER].bAnswered;
    pstSeen->bChangeBoth = ast[T_CHANGE_BOTH].bAnswered;
    pstSeen->bChangeBothSilent = STUN_SilentTest(ast[T_CHANGE_BOTH]);
    pstSeen->bChangePort = ast[T_CHANGE_PORT].bAnswered;
    pstSeen->bChangePortSilent = STUN_SilentTest(ast[T_CHANGE_PORT]);
    pstSeen->bHairpin = ast[T_HAIRPIN].bAnswered;
    pstSeen->bHairpinSilent = STUN_SilentTest(ast[T_HAIRPIN]);
}

/* Seven ports at most: an insertion sort. */
static void STUN_SortPorts(uint32_t *pulPort, uint32_t ulCount)
{
    for (uint32_t i = 1; i < ulCount; ++i) {
        uint32_t ulPort = pulPort[i];
        uint32_t j = i;
        for (; j > 0 && pulPort[j - 1] > ulPort; --j) {
            pulPort[j] = pulPort[j - 1];
        }
        pulPort[j] = ulPort;
    }
}

static bool STUN_SameMapping(const STUN_ADDRESS_ATTR &stA, const STUN_ADDRESS_ATTR &stB)
{
    return stA.ulAddress == stB.ulAddress && stA.usPort == stB.usPort;
}

/* The pattern of the allocation sockets' public ports, in the order their
 * bindings were opened. */
static void STUN_ReadAllocation(const STUN_BEH_OBSERVED *pstSeen, STUNC_BEHAVIOUR *pstOut)
{
    uint32_t ulAnswered = 0, ulKept = 0;
    for (uint32_t i = 0; i < STUN_BEH_ALLOC_COUNT; ++i) {
        if (pstSeen->abAllocAnswered[i]) {
            ++ulAnswered;
            ulKept += pstSeen->ausAllocPublic[i] == pstSeen->ausAllocLocal[i] ? 1u : 0u;
        }
    }
    if (ulAnswered > 0) {
        pstOut->ulPortPreservation = ulKept == ulAnswered ? STUNC_BEH_YES : STUNC_BEH_NO;
    }
    if (ulAnswered < STUN_BEH_ALLOC_MIN) {
        return;
    }
    if (ulKept == ulAnswered) {
        pstOut->ulAllocation = STUNC_ALLOC_PRESERVED;
        return;
    }
    /* The NAT numbers its mappings in the order it saw their first
     * datagrams, which loss before it can change from the order they were
     * sent in: the ports are read as a set. Sequential when, in ascending
     * order, no gap is wider than another host's few bindings between two
     * of ours could make it; the step is the gaps' common divisor, its sign
     * that of most steps in the order sent. Anything else is random. */
    uint32_t aulPort[STUN_BEH_ALLOC_COUNT];
    uint32_t ulCount = 0;
    int32_t lRising = 0;
    uint32_t ulPrev = STUN_BEH_ALLOC_COUNT;
    for (uint32_t i = 0; i < STUN_BEH_ALLOC_COUNT; ++i) {
        if (!pstSeen->abAllocAnswered[i]) {
            continue;
        }
        aulPort[ulCount++] = pstSeen->ausAllocPublic[i];
        if (ulPrev != STUN_BEH_ALLOC_COUNT) {
            int16_t sDiff = static_cast<int16_t>(static_cast<uint16_t>(
                pstSeen->ausAllocPublic[i] - pstSeen->ausAllocPublic[ulPrev]));
            lRising += sDiff > 0 ? 1 : sDiff < 0 ? -1 : 0;
        }
        ulPrev = i;
    }
    STUN_SortPorts(aulPort, ulCount);
    /* Ports that run over the top of the range continue above it. */
    if (aulPort[ulCount - 1] - aulPort[0] > 0x8000u) {
        for (uint32_t i = 0; i < ulCount; ++i) {
            aulPort[i] += aulPort[i] < 0x8000u ? 0x10000u : 0u;
        }
        STUN_SortPorts(aulPort, ulCount);
    }
    uint32_t ulStep = 0;
    uint32_t ulWidest = 0;
    bool bNear = true;
    for (uint32_t i = 1; i < ulCount; ++i) {
        uint32_t ulGap = aulPort[i] - aulPort[i - 1];
        bNear = bNear && ulGap != 0;
        ulWidest = ulGap > ulWidest ? ulGap : ulWidest;
        ulStep = std::gcd(ulStep, ulGap);
    }
    /* Each binding between two of ours costs a step, the run's own later
     * ones too (a binding the NAT saw late comes after them). */
    bNear = bNear && ulStep <= static_cast<uint32_t>(STUN_BEH_ALLOC_SLACK) &&
            ulWidest <= ulStep * static_cast<uint32_t>(STUN_BEH_ALLOC_SLACK);
    /* A smaller step that the unanswered bindings alone could hide makes
     * the step unproven, and so the pattern. */
    for (uint32_t ulDiv = 1; bNear && ulDiv < ulStep; ++ulDiv) {
        uint32_t ulSkipped = 0;
        for (uint32_t i = 1; ulStep % ulDiv == 0 && i < ulCount; ++i) {
            ulSkipped += (aulPort[i] - aulPort[i - 1]) / ulDiv - 1;
        }
        if (ulStep % ulDiv == 0 && ulSkipped <= STUN_BEH_ALLOC_COUNT - ulAnswered) {
            return;
        }
    }
    if (bNear && lRising != 0) {
        pstOut->ulAllocation = STUNC_ALLOC_SEQUENTIAL;
        pstOut->lAllocationStep = lRising > 0 ? static_cast<int32_t>(ulStep)
                                              : -static_cast<int32_t>(ulStep);
    } else {
        pstOut->ulAllocation = STUNC_ALLOC_RANDOM;
    }
}

void STUN_ReadBehaviour(const STUN_BEH_OBSERVED *pstSeen, STUNC_BEHAVIOUR *pstOut)
{
    std::memset(pstOut, 0, sizeof *pstOut);
    if (pstSeen->bPrimary) {
        pstOut->ulMappedIP = pstSeen->stPrimary.ulAddress;
        pstOut->usMappedPort = pstSeen->stPrimary.usPort;
    }

    if (pstSeen->bPrimary && pstSeen->bOtherAddr) {
        if (STUN_SameMapping(pstSeen->stPrimary, pstSeen->stOtherAddr)) {
            pstOut->ulMapping = STUNC_BEH_ENDPOINT_INDEPENDENT;
        } else if (pstSeen->bOtherBoth) {
            pstOut->ulMapping = STUN_SameMapping(pstSeen->stOtherAddr, pstSeen->stOtherBoth)
                                    ? STUNC_BEH_ADDRESS_DEPENDENT
                                    : STUNC_BEH_ADDRESS_PORT_DEPENDENT;
        }
    }

    /* The other address and port were shown to reach this NAT by the
     * mapping socket's answers from there, the filtering socket's own path
     * by its plain answer. */
    if (pstSeen->bChangeBoth) {
        pstOut->ulFiltering = STUNC_BEH_ENDPOINT_INDEPENDENT;
    } else if (pstSeen->bChangeBothSilent && pstSeen->bOtherBoth && pstSeen->bFilterAlive) {
        if (pstSeen->bChangePort) {
            pstOut->ulFiltering = STUNC_BEH_ADDRESS_DEPENDENT;
        } else if (pstSeen->bChangePortSilent && pstSeen->bOtherPort) {
            pstOut->ulFiltering = STUNC_BEH_ADDRESS_PORT_DEPENDENT;
        }
    }

    if (pstSeen->bHairpin) {
        pstOut->ulHairpinning = STUNC_BEH_YES;
    } else if (pstSeen->bHairpinSilent && pstSeen->bPrimary) {
        pstOut->ulHairpinning = STUNC_BEH_NO;
    }
    STUN_ReadAllocation(pstSeen, pstOut);
}

uint32_t STUNC_BehaviourVerdict(const STUNC_BEHAVIOUR *pstReport)
{
    if (pstReport == nullptr) {
        return STUNC_VERDICT_UNKNOWN;
    }
    bool bEim = pstReport->ulMapping == STUNC_BEH_ENDPOINT_INDEPENDENT;
    if (bEim && pstReport->ulFiltering == STUNC_BEH_ENDPOINT_INDEPENDENT) {
        return STUNC_VERDICT_DIRECT;
    }
    if (bEim) {
        return STUNC_VERDICT_PUNCH_EIM;
    }
    if (pstReport->ulAllocation == STUNC_ALLOC_PRESERVED ||
        pstReport->ulAllocation == STUNC_ALLOC_SEQUENTIAL) {
        return STUNC_VERDICT_PUNCH_SAME;
    }
    if (pstReport->ulMapping != STUNC_BEH_UNKNOWN &&
        pstReport->ulAllocation == STUNC_ALLOC_RANDOM) {
        return STUNC_VERDICT_RELAY;
    }
    return STUNC_VERDICT_UNKNOWN;
}

/* The server's framing once Test I has shown it (with the credentials
 * when they are asked for), or unknown for good once as long as Test I's
 * schedule lasts has passed. False while it may still come. */
static bool STUN_ServerFramingKnown(uint64_t ullEndMs, uint32_t *pulFraming)
{
    uint32_t ulFraming = gSTUN_ulServerFraming.load();
    bool bCredentials = gSTUN_ulMsgIntegrity.load() == 0 ||
                        gSTUN_ulUserName.load() != STUN_NO_USER_NAME;
    *pulFraming = ulFraming;
    return (ulFraming != STUN_FRAMING_UNKNOWN && bCredentials) || ZAM_NowMs() >= ullEndMs;
}

/* The next caller may run. */
static void STUN_EndBehaviourCall(void) STUN_REQUIRES(!s_mtxRun)
{
    {
        ZAM_HOLD hold(s_mtxRun);
        s_bRunBusy = false;
    }
    s_cvRun.Get().notify_all();
}

static bool STUN_BehaviourRunReady(void)
{
    return gSTUN_ulTablesReady.load() != 0 && gSTUN_ulSocketsReady.load() != 0 &&
           gSTUN_ulServerIP.load() != 0 && gSTUN_ulServerIP.load() != STUN_UNKNOWN_IP;
}

/* Opens the run's sockets for the caller that holds the run (s_bRunBusy).
 * Ends the call and returns 1 when they cannot all be opened. */
static uint32_t STUN_OpenBehaviourRun(void) STUN_REQUIRES(!s_mtxRun)
{
    BEH_RUN &stRun = s_stRun;
    stRun = BEH_RUN{};
    uint32_t ulLocalIP = gSTUN_ulLocalIP.load();
    while (stRun.ulOpen < SOCK_COUNT &&
           STUN_OpenBehaviourSocket(ulLocalIP, &stRun.aSock[stRun.ulOpen],
                                    &stRun.ausPort[stRun.ulOpen])) {
        ++stRun.ulOpen;
    }
    if (stRun.ulOpen < SOCK_COUNT ||
        !STUN_WatchProbeSockets(stRun.aSock, static_cast<uint16_t>(stRun.ulOpen))) {
        STUN_LOG_ERROR("no socket for the behaviour run");
        for (uint32_t i = 0; i < stRun.ulOpen; ++i) {
            STUN_CloseProbeSocket(stRun.aSock[i]);
        }
        STUN_EndBehaviourCall();
        return 1;
    }
    ZAM_HOLD hold(s_mtxRun);
    s_ulPhase = RUN_FRAMING;
    s_ullFramingEndMs = ZAM_NowMs() + STUN_BEH_FRAMING_WAIT_MS;
    return 0;
}

uint32_t STUN_StartBehaviourRun(void) STUN_REQUIRES(!s_mtxRun)
{
    if (!STUN_BehaviourRunReady()) {
        return 1;
    }
    {
        ZAM_HOLD hold(s_mtxRun);
        if (s_bRunBusy) {
            return 1;
        }
        s_bRunBusy = true;
    }
    return STUN_OpenBehaviourRun();
}

bool STUN_StepBehaviourRun(uint32_t *pulWaitMs) STUN_REQUIRES(!gSTUN_mtxFSM, !s_mtxRun)
{
    ZAM_HOLD hold(s_mtxRun);
    BEH_RUN &stRun = s_stRun;
    if (s_ulPhase == RUN_FRAMING) {
        uint32_t ulFraming = STUN_FRAMING_UNKNOWN;
        if (!STUN_ServerFramingKnown(s_ullFramingEndMs, &ulFraming)) {
            *pulWaitMs = STUN_BEH_POLL_MS;
            return true;
        }
        if (ulFraming == STUN_FRAMING_UNKNOWN) {
            s_ulPhase = RUN_DONE;
            return false;
        }
        s_pstRun = &stRun;
        stRun.ulChain = STUN_NextChainValue();
        stRun.ulFraming = ulFraming;
        stRun.ulServerIP = gSTUN_ulServerIP.load();
        stRun.usServerPort = gSTUN_usServerPort.load();
        stRun.ulOrder = gSTUN_ulNetworkOrder.load();
        /* The burst: one binding after another, nothing else between. */
        for (uint32_t i = 0; i < SOCK_COUNT; ++i) {
            STUN_StartBehaviourTest(stRun, T_ALLOC0 + i, static_cast<uint8_t>(i),
                                    stRun.ulServerIP, stRun.usServerPort, 0, stRun.ulServerIP,
                                    stRun.usServerPort);
        }
        s_ulPhase = RUN_TESTS;
    }
    uint64_t ullUntil = 0;
    if (s_ulPhase != RUN_TESTS || !STUN_AdvanceBehaviourTests(stRun, &ullUntil)) {
        s_ulPhase = RUN_DONE;
        return false;
    }
    uint64_t ullNow = ZAM_NowMs();
    *pulWaitMs = ullUntil > ullNow ? static_cast<uint32_t>(ullUntil - ullNow) : 0;
    return true;
}

void STUN_EndBehaviourRun(STUNC_BEHAVIOUR *pstOut) STUN_REQUIRES(!s_mtxRun)
{
    BEH_RUN &stRun = s_stRun;
    {
        ZAM_HOLD hold(s_mtxRun);
        s_pstRun = nullptr;
        s_ulPhase = RUN_DONE;
    }
    STUN_UnwatchProbeSockets();
    for (uint32_t i = 0; i < stRun.ulOpen; ++i) {
        STUN_CloseProbeSocket(stRun.aSock[i]);
    }
    STUN_BEH_OBSERVED stSeen;
    STUN_ObserveBehaviourRun(stRun, &stSeen);
    STUN_ReadBehaviour(&stSeen, pstOut);
    pstOut->ulKeepAliveSeconds = gSTUN_usBindingTime.load();
    pstOut->ulVerdict = STUNC_BehaviourVerdict(pstOut);
    STUN_EndBehaviourCall();
}

/* Steps the run at each answer or expiry, the lock released meanwhile. */
uint32_t STUNC_GetBehaviour(STUNC_BEHAVIOUR *pstOut) STUN_REQUIRES(!gSTUN_mtxFSM, !s_mtxRun)
{
    if (pstOut == nullptr || !STUN_BehaviourRunReady()) {
        return 1;
    }
    {
        ZAM_HOLD hold(s_mtxRun);
        while (s_bRunBusy) {
            hold.Wait(s_cvRun.Get());
        }
        s_bRunBusy = true;
    }
    if (STUN_OpenBehaviourRun() != 0) {
        return 1;
    }
    uint32_t ulWait = 0;
    for (;;) {
        ZAM_HOLD hold(s_mtxRun);
        uint32_t ulEvents = s_stRun.ulEvents;
        hold.unlock();
        if (!STUN_StepBehaviourRun(&ulWait)) {
            break;
        }
        hold.lock();
        if (s_ulPhase == RUN_FRAMING) {
            /* Nothing tells when the framing becomes known: polled. */
            hold.unlock();
            ZAM_SleepMs(ulWait);
            continue;
        }
        uint64_t ullUntil = ZAM_NowMs() + ulWait;
        while (s_stRun.ulEvents == ulEvents && ulWait > 0) {
            hold.WaitFor(s_cvRun.Get(), std::chrono::milliseconds(ulWait));
            uint64_t ullNow = ZAM_NowMs();
            ulWait = ullUntil > ullNow ? static_cast<uint32_t>(ullUntil - ullNow) : 0;
        }
    }
    STUN_EndBehaviourRun(pstOut);
    return 0;
}
