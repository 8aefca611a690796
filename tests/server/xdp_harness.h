// The XDP hook beside the kernel's own receive path, one frame at a time:
// in a network namespace of the process's own, a tap device holds the
// server's addresses and a socket for each of its four endpoints, and the
// program is loaded for them. Each frame runs through the program
// (BPF_PROG_TEST_RUN) and is written into the tap, so that the kernel
// says whether it would have reached the sockets.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "binding.h"
#include "server_state.h"
#include "xdp_path.h"

namespace stunc_server::testing {

using Frame = std::vector<std::uint8_t>;

constexpr std::uint32_t kXdpA1 = 0xCB00710Au;      // 203.0.113.10
constexpr std::uint32_t kXdpA2 = 0xCB00710Bu;      // 203.0.113.11
constexpr std::uint32_t kXdpClient = 0xCB007132u;  // 203.0.113.50, on the tap's subnet
constexpr std::array<std::uint8_t, 6> kXdpServerMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr std::array<std::uint8_t, 6> kXdpClientMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};

struct FrameOutcome {
  XdpVerdict verdict = XdpVerdict::Pass;
  Frame out;               // the frame as the program left it
  bool delivered = false;  // the kernel gave it to one of the sockets
  int socket = -1;         // which (address * 2 + port)
  std::vector<std::uint8_t> payload;
  Endpoint source;
};

// Fields of a UDP frame to build, each of which a case may make wrong.
struct FrameShape {
  std::vector<std::uint8_t> payload;
  std::uint32_t source = kXdpClient;
  std::uint16_t source_port = 40000;
  std::uint32_t destination = kXdpA1;
  std::uint16_t destination_port = 3478;
  std::array<std::uint8_t, 6> destination_mac = kXdpServerMac;
  std::array<std::uint8_t, 6> source_mac = kXdpClientMac;
  std::vector<std::uint8_t> options;  // IP options, a multiple of 4 bytes
  std::uint16_t fragment = 0;         // flags and offset
  std::optional<std::uint8_t> version_ihl;
  std::optional<std::uint16_t> total_length, udp_length, ip_checksum, udp_checksum;
};

// The frame, its checksums computed unless the FrameShape sets them.
Frame build_frame(const FrameShape& shape);
// Recomputes both checksums of a frame that holds whole IPv4 and UDP headers.
void fix_checksums(Frame& frame);

class XdpDifferential {
 public:
  XdpDifferential();
  ~XdpDifferential();
  // Enters a network namespace of its own and sets it up; false with the
  // reason when this process cannot (not root, no BPF).
  bool open(std::string* why);
  FrameOutcome run(const Frame& frame);
  // Empty when the hook agrees with the kernel and the socket path: what
  // it dropped never reached the sockets; what it answered reached them,
  // and its answer is the socket path's, from the interface's MAC, with
  // valid checksums. Otherwise what is wrong.
  std::string check(const Frame& frame, const FrameOutcome& outcome);

 private:
  std::optional<Reply> socket_answer(const FrameOutcome& outcome);

  Options options_;
  std::unique_ptr<Shared> shared_;
  std::unique_ptr<ServerState> state_;
  BindingContext context_;
  XdpPath path_;
  int tap_ = -1;
  std::array<int, kSocketCount> sockets_{{-1, -1, -1, -1}};
  std::uint32_t sentinel_ = 0;
};

}  // namespace stunc_server::testing
