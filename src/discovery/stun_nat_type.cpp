/* NAT type discovery after RFC 3489 section 10.1. One classification (a
 * run) is Test I, then Test II (other address and port) and Test III (other
 * port) side by side, Test I again to confirm that the server still answers,
 * and behind a NAT the mapping test; each test is a node of its own that
 * carries the run's number. Answers arrive through the dispatcher, final
 * timeouts through the transaction timer; the decision is written to
 * gSTUN_ulNatType, which STUN_GetNatType polls.
 *
 * A wrong type is worse than none, so a run decides only from what proves
 * it, and otherwise ends without a type, the application told (kind 11):
 *
 * - An answer counts only from where its test was sent: Test I and its
 *   confirmations from the server, Test II from the CHANGED-ADDRESS, Test
 *   III from the server's address and the changed port, the mapping test
 *   from the changed address and the server's port; a SOURCE-ADDRESS or
 *   RESPONSE-ORIGIN it carries must name that place too. Anything else ends
 *   the run (26). A CHANGED-ADDRESS that is zero, names the server's own
 *   address or port, or loopback for a server that is not, tests nothing
 *   (24).
 * - Silence never decides on its own. Test I unanswered twice ends the run
 *   (17): a blocked path and a server that is down look the same. A test
 *   answered only with errors was not carried out (23). Test II and Test
 *   III go out as two transactions each; confirming Test I go out one after
 *   another while they run and after their window, and one of those after
 *   must be answered. Their silence counts only when, at every loss rate p,
 *   answers as lucky as the run's (no more transmissions lost among as
 *   many) together with p to the power of the silent transmissions would
 *   come less than once in STUN_SILENCE_ODDS runs: the worst case over p,
 *   since any estimate of it is low after a lucky streak. Short of that,
 *   another round of the silent tests and confirmations; after
 *   STUN_SILENCE_ROUNDS rounds the run ends without a type (17).
 * - A mapping test that shows another mapping proves a symmetric NAT once
 *   Test I confirms the first mapping still holds; unanswered twice it ends
 *   the run (17).
 *
 * Against a server that names no second address, Test I teaches the public
 * address and no type is decided. */
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

#include "codec/stun_codec.h"
#include "crypto/stun_crypto.h"
#include "discovery/stun_discovery.h"
#include "engine/stun_engine.h"
#include "module/stun_context.h"
#include "platform/zam.h"
#include "transport/stun_transport.h"

#define STUN_CHANGE_IP_AND_PORT   0x00000006u   /* Test II */
#define STUN_CHANGE_PORT          0x00000002u   /* Test III */
#define STUN_CHANGE_REQUEST_LEN   8u
#define STUN_CREDENTIALS_LEN      32u           /* USERNAME (8) and MESSAGE-INTEGRITY (24) */
#define STUN_FIRST_WAIT_MS        500u
#define STUN_TRANSMISSIONS        5u

/* A silence counts when chance would explain it less than once in this many
 * runs; rounds of the silent tests and confirmations per round are bounded. */
#define STUN_SILENCE_ODDS         10000000.0
#define STUN_SILENCE_ROUNDS       4u
#define STUN_CONFIRMS_PER_ROUND   24u
/* Of those, sent while the silent tests run: they cost no time there. */
#define STUN_CONFIRMS_IN_WINDOW   16u
/* Test II and Test III each go out as this many transactions side by side:
 * twice the silent transmissions a round, in the time of one. */
#define STUN_SILENT_COPIES        2u
/* Loss rates the silence rule tries, in steps of 1 / this. */
#define STUN_LOSS_STEPS           1000u
/* Transactions of Test I and of the mapping test before the server counts
 * as silent. */
#define STUN_TEST_TRIES           2u
/* A test sent this recently keeps the binding as a beat would: longer than
 * the schedule's longest wait, well short of any NAT's binding life. */
#define STUN_TEST_KEEPS_BINDING_MS 10000u
/* Test I and, per round, Test III's copies and the confirmations. */
#define STUN_RUN_ANSWERS          (1u + STUN_SILENCE_ROUNDS * (STUN_SILENT_COPIES + STUN_CONFIRMS_PER_ROUND))

#define STUN_QUERY_TYPE_KNOWN     0u
#define STUN_QUERY_NOT_DECIDED    22u
#define STUN_QUERY_FIRST_WAIT_MS  200u
#define STUN_QUERY_POLL_MS        100u
#define STUN_QUERY_POLLS          20u

/* The answer's steps log under the handler's name. */
#define STUN_LOG_ANSWER_WARNING(text) \
    ZAM_Log(ZAM_LOG_WARNING, "STUN_ProcessFindNatType", (text), __LINE__)

/* A test that could not be sent ends the run without a type; the
 * application hears of it, as of every transaction ended by a local
 * failure. Lock held. */
static void STUN_EndRunOnLocalFailure(STUN_FSM_NODE *pstNode) STUN_REQUIRES(gSTUN_mtxFSM)
{
    STUN_EndNatTest(pstNode, STUN_APP_ERR_LOCAL_FAILURE);
}

