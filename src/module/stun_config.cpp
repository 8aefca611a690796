/* The three setting calls and their handlers. */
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

uint32_t STUN_ProcessServerInfo(STUN_CONFIG_MSG *pstMsg)
{
    gSTUN_usServerPort = STUN_MAIN_PORT;
    /* A new server's framing is learned anew from its answers. */
    if (gSTUN_ulServerIP.exchange(pstMsg->u.ulServerIP) != pstMsg->u.ulServerIP) {
        // The exchange yields the previous address, so naming the same server again keeps the
        // learned framing and kind, while the port is reset on every call.
        gSTUN_ulServerFraming = STUN_FRAMING_UNKNOWN;
        gSTUN_ulServerKind = STUN_SERVER_UNKNOWN;
    }
    // Reached for an unchanged address too.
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

uint32_t STUN_SetServerInfo(uint32_t ulIgnored, uint32_t ulServerIP)
{
    (void)ulIgnored;
    /* Discovery needs the table and the sockets of a completed start-up. */
    if (gSTUN_ulTablesReady == 0 || gSTUN_ulSocketsReady == 0) {
        STUN_LOG_ERROR("STUN_Initialize has not completed");
        // Also the result on success, so only the log tells a refusal.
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
