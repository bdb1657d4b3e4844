// The block table of the recovery files: damage that the CRC-16 lets pass,
// found block by block and rebuilt stripe by stripe, through the real
// binary; the table and the stripe rebuild against a model of their own;
// and a set of recovery files of the older layout, without a table, kept
// as a fixture and still used.
#include <gtest/gtest.h>
#include <xxhash.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "block_table.h"
#include "header.h"
#include "recovery_code.h"
#include "recovery_format.h"
#include "stitch_support.h"
#include "stream.h"

namespace dorva_test {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

// Three bytes XORed with 0x88 0x10 0x80: x^7 times the CRC-16's
// polynomial, which leaves every CRC-16 as it was.
std::string crc_invisible(std::string bytes, size_t at) {
  bytes[at] = static_cast<char>(bytes[at] ^ 0x88);
  bytes[at + 1] = static_cast<char>(bytes[at + 1] ^ 0x10);
  bytes[at + 2] = static_cast<char>(bytes[at + 2] ^ 0x80);
  return bytes;
}

TEST(CrcInvisibleDamage, LeavesTheCrcAsItWas) {
  const std::string data = random_bytes(5000, 3);
  EXPECT_EQ(crc16_bitwise(crc_invisible(data, 1234)), crc16_bitwise(data));
  EXPECT_NE(crc_invisible(data, 1234), data);
}

// What is done to the set: cut file `index` (1 to 3) lost, or harmed with
// an invisible flip at `offset` into its data, or cut short there.
struct Harm {
  int index;
  enum { kLost, kInvisible, kCutShort } what;
  size_t offset = 0;
};

struct BlockCase {
  const char* name;
  std::vector<Harm> harms;
  int status;
  std::string err;  // empty: not compared
};

void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }

// A set of three cut files of 3 MiB data each (the last 2 MiB and 100
// bytes) and two recovery files: stripes of three blocks.
constexpr size_t kFull = 3 * kMiB;
constexpr size_t kSetBytes = 2 * kFull + 2 * kMiB + 100;

std::string blocks_damaged(int index, size_t offset) {
  return line("cut file #" + std::to_string(index) + ": 1 MiB block at " + std::to_string(offset) + " damaged.");
}
std::string rebuilt(int index) { return line("cut file #" + std::to_string(index) + " rebuilt from the recovery files."); }

const BlockCase kBlockCases[] = {
    {"invisible_in_one",
     {{1, Harm::kInvisible, kMiB + 10}},
     0,
     blocks_damaged(1, kMiB) + rebuilt(1) + set_not_whole(1, "sample01.dvp")},
    {"invisible_in_two_in_one_stripe",
     {{1, Harm::kInvisible, 10}, {3, Harm::kInvisible, 500}},
     0,
     blocks_damaged(1, 0) + blocks_damaged(3, 0) + rebuilt(1) + rebuilt(3) + set_not_whole(2, "sample01.dvp")},
    {"three_damaged_in_three_stripes",
     {{1, Harm::kInvisible, 5}, {2, Harm::kInvisible, kMiB + 5}, {3, Harm::kInvisible, 2 * kMiB + 5}},
     0,
     blocks_damaged(1, 0) + blocks_damaged(2, kMiB) + line("cut file #3: 100-byte block at 2097152 damaged.") +
         rebuilt(1) + rebuilt(2) + rebuilt(3) + set_not_whole(3, "sample01.dvp")},
    {"a_lost_one_and_two_damaged_in_other_stripes",
     {{2, Harm::kLost}, {1, Harm::kInvisible, 7}, {3, Harm::kInvisible, kMiB + 7}},
     0,
     skipped(2) + blocks_damaged(1, 0) + line("cut file #3: 1 MiB block at 1048576 damaged.") + rebuilt(1) +
         rebuilt(2) + rebuilt(3) + set_not_whole(3, "sample01.dvp")},
    // A cut file cut short keeps its whole blocks before the cut.
    {"one_cut_short_and_one_damaged_after_the_cut",
     {{2, Harm::kCutShort, kMiB + 1000}, {1, Harm::kInvisible, 2 * kMiB + 3}},
     0,
     ""},
    {"three_damaged_in_one_stripe",
     {{1, Harm::kInvisible, 20}, {2, Harm::kInvisible, 30}, {3, Harm::kInvisible, 40}},
     9,
     blocks_damaged(1, 0) + blocks_damaged(2, 0) + blocks_damaged(3, 0) +
         line("the 1 MiB blocks at 0 of cut files #1, #2 and #3 cannot be rebuilt: that needs 3 good recovery "
              "blocks there, and 2 were found.") +
         failed_checks("Sample.Data")},
};

