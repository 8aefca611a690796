// stall-peer: a peer that asks a STUN responder every 20 ms and records how
// long each answer took; and, as the anchor, the plainest responder a user
// could write, in a process of its own.
//
//   stall-peer ask IP:PORT SECONDS [RAWFILE]
//       A Binding Request every 20 ms (on an absolute schedule) for SECONDS,
//       then 3 s more for late answers. Each tick sends the request twice,
//       header in network order and low byte first, since the library reads
//       only the order it is in and that order changes once it reaches the
//       server over TCP. A tick's latency is that of its first answer.
//       Prints key=value lines: ticks, answered, lost, p50_us, p99_us,
//       max_us, over_5ms, over_50ms, worst_at_ms (from the first tick) and
//       worst_utc. RAWFILE gets one line per tick: offset_ms latency_us
//       (-1 when unanswered).
//
//   stall-peer respond IP PORT SECONDS
//       Answers every Binding Request (either byte order) with a 44-byte
//       Binding Response, as the library's responder does, for SECONDS.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string &text)
{
    std::fprintf(stderr, "stall-peer: %s\n", text.c_str());
    std::exit(2);
}

sockaddr_in endpoint(const std::string &ip, unsigned port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1) {
        fail("bad address '" + ip + "'");
    }
    return sa;
}

int udpSocket(const sockaddr_in &local)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        fail(std::string("socket: ") + std::strerror(errno));
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
        fail(std::string("bind: ") + std::strerror(errno));
    }
    return fd;
}

std::string utcText(std::chrono::system_clock::time_point t)
{
    auto us = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    std::time_t s = static_cast<std::time_t>(us / 1000);
    std::tm parts{};
    gmtime_r(&s, &parts);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  static_cast<long long>(us % 1000));
    return text;
}

uint64_t tidKey(const uint8_t *tid)
{
    uint64_t key;
    std::memcpy(&key, tid, sizeof key);
    return key;
}