uint16_t STUN_SendBindingRequestForNatType(STUN_FSM_NODE *pstNode, uint16_t usIndex,
                                           uint32_t ulState, uint32_t ulChangeFlags)
{
    if (STUN_CreateTransactionId(pstNode->aucTransactionId) != 1) {
        STUN_LOG_WARNING("Problem in transaction ID creation ");
        STUN_EndRunOnLocalFailure(pstNode);
        return 18;
    }
    pstNode->ulState = ulState;
    pstNode->ucStatus = 1;
    pstNode->ucFlags = static_cast<uint8_t>(pstNode->ucFlags & 0x0Fu);
    gSTUN_ulNatTestsRun.fetch_or(1u << ulState);
    /* Each test is a request of its own: timers left from the one before
     * no longer act on the node. */
    STUN_BeginTransaction(pstNode);
    pstNode->ulSentAtMs = static_cast<uint32_t>(ZAM_NowMs());

    uint32_t ulOrder = gSTUN_ulNetworkOrder.load();
    bool bIntegrity = gSTUN_ulMsgIntegrity.load() == 1;
    uint16_t usSize = static_cast<uint16_t>(STUN_MSG_HEADER_LEN +
                                            (ulChangeFlags != 0 ? STUN_CHANGE_REQUEST_LEN : 0) +
                                            (bIntegrity ? STUN_CREDENTIALS_LEN : 0));
    uint8_t *pucMsg = static_cast<uint8_t *>(ZAM_MemAlloc(STUN_MODULE_PID, 1, usSize));
    if (pucMsg == nullptr) {
        STUN_LOG_ERROR("ZAM_MemAlloc failed");
        STUN_EndRunOnLocalFailure(pstNode);
        return 27;
    }
    STUN_InitMsgHeader(pucMsg, STUN_BINDING_REQUEST, pstNode->aucTransactionId);

    if (ulChangeFlags != 0) {
        STUN_U32_ATTR stChange = {STUN_ATTR_CHANGE_REQUEST, 4, ulChangeFlags};
        if (STUN_AddAttribute(pucMsg, &stChange, usSize) != 1) {
            STUN_LOG_ERROR("STUN_AddAttribute failed");
            STUN_EndRunOnLocalFailure(pstNode);
            ZAM_MemFree(pucMsg);
            return 18;
        }
    }

    /* The saved copy never carries credentials: resends add fresh ones. */
    STUN_SaveRequest(pstNode, pucMsg, ulOrder);

    /* Only this transmission decides whether its answer is checked: a mark
     * left on the node by an earlier signed request must not reject a plain
     * answer. */
    pstNode->ucFlags = static_cast<uint8_t>(pstNode->ucFlags & 0xF0u);
    if (bIntegrity) {
        if (gSTUN_ulUserName.load() == STUN_NO_USER_NAME) {
            /* Parked without a timer: the shared-secret exchange sends it. */
            pstNode->ucStatus = 0;
            STUN_ParkForCredentials(pstNode);
            ZAM_MemFree(pucMsg);
            STUN_ProcessSharedSecretRequest();
            return 0;
        }
        if (!STUN_AddCredentials(pstNode, pucMsg)) {
            ZAM_MemFree(pucMsg);
            return 18;
        }
    }

    if (STUN_SendUDPDataFromDefaultAddr(gSTUN_ulServerIP.load(), gSTUN_usServerPort.load(),
                                        gSTUN_aulUDPSock[0], pucMsg) != 1) {
        STUN_LOG_ERROR("STUN_SendUDPData failed");
        STUN_EndRunOnLocalFailure(pstNode);
        ZAM_MemFree(pucMsg);
        return 18;
    }
    ZAM_MemFree(pucMsg);
    gSTUN_ullNatTestSentMs = ZAM_NowMs();

    if (STUN_StartTransactionTimer(pstNode, usIndex, STUN_FIRST_WAIT_MS) != 0) {
        STUN_LOG_ERROR("ZAM_StartRelTimerofGrp failed");
        STUN_EndRunOnLocalFailure(pstNode);
        return 18;
    }
    return 0;
}

namespace {
enum STUN_TEST_RESULT : uint8_t { STUN_TEST_NONE, STUN_TEST_PENDING, STUN_TEST_ANSWERED,
                                  STUN_TEST_SILENT };

/* The run in force. Guarded by gSTUN_mtxFSM; ulRun 0 when none runs. */
struct STUN_NAT_RUN {
    uint32_t          ulRun;
    bool              bBehindNat;
    STUN_ADDRESS_ATTR stMapped;        /* Test I's mapping */
    uint32_t          ulServerIP;
    uint16_t          usServerPort;
    uint32_t          ulChangedIP;
    uint16_t          usChangedPort;
    uint8_t           ucTwo;
    uint8_t           ucThree;
    uint8_t           ucTwoOut;        /* copies in flight */
    uint8_t           ucThreeOut;
    uint8_t           ucConfirm;       /* the latest confirmation */
    bool              bOtherMapping;   /* the mapping test saw another mapping */
    uint32_t          ulSilentTwo;     /* unanswered transmissions, all rounds */
    uint32_t          ulSilentThree;
    uint32_t          ulRound;
    uint32_t          ulConfirms;      /* confirmations this round ... */
    uint32_t          ulConfirmed;     /* ... and those answered */
    uint32_t          ulSilentLost;    /* transmissions of tests that went unanswered */
    uint32_t          ulTestOneTries;
    uint32_t          ulMappingTries;
    /* Each answered test: how long after its first transmission the answer
     * came, and the transmissions made by then. */
    uint32_t          ulAnswered;
    uint32_t          aulAnswerMs[STUN_RUN_ANSWERS];
    uint8_t           aucAnswerSent[STUN_RUN_ANSWERS];
};
STUN_NAT_RUN s_stRun STUN_GUARDED_BY(gSTUN_mtxFSM) = {};
/* The first classification with this server runs: the main port's
 * heartbeat waits while its tests keep the binding. Read by the heartbeat
 * without the lock. */
std::atomic<bool> s_bFirstRunActive{false};
/* The main port has beaten since the server was set. */
std::atomic<bool> s_bMainBeatsBegun{false};
uint32_t     s_ulLastRun STUN_GUARDED_BY(gSTUN_mtxFSM) = 0;
/* No answer came to the latest Test I: the next answer of the server has
 * the NAT classified again. */
bool         s_bServerSilent STUN_GUARDED_BY(gSTUN_mtxFSM) = false;
/* A mapping test went to this changed address: a NAT that filters by
 * address alone lets its answers in on the mapping it went out under (which
 * may be another than Test I found, if the NAT changed meanwhile). */
bool              s_bPermission STUN_GUARDED_BY(gSTUN_mtxFSM) = false;
uint32_t          s_ulPermissionIP STUN_GUARDED_BY(gSTUN_mtxFSM) = 0;
}

/* The run is over; every node of it released, unless bKeepNodes. Lock
 * held. */
static void STUN_CloseRun(bool bKeepNodes = false) STUN_REQUIRES(gSTUN_mtxFSM)
{
    for (uint16_t i = 0; gSTUN_pstFSM != nullptr && s_stRun.ulRun != 0 && !bKeepNodes && i < STUN_FSM_SIZE; ++i) {
        STUN_FSM_NODE *pstNode = &gSTUN_pstFSM[i];
        if (pstNode->ucStatus != STUN_NODE_VACANT && pstNode->usRequestKind == STUN_KIND_NAT_TYPE &&
            pstNode->ulNatRun == s_stRun.ulRun) {
            STUN_ReleaseFSMNode(pstNode);
        }
    }
    s_stRun.ulRun = 0;
    s_bFirstRunActive = false;
}

bool STUN_NatRunLive(const STUN_FSM_NODE *pstNode)
{
    return pstNode->ucMappingCheck == 1 || (pstNode->ulNatRun != 0 && pstNode->ulNatRun == s_stRun.ulRun);
}

