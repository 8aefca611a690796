#include "xdp_harness.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "net.h"
#include "standard.h"
#include "standard_binding.h"

namespace stunc_server::testing {
namespace {

constexpr std::size_t kEth = 14;
constexpr std::uint16_t kSentinelPort = 40999;

void put16(Frame& f, std::size_t at, std::uint16_t v) {
  f[at] = static_cast<std::uint8_t>(v >> 8);
  f[at + 1] = static_cast<std::uint8_t>(v & 0xFF);
}
std::uint16_t get16(const Frame& f, std::size_t at) {
  return static_cast<std::uint16_t>((f[at] << 8) | f[at + 1]);
}
std::uint32_t get32(const Frame& f, std::size_t at) {
  return (std::uint32_t{get16(f, at)} << 16) | get16(f, at + 2);
}

std::uint32_t sum16(const std::uint8_t* p, std::size_t size, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < size; i += 2) sum += (p[i] << 8) | p[i + 1];
  if (size % 2) sum += p[size - 1] << 8;
  return sum;
}
std::uint16_t folded(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

// The UDP checksum's sum of the pseudo-header and the datagram as it stands.
std::uint32_t udp_sum(const Frame& f, std::size_t ip, std::size_t udp, std::size_t length) {
  std::uint32_t sum = sum16(f.data() + ip + 12, 8);
  sum += 17 + static_cast<std::uint32_t>(length);
  return sum16(f.data() + udp, length, sum);
}

bool run_command(const std::string& command) { return std::system(command.c_str()) == 0; }

}  // namespace

Frame build_frame(const FrameShape& shape) {
  const std::size_t ip_header = 20 + shape.options.size();
  const std::size_t udp_size = 8 + shape.payload.size();
  Frame f(kEth + ip_header + udp_size, 0);
  std::copy(shape.destination_mac.begin(), shape.destination_mac.end(), f.begin());
  std::copy(shape.source_mac.begin(), shape.source_mac.end(), f.begin() + 6);
  put16(f, 12, 0x0800);
  const std::size_t ip = kEth;
  f[ip] = shape.version_ihl ? *shape.version_ihl : static_cast<std::uint8_t>(0x40 | ip_header / 4);
  put16(f, ip + 2, shape.total_length ? *shape.total_length
                                     : static_cast<std::uint16_t>(ip_header + udp_size));
  put16(f, ip + 4, 1);
  put16(f, ip + 6, shape.fragment);
  f[ip + 8] = 64;
  f[ip + 9] = 17;
  put16(f, ip + 12, static_cast<std::uint16_t>(shape.source >> 16));
  put16(f, ip + 14, static_cast<std::uint16_t>(shape.source));
  put16(f, ip + 16, static_cast<std::uint16_t>(shape.destination >> 16));
  put16(f, ip + 18, static_cast<std::uint16_t>(shape.destination));
  std::copy(shape.options.begin(), shape.options.end(), f.begin() + ip + 20);
  const std::size_t udp = ip + ip_header;
  put16(f, udp, shape.source_port);
  put16(f, udp + 2, shape.destination_port);
  put16(f, udp + 4, shape.udp_length ? *shape.udp_length : static_cast<std::uint16_t>(udp_size));
  std::copy(shape.payload.begin(), shape.payload.end(), f.begin() + udp + 8);
  fix_checksums(f);
  if (shape.ip_checksum) put16(f, ip + 10, *shape.ip_checksum);
  if (shape.udp_checksum) put16(f, udp + 6, *shape.udp_checksum);
  return f;
}

void fix_checksums(Frame& f) {
  const std::size_t ip = kEth;
  if (f.size() < ip + 20) return;
  const std::size_t header = (f[ip] & 0xF) * 4u;
  if (header < 20 || f.size() < ip + header + 8) return;
  put16(f, ip + 10, 0);
  put16(f, ip + 10, static_cast<std::uint16_t>(~folded(sum16(f.data() + ip, header))));
  const std::size_t udp = ip + header;
  put16(f, udp + 6, 0);
  const std::size_t length = f.size() - udp;
  const std::uint16_t check = static_cast<std::uint16_t>(~folded(udp_sum(f, ip, udp, length)));
  put16(f, udp + 6, check == 0 ? 0xFFFF : check);
}

XdpDifferential::XdpDifferential() = default;

XdpDifferential::~XdpDifferential() {
  for (int& fd : sockets_) close_fd(fd);
  close_fd(tap_);
}

bool XdpDifferential::open(std::string* why) {
  if (geteuid() != 0) {
    *why = "needs root";
    return false;
  }
  if (unshare(CLONE_NEWNET) != 0) {
    *why = std::string("no network namespace: ") + std::strerror(errno);
    return false;
  }
  tap_ = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ifreq request{};
  std::strncpy(request.ifr_name, "stunc0", IFNAMSIZ - 1);
  request.ifr_flags = IFF_TAP | IFF_NO_PI;
  if (tap_ < 0 || ioctl(tap_, TUNSETIFF, &request) != 0) {
    *why = std::string("no tap device: ") + std::strerror(errno);
    return false;
  }
  if (!run_command("ip link set lo up && ip link set stunc0 address 02:00:00:00:00:01 up && "
                   "ip addr add 203.0.113.10/24 dev stunc0 && "
                   "ip addr add 203.0.113.11/24 dev stunc0 && "
                   "ip neigh add 203.0.113.50 lladdr 02:00:00:00:00:02 dev stunc0")) {
    *why = "cannot set up the tap device (iproute2)";
    return false;
  }
  options_.primary = kXdpA1;
  options_.alternate = kXdpA2;
  shared_ = std::make_unique<Shared>(options_, 1);
  state_ = std::make_unique<ServerState>(*shared_, 0);
  context_.options = &shared_->options;
  context_.credentials = &state_->credentials;
  context_.faults_mutex = &shared_->faults_mutex;
  context_.sources = &shared_->sources;
  context_.transactions = &shared_->transactions;
  context_.errors_given = &shared_->errors_given;
  for (int i = 0; i < kSocketCount; ++i) {
    context_.sockets[i] = Endpoint{i / 2 ? kXdpA2 : kXdpA1, i % 2 ? options_.alt_port : options_.port};
    sockets_[i] = open_udp(context_.sockets[i], false, why);
    if (sockets_[i] < 0) return false;
  }
  context_.advertised = context_.sockets;
  XdpHost host;
  if (!xdp_host_of("stunc0", &host, why)) return false;
  return path_.load(options_, host, why);
}

FrameOutcome XdpDifferential::run(const Frame& frame) {
  FrameOutcome outcome;
  outcome.out = frame;
  if (!path_.run(outcome.out, &outcome.verdict)) outcome.verdict = static_cast<XdpVerdict>(0);

  // The frame, then a sentinel the kernel surely delivers: once the
  // sentinel is there, the kernel is done with the frame.
  FrameShape sentinel;
  sentinel.payload = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  sentinel.payload.resize(20, 0);
  ++sentinel_;
  std::memcpy(sentinel.payload.data() + 8, &sentinel_, sizeof sentinel_);
  sentinel.source_port = kSentinelPort;
  sentinel.destination = kXdpA2;
  sentinel.destination_port = options_.alt_port;
  const Frame marker = build_frame(sentinel);
  (void)!write(tap_, frame.data(), frame.size());
  (void)!write(tap_, marker.data(), marker.size());
  for (int round = 0; round < 200; ++round) {
    std::array<pollfd, kSocketCount> fds{};
    for (int i = 0; i < kSocketCount; ++i) fds[i] = pollfd{sockets_[i], POLLIN, 0};
    if (poll(fds.data(), fds.size(), 10) <= 0) continue;
    for (int i = 0; i < kSocketCount; ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      std::uint8_t buffer[2048];
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t got = recvfrom(sockets_[i], buffer, sizeof buffer, MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &length);
      if (got < 0) continue;
      const Endpoint source = from_sockaddr(from);
      std::uint32_t number = 0;
      if (source.port == kSentinelPort && got == 20) std::memcpy(&number, buffer + 8, 4);
      if (number == sentinel_) {
        std::uint8_t drain[2048];
        while (read(tap_, drain, sizeof drain) > 0) {
        }
        return outcome;
      }
      outcome.delivered = true;
      outcome.socket = i;
      outcome.source = source;
      outcome.payload.assign(buffer, buffer + got);
    }
  }
  outcome.verdict = static_cast<XdpVerdict>(0);  // the sentinel never came
  return outcome;
}

std::optional<Reply> XdpDifferential::socket_answer(const FrameOutcome& outcome) {
  const std::uint8_t* data = outcome.payload.data();
  const std::size_t size = outcome.payload.size();
  const standard::Framing framing = standard::framing_of(data, size);
  Outcome answer;
  if (framing != standard::Framing::Dialect) {
    answer = standard::handle_request(data, size, framing, outcome.socket, outcome.source, false,
                                      context_);
  } else {
    ParseError error = ParseError::None;
    const auto message = parse(data, size, &error);
    answer = handle_datagram(data, message, error, outcome.socket, outcome.source, Clock::now(),
                             context_);
  }
  return answer.reply;
}

std::string XdpDifferential::check(const Frame& frame, const FrameOutcome& outcome) {
  switch (outcome.verdict) {
    case XdpVerdict::Pass:
      return "";  // the kernel decides, as it did
    case XdpVerdict::Drop:
      return outcome.delivered ? "dropped a frame the kernel delivers" : "";
    case XdpVerdict::Tx:
      break;
    default:
      return "no verdict";
  }
  if (!outcome.delivered) return "answered a frame the kernel drops";
  const auto reply = socket_answer(outcome);
  if (!reply) return "answered what the socket path does not";
  const Frame& out = outcome.out;
  const std::size_t ip = kEth, udp = kEth + 20;
  if (out.size() != udp + 8 + reply->bytes.size()) return "answer of another size";
  if (!std::equal(out.begin(), out.begin() + 6, frame.begin() + 6)) return "not to the sender's MAC";
  if (!std::equal(out.begin() + 6, out.begin() + 12, kXdpServerMac.begin())) {
    return "not from the interface's MAC";
  }
  if (out[ip] != 0x45 || folded(sum16(out.data() + ip, 20)) != 0xFFFF) return "bad IP header";
  const Endpoint from = context_.sockets[reply->from_socket];
  if (get32(out, ip + 12) != from.ip || get16(out, udp) != from.port) return "from elsewhere";
  if (get32(out, ip + 16) != reply->to.ip || get16(out, udp + 2) != reply->to.port) {
    return "to elsewhere";
  }
  if (get16(out, udp + 6) == 0 || folded(udp_sum(out, ip, udp, out.size() - udp)) != 0xFFFF) {
    return "bad UDP checksum";
  }
  if (!std::equal(out.begin() + udp + 8, out.end(), reply->bytes.begin())) {
    return "other STUN bytes than the socket path's";
  }
  return "";
}

}  // namespace stunc_server::testing
