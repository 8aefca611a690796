/* Following the main port's public mapping. A NAT that loses its state
 * (a flush, a reboot, a new WAN address, a binding lost to a late
 * heartbeat) gives port 3478 a new public address; requests that name the
 * old one in RESPONSE-ADDRESS then get no answer. Every answer that carries
 * the main port's mapping is compared with the one in force, a change is
 * taken over at once and told, and the NAT is classified again. When
 * mapped-address requests go unanswered, a Test I asks for the mapping
 * before they give up. */
#include <cstring>
#include <mutex>

#include "codec/stun_codec.h"
#include "discovery/stun_discovery.h"
#include "engine/stun_engine.h"
#include "module/stun_context.h"
#include "platform/zam.h"

/* Three beats a tick from the main port; the latest tick's are kept. */
#define STUN_HEARTBEAT_IDS  3u

namespace {
/* Guarded by gSTUN_mtxFSM. An ID answers once, and none sent before the
 * mapping last changed answers at all: a late or duplicated answer to a
 * beat of before would bring the old mapping back. */
STUN_LOCKED_ARRAY<uint8_t[STUN_TID_LEN], STUN_HEARTBEAT_IDS> s_aaucBeatIds
    STUN_GUARDED_BY(gSTUN_mtxFSM);
bool     s_abBeatIdLive[STUN_HEARTBEAT_IDS] STUN_GUARDED_BY(gSTUN_mtxFSM) = {};
/* Sent before the latest change of server: its answer tells that its
 * server answered, but the mapping in it is no longer ours to take. */
bool     s_abBeatIdOfBefore[STUN_HEARTBEAT_IDS] STUN_GUARDED_BY(gSTUN_mtxFSM) = {};
uint32_t s_aulBeatServer[STUN_HEARTBEAT_IDS] STUN_GUARDED_BY(gSTUN_mtxFSM) = {};
uint32_t s_ulBeatNext STUN_GUARDED_BY(gSTUN_mtxFSM) = 0;
/* Servers a main-port beat went out to and none answered since (0: a free
 * slot). Kept through a change of mapping, since a beat sent under the new
 * mapping leaves the same trace in the NAT, and through a change of
 * server: the trace an answer from a server's changed address left in the
 * NAT outlasts a visit to another server and back. */
constexpr uint32_t STUN_BEAT_SERVERS = 4;
uint32_t s_aulBeatUnanswered[STUN_BEAT_SERVERS] STUN_GUARDED_BY(gSTUN_mtxFSM) = {};
uint32_t s_ulBeatServerNext STUN_GUARDED_BY(gSTUN_mtxFSM) = 0;
}

static uint32_t *STUN_BeatUnansweredSlot(uint32_t ulServerIP) STUN_REQUIRES(gSTUN_mtxFSM)
{
    for (uint32_t &ulIP : s_aulBeatUnanswered) {
        if (ulServerIP != 0 && ulIP == ulServerIP) {
            return &ulIP;
        }
    }
    return nullptr;
}

void STUN_ForgetHeartBeatIds(void)
{
    for (bool &bLive : s_abBeatIdLive) {
        bLive = false;
    }
}

void STUN_HeartBeatIdsOfBefore(void)
{
    for (bool &bBefore : s_abBeatIdOfBefore) {
        bBefore = true;
    }
}

bool STUN_NoteMainMapping(const STUN_ADDRESS_ATTR *pstMapped)
{
    uint32_t ulOldIP = gSTUN_ulMappedIP.load();
    uint16_t usOldPort = gSTUN_usMappedPort.load();
    if (ulOldIP == pstMapped->ulAddress && usOldPort == pstMapped->usPort) {
        return false;
    }
    gSTUN_ulMappedIP = pstMapped->ulAddress;
    gSTUN_usMappedPort = pstMapped->usPort;
    STUN_ForgetHeartBeatIds();
    if (ulOldIP == STUN_UNKNOWN_IP) {
        return false;
    }
    STUN_LOGF(ZAM_LOG_WARNING, "public address of port 3478 changed, now port %u",
              static_cast<unsigned>(pstMapped->usPort));
    STUN_SendErrorMsgtoApplication(STUN_KIND_MAPPING, STUN_APP_ERR_MAPPING_CHANGED);
    return true;
}