bool STUN_HoldMainBeat(uint32_t *pulWaitMs)
{
    /* Once beats went out, their answers have reached the NAT already, or
     * come through it: holding later ones spares no mapping test. */
    if (s_bMainBeatsBegun.load()) {
        return false;
    }
    /* The test stands in for this beat only: the next tick comes one
     * interval after the test, not after the beat it replaced, or the
     * binding would go a whole interval more without traffic when the
     * run's tests stop. */
    uint64_t ullSince = ZAM_NowMs() - gSTUN_ullNatTestSentMs.load();
    if (s_bFirstRunActive.load() && ullSince < STUN_TEST_KEEPS_BINDING_MS && ullSince < *pulWaitMs) {
        *pulWaitMs -= static_cast<uint32_t>(ullSince);
        return true;
    }
    s_bMainBeatsBegun = true;
    return false;
}

/* The run ends with a type. */
static uint16_t STUN_DecideNatType(uint32_t ulNatType) STUN_REQUIRES(gSTUN_mtxFSM)
{
    /* The tests still out (the other copy, a confirmation) end on their
     * own, their answers taken quietly as a finished run's: released now,
     * each answer would be told as one that matches no transaction. */
    STUN_CloseRun(true);
    gSTUN_ulNatType = ulNatType;
    gSTUN_ulNatTypeReason = 0;
    gSTUN_ulNatTypeStatus = STUN_NAT_STATUS_DECIDED;
    return 0;
}

/* The run ends without a type, and the application learns why; a type
 * decided before with this server stays. */
static uint16_t STUN_EndRunUndecided(uint16_t usCode) STUN_REQUIRES(gSTUN_mtxFSM)
{
    STUN_CloseRun();
    gSTUN_ulNatTypeReason = usCode;
    gSTUN_ulNatTypeStatus = STUN_NAT_STATUS_NO_TYPE;
    STUN_SendErrorMsgtoApplication(STUN_KIND_NAT_TYPE, usCode);
    if (usCode == STUN_APP_ERR_NO_ANSWER) {
        s_bServerSilent = true;
    }
    return 1;
}

void STUN_EndNatTest(STUN_FSM_NODE *pstNode, uint16_t usCode)
{
    if (pstNode->ulNatRun != 0 && pstNode->ulNatRun == s_stRun.ulRun) {
        (void)STUN_EndRunUndecided(usCode);
        return;
    }
    STUN_ReleaseFSMNode(pstNode);
    STUN_SendErrorMsgtoApplication(STUN_KIND_NAT_TYPE, usCode);
}

void STUN_EndNatRuns(void)
{
    STUN_CloseRun();
    s_bServerSilent = false;
    s_bPermission = false;
    s_bMainBeatsBegun = false;
    for (uint16_t i = 0; gSTUN_pstFSM != nullptr && i < STUN_FSM_SIZE; ++i) {
        STUN_FSM_NODE *pstNode = &gSTUN_pstFSM[i];
        if (pstNode->ucStatus != STUN_NODE_VACANT && pstNode->usRequestKind == STUN_KIND_NAT_TYPE) {
            STUN_ReleaseFSMNode(pstNode);
        }
    }
}

/* A node of the run in force, claimed; null when none is vacant (the run
 * ends then). Lock held. */
static STUN_FSM_NODE *STUN_ClaimRunNode(uint16_t *pusIndex) STUN_REQUIRES(gSTUN_mtxFSM)
{
    uint16_t usIndex = STUN_GetVacantNodeFromFSM();
    if (usIndex == STUN_INVALID_INDEX) {
        STUN_LOG_WARNING("STUN_GetVacantNodeFromFSM failed");
        (void)STUN_EndRunUndecided(STUN_APP_ERR_LOCAL_FAILURE);
        return nullptr;
    }
    STUN_FSM_NODE *pstNode = &gSTUN_pstFSM[usIndex];
    pstNode->ucStatus = 1;
    pstNode->usRequestKind = STUN_KIND_NAT_TYPE;
    pstNode->usFromPort = STUN_NO_PORT;
    pstNode->ulNatRun = s_stRun.ulRun;
    *pusIndex = usIndex;
    return pstNode;
}

/* One test of the run on a node of its own. False when the run ended. */
static bool STUN_SendRunTest(uint32_t ulState, uint32_t ulChangeFlags) STUN_REQUIRES(gSTUN_mtxFSM)
{
    uint16_t usIndex;
    STUN_FSM_NODE *pstNode = STUN_ClaimRunNode(&usIndex);
    if (pstNode == nullptr) {
        return false;
    }
    if (STUN_SendBindingRequestForNatType(pstNode, usIndex, ulState, ulChangeFlags) != 0) {
        STUN_LOG_ANSWER_WARNING("STUN_SendBindingRequestForNatType : Failed");
        return false;
    }
    return true;
}

uint32_t STUN_StartNatRun(uint8_t ucCheck)
{
    uint16_t usIndex = STUN_GetVacantNodeFromFSM();
    if (usIndex == STUN_INVALID_INDEX) {
        ZAM_Log(ZAM_LOG_WARNING, ucCheck == 0 ? "STUN_SendInitialRequests" : "STUN_CheckMainMapping",
                "STUN_GetVacantNodeFromFSM failed", __LINE__);
        return 1;
    }
    /* A check is no classification: the run in force goes on beside it. */
    uint32_t ulRun = 0;
    if (ucCheck == 0) {
        STUN_CloseRun();
        s_bServerSilent = false;
        s_stRun = {};
        /* Never 0 (no run) nor all ones (a released node's). */
        s_ulLastRun = s_ulLastRun + 1 >= 0xFFFFFFFFu ? 1 : s_ulLastRun + 1;
        s_stRun.ulRun = ulRun = s_ulLastRun;
        s_stRun.ulServerIP = gSTUN_ulServerIP.load();
        /* A first classification: no beat has met the NAT for it yet. */
        if (gSTUN_ulNatType.load() == STUN_NAT_UNKNOWN) {
            s_bMainBeatsBegun = false;
        }
        s_bFirstRunActive = !s_bMainBeatsBegun.load();
        s_stRun.usServerPort = gSTUN_usServerPort.load();
        gSTUN_ulNatTestsRun = 0;
    }
    STUN_FSM_NODE *pstNode = &gSTUN_pstFSM[usIndex];
    pstNode->ucStatus = 1;
    pstNode->usRequestKind = STUN_KIND_NAT_TYPE;
    pstNode->usFromPort = STUN_NO_PORT;
    pstNode->ulNatRun = ulRun;
    if (STUN_SendBindingRequestForNatType(pstNode, usIndex, STUN_STATE_FIND_NAT_TEST_ONE, 0) != 0) {
        ZAM_Log(ZAM_LOG_WARNING, "STUN_SendInitialRequests",
                "STUN_SendBindingRequestForNatType failed", __LINE__);
        return 1;
    }
    /* The send began a new transaction, which cleared the mark. */
    pstNode->ucMappingCheck = ucCheck;
    return 0;
}

