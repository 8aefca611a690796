// Shared by the fuzz targets that drive the library itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz_common.h"
#include "module/stun_context.h"
#include "module/stun_module.h"
#include "transport/zam_net.h"

namespace stunc_fuzz {

// The table and buffers once per process, and no socket: every send fails at
// once, so no input can reach the network or arm a timer through a send.
inline void init_module_once() {
  static bool done = false;
  if (done) return;
  done = true;
  FUZZ_CHECK(STUN_InitialModule(1) == 0);
  gSTUN_ulRawSock = ZAM_INVALID_SOCKET;
  gSTUN_aulUDPSock[0] = ZAM_INVALID_SOCKET;
  gSTUN_aulUDPSock[1] = ZAM_INVALID_SOCKET;
}

// A heap copy of exactly size bytes, so any read past them is an ASan finding.
inline std::unique_ptr<std::uint8_t[]> exact_copy(const std::uint8_t* data, std::size_t size) {
  std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[size == 0 ? 1 : size]);
  if (size != 0) std::memcpy(copy.get(), data, size);
  return copy;
}

}  // namespace stunc_fuzz
