// What the simulated platform layer tells the invariants.
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

// Per-transaction timers started for a node and not yet expired.
std::uint32_t pending_node_timers(std::uint16_t index);
// Named timers (5001, 5002) started and not yet expired.
std::uint32_t pending_named_timers(std::uint32_t name);
// The seed the platform's random source hands the library.
void set_platform_seed(std::int32_t seed);
void reset_platform();
// The library's clock reads virtual time plus this.
void set_clock_base(std::uint64_t micros);

// Each start of the heartbeat's timer: when, when it expires, its chain.
struct HeartbeatArm {
  std::uint64_t at, due;
  std::uint32_t chain;
};
const std::vector<HeartbeatArm>& heartbeat_arms();

}  // namespace sim