uint32_t STUN_SendInitialRequests(void)
{
    uint32_t ulRunFailed;
    {
        STUN_TABLE_GUARD lock(gSTUN_mtxFSM);
        ulRunFailed = STUN_StartNatRun(0);
    }

    /* Outside the lock: a new request pauses its caller. It goes out even
     * when the classification could not: the measurement it ends probes a
     * binding learned from the server before. */
    STUN_StartBindingTimeMeasurement();
    if (ulRunFailed != 0) {
        return 1;
    }

    /* One heartbeat chain at a time: this one supersedes any before. */
    uint32_t ulChain = STUN_NextChainValue();
    gSTUN_ulHeartBeatChain = ulChain;
    if (STUN_StartHeartBeatTimer(ulChain) != 0) {
        return 1;
    }
    return 0;
}

/* What the Test I answer tells of the server: its framing, and in the
 * standard framing whether it is an RFC 3489 server (CHANGED-ADDRESS, and
 * RESPONSE-ADDRESS honoured) or one of RFC 5389 and RFC 5780 (OTHER-ADDRESS,
 * RESPONSE-ORIGIN, RESPONSE-PORT in place of RESPONSE-ADDRESS). */
static void STUN_NoteServerKind(uint8_t *pucMsg, const STUN_MSG_INFO *pstInfo) STUN_REQUIRES(gSTUN_mtxFSM)
{
    uint32_t ulKind = STUN_SERVER_DIALECT;
    if (pstInfo->ulFraming == STUN_FRAMING_STANDARD) {
        bool bClassic = STUN_FindAttribute(pucMsg, STUN_ATTR_CHANGED_ADDRESS, pstInfo) != nullptr;
        bool bBehaviour = STUN_FindAttribute(pucMsg, STUN_ATTR_OTHER_ADDRESS, pstInfo) != nullptr ||
                          STUN_FindAttribute(pucMsg, STUN_ATTR_RESPONSE_ORIGIN, pstInfo) != nullptr;
        bool bXor = STUN_FindAttribute(pucMsg, STUN_ATTR_XOR_MAPPED_ADDRESS, pstInfo) != nullptr;
        ulKind = bBehaviour || (bXor && !bClassic) ? STUN_SERVER_RFC5389 : STUN_SERVER_RFC3489;
    }
    gSTUN_ulServerKind = ulKind;
}

/* Where the answer to a test of the run must come from. */
static void STUN_ExpectedSource(uint32_t ulState, uint32_t *pulIP, uint16_t *pusPort) STUN_REQUIRES(gSTUN_mtxFSM)
{
    bool bOtherIP = ulState == STUN_STATE_FIND_NAT_TEST_TWO_OPEN ||
                    ulState == STUN_STATE_FIND_NAT_TEST_TWO_NAT ||
                    ulState == STUN_STATE_FIND_NAT_CHANGED_ADDR;
    bool bOtherPort = ulState == STUN_STATE_FIND_NAT_TEST_TWO_OPEN ||
                      ulState == STUN_STATE_FIND_NAT_TEST_TWO_NAT ||
                      ulState == STUN_STATE_FIND_NAT_TEST_THREE;
    *pulIP = bOtherIP ? s_stRun.ulChangedIP : s_stRun.ulServerIP;
    *pusPort = bOtherPort ? s_stRun.usChangedPort : s_stRun.usServerPort;
}

/* The answer came from where it was asked from, and the address it says it
 * comes from (when it says) agrees. */
static bool STUN_AnswerFromExpected(uint8_t *pucMsg, const STUN_MSG_INFO *pstInfo,
                                    uint32_t ulIP, uint16_t usPort)
{
    if (pstInfo->ulSrcIP != ulIP || pstInfo->usSrcPort != usPort) {
        return false;
    }
    STUN_ADDRESS_ATTR stOrigin;
    if (STUN_ReadAddressAttr(pucMsg, pstInfo, STUN_ATTR_SOURCE_ADDRESS, &stOrigin) ||
        (pstInfo->ulFraming == STUN_FRAMING_STANDARD &&
         STUN_ReadAddressAttr(pucMsg, pstInfo, STUN_ATTR_RESPONSE_ORIGIN, &stOrigin))) {
        /* The address only: stund 0.97 names the other port of its second
         * address in the answers it sends from A2:P1. */
        return stOrigin.ulAddress == ulIP;
    }
    return true;
}

static bool STUN_IsLoopback(uint32_t ulAddress)
{
    uint8_t aucBytes[4];
    std::memcpy(aucBytes, &ulAddress, sizeof aucBytes);
    return aucBytes[0] == 127;
}

/* A second address the tests can use: neither zero, nor the server's own
 * address or port, nor loopback for a server that is not. */
static bool STUN_ChangedAddressUsable(const STUN_ADDRESS_ATTR *pstChanged) STUN_REQUIRES(gSTUN_mtxFSM)
{
    return pstChanged->ulAddress != 0 && pstChanged->usPort != 0 &&
           pstChanged->ulAddress != s_stRun.ulServerIP &&
           pstChanged->usPort != s_stRun.usServerPort &&
           (!STUN_IsLoopback(pstChanged->ulAddress) || STUN_IsLoopback(s_stRun.ulServerIP));
}

/* An answered test, for the loss rate the run shows. */
static void STUN_CountAnswer(const STUN_FSM_NODE *pstNode) STUN_REQUIRES(gSTUN_mtxFSM)
{
    if (s_stRun.ulAnswered >= STUN_RUN_ANSWERS) {
        return;
    }
    uint8_t ucSent = 0;
    for (uint32_t ulStatus = pstNode->ucAnsweredAt; ulStatus >= 1 && ulStatus <= STUN_FINAL_STATUS &&
                                                    ucSent < STUN_TRANSMISSIONS;
         ulStatus >>= 1) {
        ++ucSent;
    }
    s_stRun.aulAnswerMs[s_stRun.ulAnswered] = static_cast<uint32_t>(ZAM_NowMs()) - pstNode->ulSentAtMs;
    s_stRun.aucAnswerSent[s_stRun.ulAnswered] = ucSent;
    ++s_stRun.ulAnswered;
}

/* How likely ulSilent unanswered transmissions and what the run saw of the
 * loss are together at the loss rate dLoss: every one of the silent lost,
 * and no more than ulLost lost among the ulLost + ulAnswered transmissions
 * that brought the answers. */
static double STUN_ChanceOfSilence(uint32_t ulSilent, uint32_t ulLost, uint32_t ulAnswered,
                                   double dLoss)
{
    double dTrials = static_cast<double>(ulLost) + ulAnswered;
    double dLogOdds = std::log(dLoss / (1.0 - dLoss));
    double dLogTerm = dTrials * std::log1p(-dLoss);   /* none of them lost */
    double dLogSilent = ulSilent * std::log(dLoss);
    double dChance = 0;
    for (uint32_t k = 0; k <= ulLost; ++k) {
        dChance += std::exp(dLogTerm + dLogSilent);
        dLogTerm += std::log((dTrials - k) / (k + 1.0)) + dLogOdds;
    }
    return dChance;
}

