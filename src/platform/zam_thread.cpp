/* Detached threads. */
#include <new>

#include "platform/zam.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif

/* The receive task and the timer threads run short, shallow call chains;
 * the deepest frames hold two 1500-byte packet buffers and a log line. A
 * default stack (8 MB on Linux) per thread would only inflate the host
 * application's virtual size. Sanitizer builds pad every frame. */
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZAM_THREAD_STACK_SIZE  (1024u * 1024u)
#else
#define ZAM_THREAD_STACK_SIZE  (256u * 1024u)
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
    HANDLE h = CreateThread(nullptr, ZAM_THREAD_STACK_SIZE, ZAM_ThreadTrampoline, pstStart,
                            STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (h == nullptr) {
        delete pstStart;
        return 0;
    }
    CloseHandle(h);
#else
    pthread_attr_t stAttr;
    if (pthread_attr_init(&stAttr) != 0) {
        delete pstStart;
        return 0;
    }
    /* Refused only below the platform's minimum; the default then serves. */
    (void)pthread_attr_setstacksize(&stAttr, ZAM_THREAD_STACK_SIZE);
    pthread_t tid;
    int iResult = pthread_create(&tid, &stAttr, ZAM_ThreadTrampoline, pstStart);
    pthread_attr_destroy(&stAttr);
    if (iResult != 0) {
        delete pstStart;
        return 0;
    }
    pthread_detach(tid);
#endif
    return 1;
}
