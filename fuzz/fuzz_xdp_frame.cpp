// stunc-server's XDP hook on arbitrary frames, each run through the loaded
// program (BPF_PROG_TEST_RUN) and through the kernel's receive path in a
// network namespace of the process's own (tests/server/xdp_harness.h):
// the hook drops only what the kernel drops, and answers only what reaches
// the sockets, with the socket path's bytes from the interface's MAC.
//
// Control byte:
//   bit 0  the frame's IP and UDP checksums are made right before the run
// Then the frame from its Ethernet header on.
//
// Without root or BPF the run ends at once with 77, which CTest takes for
// a skip.
#include <cstdio>
#include <cstdlib>

#include "fuzz_common.h"
#include "xdp_harness.h"

using stunc_server::testing::Frame;
using stunc_server::testing::XdpDifferential;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static XdpDifferential* harness = [] {
    auto* opened = new XdpDifferential();
    std::string why;
    if (!opened->open(&why)) {
      std::fprintf(stderr, "skipped: %s\n", why.c_str());
      std::exit(77);
    }
    return opened;
  }();
  // No frame shorter than its Ethernet header reaches the hook.
  if (size < 1 + 14 || size > stunc_fuzz::kMaxInput) return 0;
  Frame frame(data + 1, data + size);
  if (data[0] & 1) stunc_server::testing::fix_checksums(frame);
  const auto outcome = harness->run(frame);
  const std::string wrong = harness->check(frame, outcome);
  if (!wrong.empty()) std::fprintf(stderr, "%s\n", wrong.c_str());
  FUZZ_CHECK(wrong.empty());
  return 0;
}
