// stunc-lab-driver: runs the library inside a lab namespace, one step after
// another, and prints what it saw as key=value lines for the lab's tests.
//
//   stunc-lab-driver [--local IP] [--log-level N] STEP...
//
// Steps (each argument is one step; values follow a '='):
//   init                   STUN_Initialize(--local IP)
//   signalling=P1,P2       STUN_SetSignallingPort ('-' for none)
//   media=P1,P2,P3,P4      STUN_SetMediaPorts ('-' for none)
//   server=IP              STUN_SetServerInfo
//   nat-type               one STUN_GetNatType call: nat_type.result, nat_type, nat_type.ms
//   wait-type=SECONDS      STUN_GetNatType until it reports a type or time runs out
//   mapped=P1,P2,...       one STUN_GetMappedIPAttr call: mapped.result, mapped.ms,
//                          mapped.N=LOCALPORT/IP:PORT for each output element in order
//   prime=IP:PORT/P1,P2    one plain Binding Request from each local port to IP:PORT
//   sleep=SECONDS          sleep (fractions allowed)
//   wait-binding-time=S    until gSTUN_usBindingTime moves from its start value
//   wait-heartbeats=N/S    until N heartbeat ticks have run (at most S seconds), then
//                          1 s more for the tick's datagrams to leave
//   context                the module words the tests look at
//   errors                 drains the notifications: app_error=KIND/CODE
//   probe=IP:PORT[/lsb]    one Binding Request from a socket of its own; probe.answered
//   probe-loop=IP:PORT/SECONDS[/lsb]
//                          a Binding Request every 250 ms; per 5 s of sending time,
//                          how many were sent and answered (answers may come late)
//                          (lsb: header numbers low byte first, the order the library
//                          reads once it has reached a server over TCP)
//
// probe and probe-loop need no library and may run in any namespace.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "stunc.h"
#include "engine/stun_engine.h"
#include "module/stun_context.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Endpoint {
    uint32_t ip = 0;  // network order
    uint16_t port = 0;
};

uint32_t g_localIp = 0;

[[noreturn]] void fail(const std::string &text)
{
    std::fprintf(stderr, "stunc-lab-driver: %s\n", text.c_str());
    std::exit(2);
}

void emit(const std::string &key, const std::string &value)
{
    std::printf("%s=%s\n", key.c_str(), value.c_str());
    std::fflush(stdout);
}

long msSince(Clock::time_point start)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

std::string ipText(uint32_t ip)
{
    in_addr addr{};
    addr.s_addr = ip;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &addr, text, sizeof text);
    return text;
}

uint32_t parseIp(const std::string &text)
{
    in_addr addr{};
    if (inet_pton(AF_INET, text.c_str(), &addr) != 1) {
        fail("bad address '" + text + "'");
    }
    return addr.s_addr;
}

uint16_t parsePort(const std::string &text)
{
    if (text == "-") {
        return 0xFFFF;
    }
    char *end = nullptr;
    unsigned long value = std::strtoul(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value > 0xFFFF) {
        fail("bad port '" + text + "'");
    }
    return static_cast<uint16_t>(value);
}

std::vector<std::string> split(const std::string &text, char sep)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(sep, start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) {
            return parts;
        }
        start = at + 1;
    }
}

std::vector<uint16_t> parsePorts(const std::string &text)
{
    std::vector<uint16_t> ports;
    for (const std::string &part : split(text, ',')) {
        ports.push_back(parsePort(part));
    }
    return ports;
}

Endpoint parseEndpoint(const std::string &text)
{
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        fail("want IP:PORT, got '" + text + "'");
    }
    Endpoint ep;
    ep.ip = parseIp(text.substr(0, colon));
    ep.port = parsePort(text.substr(colon + 1));
    return ep;
}

const char *natTypeName(uint32_t type)
{
    switch (type) {
    case STUN_NAT_OPEN_INTERNET:        return "open-internet";
    case STUN_NAT_FULL_CONE:            return "full-cone";
    case STUN_NAT_RESTRICTED_CONE:      return "restricted-cone";
    case STUN_NAT_PORT_RESTRICTED_CONE: return "port-restricted-cone";
    case STUN_NAT_SYMMETRIC:            return "symmetric";
    case STUN_NAT_SYMMETRIC_FIREWALL:   return "symmetric-firewall";
    case STUN_NAT_UDP_BLOCKED:          return "udp-blocked";
    default:                            return "unknown";
    }
}

// ---- plain STUN requests of the driver's own, for probes ------------------

