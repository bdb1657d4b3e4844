// CRC-16 by carry-less multiplication ("folding"), for x86-64 CPUs with
// PCLMULQDQ (128-bit registers) or VPCLMULQDQ (256-bit registers).
//
// The CRC of a message M (bits first to last = coefficients from high to low)
// is M * x^16 mod P, once the starting state has been XORed into M's first
// 16 bits. Anything congruent to M mod P gives the same CRC, so the bulk of
// the data is folded down to a single 128-bit value A with A = M (mod P):
// a 128-bit accumulator X = H * x^64 + L (64-bit halves) that has to move
// d bits further along the message is replaced by
//   H * (x^(d+64) mod P)  XOR  L * (x^d mod P),
// two 64 x 16-bit carry-less products that fit in 80 bits, and the data
// found at its new position is XORed in. Several accumulators run side by
// side, each covering every k-th 16-byte block, so that the multiplier's
// latency is hidden; at the end they are folded into one.
//
// The last step, A * x^16 mod P, is the CRC of A's 16 bytes from state zero,
// which the slicing tables compute directly; the few bytes that do not fill
// a 16-byte block follow the same way.
//
// Registers hold each 16-byte block byte-reversed, so that the block's first
// byte is the most significant and bit i of the register is the coefficient
// of x^i. Loads are unaligned (movdqu / vmovdqu): the caller's buffer may
// start anywhere.

#include "crc_internal.h"

#if DORVA_CRC_X86_CLMUL

#include <cpuid.h>
#include <immintrin.h>

#include <array>

namespace crc_internal {

namespace {

// One xmm register's worth of message.
constexpr std::size_t kBlockBytes = 16;
constexpr unsigned kBlockBits = 8 * kBlockBytes;
// Accumulators in the 128-bit loop. A multiply takes several cycles to give
// its result but a new one can start every cycle or two, so eight
// independent chains keep the multiplier busy.
constexpr std::size_t kLanes = 8;
constexpr std::size_t kStrideBytes = kLanes * kBlockBytes;
// Below this length the setup and the final 16-byte reduction cost more
// than the slicing path takes for the whole input (measured crossover).
constexpr std::size_t kClmulMinBytes = 4 * kBlockBytes;

// One ymm register: two consecutive 16-byte blocks, one per 128-bit half.
constexpr std::size_t kWideBlockBytes = 32;
// ymm accumulators in the 256-bit loop; eight of them plus the constants and
// the shuffle mask still fit in the sixteen ymm registers.
constexpr std::size_t kWideLanes = 8;
constexpr std::size_t kWideStrideBytes = kWideLanes * kWideBlockBytes;
// Inputs shorter than one full 256-bit stride go to the 128-bit kernel.
constexpr std::size_t kVclmulMinBytes = kWideStrideBytes;

// Buffers larger than the caches leave the folding loops waiting on memory
// with only the hardware prefetchers at work; also asking for the data this
// far ahead measured 10-25% faster on a 64 MiB buffer (on an AMD EPYC).
constexpr std::size_t kPrefetchAheadBytes = 2048;
constexpr std::size_t kCacheLineBytes = 64;

// Multipliers that move a 128-bit accumulator `bits` further along the
// message: `high` for its upper 64 bits, `low` for its lower 64 bits.
struct Fold {
  std::uint64_t high;
  std::uint64_t low;
};

constexpr Fold fold_by(std::size_t bits) {
  return {xpow_mod(static_cast<unsigned>(bits + 64)), xpow_mod(static_cast<unsigned>(bits))};
}

// Entry i moves accumulator i of N forward by N - 1 - i blocks of
// `block_bits`, so that it lines up with the last accumulator.
template <std::size_t N>
constexpr std::array<Fold, N> merge_folds(std::size_t block_bits) {
  std::array<Fold, N> f{};
  for (std::size_t i = 0; i < N; ++i) f[i] = fold_by((N - 1 - i) * block_bits);
  return f;
}

constexpr Fold kFold1 = fold_by(kBlockBits);
constexpr Fold kFoldStride = fold_by(8 * kStrideBytes);
constexpr auto kMergeLanes = merge_folds<kLanes>(kBlockBits);

constexpr Fold kWideFold1 = fold_by(8 * kWideBlockBytes);
constexpr Fold kWideFoldStride = fold_by(8 * kWideStrideBytes);
constexpr auto kWideMergeLanes = merge_folds<kWideLanes>(8 * kWideBlockBytes);

// The per-accumulator loops must be unrolled completely so the accumulators
// live in registers; -O2 alone leaves them in a stack array (a third slower).
// 16 is an upper bound on the trip count, not a tuning knob.
#define DORVA_UNROLL_LANES _Pragma("GCC unroll 16")
static_assert(kLanes <= 16 && kWideLanes <= 16);

#define DORVA_CLMUL_TARGET __attribute__((target("pclmul,ssse3")))
#define DORVA_VCLMUL_TARGET __attribute__((target("pclmul,ssse3,avx,avx2,vpclmulqdq")))

// --- 128-bit helpers -------------------------------------------------------

DORVA_CLMUL_TARGET inline __m128i fold_constants(const Fold& f) {
  return _mm_set_epi64x(static_cast<long long>(f.high), static_cast<long long>(f.low));
}

// Reverses the sixteen bytes: memory order to polynomial order and back.
DORVA_CLMUL_TARGET inline __m128i reverse_mask() {
  return _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}

DORVA_CLMUL_TARGET inline __m128i load_block(const byte* p, __m128i mask) {
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), mask);
}

