/* The diagnostics an embedding application reads: the log, attached by
 * path, descriptor or function at a level; the pending notifications with
 * the time they were told and a line of text for each; the library's state
 * and version. */
#include <cstring>

#include "engine/stun_engine.h"
#include "module/stun_context.h"
#include "platform/zam.h"
#include "stunc.h"

/* The public words are the library's own. */
static_assert(STUNC_NAT_STATUS_IDLE == STUN_NAT_STATUS_IDLE &&
                  STUNC_NAT_STATUS_RUNNING == STUN_NAT_STATUS_RUNNING &&
                  STUNC_NAT_STATUS_DECIDED == STUN_NAT_STATUS_DECIDED &&
                  STUNC_NAT_STATUS_NO_TYPE == STUN_NAT_STATUS_NO_TYPE,
              "classification status");
static_assert(STUNC_SERVER_UNKNOWN == STUN_SERVER_UNKNOWN &&
                  STUNC_SERVER_DIALECT == STUN_SERVER_DIALECT &&
                  STUNC_SERVER_RFC3489 == STUN_SERVER_RFC3489 &&
                  STUNC_SERVER_RFC5389 == STUN_SERVER_RFC5389 &&
                  STUNC_SERVER_ONE_ADDRESS == STUN_SERVER_ONE_ADDRESS,
              "server kinds");
static_assert(STUNC_KIND_START == STUN_KIND_START && STUNC_KIND_MAPPING == STUN_KIND_MAPPING &&
                  STUNC_KIND_NAT_TYPE == STUN_KIND_NAT_TYPE &&
                  STUNC_KIND_LIFETIME == STUN_KIND_BINDING_TIME &&
                  STUNC_KIND_EXTERNAL_IP == STUN_KIND_EXTERNAL_IP,
              "notification kinds");
static_assert(STUNC_NAT_NO_ANSWER == STUN_APP_ERR_NO_ANSWER &&
                  STUNC_NAT_LOCAL_FAILURE == STUN_APP_ERR_LOCAL_FAILURE &&
                  STUNC_NAT_SERVER_FAILURE == STUN_APP_ERR_SERVER_FAILURE &&
                  STUNC_NAT_CANNOT_TEST == STUN_APP_ERR_CANNOT_TEST &&
                  STUNC_NAT_WRONG_SOURCE == STUN_APP_ERR_WRONG_SOURCE,
              "classification codes");

#if defined(STUNC_PROJECT_VERSION)
static constexpr bool STUN_SameText(const char *a, const char *b)
{
    return *a == *b && (*a == '\0' || STUN_SameText(a + 1, b + 1));
}
static_assert(STUN_SameText(STUNC_VERSION_STRING, STUNC_PROJECT_VERSION),
              "stunc.h's version differs from the project's");
#endif

static uint8_t STUN_LogLevelByte(uint32_t ulLevel)
{
    return static_cast<uint8_t>(ulLevel > 255 ? 255 : ulLevel);
}

static uint32_t STUN_AttachLogFile(FILE *pf, uint32_t ulLevel)
{
    if (pf == nullptr) {
        return 1;
    }
    /* The file attached before is closed once no line is being written. */
    gSTUN_ucLogLevel = STUN_LogLevelByte(ulLevel);
    ZAM_SetLogSink(pf, nullptr, nullptr);
    return 0;
}

uint32_t STUNC_OpenLog(const char *pcPath, uint32_t ulLevel)
{
    return STUN_AttachLogFile(ZAM_OpenLogPath(pcPath), ulLevel);
}

uint32_t STUNC_AttachLog(int iDescriptor, uint32_t ulLevel)
{
    return STUN_AttachLogFile(ZAM_OpenLogDescriptor(iDescriptor), ulLevel);
}

uint32_t STUNC_CloseLog(void)
{
    ZAM_SetLogSink(nullptr, nullptr, nullptr);
    return 0;
}

uint32_t STUNC_SetLogFunction(STUNC_LOG_FUNCTION pfnLine, void *pvUser, uint32_t ulLevel)
{
    gSTUN_ucLogLevel = STUN_LogLevelByte(ulLevel);
    ZAM_SetLogSink(nullptr, pfnLine, pvUser);
    return 0;
}

