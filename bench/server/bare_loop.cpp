// The anchor: the plain program a user would write to answer Binding
// Requests of the stunc dialect on one core, recvfrom and sendto on one
// socket, a 56-byte Binding Response with the three addresses; no checks
// beyond the header, no options, no credentials.
//
//   stunc-server-bare-loop IP PORT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void put_address(unsigned char* p, unsigned short type, const sockaddr_in& address, bool lsb) {
  const unsigned short port = ntohs(address.sin_port);
  if (lsb) {
    p[0] = static_cast<unsigned char>(type); p[1] = 0; p[2] = 8; p[3] = 0;
    p[6] = static_cast<unsigned char>(port); p[7] = static_cast<unsigned char>(port >> 8);
  } else {
    p[0] = 0; p[1] = static_cast<unsigned char>(type); p[2] = 0; p[3] = 8;
    p[6] = static_cast<unsigned char>(port >> 8); p[7] = static_cast<unsigned char>(port);
  }
  p[4] = 0;
  p[5] = 1;
  std::memcpy(p + 8, &address.sin_addr.s_addr, 4);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: stunc-server-bare-loop IP PORT\n");
    return 2;
  }
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_port = htons(static_cast<unsigned short>(std::atoi(argv[2])));
  if (inet_pton(AF_INET, argv[1], &self.sin_addr) != 1) return 2;
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
    std::perror("stunc-server-bare-loop");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  unsigned char in[2048];
  unsigned char out[56];
  for (;;) {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t got =
        recvfrom(fd, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (got < 20) continue;
    const bool lsb = in[0] == 0x01 && in[1] == 0x00;
    if (!lsb && !(in[0] == 0x00 && in[1] == 0x01)) continue;
    out[0] = 0x01; out[1] = 0x01;
    if (lsb) { out[2] = 56; out[3] = 0; } else { out[2] = 0; out[3] = 56; }
    std::memcpy(out + 4, in + 4, 16);
    put_address(out + 20, 1, from, lsb);
    put_address(out + 32, 4, self, lsb);
    put_address(out + 44, 5, self, lsb);
    sendto(fd, out, sizeof out, 0, reinterpret_cast<sockaddr*>(&from), length);
  }
}
