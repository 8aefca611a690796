/* The operating-system layer: allocators, threads, the time source, socket
 * library start-up, the random source, the timer services and the
 * diagnostic log. Nothing outside src/platform and src/transport calls the
 * operating system directly. */
#ifndef ZAM_H
#define ZAM_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/zam_thread_safety.h"

/* The module identifier, 105, that every allocation names. */
#define STUN_MODULE_PID          105u

/* ---- allocators ---------------------------------------------------------
 * ZAM_MemAlloc: class 0 for tables and buffers made at initialisation, 1 for
 * per-message buffers. Returns null on failure; the caller logs. */
void *ZAM_MemAlloc(uint32_t ulModule, uint32_t ulClass, size_t size);
void  ZAM_MemFree(void *p);
/* The allocator of received-message records. */
void *ZAM_MsgAlloc(uint32_t ulModule, size_t size);
void  ZAM_MsgFree(void *p);

/* Test switch: the n-th allocation from now on (both allocators counted, 1
 * being the very next) fails; 0 turns it off. */
void     ZAM_SetAllocFailAt(uint32_t n);
/* Blocks handed out by the two allocators and not yet released. */
uint32_t ZAM_GetLiveAllocCount(void);

/* ---- threads and time --------------------------------------------------- */
typedef void (*ZAM_THREAD_FN)(void *pvArg);
/* Runs pfnEntry on a thread of the library: an idle one, or a new one. 1
 * when started, 0 otherwise (also while ZAM_JoinThreads waits). */
uint32_t ZAM_CreateThread(ZAM_THREAD_FN pfnEntry, void *pvArg);
/* Waits until every thread of the library has ended; each running task
 * must have been told to return first. No task starts meanwhile. */
void     ZAM_JoinThreads(void);
/* Threads of the library alive, busy or idle. */
uint32_t ZAM_GetThreadCount(void);

/* Every wait of the library goes through this clock. Its milliseconds run
 * ZAM_SetTimeScale(factor) times faster than real ones (1 by default), so
 * tests can play seconds of protocol time in milliseconds. */
void     ZAM_SetTimeScale(uint32_t ulFactor);
uint32_t ZAM_GetTimeScale(void);
/* Library milliseconds since an arbitrary start, rounded down. */
uint64_t ZAM_NowMs(void);
/* The same clock in library microseconds. */
uint64_t ZAM_NowMicros(void);
/* Sleeps the calling thread for ulMs library milliseconds. */
void     ZAM_SleepMs(uint32_t ulMs);
/* Real microseconds that ulMs library milliseconds last now. */
uint64_t ZAM_RealMicros(uint32_t ulMs);

/* ---- waits and the table lock --------------------------------------------
 * The module's table lock notes here, per thread, whether it is held; every
 * call that waits (a sleep, a connect, a receive, a close of a connection, a
 * name lookup) checks first that it is not. A wait under the lock is a fault
 * of the library's own: it is logged as CRITICAL and, in builds made with
 * STUNC_LOCK_ASSERT, ends the process at once so that a test shows it. */
void     ZAM_NoteLockHeld(int32_t lDelta);
uint32_t ZAM_LockHeld(void);
void     ZAM_AssertNoLockHeld(const char *pcWait);

/* ---- start-up and randomness -------------------------------------------- */
/* WSAStartup 2.2 on Windows; nothing elsewhere. Silent on failure. */
void     ZAM_StartSocketLibrary(void);
/* Fills *plSeed with a generator seed from the operating system's random
 * source, in 2 .. 2147483646. 1 on success, 0 when the source failed. */
uint32_t ZAM_GetRandomSeed(int32_t *plSeed);
/* Calendar time in whole seconds. */
uint32_t ZAM_GetTimeSeconds(void);

/* ---- timer services -----------------------------------------------------
 * Each start leads to exactly one handler call, never before its duration
 * has passed, and nothing withdraws it. ulChain is handed back to the
 * handler, which tells by it whether the start still matters. */
/* Named relative timer (5001 or 5002). Its expiry delivers this start's own
 * parameter and chain. 0 when started, 1 when not. */
uint32_t ZAM_StartRelTimer(void *pvHandle, uint32_t ulModule, uint32_t ulDuration,
                           uint32_t ulName, uint32_t ulParam, uint32_t ulMode,
                           uint32_t ulChain);
/* Per-transaction timer for node usIndex. 0 when started, 1 when not. */
uint32_t ZAM_StartRelTimerofGrp(uint32_t ulGroup, uint16_t usIndex, uint32_t ulDuration,
                                uint32_t ulKind, uint32_t ulMode, uint32_t ulChain);

/* Makes the scheduler read the clock anew; the clock calls it when the time
 * scale changes. */
