// The library as a host application carries it, for the benchmark script.
//
//   stunc-bench-host serve ADDRESS [legacy-raw]
//       STUN_Initialize on ADDRESS, then nothing but the library's own
//       receive task: it answers peers on ADDRESS:3478. legacy-raw also
//       opens what the raw socket used to be (protocol UDP, every datagram
//       of the host copied to it and dropped by a filter), for comparison.
//   stunc-bench-host memory ADDRESS SERVER PENDING
//       Threads, virtual and resident size of this process before
//       STUN_Initialize and with PENDING transactions waiting on SERVER,
//       which never answers; also the time STUN_Initialize takes.
#include <arpa/inet.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "engine/stun_engine.h"
#include "module/stun_context.h"
#include "stunc.h"

namespace {

struct Usage {
    long threads = 0, vm_kb = 0, rss_kb = 0;
};

Usage ReadUsage()
{
    Usage u;
    std::ifstream in("/proc/self/status");
    std::string key;
    long value;
    while (in >> key) {
        if (key == "Threads:" && in >> value) {
            u.threads = value;
        } else if (key == "VmSize:" && in >> value) {
            u.vm_kb = value;
        } else if (key == "VmRSS:" && in >> value) {
            u.rss_kb = value;
        }
    }
    return u;
}

uint32_t Address(const char *text)
{
    in_addr a{};
    if (inet_pton(AF_INET, text, &a) != 1) {
        std::fprintf(stderr, "stunc-bench-host: bad address %s\n", text);
        std::exit(2);
    }
    return a.s_addr;
}

void OpenLegacyRawSocket()
{
    int fd = socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
    struct sock_filter drop[] = {{BPF_RET | BPF_K, 0, 0, 0}};
    struct sock_fprog prog = {1, drop};
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0) {
        std::perror("stunc-bench-host: legacy raw socket");
        std::exit(1);
    }
}

double InitializeMs(uint32_t local)
{
    auto t0 = std::chrono::steady_clock::now();
    if (STUN_Initialize(local) != 0) {
        std::fprintf(stderr, "stunc-bench-host: STUN_Initialize failed (root needed)\n");
        std::exit(1);
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
        .count();
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc >= 3 && std::strcmp(argv[1], "serve") == 0) {
        if (argc > 3 && std::strcmp(argv[3], "legacy-raw") == 0) {
            OpenLegacyRawSocket();
        }
        InitializeMs(Address(argv[2]));
        std::printf("ready\n");
        std::fflush(stdout);
        for (;;) {
            pause();
        }
    }
    if (argc == 5 && std::strcmp(argv[1], "memory") == 0) {
        Usage before = ReadUsage();
        double ms = InitializeMs(Address(argv[2]));
        gSTUN_ulServerIP = Address(argv[3]);
        gSTUN_usServerPort = 3478;
        int pending = std::atoi(argv[4]);
        for (int i = 0; i < pending; i++) {
            STUN_SendBindingRequest(STUN_KIND_EXTERNAL_IP, STUN_STATE_FIND_EXTERNAL_IP, 3478);
        }
        // Long enough for every first retransmission (500 ms) to have run.
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        Usage after = ReadUsage();
        std::printf("pending %d threads %ld vm_kb %ld rss_kb %ld init_ms %.3f\n", pending,
                    after.threads - before.threads, after.vm_kb - before.vm_kb,
                    after.rss_kb - before.rss_kb, ms);
        return 0;
    }
    std::fprintf(stderr,
                 "usage: stunc-bench-host serve ADDRESS [legacy-raw] | "
                 "memory ADDRESS SERVER PENDING\n");
    return 2;
}
