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
#include "net.h"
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

// The signals are blocked in every thread and taken only while the main
// thread waits (ppoll): a worker or the events writer never gets one, so no
// stop is lost or left pending behind a thread that is blocked elsewhere.
bool install_signals(int* wake_read, sigset_t* wait_mask) {
  int fds[2];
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
  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, SIGINT);
  sigaddset(&handled, SIGTERM);
  sigaddset(&handled, SIGHUP);
  if (pthread_sigmask(SIG_BLOCK, &handled, wait_mask) != 0) return false;
  for (const int number : {SIGINT, SIGTERM, SIGHUP}) sigdelset(wait_mask, number);
  // SIGPIPE: a TCP peer that went away costs only its connection. SIGUSR1
  // and SIGUSR2 mean nothing here; a stray one must not end the server.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGUSR1, SIG_IGN);
  signal(SIGUSR2, SIG_IGN);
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
    stunc_server::log_start(stunc_server::Level::Error,
                            parsed.message + " (stunc-server --help lists the options)");
    return 2;
  }
  stunc_server::set_log_level(parsed.options.verbose ? stunc_server::Level::Debug
                                                     : parsed.options.log_level);

  raise_descriptor_limit();
  int wake_read = -1;
  sigset_t wait_mask;
  if (!install_signals(&wake_read, &wait_mask)) {
    stunc_server::log_start(stunc_server::Level::Error,
                            std::string("cannot install signal handlers: ") + std::strerror(errno));
    return 1;
  }
  stunc_server::Server server(parsed.options);
  std::string error;
  if (!server.start(&error) ||
      (!parsed.options.user.empty() && !stunc_server::drop_privileges(parsed.options.user, &error))) {
    stunc_server::log_start(stunc_server::Level::Error, error);
    return 1;
  }
  std::printf("stunc-server ready: %s\n", server.listening().c_str());
  std::fflush(stdout);
  stunc_server::notify_service_manager("READY=1\nSTATUS=serving " + server.listening());

  server.run(wake_read, &wait_mask);

  stunc_server::notify_service_manager("STOPPING=1");
  stunc_server::log_line(server.summary());
  return 0;
}
