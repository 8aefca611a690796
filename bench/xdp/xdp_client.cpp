// The loader of the benchmark's XDP client (xdp_client.bpf.c): attaches it
// to the client's veth, puts one request per slot on the wire, and runs for
// the given time; a slot whose request got no answer within the deadline
// counts one lost request and gets a new one. At the end the program drops
// everything and stays attached: the run detaches it once it has read the
// NAPI thread's time.
//
//   stunc-xdp-client OBJECT IFACE SERVER-IP SERVER-MAC PORT MODE SLOTS SECONDS
//
// MODE: rfc5389, dialect, reflected. Prints
// "answers_per_sec N lost L invalid I stale S slots K"; the first tenth of
// the run is warm-up.
#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <ifaddrs.h>
#include <linux/if_link.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "xdp_shared_client.h"

namespace {

constexpr std::uint16_t kClientPort = 40000;
constexpr std::uint64_t kDeadlineNs = 50'000'000;  // a request unanswered this long is lost

std::uint64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);  // bpf_ktime_get_ns's clock
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(t.tv_nsec);
}

std::uint16_t checksum(const std::uint8_t* p, std::size_t size, std::uint32_t sum) {
  for (std::size_t i = 0; i + 1 < size; i += 2) sum += (p[i] << 8) | p[i + 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, static_cast<std::uint16_t>(v >> 16));
  put16(p + 2, static_cast<std::uint16_t>(v));
}

struct Wire {
  int fd = -1;
  sockaddr_ll to{};
  std::uint8_t client_mac[6]{}, server_mac[6]{};
  std::uint32_t client_ip = 0, server_ip = 0;  // host order
  std::uint16_t port = 0;
  bool dialect = false;

