/* The timer services. One scheduler thread keeps every pending timer in a
 * heap ordered by its deadline in library time and hands each expired one
 * to a small fixed pool of handler threads, so the number of threads does
 * not grow with the number of pending timers. The threads start with the
 * first timer and live until the library stops. A pending timer cannot be
 * withdrawn: each start leads to exactly one handler call, unless the
 * library stops first. */
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "platform/zam.h"
#include "platform/zam_mutex.h"

#define ZAM_TIMER_POOL_SIZE      4u
#define ZAM_TIMER_HEAP_INITIAL   64u
#define ZAM_TIMER_NAMED          0u
#define ZAM_TIMER_GROUP          1u

namespace {
/* The block of one start; the handler thread frees it after the handler. */
struct ZAM_TIMER_BLOCK {
    uint64_t         ullDeadline;   /* library microseconds */
    uint64_t         ullSequence;   /* start order, breaks deadline ties */
    ZAM_TIMER_BLOCK *pstNext;       /* ready queue link */
    uint32_t         ulDuration;
    uint32_t         ulName;        /* named timers */
    uint32_t         ulParam;       /* named timers: this start's parameter */
    uint32_t         ulChain;       /* handed back to the handler */
    uint32_t         ulKind;        /* per-transaction timers */
    uint16_t         usIndex;       /* per-transaction timers */
    uint8_t          ucType;        /* ZAM_TIMER_NAMED or ZAM_TIMER_GROUP */
};

/* Shared by the starters, the scheduler and the pool. Made at the first use
 * and destroyed only by a stop, after its threads have been joined, so
 * threads still running at process exit touch nothing freed. */
struct ZAM_TIMER_SERVICE {
    ZAM_MUTEX                mtx;
    std::condition_variable  cvSchedule;   /* new earliest deadline */
    std::condition_variable  cvReady;      /* ready queue not empty */
    ZAM_TIMER_BLOCK        **ppstHeap STUN_GUARDED_BY(mtx) = nullptr;
    uint32_t                 ulHeapCount STUN_GUARDED_BY(mtx) = 0;
    uint32_t                 ulHeapSize STUN_GUARDED_BY(mtx) = 0;
    ZAM_TIMER_BLOCK         *pstReadyHead STUN_GUARDED_BY(mtx) = nullptr;
    ZAM_TIMER_BLOCK         *pstReadyTail STUN_GUARDED_BY(mtx) = nullptr;
    uint64_t                 ullNextSequence STUN_GUARDED_BY(mtx) = 0;
    uint32_t                 ulSchedulerUp STUN_GUARDED_BY(mtx) = 0;
    uint32_t                 ulPoolCount STUN_GUARDED_BY(mtx) = 0;
    bool                     bStopping STUN_GUARDED_BY(mtx) = false;
};

ZAM_MUTEX           s_mtxService;
ZAM_TIMER_SERVICE  *s_pstService STUN_GUARDED_BY(s_mtxService) = nullptr;
/* Guards the two named-timer records against a start that overwrites one
 * while an expiry reads it. */
ZAM_MUTEX           s_mtxRecord;
}

static ZAM_TIMER_SERVICE *ZAM_GetTimerService(void) STUN_REQUIRES(!s_mtxService)
{
    ZAM_HOLD lock(s_mtxService);
    if (s_pstService == nullptr) {
        s_pstService = new ZAM_TIMER_SERVICE;
    }
    return s_pstService;
}

void ZAM_WakeTimerService(void) STUN_REQUIRES(!s_mtxService)
{
    ZAM_TIMER_SERVICE *pstSvc = ZAM_GetTimerService();
    ZAM_HOLD lock(pstSvc->mtx);
    pstSvc->cvSchedule.notify_all();
}

/* Earlier deadline first; equal deadlines in start order. */
static bool ZAM_TimerBefore(const ZAM_TIMER_BLOCK *a, const ZAM_TIMER_BLOCK *b)
{
    if (a->ullDeadline != b->ullDeadline) {
        return a->ullDeadline < b->ullDeadline;
    }
    return a->ullSequence < b->ullSequence;
}

