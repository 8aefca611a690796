// Shared by the fuzz targets: the input layout and the key of the signed seeds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>

// Every input is one control byte, whose bits pick the set-up of the run,
// followed by the bytes under test. make_corpus.py writes the same layout.
namespace stunc_fuzz {

// The 20-byte key of MESSAGE-INTEGRITY in the seeds ("fuzz-integrity-key-1").
inline constexpr std::uint8_t kKey[20] = {'f', 'u', 'z', 'z', '-', 'i', 'n', 't', 'e', 'g',
                                          'r', 'i', 't', 'y', '-', 'k', 'e', 'y', '-', '1'};

// Larger inputs add nothing: every receive buffer is 1024 bytes.
inline constexpr std::size_t kMaxInput = 2048;

// A broken promise of the code under test, reported like a sanitizer finding.
[[noreturn]] inline void fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz invariant failed: %s (%s:%d)\n", what, file, line);
  std::abort();
}

}  // namespace stunc_fuzz

#define FUZZ_CHECK(cond) \
  do { if (!(cond)) ::stunc_fuzz::fail(#cond, __FILE__, __LINE__); } while (0)