// A Binding Request with no attributes; the dialect's header length counts
// the header.
void buildRequest(uint8_t (&msg)[20], std::mt19937 &rng, bool lsb = false)
{
    if (lsb) {
        msg[0] = 0x01; msg[1] = 0x00;
        msg[2] = 0x14; msg[3] = 0x00;
    } else {
        msg[0] = 0x00; msg[1] = 0x01;
        msg[2] = 0x00; msg[3] = 0x14;
    }
    for (int i = 4; i < 20; ++i) {
        msg[i] = static_cast<uint8_t>(rng());
    }
}

// A Binding Response (0x0101 reads the same in either byte order) carrying
// this transaction ID.
bool isAnswerTo(const uint8_t *reply, ssize_t len, const uint8_t *tid)
{
    return len >= 20 && reply[0] == 0x01 && reply[1] == 0x01 && std::memcmp(reply + 4, tid, 16) == 0;
}

int udpSocket(uint32_t bindIp, uint16_t bindPort)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        fail("socket: " + std::string(std::strerror(errno)));
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = bindIp;
    local.sin_port = htons(bindPort);
    if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
        fail("bind port " + std::to_string(bindPort) + ": " + std::strerror(errno));
    }
    return fd;
}

void sendTo(int fd, const uint8_t *msg, size_t len, const Endpoint &to)
{
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = to.ip;
    peer.sin_port = htons(to.port);
    (void)sendto(fd, msg, len, 0, reinterpret_cast<sockaddr *>(&peer), sizeof peer);
}

std::mt19937 &rng()
{
    static std::mt19937 gen(std::random_device{}());
    return gen;
}

void stepProbe(const Endpoint &to, bool lsb)
{
    int fd = udpSocket(INADDR_ANY, 0);
    uint8_t msg[20];
    buildRequest(msg, rng(), lsb);
    Clock::time_point start = Clock::now();
    sendTo(fd, msg, sizeof msg, to);
    bool answered = false;
    while (!answered && msSince(start) < 3000) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 100) <= 0) {
            continue;
        }
        uint8_t reply[1500];
        ssize_t len = recv(fd, reply, sizeof reply, 0);
        answered = isAnswerTo(reply, len, msg + 4);
    }
    emit("probe.answered", answered ? "1" : "0");
    emit("probe.ms", std::to_string(msSince(start)));
    close(fd);
}

// Requests every 250 ms for the given time, then 8 s more to collect late
// answers. Reported per 5 s of sending time, so a library that stalls for
// good shows empty buckets at the end.
void stepProbeLoop(const Endpoint &to, double seconds, bool lsb)
{
    int fd = udpSocket(INADDR_ANY, 0);
    struct Sent {
        uint8_t tid[16];
        long atMs;
        long answeredMs;
    };
    std::vector<Sent> sent;
    Clock::time_point start = Clock::now();
    long sendingMs = static_cast<long>(seconds * 1000);
    long nextSend = 0;
    while (msSince(start) < sendingMs + 8000) {
        long now = msSince(start);
        if (now >= nextSend && now < sendingMs) {
            uint8_t msg[20];
            buildRequest(msg, rng(), lsb);
            Sent s{};
            std::memcpy(s.tid, msg + 4, 16);
            s.atMs = now;
            s.answeredMs = -1;
            sent.push_back(s);
            sendTo(fd, msg, sizeof msg, to);
            nextSend += 250;
        }
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 20) <= 0) {
            continue;
        }
        uint8_t reply[1500];
        ssize_t len = recv(fd, reply, sizeof reply, 0);
        for (Sent &s : sent) {
            if (s.answeredMs < 0 && isAnswerTo(reply, len, s.tid)) {
                s.answeredMs = msSince(start);
            }
        }
    }
    close(fd);
    std::map<long, std::pair<int, int>> buckets;  // sent, answered
    long worst = 0;
    int answered = 0;
    for (const Sent &s : sent) {
        auto &b = buckets[s.atMs / 5000];
        ++b.first;
        if (s.answeredMs >= 0) {
            ++b.second;
            ++answered;
            worst = std::max(worst, s.answeredMs - s.atMs);
        }
    }
    emit("probe_loop.sent", std::to_string(sent.size()));
    emit("probe_loop.answered", std::to_string(answered));
    emit("probe_loop.worst_ms", std::to_string(worst));
    for (const auto &b : buckets) {
        emit("probe_loop.bucket." + std::to_string(b.first),
             std::to_string(b.second.second) + "/" + std::to_string(b.second.first));
    }
}