/* Adds a block to the heap; 0 when the heap cannot grow. Lock held. */
static uint32_t ZAM_HeapPush(ZAM_TIMER_SERVICE *pstSvc, ZAM_TIMER_BLOCK *pstBlock)
    STUN_REQUIRES(pstSvc->mtx)
{
    if (pstSvc->ulHeapCount == pstSvc->ulHeapSize) {
        uint32_t ulSize = pstSvc->ulHeapSize == 0 ? ZAM_TIMER_HEAP_INITIAL
                                                  : pstSvc->ulHeapSize * 2;
        void *pv = std::realloc(pstSvc->ppstHeap, ulSize * sizeof(ZAM_TIMER_BLOCK *));
        if (pv == nullptr) {
            return 0;
        }
        pstSvc->ppstHeap = static_cast<ZAM_TIMER_BLOCK **>(pv);
        pstSvc->ulHeapSize = ulSize;
    }
    ZAM_TIMER_BLOCK **ppstHeap = pstSvc->ppstHeap;
    uint32_t i = pstSvc->ulHeapCount++;
    while (i > 0) {
        uint32_t ulParent = (i - 1) / 2;
        if (!ZAM_TimerBefore(pstBlock, ppstHeap[ulParent])) {
            break;
        }
        ppstHeap[i] = ppstHeap[ulParent];
        i = ulParent;
    }
    ppstHeap[i] = pstBlock;
    return 1;
}

/* Removes and returns the earliest block. Lock held, heap not empty. */
static ZAM_TIMER_BLOCK *ZAM_HeapPop(ZAM_TIMER_SERVICE *pstSvc) STUN_REQUIRES(pstSvc->mtx)
{
    ZAM_TIMER_BLOCK **ppstHeap = pstSvc->ppstHeap;
    ZAM_TIMER_BLOCK *pstTop = ppstHeap[0];
    ZAM_TIMER_BLOCK *pstLast = ppstHeap[--pstSvc->ulHeapCount];
    uint32_t ulCount = pstSvc->ulHeapCount;
    uint32_t i = 0;
    for (;;) {
        uint32_t ulChild = 2 * i + 1;
        if (ulChild >= ulCount) {
            break;
        }
        if (ulChild + 1 < ulCount && ZAM_TimerBefore(ppstHeap[ulChild + 1], ppstHeap[ulChild])) {
            ++ulChild;
        }
        if (!ZAM_TimerBefore(ppstHeap[ulChild], pstLast)) {
            break;
        }
        ppstHeap[i] = ppstHeap[ulChild];
        i = ulChild;
    }
    if (ulCount > 0) {
        ppstHeap[i] = pstLast;
    }
    return pstTop;
}

/* Moves every expired timer to the ready queue and sleeps until the next
 * deadline, a new start or a change of the time scale. */
static void ZAM_TimerSchedulerTask(void *pvArg)
{
    ZAM_TIMER_SERVICE *pstSvc = static_cast<ZAM_TIMER_SERVICE *>(pvArg);
    ZAM_HOLD lock(pstSvc->mtx);
    while (!pstSvc->bStopping) {
        if (pstSvc->ulHeapCount == 0) {
            lock.Wait(pstSvc->cvSchedule);
            continue;
        }
        uint64_t ullNow = ZAM_NowMicros();
        ZAM_TIMER_BLOCK *pstTop = pstSvc->ppstHeap[0];
        if (pstTop->ullDeadline <= ullNow) {
            (void)ZAM_HeapPop(pstSvc);
            pstTop->pstNext = nullptr;
            if (pstSvc->pstReadyTail == nullptr) {
                pstSvc->pstReadyHead = pstTop;
            } else {
                pstSvc->pstReadyTail->pstNext = pstTop;
            }
            pstSvc->pstReadyTail = pstTop;
            pstSvc->cvReady.notify_one();
            continue;
        }
        /* Whole milliseconds left, rounded up: an expiry never comes early. */
        uint64_t ullLeft = (pstTop->ullDeadline - ullNow + 999) / 1000;
        uint64_t ullWaitUs = ZAM_RealMicros(ullLeft > UINT32_MAX ? UINT32_MAX
                                                                 : static_cast<uint32_t>(ullLeft));
        /* Woken early or late alike (a new start, a change of the time
         * scale), the loop looks at the clock again. */
        lock.WaitFor(pstSvc->cvSchedule, std::chrono::microseconds(ullWaitUs + 1));
    }
}

