/* The library's own locks as the analysis knows them: what one guards is
 * declared STUN_GUARDED_BY it, and touching that without it fails the
 * build's check. Other compilers see a plain std::mutex. */
#ifndef ZAM_MUTEX_H
#define ZAM_MUTEX_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "platform/zam_thread_safety.h"

class STUN_CAPABILITY("mutex") ZAM_MUTEX {
public:
    void lock() STUN_ACQUIRE() { m_mtx.lock(); }
    void unlock() STUN_RELEASE() { m_mtx.unlock(); }
    /* For the analysis: !mutex names "not held". */
    const ZAM_MUTEX &operator!() const { return *this; }

private:
    friend class ZAM_HOLD;
    std::mutex m_mtx;
};

/* Holds a ZAM_MUTEX for one scope. unlock() and lock() let a holder leave
 * it around a call; a wait on a condition variable leaves it meanwhile and
 * holds it again when it returns, so for the analysis it stays held. A
 * wait's condition is tested by the caller, under the lock, not in a
 * predicate the analysis would see as a function of its own. */
class STUN_SCOPED_CAPABILITY ZAM_HOLD {
public:
    explicit ZAM_HOLD(ZAM_MUTEX &stMutex) STUN_ACQUIRE(stMutex) : m_lock(stMutex.m_mtx) {}
    ~ZAM_HOLD() STUN_RELEASE() {}
    ZAM_HOLD(const ZAM_HOLD &) = delete;
    ZAM_HOLD &operator=(const ZAM_HOLD &) = delete;
    void unlock() STUN_RELEASE() { m_lock.unlock(); }
    void lock() STUN_ACQUIRE() { m_lock.lock(); }
    void Wait(std::condition_variable &cv) { cv.wait(m_lock); }
    template <class Rep, class Period>
    void WaitFor(std::condition_variable &cv, const std::chrono::duration<Rep, Period> &wait)
    {
        (void)cv.wait_for(m_lock, wait);
    }

private:
    std::unique_lock<std::mutex> m_lock;
};

/* A condition variable that is never destroyed, in the library's own
 * storage: a thread of the library may still notify it while the process
 * runs its static destructors, and an unload leaves nothing allocated. */
class ZAM_LASTING_CONDITION {
public:
    ZAM_LASTING_CONDITION() { new (m_auc) std::condition_variable; }
    std::condition_variable &Get()
    {
        return *std::launder(reinterpret_cast<std::condition_variable *>(m_auc));
    }

private:
    alignas(std::condition_variable) unsigned char m_auc[sizeof(std::condition_variable)];
};

#endif /* ZAM_MUTEX_H */
