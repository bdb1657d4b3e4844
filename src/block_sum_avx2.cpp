// The XXH3-128 code of the block sums built for AVX2 (this file alone is
// compiled with -mavx2), from xxHash's own header, its functions inlined
// here under names of their own. Used only where the CPU has AVX2: the
// library as Debian builds it uses SSE2, half as fast, and the block sums
// run on the stitch's checking thread beside the CRC.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "block_sum_ops.h"

#if !defined(__AVX2__)
#error "this file is compiled with -mavx2"
#endif

namespace {

void* create() { return XXH3_createState(); }
void release(void* s) { XXH3_freeState(static_cast<XXH3_state_t*>(s)); }
void reset(void* s) { XXH3_128bits_reset(static_cast<XXH3_state_t*>(s)); }
void update(void* s, const void* data, std::size_t n) { XXH3_128bits_update(static_cast<XXH3_state_t*>(s), data, n); }
SumParts digest(const void* s) {
  const XXH128_hash_t h = XXH3_128bits_digest(static_cast<const XXH3_state_t*>(s));
  return {h.high64, h.low64};
}
SumParts once(const void* data, std::size_t n) {
  const XXH128_hash_t h = XXH3_128bits(data, n);
  return {h.high64, h.low64};
}

}  // namespace

extern const SumOps kAvx2SumOps = {create, release, reset, update, digest, once};