class BlockDamage : public ::testing::TestWithParam<BlockCase> {};

TEST_P(BlockDamage, IsFoundAndRebuiltByTheStripe) {
  const BlockCase& c = GetParam();
  Scratch dir;
  const std::string data = random_bytes(kSetBytes, 41);
  ASSERT_EQ(chop(dir, data, {"-c3073", "-r2"}), 3);
  for (const Harm& h : c.harms) {
    const std::string name = "sample0" + std::to_string(h.index) + ".dvp";
    if (h.what == Harm::kLost) {
      std::remove(dir.at(name).c_str());
    } else if (h.what == Harm::kCutShort) {
      dir.write(name, dir.read(name).substr(0, 1024 + h.offset));
    } else {
      dir.write(name, crc_invisible(dir.read(name), 1024 + h.offset));
    }
  }
  const auto before = snapshot(dir.path());
  Result r = run_dorva(dir, {"sample01.dvp"});
  EXPECT_EQ(r.status, c.status) << r.err;
  if (!c.err.empty()) {
    EXPECT_EQ(r.err, c.err);
  }
  if (c.status == 0) {
    EXPECT_TRUE(dir.read("Sample.Data") == data) << "the rebuild is not the input";
  } else {
    EXPECT_FALSE(dir.exists("Sample.Data") && dir.read("Sample.Data") == data);
  }
  auto after = snapshot(dir.path());
  after.erase("Sample.Data");
  EXPECT_TRUE(after == before) << "a member or recovery file changed";
}

INSTANTIATE_TEST_SUITE_P(Sets, BlockDamage, ::testing::ValuesIn(kBlockCases),
                         [](const ::testing::TestParamInfo<BlockCase>& row) { return std::string(row.param.name); });

