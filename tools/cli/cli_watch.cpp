// stunc watch: keep the library running and report what changes, until a
// signal asks to stop.
#include <csignal>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "cli_commands.h"
#include "cli_library.h"
#include "cli_progress.h"
#include "cli_report.h"
#include "stunc.h"

namespace stunc_cli {

namespace {

// Written by the signal handler and polled by the loop in RunWatch. volatile sig_atomic_t is the
// type C++ lets a handler store to without a data race in the interrupted thread.
volatile std::sig_atomic_t g_stop = 0;

// Just sets the flag: printf and the C++ library calls are not async-signal-safe, so the "stopped"
// event is left to the loop's own thread.
void OnSignal(int)
{
    g_stop = 1;
}

// Renders one event as one line, a JSON object or text, stamped with the seconds since start. The
// JSON path ignores text and the text path ignores fields, so callers pass both. fields goes in
// verbatim: strings in it must already have gone through JsonString.
class EventWriter {
public:
    EventWriter(bool json, std::chrono::steady_clock::time_point start)
        : json_(json), start_(start) {}

    // fields: already-rendered JSON members, without braces.
    void Write(const char *event, const std::string &fields, const std::string &text)
    {
        double t = SecondsSince(start_);
        if (json_) {
            // The comma before fields is written just when there are some, so an event without
            // members, such as "stopped", still ends in valid JSON.
            std::printf("{\"event\": %s, \"elapsed_seconds\": %s%s%s}\n",
                        JsonString(event).c_str(), JsonSeconds(t).c_str(),
                        fields.empty() ? "" : ", ", fields.c_str());
        } else {
            std::printf("[%7.1f s] %s\n", t, text.c_str());
        }
        // stdout is block-buffered when it is a pipe or file; without the flush a script reading
        // along would get events late and in bunches.
        std::fflush(stdout);
    }

private:
    bool json_;
    std::chrono::steady_clock::time_point start_;
};

std::string EndpointText(const Endpoint &e)
{
    return FormatIPv4(e.address) + ":" + std::to_string(e.port);
}

}  // namespace

int RunWatch(const Options &options)
{
    const auto start = std::chrono::steady_clock::now();
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    EventWriter out(options.json, start);
    StartFailure failure = StartLibrary(options);
    if (failure.exit_code != kExitOk) {
        if (options.json) {
            out.Write("error", "\"message\": " + JsonString(failure.message), "");
        }
        std::fprintf(stderr, "stunc: %s\n", failure.message.c_str());
        ExitStoppingLibrary(failure.exit_code);
    }

    unsigned keepalive = KeepAliveSeconds();
    out.Write("started",
              "\"local\": " + JsonString(FormatIPv4(options.local)) +
                  ", \"server\": " + JsonString(FormatIPv4(options.server)) +
                  ", \"keepalive_seconds\": " + std::to_string(keepalive),
              "watching " + FormatIPv4(options.local) + " against server " +
                  FormatIPv4(options.server) + ":3478; keep-alive " +
                  std::to_string(keepalive) + " s until measured; Ctrl-C ends");

    std::optional<uint32_t> type;
    std::optional<Endpoint> mapping;
    uint32_t testState = 0;
    unsigned lifetimeWait = 0;
    uint16_t beats = HeartBeatCount();
    while (g_stop == 0) {
        NatTestView test = ReadNatTest();
        if (test.active && test.state != testState) {
            out.Write("nat_test", "\"state\": " + std::to_string(test.state),
                      std::string(NatTestName(test.state)) + " sent");
        }
        testState = test.active ? test.state : 0;

        std::optional<uint32_t> nowType = KnownNatType();
        if (nowType && nowType != type) {
            out.Write("nat_type",
                      "\"nat_type\": " + std::to_string(*nowType) + ", \"nat_type_name\": " +
                          JsonString(NatTypeName(*nowType)) + ", \"peer_reachability\": " +
                          JsonString(PeerReachability(*nowType)),
                      std::string("NAT type: ") + NatTypeName(*nowType) + " (" +
                          std::to_string(*nowType) + "): " +
                          NatTypeMeaning(*nowType, options.server));
            if (*nowType == STUN_NAT_OPEN_INTERNET || *nowType == STUN_NAT_UDP_BLOCKED) {
                out.Write("heartbeat_idle", "",
                          "no heartbeats for this NAT type: nothing to keep open");
            }
            type = nowType;
        }

        std::optional<Endpoint> nowMapping = PublicMainMapping();
        if (nowMapping && (!mapping || nowMapping->address != mapping->address ||
                           nowMapping->port != mapping->port)) {
            out.Write("public",
                      "\"address\": " + JsonString(FormatIPv4(nowMapping->address)) +
                          ", \"port\": " + std::to_string(nowMapping->port),
                      "public address of port 3478: " + EndpointText(*nowMapping));
            mapping = nowMapping;
        }

        LifetimeView lifetime = ReadLifetime();
        unsigned nowWait = lifetime.active ? lifetime.wait_seconds : 0;
        if (nowWait != 0 && nowWait != lifetimeWait) {
            out.Write("lifetime_probe", "\"wait_seconds\": " + std::to_string(nowWait),
                      "binding lifetime: next probe tests " + std::to_string(nowWait) +
                          " s of silence");
        }
        lifetimeWait = nowWait;

        unsigned nowKeepalive = KeepAliveSeconds();
        if (nowKeepalive != keepalive) {
            out.Write("keepalive", "\"keepalive_seconds\": " + std::to_string(nowKeepalive),
                      "keep-alive interval measured: " + std::to_string(nowKeepalive) + " s");
            keepalive = nowKeepalive;
        }

        uint16_t nowBeats = HeartBeatCount();
        if (nowBeats != beats) {
            out.Write("heartbeat",
                      "\"count\": " + std::to_string(nowBeats) +
                          ", \"keepalive_seconds\": " + std::to_string(nowKeepalive),
                      "heartbeat tick (count " + std::to_string(nowBeats) + ", every " +
                          std::to_string(nowKeepalive) + " s)" +
                          (nowBeats == 0 ? "; binding-lifetime measurement restarted" : ""));
            beats = nowBeats;
        }

        for (const Notification &n : DrainNotifications()) {
            out.Write("notification",
                      "\"kind\": " + std::to_string(n.kind) + ", \"kind_name\": " +
                          JsonString(NotificationKindName(n.kind)) + ", \"code\": " +
                          std::to_string(n.code) + ", \"code_name\": " +
                          JsonString(NotificationCodeName(n.code)),
                      std::string("notification: ") + NotificationCodeName(n.code) + " (code " +
                          std::to_string(n.code) + ", " + NotificationKindName(n.kind) + ")");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    out.Write("stopped", "", "stopped");
    ExitStoppingLibrary(kExitOk);
}

}  // namespace stunc_cli
