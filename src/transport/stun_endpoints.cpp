/* The library's UDP endpoints (3478 and 3479), its raw socket and the
 * receive task that hands every datagram to the dispatcher. */
#include <atomic>
#include <cstring>

#include "codec/stun_codec.h"
#include "module/stun_context.h"
#include "platform/zam.h"
#include "transport/stun_probe_sockets.h"
#include "transport/stun_transport.h"
#include "transport/zam_net.h"
#include "stunc.h"

/* Index 0 is the main endpoint; every other index serves binding lifetime. */
static uint16_t STUN_EndpointPort(uint16_t usIndex)
{
    return usIndex == 0 ? STUN_MAIN_PORT : STUN_BINDING_TIME_PORT;
}

static void STUN_RcvUDPTask(void *pvArg) STUN_REQUIRES(!gSTUN_mtxFSM)
{
    (void)pvArg;
    STUN_RcvUDPData();
}

/* Set by a stop; the receive task ends at its next wake. */
static std::atomic<bool> s_bStopReceive{false};

void STUN_CloseUDPSocket(void)
{
    if (gSTUN_ulRawSock != ZAM_INVALID_SOCKET) {
        ZAM_CloseSocket(gSTUN_ulRawSock);
        gSTUN_ulRawSock = ZAM_INVALID_SOCKET;
    }
    for (uint16_t i = 0; i < gSTUN_usUDPSockCount; ++i) {
        if (gSTUN_aulUDPSock[i] != ZAM_INVALID_SOCKET) {
            ZAM_CloseSocket(gSTUN_aulUDPSock[i]);
            gSTUN_aulUDPSock[i] = ZAM_INVALID_SOCKET;
        }
    }
    gSTUN_ulRawSockReady = 0;
    s_bStopReceive = false;
}

/* A start that failed leaves nothing open, so that a later one can bind the
 * same ports again. */
static uint32_t STUN_FailStart(uint32_t ulReason)
{
    gSTUN_ulStartReason = ulReason;
    STUN_CloseUDPSocket();
    return 0;
}

/* The reason a socket call's error gives a failed start. */
static uint32_t STUN_StartReasonOf(int iError)
{
    switch (ZAM_ClassifySocketError(iError)) {
    case ZAM_NET_ERR_IN_USE:     return STUNC_START_PORT_HELD;
    case ZAM_NET_ERR_NO_ADDRESS: return STUNC_START_NO_ADDRESS;
    case ZAM_NET_ERR_NO_MEMORY:  return STUNC_START_NO_MEMORY;
    default:                     return STUNC_START_SOCKET_FAILURE;
    }
}

/* The raw socket serves only the heartbeats of the application's ports.
 * Without the right to open it the library runs on with those heartbeats
 * off, which start-up tells the application. */
static void STUN_OpenRawSocket(void)
{
    gSTUN_ulRawSockReady = 0;
    gSTUN_ulRawSock = ZAM_OpenRawUdpSocket();
    if (gSTUN_ulRawSock == ZAM_INVALID_SOCKET) {
        int iError = ZAM_GetSocketError();
        char acText[128];
        STUN_LOGF(ZAM_LOG_WARNING,
                  "RAW socket call is failed: %s (%d); heartbeats of the application ports are off",
                  ZAM_SocketErrorText(iError, acText, sizeof acText), iError);
        return;
    }
    /* The heartbeats bring their own IPv4 header. */
    if (ZAM_SetHeaderInclusion(gSTUN_ulRawSock) != 0) {
        int iError = ZAM_GetSocketError();
        char acText[128];
        STUN_LOGF(ZAM_LOG_ERROR, "RAW socket setsockopt Failed: %s (%d)",
                  ZAM_SocketErrorText(iError, acText, sizeof acText), iError);
    }
    gSTUN_ulRawSockReady = 1;
}

