/* Socket library start-up, the random source and the calendar clock. */
#include <cerrno>
#include <ctime>

#include "platform/zam.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <windows.h>
#include <bcrypt.h>
#else
#include <sys/random.h>
#endif

void ZAM_StartSocketLibrary(void)
{
#if defined(_WIN32)
    WSADATA stData;
    if (WSAStartup(0x0202, &stData) != 0) {
        return;
    }
    if (LOBYTE(stData.wVersion) != 2 || HIBYTE(stData.wVersion) != LOBYTE(stData.wVersion)) {
        WSACleanup();
    }
#endif
}

uint32_t ZAM_GetRandomSeed(int32_t *plSeed)
{
    uint32_t ulRaw = 0;
#if defined(_WIN32)
    if (BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&ulRaw), sizeof ulRaw,
                        BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
        return 0;
    }
#else
    /* A signal may interrupt the call before it has read anything. */
    ssize_t lGot;
    do {
        lGot = getrandom(&ulRaw, sizeof ulRaw, 0);
    } while (lGot < 0 && errno == EINTR);
    if (lGot != static_cast<ssize_t>(sizeof ulRaw)) {
        return 0;
    }
#endif
    /* The generator needs a state in 1 .. 2^31-2, and 1 means "unseeded". */
    *plSeed = static_cast<int32_t>(2 + ulRaw % 2147483645u);
    return 1;
}

uint32_t ZAM_GetTimeSeconds(void)
{
    return static_cast<uint32_t>(std::time(nullptr));
}