int ask(const std::string &target, double seconds, const char *rawPath)
{
    size_t colon = target.rfind(':');
    if (colon == std::string::npos) {
        fail("want IP:PORT, got '" + target + "'");
    }
    sockaddr_in to = endpoint(target.substr(0, colon), std::strtoul(target.c_str() + colon + 1, nullptr, 10));
    int fd = udpSocket(endpoint("0.0.0.0", 0));

    const auto period = std::chrono::milliseconds(20);
    const long ticks = static_cast<long>(seconds * 1000 / 20);
    std::vector<Clock::time_point> sentAt(ticks);
    std::vector<long> latencyUs(ticks, -1);
    std::unordered_map<uint64_t, long> tickOf;  // first 8 bytes of the ID -> tick
    std::mt19937_64 rng(std::random_device{}());

    const Clock::time_point start = Clock::now();
    const auto wallStart = std::chrono::system_clock::now();
    const Clock::time_point end = start + period * ticks + std::chrono::seconds(3);
    long next = 0;
    for (;;) {
        Clock::time_point now = Clock::now();
        while (next < ticks && now >= start + period * next) {
            for (int lsb = 0; lsb < 2; ++lsb) {
                uint8_t msg[20];
                msg[0] = lsb ? 0x01 : 0x00; msg[1] = lsb ? 0x00 : 0x01;
                msg[2] = lsb ? 0x14 : 0x00; msg[3] = lsb ? 0x00 : 0x14;
                uint64_t a = rng(), b = rng();
                std::memcpy(msg + 4, &a, 8);
                std::memcpy(msg + 12, &b, 8);
                tickOf[a] = next;
                sendto(fd, msg, sizeof msg, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
            }
            sentAt[next] = Clock::now();
            ++next;
        }
        if (now >= end) {
            break;
        }
        Clock::time_point wake = next < ticks ? start + period * next : end;
        auto waitUs = std::chrono::duration_cast<std::chrono::microseconds>(wake - now).count();
        timespec ts{static_cast<time_t>(waitUs / 1000000), static_cast<long>(waitUs % 1000000) * 1000};
        pollfd pfd{fd, POLLIN, 0};
        if (ppoll(&pfd, 1, &ts, nullptr) <= 0) {
            continue;
        }
        uint8_t reply[1500];
        ssize_t len;
        while ((len = recv(fd, reply, sizeof reply, MSG_DONTWAIT)) >= 20) {
            Clock::time_point got = Clock::now();
            // 0x0101 reads the same in either order.
            if (reply[0] != 0x01 || reply[1] != 0x01) {
                continue;
            }
            auto it = tickOf.find(tidKey(reply + 4));
            if (it != tickOf.end() && latencyUs[it->second] < 0) {
                latencyUs[it->second] =
                    std::chrono::duration_cast<std::chrono::microseconds>(got - sentAt[it->second]).count();
            }
        }
    }
    close(fd);

    std::vector<long> answered;
    long worstTick = -1;
    for (long i = 0; i < ticks; ++i) {
        if (latencyUs[i] >= 0) {
            answered.push_back(latencyUs[i]);
            if (worstTick < 0 || latencyUs[i] > latencyUs[worstTick]) {
                worstTick = i;
            }
        }
    }
    std::sort(answered.begin(), answered.end());
    auto pct = [&](double p) -> long {
        if (answered.empty()) {
            return -1;
        }
        size_t at = static_cast<size_t>(p * static_cast<double>(answered.size() - 1) + 0.5);
        return answered[std::min(at, answered.size() - 1)];
    };
    auto over = [&](long us) {
        return std::count_if(answered.begin(), answered.end(), [us](long v) { return v > us; });
    };
    std::printf("ticks=%ld\nanswered=%zu\nlost=%ld\n", ticks, answered.size(),
                ticks - static_cast<long>(answered.size()));
    std::printf("p50_us=%ld\np99_us=%ld\nmax_us=%ld\n", pct(0.50), pct(0.99), answered.empty() ? -1 : answered.back());
    std::printf("over_5ms=%ld\nover_50ms=%ld\n", static_cast<long>(over(5000)), static_cast<long>(over(50000)));
    if (worstTick >= 0) {
        std::printf("worst_at_ms=%ld\nworst_utc=%s\n", worstTick * 20,
                    utcText(wallStart + period * worstTick).c_str());
    }
    std::printf("start_utc=%s\n", utcText(wallStart).c_str());
    if (rawPath != nullptr) {
        FILE *raw = std::fopen(rawPath, "w");
        if (raw == nullptr) {
            fail(std::string("cannot write ") + rawPath);
        }
        for (long i = 0; i < ticks; ++i) {
            std::fprintf(raw, "%ld %ld\n", i * 20, latencyUs[i]);
        }
        std::fclose(raw);
    }
    return 0;
}

int respond(const std::string &ip, unsigned port, double seconds)
{
    int fd = udpSocket(endpoint(ip, port));
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    const sockaddr_in self = endpoint(ip, port);
    while (Clock::now() < end) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 100) <= 0) {
            continue;
        }
        uint8_t msg[1500];
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        ssize_t len = recvfrom(fd, msg, sizeof msg, 0, reinterpret_cast<sockaddr *>(&from), &fromLen);
        bool msb = len >= 20 && msg[0] == 0x00 && msg[1] == 0x01;
        bool lsb = len >= 20 && msg[0] == 0x01 && msg[1] == 0x00;
        if (!msb && !lsb) {
            continue;
        }
        // Binding Response: MAPPED-ADDRESS (the peer as seen) and
        // SOURCE-ADDRESS (this socket), in the order the request came in.
        uint8_t out[44] = {};
        auto put16 = [&](size_t at, uint16_t v) {
            out[at] = static_cast<uint8_t>(msb ? v >> 8 : v);
            out[at + 1] = static_cast<uint8_t>(msb ? v : v >> 8);
        };
        put16(0, 0x0101);
        put16(2, 44);
        std::memcpy(out + 4, msg + 4, 16);
        auto address = [&](size_t at, uint16_t type, const sockaddr_in &sa) {
            put16(at, type);
            put16(at + 2, 8);
            put16(at + 4, 1);
            put16(at + 6, ntohs(sa.sin_port));
            std::memcpy(out + at + 8, &sa.sin_addr.s_addr, 4);
        };
        address(20, 1, from);
        address(32, 4, self);
        sendto(fd, out, sizeof out, 0, reinterpret_cast<sockaddr *>(&from), fromLen);
    }
    close(fd);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "ask" && (argc == 4 || argc == 5)) {
        return ask(argv[2], std::atof(argv[3]), argc == 5 ? argv[4] : nullptr);
    }
    if (mode == "respond" && argc == 5) {
        return respond(argv[2], static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)), std::atof(argv[4]));
    }
    std::fprintf(stderr,
                 "usage: stall-peer ask IP:PORT SECONDS [RAWFILE]\n"
                 "       stall-peer respond IP PORT SECONDS\n");
    return 2;
}
