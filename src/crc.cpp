#include "crc.h"

#include <bit>
#include <cstdlib>
#include <cstring>

#include "crc_internal.h"

namespace {

using crc_internal::kPolynomial;

constexpr std::array<std::uint16_t, 256> make_table() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned c = i << 8;
    for (int bit = 0; bit < 8; ++bit) c = (c & 0x8000) ? (c << 1) ^ kPolynomial : c << 1;
    table[i] = static_cast<std::uint16_t>(c);
  }
  return table;
}

}  // namespace

// Declared extern in the header, so this constant keeps external linkage.
constexpr std::array<std::uint16_t, 256> crctable = make_table();

static_assert(crctable[0] == 0x0000 && crctable[1] == 0x1021 && crctable[255] == 0x1EF0);

void CRC_Init(std::uint16_t& crcvalue) { crcvalue = 0xFFFF; }

void CRC_ProcessByte(std::uint16_t& crcvalue, byte data) {
  unsigned index = (crcvalue >> 8) ^ data;
  crcvalue = static_cast<std::uint16_t>((crcvalue << 8) ^ crctable[index]);
}

std::uint16_t CRC_Value(std::uint16_t crcvalue) { return crcvalue; }

// ---------------------------------------------------------------------------
// Slicing-by-16.
//
// Processing byte b with state s gives s' = s * x^8 + b * x^16 (mod P), so a
// run of bytes b[0..n-1] takes s to s * x^(8n) + sum b[j] * x^(8(n-1-j)+16).
// With n = 16 the state only meets the first two bytes, and every byte's
// contribution is an independent table lookup:
//   s' = sum_j slice[15-j][b[j] ^ (the state byte that lines up with it)]
// where slice[k][v] = v * x^(16+8k) mod P; slice[0] is crctable.

namespace {

// Bytes consumed per slicing step: one lookup table per byte.
constexpr std::size_t kSliceBytes = 16;

using SliceTables = std::array<std::array<std::uint16_t, 256>, kSliceBytes>;

constexpr SliceTables make_slice_tables() {
  SliceTables t{};
  t[0] = make_table();
  for (std::size_t k = 1; k < kSliceBytes; ++k) {
    for (unsigned v = 0; v < 256; ++v) {
      // One more zero byte through the reference step.
      unsigned prev = t[k - 1][v];
      t[k][v] = static_cast<std::uint16_t>((prev << 8) ^ t[0][prev >> 8]);
    }
  }
  return t;
}

constexpr SliceTables kSlice = make_slice_tables();

// The tables and the folding constants in crc_clmul.cpp both rest on
// x^n mod P; check the two derivations against each other.
constexpr bool slice_tables_match_powers() {
  for (std::size_t k = 0; k < kSliceBytes; ++k) {
    if (kSlice[k][1] != crc_internal::xpow_mod(static_cast<unsigned>(16 + 8 * k))) return false;
  }
  return true;
}
static_assert(slice_tables_match_powers());
static_assert(crc_internal::xpow_mod(16) == kPolynomial);

// Eight bytes as a little-endian number; no alignment needed.
inline std::uint64_t load_le64(const byte* p) {
  std::uint64_t v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, p, sizeof v);
  } else {
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  }
  return v;
}

inline unsigned byte_at(std::uint64_t word, int i) {
  return static_cast<unsigned>(word >> (8 * i)) & 0xFFu;
}

}  // namespace

namespace crc_internal {

std::uint16_t bytewise_update(std::uint16_t state, const byte* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) CRC_ProcessByte(state, data[i]);
  return state;
}

