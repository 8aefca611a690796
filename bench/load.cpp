// The load generator every server in the benchmark is driven by: client
// threads that each keep a fixed number of Binding Requests in flight and
// count the Binding Responses that come back. It takes and sends with
// recvmmsg/sendmmsg, so a client costs less per answer than any server.
//
//   stunc-load HOST PORT THREADS INFLIGHT SECONDS [rfc5389] [mapped=ADDR:PORT]
//
// Prints "answers_per_sec N lost M invalid K". Only valid answers count: a
// Binding Response whose length fits the datagram, with the ID of a request
// this thread sent and a MAPPED-ADDRESS (or RFC 5389's XOR-MAPPED-ADDRESS)
// naming this client's address and port (or the one mapped= gives: the
// library's responder names its own public address); K is what came back
// otherwise.
// The first tenth of the run is warm-up.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    sockaddr_in target{};
    int threads = 1;
    int inflight = 16;
    double seconds = 1.0;
    bool rfc5389 = false;
    bool mapped_given = false;
    sockaddr_in mapped{};  // what MAPPED-ADDRESS must say, when given
};

std::atomic<bool> g_counting{false};
std::atomic<bool> g_stop{false};

void FillRequest(uint8_t *m, bool rfc5389, uint32_t seq)
{
    std::memset(m, 0, 20);
    m[1] = 0x01;  // Binding Request
    if (rfc5389) {
        // Length 0, magic cookie, 12-byte ID.
        m[4] = 0x21;
        m[5] = 0x12;
        m[6] = 0xA4;
        m[7] = 0x42;
    } else {
        m[3] = 20;  // this dialect's length counts the header
    }
    std::memcpy(m + 8, &seq, 4);
}

struct Result {
    uint64_t answers = 0;
    uint64_t lost = 0;
    uint64_t invalid = 0;
};

uint16_t Be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// m holds n received bytes. The ID is the one FillRequest wrote: zeros but
// for a sequence number at 8 whose top byte is the thread's, among the last
// 2^20 sent.
bool Valid(const uint8_t *m, size_t n, bool rfc5389, uint32_t thread, uint32_t next,
           const sockaddr_in &mapped)
{
    if (n < 20 || Be16(m) != 0x0101) {
        return false;
    }
    const size_t length = Be16(m + 2) + (rfc5389 ? 20 : 0);
    if (length != n) {
        return false;
    }
    static const uint8_t kCookie[4] = {0x21, 0x12, 0xA4, 0x42};
    static const uint8_t kZero[8] = {};
    if (std::memcmp(m + 4, rfc5389 ? kCookie : kZero, 4) != 0 ||
        std::memcmp(m + 12, kZero, 8) != 0) {
        return false;
    }
    uint32_t seq;
    std::memcpy(&seq, m + 8, 4);
    if (seq >> 24 != thread || seq >= next || next - seq > (1u << 20)) {
        return false;
    }
    const uint16_t port = ntohs(mapped.sin_port);
    const uint32_t ip = ntohl(mapped.sin_addr.s_addr);
    for (size_t at = 20; at + 4 <= length;) {
        const uint16_t type = Be16(m + at);
        const size_t size = Be16(m + at + 2);
        if (at + 4 + size > length) {
            return false;
        }
        const uint8_t *v = m + at + 4;
        if (size == 8 && v[1] == 1 && (type == 0x0001 || (rfc5389 && type == 0x0020))) {
            uint16_t p = Be16(v + 2);
            uint32_t a = static_cast<uint32_t>(v[4]) << 24 | v[5] << 16 | v[6] << 8 | v[7];
            if (type == 0x0020) {
                p ^= 0x2112;
                a ^= 0x2112A442;
            }
            if (p == port && a == ip) {
                return true;
            }
        }
        at += 4 + (rfc5389 ? (size + 3) / 4 * 4 : size);
    }
    return false;
}

