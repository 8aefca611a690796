// stunc probe: classify, look up the ports, report once.
#include <unistd.h>

#include <chrono>
#include <cstdio>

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
        ExitWithLibraryRunning(failure.exit_code);
    }

    ProgressLine progress(isatty(STDERR_FILENO) == 1, start);
    // Each query waits about 2.2 s; a full classification takes several.
    std::optional<uint32_t> type;
    while (!type && SecondsSince(start) < options.timeout_seconds) {
        type = QueryNatType();
    }
    if (type) {
        report.classify_seconds = SecondsSince(start);
    }
    report.nat_type = type;
    report.public_main = PublicMainMapping();

    int code = kExitOk;
    if (!type) {
        code = kExitUndetermined;
        report.error = "no NAT type within " + std::to_string(options.timeout_seconds) +
                       " s (a longer --timeout may help; details with --log FILE)";
    } else if (*type == STUN_NAT_UDP_BLOCKED) {
        code = kExitNoServer;
        report.error = "no answer from the STUN server at " + FormatIPv4(options.server) +
                       ":3478 (UDP blocked on the way, or no server running)";
    } else if (!options.ports.empty()) {
        progress.SetPhase(ProgressLine::Phase::Ports);
        report.ports = QueryPortMappings(options.ports);
    }
    progress.Stop();

    report.keepalive_seconds = KeepAliveSeconds();
    report.notifications = DrainNotifications();
    report.elapsed_seconds = SecondsSince(start);
    Emit(options, report, true);
    if (code == kExitOk) {
        for (const PortMapping &mapping : report.ports) {
            if (!mapping.mapped) {
                std::fprintf(stderr, "stunc: no public address learned for port %u\n",
                             static_cast<unsigned>(mapping.local));
            }
        }
    }
    ExitWithLibraryRunning(code);
}

}  // namespace stunc_cli