// One request from each local port, to spend a server's drop-first budget
// for those sources before the library sends from them.
void stepPrime(const std::string &arg)
{
    std::vector<std::string> parts = split(arg, '/');
    if (parts.size() != 2) {
        fail("prime wants IP:PORT/P1,P2,...");
    }
    Endpoint to = parseEndpoint(parts[0]);
    for (uint16_t port : parsePorts(parts[1])) {
        int fd = udpSocket(g_localIp, port);
        uint8_t msg[20];
        buildRequest(msg, rng());
        sendTo(fd, msg, sizeof msg, to);
        close(fd);
        emit("prime", std::to_string(port));
    }
}

// ---- steps over the library -----------------------------------------------

void stepNatType(const char *prefix)
{
    Clock::time_point start = Clock::now();
    uint32_t type = 0xDEADBEEF;
    uint32_t result = STUN_GetNatType(0, &type);
    std::string p(prefix);
    emit(p + ".result", std::to_string(result));
    emit(p + ".ms", std::to_string(msSince(start)));
    if (result == 0) {
        emit(p, std::to_string(type));
        emit(p + ".name", natTypeName(type));
    } else {
        // A failed call must leave the output alone.
        emit(p + ".untouched", type == 0xDEADBEEF ? "1" : "0");
    }
}

void stepWaitType(double seconds)
{
    Clock::time_point start = Clock::now();
    int calls = 0;
    for (;;) {
        uint32_t type = 0;
        ++calls;
        if (STUN_GetNatType(0, &type) == 0) {
            emit("nat_type", std::to_string(type));
            emit("nat_type.name", natTypeName(type));
            break;
        }
        if (msSince(start) >= seconds * 1000) {
            emit("nat_type", "none");
            break;
        }
    }
    emit("nat_type.calls", std::to_string(calls));
    emit("nat_type.wait_ms", std::to_string(msSince(start)));
}