uint32_t STUN_InitUDPSocket(void)
{
    /* Nothing is open yet: no slot may name a descriptor that is not ours. */
    gSTUN_ulRawSock = ZAM_INVALID_SOCKET;
    for (uint16_t i = 0; i < gSTUN_usUDPSockCount; ++i) {
        gSTUN_aulUDPSock[i] = ZAM_INVALID_SOCKET;
    }
    gSTUN_ulStartReason = 0;
    s_bStopReceive = false;

    for (uint16_t i = 0; i < gSTUN_usUDPSockCount; ++i) {
        ZAM_SOCKET sock = ZAM_OpenUdpSocket();
        gSTUN_aulUDPSock[i] = sock;
        char acText[128];
        if (sock == ZAM_INVALID_SOCKET) {
            int iError = ZAM_GetSocketError();
            STUN_LOGF(ZAM_LOG_ERROR, "Socket calling failure for port %u: %s (%d)",
                      STUN_EndpointPort(i), ZAM_SocketErrorText(iError, acText, sizeof acText),
                      iError);
            return STUN_FailStart(STUN_StartReasonOf(iError));
        }
        /* No address reuse: the ports are this process's alone, so a second
         * instance on the same address fails at the bind instead of sharing
         * the server's answers. */
        if (ZAM_BindIPv4(sock, gSTUN_ulLocalIP.load(), STUN_EndpointPort(i)) != 0) {
            int iError = ZAM_GetSocketError();
            STUN_LOGF(ZAM_LOG_ERROR, "Socket Binding fails for port %u: %s (%d)",
                      STUN_EndpointPort(i), ZAM_SocketErrorText(iError, acText, sizeof acText),
                      iError);
            return STUN_FailStart(STUN_StartReasonOf(iError));
        }
    }

    STUN_OpenRawSocket();
    if (ZAM_CreateThread(STUN_RcvUDPTask, nullptr) == 0) {
        STUN_LOG_CRITICAL("Register self task Error.");
        return STUN_FailStart(STUNC_START_NO_THREAD);
    }
    return 1;
}

/* Where the main endpoint sends itself the wake-up. */
static uint32_t STUN_SelfAddress(void)
{
    uint32_t ulSelf = gSTUN_ulLocalIP.load();
    return ulSelf == 0 ? ZAM_LOOPBACK_IP : ulSelf;
}

void STUN_WakeReceiveTask(void)
{
    if (gSTUN_aulUDPSock[0] == ZAM_INVALID_SOCKET) {
        return;
    }
    /* An empty datagram to the main endpoint ends the task's wait at once;
     * should it be lost, the wait's own bound ends it. */
    uint8_t ucNothing = 0;
    (void)ZAM_SendToIPv4(gSTUN_aulUDPSock[0], &ucNothing, 0, STUN_SelfAddress(), STUN_MAIN_PORT);
}

void STUN_StopReceiveTask(void)
{
    s_bStopReceive = true;
    STUN_WakeReceiveTask();
}

/* Datagrams taken per receive call; what is left is taken next round. */
#define STUN_RECV_BATCH        32u
/* Room per queued answer; the responder's are 44 bytes. */
#define STUN_ANSWER_ROOM       64u

namespace {
/* The receive task's working storage, made once: nothing is allocated per
 * datagram on the way to the dispatcher and the responder's answer. */
struct STUN_RECV_STATE {
    uint8_t        aaucBuffer[STUN_RECV_BATCH][STUN_PKT_BUFF_SIZE];
    ZAM_DGRAM_SLOT astSlot[STUN_RECV_BATCH];
    /* The one received-message record, refilled for every datagram. */
    alignas(8) uint8_t aucRecord[STUN_SOCKET_MSG_HDR_SIZE + STUN_PKT_BUFF_SIZE];
    /* Answers to peers, sent together once the batch is handled. */
    uint8_t        aaucAnswer[STUN_RECV_BATCH][STUN_ANSWER_ROOM];
    ZAM_DGRAM_SLOT astAnswer[STUN_RECV_BATCH];
    uint32_t       ulAnswers;
};

STUN_RECV_STATE s_stRecv;
/* Set on the receive task while it handles a batch: only then are answers
 * queued rather than sent at once. */
thread_local bool t_bQueueAnswers = false;
}

/* Sends the queued answers in one call. An answer the platform refused is
 * reported as a direct send would have been. */
static void STUN_FlushAnswers(void)
{
    uint32_t ulCount = s_stRecv.ulAnswers;
    uint32_t ulDone = 0;
    s_stRecv.ulAnswers = 0;
    while (ulDone < ulCount) {
        ulDone += ZAM_SendBatchIPv4(gSTUN_aulUDPSock[0], s_stRecv.astAnswer + ulDone,
                                    ulCount - ulDone);
        if (ulDone < ulCount) {
            STUN_LOG_ERROR("The Pkt Sending Failed");
            STUN_LOG_CRITICAL("Cannot send a binding Response");
            ++ulDone;
        }
    }
}

