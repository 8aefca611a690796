// The behaviour report of a probe.
#include "cli_behaviour.h"

#include "cli_progress.h"
#include "cli_report.h"

namespace stunc_cli {

void BehaviourRun::Start(std::chrono::steady_clock::time_point since)
{
    result_ = std::async(std::launch::async, [since]() {
        BehaviourResult result;
        STUNC_BEHAVIOUR report{};
        if (STUNC_GetBehaviour(&report) == 0) {
            result.report = report;
        }
        result.seconds = SecondsSince(since);
        return result;
    });
}

BehaviourResult BehaviourRun::Finish()
{
    return result_.valid() ? result_.get() : BehaviourResult{};
}

const char *BehaviourName(uint32_t behaviour)
{
    switch (behaviour) {
    case STUNC_BEH_ENDPOINT_INDEPENDENT: return "endpoint-independent";
    case STUNC_BEH_ADDRESS_DEPENDENT: return "address-dependent";
    case STUNC_BEH_ADDRESS_PORT_DEPENDENT: return "address-and-port-dependent";
    default: return "unknown";
    }
}

const char *BinaryBehaviourName(uint32_t value)
{
    switch (value) {
    case STUNC_BEH_YES: return "yes";
    case STUNC_BEH_NO: return "no";
    default: return "unknown";
    }
}

const char *AllocationName(uint32_t allocation)
{
    switch (allocation) {
    case STUNC_ALLOC_PRESERVED: return "preserved";
    case STUNC_ALLOC_SEQUENTIAL: return "sequential";
    case STUNC_ALLOC_RANDOM: return "random";
    default: return "unknown";
    }
}

const char *VerdictText(uint32_t verdict)
{
    switch (verdict) {
    case STUNC_VERDICT_DIRECT: return "peers reach this host directly";
    case STUNC_VERDICT_PUNCH_EIM:
        return "hole punching works with a peer behind an endpoint-independent NAT";
    case STUNC_VERDICT_PUNCH_SAME:
        return "hole punching works with a peer of the same kind (with the predicted port)";
    case STUNC_VERDICT_RELAY: return "relay needed";
    default: return "unknown";
    }
}

namespace {

std::string AllocationText(const STUNC_BEHAVIOUR &b)
{
    std::string text = AllocationName(b.ulAllocation);
    if (b.ulAllocation == STUNC_ALLOC_SEQUENTIAL) {
        text += " (step " + std::to_string(b.lAllocationStep) + ")";
    }
    return text;
}

}  // namespace

std::string FormatBehaviourJson(const BehaviourResult &result)
{
    if (!result.report) {
        return "  \"behaviour\": null";
    }
    const STUNC_BEHAVIOUR &b = *result.report;
    std::string out = "  \"behaviour\": {";
    out += "\"mapping\": " + JsonString(BehaviourName(b.ulMapping));
    out += ", \"filtering\": " + JsonString(BehaviourName(b.ulFiltering));
    out += ", \"hairpinning\": " + JsonString(BinaryBehaviourName(b.ulHairpinning));
    out += ", \"port_preservation\": " + JsonString(BinaryBehaviourName(b.ulPortPreservation));
    out += ", \"allocation\": " + JsonString(AllocationName(b.ulAllocation));
    out += ", \"allocation_step\": " + (b.ulAllocation == STUNC_ALLOC_SEQUENTIAL
                                            ? std::to_string(b.lAllocationStep)
                                            : std::string("null"));
    out += ", \"keepalive_seconds\": " + std::to_string(b.ulKeepAliveSeconds);
    out += ", \"verdict\": " + std::to_string(b.ulVerdict);
    out += ", \"verdict_text\": " + JsonString(VerdictText(b.ulVerdict));
    out += ", \"seconds\": " + JsonSeconds(result.seconds) + "}";
    return out;
}

std::string FormatBehaviourText(const std::optional<STUNC_BEHAVIOUR> &report)
{
    std::string out;
    auto line = [&out](const std::string &label, const std::string &value) {
        std::string padded = label;
        padded.resize(18, ' ');
        out += padded + value + "\n";
    };
    if (!report) {
        line("Behaviour", "not run");
        return out;
    }
    const STUNC_BEHAVIOUR &b = *report;
    line("Mapping", BehaviourName(b.ulMapping));
    line("Filtering", BehaviourName(b.ulFiltering));
    line("Hairpinning", BinaryBehaviourName(b.ulHairpinning));
    line("Port preserved", BinaryBehaviourName(b.ulPortPreservation));
    line("Allocation", AllocationText(b));
    line("Verdict", VerdictText(b.ulVerdict));
    return out;
}

void AddBehaviour(const BehaviourResult &behaviour, ProbeReport &report)
{
    report.behaviour_json = FormatBehaviourJson(behaviour);
    report.behaviour_text = FormatBehaviourText(behaviour.report);
}

}  // namespace stunc_cli
