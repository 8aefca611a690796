/* The library's threads. Each is joinable and noted in a small fixed table.
 * A thread whose task returns stays, idle, for the next task to start, so
 * that no thread of the library ever ends unjoined; a stop ends the idle
 * ones and waits until every one of them has left the library's code. */
#include <condition_variable>
#include <mutex>
#include <new>

#include "platform/zam.h"
#include "platform/zam_mutex.h"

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
 * scheduler and pool, a shared-secret worker, and room to spare. Records
 * are not taken from the allocator: a thread that never calls it gets no
 * allocator arena of its own (64 MB of address space each with glibc). */
#define ZAM_THREAD_SLOTS  16u

namespace {
/* Guards the slots; never held across a task or a join. */
ZAM_MUTEX       s_mtxSlots;
struct ZAM_THREAD_SLOT {
    ZAM_THREAD_FN pfnEntry STUN_GUARDED_BY(s_mtxSlots);
    void         *pvArg STUN_GUARDED_BY(s_mtxSlots);
#if defined(_WIN32)
    HANDLE        hThread;
#else
    pthread_t     tid;
#endif
    /* A thread lives in this slot; it runs a task (or one is handed to it). */
    bool          bHasThread STUN_GUARDED_BY(s_mtxSlots);
    bool          bBusy STUN_GUARDED_BY(s_mtxSlots);
};
ZAM_THREAD_SLOT s_astSlot[ZAM_THREAD_SLOTS];
/* Idle threads wait here. Made with the first thread and destroyed by a
 * stop once all are joined: a condition variable destroyed at exit under a
 * waiting thread would hang the exit. */
std::condition_variable *s_pcvIdle STUN_GUARDED_BY(s_mtxSlots) = nullptr;
/* While a stop waits for the threads, no task starts, and idle threads end. */
bool            s_bRefuse STUN_GUARDED_BY(s_mtxSlots) = false;
}

#if defined(_WIN32)
static DWORD WINAPI ZAM_ThreadTrampoline(LPVOID pv) STUN_REQUIRES(!s_mtxSlots)
#else
static void *ZAM_ThreadTrampoline(void *pv) STUN_REQUIRES(!s_mtxSlots)
#endif
{
    auto *pstSlot = static_cast<ZAM_THREAD_SLOT *>(pv);
    ZAM_HOLD lock(s_mtxSlots);
    for (;;) {
        while (!pstSlot->bBusy && !s_bRefuse) {
            lock.Wait(*s_pcvIdle);
        }
        if (!pstSlot->bBusy) {
            break;
        }
        ZAM_THREAD_FN pfnEntry = pstSlot->pfnEntry;
        void *pvArg = pstSlot->pvArg;
        lock.unlock();
        pfnEntry(pvArg);
        lock.lock();
        pstSlot->bBusy = false;
    }
    return 0;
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

static void ZAM_JoinSlot(ZAM_THREAD_SLOT *pstSlot)
{
#if defined(_WIN32)
    WaitForSingleObject(pstSlot->hThread, INFINITE);
    CloseHandle(pstSlot->hThread);
#else
    pthread_join(pstSlot->tid, nullptr);
#endif
}

uint32_t ZAM_CreateThread(ZAM_THREAD_FN pfnEntry, void *pvArg) STUN_REQUIRES(!s_mtxSlots)
{
    if (pfnEntry == nullptr) {
        return 0;
    }
    ZAM_HOLD lock(s_mtxSlots);
    if (s_bRefuse) {
        return 0;
    }
    if (s_pcvIdle == nullptr) {
        s_pcvIdle = new (std::nothrow) std::condition_variable;
        if (s_pcvIdle == nullptr) {
            return 0;
        }
    }
    /* An idle thread first; a new one only when none is idle. */
    ZAM_THREAD_SLOT *pstFree = nullptr;
    for (ZAM_THREAD_SLOT &stSlot : s_astSlot) {
        if (stSlot.bHasThread && !stSlot.bBusy) {
            stSlot.pfnEntry = pfnEntry;
            stSlot.pvArg = pvArg;
            stSlot.bBusy = true;
            s_pcvIdle->notify_all();
            return 1;
        }
        if (!stSlot.bHasThread && pstFree == nullptr) {
            pstFree = &stSlot;
        }
    }
    if (pstFree == nullptr) {
        return 0;
    }
    pstFree->pfnEntry = pfnEntry;
    pstFree->pvArg = pvArg;
    pstFree->bBusy = true;
    pstFree->bHasThread = true;
    if (ZAM_StartSlot(pstFree) == 0) {
        pstFree->bBusy = false;
        pstFree->bHasThread = false;
        return 0;
    }
    return 1;
}

void ZAM_JoinThreads(void) STUN_REQUIRES(!s_mtxSlots)
{
    ZAM_AssertNoLockHeld("join");
    ZAM_THREAD_SLOT *apstJoin[ZAM_THREAD_SLOTS];
    uint32_t ulJoin = 0;
    {
        /* From here no task starts, so the threads to join are these. */
        ZAM_HOLD lock(s_mtxSlots);
        s_bRefuse = true;
        if (s_pcvIdle != nullptr) {
            s_pcvIdle->notify_all();
        }
        for (ZAM_THREAD_SLOT &stSlot : s_astSlot) {
            if (stSlot.bHasThread) {
                apstJoin[ulJoin++] = &stSlot;
            }
        }
    }
    /* Each ends once its task has returned. */
    for (uint32_t i = 0; i < ulJoin; ++i) {
        ZAM_JoinSlot(apstJoin[i]);
    }
    ZAM_HOLD lock(s_mtxSlots);
    for (uint32_t i = 0; i < ulJoin; ++i) {
        apstJoin[i]->bHasThread = false;
    }
    delete s_pcvIdle;
    s_pcvIdle = nullptr;
    s_bRefuse = false;
}

uint32_t ZAM_GetThreadCount(void) STUN_REQUIRES(!s_mtxSlots)
{
    ZAM_HOLD lock(s_mtxSlots);
    uint32_t ulCount = 0;
    for (const ZAM_THREAD_SLOT &stSlot : s_astSlot) {
        ulCount += stSlot.bHasThread ? 1u : 0u;
    }
    return ulCount;
}