/* Runs the handler of one expired timer. A named timer delivers what its
 * own start gave, so a later start of the same name cannot make an earlier
 * expiry act as the later one. */
static void ZAM_RunExpiry(const ZAM_TIMER_BLOCK *pstBlock) STUN_REQUIRES(!gSTUN_mtxFSM)
{
    if (pstBlock->ucType == ZAM_TIMER_GROUP) {
        ZAM_RunGroupTimerEntry(pstBlock->usIndex, pstBlock->ulKind, pstBlock->ulChain);
        return;
    }
    STUN_TIMER_MSG stMsg;
    stMsg.ucTimerKind = 0;
    stMsg.ulTimerName = pstBlock->ulName;
    stMsg.ulTimerParam = pstBlock->ulParam;
    stMsg.ulTimerChain = pstBlock->ulChain;
    ZAM_RunNamedTimerEntry(&stMsg);
}

/* One thread of the handler pool: takes ready timers in order. */
static void ZAM_TimerPoolTask(void *pvArg) STUN_REQUIRES(!gSTUN_mtxFSM)
{
    ZAM_TIMER_SERVICE *pstSvc = static_cast<ZAM_TIMER_SERVICE *>(pvArg);
    ZAM_HOLD lock(pstSvc->mtx);
    for (;;) {
        while (pstSvc->pstReadyHead == nullptr && !pstSvc->bStopping) {
            lock.Wait(pstSvc->cvReady);
        }
        if (pstSvc->bStopping) {
            return;
        }
        ZAM_TIMER_BLOCK *pstBlock = pstSvc->pstReadyHead;
        pstSvc->pstReadyHead = pstBlock->pstNext;
        if (pstSvc->pstReadyHead == nullptr) {
            pstSvc->pstReadyTail = nullptr;
        }
        lock.unlock();
        ZAM_RunExpiry(pstBlock);
        ZAM_MemFree(pstBlock);
        lock.lock();
    }
}

/* Starts whatever threads of the service are missing, so a start after a
 * failed thread creation tries again. 1 when the scheduler and at least one
 * handler thread run. Lock held. */
static uint32_t ZAM_EnsureTimerThreads(ZAM_TIMER_SERVICE *pstSvc) STUN_REQUIRES(pstSvc->mtx)
{
    if (pstSvc->ulSchedulerUp == 0 && ZAM_CreateThread(ZAM_TimerSchedulerTask, pstSvc) != 0) {
        pstSvc->ulSchedulerUp = 1;
    }
    while (pstSvc->ulPoolCount < ZAM_TIMER_POOL_SIZE &&
           ZAM_CreateThread(ZAM_TimerPoolTask, pstSvc) != 0) {
        ++pstSvc->ulPoolCount;
    }
    return pstSvc->ulSchedulerUp != 0 && pstSvc->ulPoolCount != 0 ? 1 : 0;
}

/* Queues a filled block; frees it and returns 1 when it cannot be queued. */
static uint32_t ZAM_ScheduleTimer(ZAM_TIMER_BLOCK *pstBlock) STUN_REQUIRES(!s_mtxService)
{
    ZAM_TIMER_SERVICE *pstSvc = ZAM_GetTimerService();
    pstBlock->ullDeadline = ZAM_NowMicros() + static_cast<uint64_t>(pstBlock->ulDuration) * 1000;
    pstBlock->pstNext = nullptr;
    ZAM_HOLD lock(pstSvc->mtx);
    if (pstSvc->bStopping || ZAM_EnsureTimerThreads(pstSvc) == 0) {
        ZAM_MemFree(pstBlock);
        return 1;
    }
    pstBlock->ullSequence = pstSvc->ullNextSequence++;
    if (ZAM_HeapPush(pstSvc, pstBlock) == 0) {
        ZAM_MemFree(pstBlock);
        return 1;
    }
    pstSvc->cvSchedule.notify_one();
    return 0;
}