TEST(BlockDamage, IntoDevNullIsFoundTooAndBeyondItsRecoveryFileNotWhole) {
  // Into /dev/null the check is the same: the set is whole only after the
  // rebuild, which is said.
  Scratch dir;
  const std::string data = random_bytes(kSetBytes, 42);
  ASSERT_EQ(chop(dir, data, {"-c3073", "-r1"}), 3);
  dir.write("sample02.dvp", crc_invisible(dir.read("sample02.dvp"), 1024 + 99));
  Result r = run_dorva(dir, {"-t/dev/null", "sample01.dvp"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, blocks_damaged(2, 0) + rebuilt(2) + set_not_whole(1, "sample01.dvp"));
  // The recovery file damaged in the same stripe too: beyond it.
  dir.write("sample01.dvr", crc_invisible(dir.read("sample01.dvr"), 1024 + 50));
  r = run_dorva(dir, {"-t/dev/null", "sample01.dvp"});
  EXPECT_EQ(r.status, 9);
}

TEST(BlockDamage, OnStandardOutputIsToldAndNotCalledWhole) {
  // Standard output takes the data in order: no rebuild can go there, but
  // the damage is seen as the data go by, and the stitch fails.
  Scratch dir;
  const std::string data = random_bytes(kSetBytes, 45);
  ASSERT_EQ(chop(dir, data, {"-c3073", "-r2"}), 3);
  dir.write("sample03.dvp", crc_invisible(dir.read("sample03.dvp"), 1024 + kMiB + 1));
  Result r = run_dorva(dir, {"-t-", "sample01.dvp"});
  EXPECT_EQ(r.status, 9);
  EXPECT_EQ(r.err, blocks_damaged(3, kMiB) +
                       line("the recovery files cannot rebuild the set into standard output, which takes its data in "
                            "order: stitch it to a file with -t.") +
                       failed_checks("/dev/stdout"))
      << r.err;
}

TEST(BlockDamage, ARecoveryFileCutShortGivesTheBlocksItHolds) {
  // Cut file 1 lost, cut file 2 cut short, recovery file 2 cut short right
  // after its header: the other two recovery files rebuild both.
  Scratch dir;
  const std::string data = random_bytes(2027, 44);
  ASSERT_EQ(chop(dir, data, {"-c2", "-r3"}), 2);
  std::remove(dir.at("sample01.dvp").c_str());
  dir.write("sample02.dvp", dir.read("sample02.dvp").substr(0, 1024 + 116));
  dir.write("sample02.dvr", dir.read("sample02.dvr").substr(0, 1025));
  Result r = run_dorva(dir, {"sample02.dvp"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(dir.read("Sample.Data") == data);
  EXPECT_NE(r.err.find("recovery file ./sample02.dvr: 1024-byte block at 0 damaged."), std::string::npos) << r.err;
}

// The set tools judge every block by the table too: a set whose damage the
// CRC-16 missed checks as repairable and is repaired to the chop's bytes,
// also with more damaged cut files than recovery files where no stripe has
// more damaged blocks than they; beyond that, nothing is changed.
TEST(BlockDamage, CheckAndRepairJudgeEveryBlock) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, size_t>> flips;  // cut file, offset into its data
    int check, repair;
  };
  const Case cases[] = {
      {"one cut file", {{2, kMiB + 77}}, 5, 0},
      {"three cut files in three stripes", {{1, 5}, {2, kMiB + 5}, {3, 2 * kMiB + 5}}, 5, 0},
      {"three cut files in one stripe", {{1, 5}, {2, 6}, {3, 7}}, 9, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch dir;
    ASSERT_EQ(chop(dir, random_bytes(kSetBytes, 43), {"-c3073", "-r2"}), 3);
    const auto chopped = dir.contents();
    for (const auto& [index, offset] : c.flips) {
      const std::string name = "sample0" + std::to_string(index) + ".dvp";
      dir.write(name, crc_invisible(dir.read(name), 1024 + offset));
    }
    const auto harmed = dir.contents();
    Result r = run_dorva(dir, {"--check", "sample01.dvp"});
    EXPECT_EQ(r.status, c.check) << r.err;
    EXPECT_NE(r.err.find("does not match the block table of its recovery files."), std::string::npos) << r.err;
    r = run_dorva(dir, {"--repair", "sample01.dvp"});
    EXPECT_EQ(r.status, c.repair) << r.err;
    EXPECT_TRUE(dir.contents() == (c.repair == 0 ? chopped : harmed));
  }
}

// ---------------------------------------------------------------------------
// The older layout.

TEST(OldLayout, RecoveryFilesWithoutATableStillRebuild) {
  // A set chopped with -c2 -r2 by a dorva whose recovery files had no
  // block table: its recovery line has no blocks field.
  const std::filesystem::path fixture = std::filesystem::path(DORVA_FIXTURES) / "old-layout";
  Scratch dir;
  for (const char* name : {"notesb01.dvp", "notesb02.dvp", "notesb03.dvp", "notesb01.dvr", "notesb02.dvr"}) {
    std::filesystem::copy_file(fixture / name, std::filesystem::path(dir.path()) / name);
  }
  std::filesystem::copy_file(fixture / "Notes.Bin", std::filesystem::path(dir.path()) / "original");
  const std::string original = dir.read("original");
  std::remove(dir.at("original").c_str());
  ASSERT_EQ(original.size(), 3000u);
  EXPECT_EQ(dir.read("notesb01.dvr").size(), 2048u) << "a recovery file of the older layout";
  std::optional<RecoveryHeader> h = parse_recovery_header(dir.read("notesb01.dvr").substr(0, 1024));
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->old_layout);

  std::remove(dir.at("notesb01.dvp").c_str());
  std::string damaged = dir.read("notesb03.dvp");
  damaged[1024 + 500] ^= 1;
  dir.write("notesb03.dvp", damaged);
  Result r = run_dorva(dir, {"notesb02.dvp"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, skipped(1, "./notesb01.dvp") + crc_mismatch(3) + rebuilt(1) + rebuilt(3) + set_not_whole(2, "notesb02.dvp"));
  EXPECT_TRUE(dir.read("Notes.Bin") == original);
}

// ---------------------------------------------------------------------------
// The table and the stripe rebuild against a model: sums by XXH3 itself,
// the parity byte by byte from the Cauchy coefficients.

std::uint8_t model_mul(std::uint8_t a, std::uint8_t b) {
  std::uint8_t p = 0;
  while (b != 0) {
    if (b & 1) p ^= a;
    a = static_cast<std::uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1D : 0));
    b >>= 1;
  }
  return p;
}
std::uint8_t model_inverse(std::uint8_t a) {
  for (int b = 1; b < 256; ++b) {
    if (model_mul(a, static_cast<std::uint8_t>(b)) == 1) return static_cast<std::uint8_t>(b);
  }
  return 0;
}

