/* NAT type discovery after RFC 3489 section 10.1: Test I, Test II (other
 * address and port), Test I towards the CHANGED-ADDRESS and Test III (other
 * port), all on one node whose state moves from 2 to 6. Answers arrive
 * through the dispatcher, final timeouts through the transaction timer; the
 * decision is written to gSTUN_ulNatType, which STUN_GetNatType polls.
 *
 * The sequence runs whole against every server that names a second address,
 * in either wire order and framing; against one that names none, Test I
 * teaches the public address and no type is decided. */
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
    STUN_ReleaseFSMNode(pstNode);
    STUN_SendErrorMsgtoApplication(STUN_KIND_NAT_TYPE, STUN_APP_ERR_LOCAL_FAILURE);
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

    if (STUN_StartTransactionTimer(pstNode, usIndex, STUN_FIRST_WAIT_MS) != 0) {
        STUN_LOG_ERROR("ZAM_StartRelTimerofGrp failed");
        STUN_EndRunOnLocalFailure(pstNode);
        return 18;
    }
    return 0;
}

uint32_t STUN_SendInitialRequests(void)
{
    {
        STUN_TABLE_GUARD lock(gSTUN_mtxFSM);
        uint16_t usIndex = STUN_GetVacantNodeFromFSM();
        if (usIndex == STUN_INVALID_INDEX) {
            STUN_LOG_WARNING("STUN_GetVacantNodeFromFSM failed");
            return 1;
        }
        STUN_FSM_NODE *pstNode = &gSTUN_pstFSM[usIndex];
        pstNode->ucStatus = 1;
        pstNode->usRequestKind = STUN_KIND_NAT_TYPE;
        gSTUN_ulNatTestsRun = 0;
        if (STUN_SendBindingRequestForNatType(pstNode, usIndex, STUN_STATE_FIND_NAT_TEST_ONE, 0) !=
            0) {
            STUN_LOG_WARNING("STUN_SendBindingRequestForNatType failed");
            return 1;
        }
    }

    /* Outside the lock: a new request pauses its caller. */
    STUN_StartBindingTimeMeasurement();

    /* One heartbeat chain at a time: this one supersedes any before. */
    uint32_t ulChain = STUN_NextChainValue();
    gSTUN_ulHeartBeatChain = ulChain;
    if (STUN_StartHeartBeatTimer(ulChain) != 0) {
        return 1;
    }
    return 0;
}

/* The run ends with a type. */
static uint16_t STUN_DecideNatType(STUN_FSM_NODE *pstNode, uint32_t ulNatType) STUN_REQUIRES(gSTUN_mtxFSM)
{
    gSTUN_ulNatType = ulNatType;
    STUN_ReleaseFSMNode(pstNode);
    return 0;
}

