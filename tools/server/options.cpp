#include "options.h"

#include <cerrno>
#include <fstream>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <limits>

namespace stunc_server {

namespace {

// Accepts text only if the whole of it is a decimal number no greater than max. With max 65535,
// "65535" passes, while "65536", "80x" and an empty string fail. On failure *out keeps its old
// value, so callers must test the result first.
bool parse_unsigned(const std::string& text, unsigned long long max, unsigned long long* out) {
  // strtoull itself would skip leading spaces and take a sign, and "-1" would come back as a huge
  // positive number. Requiring a digit first shuts out both.
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  // strtoull sets errno on overflow but does not clear it on success, so a value left by an
  // earlier call would make a good number look bad.
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  // *end is the first character not consumed; anything but the terminator means there was text
  // after the digits.
  if (errno != 0 || end == nullptr || *end != '\0' || value > max) return false;
  *out = value;
  return true;
}

// A number of bytes with an optional K, M or G (powers of 1024).
bool parse_size(const std::string& text, unsigned long long* out) {
  static const char kUnits[] = "KMG";
  unsigned shift = 0;
  std::string digits = text;
  if (!digits.empty()) {
    const char* unit = std::strchr(kUnits, digits.back());
    if (unit != nullptr && *unit != '\0') {
      shift = 10 * static_cast<unsigned>(unit - kUnits + 1);
      digits.pop_back();
    }
  }
  unsigned long long value = 0;
  if (!parse_unsigned(digits, (1ull << 50) >> shift, &value)) return false;
  *out = value << shift;
  return true;
}

ParseResult failure(std::string message) {
  ParseResult result;
  result.outcome = ParseOutcome::Error;
  result.message = std::move(message);
  return result;
}

// Whitespace at both ends of text removed.
std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace

bool read_config(const std::string& path, std::vector<std::string>* arguments,
                 std::vector<std::string>* origins, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "--config " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string line;
  for (unsigned number = 1; std::getline(in, line); ++number) {
    line = trimmed(line);
    if (line.empty() || line[0] == '#') continue;
    const auto split = line.find_first_of(" \t=");
    std::string name = line.substr(0, split);
    if (name.rfind("--", 0) != 0) name = "--" + name;
    const std::string origin = path + ":" + std::to_string(number);
    if (name == "--config") {
      *error = origin + ": --config cannot be given in a configuration file";
      return false;
    }
    arguments->push_back(name);
    origins->push_back(origin);
    if (split == std::string::npos) continue;
    std::string value = trimmed(line.substr(split + 1));
    if (line[split] != '=' && !value.empty() && value[0] == '=') value = trimmed(value.substr(1));
    if (value.empty()) continue;
    arguments->push_back(value);
    origins->push_back(origin);
  }
  return true;
}

std::string usage_text() {
  return "usage: stunc-server --primary ADDR [--alternate ADDR] [options]\n"
         "\n"
         "Reference server of the stunc wire dialect (classic STUN, RFC 3489 addressing),\n"
         "and a STUN server for standard clients (RFC 3489, RFC 5389/8489, RFC 5780).\n"
         "UDP on A1:P1, A1:P2, A2:P1, A2:P2 (on A1:P1 alone without --alternate); over\n"
         "TCP on A1:P1 the shared secret and RFC 5389 Binding Requests.\n"
         "\n"
         "Addressing:\n"
         "  --primary ADDR              primary IPv4 address A1 (required); once more with\n"
         "                              an IPv6 address for an IPv6 pair beside it, which\n"
         "                              serves the standard framings over UDP\n"
         "  --alternate ADDR            alternate IPv4 address A2, for CHANGE-REQUEST and the\n"
         "                              full NAT classification (differs from A1). Without\n"
         "                              it: one address, no CHANGED-ADDRESS or OTHER-ADDRESS;\n"
         "                              CHANGE-REQUEST gets 420 (RFC 5389) or no answer\n"
         "  --advertise A1[,A2]         write these public addresses in SOURCE-ADDRESS and\n"
         "                              CHANGED-ADDRESS (behind a load balancer's DNAT)\n"
         "  --port N                    primary port P1 (default 3478)\n"
         "  --alt-port N                alternate port P2 (default 3479)\n"
         "Credentials:\n"
         "  --require-credentials       answer Binding Requests without valid USERNAME and\n"
         "                              MESSAGE-INTEGRITY with error 400, sub-code 2\n"
         "  --credential-lifetime SECONDS  lifetime of issued credentials (default 600)\n"
         "  --max-credentials N         credentials kept at most; the oldest go first (default 1024)\n"
         "  --auth-secret FILE          stateless credentials: any instance holding the same\n"
         "                              secret (the file's bytes) checks what another issued;\n"
         "                              SIGHUP reads the file again\n"
         "  --tcp-timeout MS            close a TCP connection that has not completed its\n"
         "                              request after MS milliseconds (default 1000)\n"
         "  --tcp-per-source N          TCP connections at once from one address (default 4)\n"
         "  --max-tcp N                 TCP connections at once (default and at most 512); when\n"
         "                              full, the oldest one still reading its request goes\n"
         "Fault injection:\n"
         "  --drop-first N              drop the first N Binding Requests of each source address:port\n"
         "  --drop-change-requests      drop every Binding Request that carries CHANGE-REQUEST\n"
         "  --answer-from-primary       send every answer from A1:P1, whatever CHANGED-ADDRESS\n"
         "                              and CHANGE-REQUEST say (a server behind a load balancer)\n"
         "  --error CODE/SUB            answer every Binding Request with this ERROR-CODE\n"
         "  --error-first N             with --error: only the first N Binding Requests the\n"
         "                              server answers get the error, the later ones an answer\n"
         "  --delay-first MS            answer the first request of each transaction ID MS\n"
         "                              milliseconds late; its retransmissions are answered\n"
         "                              at once\n"
         "  --credential-uses N         a credential expires after N requests signed with it;\n"
         "                              the next one gets error 400, sub-code 2\n"
         "  --tcp-silent                accept TCP connections and never answer (closed at the\n"
         "                              --tcp-timeout)\n"
         "  --delay MS                  delay every answer by MS milliseconds\n"
         "  --tcp-slow MS               send the shared-secret answer one byte every MS ms\n"
         "Protocols:\n"
         "  --protocols LIST            answer only these, comma-separated: dialect (the\n"
         "                              stunc dialect and its shared secret over TCP),\n"
         "                              rfc3489 (classic STUN, standard framing), rfc5389\n"
         "                              (RFC 5389/8489 and RFC 5780, UDP and TCP); default all\n"
         "Operation:\n"
         "  --config FILE               read options from FILE first: one a line, the long\n"
         "                              name without its dashes and its value (\"primary\n"
         "                              192.0.2.1\"), # for comments; the command line wins\n"
         "  --threads N                 N workers, each with its own sockets on the same\n"
         "                              addresses (default: one per core)\n"
         "  --reuse-port                share the addresses with other stunc-server processes\n"
         "                              of this user (give them all the same --auth-secret)\n"
         "  --user NAME                 after binding, run as this user (started as root)\n"
         "  --metrics [ADDR:]PORT       serve the counts as Prometheus text over HTTP at\n"
         "                              /metrics (ADDR defaults to 127.0.0.1)\n"
         "  --stats-interval S          every S seconds, one line of counts and answers per\n"
         "                              second on standard error\n"
         "  --stats-json FILE           every count as one JSON object in FILE, replaced at\n"
         "                              each --stats-interval and at the end\n"
         "  --events FILE               append one JSON object per datagram or connection\n"
         "                              received, written by a thread of its own; what it\n"
         "                              cannot keep up with is dropped and counted\n"
         "                              (events_dropped); SIGHUP opens FILE again\n"
         "  --events-max-size BYTES     past this size (K, M, G allowed) FILE becomes FILE.1\n"
         "                              and a new FILE starts (default 64M; 0: no limit)\n"
         "  --verbose                   one log line per request on standard error (debug)\n"
         "  --log-level LEVEL           error, warning, info (default) or debug: the least\n"
         "                              urgent lines written; to the journal each line\n"
         "                              carries its priority\n"
         "  --socket-buffer BYTES       receive and send buffer of each UDP socket (default\n"
         "                              4194304, so that bursts are queued, not lost)\n"
         "Fast path:\n"
         "  --xdp IFACE                 answer plain Binding Requests (no attributes, or RFC\n"
         "                              5389's FINGERPRINT alone; the dialect, RFC 3489 and\n"
         "                              RFC 5389) in an XDP program on IFACE, before the\n"
         "                              sockets; everything else goes on to them. Where it\n"
         "                              cannot attach, one line says why and the sockets\n"
         "                              answer everything\n"
         "  --rate-limit N/s            with --xdp: drop what one source address sends beyond\n"
         "                              N requests per second (default: no limit)\n"
         "  --help                      show this text\n"
         "  --version                   show the version and end\n"
         "\n"
         "SIGINT or SIGTERM ends the server with a summary of counts on standard error.\n";
}

ParseResult parse_options(const std::vector<std::string>& command_line) {
  // The file's lines go first, so that the command line wins.
  std::vector<std::string> arguments;
  std::vector<std::string> origins;  // "FILE:LINE" of each argument from --config
  std::string config;
  for (std::size_t i = 0; i < command_line.size(); ++i) {
    if (command_line[i] != "--config") continue;
    if (i + 1 >= command_line.size() || command_line[i + 1].empty()) {
      return failure("--config needs a file name");
    }
    config = command_line[i + 1];
  }
  if (!config.empty()) {
    std::string error;
    if (!read_config(config, &arguments, &origins, &error)) return failure(error);
  }
  for (std::size_t i = 0; i < command_line.size(); ++i) {
    if (command_line[i] == "--config") {
      ++i;
      continue;
    }
    arguments.push_back(command_line[i]);
    origins.emplace_back();
  }

  ParseResult result;
  Options& options = result.options;
  bool have_primary = false;
  bool have_alternate = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& name = arguments[i];
    const std::string& origin = origins[i];
    auto fail = [&origin](const std::string& message) {
      return failure(origin.empty() ? message : origin + ": " + message);
    };
    auto value = [&](std::string* out) {
      if (i + 1 >= arguments.size()) return false;
      *out = arguments[++i];
      return true;
    };
    std::string text;
    unsigned long long number = 0;
    if (name == "--help" || name == "-h") {
      result.outcome = ParseOutcome::Help;
      return result;
    } else if (name == "--version") {
      result.outcome = ParseOutcome::Version;
      return result;
    } else if (name == "--primary" || name == "--alternate") {
      if (!value(&text)) return fail(name + " needs an address");
      // Once for each family: an IPv6 pair serves the standard framings
      // beside the IPv4 one.
      if (const auto v6 = parse_ipv6(text)) {
        if (*v6 == Ipv6Address{}) return fail(name + ": not a usable IPv6 address: " + text);
        (name == "--primary" ? options.primary6 : options.alternate6) = *v6;
        continue;
      }
      const auto address = parse_ipv4(text);
      if (!address || *address == 0) return fail(name + ": not a usable IPv4 or IPv6 address: " + text);
      if (name == "--primary") {
        options.primary = *address;
        have_primary = true;
      } else {
        options.alternate = *address;
        have_alternate = true;
      }
    } else if (name == "--port" || name == "--alt-port") {
      if (!value(&text) || !parse_unsigned(text, 65535, &number) || number == 0) {
        return fail(name + " needs a port from 1 to 65535");
      }
      (name == "--port" ? options.port : options.alt_port) = static_cast<std::uint16_t>(number);
    } else if (name == "--require-credentials") {
      options.require_credentials = true;
    } else if (name == "--credential-lifetime") {
      if (!value(&text) || !parse_unsigned(text, 365ull * 24 * 3600, &number) || number == 0) {
        return fail(name + " needs a number of seconds (1 or more)");
      }
      options.credential_lifetime_s = static_cast<unsigned>(number);
    } else if (name == "--max-credentials") {
      if (!value(&text) || !parse_unsigned(text, 1000000, &number) || number == 0) {
        return fail(name + " needs a number from 1 to 1000000");
      }
      options.max_credentials = static_cast<unsigned>(number);
    } else if (name == "--tcp-timeout") {
      if (!value(&text) || !parse_unsigned(text, 3600000, &number) || number == 0) {
        return fail(name + " needs a number of milliseconds (1 to 3600000)");
      }
      options.tcp_timeout_ms = static_cast<unsigned>(number);
    } else if (name == "--tcp-per-source" || name == "--max-tcp") {
      if (!value(&text) || !parse_unsigned(text, 512, &number) || number == 0) {
        return fail(name + " needs a number from 1 to 512");
      }
      (name == "--max-tcp" ? options.max_tcp : options.tcp_per_source) =
          static_cast<unsigned>(number);
    } else if (name == "--drop-first") {
      if (!value(&text) || !parse_unsigned(text, std::numeric_limits<unsigned>::max(), &number)) {
        return fail(name + " needs a number");
      }
      options.drop_first = static_cast<unsigned>(number);
    } else if (name == "--drop-change-requests") {
      options.drop_change_requests = true;
    } else if (name == "--answer-from-primary") {
      options.answer_from_primary = true;
    } else if (name == "--error") {
      if (!value(&text)) return fail(name + " needs CODE/SUB");
      const auto slash = text.find('/');
      unsigned long long code = 0;
      unsigned long long sub = 0;
      if (slash == std::string::npos || !parse_unsigned(text.substr(0, slash), 65535, &code) ||
          !parse_unsigned(text.substr(slash + 1), 65535, &sub)) {
        return fail(name + " needs CODE/SUB, two numbers up to 65535, e.g. 400/2");
      }
      ErrorCode error;
      error.code = static_cast<std::uint16_t>(code);
      error.sub_code = static_cast<std::uint16_t>(sub);
      options.error = error;
    } else if (name == "--error-first" || name == "--credential-uses") {
      if (!value(&text) || !parse_unsigned(text, std::numeric_limits<unsigned>::max(), &number) ||
          number == 0) {
        return fail(name + " needs a number (1 or more)");
      }
      (name == "--error-first" ? options.error_first : options.credential_uses) =
          static_cast<unsigned>(number);
    } else if (name == "--delay-first") {
      if (!value(&text) || !parse_unsigned(text, 600000, &number) || number == 0) {
        return fail(name + " needs a number of milliseconds (1 to 600000)");
      }
      options.delay_first_ms = static_cast<unsigned>(number);
    } else if (name == "--tcp-slow") {
      if (!value(&text) || !parse_unsigned(text, 60000, &number) || number == 0) {
        return fail(name + " needs a number of milliseconds (1 to 60000)");
      }
      options.tcp_slow_ms = static_cast<unsigned>(number);
    } else if (name == "--tcp-silent") {
      options.tcp_silent = true;
    } else if (name == "--delay") {
      if (!value(&text) || !parse_unsigned(text, 600000, &number)) {
        return fail(name + " needs a number of milliseconds (0 to 600000)");
      }
      options.delay_ms = static_cast<unsigned>(number);
    } else if (name == "--threads") {
      if (!value(&text) || !parse_unsigned(text, 256, &number) || number == 0) {
        return fail(name + " needs a number from 1 to 256");
      }
      options.threads = static_cast<unsigned>(number);
    } else if (name == "--stats-interval") {
      if (!value(&text) || !parse_unsigned(text, 86400, &number) || number == 0) {
        return fail(name + " needs a number of seconds (1 to 86400)");
      }
      options.stats_interval_s = static_cast<unsigned>(number);
    } else if (name == "--auth-secret" || name == "--user") {
      if (!value(&text) || text.empty()) {
        return fail(name + (name == "--user" ? " needs a user name" : " needs a file name"));
      }
      (name == "--user" ? options.user : options.auth_secret_file) = text;
    } else if (name == "--advertise") {
      if (!value(&text)) return fail(name + " needs A1[,A2]");
      const auto comma = text.find(',');
      const auto first = parse_ipv4(text.substr(0, comma));
      const auto second = comma == std::string::npos ? std::optional<std::uint32_t>(0)
                                                     : parse_ipv4(text.substr(comma + 1));
      if (!first || !second || *first == 0 || *first == *second ||
          (comma != std::string::npos && *second == 0)) {
        return fail(name + " needs one IPv4 address A1, or two different ones A1,A2");
      }
      options.advertise = std::array<std::uint32_t, 2>{*first, *second};
    } else if (name == "--metrics") {
      if (!value(&text)) return fail(name + " needs [ADDR:]PORT");
      const auto colon = text.rfind(':');
      Endpoint endpoint{0x7F000001u, 0};
      if (colon != std::string::npos) {
        const auto address = parse_ipv4(text.substr(0, colon));
        if (!address) return fail(name + ": not an IPv4 address: " + text.substr(0, colon));
        endpoint.ip = *address;
      }
      const std::string port = colon == std::string::npos ? text : text.substr(colon + 1);
      if (!parse_unsigned(port, 65535, &number) || number == 0) {
        return fail(name + " needs [ADDR:]PORT with a port from 1 to 65535");
      }
      endpoint.port = static_cast<std::uint16_t>(number);
      options.metrics = endpoint;
    } else if (name == "--protocols") {
      if (!value(&text)) return fail(name + " needs a list: dialect,rfc3489,rfc5389");
      options.protocols = 0;
      std::size_t start = 0;
      while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string item = text.substr(start, comma - start);
        if (item == "dialect") {
          options.protocols |= kProtocolDialect;
        } else if (item == "rfc3489") {
          options.protocols |= kProtocolRfc3489;
        } else if (item == "rfc5389") {
          options.protocols |= kProtocolRfc5389;
        } else {
          return fail(name + ": unknown protocol '" + item + "' (dialect, rfc3489, rfc5389)");
        }
        start = comma + 1;
      }
    } else if (name == "--reuse-port") {
      options.reuse_port = true;
    } else if (name == "--stats-json") {
      if (!value(&text) || text.empty()) return fail(name + " needs a file name");
      options.stats_json = text;
    } else if (name == "--events") {
      if (!value(&text) || text.empty()) return fail(name + " needs a file name");
      options.events_file = text;
    } else if (name == "--events-max-size") {
      if (!value(&text) || !parse_size(text, &number) || (number > 0 && number < 4096)) {
        return fail(name + " needs 0 or a number of bytes of at least 4096 (K, M, G allowed)");
      }
      options.events_max_size = number;
    } else if (name == "--log-level") {
      if (!value(&text)) return fail(name + " needs error, warning, info or debug");
      if (text == "error") {
        options.log_level = Level::Error;
      } else if (text == "warning") {
        options.log_level = Level::Warning;
      } else if (text == "info") {
        options.log_level = Level::Info;
      } else if (text == "debug") {
        options.log_level = Level::Debug;
      } else {
        return fail(name + " needs error, warning, info or debug, not '" + text + "'");
      }
    } else if (name == "--verbose" || name == "-v") {
      options.verbose = true;
    } else if (name == "--socket-buffer") {
      if (!value(&text) || !parse_unsigned(text, 1u << 30, &number) || number < 4096) {
        return fail(name + " needs a number of bytes from 4096 to 1073741824");
      }
      options.socket_buffer = static_cast<unsigned>(number);
    } else if (name == "--xdp") {
      if (!value(&text) || text.empty() || text.size() >= 16) {
        return fail(name + " needs an interface name");
      }
      options.xdp_interface = text;
    } else if (name == "--rate-limit") {
      if (!value(&text)) return fail(name + " needs N/s");
      const std::string count = text.size() > 2 && text.compare(text.size() - 2, 2, "/s") == 0
                                    ? text.substr(0, text.size() - 2)
                                    : text;
      if (!parse_unsigned(count, 100000000, &number) || number == 0) {
        return fail(name + " needs N/s, requests per second from 1 to 100000000");
      }
      options.rate_limit = static_cast<unsigned>(number);
    } else {
      return fail("unknown option: " + name);
    }
  }
  if (!have_primary) {
    if (options.primary6) return failure("--primary needs an IPv4 address beside the IPv6 one");
    return failure(config.empty() ? "--primary is required"
                                  : "no address to serve: set primary in " + config);
  }
  if (options.alternate6) {
    const Ipv6Address loopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (!options.primary6) return failure("an IPv6 --alternate needs an IPv6 --primary");
    if (*options.primary6 == *options.alternate6) {
      return failure("--primary and --alternate must differ");
    }
    if (*options.alternate6 == loopback6 && *options.primary6 != loopback6) {
      return failure("--alternate ::1 is a loopback address and --primary is not: no client "
                     "reaches it; leave the IPv6 --alternate out to serve one address");
    }
  }
  if (have_alternate) {
    if (options.primary == options.alternate) {
      return failure("--primary and --alternate must differ");
    }
    // Clients from elsewhere cannot reach a loopback alternate: they would
    // take every CHANGE-REQUEST's silence for filtering.
    const auto loopback = [](std::uint32_t ip) { return (ip >> 24) == 127; };
    if (loopback(options.alternate) && !loopback(options.primary)) {
      return failure("--alternate is a loopback address and --primary is not: no client "
                     "reaches it; leave --alternate out to serve one address");
    }
  }
  if (options.advertise && ((*options.advertise)[1] != 0) != have_alternate) {
    return failure(have_alternate ? "--advertise needs A1,A2 with --alternate"
                                  : "--advertise needs A1 alone without --alternate");
  }
  if (!have_alternate && !options.xdp_interface.empty()) {
    return failure("--xdp needs --alternate");
  }
  if (options.port == options.alt_port) return failure("--port and --alt-port must differ");
  if (options.error_first > 0 && !options.error) return failure("--error-first needs --error");
  if (options.credential_uses > 0 && !options.auth_secret_file.empty()) {
    return failure("--credential-uses counts stored credentials; it does not go with --auth-secret");
  }
  if (options.rate_limit > 0 && options.xdp_interface.empty()) {
    return failure("--rate-limit works in the XDP hook; it needs --xdp IFACE");
  }
  if (options.tcp_slow_ms > 0 && options.tcp_silent) {
    return failure("--tcp-slow and --tcp-silent exclude each other");
  }
  result.outcome = ParseOutcome::Run;
  return result;
}

}  // namespace stunc_server