void     ZAM_WakeTimerService(void);
/* For a stop: the service's threads end after the handler each is running,
 * and no timer starts any more. ZAM_ClearTimerService, once they have been
 * joined, drops the pending timers without their handlers and leaves the
 * service as at load, so that a later start begins it anew. */
void     ZAM_StopTimerService(void);
void     ZAM_ClearTimerService(void);

/* The record each named relative timer delivers on expiry. */
typedef struct STUN_TIMER_MSG {
    uint8_t  ucTimerKind;
    uint32_t ulTimerName;
    uint32_t ulTimerParam;
    uint32_t ulTimerChain;   /* the chain the start belonged to */
} STUN_TIMER_MSG;

/* The two names, and one record per name showing its latest start. */
#define STUN_TIMER_BINDING_TIME  5001u
#define STUN_TIMER_HEARTBEAT     5002u
extern STUN_TIMER_MSG gSTUN_stBindingTimeTimerMsg;
extern STUN_TIMER_MSG gSTUN_stHeartBeatTimerMsg;

/* Where expiries go. The timer service knows nothing above it: start-up
 * hands it these entry points before the first start, and an expiry that
 * finds none does nothing. */
typedef struct ZAM_TIMER_ENTRIES {
    void (*pfnNamed)(STUN_TIMER_MSG *pstMsg);
    void (*pfnGroup)(uint16_t usIndex, uint32_t ulKind, uint32_t ulChain);
} ZAM_TIMER_ENTRIES;
void     ZAM_SetTimerEntries(const ZAM_TIMER_ENTRIES *pstEntries);
/* An expiry, delivered to the entry in force. The handlers take the table
 * lock, so the table is reached only through these, which say so. */
void     ZAM_RunNamedTimerEntry(STUN_TIMER_MSG *pstMsg) STUN_REQUIRES(!gSTUN_mtxFSM);
void     ZAM_RunGroupTimerEntry(uint16_t usIndex, uint32_t ulKind, uint32_t ulChain)
    STUN_REQUIRES(!gSTUN_mtxFSM);

/* ---- diagnostic log -----------------------------------------------------
 * The file lines go to (none at load) and the level that lines must reach
 * (1 at load). A line: the UTC time, the text, a newline. */
extern std::atomic<FILE *>   gSTUN_pfLogFile;
extern std::atomic<uint8_t>  gSTUN_ucLogLevel;
#define ZAM_LOG_CRITICAL  0
#define ZAM_LOG_ERROR     1
#define ZAM_LOG_WARNING   2
#define ZAM_LOG_ENTRY     3
#define ZAM_LOG_EXIT      4
#define ZAM_LOG_INFO      5

/* Writes one line under pcFunc when a log file is attached and the level
 * reaches the line's threshold. pcText is ignored for the trace levels. */
void ZAM_Log(int iLevel, const char *pcFunc, const char *pcText, int iLine);
/* A log file for lines from now on: the file at pcPath opened to append,
 * or a duplicate of an open descriptor. Null when it cannot be had. */
FILE *ZAM_OpenLogPath(const char *pcPath);
FILE *ZAM_OpenLogDescriptor(int iDescriptor);
/* Where lines go from now on: a file the library opened (closed when it is
 * replaced), or the application's function, or nowhere (both null). */
typedef void (*ZAM_LOG_FUNCTION)(void *pvUser, const char *pcLine);
void  ZAM_SetLogSink(FILE *pf, ZAM_LOG_FUNCTION pfnLine, void *pvUser);
/* The same with a message text formatted first. */
void ZAM_LogF(int iLevel, const char *pcFunc, int iLine, const char *pcFormat, ...)
    __attribute__((format(printf, 4, 5)));

#define STUN_LOG_CRITICAL(text) ZAM_Log(ZAM_LOG_CRITICAL, __func__, (text), __LINE__)
#define STUN_LOG_ERROR(text)    ZAM_Log(ZAM_LOG_ERROR, __func__, (text), __LINE__)
#define STUN_LOG_WARNING(text)  ZAM_Log(ZAM_LOG_WARNING, __func__, (text), __LINE__)
#define STUN_LOG_ENTRY()        ZAM_Log(ZAM_LOG_ENTRY, __func__, "", __LINE__)
#define STUN_LOG_EXIT()         ZAM_Log(ZAM_LOG_EXIT, __func__, "", __LINE__)
#define STUN_LOG_INFO(text)     ZAM_Log(ZAM_LOG_INFO, __func__, (text), __LINE__)
#define STUN_LOGF(level, ...)   ZAM_LogF((level), __func__, __LINE__, __VA_ARGS__)

#endif /* ZAM_H */