void ZAM_StopTimerService(void) STUN_REQUIRES(!s_mtxService)
{
    ZAM_TIMER_SERVICE *pstSvc = ZAM_GetTimerService();
    ZAM_HOLD lock(pstSvc->mtx);
    pstSvc->bStopping = true;
    pstSvc->cvSchedule.notify_all();
    pstSvc->cvReady.notify_all();
}

void ZAM_ClearTimerService(void) STUN_REQUIRES(!s_mtxService)
{
    ZAM_TIMER_SERVICE *pstSvc = nullptr;
    {
        ZAM_HOLD lock(s_mtxService);
        pstSvc = s_pstService;
        s_pstService = nullptr;
    }
    if (pstSvc == nullptr) {
        return;
    }
    {
        /* Its threads are joined; the lock only says so to the analysis. */
        ZAM_HOLD lock(pstSvc->mtx);
        for (uint32_t i = 0; i < pstSvc->ulHeapCount; ++i) {
            ZAM_MemFree(pstSvc->ppstHeap[i]);
        }
        while (pstSvc->pstReadyHead != nullptr) {
            ZAM_TIMER_BLOCK *pstBlock = pstSvc->pstReadyHead;
            pstSvc->pstReadyHead = pstBlock->pstNext;
            ZAM_MemFree(pstBlock);
        }
        std::free(pstSvc->ppstHeap);
    }
    delete pstSvc;
}

static ZAM_TIMER_BLOCK *ZAM_AllocTimerBlock(uint32_t ulDuration, uint32_t ulChain)
{
    ZAM_TIMER_BLOCK *pstBlock = static_cast<ZAM_TIMER_BLOCK *>(
        ZAM_MemAlloc(STUN_MODULE_PID, 1, sizeof(ZAM_TIMER_BLOCK)));
    if (pstBlock != nullptr) {
        pstBlock->ulDuration = ulDuration;
        pstBlock->ulName = 0;
        pstBlock->ulParam = 0;
        pstBlock->ulChain = ulChain;
        pstBlock->ulKind = 0;
        pstBlock->usIndex = 0;
    }
    return pstBlock;
}

uint32_t ZAM_StartRelTimer(void *pvHandle, uint32_t ulModule, uint32_t ulDuration,
                           uint32_t ulName, uint32_t ulParam, uint32_t ulMode,
                           uint32_t ulChain) STUN_REQUIRES(!s_mtxRecord, !s_mtxService)
{
    (void)pvHandle;
    (void)ulModule;
    (void)ulMode;
    ZAM_TIMER_BLOCK *pstBlock = ZAM_AllocTimerBlock(ulDuration, ulChain);
    if (pstBlock == nullptr) {
        return 1;
    }
    STUN_TIMER_MSG *pstRecord;
    if (ulName == STUN_TIMER_BINDING_TIME) {
        pstRecord = &gSTUN_stBindingTimeTimerMsg;
    } else if (ulName == STUN_TIMER_HEARTBEAT) {
        pstRecord = &gSTUN_stHeartBeatTimerMsg;
    } else {
        ZAM_MemFree(pstBlock);
        return 1;
    }
    {
        /* The record shows the latest start of its name. */
        ZAM_HOLD lock(s_mtxRecord);
        pstRecord->ucTimerKind = 0;
        pstRecord->ulTimerName = ulName;
        pstRecord->ulTimerParam = ulParam;
        pstRecord->ulTimerChain = ulChain;
    }
    pstBlock->ucType = ZAM_TIMER_NAMED;
    pstBlock->ulName = ulName;
    pstBlock->ulParam = ulParam;
    return ZAM_ScheduleTimer(pstBlock);
}

uint32_t ZAM_StartRelTimerofGrp(uint32_t ulGroup, uint16_t usIndex, uint32_t ulDuration,
                                uint32_t ulKind, uint32_t ulMode, uint32_t ulChain)
    STUN_REQUIRES(!s_mtxService)
{
    (void)ulGroup;
    (void)ulMode;
    ZAM_TIMER_BLOCK *pstBlock = ZAM_AllocTimerBlock(ulDuration, ulChain);
    if (pstBlock == nullptr) {
        return 1;
    }
    pstBlock->ucType = ZAM_TIMER_GROUP;
    pstBlock->usIndex = usIndex;
    pstBlock->ulKind = ulKind;
    return ZAM_ScheduleTimer(pstBlock);
}