/* Would chance explain ulSilent unanswered transmissions? A transmission of
 * an answered test counts as lost when it went out early enough for its
 * answer to have come first at a round trip a quarter of the run's answers
 * beat: a path slower than the first wait is no lossy one, nor one whose
 * round trips vary by more than it (the quickest alone would count those
 * as losses); a confirmation that went unanswered lost all its
 * transmissions. The loss rate itself is not known, and a few lucky answers
 * make any estimate of it low: the silence counts only when at every loss
 * rate it and answers as lucky as the run's would come together less than
 * once in STUN_SILENCE_ODDS runs. */
static bool STUN_SilenceProven(uint32_t ulSilent) STUN_REQUIRES(gSTUN_mtxFSM)
{
    static const uint32_t aulOffsetMs[STUN_TRANSMISSIONS] = {0, 500, 1500, 3500, 7500};
    uint32_t aulSorted[STUN_RUN_ANSWERS];
    std::memcpy(aulSorted, s_stRun.aulAnswerMs, s_stRun.ulAnswered * sizeof aulSorted[0]);
    std::sort(aulSorted, aulSorted + s_stRun.ulAnswered);
    uint32_t ulRoundTrip = s_stRun.ulAnswered == 0 ? 0 : aulSorted[s_stRun.ulAnswered / 4];
    uint32_t ulLost = s_stRun.ulSilentLost;
    for (uint32_t i = 0; i < s_stRun.ulAnswered; ++i) {
        uint32_t ulDue = 0;
        for (uint32_t k = 0; k < s_stRun.aucAnswerSent[i]; ++k) {
            ulDue += aulOffsetMs[k] + ulRoundTrip <= s_stRun.aulAnswerMs[i] ? 1u : 0u;
        }
        ulLost += ulDue > 1 ? ulDue - 1 : 0;
    }
    for (uint32_t ulStep = 1; ulStep < STUN_LOSS_STEPS; ++ulStep) {
        double dLoss = static_cast<double>(ulStep) / STUN_LOSS_STEPS;
        if (STUN_ChanceOfSilence(ulSilent, ulLost, s_stRun.ulAnswered, dLoss) * STUN_SILENCE_ODDS > 1.0) {
            return false;
        }
    }
    return true;
}

static void STUN_AdvanceRun(void) STUN_REQUIRES(gSTUN_mtxFSM);

/* The silent tests once more, their answers and silences adding up. */
static void STUN_RepeatSilentTests(void) STUN_REQUIRES(gSTUN_mtxFSM)
{
    ++s_stRun.ulRound;
    s_stRun.ulConfirms = 0;
    s_stRun.ulConfirmed = 0;
    s_stRun.ucTwo = STUN_TEST_PENDING;
    uint32_t ulTwoState = s_stRun.bBehindNat ? STUN_STATE_FIND_NAT_TEST_TWO_NAT
                                             : STUN_STATE_FIND_NAT_TEST_TWO_OPEN;
    bool bThree = s_stRun.ucThree == STUN_TEST_SILENT;
    if (bThree) {
        s_stRun.ucThree = STUN_TEST_PENDING;
    }
    /* Copies of the same request under IDs of their own: a server answers
     * each, and each silence is one more proof. */
    for (uint32_t i = 0; i < STUN_SILENT_COPIES; ++i) {
        if (!STUN_SendRunTest(ulTwoState, STUN_CHANGE_IP_AND_PORT)) {
            return;
        }
        ++s_stRun.ucTwoOut;
        if (bThree) {
            if (!STUN_SendRunTest(STUN_STATE_FIND_NAT_TEST_THREE, STUN_CHANGE_PORT)) {
                return;
            }
            ++s_stRun.ucThreeOut;
        }
    }
    STUN_AdvanceRun();
}

/* The mapping test: Test I to the changed address on the server's own
 * port. Not to the CHANGED-ADDRESS itself: a NAT that records unsolicited
 * packets has kept the tuple of Test II's answer from there to its public
 * port 3478, and a request from 3478 to that same place would be given
 * another public port, a symmetric NAT where there is none. */
static void STUN_SendMappingTest(void) STUN_REQUIRES(gSTUN_mtxFSM)
{
    uint16_t usIndex;
    STUN_FSM_NODE *pstNode = STUN_ClaimRunNode(&usIndex);
    if (pstNode == nullptr) {
        return;
    }
    if (STUN_CreateTransactionId(pstNode->aucTransactionId) != 1) {
        STUN_LOG_WARNING("Problem in transaction ID creation ");
        (void)STUN_EndRunUndecided(STUN_APP_ERR_LOCAL_FAILURE);
        return;
    }
    STUN_BeginTransaction(pstNode);
    uint8_t aucMsg[STUN_MSG_HEADER_LEN];
    STUN_InitMsgHeader(aucMsg, STUN_BINDING_REQUEST, pstNode->aucTransactionId);
    STUN_SaveRequest(pstNode, aucMsg, gSTUN_ulNetworkOrder.load());
    pstNode->stChangedAddr.ulAddress = s_stRun.ulChangedIP;
    pstNode->stChangedAddr.usPort = s_stRun.usServerPort;
    pstNode->ucStatus = 0;
    s_bPermission = true;
    s_ulPermissionIP = s_stRun.ulChangedIP;
    STUN_SendRequestToChangedAddress(pstNode, usIndex, 1);
}

/* Test II answered behind a NAT: a full cone, unless an earlier mapping
 * test may have opened the way for the answer. Then only a full cone or a
 * restricted one would let it in: a type decided before as
 * one of these stands, any other tells the NAT changed, and no type is
 * decided. */
static uint16_t STUN_ProcessTestTwoAnswer(void) STUN_REQUIRES(gSTUN_mtxFSM)
{
    if (!s_bPermission || s_ulPermissionIP != s_stRun.ulChangedIP) {
        return STUN_DecideNatType(STUN_NAT_FULL_CONE);
    }
    uint32_t ulBefore = gSTUN_ulNatType.load();
    if (ulBefore == STUN_NAT_FULL_CONE || ulBefore == STUN_NAT_RESTRICTED_CONE) {
        return STUN_DecideNatType(ulBefore);
    }
    STUN_LOG_WARNING("Test II answered through the way an earlier test opened: no type");
    return STUN_EndRunUndecided(STUN_APP_ERR_CANNOT_TEST);
}

/* What the run knows now decides, or asks for the next test. Where the type
 * is decided from silence, these are the rules of the file's head. Lock
 * held. */
