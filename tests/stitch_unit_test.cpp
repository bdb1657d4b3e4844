// toread: how much of a cut file's declared data the stitch asks for next.
#include <gtest/gtest.h>

#include <climits>

#include "stitch.h"

namespace {

TEST(Toread, TheRestUpToOneTransferBlock) {
  struct Case {
    int32 size;
    int32 nowsize;
    std::size_t expected;
  };
  constexpr int32 kBlock = static_cast<int32>(kTransferBytes);
  const Case cases[] = {
      {1, 0, 1},
      {1023, 0, 1023},
      {1024, 0, 1024},
      {2048, 1024, 1024},
      {2048, 2047, 1},
      // More than 16 bits' worth stays whole.
      {65536, 0, 65536},
      {70000, 1, 69999},
      {kBlock - 1, 0, kTransferBytes - 1},
      {kBlock, 0, kTransferBytes},
      {kBlock + 1, 0, kTransferBytes},
      {kBlock + 1, 1, kTransferBytes},
      {kBlock + 1, 2, kTransferBytes - 1},
      {INT32_MAX, 0, kTransferBytes},
      {INT32_MAX, INT32_MAX - 5, 5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(toread(c.size, c.nowsize), c.expected) << "size " << c.size << ", copied " << c.nowsize;
  }
}

}  // namespace