// The accumulator moved forward by the distance `k` was built for.
DORVA_CLMUL_TARGET inline __m128i fold(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), _mm_clmulepi64_si128(x, k, 0x00));
}

// The starting state placed over the first 16 bits of the first block.
DORVA_CLMUL_TARGET inline __m128i state_block(std::uint16_t state) {
  return _mm_set_epi64x(static_cast<long long>(std::uint64_t{state} << 48), 0);
}

// Folds the remaining whole blocks into `acc`, then turns it and the last
// bytes (fewer than 16) into the CRC state.
DORVA_CLMUL_TARGET std::uint16_t finish(__m128i acc, const byte* data, std::size_t size) {
  const __m128i mask = reverse_mask();
  const __m128i k1 = fold_constants(kFold1);
  while (size >= kBlockBytes) {
    acc = _mm_xor_si128(fold(acc, k1), load_block(data, mask));
    data += kBlockBytes;
    size -= kBlockBytes;
  }
  alignas(16) byte folded[kBlockBytes];
  _mm_store_si128(reinterpret_cast<__m128i*>(folded), _mm_shuffle_epi8(acc, mask));
  std::uint16_t state = slicing_update(0, folded, kBlockBytes);
  return slicing_update(state, data, size);
}

// Prefetches the cache lines of the stride kPrefetchAheadBytes further on,
// when that stride is still inside the buffer.
template <std::size_t kStride>
DORVA_CLMUL_TARGET inline void prefetch_ahead(const byte* data, std::size_t size) {
  if (size < kPrefetchAheadBytes + kStride) return;
  for (std::size_t off = 0; off < kStride; off += kCacheLineBytes) {
    _mm_prefetch(reinterpret_cast<const char*>(data + kPrefetchAheadBytes + off), _MM_HINT_T0);
  }
}

// --- 256-bit helpers -------------------------------------------------------

DORVA_VCLMUL_TARGET inline __m256i wide_fold_constants(const Fold& f) {
  return _mm256_broadcastsi128_si256(fold_constants(f));
}

DORVA_VCLMUL_TARGET inline __m256i wide_load(const byte* p, __m256i mask) {
  return _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), mask);
}

// Both 128-bit halves moved forward by the distance `k` was built for.
DORVA_VCLMUL_TARGET inline __m256i wide_fold(__m256i x, __m256i k) {
  return _mm256_xor_si256(_mm256_clmulepi64_epi128(x, k, 0x11),
                          _mm256_clmulepi64_epi128(x, k, 0x00));
}

}  // namespace

// --- CPU checks ------------------------------------------------------------

bool cpu_can_clmul() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  return (ecx & bit_PCLMUL) != 0 && (ecx & bit_SSSE3) != 0;
}

