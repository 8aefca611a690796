// The behaviour report in a probe: run beside the classification, shown in
// text and JSON. Only the public interface.
#pragma once

#include <chrono>
#include <future>
#include <optional>
#include <string>

#include "stunc.h"

namespace stunc_cli {

// The report, when the run was made, and when it ended, in seconds since
// the probe began (as its classify_seconds).
struct BehaviourResult {
    std::optional<STUNC_BEHAVIOUR> report;
    double seconds = 0;
};

// Starts the run on a thread of its own; Finish waits for it.
class BehaviourRun {
public:
    void Start(std::chrono::steady_clock::time_point since);
    BehaviourResult Finish();

private:
    std::future<BehaviourResult> result_;
};

// The words of the documentation.
const char *BehaviourName(uint32_t behaviour);
const char *BinaryBehaviourName(uint32_t value);
const char *AllocationName(uint32_t allocation);
const char *VerdictText(uint32_t verdict);
// "behaviour": {...} without a trailing comma, or null when nothing ran.
std::string FormatBehaviourJson(const BehaviourResult &result);
// Lines of the text report, each ending in a newline.
std::string FormatBehaviourText(const std::optional<STUNC_BEHAVIOUR> &report);

struct ProbeReport;
// Both renderings into the probe's report.
void AddBehaviour(const BehaviourResult &behaviour, ProbeReport &report);

}  // namespace stunc_cli
