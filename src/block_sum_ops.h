// The XXH3-128 functions the block sums call, as a table chosen once at run
// time (block_table.cpp): the xxHash library's, or the same code built for
// AVX2 (block_sum_avx2.cpp) where the CPU has it. Both give the same sums.
#pragma once

#include <cstddef>
#include <cstdint>

struct SumParts {
  std::uint64_t high, low;
};

struct SumOps {
  void* (*create)();  // a streaming state, reset; null when there is no memory
  void (*release)(void* state);
  void (*reset)(void* state);
  void (*update)(void* state, const void* data, std::size_t n);
  SumParts (*digest)(const void* state);
  SumParts (*once)(const void* data, std::size_t n);
};

// Defined only where the build has it (x86-64).
extern const SumOps kAvx2SumOps;

// The functions for this CPU, chosen once (block_table.cpp).
const SumOps& chosen_sum_ops();