static bool STUN_TestOneInFlight(void) STUN_REQUIRES(gSTUN_mtxFSM)
{
    for (uint16_t i = 0; i < STUN_FSM_SIZE; ++i) {
        const STUN_FSM_NODE &stNode = gSTUN_pstFSM[i];
        if (stNode.ucStatus != STUN_NODE_VACANT && stNode.usRequestKind == STUN_KIND_NAT_TYPE &&
            stNode.ulState == STUN_STATE_FIND_NAT_TEST_ONE && STUN_NatRunLive(&stNode)) {
            return true;
        }
    }
    return false;
}

/* A new classification run; ucCheck 1 makes it end at Test I when the
 * mapping has not changed. */
static void STUN_StartTestOne(uint8_t ucCheck) STUN_REQUIRES(gSTUN_mtxFSM)
{
    if (gSTUN_pstFSM == nullptr || gSTUN_ulServerIP.load() == STUN_UNKNOWN_IP ||
        STUN_TestOneInFlight()) {
        return;
    }
    (void)STUN_StartNatRun(ucCheck);
}

void STUN_CheckMainMapping(void)
{
    /* Only a request that named the mapping can have lost its answer to it. */
    if (gSTUN_ulMappedIP.load() != STUN_UNKNOWN_IP) {
        STUN_StartTestOne(1);
    }
}

void STUN_ClassifyAfterChange(void)
{
    STUN_StartTestOne(0);
}

bool STUN_MainBeatsUnanswered(void)
{
    return STUN_BeatUnansweredSlot(gSTUN_ulServerIP.load()) != nullptr;
}

void STUN_ForgetBeatsUnanswered(void)
{
    for (uint32_t &ulIP : s_aulBeatUnanswered) {
        ulIP = 0;
    }
}

void STUN_KeepHeartBeatId(const uint8_t *pucTid)
{
    STUN_TABLE_GUARD lock(gSTUN_mtxFSM);
    std::memcpy(s_aaucBeatIds[s_ulBeatNext], pucTid, STUN_TID_LEN);
    s_abBeatIdLive[s_ulBeatNext] = true;
    s_abBeatIdOfBefore[s_ulBeatNext] = false;
    const uint32_t ulServerIP = gSTUN_ulServerIP.load();
    s_aulBeatServer[s_ulBeatNext] = ulServerIP;
    if (STUN_BeatUnansweredSlot(ulServerIP) == nullptr) {
        /* A free slot first: evicting a server whose beats still go
         * unanswered would forget the trace its answers left. */
        uint32_t *pulSlot = nullptr;
        for (uint32_t &ulIP : s_aulBeatUnanswered) {
            if (ulIP == 0) {
                pulSlot = &ulIP;
                break;
            }
        }
        if (pulSlot == nullptr) {
            pulSlot = &s_aulBeatUnanswered[s_ulBeatServerNext];
            s_ulBeatServerNext = (s_ulBeatServerNext + 1) % STUN_BEAT_SERVERS;
        }
        *pulSlot = ulServerIP;
    }
    s_ulBeatNext = (s_ulBeatNext + 1) % STUN_HEARTBEAT_IDS;
}

bool STUN_ProcessHeartBeatAnswer(uint8_t *pucMsg, const STUN_MSG_INFO *pstInfo)
{
    bool bOurs = false;
    bool bOfBefore = false;
    for (uint32_t i = 0; i < STUN_HEARTBEAT_IDS && !bOurs; ++i) {
        bOurs = s_abBeatIdLive[i] && std::memcmp(s_aaucBeatIds[i], pucMsg + 4, STUN_TID_LEN) == 0;
        if (bOurs) {
            s_abBeatIdLive[i] = false;
            bOfBefore = s_abBeatIdOfBefore[i];
            if (uint32_t *pulIP = STUN_BeatUnansweredSlot(s_aulBeatServer[i])) {
                *pulIP = 0;
            }
        }
    }
    if (!bOurs) {
        return false;
    }
    if (bOfBefore) {
        return true;
    }
    STUN_ADDRESS_ATTR stMapped;
    if (STUN_ReadMappedAddress(pucMsg, pstInfo, &stMapped) && STUN_NoteMainMapping(&stMapped)) {
        STUN_ClassifyAfterChange();
        return true;
    }
    STUN_NoteServerAnswered();
    return true;
}
