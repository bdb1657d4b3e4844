// Tests of the CRC-16 routines: the table and reference step against the
// bit-at-a-time model of test_support.h, known check values, and every
// implementation path against the reference for many lengths, alignments,
// starting states and split points.

#include "crc.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "test_support.h"

// Lets GoogleTest show a path by name; found by argument-dependent lookup.
void PrintTo(CrcPath path, std::ostream* os) { *os << crc_path_name(path); }

namespace {

// The bit-at-a-time model, on `size` bytes from `state`.
std::uint16_t bitwise_crc(std::uint16_t state, const byte* data, std::size_t size) {
  return dorva_test::crc16_bitwise({reinterpret_cast<const char*>(data), size}, state);
}

// The reference every faster path must agree with: CRC_ProcessByte per byte.
std::uint16_t reference_crc(std::uint16_t state, const byte* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) CRC_ProcessByte(state, data[i]);
  return state;
}

std::uint16_t crc_with(CrcPath path, std::uint16_t state, const byte* data, std::size_t size) {
  crc_process_block_with(path, state, data, static_cast<std::ptrdiff_t>(size));
  return state;
}

// std::mt19937_64's output sequence is fixed by the standard, unlike the
// standard distributions, so this keeps failures reproducible everywhere.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : engine_(seed) {}
  // Uniform enough in [0, n); n > 0.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(engine_() % n); }
  std::uint16_t state() { return static_cast<std::uint16_t>(engine_()); }
  std::vector<byte> bytes(std::size_t n) {
    std::vector<byte> v(n);
    for (auto& b : v) b = static_cast<byte>(engine_() >> 56);
    return v;
  }

 private:
  std::mt19937_64 engine_;
};

// Places `size` random bytes `offset` bytes into a fresh allocation that ends
// exactly where they end, so a read past the last byte leaves the buffer (and
// AddressSanitizer builds report it). The bytes before `offset` are random
// too, so a read before the start changes the result.
struct PlacedData {
  PlacedData(Rng& rng, std::size_t at, std::size_t size)
      : storage(rng.bytes(at + size)), offset(at) {}
  const byte* data() const { return storage.data() + offset; }
  std::size_t size() const { return storage.size() - offset; }

  std::vector<byte> storage;
  std::size_t offset;
};

const byte* bytes_of(std::string_view s) { return reinterpret_cast<const byte*>(s.data()); }

// States where a mistake in how the state meets the first two bytes shows up
// most plainly, besides the usual 0xFFFF.
constexpr std::uint16_t kEdgeStates[] = {0xFFFF, 0x0000, 0x0001, 0x8000, 0x00FF, 0xFF00, 0x1234};

// The widest stride any path folds per loop turn is 256 bytes; lengths up to
// a few strides plus a tail reach every loop, merge and tail branch.
constexpr std::size_t kEveryLengthLimit = 4 * 256 + 64;
// Random start offsets cover every position within a 64-byte cache line.
constexpr std::size_t kMaxOffset = 64;
// Random lengths run from empty to a few KiB: many turns of every folding
// loop, and every tail length, many times over.
constexpr std::size_t kMaxRandomLength = 5000;
constexpr int kRandomCases = 3000;
// Split tests compute the reference once per case and the path several
// times, so fewer cases give the same coverage of cut points.
constexpr int kSplitCases = 500;
// Large inputs of several MiB, like the program's 1 MiB blocks and more.
constexpr std::size_t kMinLargeLength = 2u << 20;
constexpr std::size_t kMaxLargeLength = 9u << 20;
constexpr int kLargeCases = 3;

// ---------------------------------------------------------------------------
// Table, reference step and fixed values.

TEST(CrcTable, KnownEntries) {
  EXPECT_EQ(crctable[0], 0x0000);
  EXPECT_EQ(crctable[1], 0x1021);
  EXPECT_EQ(crctable[255], 0x1EF0);
}

TEST(CrcTable, EveryEntryMatchesBitwiseComputation) {
  for (unsigned i = 0; i < 256; ++i) {
    byte b = static_cast<byte>(i);
    EXPECT_EQ(crctable[i], bitwise_crc(0, &b, 1)) << "entry " << i;
  }
}

TEST(CrcReference, InitGivesTheCrcOfNoData) {
  std::uint16_t crc = 0x1234;
  CRC_Init(crc);
  EXPECT_EQ(crc, 0xFFFF);
  EXPECT_EQ(CRC_Value(crc), 0xFFFF);
}

TEST(CrcReference, ProcessByteMatchesBitwiseForEveryStateAndByte) {
  for (unsigned s = 0; s <= 0xFFFF; ++s) {
    for (unsigned b = 0; b < 256; ++b) {
      std::uint16_t state = static_cast<std::uint16_t>(s);
      byte data = static_cast<byte>(b);
      CRC_ProcessByte(state, data);
      ASSERT_EQ(state, bitwise_crc(static_cast<std::uint16_t>(s), &data, 1))
          << "state " << s << " byte " << b;
    }
  }
}

