/* Answers that come back to an application port. A server that honours
 * neither RESPONSE-ADDRESS nor RESPONSE-PORT (most servers with one address)
 * answers a mapped-address request at the port it came from, where the
 * library listens on no socket of its own. While a STUN_GetMappedIPAttr call
 * waits, the sockets those requests left from stay open, and the waiting
 * call reads the answers on them; the call closes them when it returns, so
 * an application port is held no longer than the call lasts.
 *
 * Only the waiting calls read the sockets, and the last of them to return
 * closes them; the threads that send (the callers, and timer tasks for
 * resends) only add to them. */
#include <mutex>

#include "codec/stun_codec.h"
#include "module/stun_context.h"
#include "platform/zam.h"
#include "platform/zam_mutex.h"
#include "transport/stun_transport.h"
#include "transport/zam_net.h"

/* Five transmissions for each of ten ports, and some room. */
#define STUN_HELD_SOCKETS_MAX  64u
#define STUN_HELD_BATCH        4u

namespace {
struct STUN_HELD_SOCKETS {
    ZAM_MUTEX  mtx;
    uint32_t   ulWaiting STUN_GUARDED_BY(mtx) = 0;   /* calls inside their window */
    uint32_t   ulCount STUN_GUARDED_BY(mtx) = 0;
    ZAM_SOCKET aSock[STUN_HELD_SOCKETS_MAX] STUN_GUARDED_BY(mtx);
};
/* Static, not made on the heap: an unloaded library leaves nothing behind. */
STUN_HELD_SOCKETS s_stHeld;
}

bool STUN_AnswersComeToThePort(void)
{
    return gSTUN_ulServerFraming.load() == STUN_FRAMING_STANDARD &&
           gSTUN_ulServerKind.load() == STUN_SERVER_ONE_ADDRESS;
}

void STUN_OpenAnswerWindow(void)
{
    ZAM_HOLD lock(s_stHeld.mtx);
    ++s_stHeld.ulWaiting;
}

uint32_t STUN_HoldAnswerSocket(ZAM_SOCKET sock)
{
    ZAM_HOLD lock(s_stHeld.mtx);
    if (s_stHeld.ulWaiting == 0 || s_stHeld.ulCount == STUN_HELD_SOCKETS_MAX) {
        return 0;
    }
    s_stHeld.aSock[s_stHeld.ulCount++] = sock;
    return 1;
}

void STUN_ReadHeldAnswers(void)
{
    ZAM_SOCKET aSock[STUN_HELD_SOCKETS_MAX];
    uint32_t ulCount;
    {
        ZAM_HOLD lock(s_stHeld.mtx);
        ulCount = s_stHeld.ulCount;
        for (uint32_t i = 0; i < ulCount; ++i) {
            aSock[i] = s_stHeld.aSock[i];
        }
    }
    uint8_t aaucBuffer[STUN_HELD_BATCH][STUN_PKT_BUFF_SIZE];
    alignas(8) uint8_t aucRecord[STUN_SOCKET_MSG_HDR_SIZE + STUN_PKT_BUFF_SIZE];
    ZAM_DGRAM_SLOT astSlot[STUN_HELD_BATCH];
    for (uint32_t i = 0; i < STUN_HELD_BATCH; ++i) {
        astSlot[i].pucData = aaucBuffer[i];
        astSlot[i].ulCapacity = STUN_PKT_BUFF_SIZE;
    }
    for (uint32_t s = 0; s < ulCount; ++s) {
        uint32_t ulGot = ZAM_RecvBatchIPv4(aSock[s], astSlot, STUN_HELD_BATCH);
        for (uint32_t i = 0; i < ulGot; ++i) {
            /* The port is the application's: anything but an answer of
             * ours is not for the library to handle. */
            STUN_HandleDatagram(astSlot[i].pucData, astSlot[i].lCount, astSlot[i].ulIP,
                                astSlot[i].usPort,
                                reinterpret_cast<STUN_SOCKET_MSG *>(aucRecord), true);
        }
    }
}

void STUN_CloseAnswerWindow(void)
{
    ZAM_SOCKET aSock[STUN_HELD_SOCKETS_MAX];
    uint32_t ulCount;
    {
        ZAM_HOLD lock(s_stHeld.mtx);
        if (s_stHeld.ulWaiting > 0 && --s_stHeld.ulWaiting > 0) {
            return;
        }
        ulCount = s_stHeld.ulCount;
        for (uint32_t i = 0; i < ulCount; ++i) {
            aSock[i] = s_stHeld.aSock[i];
        }
        s_stHeld.ulCount = 0;
    }
    for (uint32_t i = 0; i < ulCount; ++i) {
        ZAM_CloseSocket(aSock[i]);
    }
}
