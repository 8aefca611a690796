// --xdp IFACE: the XDP program of xdp/stunc_xdp.bpf.c, loaded and attached
// to one interface, and its counters. Built only where libbpf and clang's
// BPF target were found; elsewhere attach() says so and the server answers
// on its sockets.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "options.h"

namespace stunc_server {

// The verdicts the program counts, in the order of its counters.
constexpr std::size_t kXdpVerdicts = 14;
extern const std::array<const char*, kXdpVerdicts> kXdpVerdictNames;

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
