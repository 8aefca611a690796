// The built server started with exactly the given arguments (no address of
// the harness's added), standard error in a file of its own, optionally
// named in JOURNAL_STREAM as the journal's stream would be.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace stunc_server::testing {

class Launched {
 public:
  // Waits up to 10 s for the ready line, or for the process to end.
  Launched(std::vector<std::string> arguments, bool journal);
  ~Launched();
  Launched(const Launched&) = delete;
  Launched& operator=(const Launched&) = delete;

  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }
  // SIGTERM (when still running) and its exit status; -1 when killed.
  int stop();
  std::string stderr_text() const;

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
  int status_ = -1;
  std::string err_path_;
};

}  // namespace stunc_server::testing
