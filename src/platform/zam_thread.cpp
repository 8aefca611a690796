/* Detached threads. */
#include <new>

#include "platform/zam.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace {
struct ZAM_THREAD_START {
    ZAM_THREAD_FN pfnEntry;
    void         *pvArg;
};
}

#if defined(_WIN32)
static DWORD WINAPI ZAM_ThreadTrampoline(LPVOID pv)
#else
static void *ZAM_ThreadTrampoline(void *pv)
#endif
{
    ZAM_THREAD_START stStart = *static_cast<ZAM_THREAD_START *>(pv);
    delete static_cast<ZAM_THREAD_START *>(pv);
    stStart.pfnEntry(stStart.pvArg);
    return 0;
}

uint32_t ZAM_CreateThread(ZAM_THREAD_FN pfnEntry, void *pvArg)
{
    auto *pstStart = new (std::nothrow) ZAM_THREAD_START{pfnEntry, pvArg};
    if (pstStart == nullptr) {
        return 0;
    }
#if defined(_WIN32)
    HANDLE h = CreateThread(nullptr, 0, ZAM_ThreadTrampoline, pstStart, 0, nullptr);
    if (h == nullptr) {
        delete pstStart;
        return 0;
    }
    CloseHandle(h);
#else
    pthread_t tid;
    if (pthread_create(&tid, nullptr, ZAM_ThreadTrampoline, pstStart) != 0) {
        delete pstStart;
        return 0;
    }
    pthread_detach(tid);
#endif
    return 1;
}
