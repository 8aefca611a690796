/* Detached threads. */
#include <atomic>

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

/* Start records come from a small fixed set, not the allocator: a thread
 * that never calls the allocator gets no allocator arena of its own (64 MB
 * of address space each with glibc), and freeing a start record there
 * would be its first call. Nor does the starter wait for the new thread:
 * it may hold a lock. */
#define ZAM_THREAD_START_SLOTS  16u

namespace {
struct ZAM_THREAD_START {
    ZAM_THREAD_FN     pfnEntry;
    void             *pvArg;
    std::atomic<bool> bInUse{false};
};
ZAM_THREAD_START s_astStart[ZAM_THREAD_START_SLOTS];
}

/* A free start record, or null when every one is taken by a thread that has
 * not yet begun. */
static ZAM_THREAD_START *ZAM_ClaimStartRecord(void)
{
    for (ZAM_THREAD_START &stStart : s_astStart) {
        bool bFree = false;
        if (stStart.bInUse.compare_exchange_strong(bFree, true, std::memory_order_acquire)) {
            return &stStart;
        }
    }
    return nullptr;
}

#if defined(_WIN32)
static DWORD WINAPI ZAM_ThreadTrampoline(LPVOID pv)
#else
static void *ZAM_ThreadTrampoline(void *pv)
#endif
{
    auto *pstStart = static_cast<ZAM_THREAD_START *>(pv);
    ZAM_THREAD_FN pfnEntry = pstStart->pfnEntry;
    void *pvArg = pstStart->pvArg;
    pstStart->bInUse.store(false, std::memory_order_release);
    pfnEntry(pvArg);
    return 0;
}

uint32_t ZAM_CreateThread(ZAM_THREAD_FN pfnEntry, void *pvArg)
{
    ZAM_THREAD_START *pstStart = ZAM_ClaimStartRecord();
    if (pstStart == nullptr) {
        return 0;
    }
    pstStart->pfnEntry = pfnEntry;
    pstStart->pvArg = pvArg;
#if defined(_WIN32)
    HANDLE h = CreateThread(nullptr, ZAM_THREAD_STACK_SIZE, ZAM_ThreadTrampoline, pstStart,
                            STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (h == nullptr) {
        pstStart->bInUse.store(false, std::memory_order_release);
        return 0;
    }
    CloseHandle(h);
#else
    pthread_attr_t stAttr;
    if (pthread_attr_init(&stAttr) != 0) {
        pstStart->bInUse.store(false, std::memory_order_release);
        return 0;
    }
    /* Refused only below the platform's minimum; the default then serves. */
    (void)pthread_attr_setstacksize(&stAttr, ZAM_THREAD_STACK_SIZE);
    pthread_t tid;
    int iResult = pthread_create(&tid, &stAttr, ZAM_ThreadTrampoline, pstStart);
    pthread_attr_destroy(&stAttr);
    if (iResult != 0) {
        pstStart->bInUse.store(false, std::memory_order_release);
        return 0;
    }
    pthread_detach(tid);
#endif
    return 1;
}