void stepMapped(const std::string &arg)
{
    std::vector<uint16_t> ports = parsePorts(arg);
    std::vector<STUN_EXT_ADDR_ENTRY> out(ports.size() + 1);
    std::memset(out.data(), 0xEE, out.size() * sizeof out[0]);
    Clock::time_point start = Clock::now();
    uint32_t result = STUN_GetMappedIPAttr(0, static_cast<uint32_t>(ports.size()), ports.data(),
                                           out.data());
    emit("mapped.result", std::to_string(result));
    emit("mapped.ms", std::to_string(msSince(start)));
    if (result != 0) {
        return;
    }
    for (size_t i = 0; i < ports.size(); ++i) {
        emit("mapped." + std::to_string(i),
             std::to_string(out[i].usLocalPort) + "/" + ipText(out[i].ulMappedIP) + ":" +
                 std::to_string(out[i].usMappedPort));
    }
    // Nothing past the caller's count may be written.
    static const uint8_t kUntouched[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    emit("mapped.beyond_untouched",
         std::memcmp(&out[ports.size()], kUntouched, sizeof kUntouched) == 0 ? "1" : "0");
}

void stepContext()
{
    emit("ctx.nat_type", std::to_string(gSTUN_ulNatType.load()));
    emit("ctx.mapped", ipText(gSTUN_ulMappedIP.load()) + ":" + std::to_string(gSTUN_usMappedPort.load()));
    emit("ctx.binding_time", std::to_string(gSTUN_usBindingTime.load()));
    emit("ctx.binding_shrink", std::to_string(gSTUN_ulBindingTimeShrink.load()));
    emit("ctx.network_order", std::to_string(gSTUN_ulNetworkOrder.load()));
    emit("ctx.msg_integrity", std::to_string(gSTUN_ulMsgIntegrity.load()));
    emit("ctx.has_user", gSTUN_ulUserName.load() == 0xFFFFFFFFu ? "0" : "1");
    emit("ctx.heartbeat_count", std::to_string(gSTUN_usHeartBeatCount.load()));
    // Nodes in use, by request kind: what a long run leaves in the table.
    std::map<unsigned, unsigned> kinds;
    unsigned inUse = 0;
    {
        std::lock_guard<STUN_TABLE_LOCK> lock(gSTUN_mtxFSM);
        for (unsigned i = 0; gSTUN_pstFSM != nullptr && i < STUN_FSM_SIZE; ++i) {
            if (gSTUN_pstFSM[i].ucStatus != STUN_NODE_VACANT) {
                ++inUse;
                ++kinds[gSTUN_pstFSM[i].usRequestKind];
            }
        }
    }
    emit("ctx.nodes_in_use", std::to_string(inUse));
    for (const auto &k : kinds) {
        emit("ctx.nodes_kind." + std::to_string(k.first), std::to_string(k.second));
    }
}

void stepWaitBindingTime(double seconds)
{
    Clock::time_point start = Clock::now();
    uint16_t first = gSTUN_usBindingTime.load();
    while (gSTUN_usBindingTime.load() == first && msSince(start) < seconds * 1000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    emit("binding_time", std::to_string(gSTUN_usBindingTime.load()));
    emit("binding_time.changed", gSTUN_usBindingTime.load() != first ? "1" : "0");
    emit("binding_time.wait_ms", std::to_string(msSince(start)));
}

void stepWaitHeartbeats(const std::string &arg)
{
    std::vector<std::string> parts = split(arg, '/');
    if (parts.size() != 2) {
        fail("wait-heartbeats wants N/SECONDS");
    }
    unsigned long want = std::strtoul(parts[0].c_str(), nullptr, 10);
    double seconds = std::atof(parts[1].c_str());
    Clock::time_point start = Clock::now();
    while (gSTUN_usHeartBeatCount.load() < want && msSince(start) < seconds * 1000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    bool reached = gSTUN_usHeartBeatCount.load() >= want;
    if (reached) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    emit("heartbeats", std::to_string(gSTUN_usHeartBeatCount.load()));
    emit("heartbeats.reached", reached ? "1" : "0");
    emit("heartbeats.wait_ms", std::to_string(msSince(start)));
}

void stepErrors()
{
    STUN_APP_ERROR_MSG msg{};
    while (STUN_ReadAppErrorMsg(&msg) == 1) {
        emit("app_error", std::to_string(msg.ucRequestKind) + "/" + std::to_string(msg.usErrorCode));
    }
}

void runStep(const std::string &step)
{
    size_t eq = step.find('=');
    std::string name = step.substr(0, eq);
    std::string arg = eq == std::string::npos ? "" : step.substr(eq + 1);
    emit("step", step);
    if (name == "init") {
        if (g_localIp == 0) {
            fail("init needs --local IP");
        }
        emit("init.result", std::to_string(STUN_Initialize(g_localIp)));
    } else if (name == "signalling") {
        std::vector<uint16_t> p = parsePorts(arg);
        p.resize(2, 0xFFFF);
        STUN_SetSignallingPort(p[0], p[1]);
    } else if (name == "media") {
        std::vector<uint16_t> p = parsePorts(arg);
        p.resize(4, 0xFFFF);
        STUN_SetMediaPorts(p[0], p[1], p[2], p[3]);
    } else if (name == "server") {
        emit("server.result", std::to_string(STUN_SetServerInfo(0, parseIp(arg))));
    } else if (name == "nat-type") {
        stepNatType("nat_type_call");
    } else if (name == "wait-type") {
        stepWaitType(std::atof(arg.c_str()));
    } else if (name == "mapped") {
        stepMapped(arg);
    } else if (name == "prime") {
        stepPrime(arg);
    } else if (name == "sleep") {
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(std::atof(arg.c_str()) * 1000)));
    } else if (name == "wait-binding-time") {
        stepWaitBindingTime(std::atof(arg.c_str()));
    } else if (name == "wait-heartbeats") {
        stepWaitHeartbeats(arg);
    } else if (name == "context") {
        stepContext();
    } else if (name == "errors") {
        stepErrors();
    } else if (name == "probe") {
        std::vector<std::string> parts = split(arg, '/');
        stepProbe(parseEndpoint(parts[0]), parts.size() > 1 && parts[1] == "lsb");
    } else if (name == "probe-loop") {
        std::vector<std::string> parts = split(arg, '/');
        if (parts.size() < 2) {
            fail("probe-loop wants IP:PORT/SECONDS[/lsb]");
        }
        stepProbeLoop(parseEndpoint(parts[0]), std::atof(parts[1].c_str()),
                      parts.size() > 2 && parts[2] == "lsb");
    } else {
        fail("unknown step '" + step + "'");
    }
}

}  // namespace

int main(int argc, char **argv)
{
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--local" && i + 1 < argc) {
            g_localIp = parseIp(argv[++i]);
        } else if (a == "--log-level" && i + 1 < argc) {
            gSTUN_ucLogLevel = static_cast<uint8_t>(std::atoi(argv[++i]));
            gSTUN_pfLogFile = stderr;
        } else if (a == "--help" || a == "-h") {
            std::printf("usage: stunc-lab-driver [--local IP] [--log-level N] STEP...\n"
                        "see the comment at the top of lab/driver/stunc-lab-driver.cpp\n");
            return 0;
        } else {
            break;
        }
    }
    if (i == argc) {
        fail("no steps (try --help)");
    }
    for (; i < argc; ++i) {
        runStep(argv[i]);
    }
    emit("done", "1");
    // The library's tasks run on; leave without tearing down under them.
    std::fflush(stdout);
    std::_Exit(0);
}
