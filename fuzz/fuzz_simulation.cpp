// The whole library in the deterministic simulation, driven by the fuzzer's
// bytes instead of a seed: every random draw of a run (the NAT, the server's
// errors and credentials, loss, duplication, delays, TCP trouble, the
// application's calls and their times) takes the next two input bytes, and
// a generator seeded by the input's size once they run out. Answers are signed by the server model with the
// credentials it issued, so integrity, answers, errors, retransmissions and
// final timeouts all run; every invariant of the simulation is checked.
//
// STUNC_SIM_SKIP (environment) names invariants to leave out, as for
// stunc-sim; the build's default leaves out those the library is known to
// break (see docs/reliability.md).
#include <cstdlib>
#include <string>

#include "fuzz_common.h"
#include "sim_run.h"

#ifndef STUNC_SIM_SKIP_DEFAULT
#define STUNC_SIM_SKIP_DEFAULT ""
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool started = false;
  if (size > stunc_fuzz::kMaxInput) return 0;
  sim::RunOptions options;
  options.seconds = 30 * sim::kSec;
  options.fuzz = data;
  options.fuzz_size = size;
  options.restart_library = started;
  const char* skip = std::getenv("STUNC_SIM_SKIP");
  options.skip = skip != nullptr ? skip : STUNC_SIM_SKIP_DEFAULT;
  started = true;
  // STUNC_SIM_TRACE=1 prints every run's trace as it goes.
  options.echo_trace = std::getenv("STUNC_SIM_TRACE") != nullptr;
  const sim::RunResult r = sim::run_seed(size, options);
  if (!r.ok) {
    for (const std::string& line : sim::sched().trace_lines()) std::fprintf(stderr, "%s\n", line.c_str());
    stunc_fuzz::fail(r.failure.c_str(), __FILE__, __LINE__);
  }
  return 0;
}
