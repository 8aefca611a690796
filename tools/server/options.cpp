#include "options.h"

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <limits>

namespace stunc_server {

namespace {

bool parse_unsigned(const std::string& text, unsigned long long max, unsigned long long* out) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || end == nullptr || *end != '\0' || value > max) return false;
  *out = value;
  return true;
}

ParseResult fail(std::string message) {
  ParseResult result;
  result.outcome = ParseOutcome::Error;
  result.message = std::move(message);
  return result;
}

}  // namespace

std::string usage_text() {
  return "usage: stunc-server --primary ADDR --alternate ADDR [options]\n"
         "\n"
         "Reference server of the stunc wire dialect (classic STUN, RFC 3489 addressing),\n"
         "and a STUN server for standard clients (RFC 3489, RFC 5389/8489, RFC 5780).\n"
         "UDP on A1:P1, A1:P2, A2:P1, A2:P2; over TCP on A1:P1 the shared secret and\n"
         "RFC 5389 Binding Requests.\n"
         "\n"
         "Addressing:\n"
         "  --primary ADDR              primary IPv4 address A1 (required)\n"
         "  --alternate ADDR            alternate IPv4 address A2 (required, differs from A1)\n"
         "  --advertise A1,A2           write these public addresses in SOURCE-ADDRESS and\n"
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
         "  --threads N                 N workers, each with its own sockets on the same\n"
         "                              addresses (default: one per core)\n"
         "  --reuse-port                share the addresses with other stunc-server processes\n"
         "                              of this user (give them all the same --auth-secret)\n"
         "  --user NAME                 after binding, run as this user (started as root)\n"
         "  --metrics [ADDR:]PORT       serve the counts as Prometheus text over HTTP at\n"
         "                              /metrics (ADDR defaults to 127.0.0.1)\n"
         "  --stats-interval S          every S seconds, one line of counts and answers per\n"
         "                              second on standard error\n"
         "  --events FILE               append one JSON object per datagram or connection received\n"
         "  --verbose                   one log line per request on standard error\n"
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

ParseResult parse_options(const std::vector<std::string>& arguments) {
  ParseResult result;
  Options& options = result.options;
  bool have_primary = false;
  bool have_alternate = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& name = arguments[i];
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
      const auto address = parse_ipv4(text);
      if (!address || *address == 0) return fail(name + ": not a usable IPv4 address: " + text);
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
      if (!value(&text)) return fail(name + " needs A1,A2");
      const auto comma = text.find(',');
      const auto first = parse_ipv4(text.substr(0, comma));
      const auto second =
          comma == std::string::npos ? std::nullopt : parse_ipv4(text.substr(comma + 1));
      if (!first || !second || *first == 0 || *second == 0 || *first == *second) {
        return fail(name + " needs two different IPv4 addresses A1,A2");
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
    } else if (name == "--events") {
      if (!value(&text) || text.empty()) return fail(name + " needs a file name");
      options.events_file = text;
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
  if (!have_primary) return fail("--primary is required");
  if (!have_alternate) return fail("--alternate is required");
  if (options.primary == options.alternate) return fail("--primary and --alternate must differ");
  if (options.port == options.alt_port) return fail("--port and --alt-port must differ");
  if (options.error_first > 0 && !options.error) return fail("--error-first needs --error");
  if (options.credential_uses > 0 && !options.auth_secret_file.empty()) {
    return fail("--credential-uses counts stored credentials; it does not go with --auth-secret");
  }
  if (options.rate_limit > 0 && options.xdp_interface.empty()) {
    return fail("--rate-limit works in the XDP hook; it needs --xdp IFACE");
  }
  if (options.tcp_slow_ms > 0 && options.tcp_silent) {
    return fail("--tcp-slow and --tcp-silent exclude each other");
  }
  result.outcome = ParseOutcome::Run;
  return result;
}

}  // namespace stunc_server