uint32_t STUN_SendAnswerFromMainPort(uint32_t ulDestIP, uint16_t usDestPort, uint8_t *pucMsg,
                                     uint32_t ulFraming, uint32_t ulOrder)
{
    if (!t_bQueueAnswers || STUN_GetMsgLength(pucMsg) > STUN_ANSWER_ROOM) {
        return STUN_SendUDPDataInFraming(ulDestIP, usDestPort, gSTUN_aulUDPSock[0], pucMsg,
                                         ulFraming, ulOrder);
    }
    uint16_t usLength = STUN_EncodeHeaderInOrder(pucMsg, ulFraming, ulOrder);
    if (s_stRecv.ulAnswers == STUN_RECV_BATCH) {
        STUN_FlushAnswers();
    }
    ZAM_DGRAM_SLOT &stSlot = s_stRecv.astAnswer[s_stRecv.ulAnswers];
    std::memcpy(stSlot.pucData, pucMsg, usLength);
    stSlot.lCount = usLength;
    stSlot.ulIP = ulDestIP;
    stSlot.usPort = usDestPort;
    ++s_stRecv.ulAnswers;
    return 1;
}

/* Takes what is queued on endpoint i, one batch, and hands each datagram
 * on in arrival order. 0 when the endpoint is done for this round: nothing
 * was queued, or the receive failed (it is waited for again first). */
static uint32_t STUN_DrainEndpoint(uint16_t usIndex) STUN_REQUIRES(!gSTUN_mtxFSM)
{
    uint32_t ulGot = ZAM_RecvBatchIPv4(gSTUN_aulUDPSock[usIndex], s_stRecv.astSlot,
                                       STUN_RECV_BATCH);
    t_bQueueAnswers = true;
    for (uint32_t i = 0; i < ulGot; ++i) {
        const ZAM_DGRAM_SLOT &stSlot = s_stRecv.astSlot[i];
        /* The library's own wake-up carries nothing to handle. */
        if (stSlot.lCount == 0 && stSlot.usPort == STUN_MAIN_PORT &&
            stSlot.ulIP == STUN_SelfAddress()) {
            continue;
        }
        STUN_SendSelfMessage(stSlot.pucData, stSlot.lCount, stSlot.ulIP, stSlot.usPort);
    }
    t_bQueueAnswers = false;
    STUN_FlushAnswers();
    if (ulGot == 0 || s_stRecv.astSlot[ulGot - 1].lCount < 0) {
        return 0;
    }
    return ulGot;
}

void STUN_RcvUDPData(void)
{
    for (uint32_t i = 0; i < STUN_RECV_BATCH; ++i) {
        s_stRecv.astSlot[i].pucData = s_stRecv.aaucBuffer[i];
        s_stRecv.astSlot[i].ulCapacity = STUN_PKT_BUFF_SIZE;
        s_stRecv.astAnswer[i].pucData = s_stRecv.aaucAnswer[i];
        s_stRecv.astAnswer[i].ulCapacity = STUN_ANSWER_ROOM;
    }
    while (!s_bStopReceive.load()) {
        /* The endpoints, then the sockets of a behaviour run, if one is
         * watched; the round ends however the wait returns. */
        ZAM_SOCKET aSet[2 + STUN_PROBE_WATCH_MAX];
        uint16_t usCount = STUN_BeginReceiveRound(gSTUN_aulUDPSock, gSTUN_usUDPSockCount, aSet);
        struct ROUND_END {
            ~ROUND_END() { STUN_EndReceiveRound(); }
        } stEnd;
        uint32_t ulReadable = 0;
        if (ZAM_WaitReadable(aSet, usCount, ZAM_RealMicros(4000), &ulReadable) == 0 ||
            s_bStopReceive.load()) {
            continue;
        }
        uint32_t ulProbes = ulReadable >> gSTUN_usUDPSockCount;
        ulReadable &= (1u << gSTUN_usUDPSockCount) - 1u;
        /* Every ready endpoint until it would block, a batch from each in
         * index order per round: the main endpoint first, and a busy one
         * never shuts out the other. */
        while (ulReadable != 0) {
            for (uint16_t i = 0; i < gSTUN_usUDPSockCount && i < 32; ++i) {
                if ((ulReadable & (1u << i)) != 0 && STUN_DrainEndpoint(i) == 0) {
                    ulReadable &= ~(1u << i);
                }
            }
        }
        for (uint16_t i = 0; i + gSTUN_usUDPSockCount < usCount; ++i) {
            if ((ulProbes & (1u << i)) != 0) {
                STUN_DrainProbeSocket(aSet[gSTUN_usUDPSockCount + i], i);
            }
        }
    }
}