uint32_t STUNC_ReadNotification(STUNC_NOTIFICATION *pstOut)
{
    if (pstOut == nullptr) {
        return 0;
    }
    uint32_t ulLost = STUN_TakeLostAppErrorCount();
    if (ulLost != 0) {
        pstOut->ulKind = STUNC_KIND_LOST;
        pstOut->ulCode = ulLost;
        pstOut->ullAtMs = ZAM_NowMs();
        return 1;
    }
    STUN_APP_ERROR_MSG stMsg;
    uint64_t ullAtMs = 0;
    if (STUN_ReadAppErrorMsgAt(&stMsg, &ullAtMs) != 1) {
        return 0;
    }
    pstOut->ulKind = stMsg.ucRequestKind;
    pstOut->ulCode = stMsg.usErrorCode;
    pstOut->ullAtMs = ullAtMs;
    return 1;
}

namespace {
struct STUN_DESCRIPTION {
    uint32_t    ulKind;
    uint32_t    ulCode;
    const char *pcText;
};

/* Every pair stunc.h lists. */
const STUN_DESCRIPTION s_astDescription[] = {
    {STUNC_KIND_EXTERNAL_IP, STUN_APP_ERR_NO_ANSWER,
     "mapped address: the server did not answer any transmission"},
    {STUNC_KIND_EXTERNAL_IP, STUN_APP_ERR_LOCAL_FAILURE,
     "mapped address: the port could not be used here (taken, or a send failed)"},
    {STUNC_KIND_EXTERNAL_IP, STUN_APP_ERR_SERVER_FAILURE,
     "mapped address: the server refused the request"},
    {STUNC_KIND_UNMATCHED, STUN_APP_ERR_UNMATCHED,
     "an answer arrived that belongs to no request (late, or not for us)"},
    {STUNC_KIND_NAT_TYPE, STUN_APP_ERR_NO_ANSWER,
     "NAT type: test I went unanswered, or too much was lost to tell silence from loss; "
     "no type"},
    {STUNC_KIND_NAT_TYPE, STUN_APP_ERR_LOCAL_FAILURE,
     "NAT type: a request could not be sent, an answer failed the integrity check or the "
     "credentials could not be fetched; no type"},
    {STUNC_KIND_NAT_TYPE, STUN_APP_ERR_SERVER_FAILURE,
     "NAT type: the server answered a test only with errors; no type"},
    {STUNC_KIND_NAT_TYPE, STUN_APP_ERR_CANNOT_TEST,
     "NAT type: the server names no usable second address, or a mapping seen proves "
     "nothing; no type"},
    {STUNC_KIND_NAT_TYPE, STUN_APP_ERR_WRONG_SOURCE,
     "NAT type: an answer came from another address than its test was sent to (a server "
     "behind a load balancer, or a made-up second address); no type"},
    {STUNC_KIND_LIFETIME, STUN_APP_ERR_NO_ANSWER,
     "binding lifetime: the server did not answer"},
    {STUNC_KIND_LIFETIME, STUN_APP_ERR_LOCAL_FAILURE,
     "binding lifetime: a probe could not be sent"},
    {STUNC_KIND_LIFETIME, STUN_APP_ERR_SERVER_FAILURE,
     "binding lifetime: the server refused a probe"},
    {STUNC_KIND_START, STUN_APP_ERR_LOCAL_FAILURE, "start: a part of the start failed"},
    {STUNC_KIND_START, STUNC_START_PORT_HELD,
     "start: port 3478 or 3479 on this address is held by another process"},
    {STUNC_KIND_START, STUNC_START_NO_ADDRESS, "start: the address is not one of this host's"},
    {STUNC_KIND_START, STUNC_START_NO_RAW_RIGHT,
     "started without the raw-socket right: the application ports' heartbeats are off"},
    {STUNC_KIND_START, STUNC_START_NO_THREAD, "start: the receive task could not be started"},
    {STUNC_KIND_START, STUNC_START_NO_MEMORY,
     "start: no memory, socket buffers or descriptors left"},
    {STUNC_KIND_START, STUNC_START_SOCKET_FAILURE, "start: a socket call failed"},
    {STUNC_KIND_START, STUNC_START_OTHER_ADDRESS,
     "start: the library runs on another address; stop it first"},
    {STUNC_KIND_MAPPING, STUN_APP_ERR_MAPPING_CHANGED,
     "the main port's public address or port changed"},
    {STUNC_KIND_MAPPING, STUN_APP_ERR_NO_ANSWER,
     "the server stopped answering the mapping check; the type stays and heartbeats go on"},
};
}

