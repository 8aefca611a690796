// The anchors: the best plain programs a user could write for the
// responder's job, each run as a process of its own. Each answers every
// Binding Request with a 44-byte Binding Response carrying the request's
// transaction ID, the sender's address and its own.
//
//   stunc-anchor recvfrom|mmsg ADDRESS PORT
//
// recvfrom: one blocking recvfrom and one sendto per request.
// mmsg:     a blocking recvmmsg of up to 64, then one sendmmsg of the answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const int kBatch = 64;

// Returns the answer's length, 0 when the datagram is no Binding Request.
int Answer(const uint8_t *req, ssize_t n, const sockaddr_in &from, const sockaddr_in &self,
           uint8_t *out)
{
    if (n < 20 || req[0] != 0x00 || req[1] != 0x01) {
        return 0;
    }
    out[0] = 0x01;
    out[1] = 0x01;
    out[2] = 0x00;
    out[3] = 44;
    std::memcpy(out + 4, req + 4, 16);
    const sockaddr_in *addrs[2] = {&from, &self};
    for (int i = 0; i < 2; i++) {
        uint8_t *a = out + 20 + 12 * i;
        a[0] = 0;
        a[1] = i == 0 ? 1 : 4;  // MAPPED-ADDRESS, SOURCE-ADDRESS
        a[2] = 0;
        a[3] = 8;
        a[4] = 0;
        a[5] = 1;
        std::memcpy(a + 6, &addrs[i]->sin_port, 2);
        std::memcpy(a + 8, &addrs[i]->sin_addr, 4);
    }
    return 44;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: stunc-anchor recvfrom|mmsg ADDRESS PORT\n");
        return 2;
    }
    bool mmsg = std::strcmp(argv[1], "mmsg") == 0;
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[3])));
    if (inet_pton(AF_INET, argv[2], &self.sin_addr) != 1) {
        return 2;
    }
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&self), sizeof self) != 0) {
        std::perror("stunc-anchor: bind");
        return 1;
    }

    if (!mmsg) {
        uint8_t req[1024], out[44];
        for (;;) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(fd, req, sizeof req, 0, reinterpret_cast<sockaddr *>(&from), &len);
            int m = Answer(req, n, from, self, out);
            if (m > 0) {
                sendto(fd, out, m, 0, reinterpret_cast<sockaddr *>(&from), len);
            }
        }
    }

    static uint8_t req[kBatch][1024], out[kBatch][44];
    static sockaddr_in from[kBatch], to[kBatch];
    static mmsghdr rm[kBatch], sm[kBatch];
    static iovec riov[kBatch], siov[kBatch];
    for (;;) {
        for (int i = 0; i < kBatch; i++) {
            riov[i] = {req[i], sizeof req[i]};
            rm[i] = {};
            rm[i].msg_hdr.msg_name = &from[i];
            rm[i].msg_hdr.msg_namelen = sizeof from[i];
            rm[i].msg_hdr.msg_iov = &riov[i];
            rm[i].msg_hdr.msg_iovlen = 1;
        }
        // Blocks for the first datagram, then takes what else is queued.
        int got = recvmmsg(fd, rm, kBatch, MSG_WAITFORONE, nullptr);
        int k = 0;
        for (int i = 0; i < got; i++) {
            int m = Answer(req[i], rm[i].msg_len, from[i], self, out[k]);
            if (m == 0) {
                continue;
            }
            to[k] = from[i];
            siov[k] = {out[k], static_cast<size_t>(m)};
            sm[k] = {};
            sm[k].msg_hdr.msg_name = &to[k];
            sm[k].msg_hdr.msg_namelen = sizeof to[k];
            sm[k].msg_hdr.msg_iov = &siov[k];
            sm[k].msg_hdr.msg_iovlen = 1;
            k++;
        }
        for (int sent = 0; sent < k;) {
            int n = sendmmsg(fd, sm + sent, k - sent, 0);
            if (n <= 0) {
                break;
            }
            sent += n;
        }
    }
}
