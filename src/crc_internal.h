// Pieces of the CRC-16 code shared between crc.cpp (tables, portable path,
// dispatch) and crc_clmul.cpp (x86-64 carry-less multiply kernels). Nothing
// outside those two files should include this header.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crc.h"

// 1 when this build contains the x86-64 carry-less multiply kernels. They use
// GCC/Clang function target attributes, so the rest of the build stays
// baseline x86-64 and the kernels are only entered after a CPU check.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define DORVA_CRC_X86_CLMUL 1
#else
#define DORVA_CRC_X86_CLMUL 0
#endif

namespace crc_internal {

// The generator polynomial without its x^16 term.
inline constexpr std::uint16_t kPolynomial = 0x1021;

// x^n mod P, one bit shift at a time: the slow, obviously right way, used to
// derive the folding constants at compile time.
constexpr std::uint16_t xpow_mod(unsigned n) {
  std::uint32_t r = 1;
  for (unsigned i = 0; i < n; ++i) {
    r <<= 1;
    if (r & 0x10000u) r ^= 0x10000u | kPolynomial;
  }
  return static_cast<std::uint16_t>(r);
}

// Every kernel advances `state` over `size` bytes at `data` exactly as
// CRC_ProcessByte would, and returns the new state. `size` may be zero.

// CRC_ProcessByte once per byte.
std::uint16_t bytewise_update(std::uint16_t state, const byte* data, std::size_t size);
// Slicing-by-16; portable C++.
std::uint16_t slicing_update(std::uint16_t state, const byte* data, std::size_t size);

#if DORVA_CRC_X86_CLMUL
// CPU (and OS) checks for the two kernels below; each runs cpuid, so callers
// cache the answers.
bool cpu_can_clmul();
bool cpu_can_vclmul();
// Only to be called when cpu_can_clmul() is true.
std::uint16_t clmul_update(std::uint16_t state, const byte* data, std::size_t size);
// Only to be called when cpu_can_vclmul() is true.
std::uint16_t vclmul_update(std::uint16_t state, const byte* data, std::size_t size);
#endif

}  // namespace crc_internal
