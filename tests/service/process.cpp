#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace stunc_server::testing {

Launched::Launched(std::vector<std::string> arguments, bool journal) {
  static int counter = 0;
  err_path_ = "/tmp/stunc-server-service-" + std::to_string(getpid()) + "-" +
              std::to_string(counter++) + ".err";
  const int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  struct stat info {};
  fstat(err, &info);
  const std::string stream = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
  int out[2];
  if (err < 0 || pipe2(out, O_CLOEXEC) != 0) return;
  arguments.insert(arguments.begin(), STUNC_SERVER_PATH);
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], 1);
    dup2(err, 2);
    if (journal) {
      setenv("JOURNAL_STREAM", stream.c_str(), 1);
    } else {
      unsetenv("JOURNAL_STREAM");
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err);
  pollfd line{out[0], POLLIN, 0};
  char byte = 0;
  ready_ = pid_ > 0 && poll(&line, 1, 10000) == 1 && read(out[0], &byte, 1) == 1;
  close(out[0]);
}

Launched::~Launched() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  unlink(err_path_.c_str());
}

int Launched::stop() {
  if (pid_ <= 0) return status_;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return status_;
}

std::string Launched::stderr_text() const {
  std::ifstream in(err_path_);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace stunc_server::testing
