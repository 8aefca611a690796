/* The diagnostics an embedding application reads: the log, attached by
 * path or descriptor at a level, and the pending notifications with the
 * time they were told. */
#include "engine/stun_engine.h"
#include "module/stun_context.h"
#include "platform/zam.h"
#include "stunc.h"

static uint32_t STUN_AttachLogFile(FILE *pf, uint32_t ulLevel)
{
    if (pf == nullptr) {
        return 1;
    }
    /* A file attached before stays open: a line may be being written to it
     * on another thread. */
    gSTUN_ucLogLevel = static_cast<uint8_t>(ulLevel > 255 ? 255 : ulLevel);
    gSTUN_pfLogFile = pf;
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

uint32_t STUNC_ReadNotification(STUNC_NOTIFICATION *pstOut)
{
    if (pstOut == nullptr) {
        return 0;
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
