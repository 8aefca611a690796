/* Notifications of failed transactions towards the application: a small
 * queue that drops its oldest record when full. */
#include <mutex>

#include "engine/stun_engine.h"
#include "platform/zam.h"
#include "platform/zam_mutex.h"

#define STUN_APP_ERROR_QUEUE_SIZE 32u

namespace {
/* A record and when it was told, in library milliseconds. */
struct STUN_QUEUED_NOTE {
    STUN_APP_ERROR_MSG stMsg;
    uint64_t           ullAtMs;
};
ZAM_MUTEX        s_mtxQueue;
STUN_QUEUED_NOTE s_astQueue[STUN_APP_ERROR_QUEUE_SIZE] STUN_GUARDED_BY(s_mtxQueue);
/* The oldest record, how many there are, how many were dropped since the
 * application last asked. */
uint32_t           s_ulHead STUN_GUARDED_BY(s_mtxQueue) = 0;
uint32_t           s_ulCount STUN_GUARDED_BY(s_mtxQueue) = 0;
uint32_t           s_ulLost STUN_GUARDED_BY(s_mtxQueue) = 0;
}

/* The application's hook: takes the record and its length. */
static void STUN_DeliverToApplication(const STUN_APP_ERROR_MSG *pstMsg, uint32_t ulLength)
    STUN_REQUIRES(!s_mtxQueue)
{
    if (ulLength != sizeof *pstMsg) {
        return;
    }
    ZAM_HOLD lock(s_mtxQueue);
    if (s_ulCount == STUN_APP_ERROR_QUEUE_SIZE) {
        s_ulHead = (s_ulHead + 1) % STUN_APP_ERROR_QUEUE_SIZE;
        --s_ulCount;
        ++s_ulLost;
    }
    STUN_QUEUED_NOTE &stNote = s_astQueue[(s_ulHead + s_ulCount) % STUN_APP_ERROR_QUEUE_SIZE];
    stNote.stMsg = *pstMsg;
    stNote.ullAtMs = ZAM_NowMs();
    ++s_ulCount;
}

void STUN_SendErrorMsgtoApplication(uint8_t ucKind, uint16_t usCode) STUN_REQUIRES(!s_mtxQueue)
{
    STUN_APP_ERROR_MSG stMsg;
    stMsg.ucRequestKind = ucKind;
    stMsg.usErrorCode = usCode;
    STUN_DeliverToApplication(&stMsg, sizeof stMsg);
}

uint32_t STUN_ReadAppErrorMsg(STUN_APP_ERROR_MSG *pstOut)
{
    uint64_t ullAtMs;
    return STUN_ReadAppErrorMsgAt(pstOut, &ullAtMs);
}

uint32_t STUN_ReadAppErrorMsgAt(STUN_APP_ERROR_MSG *pstOut, uint64_t *pullAtMs)
    STUN_REQUIRES(!s_mtxQueue)
{
    ZAM_HOLD lock(s_mtxQueue);
    if (s_ulCount == 0) {
        return 0;
    }
    *pstOut = s_astQueue[s_ulHead].stMsg;
    *pullAtMs = s_astQueue[s_ulHead].ullAtMs;
    s_ulHead = (s_ulHead + 1) % STUN_APP_ERROR_QUEUE_SIZE;
    --s_ulCount;
    return 1;
}

uint32_t STUN_TakeLostAppErrorCount(void) STUN_REQUIRES(!s_mtxQueue)
{
    ZAM_HOLD lock(s_mtxQueue);
    uint32_t ulLost = s_ulLost;
    s_ulLost = 0;
    return ulLost;
}
