/* Clang's thread-safety analysis: which functions need the table lock,
 * which take it, and what it guards, checked by the compiler. Other
 * compilers see nothing. */
#ifndef ZAM_THREAD_SAFETY_H
#define ZAM_THREAD_SAFETY_H

#if defined(__clang__)
#define ZAM_TSA(x) __attribute__((x))
#else
#define ZAM_TSA(x)
#endif

#define STUN_CAPABILITY(name)     ZAM_TSA(capability(name))
#define STUN_SCOPED_CAPABILITY    ZAM_TSA(scoped_lockable)
#define STUN_REQUIRES(...)        ZAM_TSA(requires_capability(__VA_ARGS__))
#define STUN_EXCLUDES(...)        ZAM_TSA(locks_excluded(__VA_ARGS__))
#define STUN_ACQUIRE(...)         ZAM_TSA(acquire_capability(__VA_ARGS__))
#define STUN_RELEASE(...)         ZAM_TSA(release_capability(__VA_ARGS__))
#define STUN_GUARDED_BY(x)        ZAM_TSA(guarded_by(x))
#define STUN_PT_GUARDED_BY(x)     ZAM_TSA(pt_guarded_by(x))
/* Only where a guarded word's address is taken, never its contents. */
#define STUN_ADDRESS_ONLY         ZAM_TSA(no_thread_safety_analysis)

/* The module's table lock (module/stun_context.h), named here because the
 * platform calls up into handlers that take it: they say they must be
 * called without it. !gSTUN_mtxFSM names "not held". */
struct STUN_CAPABILITY("mutex") STUN_TABLE_LOCK;
extern STUN_TABLE_LOCK gSTUN_mtxFSM;
const STUN_TABLE_LOCK &operator!(const STUN_TABLE_LOCK &stLock);

#endif /* ZAM_THREAD_SAFETY_H */