BlockSum model_sum(const std::string& bytes) {
  const XXH128_hash_t h = XXH3_128bits(bytes.data(), bytes.size());
  return BlockSum{h.high64, h.low64};
}

TEST(BlockTableModel, SumsAndTextAreXxh3OfEveryMiB) {
  const std::string file = random_bytes(2 * kMiB + 17, 5);
  // Blocks of the data as they come, in pieces that straddle blocks.
  std::vector<BlockSum> sums(4);
  BlockStream stream;
  stream.start(sums.data(), 0);
  for (size_t at = 0; at < file.size(); at += 700001) {
    const std::string piece = file.substr(at, 700001);
    stream.add(reinterpret_cast<const byte*>(piece.data()), piece.size());
  }
  stream.close(4);
  EXPECT_EQ(sums[0], model_sum(file.substr(0, kMiB)));
  EXPECT_EQ(sums[1], model_sum(file.substr(kMiB, kMiB)));
  EXPECT_EQ(sums[2], model_sum(file.substr(2 * kMiB)));
  EXPECT_EQ(sums[3], model_sum("")) << "a block past the data holds nothing";

  BlockTable t = BlockTable::of(1, 1, 4);
  for (int i = 0; i < 4; ++i) t.cut_file(1)[i] = sums[static_cast<size_t>(i)];
  t.recovery_file(1)[2] = model_sum("x");
  const std::string header(1024, 'h');
  const std::string text = table_text(t, header);
  ASSERT_EQ(text.size(), 16u * 9);
  // Most significant byte first.
  XXH128_canonical_t c;
  XXH128_canonicalFromHash(&c, XXH3_128bits(file.data(), kMiB));
  EXPECT_EQ(text.substr(0, 16), std::string(reinterpret_cast<const char*>(c.digest), 16));
  const std::string guarded = header + text.substr(0, 16 * 8);
  XXH128_canonicalFromHash(&c, XXH3_128bits(guarded.data(), guarded.size()));
  EXPECT_EQ(text.substr(16 * 8), std::string(reinterpret_cast<const char*>(c.digest), 16));
  EXPECT_EQ(parse_table(text, header, 1, 1, 4), t);
  // Any changed byte, or another header, and the table is refused.
  for (size_t at = 0; at < text.size(); at += 7) {
    std::string damaged = text;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x40);
    EXPECT_FALSE(parse_table(damaged, header, 1, 1, 4)) << at;
  }
  EXPECT_FALSE(parse_table(text, std::string(1024, 'H'), 1, 1, 4));
  EXPECT_FALSE(parse_table(text, header, 1, 1, 3));
  EXPECT_FALSE(parse_table(text.substr(1), header, 1, 1, 4));
}

