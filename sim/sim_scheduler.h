// The simulation's one scheduler: virtual time, the seeded random source,
// the event queue, the library's "threads" and the trace. Everything runs on
// the calling OS thread; nothing here reads a real clock.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace sim {

using Micros = std::uint64_t;
constexpr Micros kMs = 1000;
constexpr Micros kSec = 1000 * kMs;

// The application's thread: its calls run one after the other.
constexpr int kAppThread = 0;
// Timer expiries: the real service hands them to a pool, so they never wait
// for each other.
constexpr int kTimerPool = -1;
// Network, NATs, server model: never the library's own code.
constexpr int kWorld = -2;

// Draws come from a fuzzer's bytes while they last, then from the seed.
class Rng {
 public:
  void seed(std::uint64_t s);
  void feed(const std::uint8_t* data, std::size_t size);
  std::uint64_t next();
  // Uniform in [lo, hi].
  std::uint64_t range(std::uint64_t lo, std::uint64_t hi);
  // True with probability permille / 1000.
  bool chance(unsigned permille);

 private:
  std::uint64_t state_ = 1;
  const std::uint8_t* bytes_ = nullptr;
  std::size_t left_ = 0;
};

// Thrown by a wait that can only end with data the network has not brought
// yet; the scheduler parks the thread and runs its entry again once data
// arrives (only the receive loop waits like this, and it keeps no state
// between rounds).
struct Parked {};

class Scheduler {
 public:
  void reset(std::uint64_t seed);
  Micros now() const { return now_; }
  Rng& rng() { return rng_; }
  std::uint64_t seed() const { return seed_; }

  // Queues fn at time at for a thread (kWorld, kTimerPool, kAppThread or a
  // thread id). Returns the event's sequence number.
  std::uint64_t at(Micros when, int thread, std::string what, std::function<void()> fn);

  // Advances time to deadline, or until ready() holds. See wait() in the
  // source for which events run meanwhile.
  bool wait_until(Micros deadline, const std::function<bool()>& ready = nullptr);
  // Top level: every event up to end.
  void run_until(Micros end);

  // Library threads.
  int create_thread(void (*entry)(void*), void* arg);
  void wake_parked();
  // Events queued or running on threads other than the receive loop and
  // the timer pool (a worker's exchange in progress).
  bool worker_busy() const;
  int depth() const { return static_cast<int>(stack_.size()); }
  // The thread whose event runs now (kAppThread outside any event).
  int current_thread() const { return stack_.empty() ? kAppThread : stack_.back(); }
  // Runs nothing more: every wait returns at its deadline, so the frames on
  // the stack finish and the run ends (a run that would never end).
  void halt() { halted_ = true; }
  bool halted() const { return halted_; }
  bool running(int thread) const;

  // Called after every event with the nesting depth it ran at.
  std::function<void(int depth)> after_event;

  void trace(const std::string& line);
  // The latest lines (a bounded window, oldest first).
  std::vector<std::string> trace_lines() const;
  bool trace_echo = false;
  // Whether a trace line of the run contained watch_for.
  std::string watch_for;
  bool watch_seen() const { return watch_seen_; }
  // FNV-1a over every trace line of the run: equal for a replay.
  std::uint64_t digest() const { return digest_; }
  std::uint64_t events_run() const { return events_run_; }

 private:
  struct Event {
    Micros at;
    std::uint64_t seq;
    int thread;
    std::string what;
    std::function<void()> fn;
    bool operator<(const Event& o) const { return at != o.at ? at < o.at : seq < o.seq; }
  };
  struct Thread {
    void (*entry)(void*) = nullptr;
    void* arg = nullptr;
    bool parked = false;
    bool started = false;
  };
  bool runnable(const Event& e, bool library_allowed, bool app_allowed) const;
  bool step(Micros limit, bool library_allowed, bool app_allowed);
  void run_thread(int id);

  Micros now_ = 0;
  std::uint64_t seq_ = 0;
  Rng rng_;
  std::set<Event> queue_;
  std::vector<int> stack_;
  std::vector<Thread> threads_;
  std::vector<std::string> trace_;
  std::size_t trace_next_ = 0;
  std::uint64_t digest_ = 0;
  std::uint64_t events_run_ = 0;
  bool halted_ = false;
  bool watch_seen_ = false;
  std::uint64_t seed_ = 0;
};

Scheduler& sched();
// Whether the library's table lock is held (by the one OS thread).
bool table_lock_held();

}  // namespace sim