void STUN_SendSelfMessage(uint8_t *pucBuffer, int32_t lCount, uint32_t ulSrcIP,
                          uint16_t usSrcPort)
{
    STUN_HandleDatagram(pucBuffer, lCount, ulSrcIP, usSrcPort,
                        reinterpret_cast<STUN_SOCKET_MSG *>(s_stRecv.aucRecord), false);
}

static std::atomic<STUN_MESSAGE_ENTRY> s_pfnMessageEntry{nullptr};

void STUN_SetMessageEntry(STUN_MESSAGE_ENTRY pfnEntry)
{
    s_pfnMessageEntry.store(pfnEntry);
}

/* The dispatcher takes the table lock: the entry is called only through
 * this, which says so. */
static void STUN_DeliverMessage(STUN_SOCKET_MSG *pstRecord) STUN_REQUIRES(!gSTUN_mtxFSM)
{
    STUN_MESSAGE_ENTRY pfnEntry = s_pfnMessageEntry.load();
    if (pfnEntry != nullptr) {
        pfnEntry(pstRecord);
    }
}

/* The record's receiver node tells the dispatcher where the datagram came
 * in: 0 the endpoints, i + 1 a behaviour run's socket i. */
static void STUN_HandleDatagramAt(uint8_t *pucBuffer, int32_t lCount, uint32_t ulSrcIP,
                                  uint16_t usSrcPort, STUN_SOCKET_MSG *pstRecord,
                                  bool bAnswersOnly, uint32_t ulReceiverNode)
    STUN_REQUIRES(!gSTUN_mtxFSM)
{
    uint32_t ulCount = static_cast<uint32_t>(lCount);
    if (ulCount < STUN_MSG_HEADER_LEN || ulCount > STUN_PKT_BUFF_SIZE) {
        /* The length is only read when its bytes arrived; otherwise the
         * buffer holds an earlier datagram. */
        uint16_t usLength = 0;
        if (lCount >= 4) {
            usLength = STUN_DecodeShort(pucBuffer + 2, gSTUN_ulNetworkOrder.load());
        }
        ZAM_LogF(ZAM_LOG_ERROR, "STUN_SendSelfMessage", __LINE__,
                 "Number of bytes recieved = %d, Length in message = %d",
                 static_cast<int>(lCount), static_cast<int>(usLength));
        return;
    }
    STUN_MSG_INFO stInfo;
    STUN_DecodeReceivedDatagram(pucBuffer, ulCount, &stInfo);
    if (bAnswersOnly && STUN_GetMsgType(pucBuffer) != STUN_BINDING_RESPONSE &&
        STUN_GetMsgType(pucBuffer) != STUN_BINDING_ERROR_RESPONSE) {
        return;
    }

    /* Anything but a peer's request may send or wait on its own: the
     * answers queued so far leave first, in the order they were made. */
    if (t_bQueueAnswers && STUN_GetMsgType(pucBuffer) != STUN_BINDING_REQUEST) {
        STUN_FlushAnswers();
    }

    pstRecord->ulSenderNode = 0;
    pstRecord->ulSenderModule = STUN_MODULE_PID;
    pstRecord->ulReceiverNode = ulReceiverNode;
    pstRecord->ulReceiverModule = STUN_MODULE_PID;
    pstRecord->usLength = static_cast<uint16_t>(ulCount + STUN_SOCKET_MSG_LEN_BASE);
    pstRecord->ulSrcIP = ulSrcIP;
    pstRecord->usSrcPort = usSrcPort;
    pstRecord->ucWireOrder = static_cast<uint8_t>(stInfo.ulWireOrder);
    pstRecord->ucFraming = static_cast<uint8_t>(stInfo.ulFraming);
    std::memcpy(pstRecord->aucMessage, pucBuffer, ulCount);

    STUN_DeliverMessage(pstRecord);
}

void STUN_HandleDatagram(uint8_t *pucBuffer, int32_t lCount, uint32_t ulSrcIP, uint16_t usSrcPort,
                         STUN_SOCKET_MSG *pstRecord, bool bAnswersOnly)
{
    STUN_HandleDatagramAt(pucBuffer, lCount, ulSrcIP, usSrcPort, pstRecord, bAnswersOnly, 0);
}

void STUN_HandleProbeDatagram(uint8_t *pucBuffer, int32_t lCount, uint32_t ulSrcIP,
                              uint16_t usSrcPort, uint32_t ulSock, STUN_SOCKET_MSG *pstRecord)
{
    STUN_HandleDatagramAt(pucBuffer, lCount, ulSrcIP, usSrcPort, pstRecord, false, ulSock + 1);
}