// A set in memory with its parity and table made by the model.
struct ModelStripes {
  int k = 0, files = 0;
  std::int64_t full = 0;
  std::vector<std::string> cut_files, parity;
  RecoverySet set;
  BlockTable table;

  ModelStripes(int count, std::int64_t full_bytes, std::int64_t last, int recovery, unsigned seed)
      : k(count), files(recovery), full(full_bytes) {
    std::string all;
    for (int j = 0; j < k; ++j) {
      cut_files.push_back(random_bytes(static_cast<size_t>(j + 1 < k ? full : last), seed + static_cast<unsigned>(j)));
      all += cut_files.back();
    }
    const size_t shard = static_cast<size_t>(std::min<std::int64_t>(full, static_cast<std::int64_t>(all.size())));
    for (int r = 0; r < files; ++r) {
      std::string p(shard, '\0');
      for (int j = 0; j < k; ++j) {
        const std::uint8_t c = model_inverse(static_cast<std::uint8_t>((99 + r) ^ j));
        const std::string& d = cut_files[static_cast<size_t>(j)];
        for (size_t i = 0; i < d.size(); ++i) p[i] = static_cast<char>(p[i] ^ model_mul(c, static_cast<std::uint8_t>(d[i])));
      }
      parity.push_back(p);
    }
    set = {k, full, static_cast<std::int64_t>(all.size()), crc16_bitwise(all)};
    const std::int64_t blocks = (static_cast<std::int64_t>(shard) + static_cast<std::int64_t>(kMiB) - 1) / static_cast<std::int64_t>(kMiB);
    table = BlockTable::of(k, files, blocks);
    for (int f = 0; f < k + files; ++f) {
      const std::string& d = f < k ? cut_files[static_cast<size_t>(f)] : parity[static_cast<size_t>(f - k)];
      for (std::int64_t b = 0; b < blocks; ++b) {
        const size_t at = static_cast<size_t>(b) * kMiB;
        table.cut_file(f + 1)[b] = model_sum(at < d.size() ? d.substr(at, kMiB) : "");
      }
    }
  }
};

