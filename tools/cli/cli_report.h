// What a probe found, and its two renderings: text for people, JSON for
// scripts. Plain data and plain functions, so both can be checked offline.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace stunc_cli {

struct Endpoint {
    uint32_t address = 0;  // network order
    uint16_t port = 0;
};

struct PortMapping {
    uint16_t local = 0;
    std::optional<Endpoint> mapped;  // empty when the lookup failed
    std::string error;               // then why, for this port alone
};

struct Notification {
    uint8_t kind = 0;
    uint16_t code = 0;
};

struct ProbeReport {
    uint32_t local = 0;
    uint32_t server = 0;
    std::optional<uint32_t> nat_type;
    std::optional<Endpoint> public_main;  // mapping of the library's port 3478
    std::vector<PortMapping> ports;
    unsigned keepalive_seconds = 0;
    std::vector<Notification> notifications;
    // dialect, rfc3489, rfc5389, one-address; empty when no server answered
    std::string server_kind;
    std::vector<std::string> tests;  // I, II, I-changed, III as they ran
    std::optional<double> classify_seconds;
    double elapsed_seconds = 0;
    std::string error;  // empty when none
    // The behaviour run's rendering, empty when none ran.
    std::string behaviour_json;
    std::string behaviour_text;
};

const char *NatTypeName(uint32_t natType);
// direct, after_outgoing, relay_needed, none, unknown
const char *PeerReachability(uint32_t natType);
// What the type means for the application; server names the server.
std::string NatTypeMeaning(uint32_t natType, uint32_t server);
const char *NotificationCodeName(uint16_t code);
const char *NotificationKindName(uint8_t kind);
// What a server_kind value says, for people.
const char *ServerKindText(const std::string &kind);

// One JSON document, newline-terminated.
std::string FormatProbeJson(const ProbeReport &report);
std::string FormatProbeText(const ProbeReport &report);

// A JSON string literal with quotes and escapes.
std::string JsonString(const std::string &text);
// Seconds with millisecond resolution, as a JSON number.
std::string JsonSeconds(double seconds);

}  // namespace stunc_cli