bool cpu_can_vclmul() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  constexpr unsigned kNeed1 = bit_PCLMUL | bit_SSSE3 | bit_OSXSAVE | bit_AVX;
  if ((ecx & kNeed1) != kNeed1) return false;
  // The OS must save and restore the xmm and ymm register state (XCR0 bits
  // 1 and 2); xgetbv is only valid once OSXSAVE is known to be set.
  unsigned xcr0_lo = 0, xcr0_hi = 0;
  __asm__ volatile("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
  constexpr unsigned kXmmYmmState = 0x6;
  if ((xcr0_lo & kXmmYmmState) != kXmmYmmState) return false;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  return (ebx & bit_AVX2) != 0 && (ecx & bit_VPCLMULQDQ) != 0;
}

// --- Kernels ---------------------------------------------------------------

DORVA_CLMUL_TARGET std::uint16_t clmul_update(std::uint16_t state, const byte* data,
                                              std::size_t size) {
  if (size < kClmulMinBytes) return slicing_update(state, data, size);
  const __m128i mask = reverse_mask();
  __m128i acc;
  if (size >= kStrideBytes) {
    __m128i x[kLanes];
    DORVA_UNROLL_LANES
    for (std::size_t i = 0; i < kLanes; ++i) x[i] = load_block(data + i * kBlockBytes, mask);
    x[0] = _mm_xor_si128(x[0], state_block(state));
    data += kStrideBytes;
    size -= kStrideBytes;
    const __m128i k = fold_constants(kFoldStride);
    while (size >= kStrideBytes) {
      prefetch_ahead<kStrideBytes>(data, size);
      DORVA_UNROLL_LANES
      for (std::size_t i = 0; i < kLanes; ++i) {
        x[i] = _mm_xor_si128(fold(x[i], k), load_block(data + i * kBlockBytes, mask));
      }
      data += kStrideBytes;
      size -= kStrideBytes;
    }
    acc = x[kLanes - 1];
    DORVA_UNROLL_LANES
    for (std::size_t i = 0; i + 1 < kLanes; ++i) {
      acc = _mm_xor_si128(acc, fold(x[i], fold_constants(kMergeLanes[i])));
    }
  } else {
    acc = _mm_xor_si128(load_block(data, mask), state_block(state));
    data += kBlockBytes;
    size -= kBlockBytes;
  }
  return finish(acc, data, size);
}

DORVA_VCLMUL_TARGET std::uint16_t vclmul_update(std::uint16_t state, const byte* data,
                                                std::size_t size) {
  if (size < kVclmulMinBytes) return clmul_update(state, data, size);
  const __m256i mask = _mm256_broadcastsi128_si256(reverse_mask());
  __m256i y[kWideLanes];
  DORVA_UNROLL_LANES
  for (std::size_t i = 0; i < kWideLanes; ++i) y[i] = wide_load(data + i * kWideBlockBytes, mask);
  // The state goes over the first block only: the low half of y[0].
  y[0] = _mm256_xor_si256(y[0], _mm256_zextsi128_si256(state_block(state)));
  data += kWideStrideBytes;
  size -= kWideStrideBytes;
  const __m256i k = wide_fold_constants(kWideFoldStride);
  while (size >= kWideStrideBytes) {
    prefetch_ahead<kWideStrideBytes>(data, size);
    DORVA_UNROLL_LANES
    for (std::size_t i = 0; i < kWideLanes; ++i) {
      y[i] = _mm256_xor_si256(wide_fold(y[i], k), wide_load(data + i * kWideBlockBytes, mask));
    }
    data += kWideStrideBytes;
    size -= kWideStrideBytes;
  }
  __m256i acc = y[kWideLanes - 1];
  DORVA_UNROLL_LANES
  for (std::size_t i = 0; i + 1 < kWideLanes; ++i) {
    acc = _mm256_xor_si256(acc, wide_fold(y[i], wide_fold_constants(kWideMergeLanes[i])));
  }
  const __m256i k1 = wide_fold_constants(kWideFold1);
  while (size >= kWideBlockBytes) {
    acc = _mm256_xor_si256(wide_fold(acc, k1), wide_load(data, mask));
    data += kWideBlockBytes;
    size -= kWideBlockBytes;
  }
  // The low half holds the earlier block: fold it onto the high half.
  __m128i first = _mm256_castsi256_si128(acc);
  __m128i second = _mm256_extracti128_si256(acc, 1);
  __m128i one = _mm_xor_si128(fold(first, fold_constants(kFold1)), second);
  return finish(one, data, size);
}

}  // namespace crc_internal

#endif  // DORVA_CRC_X86_CLMUL