TEST(CrcReference, ProcessByteMatchesBitwiseOnRandomData) {
  Rng rng(0x5EED0001);
  for (int c = 0; c < kRandomCases; ++c) {
    std::vector<byte> data = rng.bytes(rng.below(kMaxRandomLength + 1));
    std::uint16_t state = rng.state();
    ASSERT_EQ(reference_crc(state, data.data(), data.size()),
              bitwise_crc(state, data.data(), data.size()))
        << "case " << c;
  }
}

// Values worked out independently of this code, from CRC_Init's state.
struct KnownValue {
  const char* name;
  std::string data;
  std::uint16_t crc;
};

std::string ramp_4099() {
  std::string s(4099, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(((i * 7) + (i >> 8)) & 0xFF);
  return s;
}

const std::vector<KnownValue>& known_values() {
  static const std::vector<KnownValue> values = {
      {"empty", "", 0xFFFF},
      {"check string", "123456789", 0x29B1},
      {"one letter", "A", 0xB915},
      {"1000 zero bytes", std::string(1000, '\0'), 0x05A3},
      {"777 bytes 0xFF", std::string(777, '\xFF'), 0x0024},
      {"4099-byte ramp", ramp_4099(), 0x2B62},
  };
  return values;
}

TEST(CrcKnownValues, ProcessBlockGivesThem) {
  for (const KnownValue& kv : known_values()) {
    std::uint16_t crc;
    CRC_Init(crc);
    CRC_ProcessBlock(crc, bytes_of(kv.data), static_cast<std::ptrdiff_t>(kv.data.size()));
    EXPECT_EQ(CRC_Value(crc), kv.crc) << kv.name;
  }
}

// ---------------------------------------------------------------------------
// Path selection.

TEST(CrcPaths, PortablePathsAreAlwaysAvailable) {
  EXPECT_TRUE(crc_path_available(CrcPath::kBytewise));
  EXPECT_TRUE(crc_path_available(CrcPath::kSlicing));
}

TEST(CrcPaths, SelectedPathIsTheFastestAvailable) {
  CrcPath fastest = CrcPath::kBytewise;
  for (CrcPath p : kAllCrcPaths) {
    if (crc_path_available(p)) fastest = p;
  }
  EXPECT_EQ(crc_selected_path(), fastest);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The library reads cpuid itself; the compiler's own feature detection is an
// independent second opinion, so a wrong bit cannot quietly skip the tests of
// a path this machine could run.
TEST(CrcPaths, AvailabilityAgreesWithCompilerCpuDetection) {
  __builtin_cpu_init();
  bool clmul = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
  bool vclmul = clmul && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("vpclmulqdq");
  EXPECT_EQ(crc_path_available(CrcPath::kClmul), clmul);
  EXPECT_EQ(crc_path_available(CrcPath::kVclmul), vclmul);
}
#endif

TEST(CrcPathsDeathTest, UnavailablePathAborts) {
  bool any_missing = false;
  for (CrcPath p : kAllCrcPaths) {
    if (crc_path_available(p)) continue;
    any_missing = true;
    std::uint16_t crc = 0xFFFF;
    const byte data[1] = {0};
    EXPECT_DEATH(crc_process_block_with(p, crc, data, 1), "") << crc_path_name(p);
  }
  if (!any_missing) GTEST_SKIP() << "every path is available on this machine";
}

// ---------------------------------------------------------------------------
// CRC_ProcessBlock, whichever path it uses.

TEST(CrcProcessBlock, NonPositiveCountsLeaveStateUnchanged) {
  const byte data[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  for (std::ptrdiff_t count : {std::ptrdiff_t{0}, std::ptrdiff_t{-1}, std::ptrdiff_t{-16},
                               std::numeric_limits<std::ptrdiff_t>::min()}) {
    for (std::uint16_t s : kEdgeStates) {
      std::uint16_t crc = s;
      CRC_ProcessBlock(crc, data, count);
      EXPECT_EQ(crc, s) << "count " << count;
    }
  }
}

TEST(CrcProcessBlock, ProcessingAThenBEqualsProcessingAB) {
  Rng rng(0x5EED0002);
  for (int c = 0; c < kSplitCases; ++c) {
    std::vector<byte> data = rng.bytes(rng.below(kMaxRandomLength + 1));
    std::size_t split = rng.below(data.size() + 1);
    std::uint16_t state = rng.state();
    std::uint16_t whole = state;
    CRC_ProcessBlock(whole, data.data(), static_cast<std::ptrdiff_t>(data.size()));
    std::uint16_t a_then_b = state;
    CRC_ProcessBlock(a_then_b, data.data(), static_cast<std::ptrdiff_t>(split));
    CRC_ProcessBlock(a_then_b, data.data() + split,
                     static_cast<std::ptrdiff_t>(data.size() - split));
    ASSERT_EQ(a_then_b, whole) << "case " << c << ": length " << data.size() << " split " << split;
    ASSERT_EQ(whole, reference_crc(state, data.data(), data.size())) << "case " << c;
  }
}

// ---------------------------------------------------------------------------
// Each path on its own, against the reference.

class CrcPathTest : public ::testing::TestWithParam<CrcPath> {
 protected:
  void SetUp() override {
    if (!crc_path_available(GetParam())) {
      GTEST_SKIP() << "the " << crc_path_name(GetParam())
                   << " path is not built in or this CPU lacks the instructions it needs";
    }
  }
  CrcPath path() const { return GetParam(); }

  // Checks one input against the reference; returns false on a mismatch.
  ::testing::AssertionResult agrees(std::uint16_t state, const byte* data, std::size_t size) {
    std::uint16_t got = crc_with(path(), state, data, size);
    std::uint16_t want = reference_crc(state, data, size);
    if (got == want) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << std::hex << "got 0x" << got << ", want 0x" << want
                                         << " (state 0x" << state << std::dec << ", length "
                                         << size << ")";
  }
};

TEST_P(CrcPathTest, GivesKnownValues) {
  for (const KnownValue& kv : known_values()) {
    EXPECT_EQ(crc_with(path(), 0xFFFF, bytes_of(kv.data), kv.data.size()), kv.crc) << kv.name;
  }
}

TEST_P(CrcPathTest, NonPositiveCountsLeaveStateUnchanged) {
  const byte data[16] = {};
  for (std::ptrdiff_t count : {std::ptrdiff_t{0}, std::ptrdiff_t{-1}, std::ptrdiff_t{-16},
                               std::numeric_limits<std::ptrdiff_t>::min()}) {
    std::uint16_t crc = 0x1234;
    crc_process_block_with(path(), crc, data, count);
    EXPECT_EQ(crc, 0x1234) << "count " << count;
  }
}

TEST_P(CrcPathTest, MatchesReferenceForEveryLengthUpToSeveralStrides) {
  Rng rng(0x5EED0003);
  for (std::size_t len = 0; len <= kEveryLengthLimit; ++len) {
    PlacedData in(rng, len % kMaxOffset, len);
    std::uint16_t state = kEdgeStates[len % std::size(kEdgeStates)];
    ASSERT_TRUE(agrees(state, in.data(), in.size())) << "offset " << in.offset;
    ASSERT_TRUE(agrees(rng.state(), in.data(), in.size())) << "offset " << in.offset;
  }
}

TEST_P(CrcPathTest, MatchesReferenceForEveryStartOffset) {
  Rng rng(0x5EED0004);
  for (std::size_t len : {std::size_t{15}, std::size_t{16}, std::size_t{17}, std::size_t{100},
                          std::size_t{255}, std::size_t{256}, std::size_t{513}, std::size_t{1024}}) {
    for (std::size_t offset = 0; offset < kMaxOffset; ++offset) {
      PlacedData in(rng, offset, len);
      ASSERT_TRUE(agrees(rng.state(), in.data(), in.size())) << "offset " << offset;
    }
  }
}

TEST_P(CrcPathTest, MatchesReferenceForRandomBuffers) {
  Rng rng(0x5EED0005);
  for (int c = 0; c < kRandomCases; ++c) {
    PlacedData in(rng, rng.below(kMaxOffset), rng.below(kMaxRandomLength + 1));
    ASSERT_TRUE(agrees(rng.state(), in.data(), in.size()))
        << "case " << c << ", offset " << in.offset;
  }
}

TEST_P(CrcPathTest, MatchesReferenceForLargeBuffers) {
  Rng rng(0x5EED0006);
  for (int c = 0; c < kLargeCases; ++c) {
    std::size_t len = kMinLargeLength + rng.below(kMaxLargeLength - kMinLargeLength);
    PlacedData in(rng, rng.below(kMaxOffset), len);
    ASSERT_TRUE(agrees(rng.state(), in.data(), in.size()))
        << "case " << c << ", offset " << in.offset;
  }
}

TEST_P(CrcPathTest, AnySplitIntoPiecesGivesTheWholeResult) {
  Rng rng(0x5EED0007);
  for (int c = 0; c < kSplitCases; ++c) {
    PlacedData in(rng, rng.below(kMaxOffset), rng.below(kMaxRandomLength + 1));
    std::uint16_t state = rng.state();
    std::uint16_t want = reference_crc(state, in.data(), in.size());
    // Up to five pieces at random cut points; empty pieces included.
    std::uint16_t got = state;
    std::size_t pos = 0;
    std::size_t pieces = 1 + rng.below(5);
    std::string cuts;
    for (std::size_t p = 0; p < pieces; ++p) {
      std::size_t n = p + 1 == pieces ? in.size() - pos : rng.below(in.size() - pos + 1);
      got = crc_with(path(), got, in.data() + pos, n);
      pos += n;
      cuts += std::to_string(pos) + " ";
    }
    ASSERT_EQ(got, want) << "case " << c << ": length " << in.size() << ", cuts after " << cuts;
  }
}

std::string path_test_name(const ::testing::TestParamInfo<CrcPath>& param) {
  return crc_path_name(param.param);
}

INSTANTIATE_TEST_SUITE_P(AllPaths, CrcPathTest, ::testing::ValuesIn(kAllCrcPaths),
                         path_test_name);

}  // namespace