static void STUN_AdvanceRun(void) STUN_REQUIRES(gSTUN_mtxFSM)
{
    if (s_stRun.ucConfirm == STUN_TEST_PENDING) {
        return;
    }
    /* Confirmations go out one after another while the silent tests run,
     * and the rest after their window: a loss that changes meanwhile shows
     * in one part or the other. A fixed number: judging after each answer
     * would stop at the first lucky streak. */
    bool bWindow = s_stRun.ucTwo == STUN_TEST_PENDING || s_stRun.ucThree == STUN_TEST_PENDING;
    if (s_stRun.ulConfirms < (bWindow ? STUN_CONFIRMS_IN_WINDOW : STUN_CONFIRMS_PER_ROUND)) {
        s_stRun.ucConfirm = STUN_TEST_PENDING;
        ++s_stRun.ulConfirms;
        (void)STUN_SendRunTest(STUN_STATE_FIND_NAT_TEST_ONE, 0);
        return;
    }
    if (bWindow) {
        return;
    }
    /* Test II unanswered (an answer decides at once). The server must be
     * seen answering after the window before the silence counts. */
    if (s_stRun.ulConfirmed == 0) {
        STUN_LOG_WARNING("no confirmation answered: the server was not seen alive");
        (void)STUN_EndRunUndecided(STUN_APP_ERR_NO_ANSWER);
        return;
    }
    uint32_t ulSilent = s_stRun.ulSilentTwo;
    if (s_stRun.ucThree == STUN_TEST_SILENT && s_stRun.ulSilentThree < ulSilent) {
        ulSilent = s_stRun.ulSilentThree;
    }
    if (!STUN_SilenceProven(ulSilent)) {
        if (s_stRun.ulRound + 1 < STUN_SILENCE_ROUNDS) {
            STUN_RepeatSilentTests();
        } else {
            STUN_LOG_WARNING("too many answers lost for the silence to decide");
            (void)STUN_EndRunUndecided(STUN_APP_ERR_NO_ANSWER);
        }
        return;
    }
    if (!s_stRun.bBehindNat) {
        (void)STUN_DecideNatType(STUN_NAT_SYMMETRIC_FIREWALL);
        return;
    }
    STUN_SendMappingTest();
}

/* Test I of the run answered: learn the public address, then Test II and
 * Test III side by side. Neither request opens the NAT for the other's
 * answer, since both go to the server's own address and port. */
static uint16_t STUN_ProcessTestOneAnswer(uint8_t *pucMsg, const STUN_MSG_INFO *pstInfo,
                                          STUN_FSM_NODE *pstNode) STUN_REQUIRES(gSTUN_mtxFSM)
{
    STUN_NoteServerKind(pucMsg, pstInfo);

    STUN_ADDRESS_ATTR stMapped;
    if (!STUN_ReadMappedAddress(pucMsg, pstInfo, &stMapped)) {
        STUN_LOG_ANSWER_WARNING("STUN_FindAttribute : pstMappedAddress is NULL");
        return STUN_EndRunUndecided(STUN_APP_ERR_SERVER_FAILURE);
    }
    (void)STUN_NoteMainMapping(&stMapped);
    /* A standard server never saw the first transmission, which goes out
     * in the dialect alone: its copy began with the second. */
    if (pstInfo->ulFraming == STUN_FRAMING_STANDARD && pstNode->ucAnsweredAt > 1 &&
        pstNode->ucAnsweredAt <= STUN_FINAL_STATUS) {
        pstNode->ucAnsweredAt = static_cast<uint8_t>(pstNode->ucAnsweredAt >> 1);
        pstNode->ulSentAtMs += STUN_FIRST_WAIT_MS;
    }
    STUN_CountAnswer(pstNode);
    STUN_ReleaseFSMNode(pstNode);

    STUN_ADDRESS_ATTR stChanged;
    if (!STUN_ReadChangedAddress(pucMsg, pstInfo, &stChanged)) {
        STUN_LOG_ANSWER_WARNING("STUN_FindAttribute : pstChangedAddress is NULL");
        gSTUN_ulServerKind = STUN_SERVER_ONE_ADDRESS;
        return STUN_EndRunUndecided(STUN_APP_ERR_CANNOT_TEST);
    }
    if (stChanged.ulAddress == 0 || stChanged.usPort == 0) {
        STUN_LOG_ANSWER_WARNING("STUN_FindAttribute : pstChangedAddress values are ZERO");
        gSTUN_ulNetworkOrder = 1;
    }
    if (!STUN_ChangedAddressUsable(&stChanged)) {
        gSTUN_ulServerKind = STUN_SERVER_ONE_ADDRESS;
        return STUN_EndRunUndecided(STUN_APP_ERR_CANNOT_TEST);
    }
    s_stRun.stMapped = stMapped;
    s_stRun.ulChangedIP = stChanged.ulAddress;
    s_stRun.usChangedPort = stChanged.usPort;
    s_stRun.bBehindNat =
        !(stMapped.ulAddress == gSTUN_ulLocalIP.load() && stMapped.usPort == STUN_MAIN_PORT);
    s_stRun.ucThree = s_stRun.bBehindNat ? STUN_TEST_SILENT : STUN_TEST_NONE;
    s_stRun.ucTwo = STUN_TEST_SILENT;
    /* The first round is a repeat of nothing. */
    s_stRun.ulRound = static_cast<uint32_t>(-1);
    STUN_RepeatSilentTests();
    return 0;
}

/* A confirming Test I answered: the server still answers on the path. A
 * mapping other than Test I's means the NAT changed under the run: it is
 * classified anew. */
static uint16_t STUN_ProcessConfirmAnswer(uint8_t *pucMsg, const STUN_MSG_INFO *pstInfo,
                                          STUN_FSM_NODE *pstNode) STUN_REQUIRES(gSTUN_mtxFSM)
{
    STUN_ADDRESS_ATTR stMapped;
    if (!STUN_ReadMappedAddress(pucMsg, pstInfo, &stMapped)) {
        STUN_LOG_ANSWER_WARNING("STUN_FindAttribute : pstMappedAddress is NULL");
        return STUN_EndRunUndecided(STUN_APP_ERR_SERVER_FAILURE);
    }
    if (STUN_NoteMainMapping(&stMapped) ||
        stMapped.ulAddress != s_stRun.stMapped.ulAddress ||
        stMapped.usPort != s_stRun.stMapped.usPort) {
        (void)STUN_StartNatRun(0);
        return 0;
    }
    STUN_CountAnswer(pstNode);
    STUN_ReleaseFSMNode(pstNode);
    if (s_stRun.bOtherMapping) {
        return STUN_DecideNatType(STUN_NAT_SYMMETRIC);
    }
    if (s_stRun.ucTwo != STUN_TEST_PENDING && s_stRun.ucThree != STUN_TEST_PENDING) {
        ++s_stRun.ulConfirmed;
    }
    s_stRun.ucConfirm = STUN_TEST_ANSWERED;
    STUN_AdvanceRun();
    return 0;
}

