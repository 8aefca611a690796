/* The library's threads. Each is joinable and noted in a small fixed table,
 * so that a stop can wait until every one of them has left the library's
 * code; a thread that has ended is joined by the next start. */
#include <atomic>
#include <mutex>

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

/* At most this many threads at once: the receive task, the timer service's
 * scheduler and pool, a shared-secret worker, and room for ended ones not
 * yet joined. Records are not taken from the allocator: a thread that never
 * calls it gets no allocator arena of its own (64 MB of address space each
 * with glibc). */
#define ZAM_THREAD_SLOTS  16u

#define ZAM_SLOT_FREE     0u
#define ZAM_SLOT_RUNNING  1u
#define ZAM_SLOT_ENDED    2u
#define ZAM_SLOT_JOINING  3u   /* a stop waits for it outside the lock */

namespace {
struct ZAM_THREAD_SLOT {
    ZAM_THREAD_FN         pfnEntry;
    void                 *pvArg;
#if defined(_WIN32)
    HANDLE                hThread;
#else
    pthread_t             tid;
#endif
    std::atomic<uint32_t> ulState{ZAM_SLOT_FREE};
};
ZAM_THREAD_SLOT s_astSlot[ZAM_THREAD_SLOTS];
/* Guards the handles and the free-to-running step; never held across a join
 * of a thread that still runs. */
std::mutex      s_mtxSlots;
/* While a stop waits for the threads, no new one starts. */
std::atomic<bool> s_bRefuse{false};
}

#if defined(_WIN32)
static DWORD WINAPI ZAM_ThreadTrampoline(LPVOID pv)
#else
static void *ZAM_ThreadTrampoline(void *pv)
#endif
{
    auto *pstSlot = static_cast<ZAM_THREAD_SLOT *>(pv);
    pstSlot->pfnEntry(pstSlot->pvArg);
    /* A slot a stop is joining stays its: nobody else may join it. */
    uint32_t ulRunning = ZAM_SLOT_RUNNING;
    pstSlot->ulState.compare_exchange_strong(ulRunning, ZAM_SLOT_ENDED, std::memory_order_release);
    return 0;
}

static void ZAM_JoinSlot(ZAM_THREAD_SLOT *pstSlot)
{
#if defined(_WIN32)
    WaitForSingleObject(pstSlot->hThread, INFINITE);
    CloseHandle(pstSlot->hThread);
#else
    pthread_join(pstSlot->tid, nullptr);
#endif
}

/* Joins the threads that have ended; each is past its last library call,
 * so the join is only its exit. s_mtxSlots held. */
static void ZAM_ReapEndedThreads(void)
{
    for (ZAM_THREAD_SLOT &stSlot : s_astSlot) {
        if (stSlot.ulState.load(std::memory_order_acquire) == ZAM_SLOT_ENDED) {
            ZAM_JoinSlot(&stSlot);
            stSlot.ulState.store(ZAM_SLOT_FREE, std::memory_order_relaxed);
        }
    }
}

static uint32_t ZAM_StartSlot(ZAM_THREAD_SLOT *pstSlot)
{
#if defined(_WIN32)
    pstSlot->hThread = CreateThread(nullptr, ZAM_THREAD_STACK_SIZE, ZAM_ThreadTrampoline, pstSlot,
                                    STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    return pstSlot->hThread != nullptr ? 1 : 0;
#else
    pthread_attr_t stAttr;
    if (pthread_attr_init(&stAttr) != 0) {
        return 0;
    }
    /* Refused only below the platform's minimum; the default then serves. */
    (void)pthread_attr_setstacksize(&stAttr, ZAM_THREAD_STACK_SIZE);
    int iResult = pthread_create(&pstSlot->tid, &stAttr, ZAM_ThreadTrampoline, pstSlot);
    pthread_attr_destroy(&stAttr);
    return iResult == 0 ? 1 : 0;
#endif
}

uint32_t ZAM_CreateThread(ZAM_THREAD_FN pfnEntry, void *pvArg)
{
    if (pfnEntry == nullptr || s_bRefuse.load()) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(s_mtxSlots);
    ZAM_ReapEndedThreads();
    for (ZAM_THREAD_SLOT &stSlot : s_astSlot) {
        if (stSlot.ulState.load(std::memory_order_relaxed) != ZAM_SLOT_FREE) {
            continue;
        }
        stSlot.pfnEntry = pfnEntry;
        stSlot.pvArg = pvArg;
        stSlot.ulState.store(ZAM_SLOT_RUNNING, std::memory_order_relaxed);
        if (ZAM_StartSlot(&stSlot) == 0) {
            stSlot.ulState.store(ZAM_SLOT_FREE, std::memory_order_relaxed);
            return 0;
        }
        return 1;
    }
    return 0;
}

void ZAM_JoinThreads(void)
{
    ZAM_AssertNoLockHeld("join");
    s_bRefuse.store(true);
    /* The handles are taken under the lock and joined outside it: a thread
     * that is ending may still try to start another. */
    for (;;) {
        ZAM_THREAD_SLOT *pstSlot = nullptr;
        {
            std::lock_guard<std::mutex> lock(s_mtxSlots);
            ZAM_ReapEndedThreads();
            for (ZAM_THREAD_SLOT &stSlot : s_astSlot) {
                uint32_t ulRunning = ZAM_SLOT_RUNNING;
                if (stSlot.ulState.compare_exchange_strong(ulRunning, ZAM_SLOT_JOINING,
                                                           std::memory_order_acq_rel)) {
                    pstSlot = &stSlot;
                    break;
                }
            }
        }
        if (pstSlot == nullptr) {
            break;
        }
        ZAM_JoinSlot(pstSlot);
        std::lock_guard<std::mutex> lock(s_mtxSlots);
        pstSlot->ulState.store(ZAM_SLOT_FREE, std::memory_order_relaxed);
    }
    s_bRefuse.store(false);
}

uint32_t ZAM_GetThreadCount(void)
{
    uint32_t ulCount = 0;
    for (const ZAM_THREAD_SLOT &stSlot : s_astSlot) {
        uint32_t ulState = stSlot.ulState.load(std::memory_order_acquire);
        ulCount += ulState == ZAM_SLOT_RUNNING || ulState == ZAM_SLOT_JOINING ? 1u : 0u;
    }
    return ulCount;
}
