// --xdp IFACE: the XDP program of xdp/stunc_xdp.bpf.c, loaded and attached
// to one interface, and its counters. Built only where libbpf and clang's
// BPF target were found; elsewhere attach() says so and the server answers
// on its sockets.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "options.h"

namespace stunc_server {

// The verdicts the program counts, in the order of its counters.
constexpr std::size_t kXdpVerdicts = 14;
extern const std::array<const char*, kXdpVerdicts> kXdpVerdictNames;
// Sources the program can refuse beside the fixed martian ranges.
constexpr std::size_t kXdpRefusedSources = 16;

// What the program knows of the host it runs on: the interface's MAC, and
// the addresses it never answers as a source (the host's own, its
// subnets' broadcast and network addresses), host order.
struct XdpHost {
  std::array<std::uint8_t, 6> mac{};
  std::vector<std::uint32_t> refused;
};

// The host as seen for interface name; false with error when it cannot
// be read or holds more addresses than the program can check.
bool xdp_host_of(const std::string& name, XdpHost* host, std::string* error);

// The program's verdicts (XDP_DROP, XDP_PASS, XDP_TX).
enum class XdpVerdict : std::uint32_t { Drop = 1, Pass = 2, Tx = 3 };

class XdpPath {
 public:
  XdpPath();
  ~XdpPath();  // detaches: the program leaves with the server
  XdpPath(const XdpPath&) = delete;
  XdpPath& operator=(const XdpPath&) = delete;

  // Loads the program for these options (addresses, ports, what it may
  // answer, --rate-limit) and attaches it to options.xdp_interface. False
  // with the reason in error.
  bool attach(const Options& options, std::string* error);
  // Loads the program for these options and this host without attaching
  // it, for run(). False with the reason in error (no BPF, no privilege).
  bool load(const Options& options, const XdpHost& host, std::string* error);
  // Runs the loaded program on frame through the kernel's test run: its
  // verdict, and the frame as the program left it. False when it cannot run.
  bool run(std::vector<std::uint8_t>& frame, XdpVerdict* verdict) const;
  bool attached() const;
  // "native" or "generic" once attached.
  std::string mode() const;
  // Each verdict's count over every CPU.
  std::array<std::uint64_t, kXdpVerdicts> counts() const;

 private:
  struct Loaded;
  std::unique_ptr<Loaded> loaded_;
};

// The framings the program may answer under these options (STUNC_XDP_* of
// xdp_shared.h): a fault option,
// a delay, --events or --verbose needs the socket path for every request
// of the framings it touches.
unsigned xdp_answerable(const Options& options);

}  // namespace stunc_server