/* The mapping test answered: another mapping is a symmetric NAT, once
 * confirmed, the same one leaves Test III to tell restricted from
 * port-restricted. */
static uint16_t STUN_ProcessMappingAnswer(uint8_t *pucMsg, const STUN_MSG_INFO *pstInfo,
                                          STUN_FSM_NODE *pstNode) STUN_REQUIRES(gSTUN_mtxFSM)
{
    STUN_ADDRESS_ATTR stMapped;
    if (!STUN_ReadMappedAddress(pucMsg, pstInfo, &stMapped)) {
        STUN_LOG_ANSWER_WARNING("STUN_FindAttribute : pstMappedAddress is NULL");
        return STUN_EndRunUndecided(STUN_APP_ERR_SERVER_FAILURE);
    }
    if (stMapped.ulAddress != s_stRun.stMapped.ulAddress ||
        stMapped.usPort != s_stRun.stMapped.usPort) {
        /* A heartbeat's answer from the changed address that did not come
         * through may have left the NAT holding that tuple: then any NAT
         * gives the mapping test another port, and it proves nothing. */
        if (STUN_MainBeatsUnanswered()) {
            STUN_LOG_WARNING("mapping test may have met a heartbeat's answer: no type");
            return STUN_EndRunUndecided(STUN_APP_ERR_CANNOT_TEST);
        }
        /* Symmetric, unless the NAT changed its mapping meanwhile: Test I
         * once more must find the one it found before. */
        STUN_ReleaseFSMNode(pstNode);
        s_stRun.bOtherMapping = true;
        s_stRun.ucConfirm = STUN_TEST_PENDING;
        (void)STUN_SendRunTest(STUN_STATE_FIND_NAT_TEST_ONE, 0);
        return 0;
    }
    STUN_ReleaseFSMNode(pstNode);
    return STUN_DecideNatType(s_stRun.ucThree == STUN_TEST_ANSWERED
                                  ? STUN_NAT_RESTRICTED_CONE
                                  : STUN_NAT_PORT_RESTRICTED_CONE);
}

/* A Test I sent only to check the main port's mapping: a change has the
 * NAT classified again, and so has the first answer after a silence. */
static uint16_t STUN_ProcessMappingCheckAnswer(uint8_t *pucMsg, const STUN_MSG_INFO *pstInfo,
                                               STUN_FSM_NODE *pstNode) STUN_REQUIRES(gSTUN_mtxFSM)
{
    STUN_ReleaseFSMNode(pstNode);
    STUN_ADDRESS_ATTR stMapped;
    if (!STUN_AnswerFromExpected(pucMsg, pstInfo, gSTUN_ulServerIP.load(),
                                 gSTUN_usServerPort.load()) ||
        !STUN_ReadMappedAddress(pucMsg, pstInfo, &stMapped)) {
        return 0;
    }
    if (STUN_NoteMainMapping(&stMapped) || s_bServerSilent) {
        STUN_ClassifyAfterChange();
    }
    return 0;
}

void STUN_CheckAfterSilence(void)
{
    if (s_bServerSilent && s_stRun.ulRun == 0) {
        STUN_CheckMainMapping();
    }
}

void STUN_NoteServerAnswered(void)
{
    if (s_bServerSilent && s_stRun.ulRun == 0) {
        STUN_ClassifyAfterChange();
    }
}

uint16_t STUN_ProcessFindNatType(uint8_t *pucMsg, const STUN_MSG_INFO *pstInfo,
                                 STUN_FSM_NODE *pstNode, uint16_t usIndex)
{
    (void)usIndex;
    if (pstNode->ulState == STUN_STATE_FIND_NAT_TEST_ONE && pstNode->ucMappingCheck == 1) {
        return STUN_ProcessMappingCheckAnswer(pucMsg, pstInfo, pstNode);
    }
    if (pstNode->ulNatRun == 0 || pstNode->ulNatRun != s_stRun.ulRun) {
        /* A test of a run that has ended. Sent from port 3478 to the
         * server, its answer still tells the main port's mapping. */
        bool bToServer = pstNode->ulState != STUN_STATE_FIND_NAT_CHANGED_ADDR;
        STUN_ReleaseFSMNode(pstNode);
        STUN_ADDRESS_ATTR stMapped;
        if (bToServer && STUN_ReadMappedAddress(pucMsg, pstInfo, &stMapped) &&
            STUN_NoteMainMapping(&stMapped)) {
            STUN_ClassifyAfterChange();
        }
        return 0;
    }
    uint32_t ulIP;
    uint16_t usPort;
    STUN_ExpectedSource(pstNode->ulState, &ulIP, &usPort);
    if (!STUN_AnswerFromExpected(pucMsg, pstInfo, ulIP, usPort)) {
        STUN_LOG_ANSWER_WARNING("answer from an address the test was not sent to: no type");
        return STUN_EndRunUndecided(STUN_APP_ERR_WRONG_SOURCE);
    }
    /* Test II and Test III were sent to the server's own address from port
     * 3478, so their answers tell the main port's mapping too; a change seen
     * there has the NAT classified again. */
    if (pstNode->ulState != STUN_STATE_FIND_NAT_TEST_ONE &&
        pstNode->ulState != STUN_STATE_FIND_NAT_CHANGED_ADDR) {
        STUN_ADDRESS_ATTR stMapped;
        if (STUN_ReadMappedAddress(pucMsg, pstInfo, &stMapped) &&
            STUN_NoteMainMapping(&stMapped)) {
            (void)STUN_StartNatRun(0);
            return 0;
        }
    }
    switch (pstNode->ulState) {
    case STUN_STATE_FIND_NAT_TEST_ONE:
        if (s_stRun.ucTwo == STUN_TEST_NONE) {
            return STUN_ProcessTestOneAnswer(pucMsg, pstInfo, pstNode);
        }
        return STUN_ProcessConfirmAnswer(pucMsg, pstInfo, pstNode);
    case STUN_STATE_FIND_NAT_TEST_TWO_OPEN:
        STUN_ReleaseFSMNode(pstNode);
        return STUN_DecideNatType(STUN_NAT_OPEN_INTERNET);
    case STUN_STATE_FIND_NAT_TEST_TWO_NAT:
        STUN_ReleaseFSMNode(pstNode);
        return STUN_ProcessTestTwoAnswer();
    case STUN_STATE_FIND_NAT_CHANGED_ADDR:
        return STUN_ProcessMappingAnswer(pucMsg, pstInfo, pstNode);
    case STUN_STATE_FIND_NAT_TEST_THREE: {
        STUN_CountAnswer(pstNode);
        STUN_ReleaseFSMNode(pstNode);
        --s_stRun.ucThreeOut;
        /* The other copy's answer tells nothing new. */
        bool bFirst = s_stRun.ucThree != STUN_TEST_ANSWERED;
        s_stRun.ucThree = STUN_TEST_ANSWERED;
        if (bFirst) {
            STUN_AdvanceRun();
        }
        return 0;
    }
    default:
        STUN_ReleaseFSMNode(pstNode);
        return 1;
    }
}

