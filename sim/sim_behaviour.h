// The NAT's behaviour in the terms of the behaviour report, stated for a
// run, and the application's behaviour calls with their check. Drawn apart
// from the seed's own draws, so that a seed names the same run with and
// without them until the first call.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "sim_scheduler.h"

namespace sim {

enum class Dependence { Independent, Address, AddressPort };
enum class Allocation { Preserved, Sequential, Random };

// What the NAT does; the world's NAT follows it where a run states one.
struct Behaviour {
  Dependence mapping = Dependence::Independent;
  Dependence filtering = Dependence::Independent;
  bool hairpin = true;
  Allocation allocation = Allocation::Sequential;
  int step = 1;  // Sequential: each new public port is the one before plus this
  // Per mille of the host's datagrams lost before the NAT sees them, so
  // that it may open bindings in another order than they were sent.
  unsigned loss_before = 0;
  std::string describe() const;
};

// A seed of draws apart from the seed's: neighbouring seeds give
// unrelated draws, not the same ones shifted by one.
std::uint64_t apart_seed(std::uint64_t seed, std::uint64_t salt);

struct Config;
// Draws a behaviour that keeps the type the seed's NAT is classified as.
void draw_behaviour(Config& config, std::uint64_t seed);

// The application asks for the behaviour report at drawn times, through
// the library's run that a caller drives step by step; each report is
// checked against the world's NAT, and a wrong field goes to fail.
void plan_behaviour_calls(std::uint64_t seed, Micros end,
                          std::function<void(const std::string&)> fail);

}  // namespace sim
