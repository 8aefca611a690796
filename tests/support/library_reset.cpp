#include "library_reset.h"

#include "module/stun_context.h"
#include "platform/zam.h"
#include "stunc.h"
#include "transport/stun_transport.h"

namespace testnet {

void StopLibrary()
{
    ZAM_SetAllocFailAt(0);
    // Phases run one by one never marked a start; the stop undoes them all
    // the same, tables and timers included.
    gSTUN_ulInitialized = 1;
    STUNC_Stop();
    ZAM_SetTimeScale(1);
    STUN_SetTcpLocalAddress(0);
    STUNC_NOTIFICATION told{};
    while (STUNC_ReadNotification(&told) == 1) {
    }
}

void ReturnLibraryToLoad()
{
    StopLibrary();
    STUNC_CloseLog();
    gSTUN_ucLogLevel = 1;
}

}  // namespace testnet
