/* STUN_Initialize and its phases, and the stop that undoes them. */
#include <cstring>
#include <mutex>

#include "crypto/stun_crypto.h"
#include "discovery/stun_discovery.h"
#include "engine/stun_engine.h"

#include "module/stun_context.h"
#include "module/stun_module.h"
#include "platform/zam.h"
#include "platform/zam_mutex.h"
#include "transport/stun_transport.h"
#include "stunc.h"

/* Phase 1 runs inside STUN_InitialModule and reports under its name. */
#define STUN_LOG_PHASE_ERROR(text) ZAM_Log(ZAM_LOG_ERROR, "STUN_InitialModule", (text), __LINE__)

#define STUN_LAST_INIT_PHASE 11u

void STUN_StartSocketLibrary(void)
{
    ZAM_StartSocketLibrary();
}

/* Phase 1: the table and the two packet buffers. What was allocated before
 * a failure stays allocated. */
static uint32_t STUN_AllocateTables(void) STUN_REQUIRES(!gSTUN_mtxFSM)
{
    {
        /* The table's pointer is guarded like its nodes. */
        STUN_TABLE_GUARD lock(gSTUN_mtxFSM);
        if (gSTUN_pstFSM == nullptr) {
            gSTUN_pstFSM = static_cast<STUN_FSM_NODE *>(
                ZAM_MemAlloc(STUN_MODULE_PID, 0, STUN_FSM_SIZE * sizeof(STUN_FSM_NODE)));
            if (gSTUN_pstFSM == nullptr) {
                STUN_LOG_PHASE_ERROR("FSM ZAM_MemAlloc failed");
                gSTUN_ulStartReason = STUNC_START_NO_MEMORY;
                return 1;
            }
        }
    }
    if (gSTUN_pcTCPSockPktBuff == nullptr) {
        gSTUN_pcTCPSockPktBuff =
            static_cast<uint8_t *>(ZAM_MemAlloc(STUN_MODULE_PID, 0, STUN_PKT_BUFF_SIZE));
        if (gSTUN_pcTCPSockPktBuff == nullptr) {
            STUN_LOG_PHASE_ERROR("gSTUN_pcTCPSockPktBuff ZAM_MemAlloc failed");
            gSTUN_ulStartReason = STUNC_START_NO_MEMORY;
            return 1;
        }
    }
    if (gSTUN_pcUDPSockPktBuff == nullptr) {
        gSTUN_pcUDPSockPktBuff =
            static_cast<uint8_t *>(ZAM_MemAlloc(STUN_MODULE_PID, 0, STUN_PKT_BUFF_SIZE));
        if (gSTUN_pcUDPSockPktBuff == nullptr) {
            STUN_LOG_PHASE_ERROR("gSTUN_pcUDPSockPktBuff ZAM_MemAlloc failed");
            gSTUN_ulStartReason = STUNC_START_NO_MEMORY;
            return 1;
        }
    }
    gSTUN_ulTablesReady = 1;
    return 0;
}

/* Phase 2: every node vacant, no pending mapped-address request, no server. */
static void STUN_ResetTables(void) STUN_REQUIRES(!gSTUN_mtxFSM)
{
    STUN_TABLE_GUARD lock(gSTUN_mtxFSM);
    if (gSTUN_pstFSM != nullptr) {
        std::memset(gSTUN_pstFSM, 0xFF, STUN_FSM_SIZE * sizeof(STUN_FSM_NODE));
    }
    std::memset(gSTUN_astExtAddrReq, 0xFF, sizeof gSTUN_astExtAddrReq);
    gSTUN_ulExtAddrResultReady = 0;
    gSTUN_ulServerIP = STUN_UNKNOWN_IP;
    gSTUN_usServerPort = STUN_NO_PORT;
    /* What the procedures kept of a server before a stop is no server's now. */
    STUN_EndNatRuns();
    STUN_ForgetBeatsUnanswered();
    STUN_ForgetHeartBeatIds();
    STUN_EndSharedSecretExchange();
}

uint32_t STUN_InitialModule(uint32_t ulInitPhase)
{
    /* Before any phase can start a timer or open a socket. */
    STUN_SetEntryPoints();
    switch (ulInitPhase) {
    case 0:
        STUN_StartSocketLibrary();
        return 0;
    case 1:
        return STUN_AllocateTables();
    case 2:
        STUN_ResetTables();
        return 0;
    case 6:
        /* The receive task needs the receive buffer, the dispatcher the table. */
        if (gSTUN_ulTablesReady == 0) {
            STUN_LOG_ERROR("no tables, sockets not opened");
            return 1;
        }
        if (STUN_InitUDPSocket() == 0) {
            STUN_LOGF(ZAM_LOG_CRITICAL, "The library's sockets are not open: %s",
                      STUNC_Describe(STUN_KIND_START, gSTUN_ulStartReason.load()));
            return 1;
        }
        gSTUN_ulSocketsReady = 1;
        return 0;
    default:
        if (ulInitPhase > STUN_LAST_INIT_PHASE) {
            STUN_LOG_CRITICAL("The initial phase is unknown initPhase");
        }
        return 0;
    }
}