const char *STUNC_Describe(uint32_t ulKind, uint32_t ulCode)
{
    if (ulKind == STUNC_KIND_LOST) {
        return "notifications were lost because the queue was full; the code is how many";
    }
    for (const STUN_DESCRIPTION &stEntry : s_astDescription) {
        if (stEntry.ulKind == ulKind && stEntry.ulCode == ulCode) {
            return stEntry.pcText;
        }
    }
    return "no such notification";
}

const char *STUNC_Version(void)
{
    return STUNC_VERSION_STRING;
}

/* The NAT test and the lifetime probe in flight, from the transaction
 * table. */
static void STUN_ReadProgress(STUNC_STATE *pstOut)
{
    STUN_TABLE_GUARD lock(gSTUN_mtxFSM);
    if (gSTUN_pstFSM == nullptr) {
        return;
    }
    bool bTest = false, bLifetime = false;
    for (uint32_t i = 0; i < STUN_FSM_SIZE && !(bTest && bLifetime); ++i) {
        const STUN_FSM_NODE &stNode = gSTUN_pstFSM[i];
        if (stNode.ucStatus == STUN_NODE_VACANT) {
            continue;
        }
        if (!bTest && stNode.usRequestKind == STUN_KIND_NAT_TYPE &&
            stNode.ulState >= STUN_STATE_FIND_NAT_TEST_ONE &&
            stNode.ulState <= STUN_STATE_FIND_NAT_TEST_THREE) {
            bTest = true;
            pstOut->ulNatTestNow = 1u << stNode.ulState;
            pstOut->ulNatTestOnHold = (stNode.ucFlags >> 4) == 1 ? 1u : 0u;
            /* The status counts transmissions as 1, 2, 4, 8, 16. */
            for (uint32_t ulStatus = stNode.ucStatus;
                 ulStatus != 0 && ulStatus < STUN_NODE_ANSWERED; ulStatus >>= 1) {
                ++pstOut->ulNatTestSent;
            }
        }
        /* A finished measurement keeps its node, marked with interval 102. */
        if (!bLifetime && stNode.usRequestKind == STUN_KIND_BINDING_TIME &&
            stNode.usProbeInterval != 102 && stNode.usProbeInterval != 0xFFFF) {
            bLifetime = true;
            pstOut->ulLifetimeProbe = stNode.usProbeInterval;
        }
    }
}

uint32_t STUNC_GetState(STUNC_STATE *pstOut)
{
    if (pstOut == nullptr) {
        return 1;
    }
    std::memset(pstOut, 0, sizeof *pstOut);
    pstOut->ulRunning = gSTUN_ulTablesReady.load() == 1 && gSTUN_ulSocketsReady.load() == 1;
    pstOut->ulLocalIP = pstOut->ulRunning != 0 ? gSTUN_ulLocalIP.load() : 0;
    pstOut->ulNatStatus = gSTUN_ulNatTypeStatus.load();
    pstOut->ulNatType = gSTUN_ulNatType.load();
    pstOut->ulNatReason = gSTUN_ulNatTypeReason.load();
    pstOut->ulNatTestsRun = gSTUN_ulNatTestsRun.load();
    pstOut->ulServerKind = gSTUN_ulServerKind.load();
    uint32_t ulIP = gSTUN_ulMappedIP.load();
    uint16_t usPort = gSTUN_usMappedPort.load();
    bool bKnown = ulIP != STUN_UNKNOWN_IP && usPort != STUN_NO_PORT;
    pstOut->ulMappedIP = bKnown ? ulIP : 0;
    pstOut->usMappedPort = bKnown ? usPort : 0;
    pstOut->usKeepAliveSeconds = gSTUN_usBindingTime.load();
    pstOut->ulAppPortHeartbeats = pstOut->ulRunning != 0 ? gSTUN_ulRawSockReady.load() : 0;
    pstOut->ulHeartbeatCount = gSTUN_usHeartBeatCount.load();
    STUN_ReadProgress(pstOut);
    return 0;
}
