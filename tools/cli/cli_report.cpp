#include "cli_report.h"

#include <cstdio>

#include "cli_options.h"
#include "stunc.h"

namespace stunc_cli {

const char *NatTypeName(uint32_t natType)
{
    switch (natType) {
    case STUN_NAT_OPEN_INTERNET:        return "open Internet";
    case STUN_NAT_FULL_CONE:            return "full cone";
    case STUN_NAT_RESTRICTED_CONE:      return "restricted cone";
    case STUN_NAT_PORT_RESTRICTED_CONE: return "port-restricted cone";
    case STUN_NAT_SYMMETRIC:            return "symmetric";
    case STUN_NAT_SYMMETRIC_FIREWALL:   return "symmetric UDP firewall";
    case STUN_NAT_UDP_BLOCKED:          return "UDP blocked";
    default:                            return "unknown";
    }
}

// These words are values for scripts and are listed in HelpText, so they are part of the output
// format. Both restricted cones and the symmetric firewall share one, since in each of them a peer
// gets through once this host has sent to it.
const char *PeerReachability(uint32_t natType)
{
    switch (natType) {
    case STUN_NAT_OPEN_INTERNET:
    case STUN_NAT_FULL_CONE:            return "direct";
    case STUN_NAT_RESTRICTED_CONE:
    case STUN_NAT_PORT_RESTRICTED_CONE:
    case STUN_NAT_SYMMETRIC_FIREWALL:   return "after_outgoing";
    case STUN_NAT_SYMMETRIC:            return "relay_needed";
    case STUN_NAT_UDP_BLOCKED:          return "none";
    default:                            return "unknown";
    }
}

// Returns a string rather than a literal like its neighbours because the blocked case builds in
// the server's address; the other types ignore server.
std::string NatTypeMeaning(uint32_t natType, uint32_t server)
{
    switch (natType) {
    case STUN_NAT_OPEN_INTERNET:
        return "no NAT: a peer can reach this host directly at its own address";
    case STUN_NAT_FULL_CONE:
        return "a peer can reach a port directly at its public mapping, once the port "
               "has sent something out (the heartbeat keeps it open)";
    case STUN_NAT_RESTRICTED_CONE:
        return "a peer can reach a port at its public mapping only after this host has "
               "sent to that peer's address";
    case STUN_NAT_PORT_RESTRICTED_CONE:
        return "a peer can reach a port at its public mapping only after this host has "
               "sent to that peer's address and port";
    case STUN_NAT_SYMMETRIC:
        return "every destination gets its own mapping: a peer cannot use the mapping "
               "learned from the server; media needs a relay";
    case STUN_NAT_SYMMETRIC_FIREWALL:
        return "no NAT, but a firewall lets in only answers: a peer can reach this host "
               "only after this host has sent to that peer";
    case STUN_NAT_UDP_BLOCKED:
        return "no answer from the server: UDP is blocked on the way, or no STUN server "
               "runs at " + FormatIPv4(server) + " port 3478";
    default:
        return "the NAT type was not determined";
    }
}

// HelpText lists the same numbers and has to follow a change here. For a code not listed, both
// formatters still print the number beside the text, so it is not lost.
const char *NotificationCodeName(uint16_t code)
{
    switch (code) {
    case 17: return "no answer after all transmissions";
    case 18: return "local failure or failed integrity check";
    case 19: return "response matching no transaction";
    case 23: return "server failure";
    case 24: return "server names no second address: no NAT type can be tested";
    case 25: return "public mapping of port 3478 changed";
    default: return "unknown code";
    }
}

const char *NotificationKindName(uint8_t kind)
{
    switch (kind) {
    case 1:  return "mapped address";
    case 8:  return "response handling";
    case 11: return "NAT type";
    case 12: return "binding lifetime";
    case 13: return "start";
    case 14: return "public mapping";
    default: return "other";
    }
}

// Returns the text with its surrounding quotes, ready to be placed in a document.
std::string JsonString(const std::string &text)
{
    std::string out = "\"";
    // The unsigned type matters: as a signed char, a byte from 0x80 up would be negative, fall
    // under 0x20 and be escaped. This way the bytes of UTF-8 text pass unchanged.
    for (unsigned char c : text) {
        switch (c) {
        case '"':  out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                // The escape takes six characters and a terminator, so 8 is enough: byte 0x01
                // becomes a backslash followed by u0001.
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += "\"";
    return out;
}

const char *ServerKindText(const std::string &kind)
{
    if (kind == "dialect") return "stunc dialect (header counted in the length)";
    if (kind == "rfc3489") return "RFC 3489";
    if (kind == "rfc5389") return "RFC 5389 with RFC 5780";
    if (kind == "one-address") return "one address only: the NAT type cannot be tested";
    if (kind == "wrong-source") return "answers from an address it was not asked at: the NAT type cannot be tested";
    return "no answer";
}

// Writes three fixed decimals, so 15.5 becomes 15.500; a negative value is written as zero. The
// text formatter uses it too.
std::string JsonSeconds(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", seconds < 0 ? 0.0 : seconds);
    return text;
}

namespace {

std::string JsonEndpoint(const std::optional<Endpoint> &endpoint)
{
    if (!endpoint) {
        return "null";
    }
    return "{\"address\": " + JsonString(FormatIPv4(endpoint->address)) +
           ", \"port\": " + std::to_string(endpoint->port) + "}";
}

std::string TextEndpoint(const Endpoint &endpoint)
{
    return FormatIPv4(endpoint.address) + ":" + std::to_string(endpoint.port);
}

}  // namespace

std::string FormatProbeJson(const ProbeReport &r)
{
    uint32_t type = r.nat_type.value_or(STUN_NAT_UNKNOWN);
    std::string out = "{\n";
    out += "  \"nat_type\": " + (r.nat_type ? std::to_string(*r.nat_type) : "null") + ",\n";
    out += "  \"nat_type_name\": " + JsonString(NatTypeName(type)) + ",\n";
    out += "  \"peer_reachability\": " + JsonString(PeerReachability(type)) + ",\n";
    out += "  \"meaning\": " + JsonString(NatTypeMeaning(type, r.server)) + ",\n";
    out += "  \"local\": " + JsonString(FormatIPv4(r.local)) + ",\n";
    out += "  \"server\": " + JsonString(FormatIPv4(r.server)) + ",\n";
    out += "  \"public\": " + JsonEndpoint(r.public_main) + ",\n";
    out += "  \"ports\": [";
    for (std::size_t i = 0; i < r.ports.size(); ++i) {
        const PortMapping &p = r.ports[i];
        out += i == 0 ? "\n" : ",\n";
        out += "    {\"local\": " + std::to_string(p.local) + ", \"address\": " +
               (p.mapped ? JsonString(FormatIPv4(p.mapped->address)) : "null") +
               ", \"port\": " + (p.mapped ? std::to_string(p.mapped->port) : "null") +
               ", \"error\": " + (p.mapped ? std::string("null") : JsonString(p.error)) + "}";
    }
    out += r.ports.empty() ? "],\n" : "\n  ],\n";
    out += "  \"keepalive_seconds\": " + std::to_string(r.keepalive_seconds) + ",\n";
    out += "  \"notifications\": [";
    for (std::size_t i = 0; i < r.notifications.size(); ++i) {
        const Notification &n = r.notifications[i];
        out += i == 0 ? "\n" : ",\n";
        out += "    {\"kind\": " + std::to_string(n.kind) +
               ", \"kind_name\": " + JsonString(NotificationKindName(n.kind)) +
               ", \"code\": " + std::to_string(n.code) +
               ", \"code_name\": " + JsonString(NotificationCodeName(n.code)) + "}";
    }
    out += r.notifications.empty() ? "],\n" : "\n  ],\n";
    out += "  \"server_kind\": " +
           (r.server_kind.empty() ? std::string("null") : JsonString(r.server_kind)) + ",\n";
    out += "  \"tests\": [";
    for (std::size_t i = 0; i < r.tests.size(); ++i) {
        out += (i == 0 ? "" : ", ") + JsonString(r.tests[i]);
    }
    out += "],\n";
    out += "  \"classify_seconds\": " +
           (r.classify_seconds ? JsonSeconds(*r.classify_seconds) : std::string("null")) +
           ",\n";
    if (!r.behaviour_json.empty()) {
        out += r.behaviour_json + ",\n";
    }
    out += "  \"elapsed_seconds\": " + JsonSeconds(r.elapsed_seconds) + ",\n";
    out += "  \"error\": " + (r.error.empty() ? std::string("null") : JsonString(r.error)) +
           "\n";
    out += "}\n";
    return out;
}

std::string FormatProbeText(const ProbeReport &r)
{
    std::string out;
    auto line = [&out](const std::string &label, const std::string &value) {
        std::string padded = label;
        padded.resize(18, ' ');
        out += padded + value + "\n";
    };
    uint32_t type = r.nat_type.value_or(STUN_NAT_UNKNOWN);
    line("NAT type", r.nat_type ? std::string(NatTypeName(type)) + " (" +
                                      std::to_string(type) + ")"
                                : std::string("not determined"));
    line("", NatTypeMeaning(type, r.server));
    line("Public address", r.public_main ? TextEndpoint(*r.public_main) + "  (library port 3478)"
                                         : std::string("unknown"));
    for (const PortMapping &p : r.ports) {
        line("Port " + std::to_string(p.local),
             p.mapped ? TextEndpoint(*p.mapped) : p.error);
    }
    // No NAT binding to keep, or no path at all: the heartbeat does not run.
    line("Keep-alive", type == STUN_NAT_OPEN_INTERNET || type == STUN_NAT_UDP_BLOCKED
                           ? std::string("none (no NAT binding to keep open)")
                           : "every " + std::to_string(r.keepalive_seconds) + " s");
    line("Server", ServerKindText(r.server_kind));
    std::string tests;
    for (const std::string &t : r.tests) {
        tests += (tests.empty() ? "Test " : ", Test ") + t;
    }
    line("Tests run", tests.empty() ? std::string("none") : tests);
    if (r.notifications.empty()) {
        line("Notifications", "none");
    }
    for (std::size_t i = 0; i < r.notifications.size(); ++i) {
        const Notification &n = r.notifications[i];
        line(i == 0 ? "Notifications" : "",
             std::string(NotificationCodeName(n.code)) + " (code " + std::to_string(n.code) +
                 ", " + NotificationKindName(n.kind) + " kind " + std::to_string(n.kind) + ")");
    }
    if (r.classify_seconds) {
        line("Classified in", JsonSeconds(*r.classify_seconds) + " s");
    }
    out += r.behaviour_text;
    line("Elapsed", JsonSeconds(r.elapsed_seconds) + " s");
    return out;
}

}  // namespace stunc_cli
