// One simulated run: a seed picks the network, the server's behaviour and
// the application's calls; the invariants are checked after every event and
// at the end.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <map>
#include <vector>

#include "sim_world.h"

namespace sim {

struct RunResult {
  bool ok = true;
  std::string failure;       // the first invariant that broke
  std::string config;
  std::uint64_t events = 0;
  std::uint32_t nat_type = 255;
  std::string summary;
  std::map<std::uint32_t, std::uint64_t> notifications;  // (kind << 16 | code) -> count
  // A directed scenario's moment: built as asked, or what the run did instead.
  bool moment_reached = false;
  std::string moment;
};

// Invariants that today's library is known to break can be left out by
// name (comma separated), so the rest keeps guarding; empty checks all.
struct RunOptions {
  Micros seconds = 180 * kSec;
  bool echo_trace = false;
  std::string skip;
  // Invariants of the known-broken list to check all the same ("all" for
  // every one); the rest of that list is left out.
  std::string check;
  const std::uint8_t* fuzz = nullptr;  // draws from these bytes instead of the seed
  std::size_t fuzz_size = 0;
  // Runs after the first in one process start the library again.
  bool restart_library = false;
  // The application only starts the library and calls STUN_SetServerInfo
  // at each of these times (scenario tests); otherwise the seed scripts it.
  std::vector<Micros> server_info_at;
  // With server_info_at: a signalling port is configured, and once this
  // much time has passed a STUN_SetServerInfo is timed so that its new
  // heartbeat chain starts supersede_offset_ms after the old chain's next
  // tick is due (0: in that very millisecond, before the tick runs).
  // A kept seed's event: the run fails ("kept-for") unless a line of its
  // trace contains this, so a seed the world's changes carried away from
  // its fault says so.
  std::string kept_for;
  Micros supersede_after = 0;
  unsigned supersede_offset_ms = 0;
  // With server_info_at: from late_after on, the server's answers to the
  // next classification test of port 3478 are held, and the first arrives
  // just after that test's node was released (late_after_reuse: once
  // another transaction holds the node).
  Micros late_after = 0;
  bool late_after_reuse = false;
  // Port-restricted and symmetric NATs of the seeds record unsolicited
  // datagrams (routers without an input filter).
  bool records_unsolicited = false;
  // The application changes to other servers and back, at times drawn
  // apart from the seed's own draws: the run is the seed's until then.
  bool server_changes = false;
  // The NAT states a behaviour of its own and the application asks for
  // the behaviour report, both drawn apart from the seed's own draws.
  bool behaviour = false;
  // A network and server of the caller's choosing instead of the seed's.
  const Config* config = nullptr;
  // Runs as a network event at inject_at (a fuzzer's datagram).
  std::function<void()> inject;
  Micros inject_at = 0;
};

Config config_from(Rng& rng, const RunOptions& options);
RunResult run_seed(std::uint64_t seed, const RunOptions& options);
// Names of the invariants, for --skip and the report.
const std::vector<std::string>& invariant_names();
// The invariants today's library is known to break, comma separated.
const char* known_broken();
// Whether a run with these options leaves the invariant out.
bool skipped(const RunOptions& options, const std::string& name);

}  // namespace sim
