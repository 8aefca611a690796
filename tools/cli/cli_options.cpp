#include "cli_options.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace stunc_cli {

namespace {

// Builds a fresh result, so options the caller had already filled in are dropped: beside the
// message of an Error there are only defaults.
ParseResult Fail(const std::string &message)
{
    ParseResult result;
    result.outcome = ParseOutcome::Error;
    result.message = message;
    return result;
}

// Accepts plain decimal digits up to and including max; leading zeros are fine, so "0080" gives
// 80. Zero passes too, which is why callers that need at least 1 test for it themselves.
bool ParseNumber(const std::string &text, unsigned long max, unsigned long *out)
{
    if (text.empty() || text.size() > 10) {
        return false;
    }
    // strtoul alone would skip leading blanks, take a sign and turn "-1" into a huge value, and
    // stop quietly at the letter in "80x"; checking each character first rules these out.
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    // strtoul reports overflow through errno but does not clear it on success, so a stale value
    // from an earlier call has to go first. Ten digits can overflow where unsigned long has 32
    // bits.
    errno = 0;
    unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
    if (errno != 0 || value > max) {
        return false;
    }
    *out = value;
    return true;
}

// "P,P,..." with 1..maxCount ports from 1 to 65535; an empty error means success.
std::string ParsePortList(const std::string &option, const std::string &text,
                          std::size_t maxCount, std::vector<uint16_t> *out)
{
    // Collected in a local list and copied out only at the end, so a bad item leaves the target as
    // it was. The copy replaces what was there: of two --media options the last one counts.
    std::vector<uint16_t> ports;
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = text.find(',', start);
        // For "40000,40001" the first pass finds the comma at 5 and cuts characters 0 to 4, then
        // start becomes 6; the second finds no comma and takes the rest.
        std::string item = text.substr(start, comma == std::string::npos ? std::string::npos
                                                                         : comma - start);
        unsigned long value = 0;
        // An empty item fails in ParseNumber, so "", "40000," and "40000,,40001" are all refused,
        // and a list that passes has at least one port.
        if (!ParseNumber(item, 65535, &value) || value == 0) {
            return option + ": '" + item + "' is not a port (1 to 65535)";
        }
        ports.push_back(static_cast<uint16_t>(value));
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    if (ports.size() > maxCount) {
        return option + ": at most " + std::to_string(maxCount) + " ports, got " +
               std::to_string(ports.size());
    }
    *out = ports;
    return std::string();
}

// The library binds and sends from these; the wildcard and broadcast
// addresses would make it compare its mapping with a meaningless local one.
bool UsableUnicast(uint32_t addr)
{
    // The comparisons work in network order, but the shift needs host order to bring the top four
    // bits down. An address starting with 239 has the top byte 0xEF and gives 0xE, as does any
    // first part from 224 to 239, the multicast range. Loopback addresses pass.
    return addr != htonl(INADDR_ANY) && addr != htonl(INADDR_BROADCAST) &&
           (ntohl(addr) >> 28) != 0xE;
}

// RFC 1123 host name: dot-separated labels of letters, digits and hyphens,
// none empty, longer than 63 or with a hyphen at either end; one trailing
// dot (the fully qualified form) is allowed.
bool HostNameSyntax(std::string text)
{
    // The text is taken by value, so dropping the dot changes only this copy and the caller keeps
    // the name as typed. A lone "." becomes empty and is refused below.
    if (!text.empty() && text.back() == '.') {
        text.pop_back();
    }
    if (text.empty() || text.size() > 253) {
        return false;
    }
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = text.find('.', start);
        std::size_t end = dot == std::string::npos ? text.size() : dot;
        // The empty-label test comes first because text[end - 1] lies outside the label when end
        // equals start, and with a leading dot it would index before the string. In "a..b" the
        // second label starts and ends at 2 and is refused here.
        if (end == start || end - start > 63 || text[start] == '-' || text[end - 1] == '-') {
            return false;
        }
        for (std::size_t i = start; i < end; ++i) {
            char c = text[i];
            // isalnum has undefined behaviour for most negative values, which a plain char can
            // hold for bytes from 0x80 up, hence the cast.
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') {
                return false;
            }
        }
        if (dot == std::string::npos) {
            return true;
        }
        start = dot + 1;
    }
}

