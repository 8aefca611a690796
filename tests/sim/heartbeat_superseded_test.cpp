// A heartbeat chain superseded at the moment its tick is due: a
// STUN_SetServerInfo whose new chain starts in the very millisecond the old
// chain's tick is due, before that tick runs (which then finds itself
// superseded and sends nothing), and one a millisecond after the tick.
// Every configured port still beats within one keep-alive interval.
#include <gtest/gtest.h>

#include "sim_run.h"
#include "sim_test_process.h"

namespace {

using sim::kMs;
using sim::kSec;

TEST(SimHeartbeatSuperseded, ANewChainAtTheOldTicksDueTimeKeepsEveryPortWithinOneInterval) {
  for (unsigned offset_ms : {0u, 1u}) {
    in_own_process([offset_ms] {
      sim::Config c;
      c.nat = sim::NatKind::PortRestricted;
      c.max_delay = kMs;
      sim::RunOptions options;
      options.config = &c;
      options.seconds = 120 * kSec;
      // Off the millisecond boundary, so each tick falls inside one.
      options.server_info_at = {100 * kMs + 300};
      options.supersede_after = 40 * kSec;
      options.supersede_offset_ms = offset_ms;
      options.check = "every-port";
      const sim::RunResult r = sim::run_seed(7, options);
      EXPECT_TRUE(r.moment_reached) << "+" << offset_ms << " ms: the scenario no longer builds its moment: "
                                    << r.moment;
      EXPECT_TRUE(r.ok) << "+" << offset_ms << " ms (" << r.moment << "): " << r.failure;
    });
  }
}

}  // namespace