void STUN_ProcessNatTestTimeout(STUN_FSM_NODE *pstNode, uint16_t usIndex)
{
    (void)usIndex;
    if (pstNode->ulState == STUN_STATE_FIND_NAT_TEST_ONE && pstNode->ucMappingCheck == 1) {
        /* Only the check failed: the type stays, heartbeats go on, and the
         * server's next answer has the NAT classified again. */
        STUN_ReleaseFSMNode(pstNode);
        if (!s_bServerSilent) {
            STUN_LOG_WARNING("the server did not answer the mapping check");
            STUN_SendErrorMsgtoApplication(STUN_KIND_MAPPING, STUN_APP_ERR_NO_ANSWER);
        }
        s_bServerSilent = true;
        return;
    }
    if (pstNode->ulNatRun == 0 || pstNode->ulNatRun != s_stRun.ulRun) {
        STUN_ReleaseFSMNode(pstNode);
        return;
    }
    /* A copy of Test III whose sibling was answered. */
    if (pstNode->ulState == STUN_STATE_FIND_NAT_TEST_THREE && s_stRun.ucThree == STUN_TEST_ANSWERED) {
        --s_stRun.ucThreeOut;
        STUN_ReleaseFSMNode(pstNode);
        return;
    }
    /* A transmission answered with an error was no silence; a test the
     * server answered only with errors was never carried out. */
    uint32_t ulTransmissions = STUN_TRANSMISSIONS +
                               ((pstNode->ucExtraSent & STUN_EXTRA_ORDER_SWITCH) ? 1u : 0u) +
                               ((pstNode->ucExtraSent & STUN_EXTRA_CREDENTIALS) ? 1u : 0u);
    if (pstNode->ucErrorAnswers >= ulTransmissions) {
        (void)STUN_EndRunUndecided(STUN_APP_ERR_SERVER_FAILURE);
        return;
    }
    uint32_t ulSilent = ulTransmissions - pstNode->ucErrorAnswers;
    uint32_t ulState = pstNode->ulState;
    STUN_ReleaseFSMNode(pstNode);
    switch (ulState) {
    case STUN_STATE_FIND_NAT_TEST_TWO_OPEN:
    case STUN_STATE_FIND_NAT_TEST_TWO_NAT:
        /* A test is silent once all its copies are. */
        s_stRun.ulSilentTwo += ulSilent;
        if (--s_stRun.ucTwoOut == 0) {
            s_stRun.ucTwo = STUN_TEST_SILENT;
            STUN_AdvanceRun();
        }
        break;
    case STUN_STATE_FIND_NAT_TEST_THREE:
        s_stRun.ulSilentThree += ulSilent;
        if (--s_stRun.ucThreeOut == 0) {
            s_stRun.ucThree = STUN_TEST_SILENT;
            STUN_AdvanceRun();
        }
        break;
    case STUN_STATE_FIND_NAT_TEST_ONE:
        if (s_stRun.ucTwo == STUN_TEST_NONE) {
            /* Test I once more before the run gives up on the server. */
            if (++s_stRun.ulTestOneTries < STUN_TEST_TRIES) {
                (void)STUN_SendRunTest(STUN_STATE_FIND_NAT_TEST_ONE, 0);
                break;
            }
        } else if (!s_stRun.bOtherMapping) {
            /* A confirmation lost: its transmissions tell of the loss. */
            s_stRun.ulSilentLost += ulSilent;
            s_stRun.ucConfirm = STUN_TEST_SILENT;
            STUN_AdvanceRun();
            break;
        }
        (void)STUN_EndRunUndecided(STUN_APP_ERR_NO_ANSWER);
        break;
    case STUN_STATE_FIND_NAT_CHANGED_ADDR:
        if (++s_stRun.ulMappingTries < STUN_TEST_TRIES) {
            STUN_SendMappingTest();
            break;
        }
        (void)STUN_EndRunUndecided(STUN_APP_ERR_NO_ANSWER);
        break;
    default:
        (void)STUN_EndRunUndecided(STUN_APP_ERR_NO_ANSWER);
        break;
    }
}

void STUN_ProcessUniNatTypeRequest(STUN_NAT_TYPE_QUERY *pstQuery)
{
    pstQuery->usStatus = STUN_QUERY_TYPE_KNOWN;
    for (uint32_t ulPoll = 0; ulPoll < STUN_QUERY_POLLS; ++ulPoll) {
        ZAM_SleepMs(STUN_QUERY_POLL_MS);
        uint32_t ulNatType = gSTUN_ulNatType.load();
        if (ulNatType == STUN_NAT_UNKNOWN) {
            pstQuery->usStatus = STUN_QUERY_NOT_DECIDED;
            continue;
        }
        pstQuery->usStatus = STUN_QUERY_TYPE_KNOWN;
        pstQuery->ulNatType = ulNatType;
        return;
    }
}

uint32_t STUN_GetNatType(uint32_t ulIgnored, uint32_t *pulNatType)
{
    (void)ulIgnored;
    /* Without the table and the sockets no test can ever run. */
    if (gSTUN_ulTablesReady.load() == 0 || gSTUN_ulSocketsReady.load() == 0) {
        STUN_LOG_ERROR("STUN_Initialize has not completed");
        return 1;
    }
    if (pulNatType == nullptr) {
        return 1;
    }
    ZAM_SleepMs(STUN_QUERY_FIRST_WAIT_MS);
    STUN_NAT_TYPE_QUERY stQuery = {STUN_QUERY_TYPE_KNOWN, STUN_NAT_UNKNOWN};
    STUN_ProcessUniNatTypeRequest(&stQuery);
    if (stQuery.usStatus != STUN_QUERY_TYPE_KNOWN) {
        STUN_LOG_ERROR("STUN_ReceiveTcpData fails.");
        /* The line above is kept for those who look for it; this one says
         * what it means. */
        STUN_LOG_INFO("no NAT type is decided yet");
        return 1;
    }
    *pulNatType = stQuery.ulNatType;
    return 0;
}