// Spots text made only of digits and dots, such as "1.2.3", which satisfies the host-name syntax
// although it is not a full address. Empty text counts as numeric too.
bool LooksNumeric(const std::string &text)
{
    return text.find_first_not_of("0123456789.") == std::string::npos;
}

}  // namespace

bool ParseIPv4(const std::string &text, uint32_t *addrNetworkOrder)
{
    in_addr in{};
    // inet_pton takes exactly four decimal parts, unlike inet_aton.
    if (text.empty() || inet_pton(AF_INET, text.c_str(), &in) != 1) {
        return false;
    }
    *addrNetworkOrder = in.s_addr;
    return true;
}

std::string FormatIPv4(uint32_t addrNetworkOrder)
{
    char text[INET_ADDRSTRLEN] = {};
    in_addr in{};
    in.s_addr = addrNetworkOrder;
    if (inet_ntop(AF_INET, &in, text, sizeof text) == nullptr) {
        return "?";
    }
    return text;
}

// Stops at the first problem or help request in reading order: "probe --help --bogus" gives the
// help, while "probe --bogus --help" is an error. The outcome keeps its default, Error, until a
// return path sets another, and becomes Run only once all checks have passed.
ParseResult ParseArguments(const std::vector<std::string> &arguments)
{
    ParseResult result;
    Options &options = result.options;
    if (arguments.empty()) {
        return Fail("a command is needed: probe or watch");
    }
    const std::string &command = arguments[0];
    if (command == "--help" || command == "-h" || command == "help") {
        result.outcome = ParseOutcome::Help;
        return result;
    }
    if (command == "--version") {
        result.outcome = ParseOutcome::Version;
        return result;
    }
    if (command == "probe") {
        options.command = Command::Probe;
    } else if (command == "watch") {
        options.command = Command::Watch;
    } else {
        return Fail("unknown command '" + command + "' (probe or watch)");
    }

    // These flags record that an option was given, which the values cannot tell: log_level and
    // timeout_seconds start at usable defaults, and watch must refuse --timeout 45 although 45 is
    // the default.
    bool haveServer = false;
    bool haveLogLevel = false;
    bool haveTimeout = false;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string &name = arguments[i];
        std::string value;
        // Moves i on to the next word, so the loop does not meet the value again as an option.
        // name stays bound to the option's own element, which the later comparisons and messages
        // need. The word is taken as it stands, even with a leading dash.
        auto takeValue = [&]() {
            if (i + 1 >= arguments.size()) {
                return false;
            }
            value = arguments[++i];
            return true;
        };
        if (name == "--help" || name == "-h") {
            result.outcome = ParseOutcome::Help;
            return result;
        } else if (name == "--json") {
            options.json = true;
        } else if (name == "--local") {
            if (!takeValue()) {
                return Fail("--local needs an IPv4 address");
            }
            uint32_t addr = 0;
            if (!ParseIPv4(value, &addr)) {
                return Fail("--local: '" + value + "' is not an IPv4 address");
            }
            if (!UsableUnicast(addr)) {
                return Fail("--local: " + value + " is not a unicast host address");
            }
            options.local = addr;
        } else if (name == "--server" || (name.empty() || name[0] != '-')) {
            std::string label = name == "--server" ? "--server" : "server";
            if (name == "--server") {
                if (!takeValue()) {
                    return Fail("--server needs an IPv4 address or a host name");
                }
            } else {
                value = name;
            }
            // Checked before anything is stored, so server_name still holds the first spelling for
            // the message. SERVER and --server share the one flag, so mixing them is caught as
            // well.
            if (haveServer) {
                return Fail("the server is given twice (" + options.server_name + " and " +
                            value + "); name it once, as SERVER or with --server");
            }
            uint32_t addr = 0;
            // An address is tried before a name, since digits and dots also satisfy the host-name
            // syntax. options.server is set in this case alone; for a name it remains 0.
            if (ParseIPv4(value, &addr)) {
                if (!UsableUnicast(addr)) {
                    return Fail(label + ": " + value + " is not a unicast host address");
                }
                options.server = addr;
            } else if (LooksNumeric(value) || !HostNameSyntax(value)) {
                return Fail(label + ": '" + value + "' is not an IPv4 address or a host name");
            }
            options.server_name = value;
            haveServer = true;
        } else if (name == "--ports" || name == "--signalling" || name == "--media") {
            if (!takeValue()) {
                return Fail(name + " needs a comma-separated list of ports");
            }
            // The same three-way choice is made twice, for the limit and for the target, and the
            // two must agree: 10 ports for --ports, 4 for --media, 2 for --signalling.
            std::size_t maxCount = name == "--ports" ? kMaxPorts : name == "--media" ? 4 : 2;
            std::vector<uint16_t> *target = name == "--ports"    ? &options.ports
                                            : name == "--media" ? &options.media
                                                                : &options.signalling;
            std::string error = ParsePortList(name, value, maxCount, target);
            if (!error.empty()) {
                return Fail(error);
            }
        } else if (name == "--log") {
            // An empty name has to be refused, since an empty log_file means that no log is
            // wanted.
            if (!takeValue() || value.empty()) {
                return Fail("--log needs a file name");
            }
            options.log_file = value;
        } else if (name == "--log-level") {
            unsigned long level = 0;
            if (!takeValue() || !ParseNumber(value, 255, &level)) {
                return Fail("--log-level needs a number from 0 to 255");
            }
            options.log_level = static_cast<unsigned>(level);
            haveLogLevel = true;
        } else if (name == "--timeout") {
            unsigned long seconds = 0;
            if (!takeValue() || !ParseNumber(value, 3600, &seconds) || seconds == 0) {
                return Fail("--timeout needs a number of seconds from 1 to 3600");
            }
            options.timeout_seconds = static_cast<unsigned>(seconds);
            haveTimeout = true;
        } else {
            return Fail("unknown option '" + name + "'");
        }
    }
    // The checks from here on concern combinations, so they wait until all words are read and the
    // order of the options does not matter: --log-level may come before --log.
    if (!haveServer) {
        return Fail("no STUN server given: stunc " + command + " SERVER (or --server SERVER)");
    }
    if (haveLogLevel && options.log_file.empty()) {
        return Fail("--log-level needs --log FILE");
    }
    // watch runs until a signal and looks up no ports: an option it would
    // ignore is refused instead.
    if (options.command == Command::Watch && (haveTimeout || !options.ports.empty())) {
        return Fail("watch takes neither --timeout nor --ports (they are probe's)");
    }
    result.outcome = ParseOutcome::Run;
    return result;
}

