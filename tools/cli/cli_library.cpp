#include "cli_library.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "stunc.h"

namespace stunc_cli {

namespace {

constexpr uint32_t kNoPort = 0xFFFF;

// A StartFailure left at its defaults means success, so this helper is used only for real
// failures.
StartFailure Failure(int code, const std::string &message)
{
    StartFailure failure;
    failure.exit_code = code;
    failure.message = message;
    return failure;
}

STUNC_STATE State()
{
    STUNC_STATE state{};
    (void)STUNC_GetState(&state);
    return state;
}

// What the library told of its start, in the tool's words.
StartFailure StartFailed(uint32_t local, uint32_t reason)
{
    const std::string address = FormatIPv4(local);
    switch (reason) {
    case STUNC_START_PORT_HELD:
        return Failure(kExitSockets, "port 3478 or 3479 of " + address +
                                         " is in use by another process (another stunc or a "
                                         "STUN server on this address?); the library needs both");
    case STUNC_START_NO_ADDRESS:
        return Failure(kExitSockets, address + " is not an address of this host (--local)");
    default:
        return Failure(kExitSockets, std::string("the library could not start on ") + address +
                                         ": " + STUNC_Describe(STUNC_KIND_START, reason) +
                                         " (details with --log FILE --log-level 3)");
    }
}

// Notifications read during start-up, kept for the report.
std::vector<Notification> &Pending()
{
    static std::vector<Notification> pending;
    return pending;
}

void ReadInto(std::vector<Notification> &out)
{
    STUNC_NOTIFICATION n;
    while (STUNC_ReadNotification(&n) == 1) {
        Notification note;
        note.kind = n.ulKind;
        note.code = n.ulCode;
        out.push_back(note);
    }
}

}  // namespace

StartFailure StartLibrary(const Options &options)
{
    if (!options.log_file.empty() &&
        STUNC_OpenLog(options.log_file.c_str(), static_cast<uint32_t>(options.log_level)) != 0) {
        return Failure(kExitUsage, "--log: cannot open " + options.log_file + ": " +
                                       std::strerror(errno));
    }
    uint32_t started = STUN_Initialize(options.local);
    std::vector<Notification> told;
    ReadInto(told);
    uint32_t reason = 0;
    bool noRawRight = false;
    for (const Notification &n : told) {
        if (n.kind != STUNC_KIND_START) {
            continue;
        }
        noRawRight = noRawRight || n.code == STUNC_START_NO_RAW_RIGHT;
        if (n.code != STUNC_START_NO_RAW_RIGHT) {
            reason = n.code;
        }
    }
    Pending().insert(Pending().end(), told.begin(), told.end());
    if (started != 0) {
        return StartFailed(options.local, reason);
    }
    const bool heartbeatPorts = !options.signalling.empty() || !options.media.empty();
    if (noRawRight && heartbeatPorts) {
        std::fprintf(stderr,
                     "stunc: no privilege for the raw socket: the heartbeats of the signalling and "
                     "media ports are off (grant CAP_NET_RAW to have them: sudo setcap "
                     "cap_net_raw+ep \"$(command -v stunc)\")\n");
    }
    auto slot = [](const std::vector<uint16_t> &ports, std::size_t i) -> uint32_t {
        return i < ports.size() ? ports[i] : kNoPort;
    };
    if (!options.signalling.empty()) {
        STUN_SetSignallingPort(slot(options.signalling, 0), slot(options.signalling, 1));
    }
    if (!options.media.empty()) {
        STUN_SetMediaPorts(slot(options.media, 0), slot(options.media, 1),
                           slot(options.media, 2), slot(options.media, 3));
    }
    STUN_SetServerInfo(0, options.server);
    return StartFailure();
}

NatTestView ReadNatTest()
{
    NatTestView view;
    const STUNC_STATE state = State();
    view.active = state.ulNatTestNow != 0;
    for (uint32_t bit = state.ulNatTestNow; bit > 1; bit >>= 1) {
        ++view.state;
    }
    view.transmission = state.ulNatTestSent;
    view.waiting_credentials = state.ulNatTestOnHold != 0;
    return view;
}

const char *NatTestName(uint32_t state)
{
    switch (state < 32 ? 1u << state : 0u) {
    case STUNC_TEST_ONE:            return "Test I";
    case STUNC_TEST_TWO:            return "Test II (other address and port)";
    case STUNC_TEST_TWO_BEHIND_NAT: return "Test II (other address and port)";
    case STUNC_TEST_ONE_CHANGED:    return "Test I to the other address";
    case STUNC_TEST_THREE:          return "Test III (other port)";
    default:                        return "NAT test";
    }
}

LifetimeView ReadLifetime()
{
    LifetimeView view;
    const STUNC_STATE state = State();
    view.active = state.ulLifetimeProbe != 0;
    view.wait_seconds = state.ulLifetimeProbe;
    return view;
}

std::optional<uint32_t> KnownNatType()
{
    uint32_t type = State().ulNatType;
    if (type == STUN_NAT_UNKNOWN) {
        return std::nullopt;
    }
    return type;
}

std::optional<Endpoint> PublicMainMapping()
{
    const STUNC_STATE state = State();
    if (state.ulMappedIP == 0) {
        return std::nullopt;
    }
    Endpoint endpoint;
    endpoint.address = state.ulMappedIP;
    endpoint.port = state.usMappedPort;
    return endpoint;
}

unsigned KeepAliveSeconds()
{
    return State().usKeepAliveSeconds;
}

uint16_t HeartBeatCount()
{
    return static_cast<uint16_t>(State().ulHeartbeatCount);
}

std::vector<Notification> DrainNotifications()
{
    std::vector<Notification> out;
    out.swap(Pending());
    ReadInto(out);
    return out;
}

std::string ServerKind()
{
    const STUNC_STATE stState = State();
    if (stState.ulNatStatus == STUNC_NAT_STATUS_NO_TYPE &&
        stState.ulNatReason == STUNC_NAT_WRONG_SOURCE) {
        return "wrong-source";
    }
    switch (stState.ulServerKind) {
    case STUNC_SERVER_DIALECT:     return "dialect";
    case STUNC_SERVER_RFC3489:     return "rfc3489";
    case STUNC_SERVER_RFC5389:     return "rfc5389";
    case STUNC_SERVER_ONE_ADDRESS: return "one-address";
    default:                       return "";
    }
}

std::vector<std::string> NatTestsRun()
{
    static const struct {
        uint32_t test;
        const char *name;
    } kTests[] = {{STUNC_TEST_ONE, "I"},
                  {STUNC_TEST_TWO, "II"},
                  {STUNC_TEST_TWO_BEHIND_NAT, "II"},
                  {STUNC_TEST_ONE_CHANGED, "I-changed"},
                  {STUNC_TEST_THREE, "III"}};
    uint32_t run = State().ulNatTestsRun;
    std::vector<std::string> out;
    for (const auto &t : kTests) {
        if ((run & t.test) != 0) {
            out.push_back(t.name);
        }
    }
    return out;
}

std::optional<uint32_t> QueryNatType()
{
    uint32_t type = STUN_NAT_UNKNOWN;
    // Only a return of 0 counts as an answer; otherwise type is dropped, whatever it holds.
    if (STUN_GetNatType(0, &type) != 0) {
        return std::nullopt;
    }
    return type;
}

// Gives one result for each requested port, in the caller's order, with either a mapped endpoint
// or an error text.
std::vector<PortMapping> QueryPortMappings(const std::vector<uint16_t> &ports)
{
    std::vector<PortMapping> out;
    for (uint16_t port : ports) {
        PortMapping mapping;
        mapping.local = port;
        // Stands until an entry for this port says otherwise, so a port the library reports
        // nothing about still has a text.
        mapping.error = "no answer";
        out.push_back(mapping);
    }
    // The array below has room for kMaxPorts entries. A longer list is not asked at all, and each
    // of its ports keeps "no answer".
    if (ports.empty() || ports.size() > kMaxPorts) {
        return out;
    }
    STUN_EXT_ADDR_ENTRY entries[kMaxPorts] = {};
    // Entries are written whether or not any port was answered: each says
    // what became of its own port.
    (void)STUN_GetMappedIPAttr(0, static_cast<uint32_t>(ports.size()), ports.data(), entries);
    // The library lists the entries newest first; each names its port.
    for (PortMapping &mapping : out) {
        // Matches by port number, not by position: for ports 5000 and 5002 listed as 5002, 5000,
        // the first port finds its entry at index 1. A port given twice takes the first matching
        // entry both times.
        for (std::size_t i = 0; i < ports.size(); ++i) {
            const STUN_EXT_ADDR_ENTRY entry = entries[i];
            if (entry.usLocalPort != mapping.local) {
                continue;
            }
            // With no mapped address, the mapped port field carries the reason instead. A value
            // other than the two below leaves "no answer" in place.
            if (entry.ulMappedIP != 0) {
                Endpoint endpoint;
                endpoint.address = entry.ulMappedIP;
                endpoint.port = entry.usMappedPort;
                mapping.mapped = endpoint;
                mapping.error.clear();
            } else if (entry.usMappedPort == STUN_MAPPED_LOCAL_FAILURE) {
                mapping.error = "port could not be used";
            } else if (entry.usMappedPort == STUN_MAPPED_SERVER_ERROR) {
                mapping.error = "server refused the request";
            }
            break;
        }
    }
    return out;
}

void ExitStoppingLibrary(int code)
{
    std::fflush(nullptr);
    STUNC_Stop();
    std::exit(code);
}

}  // namespace stunc_cli
