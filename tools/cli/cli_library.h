// The tool's one door into the library: start-up with a diagnosis of what
// went wrong, and read-only views of its state for progress and reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli_options.h"
#include "cli_report.h"

namespace stunc_cli {

struct StartFailure {
    int exit_code = kExitOk;  // kExitOk: started
    std::string message;
};

// Opens the diagnostic log, initialises the library (saying why it could
// not start, and when it runs without the raw socket), hands it the
// heartbeat ports and the server. Starts the discovery on success.
StartFailure StartLibrary(const Options &options);

// The NAT test in flight, read from the transaction table.
struct NatTestView {
    bool active = false;
    uint32_t state = 0;          // 2..6: the test's STUNC_TEST_* bit number
    unsigned transmission = 0;   // 1..5 while unanswered, 0 once answered
    bool waiting_credentials = false;
};
NatTestView ReadNatTest();
// "Test II (...)" for states 2..6.
const char *NatTestName(uint32_t state);

// The binding-lifetime measurement in progress, if any.
struct LifetimeView {
    bool active = false;
    unsigned wait_seconds = 0;  // silence the next (or current) probe tests
};
LifetimeView ReadLifetime();

std::optional<uint32_t> KnownNatType();
std::optional<Endpoint> PublicMainMapping();
unsigned KeepAliveSeconds();
uint16_t HeartBeatCount();
std::vector<Notification> DrainNotifications();
// The server_kind of the report, from what the library learned of it.
std::string ServerKind();
// The NAT tests the classification sent, in the order of the sequence.
std::vector<std::string> NatTestsRun();

// STUN_GetNatType once (waits up to about 2.2 s).
std::optional<uint32_t> QueryNatType();
// STUN_GetMappedIPAttr for all ports at once (waits up to about 5 s).
std::vector<PortMapping> QueryPortMappings(const std::vector<uint16_t> &ports);

// Flushes our output, stops the library and leaves.
[[noreturn]] void ExitStoppingLibrary(int code);

}  // namespace stunc_cli