namespace {
/* One start at a time; none of the phases waits. */
ZAM_MUTEX s_mtxStart;
}

uint32_t STUN_Initialize(uint32_t ulLocalIP) STUN_REQUIRES(!gSTUN_mtxFSM, !s_mtxStart)
{
    ZAM_HOLD start(s_mtxStart);
    /* A call after a start that worked changes nothing: it would reset a
     * table that tasks are using. Another address needs a stop first. */
    if (gSTUN_ulTablesReady.load() == 1 && gSTUN_ulSocketsReady.load() == 1) {
        if (ulLocalIP == gSTUN_ulLocalIP.load()) {
            return 0;
        }
        STUN_LOG_ERROR("running on another address: STUNC_Stop first");
        STUN_SendErrorMsgtoApplication(STUN_KIND_START, STUNC_START_OTHER_ADDRESS);
        return STUNC_INIT_OTHER_ADDRESS;
    }
    /* A start that failed (a port taken, an address the host does not have
     * yet, memory) runs again the phases that failed, and only those: the
     * tables are reset only when they are new, the sockets opened only when
     * they are not open yet. */
    bool bFirst = gSTUN_ulInitialized.exchange(1) == 0;
    bool bNewTables = gSTUN_ulTablesReady.load() == 0;
    gSTUN_ulStartReason = 0;
    for (uint32_t ulPhase = 0; ulPhase <= STUN_LAST_INIT_PHASE; ++ulPhase) {
        gSTUN_ulLocalIP = ulLocalIP;
        if ((ulPhase == 0 && !bFirst) || ((ulPhase == 1 || ulPhase == 2) && !bNewTables)) {
            continue;
        }
        (void)STUN_InitialModule(ulPhase);
    }
    if (gSTUN_ulTablesReady.load() == 1 && gSTUN_ulSocketsReady.load() == 1) {
        if (gSTUN_ulRawSockReady.load() == 0) {
            STUN_SendErrorMsgtoApplication(STUN_KIND_START, STUNC_START_NO_RAW_RIGHT);
        }
        return 0;
    }
    /* The application learns of it twice over: the result, and a
     * notification for whoever reads them on another thread. */
    uint32_t ulReason = gSTUN_ulStartReason.load();
    STUN_SendErrorMsgtoApplication(STUN_KIND_START, static_cast<uint16_t>(
        ulReason != 0 ? ulReason : STUNC_START_SOCKET_FAILURE));
    return 1;
}

/* Frees what phase 1 allocated. */
static void STUN_ReleaseTables(void) STUN_REQUIRES(!gSTUN_mtxFSM)
{
    STUN_TABLE_GUARD lock(gSTUN_mtxFSM);
    ZAM_MemFree(gSTUN_pstFSM);
    gSTUN_pstFSM = nullptr;
    ZAM_MemFree(gSTUN_pcTCPSockPktBuff);
    gSTUN_pcTCPSockPktBuff = nullptr;
    ZAM_MemFree(gSTUN_pcUDPSockPktBuff);
    gSTUN_pcUDPSockPktBuff = nullptr;
}

uint32_t STUNC_Stop(void) STUN_REQUIRES(!gSTUN_mtxFSM, !s_mtxStart)
{
    ZAM_HOLD start(s_mtxStart);
    if (gSTUN_ulInitialized.load() == 0) {
        return 0;
    }
    /* The calls that need the sockets refuse from here on. A start that
     * never reached the sockets left their slots as at load. */
    bool bSockets = gSTUN_ulSocketsReady.exchange(0) == 1;
    /* Every thread is told first, then all are waited for: a timer handler
     * may be sending through the sockets, the receive task dispatching, a
     * credentials exchange connecting. None starts another meanwhile. */
    if (bSockets) {
        STUN_StopReceiveTask();
    }
    ZAM_StopTimerService();
    ZAM_JoinThreads();
    ZAM_ClearTimerService();
    if (bSockets) {
        STUN_CloseUDPSocket();
    }
    STUN_ReleaseTables();
    STUN_ResetContext();
    STUN_ForgetHMACKey();
    STUN_ForgetHeartBeatCadence();
    return 0;
}