std::string UsageText()
{
    return "usage: sudo stunc probe SERVER [--local IP] [--ports P,...] [--signalling P,P]\n"
           "                   [--media P,P,P,P] [--json] [--timeout S] [--log FILE]\n"
           "                   [--log-level N]\n"
           "       sudo stunc watch SERVER (same options)\n"
           "       stunc --help | --version\n";
}

std::string HelpText()
{
    return UsageText() +
           "\n"
           "stunc drives the stunc STUN client library (classic STUN, RFC 3489) from the\n"
           "command line: it classifies the NAT between this host and a STUN server and\n"
           "shows the public addresses the NAT gives to the library and to your ports.\n"
           "\n"
           "Commands:\n"
           "  probe   classify the NAT, then print the NAT type and what it means for a\n"
           "          peer that wants to reach this host, the public address of the\n"
           "          library's port 3478, the public address of every --ports entry, the\n"
           "          keep-alive interval in force and the notifications that arrived\n"
           "  watch   keep the library running and print, as they happen, the NAT type,\n"
           "          the keep-alive interval measured by the binding-lifetime discovery,\n"
           "          heartbeat ticks and notifications, until Ctrl-C (SIGINT or SIGTERM)\n"
           "\n"
           "SERVER is the STUN server (port 3478): an IPv4 address or a host name,\n"
           "which is resolved to an IPv4 address.\n"
           "\n"
           "Options:\n"
           "  --server SERVER     the server, for those who prefer to name it with an option\n"
           "  --local IP          IPv4 address of this host on which the library binds UDP\n"
           "                      ports 3478 and 3479 (default: the address this host uses\n"
           "                      to reach the server)\n"
           "  --ports P,...       up to 10 UDP ports of yours whose public address and port\n"
           "                      to look up after the classification\n"
           "  --signalling P,P    one or two signalling ports the heartbeat keeps open\n"
           "  --media P,P,P,P     one to four media ports the heartbeat keeps open\n"
           "                      (ports are 1 to 65535; 65535 means no port to the library)\n"
           "  --json              print one JSON document on standard output (probe), or\n"
           "                      one JSON object per line for each event (watch)\n"
           "  --timeout S         probe: give up classifying after S seconds (default 45;\n"
           "                      a port-restricted cone takes about 31 s, a restricted\n"
           "                      cone, symmetric NAT or firewall about 15.5 s, as\n"
           "                      unanswered tests run out their resends)\n"
           "  --log FILE          append the library's diagnostic log to FILE\n"
           "  --log-level N       diagnostic level with --log (default 3): 1 critical,\n"
           "                      3 and errors, 7 and warnings, 15 and function traces\n"
           "  --help              show this text\n"
           "  --version           show the version and end\n"
           "\n"
           "On a terminal, probe shows on standard error which test is in flight, its\n"
           "transmissions and the time elapsed. With --json, standard output carries the\n"
           "JSON document and nothing else.\n"
           "\n"
           "JSON document of probe (keys always present):\n"
           "  nat_type           0..6, or null when no type was determined\n"
           "  nat_type_name      name of the type (\"unknown\" for null)\n"
           "  peer_reachability  direct, after_outgoing, relay_needed, none or unknown\n"
           "  meaning            what the type means for the application\n"
           "  local, server      the addresses given\n"
           "  public             {address, port} of port 3478's mapping, or null\n"
           "  ports              [{local, address, port, error}] per --ports entry; a\n"
           "                     port that failed alone has address and port null and\n"
           "                     error \"no answer\", \"port could not be used\" or\n"
           "                     \"server refused the request\"\n"
           "  keepalive_seconds  keep-alive (heartbeat) interval in force\n"
           "  notifications      [{kind, kind_name, code, code_name}] that arrived\n"
           "  server_kind        dialect, rfc3489, rfc5389 (with RFC 5780), one-address,\n"
           "                     or null when no server answered\n"
           "  tests              the tests that ran: I, II, I-changed, III\n"
           "  classify_seconds   seconds until the type was known, or null\n"
           "  elapsed_seconds    seconds the whole probe took\n"
           "  error              null, or the reason for a non-zero exit\n"
           "\n"
           "NAT types: 0 open Internet, 1 full cone, 2 restricted cone, 3 port-restricted\n"
           "cone, 4 symmetric, 5 symmetric UDP firewall, 6 UDP blocked.\n"
           "Notification codes: 17 no answer after all transmissions, 18 local failure\n"
           "or failed integrity check, 19 response matching no transaction, 23 server\n"
           "failure, 24 the server names no second address (no type can be tested),\n"
           "25 the public mapping of port 3478 changed. Kinds: 1 mapped address,\n"
           "8 response handling, 11 NAT type, 12 binding lifetime, 13 start,\n"
           "14 public mapping.\n"
           "\n"
           "Exit status:\n"
           "  0  the NAT type was determined (watch: ended by a signal)\n"
           "  1  no NAT type within the timeout\n"
           "  2  bad arguments\n"
           "  3  no answer from the server (type 6: UDP blocked, or no server running)\n"
           "  4  not used (without the raw socket only the app ports' heartbeats are off)\n"
           "  5  the library could not open its ports (in use, or address not on this host)\n"
           "  6  the server's name did not resolve, or no local address reaches it\n"
           "  7  the classification ended without a type (one-address server, only\n"
           "     error answers, or a local failure)\n"
           "\n"
           "Privileges: the library sends its heartbeats through a raw socket, which needs\n"
           "root or CAP_NET_RAW. To run stunc without root:\n"
           "  sudo setcap cap_net_raw+ep \"$(command -v stunc)\"\n"
           "\n"
           "Example, with stunc-server on two loopback addresses:\n"
           "  sudo stunc-server --primary 127.0.0.2 --alternate 127.0.0.3 &\n"
           "  sudo stunc probe 127.0.0.2 --ports 40000,40001\n";
}

}  // namespace stunc_cli
