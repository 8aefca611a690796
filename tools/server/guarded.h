// The server's locks as Clang's thread-safety analysis knows them: what a
// lock guards is GUARDED_BY it, and touching that without it fails the
// build's check (tests/build_checks/thread_safety.sh). Other compilers see
// plain mutexes.
#pragma once

#include <mutex>

#if defined(__clang__)
#define SERVER_TSA(x) __attribute__((x))
#else
#define SERVER_TSA(x)
#endif
#define GUARDED_BY(x) SERVER_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) SERVER_TSA(pt_guarded_by(x))
#define REQUIRES(...) SERVER_TSA(requires_capability(__VA_ARGS__))

namespace stunc_server {

class SERVER_TSA(capability("mutex")) Mutex {
 public:
  void lock() SERVER_TSA(acquire_capability()) { mutex_.lock(); }
  void unlock() SERVER_TSA(release_capability()) { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// Holds a Mutex for one scope; unlock() and lock() let a waiter leave it
// (a condition_variable_any waits on it).
class SERVER_TSA(scoped_lockable) Hold {
 public:
  explicit Hold(Mutex& mutex) SERVER_TSA(acquire_capability(mutex)) : mutex_(mutex) { mutex_.lock(); }
  ~Hold() SERVER_TSA(release_capability()) {
    if (held_) mutex_.unlock();
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  void unlock() SERVER_TSA(release_capability()) {
    mutex_.unlock();
    held_ = false;
  }
  void lock() SERVER_TSA(acquire_capability()) {
    mutex_.lock();
    held_ = true;
  }

 private:
  Mutex& mutex_;
  bool held_ = true;
};

}  // namespace stunc_server