void Client(const Options &o, int id, Result *out)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);  // the route to the target picks it
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0 ||
        connect(fd, reinterpret_cast<const sockaddr *>(&o.target), sizeof o.target) != 0) {
        std::perror("stunc-load: socket");
        std::exit(1);
    }
    sockaddr_in self{};
    socklen_t self_size = sizeof self;
    getsockname(fd, reinterpret_cast<sockaddr *>(&self), &self_size);
    const sockaddr_in &mapped = o.mapped_given ? o.mapped : self;
    int big = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);

    const int kBatch = 64;
    std::vector<uint8_t> out_buf(20 * kBatch), in_buf(128 * kBatch);
    std::vector<mmsghdr> sm(kBatch), rm(kBatch);
    std::vector<iovec> siov(kBatch), riov(kBatch);
    for (int i = 0; i < kBatch; i++) {
        siov[i] = {out_buf.data() + 20 * i, 20};
        riov[i] = {in_buf.data() + 128 * i, 128};
        sm[i] = {};
        sm[i].msg_hdr.msg_iov = &siov[i];
        sm[i].msg_hdr.msg_iovlen = 1;
        rm[i] = {};
        rm[i].msg_hdr.msg_iov = &riov[i];
        rm[i].msg_hdr.msg_iovlen = 1;
    }
    uint32_t seq = static_cast<uint32_t>(id) << 24;
    auto send_n = [&](int n) {
        while (n > 0) {
            int k = n < kBatch ? n : kBatch;
            for (int i = 0; i < k; i++) {
                FillRequest(out_buf.data() + 20 * i, o.rfc5389, seq++);
            }
            int sent = sendmmsg(fd, sm.data(), k, 0);
            if (sent <= 0) {
                return;
            }
            n -= sent;
        }
    };

    send_n(o.inflight);
    Result r;
    while (!g_stop.load(std::memory_order_relaxed)) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) {
            // Silence for 20 ms: whatever was in flight is lost; start over.
            if (g_counting.load(std::memory_order_relaxed)) {
                r.lost += o.inflight;
            }
            send_n(o.inflight);
            continue;
        }
        int got = recvmmsg(fd, rm.data(), kBatch, MSG_DONTWAIT, nullptr);
        if (got <= 0) {
            continue;
        }
        int answers = 0;
        for (int i = 0; i < got; i++) {
            // A datagram longer than the buffer is cut: its length no longer fits.
            const size_t size = rm[i].msg_len < 128 ? rm[i].msg_len : 128;
            if (Valid(in_buf.data() + 128 * i, size, o.rfc5389, static_cast<uint32_t>(id), seq,
                      mapped)) {
                answers++;
            }
        }
        if (g_counting.load(std::memory_order_relaxed)) {
            r.answers += answers;
            r.invalid += got - answers;
        }
        send_n(got);
    }
    close(fd);
    *out = r;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 6) {
        std::fprintf(stderr, "usage: stunc-load HOST PORT THREADS INFLIGHT SECONDS [rfc5389] "
                             "[mapped=ADDR:PORT]\n");
        return 2;
    }
    Options o;
    o.target.sin_family = AF_INET;
    if (inet_pton(AF_INET, argv[1], &o.target.sin_addr) != 1) {
        std::fprintf(stderr, "stunc-load: bad address %s\n", argv[1]);
        return 2;
    }
    o.target.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
    o.threads = std::atoi(argv[3]);
    o.inflight = std::atoi(argv[4]);
    o.seconds = std::atof(argv[5]);
    for (int i = 6; i < argc; i++) {
        const char *colon = std::strrchr(argv[i], ':');
        if (std::strcmp(argv[i], "rfc5389") == 0) {
            o.rfc5389 = true;
        } else if (std::strncmp(argv[i], "mapped=", 7) == 0 && colon != nullptr) {
            const std::string address(static_cast<const char *>(argv[i] + 7), colon);
            o.mapped.sin_family = AF_INET;
            o.mapped.sin_port = htons(static_cast<uint16_t>(std::atoi(colon + 1)));
            if (inet_pton(AF_INET, address.c_str(), &o.mapped.sin_addr) != 1) {
                std::fprintf(stderr, "stunc-load: bad %s\n", argv[i]);
                return 2;
            }
            o.mapped_given = true;
        } else {
            std::fprintf(stderr, "stunc-load: unknown argument %s\n", argv[i]);
            return 2;
        }
    }

    std::vector<Result> results(o.threads);
    std::vector<std::thread> threads;
    for (int i = 0; i < o.threads; i++) {
        threads.emplace_back(Client, std::cref(o), i, &results[i]);
    }
    auto warm = std::chrono::duration<double>(o.seconds * 0.1);
    auto run = std::chrono::duration<double>(o.seconds * 0.9);
    std::this_thread::sleep_for(warm);
    g_counting = true;
    auto t0 = Clock::now();
    std::this_thread::sleep_for(run);
    g_counting = false;
    double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    g_stop = true;
    for (auto &t : threads) {
        t.join();
    }
    Result total;
    for (const Result &r : results) {
        total.answers += r.answers;
        total.lost += r.lost;
        total.invalid += r.invalid;
    }
    std::printf("answers_per_sec %.0f lost %llu invalid %llu\n", total.answers / elapsed,
                static_cast<unsigned long long>(total.lost),
                static_cast<unsigned long long>(total.invalid));
    return 0;
}