std::uint16_t slicing_update(std::uint16_t state, const byte* data, std::size_t size) {
  unsigned s = state;
  while (size >= kSliceBytes) {
    std::uint64_t lo = load_le64(data);
    std::uint64_t hi = load_le64(data + 8);
    // Fourteen lookups do not depend on the state and can run ahead of it;
    // the XORs form a tree rather than one long chain.
    unsigned a = kSlice[13][byte_at(lo, 2)] ^ kSlice[12][byte_at(lo, 3)] ^
                 kSlice[11][byte_at(lo, 4)] ^ kSlice[10][byte_at(lo, 5)];
    unsigned b = kSlice[9][byte_at(lo, 6)] ^ kSlice[8][byte_at(lo, 7)] ^
                 kSlice[7][byte_at(hi, 0)] ^ kSlice[6][byte_at(hi, 1)];
    unsigned c = kSlice[5][byte_at(hi, 2)] ^ kSlice[4][byte_at(hi, 3)] ^
                 kSlice[3][byte_at(hi, 4)] ^ kSlice[2][byte_at(hi, 5)];
    unsigned d = kSlice[1][byte_at(hi, 6)] ^ kSlice[0][byte_at(hi, 7)];
    // The state's high byte lines up with data[0], its low byte with data[1].
    unsigned first = kSlice[15][byte_at(lo, 0) ^ (s >> 8)] ^ kSlice[14][byte_at(lo, 1) ^ (s & 0xFFu)];
    s = first ^ ((a ^ b) ^ (c ^ d));
    data += kSliceBytes;
    size -= kSliceBytes;
  }
  for (std::size_t i = 0; i < size; ++i) s = ((s << 8) & 0xFFFFu) ^ kSlice[0][(s >> 8) ^ data[i]];
  return static_cast<std::uint16_t>(s);
}

}  // namespace crc_internal

// ---------------------------------------------------------------------------
// Path selection.

namespace {

using BlockFn = std::uint16_t (*)(std::uint16_t, const byte*, std::size_t);

#if DORVA_CRC_X86_CLMUL
struct Availability {
  bool clmul = false;
  bool vclmul = false;
};

Availability detect() {
  Availability a;
  a.clmul = crc_internal::cpu_can_clmul();
  a.vclmul = a.clmul && crc_internal::cpu_can_vclmul();
  return a;
}

// cpuid is slow (a trap under a hypervisor), so ask once. A function-local
// static is initialised exactly once even when threads race to the first call.
const Availability& availability() {
  static const Availability a = detect();
  return a;
}
#endif

// The kernel for `path`, or null when this build or CPU cannot run it.
BlockFn kernel_for(CrcPath path) {
  switch (path) {
    case CrcPath::kBytewise:
      return crc_internal::bytewise_update;
    case CrcPath::kSlicing:
      return crc_internal::slicing_update;
    case CrcPath::kClmul:
#if DORVA_CRC_X86_CLMUL
      if (availability().clmul) return crc_internal::clmul_update;
#endif
      return nullptr;
    case CrcPath::kVclmul:
#if DORVA_CRC_X86_CLMUL
      if (availability().vclmul) return crc_internal::vclmul_update;
#endif
      return nullptr;
  }
  return nullptr;
}

CrcPath select_path() {
  for (auto it = kAllCrcPaths.rbegin(); it != kAllCrcPaths.rend(); ++it) {
    if (kernel_for(*it) != nullptr) return *it;
  }
  return CrcPath::kBytewise;
}

BlockFn selected_kernel() {
  static const BlockFn fn = kernel_for(crc_selected_path());
  return fn;
}

}  // namespace

const char* crc_path_name(CrcPath path) {
  switch (path) {
    case CrcPath::kBytewise:
      return "bytewise";
    case CrcPath::kSlicing:
      return "slicing";
    case CrcPath::kClmul:
      return "clmul";
    case CrcPath::kVclmul:
      return "vclmul";
  }
  return "unknown";
}

bool crc_path_available(CrcPath path) { return kernel_for(path) != nullptr; }

CrcPath crc_selected_path() {
  static const CrcPath path = select_path();
  return path;
}

void CRC_ProcessBlock(std::uint16_t& crcvalue, const byte* data, std::ptrdiff_t bsize) {
  if (bsize <= 0) return;
  crcvalue = selected_kernel()(crcvalue, data, static_cast<std::size_t>(bsize));
}

void crc_process_block_with(CrcPath path, std::uint16_t& crcvalue, const byte* data,
                            std::ptrdiff_t bsize) {
  BlockFn fn = kernel_for(path);
  if (fn == nullptr) std::abort();
  if (bsize <= 0) return;
  crcvalue = fn(crcvalue, data, static_cast<std::size_t>(bsize));
}