/* The run ends without a type, and the application learns why. */
static uint16_t STUN_EndRunUndecided(STUN_FSM_NODE *pstNode, uint16_t usCode) STUN_REQUIRES(gSTUN_mtxFSM)
{
    STUN_ReleaseFSMNode(pstNode);
    STUN_SendErrorMsgtoApplication(STUN_KIND_NAT_TYPE, usCode);
    return 1;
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

/* Test I answered: learn the public address, then go on with Test II. A
 * type is only ever decided by the tests that decide it: a server that
 * names no address for them leaves the type as it was. */
static uint16_t STUN_ProcessTestOneAnswer(uint8_t *pucMsg, const STUN_MSG_INFO *pstInfo,
                                          STUN_FSM_NODE *pstNode, uint16_t usIndex) STUN_REQUIRES(gSTUN_mtxFSM)
{
    STUN_NoteServerKind(pucMsg, pstInfo);

    STUN_ADDRESS_ATTR stMapped;
    if (!STUN_ReadMappedAddress(pucMsg, pstInfo, &stMapped)) {
        STUN_LOG_ANSWER_WARNING("STUN_FindAttribute : pstMappedAddress is NULL");
        return STUN_EndRunUndecided(pstNode, STUN_APP_ERR_SERVER_FAILURE);
    }
    pstNode->stMappedAddr = stMapped;
    /* A Test I sent only to check the mapping ends here when it holds. */
    if (!STUN_NoteMainMapping(&stMapped) && pstNode->ucMappingCheck == 1) {
        STUN_ReleaseFSMNode(pstNode);
        return 0;
    }

    STUN_ADDRESS_ATTR stChanged;
    if (!STUN_ReadChangedAddress(pucMsg, pstInfo, &stChanged)) {
        STUN_LOG_ANSWER_WARNING("STUN_FindAttribute : pstChangedAddress is NULL");
        gSTUN_ulServerKind = STUN_SERVER_ONE_ADDRESS;
        return STUN_EndRunUndecided(pstNode, STUN_APP_ERR_CANNOT_TEST);
    }
    if (stChanged.ulAddress == 0 || stChanged.usPort == 0) {
        STUN_LOG_ANSWER_WARNING("STUN_FindAttribute : pstChangedAddress values are ZERO");
        gSTUN_ulNetworkOrder = 1;
        gSTUN_ulServerKind = STUN_SERVER_ONE_ADDRESS;
        return STUN_EndRunUndecided(pstNode, STUN_APP_ERR_CANNOT_TEST);
    }
    pstNode->stChangedAddr = stChanged;

    bool bNotBehindNat =
        stMapped.ulAddress == gSTUN_ulLocalIP.load() && stMapped.usPort == STUN_MAIN_PORT;
    uint32_t ulNextState = bNotBehindNat ? STUN_STATE_FIND_NAT_TEST_TWO_OPEN
                                         : STUN_STATE_FIND_NAT_TEST_TWO_NAT;
    if (STUN_SendBindingRequestForNatType(pstNode, usIndex, ulNextState,
                                          STUN_CHANGE_IP_AND_PORT) != 0) {
        STUN_LOG_ANSWER_WARNING("STUN_SendBindingRequestForNatType : Failed");
        return 1;
    }
    return 0;
}

/* Test I to the CHANGED-ADDRESS answered: a new mapping means a symmetric
 * NAT, the same one leads to Test III. */
static uint16_t STUN_ProcessChangedAddrAnswer(uint8_t *pucMsg, const STUN_MSG_INFO *pstInfo,
                                              STUN_FSM_NODE *pstNode, uint16_t usIndex) STUN_REQUIRES(gSTUN_mtxFSM)
{
    STUN_ADDRESS_ATTR stMapped;
    if (!STUN_ReadMappedAddress(pucMsg, pstInfo, &stMapped)) {
        STUN_LOG_ANSWER_WARNING("STUN_FindAttribute : pstMappedAddress is NULL");
        return STUN_EndRunUndecided(pstNode, STUN_APP_ERR_SERVER_FAILURE);
    }
    if (stMapped.ulAddress != pstNode->stMappedAddr.ulAddress ||
        stMapped.usPort != pstNode->stMappedAddr.usPort) {
        return STUN_DecideNatType(pstNode, STUN_NAT_SYMMETRIC);
    }
    pstNode->stMappedAddr = stMapped;
    if (STUN_SendBindingRequestForNatType(pstNode, usIndex, STUN_STATE_FIND_NAT_TEST_THREE,
                                          STUN_CHANGE_PORT) != 0) {
        STUN_LOG_ANSWER_WARNING("STUN_SendBindingRequestForNatType : Failed");
        return 1;
    }
    return 0;
}

/* Test II and Test III were sent to the server's own address from port
 * 3478, so their answers tell the main port's mapping too; a change seen
 * there has the NAT classified again once this run has decided. */
static uint16_t STUN_DecideFromMainPortAnswer(uint8_t *pucMsg, const STUN_MSG_INFO *pstInfo,
                                              STUN_FSM_NODE *pstNode, uint32_t ulNatType) STUN_REQUIRES(gSTUN_mtxFSM)
{
    STUN_ADDRESS_ATTR stMapped;
    bool bChanged = STUN_ReadMappedAddress(pucMsg, pstInfo, &stMapped) &&
                    STUN_NoteMainMapping(&stMapped);
    uint16_t usResult = STUN_DecideNatType(pstNode, ulNatType);
    if (bChanged) {
        STUN_ClassifyAfterChange();
    }
    return usResult;
}

uint16_t STUN_ProcessFindNatType(uint8_t *pucMsg, const STUN_MSG_INFO *pstInfo,
                                 STUN_FSM_NODE *pstNode, uint16_t usIndex)
{
    switch (pstNode->ulState) {
    case STUN_STATE_FIND_NAT_TEST_ONE:
        return STUN_ProcessTestOneAnswer(pucMsg, pstInfo, pstNode, usIndex);
    case STUN_STATE_FIND_NAT_TEST_TWO_OPEN:
        return STUN_DecideFromMainPortAnswer(pucMsg, pstInfo, pstNode, STUN_NAT_OPEN_INTERNET);
    case STUN_STATE_FIND_NAT_TEST_TWO_NAT:
        return STUN_DecideFromMainPortAnswer(pucMsg, pstInfo, pstNode, STUN_NAT_FULL_CONE);
    case STUN_STATE_FIND_NAT_CHANGED_ADDR:
        return STUN_ProcessChangedAddrAnswer(pucMsg, pstInfo, pstNode, usIndex);
    case STUN_STATE_FIND_NAT_TEST_THREE:
        return STUN_DecideFromMainPortAnswer(pucMsg, pstInfo, pstNode, STUN_NAT_RESTRICTED_CONE);
    default:
        STUN_ReleaseFSMNode(pstNode);
        return 1;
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
