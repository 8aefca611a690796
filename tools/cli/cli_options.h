// Command line of stunc: what the user asked for, parsed without side effects.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace stunc_cli {

enum class Command { Probe, Watch };

constexpr std::size_t kMaxPorts = 10;
constexpr unsigned kDefaultTimeoutSeconds = 40;
constexpr unsigned kDefaultLogLevel = 3;

struct Options {
    Command command = Command::Probe;
    uint32_t local = 0;                   // network order
    uint32_t server = 0;                  // network order
    std::vector<uint16_t> ports;          // --ports, 0 to 10
    std::vector<uint16_t> signalling;     // --signalling, 0 to 2
    std::vector<uint16_t> media;          // --media, 0 to 4
    bool json = false;
    std::string log_file;                 // empty: no diagnostic log
    unsigned log_level = kDefaultLogLevel;
    unsigned timeout_seconds = kDefaultTimeoutSeconds;
};

enum class ParseOutcome { Run, Help, Error };

struct ParseResult {
    ParseOutcome outcome = ParseOutcome::Error;
    Options options;
    std::string message;  // one line, set for Error
};

// arguments: everything after the program name.
ParseResult ParseArguments(const std::vector<std::string> &arguments);

// Short synopsis printed after an argument error.
std::string UsageText();
// Everything --help documents.
std::string HelpText();

// Strict dotted-quad IPv4; false for anything else.
bool ParseIPv4(const std::string &text, uint32_t *addrNetworkOrder);
std::string FormatIPv4(uint32_t addrNetworkOrder);

// Exit codes shared by the commands.
enum ExitCode : int {
    kExitOk = 0,
    kExitUndetermined = 1,   // no NAT type within the deadline
    kExitUsage = 2,
    kExitNoServer = 3,       // Test I never answered
    kExitNoPrivilege = 4,    // raw socket refused
    kExitSockets = 5,        // ports in use or address not on this host
};

}  // namespace stunc_cli
