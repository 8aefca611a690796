#include "sim_scheduler.h"

#include "platform/zam.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>

#include "module/stun_context.h"

namespace sim {

void Rng::seed(std::uint64_t s) {
  state_ = s * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
  bytes_ = nullptr;
  left_ = 0;
}

void Rng::feed(const std::uint8_t* data, std::size_t size) {
  bytes_ = data;
  left_ = size;
}

std::uint64_t Rng::next() {
  if (left_ > 0) {
    // A fuzzer's input decides while it lasts; the seed goes on from there.
    std::uint64_t v = 0;
    for (int i = 0; i < 2 && left_ > 0; ++i, --left_) v = (v << 8) | *bytes_++;
    return v;
  }
  // splitmix64
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::uint64_t Rng::range(std::uint64_t lo, std::uint64_t hi) {
  return hi <= lo ? lo : lo + next() % (hi - lo + 1);
}

bool Rng::chance(unsigned permille) { return permille != 0 && next() % 1000 < permille; }

Scheduler& sched() {
  static Scheduler s;
  return s;
}

bool table_lock_held() {
  // The simulation runs on one OS thread; the table lock notes its holder.
  return ZAM_LockHeld() != 0;
}

void Scheduler::reset(std::uint64_t seed) {
  now_ = 0;
  seq_ = 0;
  rng_.seed(seed);
  seed_ = seed;
  queue_.clear();
  stack_.clear();
  threads_.assign(1, Thread{});  // index 0: the application
  trace_.clear();
  trace_next_ = 0;
  digest_ = 0xCBF29CE484222325ull;
  events_run_ = 0;
  halted_ = false;
  watch_seen_ = false;
}

std::uint64_t Scheduler::at(Micros when, int thread, std::string what, std::function<void()> fn) {
  if (when < now_) when = now_;
  queue_.insert(Event{when, seq_, thread, std::move(what), std::move(fn)});
  return seq_++;
}

bool Scheduler::running(int thread) const {
  return std::find(stack_.begin(), stack_.end(), thread) != stack_.end();
}

bool Scheduler::runnable(const Event& e, bool library_allowed, bool app_allowed) const {
  if (e.thread == kWorld) return true;
  if (!library_allowed) return false;
  if (e.thread == kAppThread && !app_allowed) return false;
  // A thread is never on the stack twice.
  return e.thread == kTimerPool || !running(e.thread);
}

bool Scheduler::step(Micros limit, bool library_allowed, bool app_allowed) {
  if (halted_) return false;
  for (auto it = queue_.begin(); it != queue_.end() && it->at <= limit; ++it) {
    if (!runnable(*it, library_allowed, app_allowed)) continue;
    Event e = *it;
    queue_.erase(it);
    if (e.at > now_) now_ = e.at;
    if (!e.what.empty()) trace(e.what);
    stack_.push_back(e.thread);
    e.fn();
    stack_.pop_back();
    ++events_run_;
    if (after_event) after_event(depth());
    return true;
  }
  return false;
}

// A wait of the application's thread or of a thread the library created,
// without the table lock, lets every other event run, as the other threads
// would meanwhile; only the application's calls do not start inside a
// library thread's wait: frames end in the order they began, so a call
// that polls for seconds would hold the worker's exchange up until it
// returns, which no real machine does. Any other wait (a timer handler's pause, anything under
// the lock) runs only the network, the NATs and the server model: library
// events due meanwhile run once it returns, as threads blocked on the lock
// would.
bool Scheduler::wait_until(Micros deadline, const std::function<bool()>& ready) {
  const int self = stack_.empty() ? kAppThread : stack_.back();
  for (;;) {
    if (ready && ready()) return true;
    const bool library_allowed = self >= kAppThread && !table_lock_held();
    if (!step(deadline, library_allowed, self == kAppThread)) break;
  }
  if (now_ < deadline) now_ = deadline;
  return ready ? ready() : true;
}

void Scheduler::run_until(Micros end) {
  while (step(end, true, true)) {
  }
  if (now_ < end) now_ = end;
}

int Scheduler::create_thread(void (*entry)(void*), void* arg) {
  const int id = static_cast<int>(threads_.size());
  Thread t;
  t.entry = entry;
  t.arg = arg;
  threads_.push_back(t);
  at(now_, id, "thread " + std::to_string(id) + " starts", [this, id] { run_thread(id); });
  return id;
}

void Scheduler::run_thread(int id) {
  threads_[id].parked = false;
  threads_[id].started = true;
  try {
    threads_[id].entry(threads_[id].arg);
  } catch (const Parked&) {
    threads_[id].parked = true;
  }
}

void Scheduler::wake_parked() {
  for (std::size_t i = 1; i < threads_.size(); ++i) {
    Thread& t = threads_[i];
    if (!t.parked) continue;
    t.parked = false;
    const int id = static_cast<int>(i);
    at(now_, id, "", [this, id] { run_thread(id); });
  }
}

bool Scheduler::worker_busy() const {
  for (std::size_t i = 1; i < threads_.size(); ++i) {
    if (!threads_[i].started) return true;
  }
  for (int t : stack_) {
    if (t > 0) return true;
  }
  return false;
}

void Scheduler::trace(const std::string& line) {
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%10.3f ", static_cast<double>(now_) / kSec);
  std::string text = stamp + line;
  for (unsigned char ch : text) digest_ = (digest_ ^ ch) * 0x100000001B3ull;
  if (trace_echo) std::fprintf(stderr, "%s\n", text.c_str());
  if (!watch_for.empty() && !watch_seen_ && line.find(watch_for) != std::string::npos) watch_seen_ = true;
  // A failing run prints what led to it; a bounded window keeps storms cheap.
  constexpr std::size_t kWindow = 4000;
  if (trace_.size() < kWindow) {
    trace_.push_back(std::move(text));
  } else {
    trace_[trace_next_ % kWindow] = std::move(text);
  }
  ++trace_next_;
}

std::vector<std::string> Scheduler::trace_lines() const {
  if (trace_.size() < 4000 || trace_next_ % trace_.size() == 0) return trace_;
  std::vector<std::string> out(trace_.begin() + static_cast<long>(trace_next_ % trace_.size()), trace_.end());
  out.insert(out.end(), trace_.begin(), trace_.begin() + static_cast<long>(trace_next_ % trace_.size()));
  return out;
}

}  // namespace sim
