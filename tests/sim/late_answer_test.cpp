// An answer that comes after its transaction is over: the server's answers
// to a Test I of port 3478 are held until that test's node was released,
// and until another transaction holds the node. The late answer ends
// nothing, and every invariant holds there.
#include <gtest/gtest.h>

#include <cstdlib>

#include "sim_run.h"
#include "sim_test_process.h"

namespace {

using sim::kMs;
using sim::kSec;

TEST(SimLateAnswer, AnAnswerAfterItsNodeWasReleasedOrReusedEndsNothing)
{
    for (bool reuse : {false, true}) {
        for (sim::NatKind nat : {sim::NatKind::FullCone, sim::NatKind::PortRestricted}) {
            in_own_process([reuse, nat] {
                sim::Config c;
                c.nat = nat;
                c.max_delay = kMs;
                sim::RunOptions options;
                options.config = &c;
                options.seconds = 120 * kSec;
                // The second classification's Test I goes unanswered.
                options.server_info_at = {100 * kMs, 30 * kSec};
                options.late_after = 30 * kSec;
                options.late_after_reuse = reuse;
                // STUNC_SIM_TRACE=1 prints the run.
                options.echo_trace = std::getenv("STUNC_SIM_TRACE") != nullptr;
                const sim::RunResult r = sim::run_seed(7, options);
                const std::string what = std::string(sim::nat_name(nat)) + (reuse ? ", node reused" : ", node released");
                EXPECT_TRUE(r.moment_reached) << what << ": the scenario no longer builds its moment: " << r.moment;
                EXPECT_TRUE(r.ok) << what << " (" << r.moment << "): " << r.failure;
            });
        }
    }
}

}  // namespace
