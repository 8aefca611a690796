/* How start-up joins the layers: each lower one reaches the one above only
 * through the entry points handed to it here, so no layer includes one
 * above it. */
#include "discovery/stun_behaviour.h"
#include "discovery/stun_discovery.h"
#include "engine/stun_engine.h"
#include "module/stun_module.h"
#include "platform/zam.h"
#include "transport/stun_transport.h"

namespace {
const ZAM_TIMER_ENTRIES s_stTimerEntries = {
    STUN_HandleTimerMessage,
    STUN_HandleGrpTimerMessage,
};

const STUN_PROCEDURE_ENTRIES s_stProcedures = {
    STUN_ProcessFindNatType,
    STUN_ProcessFindBindingTime,
    STUN_ProcessExternalIPResponse,
    STUN_ProcessHeartBeatAnswer,
    STUN_ProcessBindingTimeTimeout,
    STUN_SendBindingTimeProbe,
    STUN_SendHeartBeatRequest,
    STUN_ProcessSharedSecretRequest,
    STUN_AppendExtAddrReq,
    STUN_CheckMainMapping,
    STUN_EndExtAddrEntry,
    STUN_ProcessNatTestTimeout,
    STUN_EndNatTest,
    STUN_BehaviourTimerExpired,
    STUN_ProcessBehaviourMessage,
};
}

void STUN_SetEntryPoints(void)
{
    ZAM_SetTimerEntries(&s_stTimerEntries);
    STUN_SetProcedureEntries(&s_stProcedures);
    STUN_SetMessageEntry(STUN_ProcessStunMessage);
}
