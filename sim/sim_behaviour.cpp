#include "sim_behaviour.h"

#include <cstring>
#include <memory>

#include "discovery/stun_behaviour.h"
#include "sim_world.h"
#include "stunc.h"

namespace sim {

namespace {

const char* dependence_name(Dependence d) {
  return d == Dependence::Independent ? "independent" : d == Dependence::Address ? "address" : "address-port";
}

std::uint32_t report_word(Dependence d) {
  return d == Dependence::Independent ? STUNC_BEH_ENDPOINT_INDEPENDENT
         : d == Dependence::Address   ? STUNC_BEH_ADDRESS_DEPENDENT
                                      : STUNC_BEH_ADDRESS_PORT_DEPENDENT;
}

// What a correct report says behind the world's NAT; Blocked: nothing.
struct Truth {
  bool any = true;
  std::uint32_t mapping = 0, filtering = 0, hairpin = 0, preserved = 0, allocation = 0;
  std::int32_t step = 0;
};

Truth truth_of(const Config& c) {
  Truth t;
  if (c.nat == NatKind::Blocked) {
    t.any = false;
    return t;
  }
  Behaviour b;  // the open host's: nothing translated, its own address reaches itself
  b.allocation = Allocation::Preserved;
  if (c.nat == NatKind::Firewall) b.filtering = Dependence::AddressPort;
  if (c.nat != NatKind::Open && c.nat != NatKind::Firewall && c.behaviour) b = *c.behaviour;
  t.mapping = report_word(b.mapping);
  t.filtering = report_word(b.filtering);
  t.hairpin = b.hairpin ? STUNC_BEH_YES : STUNC_BEH_NO;
  t.preserved = b.allocation == Allocation::Preserved ? STUNC_BEH_YES : STUNC_BEH_NO;
  t.allocation = b.allocation == Allocation::Preserved    ? STUNC_ALLOC_PRESERVED
                 : b.allocation == Allocation::Sequential ? STUNC_ALLOC_SEQUENTIAL
                                                          : STUNC_ALLOC_RANDOM;
  t.step = b.allocation == Allocation::Sequential ? b.step : 0;
  return t;
}

// A field the report states must be the world's; unknown is allowed.
void compare(std::string& out, const char* what, std::uint32_t told, std::uint32_t truth, bool any) {
  if (told == STUNC_BEH_UNKNOWN || (any && told == truth)) return;
  out += std::string(out.empty() ? "" : ", ") + what + " " + std::to_string(told) + " where the NAT's is " +
         (any ? std::to_string(truth) : std::string("none"));
}

// The one behaviour run of the library, driven from the application's
// thread: a step at every poll interval, as the waiting caller's wake-ups
// come with every answer.
struct Call {
  Micros started = 0;
  std::size_t changes = 0;  // the world's mapping changes before it
  std::function<void(const std::string&)> fail;
};
constexpr std::uint32_t kStepMs = 10;
constexpr unsigned kLossBuiltFor = 200;  // per mille each way
bool s_running = false;  // the application's own: one report at a time

void check(const Call& call, const STUNC_BEHAVIOUR& r) {
  World& w = world();
  // A NAT that forgot or renumbered its mappings meanwhile showed the run
  // two NATs; the report may then be right about neither.
  for (std::size_t i = call.changes; i < w.mapping_changes.size(); ++i) {
    if (w.mapping_changes[i] >= call.started) {
      sched().trace("behaviour report not checked: the mappings changed during the run");
      return;
    }
  }
  const Config& c = w.config();
  const Truth t = truth_of(c);
  // Silence is read from every copy of every transmission going
  // unanswered, which loss beyond what the run is built for brings about
  // by chance: there the verdicts read from silence are not judged.
  const unsigned loss = c.loss + (c.behaviour ? c.behaviour->loss_before : 0);
  const bool lossy = loss > kLossBuiltFor && !c.clean_from(call.started);
  std::string wrong;
  compare(wrong, "mapping", r.ulMapping, t.mapping, t.any);
  if (!lossy || r.ulFiltering == STUNC_BEH_ENDPOINT_INDEPENDENT) {
    compare(wrong, "filtering", r.ulFiltering, t.filtering, t.any);
  }
  if (!lossy || r.ulHairpinning == STUNC_BEH_YES) {
    compare(wrong, "hairpinning", r.ulHairpinning, t.hairpin, t.any);
  }
  compare(wrong, "port preservation", r.ulPortPreservation, t.preserved, t.any);
  compare(wrong, "allocation", r.ulAllocation, t.allocation, t.any);
  if (r.ulAllocation == STUNC_ALLOC_SEQUENTIAL && t.allocation == STUNC_ALLOC_SEQUENTIAL &&
      r.lAllocationStep != t.step) {
    wrong += std::string(wrong.empty() ? "" : ", ") + "step " + std::to_string(r.lAllocationStep) +
             " where the NAT's is " + std::to_string(t.step);
  }
  if (!wrong.empty()) call.fail("the report states " + wrong);
}

void step(std::shared_ptr<Call> call) {
  std::uint32_t wait = 0;
  if (STUN_StepBehaviourRun(&wait)) {
    const Micros after = static_cast<Micros>(wait < kStepMs ? wait : kStepMs) * kMs;
    sched().at(sched().now() + (after == 0 ? kMs : after), kAppThread, "", [call] { step(call); });
    return;
  }
  STUNC_BEHAVIOUR report;
  std::memset(&report, 0, sizeof report);
  STUN_EndBehaviourRun(&report);
  s_running = false;
  char line[160];
  std::snprintf(line, sizeof line,
                "app behaviour report: mapping %u filtering %u hairpin %u preserved %u allocation %u step %d",
                report.ulMapping, report.ulFiltering, report.ulHairpinning, report.ulPortPreservation,
                report.ulAllocation, report.lAllocationStep);
  sched().trace(line);
  check(*call, report);
}

}  // namespace

std::uint64_t apart_seed(std::uint64_t seed, std::uint64_t salt) {
  Rng mix;
  mix.seed(seed ^ salt);
  return mix.next();
}

std::string Behaviour::describe() const {
  const char* alloc = allocation == Allocation::Preserved ? "preserved" : allocation == Allocation::Random ? "random" : "sequential";
  return std::string("mapping-") + dependence_name(mapping) + "/filtering-" + dependence_name(filtering) +
         (hairpin ? "/hairpin" : "/no-hairpin") + "/" + alloc +
         (allocation == Allocation::Sequential ? std::to_string(step) : std::string()) +
         (loss_before != 0 ? "/loss-before-nat=" + std::to_string(loss_before) : std::string());
}

void draw_behaviour(Config& c, std::uint64_t seed) {
  Rng r;
  r.seed(apart_seed(seed, 0x6E61742D62656876ull));
  Behaviour b;
  switch (c.nat) {
    case NatKind::FullCone: b.filtering = Dependence::Independent; break;
    case NatKind::RestrictedCone: b.filtering = Dependence::Address; break;
    case NatKind::PortRestricted: b.filtering = Dependence::AddressPort; break;
    case NatKind::Symmetric:
      // A mapping that depends on the place, and a filter that lets no
      // other address through: the type stays symmetric.
      b.mapping = r.chance(500) ? Dependence::Address : Dependence::AddressPort;
      b.filtering = r.chance(500) ? Dependence::Address : Dependence::AddressPort;
      break;
    default: return;  // nothing translated, or nothing through
  }
  b.hairpin = r.chance(500);
  const unsigned pick = static_cast<unsigned>(r.range(0, 9));
  // One public address: a mapping per place keeps no port twice.
  if (pick < 2 && b.mapping == Dependence::Independent) {
    b.allocation = Allocation::Preserved;
  } else if (pick < 7) {
    static const int kSteps[] = {1, 1, 2, 3, 4, -1, -2};
    b.allocation = Allocation::Sequential;
    b.step = kSteps[r.range(0, 6)];
  } else {
    b.allocation = Allocation::Random;
  }
  if (r.chance(300)) b.loss_before = static_cast<unsigned>(r.range(1, 200));
  c.behaviour = b;
}

std::uint16_t World::allocate_port(std::uint16_t local) {
  auto taken = [this](std::uint16_t port) {
    for (const auto& [key, m] : mappings_) {
      if (m.ext_port == port) return true;
    }
    for (const auto& [key, m] : flows_) {
      if (m.ext_port == port) return true;
    }
    return false;
  };
  const Behaviour& b = *config_.behaviour;
  if (b.allocation == Allocation::Preserved && !taken(local)) return local;
  if (b.allocation == Allocation::Random) {
    for (;;) {
      const auto port = static_cast<std::uint16_t>(behaviour_rng_.range(1024, 65535));
      if (!taken(port)) return port;
    }
  }
  const std::uint16_t port = next_ext_port_;
  next_ext_port_ = static_cast<std::uint16_t>(next_ext_port_ + (b.allocation == Allocation::Sequential ? b.step : 1));
  return port;
}

// Back in through the mapping it was sent to, past the filter, or not at all.
void World::hairpin(Datagram d) {
  if (!config_.behaviour->hairpin) return;
  for (const auto& [key, m] : mappings_) {
    if (m.ext_port == d.dst_port && !expired(m)) {
      d.dst_ip = host_ip();
      d.dst_port = m.int_port;
      link_to_host(std::move(d));
      return;
    }
  }
}

void plan_behaviour_calls(std::uint64_t seed, Micros end, std::function<void(const std::string&)> fail) {
  Rng r;
  r.seed(apart_seed(seed, 0x6265682D63616C6Cull));
  const unsigned calls = static_cast<unsigned>(r.range(1, 2));
  const Micros latest = end > 40 * kSec ? end - 30 * kSec : kSec;
  for (unsigned i = 0; i < calls; ++i) {
    const Micros at = r.range(kSec / 2, latest);
    sched().at(at, kAppThread, "app asks for the behaviour report", [fail] {
      if (s_running || STUN_StartBehaviourRun() != 0) {
        sched().trace("app behaviour run not started");
        return;
      }
      s_running = true;
      auto call = std::make_shared<Call>();
      call->started = sched().now();
      call->changes = world().mapping_changes.size();
      call->fail = fail;
      step(call);
    });
  }
}

}  // namespace sim
