// stunc-server: the reference server of the stunc wire dialect.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "events.h"
#include "options.h"
#include "privileges.h"
#include "server.h"

namespace {

// Stays -1 until the pipe exists. It is set before the handlers are installed, so on_signal finds
// a usable descriptor.
int g_wake_write = -1;

// The handler may interrupt code at any point, so it calls only write(), which is
// async-signal-safe, and restores errno for the interrupted code. The signal number travels as one
// byte.
extern "C" void on_signal(int number) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(number);
  if (g_wake_write >= 0) {
    const ssize_t ignored = write(g_wake_write, &byte, 1);
    (void)ignored;
  }
  errno = saved;
}

bool install_signals(int* wake_read) {
  int fds[2];
  // Non-blocking, so that a full pipe makes write() fail instead of hanging the handler.
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  *wake_read = fds[0];
  g_wake_write = fds[1];
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGINT, &action, nullptr) != 0 || sigaction(SIGTERM, &action, nullptr) != 0 ||
      sigaction(SIGHUP, &action, nullptr) != 0) {
    return false;
  }
  // Writing to a connection the peer has closed then fails with EPIPE instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);
  return true;
}

// Room for the TCP table and every worker's sockets: the soft limit of
// descriptors is often 1024.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // A hard limit of 4096 gives 4096, and one of 1048576 gives 8192. A soft limit already higher is
  // left alone, and a failed setrlimit leaves the old limit in force.
  const rlim_t wanted =
      limit.rlim_max == RLIM_INFINITY ? 8192 : std::min<rlim_t>(limit.rlim_max, 8192);
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = wanted;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  const stunc_server::ParseResult parsed = stunc_server::parse_options(arguments);
  if (parsed.outcome == stunc_server::ParseOutcome::Help) {
    std::fputs(stunc_server::usage_text().c_str(), stdout);
    return 0;
  }
  if (parsed.outcome == stunc_server::ParseOutcome::Version) {
    std::printf("stunc-server %s\n", STUNC_VERSION);
    return 0;
  }
  if (parsed.outcome == stunc_server::ParseOutcome::Error) {
    // One line for the journal, not the whole help at every restart.
    std::fprintf(stderr, "stunc-server: %s (stunc-server --help lists the options)\n",
                 parsed.message.c_str());
    return 2;
  }

  raise_descriptor_limit();
  int wake_read = -1;
  // Installed before the server starts: a signal that arrives before run() waits as a byte in the
  // pipe.
  if (!install_signals(&wake_read)) {
    std::fprintf(stderr, "stunc-server: cannot install signal handlers: %s\n",
                 std::strerror(errno));
    return 1;
  }
  stunc_server::Server server(parsed.options);
  std::string error;
  if (!server.start(&error)) {
    std::fprintf(stderr, "stunc-server: %s\n", error.c_str());
    return 1;
  }
  // This comes after start(), which therefore still runs with the original rights, and before the
  // ready line and run().
  if (!parsed.options.user.empty() && !stunc_server::drop_privileges(parsed.options.user, &error)) {
    std::fprintf(stderr, "stunc-server: %s\n", error.c_str());
    return 1;
  }
  std::printf("stunc-server ready: %s\n", server.listening().c_str());
  // Standard output is fully buffered when it is not a terminal, so a process waiting for the
  // ready line would not see it without this flush.
  std::fflush(stdout);

  server.run(wake_read);

  stunc_server::log_line(server.summary());
  return 0;
}
