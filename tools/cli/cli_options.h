// Command line of stunc: what the user asked for, parsed without side effects.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace stunc_cli {

enum class Command { Probe, Watch };

constexpr std::size_t kMaxPorts = 10;
// A port-restricted classification with credentials runs out full
// retransmission schedules and takes about 31 s; this leaves a margin.
constexpr unsigned kDefaultTimeoutSeconds = 45;
constexpr unsigned kDefaultLogLevel = 3;

struct Options {
    Command command = Command::Probe;
    uint32_t local = 0;                   // network order; 0 until given or chosen
    uint32_t server = 0;                  // network order; 0 until given or resolved
    std::string server_name;              // as typed: dotted quad or host name
    std::vector<uint16_t> ports;          // --ports, 0 to 10
    std::vector<uint16_t> signalling;     // --signalling, 0 to 2
    std::vector<uint16_t> media;          // --media, 0 to 4
    bool json = false;
    std::string log_file;                 // empty: no diagnostic log
    unsigned log_level = kDefaultLogLevel;
    unsigned timeout_seconds = kDefaultTimeoutSeconds;
};

enum class ParseOutcome { Run, Help, Version, Error };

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

// Fills in what the command line left open: the server's address from its
// host name, and the local address from the route to the server. Empty on
// success, otherwise one line naming what failed and why.
std::string ResolveAddresses(Options *options);

// Strict dotted-quad IPv4; false for anything else.
bool ParseIPv4(const std::string &text, uint32_t *addrNetworkOrder);
std::string FormatIPv4(uint32_t addrNetworkOrder);

// Exit codes shared by the commands.
enum ExitCode : int {
    kExitOk = 0,
    kExitUndetermined = 1,   // no NAT type within the deadline
    kExitUsage = 2,
    kExitNoServer = 3,       // Test I never answered
    kExitNoPrivilege = 4,    // no longer given: the library runs without the raw socket
    kExitSockets = 5,        // ports in use or address not on this host
    kExitResolve = 6,        // server name not resolved, or no route to it
    kExitEnded = 7,          // the library ended the classification without a type
};

}  // namespace stunc_cli
