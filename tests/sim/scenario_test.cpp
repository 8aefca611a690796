// Scenarios of the transactions work on the simulation: exact virtual times,
// no real waits. A scenario whose invariant the build still lists as known
// broken (STUNC_SIM_SKIP, or the simulation's own known-broken list) is
// skipped with that reason; STUNC_SIM_SKIP= STUNC_SIM_CHECK=all in the
// environment runs them all.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "module/stun_context.h"
#include "sim_run.h"
#include "sim_test_process.h"

namespace {

using sim::kMs;
using sim::kSec;

// The build's list, or STUNC_SIM_SKIP from the environment.
std::string skip_list() {
  const char* env = std::getenv("STUNC_SIM_SKIP");
  return env != nullptr ? env : STUNC_SIM_SKIP_DEFAULT;
}

// STUNC_SIM_CHECK=a,b (or all) runs scenarios of known-broken invariants.
std::string check_list() {
  const char* env = std::getenv("STUNC_SIM_CHECK");
  return env != nullptr ? env : "";
}

bool known_broken(const std::string& invariant) {
  sim::RunOptions options;
  options.skip = skip_list();
  options.check = check_list();
  return sim::skipped(options, invariant);
}

// Runs after the first in this process start the library again.
bool restart_library() {
  static bool started = false;
  const bool restart = started;
  started = true;
  return restart;
}

sim::RunResult run(const sim::Config& config, std::vector<sim::Micros> server_info_at,
                   sim::Micros seconds = 60 * kSec) {
  sim::RunOptions options;
  options.config = &config;
  options.seconds = seconds;
  options.server_info_at = std::move(server_info_at);
  options.skip = skip_list();
  options.restart_library = restart_library();
  // STUNC_SIM_TRACE=1 prints the run's trace.
  options.echo_trace = std::getenv("STUNC_SIM_TRACE") != nullptr;
  return sim::run_seed(7, options);
}

sim::Config quiet(sim::NatKind nat, bool credentials) {
  sim::Config c;
  c.nat = nat;
  c.require_credentials = credentials;
  c.max_delay = kMs;  // every datagram takes exactly 1 ms
  return c;
}

// Offsets of each transmission from the first, in ms, for the transactions
// the server saw as this test.
std::vector<std::vector<sim::Micros>> schedules_of(sim::Test test) {
  std::vector<std::vector<sim::Micros>> out;
  const sim::World& w = sim::world();
  for (const sim::World::Txn& t : w.txns) {
    auto it = w.sent_as.find(t.last_tid + "@" + stunc_server::to_string({t.dst_ip, t.dst_port}));
    if (t.copy || it == w.sent_as.end() || it->second != test) continue;
    std::vector<sim::Micros> offsets;
    for (sim::Micros at : t.times) offsets.push_back((at - t.times[0]) / kMs);
    out.push_back(offsets);
  }
  return out;
}

TEST(SimClassification, EverySevenNatsWithCredentials) {
  in_own_process([] {
    const struct {
      sim::NatKind nat;
      std::uint32_t type;
    } cases[] = {
        {sim::NatKind::Open, STUN_NAT_OPEN_INTERNET},       {sim::NatKind::FullCone, STUN_NAT_FULL_CONE},
        {sim::NatKind::RestrictedCone, STUN_NAT_RESTRICTED_CONE},
        {sim::NatKind::PortRestricted, STUN_NAT_PORT_RESTRICTED_CONE},
        {sim::NatKind::Symmetric, STUN_NAT_SYMMETRIC},      {sim::NatKind::Firewall, STUN_NAT_SYMMETRIC_FIREWALL},
        // An unanswered Test I cannot tell a blocked path from a server that
        // is down: no type.
        {sim::NatKind::Blocked, STUN_NAT_UNKNOWN},
    };
    for (const auto& c : cases) {
      const sim::RunResult r = run(quiet(c.nat, true), {100 * kMs}, 90 * kSec);
      EXPECT_EQ(r.nat_type, c.type) << sim::nat_name(c.nat) << ": " << r.failure;
    }
  });
}

// A router without an input filter records Test II's and Test III's
// answers, which it refuses, as connections of its own; the mapping test
// must not meet one of them, or the NAT gives it another port and a
// port-restricted cone looks symmetric.
TEST(SimClassification, RoutersThatRecordUnsolicitedPacketsAreClassifiedRight) {
  const struct {
    sim::NatKind nat;
    std::uint32_t type;
  } cases[] = {
      {sim::NatKind::PortRestricted, STUN_NAT_PORT_RESTRICTED_CONE},
      {sim::NatKind::Symmetric, STUN_NAT_SYMMETRIC},
  };
  for (const auto& c : cases) {
    for (const bool credentials : {false, true}) {
      sim::Config config = quiet(c.nat, credentials);
      config.records_unsolicited = true;
      const sim::RunResult r = run(config, {100 * kMs}, 90 * kSec);
      SCOPED_TRACE(std::string(sim::nat_name(c.nat)) + (credentials ? " with credentials" : ""));
      EXPECT_EQ(r.nat_type, c.type) << r.failure;
      EXPECT_GT(sim::world().unsolicited_recorded, 0u) << "the router recorded nothing";
      EXPECT_EQ(sim::world().tuples_taken, 0u) << "a test met a recorded tuple";
    }
  }
}

TEST(SimSchedule, TestTwoAndThreeKeepTheirWholeScheduleWithCredentials) {
  if (known_broken("schedule")) GTEST_SKIP() << "stale timers still advance a reused node";
  in_own_process([] {
    const std::vector<sim::Micros> full = {0, 500, 1500, 3500, 7500};
    const sim::RunResult r = run(quiet(sim::NatKind::PortRestricted, true), {100 * kMs}, 90 * kSec);
    EXPECT_EQ(r.nat_type, STUN_NAT_PORT_RESTRICTED_CONE) << r.failure;
    for (sim::Test test : {sim::Test::Two, sim::Test::Three}) {
      const auto schedules = schedules_of(test);
      ASSERT_FALSE(schedules.empty());
      for (const auto& s : schedules) EXPECT_EQ(s, full) << "test " << static_cast<int>(test);
    }
  });
}

TEST(SimErrors, AStormOfErrorsGivesBoundedTransmissionsAndANotification) {
  if (known_broken("transmissions")) GTEST_SKIP() << "error answers still resend at once";
  in_own_process([] {
    for (const stunc_server::ErrorCode& error : {stunc_server::ErrorCode{500, 0, 0}, {400, 5, 0}}) {
      sim::Config c = quiet(sim::NatKind::FullCone, false);
      c.error = error;
      c.error_until = 600 * kSec;
      const sim::RunResult r = run(c, {100 * kMs}, 60 * kSec);
      EXPECT_TRUE(r.ok) << r.failure;
      for (const sim::World::Txn& t : sim::world().txns) EXPECT_LE(t.times.size(), 6u) << t.name();
      EXPECT_GT(r.notifications.size(), 0u) << error.code << "/" << error.sub_code;
    }
  });
}

TEST(SimLifetime, OverlappingMeasurementsKeepTheKeepAliveBelowTheNatsLifetime) {
  if (known_broken("binding-time") || known_broken("lifetime-nodes")) {
    GTEST_SKIP() << "a second measurement still shares the first one's timer";
  }
  in_own_process([] {
    sim::Config c = quiet(sim::NatKind::PortRestricted, false);
    c.lifetime = 60 * kSec;
    const sim::RunResult r = run(c, {100 * kMs, 10 * kSec}, 400 * kSec);
    EXPECT_TRUE(r.ok) << r.failure;
    EXPECT_LE(gSTUN_usBindingTime.load(), 60u);
  });
}

}  // namespace
