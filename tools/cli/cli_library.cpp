#include "cli_library.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "engine/stun_engine.h"
#include "module/stun_context.h"
#include "stunc.h"

namespace stunc_cli {

namespace {

StartFailure Failure(int code, const std::string &message)
{
    StartFailure failure;
    failure.exit_code = code;
    failure.message = message;
    return failure;
}

// The library opens its raw socket first and gives up without it.
StartFailure CheckRawSocket()
{
    int fd = socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
    if (fd >= 0) {
        close(fd);
        return StartFailure();
    }
    if (errno == EPERM || errno == EACCES) {
        return Failure(kExitNoPrivilege,
                       "no privilege for the raw socket the library needs: run as root, "
                       "or grant CAP_NET_RAW: sudo setcap cap_net_raw+ep \"$(command -v stunc)\"");
    }
    return Failure(kExitSockets,
                   std::string("cannot open a raw socket: ") + std::strerror(errno));
}

// The library binds with address reuse, which would let it share a port
// with another holder and lose half of the answers: a plain bind sees them.
StartFailure CheckPort(uint32_t local, uint16_t port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        return Failure(kExitSockets, std::string("cannot open a UDP socket: ") +
                                         std::strerror(errno));
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = local;
    sa.sin_port = htons(port);
    int rc = bind(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa);
    int err = errno;
    close(fd);
    if (rc == 0) {
        return StartFailure();
    }
    std::string where = FormatIPv4(local) + ":" + std::to_string(port);
    if (err == EADDRINUSE) {
        return Failure(kExitSockets, "port " + where +
                                         " is in use (another stunc or a STUN server on "
                                         "this address?); the library needs 3478 and 3479");
    }
    if (err == EADDRNOTAVAIL) {
        return Failure(kExitSockets,
                       FormatIPv4(local) + " is not an address of this host (--local)");
    }
    return Failure(kExitSockets, "cannot bind " + where + ": " + std::strerror(err));
}

}  // namespace

StartFailure StartLibrary(const Options &options)
{
    if (!options.log_file.empty()) {
        FILE *log = std::fopen(options.log_file.c_str(), "a");
        if (log == nullptr) {
            return Failure(kExitUsage, "--log: cannot open " + options.log_file + ": " +
                                           std::strerror(errno));
        }
        gSTUN_ucLogLevel = static_cast<uint8_t>(options.log_level);
        gSTUN_pfLogFile = log;
    }
    StartFailure failure = CheckRawSocket();
    for (uint16_t port : {uint16_t(STUN_MAIN_PORT), uint16_t(STUN_BINDING_TIME_PORT)}) {
        if (failure.exit_code == kExitOk) {
            failure = CheckPort(options.local, port);
        }
    }
    if (failure.exit_code != kExitOk) {
        return failure;
    }

    STUN_Initialize(options.local);
    if (gSTUN_ulSocketsReady.load() == 0) {
        return Failure(kExitSockets,
                       "the library could not open its sockets on " +
                           FormatIPv4(options.local) +
                           " (details with --log FILE --log-level 3)");
    }
    auto slot = [](const std::vector<uint16_t> &ports, std::size_t i) -> uint32_t {
        return i < ports.size() ? ports[i] : STUN_NO_PORT;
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
    std::lock_guard<STUN_TABLE_LOCK> lock(gSTUN_mtxFSM);
    if (gSTUN_pstFSM == nullptr) {
        return view;
    }
    for (uint32_t i = 0; i < STUN_FSM_SIZE; ++i) {
        const STUN_FSM_NODE &node = gSTUN_pstFSM[i];
        if (node.ucStatus == STUN_NODE_VACANT || node.usRequestKind != STUN_KIND_NAT_TYPE ||
            node.ulState < STUN_STATE_FIND_NAT_TEST_ONE ||
            node.ulState > STUN_STATE_FIND_NAT_TEST_THREE) {
            continue;
        }
        view.active = true;
        view.state = node.ulState;
        view.waiting_credentials = (node.ucFlags >> 4) == 1;
        // The status counts transmissions as 1, 2, 4, 8, 16.
        unsigned transmission = 0;
        for (unsigned status = node.ucStatus; status != 0 && status < STUN_NODE_ANSWERED;
             status >>= 1) {
            ++transmission;
        }
        view.transmission = transmission;
        break;
    }
    return view;
}

const char *NatTestName(uint32_t state)
{
    switch (state) {
    case STUN_STATE_FIND_NAT_TEST_ONE:      return "Test I";
    case STUN_STATE_FIND_NAT_TEST_TWO_OPEN: return "Test II (other address and port)";
    case STUN_STATE_FIND_NAT_TEST_TWO_NAT:  return "Test II (other address and port)";
    case STUN_STATE_FIND_NAT_CHANGED_ADDR:  return "Test I to the other address";
    case STUN_STATE_FIND_NAT_TEST_THREE:    return "Test III (other port)";
    default:                                return "NAT test";
    }
}

LifetimeView ReadLifetime()
{
    LifetimeView view;
    std::lock_guard<STUN_TABLE_LOCK> lock(gSTUN_mtxFSM);
    if (gSTUN_pstFSM == nullptr) {
        return view;
    }
    for (uint32_t i = 0; i < STUN_FSM_SIZE; ++i) {
        const STUN_FSM_NODE &node = gSTUN_pstFSM[i];
        // A finished measurement keeps its node, marked with interval 102.
        if (node.ucStatus == STUN_NODE_VACANT || node.usRequestKind != STUN_KIND_BINDING_TIME ||
            node.usProbeInterval == 102 || node.usProbeInterval == 0xFFFF) {
            continue;
        }
        view.active = true;
        view.wait_seconds = node.usProbeInterval;
        break;
    }
    return view;
}

std::optional<uint32_t> KnownNatType()
{
    uint32_t type = gSTUN_ulNatType.load();
    if (type == STUN_NAT_UNKNOWN) {
        return std::nullopt;
    }
    return type;
}

std::optional<Endpoint> PublicMainMapping()
{
    uint32_t address = gSTUN_ulMappedIP.load();
    uint16_t port = gSTUN_usMappedPort.load();
    if (address == STUN_UNKNOWN_IP) {
        return std::nullopt;
    }
    Endpoint endpoint;
    endpoint.address = address;
    endpoint.port = port;
    return endpoint;
}

unsigned KeepAliveSeconds()
{
    return gSTUN_usBindingTime.load();
}

uint16_t HeartBeatCount()
{
    return gSTUN_usHeartBeatCount.load();
}

std::vector<Notification> DrainNotifications()
{
    std::vector<Notification> out;
    STUN_APP_ERROR_MSG msg;
    while (STUN_ReadAppErrorMsg(&msg) == 1) {
        Notification n;
        n.kind = msg.ucRequestKind;
        n.code = msg.usErrorCode;
        out.push_back(n);
    }
    return out;
}

std::string ServerKind()
{
    if (gSTUN_ulNatTypeReason.load() == STUN_APP_ERR_WRONG_SOURCE) return "wrong-source";
    switch (gSTUN_ulServerKind.load()) {
    case STUN_SERVER_DIALECT: return "dialect";
    case STUN_SERVER_RFC3489: return "rfc3489";
    case STUN_SERVER_RFC5389: return "rfc5389";
    case STUN_SERVER_ONE_ADDRESS: return "one-address";
    default:                  return "";
    }
}

std::vector<std::string> NatTestsRun()
{
    static const struct {
        uint32_t state;
        const char *name;
    } kTests[] = {{STUN_STATE_FIND_NAT_TEST_ONE, "I"},
                  {STUN_STATE_FIND_NAT_TEST_TWO_OPEN, "II"},
                  {STUN_STATE_FIND_NAT_TEST_TWO_NAT, "II"},
                  {STUN_STATE_FIND_NAT_CHANGED_ADDR, "I-changed"},
                  {STUN_STATE_FIND_NAT_TEST_THREE, "III"}};
    uint32_t run = gSTUN_ulNatTestsRun.load();
    std::vector<std::string> out;
    for (const auto &t : kTests) {
        if ((run & (1u << t.state)) != 0) {
            out.push_back(t.name);
        }
    }
    return out;
}

std::optional<uint32_t> QueryNatType()
{
    uint32_t type = STUN_NAT_UNKNOWN;
    if (STUN_GetNatType(0, &type) != 0) {
        return std::nullopt;
    }
    return type;
}

std::vector<PortMapping> QueryPortMappings(const std::vector<uint16_t> &ports)
{
    std::vector<PortMapping> out;
    for (uint16_t port : ports) {
        PortMapping mapping;
        mapping.local = port;
        mapping.error = "no answer";
        out.push_back(mapping);
    }
    if (ports.empty() || ports.size() > kMaxPorts) {
        return out;
    }
    STUN_EXT_ADDR_ENTRY entries[kMaxPorts] = {};
    // Entries are written whether or not any port was answered: each says
    // what became of its own port.
    (void)STUN_GetMappedIPAttr(0, static_cast<uint32_t>(ports.size()), ports.data(), entries);
    // The library lists the entries newest first; each names its port.
    for (PortMapping &mapping : out) {
        for (std::size_t i = 0; i < ports.size(); ++i) {
            const STUN_EXT_ADDR_ENTRY entry = entries[i];
            if (entry.usLocalPort != mapping.local) {
                continue;
            }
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

void ExitWithLibraryRunning(int code)
{
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace stunc_cli
