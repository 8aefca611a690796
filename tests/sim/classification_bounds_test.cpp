// Directed scenarios of two faults of a classification: a type decided
// from a silence that loss explained, and a heartbeat held for a test that
// then stopped keeping the binding.
#include <gtest/gtest.h>

#include <cstdlib>

#include "module/stun_types.h"
#include "sim_run.h"
#include "sim_test_process.h"

namespace {

using sim::kMs;
using sim::kSec;

std::uint64_t told(const sim::RunResult& r, std::uint32_t kind, std::uint32_t code) {
  auto it = r.notifications.find(kind << 16 | code);
  return it == r.notifications.end() ? 0 : it->second;
}

// Behind a full cone, the server falls silent just after answering Test I
// and comes back within Test II's window: every transmission of Test II and
// Test III goes unanswered, and the confirmations after the window are all
// answered. Read from those alone, the loss looks nil and the silence a
// proof (restricted or port-restricted); the confirmations that went out
// during the window were lost as well, so the silence proves nothing, and
// the next round finds the full cone.
TEST(SimSilenceBound, SilenceInALossyWindowIsNoProofWhenTheLossEndsAfterIt) {
  in_own_process([] {
    sim::Config c;
    c.nat = sim::NatKind::FullCone;
    c.max_delay = kMs;  // every datagram takes exactly 1 ms
    // Test I reaches the server at 101 ms, Test II and Test III at 103 ms.
    c.outages = {102500};
    c.outage_length = 15 * kSec;
    sim::RunOptions options;
    options.config = &c;
    options.seconds = 60 * kSec;
    options.server_info_at = {100 * kMs};
    options.echo_trace = std::getenv("STUNC_SIM_TRACE") != nullptr;
    const sim::RunResult r = sim::run_seed(7, options);
    EXPECT_TRUE(r.ok) << r.failure;
    EXPECT_EQ(r.nat_type, STUN_NAT_FULL_CONE);
    unsigned two = 0;
    for (const sim::World::Txn& t : sim::world().txns) {
      two += t.kind == STUN_KIND_NAT_TYPE && t.state == STUN_STATE_FIND_NAT_TEST_TWO_NAT ? 1 : 0;
    }
    EXPECT_GE(two, 3u) << "Test II was answered in its first round: the outage no longer covers it";
  });
}

// A first classification whose Test I goes unanswered through an outage:
// its last transmission goes out 8 s before the run ends, and a tick in
// between holds the main port's beat. The next beat must come one interval
// after that transmission, not one after the held tick (then the 18 s
// binding lapses). The first run, against a server that answers Test II
// from the wrong address, ends at once without a type, so the second is a
// first classification too, and port 3478 has beaten before it.
TEST(SimHeldBeat, ABeatHeldForATestComesOneIntervalAfterTheTest) {
  in_own_process([] {
    sim::Config c;
    c.nat = sim::NatKind::PortRestricted;
    c.max_delay = kMs;
    c.lifetime = 18 * kSec;
    c.wrong_source = true;
    // Ticks at 14.1 s and every 14 s on; the second run's Test I goes out
    // at 42.5 s and 58 s on its doubling schedule, the last at 65.5 s, and
    // the tick at 70.1 s falls before it gives up at 73.5 s.
    c.outages = {42 * kSec};
    sim::RunOptions options;
    options.config = &c;
    options.seconds = 120 * kSec;
    options.server_info_at = {100 * kMs, 42500 * kMs};
    options.echo_trace = std::getenv("STUNC_SIM_TRACE") != nullptr;
    const sim::RunResult r = sim::run_seed(7, options);
    EXPECT_GE(told(r, STUN_KIND_NAT_TYPE, STUN_APP_ERR_WRONG_SOURCE), 1u) << "the first run no longer ends at once";
    EXPECT_GE(told(r, STUN_KIND_NAT_TYPE, STUN_APP_ERR_NO_ANSWER), 1u) << "the second run no longer meets the outage";
    EXPECT_TRUE(r.ok) << r.failure;
  });
}

}  // namespace