  // The request of slot at generation, with whole checksums.
  void send_request(std::uint32_t slot, std::uint32_t generation) const {
    std::uint8_t f[14 + 20 + 8 + 20] = {};
    std::memcpy(f, server_mac, 6);
    std::memcpy(f + 6, client_mac, 6);
    put16(f + 12, ETHERTYPE_IP);
    std::uint8_t* ip = f + 14;
    ip[0] = 0x45;
    put16(ip + 2, 48);
    ip[8] = 64;
    ip[9] = IPPROTO_UDP;
    put32(ip + 12, client_ip);
    put32(ip + 16, server_ip);
    put16(ip + 10, checksum(ip, 20, 0));
    std::uint8_t* udp = ip + 20;
    put16(udp, kClientPort);
    put16(udp + 2, port);
    put16(udp + 4, 28);
    std::uint8_t* stun = udp + 8;
    put16(stun, 0x0001);
    if (dialect) {
      put16(stun + 2, 20);
    } else {
      put32(stun + 4, 0x2112A442u);
    }
    put32(stun + 8, slot);
    put32(stun + 12, generation);
    put32(stun + 16, CLIENT_MAGIC);
    std::uint32_t pseudo = (client_ip >> 16) + (client_ip & 0xFFFF) + (server_ip >> 16) +
                           (server_ip & 0xFFFF) + IPPROTO_UDP + 28;
    const std::uint16_t check = checksum(udp, 28, pseudo);
    put16(udp + 6, check ? check : 0xFFFF);
    (void)!sendto(fd, f, sizeof f, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
};

bool parse_mac(const char* text, std::uint8_t* mac) {
  unsigned b[6];
  if (std::sscanf(text, "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6) {
    return false;
  }
  for (int i = 0; i < 6; ++i) mac[i] = static_cast<std::uint8_t>(b[i]);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 9) {
    std::fprintf(stderr,
                 "usage: stunc-xdp-client OBJECT IFACE SERVER-IP SERVER-MAC PORT MODE SLOTS SECONDS\n");
    return 2;
  }
  const std::string mode_name = argv[6];
  const std::uint32_t mode = mode_name == "dialect"     ? CLIENT_DIALECT
                             : mode_name == "reflected" ? CLIENT_REFLECTED
                                                        : CLIENT_RFC5389;
  const std::uint32_t slot_count = static_cast<std::uint32_t>(std::atoi(argv[7]));
  const double seconds = std::atof(argv[8]);
  const unsigned ifindex = if_nametoindex(argv[2]);
  Wire wire;
  wire.dialect = mode == CLIENT_DIALECT;
  wire.port = static_cast<std::uint16_t>(std::atoi(argv[5]));
  in_addr server{};
  if (ifindex == 0 || inet_pton(AF_INET, argv[3], &server) != 1 ||
      !parse_mac(argv[4], wire.server_mac) || slot_count == 0 || slot_count > CLIENT_MAX_SLOTS) {
    std::fprintf(stderr, "stunc-xdp-client: bad arguments\n");
    return 2;
  }
  wire.server_ip = ntohl(server.s_addr);
  ifaddrs* list = nullptr;
  getifaddrs(&list);
  for (const ifaddrs* e = list; e != nullptr; e = e->ifa_next) {
    if (e->ifa_addr && e->ifa_addr->sa_family == AF_INET && std::strcmp(e->ifa_name, argv[2]) == 0) {
      wire.client_ip = ntohl(reinterpret_cast<const sockaddr_in*>(e->ifa_addr)->sin_addr.s_addr);
      break;
    }
  }
  freeifaddrs(list);
  wire.fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, argv[2], IFNAMSIZ - 1);
  if (wire.client_ip == 0 || wire.fd < 0 || ioctl(wire.fd, SIOCGIFHWADDR, &request) != 0) {
    std::fprintf(stderr, "stunc-xdp-client: cannot use %s\n", argv[2]);
    return 1;
  }
  std::memcpy(wire.client_mac, request.ifr_hwaddr.sa_data, 6);
  wire.to.sll_family = AF_PACKET;
  wire.to.sll_ifindex = static_cast<int>(ifindex);
  wire.to.sll_halen = 6;
  std::memcpy(wire.to.sll_addr, wire.server_mac, 6);

  bpf_object* object = bpf_object__open_file(argv[1], nullptr);
  if (object == nullptr || bpf_object__load(object) != 0) {
    std::fprintf(stderr, "stunc-xdp-client: cannot load %s\n", argv[1]);
    return 1;
  }
  const int config_fd = bpf_object__find_map_fd_by_name(object, "config_map");
  const int slots_fd = bpf_object__find_map_fd_by_name(object, "slots");
  const int counts_fd = bpf_object__find_map_fd_by_name(object, "counts");
  const int program_fd =
      bpf_program__fd(bpf_object__find_program_by_name(object, "xdp_client"));
  client_config config{};
  config.mode = mode;
  config.client_ip = htonl(wire.client_ip);
  config.client_port = htons(kClientPort);
  config.server_port = htons(wire.port);
  config.slots = slot_count;
  const std::uint32_t zero = 0;
  if (bpf_map_update_elem(config_fd, &zero, &config, BPF_ANY) != 0 ||
      bpf_xdp_attach(static_cast<int>(ifindex), program_fd, XDP_FLAGS_DRV_MODE, nullptr) != 0) {
    std::fprintf(stderr, "stunc-xdp-client: cannot attach to %s\n", argv[2]);
    return 1;
  }
  const int cpus = libbpf_num_possible_cpus();
  const auto count = [&](std::uint32_t which) {
    std::vector<std::uint64_t> values(static_cast<std::size_t>(cpus));
    std::uint64_t total = 0;
    if (bpf_map_lookup_elem(counts_fd, &which, values.data()) == 0) {
      for (const auto v : values) total += v;
    }
    return total;
  };

  std::vector<std::uint64_t> sent(slot_count);
  for (std::uint32_t s = 0; s < slot_count; ++s) {
    sent[s] = now_ns();
    wire.send_request(s, 0);
  }
  const std::uint64_t start = now_ns();
  const std::uint64_t warm = start + static_cast<std::uint64_t>(seconds * 1e8);
  const std::uint64_t stop = start + static_cast<std::uint64_t>(seconds * 1e9);
  std::uint64_t lost = 0, answers_at_warm = 0, lost_at_warm = 0;
  bool warmed = false;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::uint64_t now = now_ns();
    if (!warmed && now >= warm) {
      answers_at_warm = count(CLIENT_ANSWERS);
      lost_at_warm = lost;
      warmed = true;
    }
    if (now >= stop) break;
    for (std::uint32_t s = 0; s < slot_count; ++s) {
      client_slot slot{};
      if (bpf_map_lookup_elem(slots_fd, &s, &slot) != 0) continue;
      const std::uint64_t last = slot.answered_ns > sent[s] ? slot.answered_ns : sent[s];
      if (now - last < kDeadlineNs) continue;
      ++lost;
      slot.expected += 1;
      bpf_map_update_elem(slots_fd, &s, &slot, BPF_ANY);
      sent[s] = now;
      wire.send_request(s, slot.expected);
    }
  }
  const std::uint64_t end = now_ns();
  const std::uint64_t answers = count(CLIENT_ANSWERS) - answers_at_warm;
  // Before the stop below, which makes the answers still on their way invalid.
  const std::uint64_t invalid = count(CLIENT_INVALID), stale = count(CLIENT_STALE);
  // No slot any more: every answer is dropped and the traffic stops. The
  // program stays, with the veth's NAPI thread, until the run has read
  // that thread's time; the run detaches it.
  config.slots = 0;
  bpf_map_update_elem(config_fd, &zero, &config, BPF_ANY);
  std::printf("answers_per_sec %.0f lost %llu invalid %llu stale %llu slots %u\n",
              static_cast<double>(answers) / (static_cast<double>(end - warm) / 1e9),
              static_cast<unsigned long long>(lost - lost_at_warm),
              static_cast<unsigned long long>(invalid), static_cast<unsigned long long>(stale),
              slot_count);
  bpf_object__close(object);
  close(wire.fd);
  return 0;
}
