// stunc probe: classify, look up the ports, report once.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "cli_behaviour.h"
#include "cli_commands.h"
#include "cli_library.h"
#include "cli_progress.h"
#include "cli_report.h"
#include "stunc.h"

namespace stunc_cli {

namespace {

// A probe that never started has nothing to show people but the reason;
// scripts still get their document.
void Emit(const Options &options, const ProbeReport &report, bool started)
{
    // In JSON mode the document goes out even after a failed start. The reason goes to standard
    // error in both modes, which keeps standard output parseable.
    if (options.json) {
        std::fputs(FormatProbeJson(report).c_str(), stdout);
    } else if (started) {
        std::fputs(FormatProbeText(report).c_str(), stdout);
    }
    if (!report.error.empty()) {
        std::fprintf(stderr, "stunc: %s\n", report.error.c_str());
    }
}

}  // namespace

int RunProbe(const Options &options)
{
    const auto start = std::chrono::steady_clock::now();
    ProbeReport report;
    report.local = options.local;
    report.server = options.server;
    for (uint16_t port : options.ports) {
        PortMapping mapping;
        mapping.local = port;
        report.ports.push_back(mapping);
    }

    StartFailure failure = StartLibrary(options);
    if (failure.exit_code != kExitOk) {
        report.keepalive_seconds = KeepAliveSeconds();
        report.error = failure.message;
        report.elapsed_seconds = SecondsSince(start);
        Emit(options, report, false);
        ExitStoppingLibrary(failure.exit_code);
    }

    // Beside the classification, so the probe takes no longer than it.
    BehaviourRun behaviour;
    behaviour.Start(start);
    ProgressLine progress(isatty(STDERR_FILENO) == 1, start);
    // Until a type is known, or a notification says the classification
    // ended without one: then there is nothing left to wait for.
    std::optional<uint32_t> type;
    std::optional<Notification> ended;
    while (!type && !ended && SecondsSince(start) < options.timeout_seconds) {
        for (const Notification &n : DrainNotifications()) {
            report.notifications.push_back(n);
            if (n.kind == STUNC_KIND_NAT_TYPE && !ended) {
                ended = n;
            }
        }
        type = KnownNatType();
        if (!type && !ended) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    if (type) {
        // Through the export, as an application would read it.
        type = QueryNatType();
        report.classify_seconds = SecondsSince(start);
    }
    report.nat_type = type;
    report.public_main = PublicMainMapping();
    report.server_kind = ServerKind();
    report.tests = NatTestsRun();

    int code = kExitOk;
    // Test I unanswered ends without a type: the server may be down.
    if ((type && *type == STUN_NAT_UDP_BLOCKED) || (!type && ended && !report.public_main)) {
        code = kExitNoServer;
        report.error = "no answer from the STUN server at " + FormatIPv4(options.server) +
                       ":3478 (UDP blocked on the way, or no server running)";
    } else if (!type && ended) {
        code = kExitEnded;
        report.error = std::string("the classification ended without a NAT type: ") +
                       NotificationCodeName(ended->code) + " (details with --log FILE)";
    } else if (!type) {
        code = kExitUndetermined;
        report.error = "no NAT type within " + std::to_string(options.timeout_seconds) + " s";
        report.error += ReadNatTest().active
                            ? " (a test was still running: a longer --timeout may help)"
                            : " (no test was still running; details with --log FILE)";
    }
    // The ports' mappings are worth asking for whenever the server answered.
    if (code != kExitNoServer && report.public_main && !options.ports.empty()) {
        progress.SetPhase(ProgressLine::Phase::Ports);
        report.ports = QueryPortMappings(options.ports);
    }
    AddBehaviour(behaviour.Finish(), report);
    progress.Stop();

    report.keepalive_seconds = KeepAliveSeconds();
    for (const Notification &n : DrainNotifications()) {
        report.notifications.push_back(n);
    }
    report.elapsed_seconds = SecondsSince(start);
    Emit(options, report, true);
    if (code == kExitOk || code == kExitEnded) {
        for (const PortMapping &mapping : report.ports) {
            if (!mapping.mapped) {
                std::fprintf(stderr, "stunc: no public address learned for port %u (%s)\n",
                             static_cast<unsigned>(mapping.local), mapping.error.c_str());
            }
        }
    }
    ExitStoppingLibrary(code);
}

}  // namespace stunc_cli
