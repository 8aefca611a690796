// Command-line options of stunc-server.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dialect.h"

namespace stunc_server {

// What --protocols lets in: each a bit.
constexpr unsigned kProtocolDialect = 1;  // the stunc dialect, and its shared secret over TCP
constexpr unsigned kProtocolRfc3489 = 2;  // classic STUN in the standard framing
constexpr unsigned kProtocolRfc5389 = 4;  // RFC 5389/8489 with RFC 5780, over UDP and TCP
constexpr unsigned kAllProtocols = kProtocolDialect | kProtocolRfc3489 | kProtocolRfc5389;

constexpr unsigned kDefaultSocketBuffer = 4u << 20;

// Syslog priorities of the lines on standard error, as the journal reads them.
enum class Level { Error = 3, Warning = 4, Info = 6, Debug = 7 };

struct Options {
  std::uint32_t primary = 0;    // A1
  std::uint32_t alternate = 0;  // A2; 0: one address, no CHANGE-REQUEST served
  // The IPv6 pair, for the standard framings over UDP: A1 and A2 of its own.
  std::optional<Ipv6Address> primary6;
  std::optional<Ipv6Address> alternate6;
  std::uint16_t port = 3478;      // P1
  std::uint16_t alt_port = 3479;  // P2
  bool require_credentials = false;
  unsigned credential_lifetime_s = 600;
  unsigned max_credentials = 1024;
  unsigned drop_first = 0;
  bool drop_change_requests = false;
  bool answer_from_primary = false;  // every answer leaves from A1:P1
  std::optional<ErrorCode> error;  // --error CODE/SUB
  unsigned error_first = 0;        // 0: --error answers every request
  unsigned delay_first_ms = 0;     // extra delay of a transaction's first request
  unsigned credential_uses = 0;    // 0: credentials only expire with time
  unsigned tcp_slow_ms = 0;        // 0: the TCP answer goes out at once
  bool tcp_silent = false;
  unsigned tcp_timeout_ms = 1000;
  unsigned tcp_per_source = 4;  // connections at once from one address
  unsigned max_tcp = 512;       // connections at once; the oldest idle one goes
  unsigned delay_ms = 0;
  unsigned threads = 0;      // workers; 0: one per core
  bool reuse_port = false;  // share the addresses with other instances
  unsigned stats_interval_s = 0;  // 0: no periodic line
  std::string stats_json;          // every count as JSON, replaced at each line and at the end
  std::string auth_secret_file;  // stateless credentials when set
  std::string user;              // drop root for this user after binding
  std::optional<Endpoint> metrics;
  // Public A1 and A2 for SOURCE-ADDRESS and CHANGED-ADDRESS, when a load
  // balancer's DNAT stands between the clients and the bound addresses (A2
  // 0 with one address).
  std::optional<std::array<std::uint32_t, 2>> advertise;
  std::string events_file;
  // --events-max-size: past it the file is rotated (one older file kept);
  // 0 for no limit.
  std::uint64_t events_max_size = 64ull << 20;
  unsigned protocols = kAllProtocols;
  bool verbose = false;  // every request at debug level
  Level log_level = Level::Info;
  // --socket-buffer: SO_RCVBUF and SO_SNDBUF of every worker's UDP socket;
  // room for bursts of several thousand requests per socket.
  unsigned socket_buffer = kDefaultSocketBuffer;
  std::string xdp_interface;  // --xdp: the fast path on this interface
  unsigned rate_limit = 0;    // --rate-limit, requests per second per source; 0: none
};

enum class ParseOutcome { Run, Help, Version, Error };

struct ParseResult {
  ParseOutcome outcome = ParseOutcome::Error;
  Options options;
  std::string message;  // the error, when outcome is Error
};

// --config FILE's lines are read first, then the rest of the command line.
ParseResult parse_options(const std::vector<std::string>& command_line);

// The options in a configuration file, as command-line arguments, each with
// its "FILE:LINE". False with error set when the file cannot be read.
bool read_config(const std::string& path, std::vector<std::string>* arguments,
                 std::vector<std::string>* origins, std::string* error);

std::string usage_text();

}  // namespace stunc_server
