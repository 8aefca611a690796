// stunc-sim: runs seeds of the deterministic simulation. Each seed runs in a
// child process of its own, so no state crosses from one run to the next; a
// failing seed prints its trace and the command that replays it.
//
//   stunc-sim [--seeds N] [--first S] [--random K] [--seconds T] [--jobs J]
//             [--skip a,b] [--check a,b|all] [--records-unsolicited] [--server-changes]
//             [--behaviour]
//             [--seed X [--trace] [--kept-for TEXT]]
//
// --records-unsolicited: the seeds' port-restricted and symmetric NATs are
// routers without an input filter, which record what they refuse.
// --server-changes: the application changes to other servers and back.
// --behaviour: the NAT states a behaviour and the application asks for the
// behaviour report, which must not contradict it.
//
// The invariants today's library is known to break are left out unless
// --check names them.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "sim_run.h"
#include "sim_scheduler.h"

namespace {

int run_one(std::uint64_t seed, const sim::RunOptions& options, bool print_trace) {
  const sim::RunResult r = sim::run_seed(seed, options);
  if (!r.ok || print_trace) {
    if (!options.echo_trace && !r.ok) {
      for (const std::string& line : sim::sched().trace_lines()) std::fprintf(stderr, "%s\n", line.c_str());
    }
    std::fprintf(stderr, "seed %llu: %s\n  %s\n  %llu events, NAT type %u, trace digest %016llx, %s\n",
                 static_cast<unsigned long long>(seed), r.ok ? "ok" : r.failure.c_str(), r.config.c_str(),
                 static_cast<unsigned long long>(r.events), r.nat_type,
                 static_cast<unsigned long long>(sim::sched().digest()), r.summary.c_str());
    if (!r.ok) {
      std::fprintf(stderr, "  replay: stunc-sim --seed %llu --seconds %llu%s%s%s%s%s%s%s --trace\n",
                   static_cast<unsigned long long>(seed),
                   static_cast<unsigned long long>(options.seconds / sim::kSec),
                   options.skip.empty() ? "" : " --skip ", options.skip.c_str(),
                   options.check.empty() ? "" : " --check ", options.check.c_str(),
                   options.records_unsolicited ? " --records-unsolicited" : "",
                   options.server_changes ? " --server-changes" : "",
                   options.behaviour ? " --behaviour" : "");
    }
  }
  return r.ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t seeds = 100, first = 1, random_seeds = 0;
  long single = -1;
  bool trace = false;
  unsigned jobs = 1;
  sim::RunOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "stunc-sim: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--seeds") seeds = std::strtoull(value(), nullptr, 10);
    else if (a == "--first") first = std::strtoull(value(), nullptr, 10);
    else if (a == "--random") random_seeds = std::strtoull(value(), nullptr, 10);
    else if (a == "--seconds") options.seconds = std::strtoull(value(), nullptr, 10) * sim::kSec;
    else if (a == "--jobs") jobs = static_cast<unsigned>(std::strtoul(value(), nullptr, 10));
    else if (a == "--skip") options.skip = value();
    else if (a == "--check") options.check = value();
    else if (a == "--kept-for") options.kept_for = value();
    else if (a == "--seed") single = std::strtol(value(), nullptr, 10);
    else if (a == "--trace") trace = true;
    else if (a == "--records-unsolicited") options.records_unsolicited = true;
    else if (a == "--server-changes") options.server_changes = true;
    else if (a == "--behaviour") options.behaviour = true;
    else {
      std::fprintf(stderr, "usage: stunc-sim [--seeds N] [--first S] [--random K] [--seconds T] "
                           "[--jobs J] [--skip a,b] [--check a,b|all] [--records-unsolicited]\n"
                           "       [--server-changes] [--behaviour]\n"
                           "       [--seed X [--trace] [--kept-for TEXT]]\n"
                           "known broken, left out unless checked: %s\n", sim::known_broken());
      return 2;
    }
  }
  if (single >= 0) {
    options.echo_trace = trace;
    return run_one(static_cast<std::uint64_t>(single), options, true);
  }

  std::vector<std::uint64_t> list;
  for (std::uint64_t s = first; s < first + seeds; ++s) list.push_back(s);
  if (random_seeds > 0) {
    std::random_device device;
    std::mt19937_64 pick((std::uint64_t{device()} << 32) | device());
    std::fprintf(stderr, "random seeds:");
    for (std::uint64_t i = 0; i < random_seeds; ++i) {
      list.push_back(pick() >> 16);
      std::fprintf(stderr, " %llu", static_cast<unsigned long long>(list.back()));
    }
    std::fprintf(stderr, "\n");
  }

  const auto start = std::chrono::steady_clock::now();
  std::size_t next = 0, running = 0, failed = 0;
  std::map<pid_t, std::uint64_t> seed_of;
  if (jobs == 0) jobs = 1;
  while (next < list.size() || running > 0) {
    while (running < jobs && next < list.size()) {
      const std::uint64_t seed = list[next++];
      std::fflush(stderr);
      const pid_t pid = fork();
      if (pid == 0) {
        alarm(120);  // a run that never ends is reported by the parent
        _exit(run_one(seed, options, false));
      }
      if (pid < 0) {
        std::perror("fork");
        return 2;
      }
      seed_of[pid] = seed;
      ++running;
    }
    int status = 0;
    const pid_t done = wait(&status);
    if (done > 0) {
      --running;
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
      if (WIFSIGNALED(status)) {
        std::fprintf(stderr, "seed %llu: ended by signal %d\n",
                     static_cast<unsigned long long>(seed_of[done]), WTERMSIG(status));
      }
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("stunc-sim: %zu seeds, %zu failed (%llu simulated seconds each, then a quiet minute), %.1f s\n",
              list.size(), failed, static_cast<unsigned long long>(options.seconds / sim::kSec), secs);
  return failed == 0 ? 0 : 1;
}
