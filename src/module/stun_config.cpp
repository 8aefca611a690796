/* The three setting calls and their handlers. */
#include <cstring>
#include <mutex>

#include "crypto/stun_crypto.h"
#include "discovery/stun_discovery.h"
#include "module/stun_context.h"
#include "module/stun_module.h"
#include "platform/zam.h"

// Takes the server address and the local ports from the application and stores them in the
// module's atomics. Each setter packs its arguments into a message on the stack and runs the
// matching handler directly, in the caller's thread. Ports are only stored, at any time, while a
// server address also starts discovery and is therefore refused until start-up has completed.
#define STUN_CONFIG_SIGNALLING_PORTS  6u
#define STUN_CONFIG_MEDIA_PORTS       7u

/* Everything learned from one server belongs to it: a new server starts
 * as at load, and nothing of the old one's credentials reaches it. Lock
 * held. */
static void STUN_ForgetServer(void) STUN_REQUIRES(gSTUN_mtxFSM)
{
    STUN_EndNatRuns();
    STUN_EndSharedSecretExchange();
    gSTUN_ulServerFraming = STUN_FRAMING_UNKNOWN;
    gSTUN_ulServerKind = STUN_SERVER_UNKNOWN;
    gSTUN_ulNetworkOrder = 1;
    gSTUN_ulMsgIntegrity = 0;
    gSTUN_ulUserName = STUN_NO_USER_NAME;
    std::memset(gSTUN_aucPassword, 0, sizeof gSTUN_aucPassword);
    STUN_ForgetHMACKey();
    /* A late answer to a beat sent to the old server carries its mapping. */
    STUN_HeartBeatIdsOfBefore();
    gSTUN_ulMappedIP = STUN_UNKNOWN_IP;
    gSTUN_usMappedPort = 0;
    gSTUN_ulNatType = STUN_NAT_UNKNOWN;
}

uint32_t STUN_ProcessServerInfo(STUN_CONFIG_MSG *pstMsg)
{
    {
        STUN_TABLE_GUARD lock(gSTUN_mtxFSM);
        gSTUN_usServerPort = STUN_MAIN_PORT;
        uint32_t ulOld = gSTUN_ulServerIP.exchange(pstMsg->u.ulServerIP);
        if (ulOld != pstMsg->u.ulServerIP && ulOld != 0 && ulOld != STUN_UNKNOWN_IP) {
            STUN_ForgetServer();
        } else if (ulOld != pstMsg->u.ulServerIP) {
            /* The first server: its framing is learned from its answers. */
            gSTUN_ulServerFraming = STUN_FRAMING_UNKNOWN;
            gSTUN_ulServerKind = STUN_SERVER_UNKNOWN;
        }
        gSTUN_ulNatTypeReason = 0;
        gSTUN_ulNatTypeStatus = STUN_NAT_STATUS_RUNNING;
    }
    return STUN_SendInitialRequests();
}

void STUN_ProcessSignallingPorts(STUN_CONFIG_MSG *pstMsg)
{
    for (uint32_t i = 0; i < 2; ++i) {
        gSTUN_ausSignallingPort[i] = pstMsg->u.ausPort[i];
    }
}

void STUN_ProcessMediaPorts(STUN_CONFIG_MSG *pstMsg)
{
    for (uint32_t i = 0; i < 4; ++i) {
        gSTUN_ausMediaPort[i] = pstMsg->u.ausPort[i];
    }
}

uint32_t STUN_SetServerInfo(uint32_t ulIgnored, uint32_t ulServerIP) STUN_REQUIRES(!gSTUN_mtxFSM)
{
    (void)ulIgnored;
    /* Discovery needs the table and the sockets of a completed start-up. */
    if (gSTUN_ulTablesReady == 0 || gSTUN_ulSocketsReady == 0) {
        STUN_LOG_ERROR("STUN_Initialize has not completed");
        return 0;
    }
    STUN_CONFIG_MSG stMsg = {};
    stMsg.u.ulServerIP = ulServerIP;
    (void)STUN_ProcessServerInfo(&stMsg);
    return 0;
}

uint32_t STUN_SetSignallingPort(uint32_t usPort1, uint32_t usPort2)
{
    STUN_CONFIG_MSG stMsg = {};
    stMsg.ucKind = STUN_CONFIG_SIGNALLING_PORTS;
    // The cast keeps the low 16 bits: 65537 would be stored as 1.
    stMsg.u.ausPort[0] = static_cast<uint16_t>(usPort1);
    stMsg.u.ausPort[1] = static_cast<uint16_t>(usPort2);
    STUN_ProcessSignallingPorts(&stMsg);
    return 0;
}

uint32_t STUN_SetMediaPorts(uint32_t usPort1, uint32_t usPort2, uint32_t usPort3,
                            uint32_t usPort4)
{
    STUN_CONFIG_MSG stMsg = {};
    stMsg.ucKind = STUN_CONFIG_MEDIA_PORTS;
    stMsg.u.ausPort[0] = static_cast<uint16_t>(usPort1);
    stMsg.u.ausPort[1] = static_cast<uint16_t>(usPort2);
    stMsg.u.ausPort[2] = static_cast<uint16_t>(usPort3);
    stMsg.u.ausPort[3] = static_cast<uint16_t>(usPort4);
    STUN_ProcessMediaPorts(&stMsg);
    return 0;
}