// A recovery file forged with its table: its parity made from other data
// for the lost last cut file, and its table recording that data's sums, so
// that a rebuild by its table alone gives those data, every block checked.
// The set's CRC, which the recovery line records as the cut files do, does
// not come out: the other recovery file's table is tried and rebuilds the
// set.
TEST(ForgedTable, TheCrcsStillJudgeTheRebuild) {
  Scratch dir;
  const std::string data = random_bytes(5000, 46);
  ASSERT_EQ(chop(dir, data, {"-c2", "-r2"}), 5);
  std::remove(dir.at("sample05.dvp").c_str());
  // The forger's set: cut file 5 with other bytes.
  std::vector<std::string> cuts;
  for (int j = 1; j <= 4; ++j) cuts.push_back(dir.read("sample0" + std::to_string(j) + ".dvp").substr(1024));
  std::string fake = data.substr(4096);
  for (char& c : fake) c = static_cast<char>(c ^ 0x5A);
  cuts.push_back(fake);
  std::string parity(1024, '\0');
  for (int j = 0; j < 5; ++j) {
    const std::uint8_t c = model_inverse(static_cast<std::uint8_t>(99 ^ j));
    for (size_t i = 0; i < cuts[static_cast<size_t>(j)].size(); ++i) {
      parity[i] = static_cast<char>(parity[i] ^ model_mul(c, static_cast<std::uint8_t>(cuts[static_cast<size_t>(j)][i])));
    }
  }
  const std::string genuine = dir.read("sample01.dvr");
  std::optional<RecoveryHeader> h = parse_recovery_header(genuine.substr(0, 1024));
  ASSERT_TRUE(h);
  h->crc = crc16_bitwise(parity);
  const std::string header = *recovery_header_block(*h);
  std::optional<BlockTable> table = parse_table(genuine.substr(1024 + 1024), genuine.substr(0, 1024), 5, 2, 1);
  ASSERT_TRUE(table);
  table->cut_file(5)[0] = model_sum(fake);
  table->recovery_file(1)[0] = model_sum(parity);
  dir.write("sample01.dvr", header + parity + table_text(*table, header));

  Result r = run_dorva(dir, {"sample01.dvp"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(dir.read("Sample.Data") == data) << "the forged data were taken";
}

TEST(StripeRebuildModel, RebuildsEveryStripeWithinItsGoodBlocks) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, std::int64_t>> damaged;  // cut file, block ("-1": the whole file lost)
    std::vector<std::pair<int, std::int64_t>> recovery_damaged;  // recovery file, block
    bool whole;
    std::vector<std::int64_t> lost_blocks;  // the stripes beyond repair
  };
  const Case cases[] = {
      {"nothing damaged", {}, {}, true, {}},
      {"one block", {{2, 1}}, {}, true, {}},
      {"two lost files", {{1, -1}, {4, -1}}, {}, true, {}},
      {"a block of each file in other stripes", {{1, 0}, {2, 1}, {3, 2}, {4, 0}}, {}, true, {}},
      {"a lost file and a damaged recovery block elsewhere", {{3, -1}, {1, 2}}, {{1, 0}}, true, {}},
      {"three in one stripe", {{1, 1}, {2, 1}, {4, 1}}, {}, false, {1}},
      {"two and a damaged recovery block in one stripe", {{1, 2}, {2, 2}}, {{2, 2}}, false, {2}},
      {"a lost file and two blocks of one stripe", {{2, -1}, {1, 0}, {3, 0}}, {}, false, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Four cut files of 2.5 MiB (the last 1.5 MiB and 3 bytes), two
    // recovery files: three stripes.
    const ModelStripes m(4, 5 * static_cast<std::int64_t>(kMiB) / 2, static_cast<std::int64_t>(kMiB + kMiB / 2 + 3), 2, 60);
    std::vector<std::string> held = m.cut_files;
    std::vector<std::string> parity = m.parity;
    std::vector<bool> lost(4);
    for (const auto& [j, b] : c.damaged) {
      if (b < 0) {
        lost[static_cast<size_t>(j - 1)] = true;
      } else {
        held[static_cast<size_t>(j - 1)][static_cast<size_t>(b) * kMiB + 9] ^= 0x55;
      }
    }
    for (const auto& [r, b] : c.recovery_damaged) parity[static_cast<size_t>(r - 1)][static_cast<size_t>(b) * kMiB + 3] ^= 1;
    std::vector<StripeCutFile> sources(4);
    std::vector<std::string> out(4);
    Scratch dir;
    std::vector<Stream> targets_open;
    std::vector<ShardTarget> targets;
    const std::vector<std::string> names = {"t1", "t2", "t3", "t4"};
    for (int j = 0; j < 4; ++j) {
      if (!lost[static_cast<size_t>(j)]) {
        sources[static_cast<size_t>(j)].source.memory = reinterpret_cast<const byte*>(held[static_cast<size_t>(j)].data());
        sources[static_cast<size_t>(j)].source.bytes = static_cast<std::int64_t>(held[static_cast<size_t>(j)].size());
        dir.write(names[static_cast<size_t>(j)], held[static_cast<size_t>(j)]);
      }
      targets_open.push_back(Stream::open(dir.at(names[static_cast<size_t>(j)]).c_str(), lost[static_cast<size_t>(j)] ? "wb" : "r+b"));
      targets.push_back({targets_open.back().fd(), 0});
    }
    std::vector<std::pair<int, ShardSource>> recovery;
    for (int r = 0; r < 2; ++r) {
      recovery.emplace_back(r + 1, ShardSource{-1, 0, reinterpret_cast<const byte*>(parity[static_cast<size_t>(r)].data()),
                                               static_cast<std::int64_t>(parity[static_cast<size_t>(r)].size())});
    }
    const StripeResult result = rebuild_stripes(m.set, m.table, sources, recovery, targets, kParityBudget, 2);
    for (Stream& s : targets_open) ASSERT_TRUE(s.close());
    EXPECT_TRUE(result.problem.empty()) << result.problem;
    EXPECT_EQ(result.ok, c.whole);
    std::vector<std::int64_t> lost_blocks;
    for (const auto& l : result.lost) lost_blocks.push_back(l.block);
    EXPECT_EQ(lost_blocks, c.lost_blocks);
    if (!c.whole) continue;
    for (int j = 0; j < 4; ++j) {
      EXPECT_TRUE(dir.read(names[static_cast<size_t>(j)]) == m.cut_files[static_cast<size_t>(j)]) << "cut file " << j + 1;
    }
  }
}

// What the caller knows of the other cut files is taken as known: the CRC
// given for a cut file whose every block is known good comes back as its
// CRC (its blocks' CRCs are not taken again: the value given here is one
// only the caller could know), while one without it, known good or not, has
// its CRC taken from its data, as the rebuilt cut file has.
TEST(StripeRebuildModel, TakesTheCrcsGivenForCutFilesKnownGood) {
  struct Case {
    const char* what;
    std::vector<int> known;  // cut files whose every block is known good
    std::vector<int> given;  // those of them whose CRC is given
  };
  const Case cases[] = {
      {"nothing known", {}, {}},
      {"known good, no CRCs given", {1, 3, 4}, {}},
      {"known good with their CRCs", {1, 3, 4}, {1, 3, 4}},
      {"some of each", {1, 4}, {4}},
  };
  // Four cut files of 2.5 MiB (the last 1.5 MiB and 3 bytes), two recovery
  // files; cut file 2 is lost.
  const ModelStripes m(4, 5 * static_cast<std::int64_t>(kMiB) / 2, static_cast<std::int64_t>(kMiB + kMiB / 2 + 3), 2, 61);
  auto in = [](const std::vector<int>& v, int j) { return std::find(v.begin(), v.end(), j) != v.end(); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<StripeCutFile> sources(4);
    for (int j = 1; j <= 4; ++j) {
      if (j == 2) continue;
      StripeCutFile& s = sources[static_cast<size_t>(j - 1)];
      const std::string& d = m.cut_files[static_cast<size_t>(j - 1)];
      s.source.memory = reinterpret_cast<const byte*>(d.data());
      s.source.bytes = static_cast<std::int64_t>(d.size());
      if (in(c.known, j)) s.known.assign(static_cast<size_t>(m.table.blocks), BlockState::kGood);
      if (in(c.given, j)) s.crc = static_cast<std::uint16_t>(crc16_bitwise(d, 0) ^ 0x5A5A);
    }
    Scratch dir;
    Stream target = Stream::open(dir.at("t2").c_str(), "wb");
    std::vector<ShardTarget> targets(4);
    targets[1] = {target.fd(), 0};
    std::vector<std::pair<int, ShardSource>> recovery;
    for (int r = 0; r < 2; ++r) {
      const std::string& p = m.parity[static_cast<size_t>(r)];
      recovery.emplace_back(r + 1, ShardSource{-1, 0, reinterpret_cast<const byte*>(p.data()), static_cast<std::int64_t>(p.size())});
    }
    const StripeResult result = rebuild_stripes(m.set, m.table, sources, recovery, targets, kParityBudget, 2);
    ASSERT_TRUE(target.close());
    EXPECT_TRUE(result.ok) << result.problem;
    EXPECT_TRUE(dir.read("t2") == m.cut_files[1]);
    for (int j = 1; j <= 4; ++j) {
      const std::uint16_t own = crc16_bitwise(m.cut_files[static_cast<size_t>(j - 1)], 0);
      const std::uint16_t expected = in(c.given, j) ? static_cast<std::uint16_t>(own ^ 0x5A5A) : own;
      EXPECT_EQ(result.crc_from_zero[static_cast<size_t>(j - 1)], std::optional<std::uint16_t>(expected)) << "cut file " << j;
    }
  }
}

}  // namespace
}  // namespace dorva_test
