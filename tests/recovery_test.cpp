// Recovery files in process: the coefficients, the parity the encoder
// writes and the data the rebuild gives back, each against a small model of
// GF(2^8) written here bit by bit (so that nothing is compared with the
// erasure-code library's own arithmetic); the recovery header's bytes, its
// strict reader, and the check of a whole recovery file.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <xxhash.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "cutfile_fixture.h"
#include "harness.h"
#include "header.h"
#include "recovery_chop.h"
#include "recovery_code.h"
#include "recovery_format.h"

namespace dorva_test {
namespace {

// GF(2^8) with the polynomial x^8 + x^4 + x^3 + x^2 + 1 (0x11D), shift and
// add.
std::uint8_t model_mul(std::uint8_t a, std::uint8_t b) {
  std::uint8_t p = 0;
  // Bit k of b adds a times x^k, and a is multiplied by x once per turn to keep pace. The loop
  // ends when no bits of b are left, so b = 0 gives 0.
  for (; b != 0; b >>= 1) {
    if (b & 1) p ^= a;
    // Multiplying by x shifts left. If bit 7 was set, the x^8 that falls out is replaced by the
    // rest of the polynomial: 0x80 becomes 0x100 xor 0x1D, which the cast cuts to 0x1D.
    a = static_cast<std::uint8_t>((a & 0x80) ? (a << 1) ^ 0x1D : a << 1);
  }
  return p;
}

// Finds the inverse by trying every nonzero x, which is slow but owes nothing to tables. Zero has
// no inverse and gives 0. The coefficients never ask for it: 99 + r is at least 99 while j stays
// below 99, so their xor is not zero.
std::uint8_t model_inv(std::uint8_t a) {
  for (int x = 1; x < 256; ++x) {
    if (model_mul(a, static_cast<std::uint8_t>(x)) == 1) return static_cast<std::uint8_t>(x);
  }
  return 0;
}

// The Cauchy entry for recovery row r and cut-file column j.
std::uint8_t model_coefficient(int r, int j) { return model_inv(static_cast<std::uint8_t>((99 + r) ^ j)); }

// A set of cut files' data, and the parity the model gives it.
struct ModelSet {
  // Data bytes of each cut file but the last, which may hold fewer. With a single cut file this
  // can exceed all the data there is.
  std::int64_t full = 0;
  std::vector<std::string> cut_files;  // the data of each

  std::int64_t total() const {
    std::int64_t n = 0;
    for (const auto& c : cut_files) n += static_cast<std::int64_t>(c.size());
    return n;
  }
  // The length of each recovery file's data. With two or more cut files it equals full. A single
  // cut file of 1000 bytes with full 4096 gives min(4096, 1000) = 1000, so no parity is kept for
  // bytes that do not exist.
  std::int64_t shard() const { return std::min<std::int64_t>(full, total()); }
  std::string data() const {
    std::string d;
    for (const auto& c : cut_files) d += c;
    return d;
  }
  RecoverySet set() const {
    RecoverySet s;
    s.cut_files = static_cast<int>(cut_files.size());
    s.full_bytes = full;
    s.set_bytes = total();
    // The CRC runs over the cut files' data joined in order, not over each one apart.
    s.set_crc = crc16_bitwise(data());
    return s;
  }
  // Parity for row r, counted from 0, whereas recovery files are numbered from 1: recovery file 1
  // holds parity(0).
  std::string parity(int r) const {
    std::string p(static_cast<size_t>(shard()), '\0');
    for (size_t j = 0; j < cut_files.size(); ++j) {
      std::uint8_t c = model_coefficient(r, static_cast<int>(j));
      // The loop stops at the end of this cut file's own data. A short last cut file therefore
      // counts as if zeros followed it up to the shard's end, since a zero byte adds nothing to
      // the xor.
      for (size_t i = 0; i < cut_files[j].size(); ++i) {
        p[i] = static_cast<char>(p[i] ^ model_mul(c, static_cast<std::uint8_t>(cut_files[j][i])));
      }
    }
    return p;
  }
  // The block table of a set with `files` recovery files, as it follows
  // the recovery file whose header is `header`: XXH3-128 of each MiB of
  // each file's data, most significant byte first, then of the header and
  // the entries.
  std::string table(int files, const std::string& header) const {
    const std::int64_t mib = std::int64_t{1} << 20;
    // Rounds up, so a partial last MiB has its own block and an empty shard has none. A shard of
    // 2621440 bytes (2.5 MiB) gives 3 blocks.
    const std::int64_t blocks = (shard() + mib - 1) / mib;
    std::vector<std::string> all = cut_files;
    for (int r = 0; r < files; ++r) all.push_back(parity(r));
    std::string entries;
    auto put = [&entries](XXH128_hash_t h) {
      XXH128_canonical_t c;
      XXH128_canonicalFromHash(&c, h);
      entries.append(reinterpret_cast<const char*>(c.digest), sizeof c.digest);
    };
    for (const std::string& f : all) {
      for (std::int64_t b = 0; b < blocks; ++b) {
        // A file that ends before block b still gets an entry, the hash of no bytes, so each file
        // has the same number of entries. With a 2.5 MiB shard and a last cut file of 1 MiB, that
        // file's blocks 1 and 2 are such entries. A partial block is hashed at its real length,
        // without padding.
        const std::string piece = b * mib < static_cast<std::int64_t>(f.size()) ? f.substr(static_cast<size_t>(b * mib), static_cast<size_t>(mib)) : "";
        put(XXH3_128bits(piece.data(), piece.size()));
      }
    }
    // The closing hash covers this recovery file's own header, so the tables of two recovery files
    // of one set end differently although their entries are the same. For 3 cut files, 2 recovery
    // files and 3 blocks there are 15 entries and this hash, 16 x 16 = 256 bytes.
    const std::string guarded = header + entries;
    put(XXH3_128bits(guarded.data(), guarded.size()));
    return entries;
  }
};

// A set of `count` cut files of `full` bytes, the last holding `last`.
ModelSet make_set(int count, std::int64_t full, std::int64_t last, unsigned seed) {
  ModelSet s;
  s.full = full;
  for (int j = 0; j < count; ++j) {
    // With a count of 1 the only cut file is also the last and holds `last` bytes. Adding j to the
    // seed gives each cut file a seed of its own, so that swapped columns would not pass unseen.
    s.cut_files.push_back(random_bytes(static_cast<size_t>(j + 1 < count ? full : last), seed + static_cast<unsigned>(j)));
  }
  return s;
}

// A view into the string, not a copy: the string must stay alive and unchanged for as long as the
// pointer is used.
const byte* bytes_of(const std::string& s) { return reinterpret_cast<const byte*>(s.data()); }

TEST(RecoveryCoefficients, AreTheCauchyEntriesOfTheModelField) {
  // Every entry of the 99 x 99 matrix: (x_r + y_j) * C[r][j] = 1.
  for (int r = 0; r < kMaxRecoveryFiles; ++r) {
    for (int j = 0; j < kMaxCutFiles; ++j) {
      ASSERT_EQ(recovery_coefficient(r, j), model_coefficient(r, j)) << "row " << r << " column " << j;
    }
  }
  // Two values worked by hand: 1/(99 xor 0) = 1/0x63 and 1/(99 xor 1) = 1/0x62.
  EXPECT_EQ(model_mul(0x63, recovery_coefficient(0, 0)), 1);
  EXPECT_EQ(model_mul(0x62, recovery_coefficient(0, 1)), 1);
}

class RecoveryFiles : public ::testing::Test {
 protected:
  // Encodes `s` with `files` recovery files under `budget`, its data handed
  // over in pieces of `piece` bytes (in order, or shuffled with `shuffle`),
  // and returns the recovery files' bytes.
  enum class Spill { kNone, kTemporary };
  // The caller states in `spill` what the budget must lead to, and the encoder's own answer is
  // checked against it. The checks here are EXPECT and not ASSERT because a function that returns
  // a value cannot use ASSERT.
  std::vector<std::string> encode(const ModelSet& s, int files, std::size_t budget, Spill spill, std::size_t piece,
                                  bool shuffle = false, int threads = 0) {
    RecoveryEncoder enc(files, s.full, budget);
    enc.use_threads(threads);
    EXPECT_EQ(enc.in_memory(), spill == Spill::kNone);
    std::vector<Stream> outs;
    for (int r = 1; r <= files; ++r) outs.push_back(Stream::open(dir_.at("r" + std::to_string(r)).c_str(), "wb"));
    if (spill == Spill::kTemporary) {
      EXPECT_TRUE(enc.spill_to_temporary(dir_.path()));
    }
    if (!shuffle) {
      // Joining the data lets pieces run across the ends of cut files, which the encoder must then
      // split itself. With full 3072 and pieces of 777 bytes, the fourth covers bytes 2331 to 3107
      // and so reaches into the second cut file.
      const std::string data = s.data();
      for (size_t at = 0; at < data.size(); at += piece) {
        EXPECT_TRUE(enc.append_async(bytes_of(data) + at, std::min(piece, data.size() - at)));
      }
      enc.wait();  // before `data` goes
      EXPECT_EQ(enc.appended(), s.total());
    } else {
      // One call of add: a cut file's number from 1, and a range within that cut file's data.
      // Unlike the joined pieces above, none crosses into the next cut file, and an empty cut file
      // yields none.
      struct Piece {
        int index;
        size_t at, n;
      };
      std::vector<Piece> pieces;
      for (size_t j = 0; j < s.cut_files.size(); ++j) {
        for (size_t at = 0; at < s.cut_files[j].size(); at += piece) {
          pieces.push_back({static_cast<int>(j) + 1, at, std::min(piece, s.cut_files[j].size() - at)});
        }
      }
      // The generator has a fixed seed, so a failing order comes back on the next run with the
      // same standard library. Parity is a sum by xor, so the order of the pieces must not change
      // the result.
      std::shuffle(pieces.begin(), pieces.end(), std::mt19937(7));
      for (const Piece& p : pieces) {
        EXPECT_TRUE(enc.add(p.index, static_cast<std::int64_t>(p.at),
                            bytes_of(s.cut_files[static_cast<size_t>(p.index - 1)]) + p.at, p.n));
      }
    }
    std::vector<std::string> result;
    for (int r = 1; r <= files; ++r) {
      EXPECT_TRUE(enc.write_file(outs[static_cast<size_t>(r - 1)].fd(), r, s.set(), "BIG.DAT"));
      // The stream is closed before the file is read back, so that the read sees the finished
      // file.
      EXPECT_TRUE(outs[static_cast<size_t>(r - 1)].close());
      result.push_back(dir_.read("r" + std::to_string(r)));
    }
    return result;
  }

  // Shared by the cases a test loops over, which use the same names again; each output is opened
  // anew for writing.
  Scratch dir_;
};

TEST_F(RecoveryFiles, ParityIsTheModelsWhereverItIsKept) {
  struct Case {
    const char* what;
    int count;
    std::int64_t full, last;
    int files;
    // The encoder is built from the number of files and full, before any data, so the budget is to
    // be read against their product. Two files of 20480 bytes need 40960, which is over 12288 and
    // must spill.
    std::size_t budget;
    Spill spill;
    std::size_t piece;
    bool shuffle;
    // Has a default so that the rows without coding threads can leave it out.
    int threads = 0;
  };
  const Case cases[] = {
      {"one cut file, shorter than full", 1, 4096, 1000, 2, kParityBudget, Spill::kNone, 1 << 20, false},
      {"one cut file, empty", 1, 4096, 0, 1, kParityBudget, Spill::kNone, 1 << 20, false},
      {"last cut file empty", 3, 2048, 0, 2, kParityBudget, Spill::kNone, 100, false},
      {"five cut files, three recovery files", 5, 3072, 1500, 3, kParityBudget, Spill::kNone, 777, false},
      {"pieces in any order", 5, 3072, 1500, 3, kParityBudget, Spill::kNone, 333, true},
      {"pieces of one byte", 3, 1024, 17, 2, kParityBudget, Spill::kNone, 1, false},
      {"seven recovery files (more than one library pass)", 4, 2048, 2048, 7, kParityBudget, Spill::kNone, 4096, false},
      {"spilled to a temporary file, windows of a page", 4, 20480, 9000, 2, 12288, Spill::kTemporary, 5000, false},
      {"spilled, windows of a page for three", 4, 20480, 9000, 3, 16384, Spill::kTemporary, 3000, false},
      {"spilled, pieces in any order", 4, 20480, 9000, 3, 16384, Spill::kTemporary, 2500, true},
      {"spilled, one cut file shorter than full", 1, 65536, 10000, 2, 8192, Spill::kTemporary, 4096, false},
      {"coded on three threads", 5, 30000, 123, 4, kParityBudget, Spill::kNone, 7777, false, 3},
      {"coded on two threads, pieces across cut files", 4, 1024, 1000, 2, kParityBudget, Spill::kNone, 1500, false, 2},
      {"threads unused when spilled", 3, 20480, 100, 2, 8192, Spill::kTemporary, 4096, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ModelSet s = make_set(c.count, c.full, c.last, 11);
    const std::vector<std::string> files = encode(s, c.files, c.budget, c.spill, c.piece, c.shuffle, c.threads);
    for (int r = 0; r < c.files; ++r) {
      const std::string& f = files[static_cast<size_t>(r)];
      // The encoder's files end with the parity. Those of write_recovery_files, in the next test,
      // go on with a block table.
      ASSERT_EQ(f.size(), kHeaderBytes + static_cast<size_t>(s.shard())) << "recovery file " << r + 1;
      // Comparing inside EXPECT_TRUE keeps kilobytes of binary data out of the failure message.
      EXPECT_TRUE(f.substr(kHeaderBytes) == s.parity(r)) << "recovery file " << r + 1;
      std::optional<RecoveryHeader> h = parse_recovery_header(std::string_view(f).substr(0, kHeaderBytes));
      ASSERT_TRUE(h);
      EXPECT_EQ(h->index, r + 1);
      EXPECT_EQ(h->count, c.files);
      EXPECT_EQ(h->size, s.shard());
      EXPECT_EQ(h->crc, crc16_bitwise(s.parity(r)));
      EXPECT_EQ(h->name, "BIG.DAT");
    }
  }
}

// Covers the other way to make recovery files: write_recovery_files reads finished cut files back
// through descriptors and fills all the recovery files in one call. The parity must be the same as
// the encoder's, but the header has the newer layout and a block table follows the data.
TEST_F(RecoveryFiles, WrittenFromTheCutFilesReadAgainAsTheModelSays) {
  struct Case {
    const char* what;
    int count;
    std::int64_t full, last;
    int files, threads;
  };
  const Case cases[] = {
      {"one cut file", 1, 4096, 1000, 2, 0},
      {"an empty set", 1, 4096, 0, 1, 0},
      {"an empty last cut file", 3, 2048, 0, 2, 2},
      {"one thread", 7, 30000, 77, 3, 1},
      {"three threads", 7, 30000, 29999, 5, 3},
      // Blocks of 1 MiB: each thread's run starts at one.
      {"several blocks on three threads", 3, (5 << 20) / 2, 1 << 20, 2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ModelSet s = make_set(c.count, c.full, c.last, 13);
    // The cut files as the chop leaves them: a header, then the data.
    std::vector<ShardSource> sources;
    std::vector<Stream> cut_files;
    for (int j = 0; j < c.count; ++j) {
      // The header is mere filler. If it were read as data, or the offset were ignored, the parity
      // would differ from the model's.
      dir_.write("c" + std::to_string(j), std::string(kHeaderBytes, 'h') + s.cut_files[static_cast<size_t>(j)]);
      // The source below holds just the descriptor, so these streams have to stay open until the
      // recovery files are written.
      cut_files.push_back(Stream::open(dir_.at("c" + std::to_string(j)).c_str(), "rb"));
      sources.push_back({cut_files.back().fd(), static_cast<std::int64_t>(kHeaderBytes), nullptr,
                         static_cast<std::int64_t>(s.cut_files[static_cast<size_t>(j)].size())});
    }
    std::vector<Stream> outs;
    std::vector<int> fds;
    for (int r = 1; r <= c.files; ++r) {
      outs.push_back(Stream::open(dir_.at("r" + std::to_string(r)).c_str(), "wb"));
      fds.push_back(outs.back().fd());
    }
    std::string problem;
    ASSERT_TRUE(write_recovery_files(s.set(), sources, fds, "BIG.DAT", problem, c.threads)) << problem;
    for (int r = 1; r <= c.files; ++r) {
      ASSERT_TRUE(outs[static_cast<size_t>(r - 1)].close());
      const std::string f = dir_.read("r" + std::to_string(r));
      EXPECT_TRUE(f.substr(kHeaderBytes, static_cast<size_t>(s.shard())) == s.parity(r - 1)) << "recovery file " << r;
      // The block table after the data.
      EXPECT_TRUE(f.substr(kHeaderBytes + static_cast<size_t>(s.shard())) == s.table(c.files, f.substr(0, kHeaderBytes)))
          << "recovery file " << r;
      RecoveryHeader h;
      h.index = r;
      h.count = c.files;
      h.size = s.shard();
      h.crc = crc16_bitwise(s.parity(r - 1));
      h.name = "BIG.DAT";
      h.set = s.set();
      // The whole header is compared with one built from the model's values, so a wrong field
      // shows even where the reader would accept it.
      EXPECT_EQ(f.substr(0, kHeaderBytes), *recovery_header_block(h)) << "recovery file " << r;
    }
  }

  // A cut file shorter than the set says is a failure, not zeros.
  const ModelSet s = make_set(2, 4096, 100, 14);
  dir_.write("short", std::string(kHeaderBytes, 'h') + s.cut_files[0].substr(0, 4000));
  dir_.write("last", std::string(kHeaderBytes, 'h') + s.cut_files[1]);
  Stream a = Stream::open(dir_.at("short").c_str(), "rb"), b = Stream::open(dir_.at("last").c_str(), "rb");
  Stream out = Stream::open(dir_.at("r").c_str(), "wb");
  std::string problem;
  // The first source claims 4096 data bytes, but its file holds 4000 after the header. The missing
  // 96 must be reported, because parity made with zeros in their place would describe data that
  // the cut file does not have.
  EXPECT_FALSE(write_recovery_files(s.set(), {{a.fd(), 1024, nullptr, 4096}, {b.fd(), 1024, nullptr, 100}},
                                    {out.fd()}, "x", problem));
  EXPECT_EQ(problem, "cut file #1 ended early");
}

TEST_F(RecoveryFiles, TheEncoderRefusesDataThatDoNotFitItsSet) {
  const ModelSet s = make_set(2, 1024, 10, 3);
  RecoveryEncoder enc(1, 1024);
  // The range would end at 1000 + 100 = 1100, past the 1024 bytes of a full cut file.
  EXPECT_FALSE(enc.add(1, 1000, bytes_of(s.cut_files[0]), 100)) << "beyond a full cut file";
  EXPECT_FALSE(enc.add(100, 0, bytes_of(s.cut_files[0]), 1)) << "cut file 100";
  // The joined string is a temporary that lasts only until this call returns. That suits append,
  // while append_async would need it kept until wait, as encode does.
  EXPECT_TRUE(enc.append(bytes_of(s.data()), static_cast<size_t>(s.total())));
  Stream out = Stream::open(dir_.at("r").c_str(), "wb");
  RecoverySet shorter = s.set();
  // The encoder has taken 1024 + 10 = 1034 bytes, and this set claims 1029.
  shorter.set_bytes -= 5;
  EXPECT_FALSE(enc.write_file(out.fd(), 1, shorter, "x")) << "more data than the set holds";
  EXPECT_FALSE(enc.write_file(out.fd(), 2, s.set(), "x")) << "recovery file 2 of 1";
  // The encoder writes recovery files for disks, of the older layout that
  // fits them: its recovery line is shorter.
  EXPECT_FALSE(enc.write_file(out.fd(), 1, s.set(), std::string(kMaxOldRecoveryStoredName + 1, 'n'))) << "name too long";
  // The longest name that fits is accepted, and the refusals before it have left the encoder able
  // to write.
  EXPECT_TRUE(enc.write_file(out.fd(), 1, s.set(), std::string(kMaxOldRecoveryStoredName, 'n')));
  EXPECT_TRUE(out.close());
}

TEST(RecoveryEncoderMemory, ABudgetTooSmallForTheParityNeedsASpill) {
  EXPECT_TRUE(RecoveryEncoder(2, 32 << 20).in_memory()) << "2 x 32 MiB is the budget";
  // Three times 32 MiB is 96 MiB, over the 64 MiB that the line above just fills. The next line
  // shows that one recovery file alone can also be too large.
  EXPECT_FALSE(RecoveryEncoder(3, 32 << 20).in_memory());
  EXPECT_FALSE(RecoveryEncoder(1, 65 << 20).in_memory());
  // Without a place for it, spilled parity takes no data.
  RecoveryEncoder enc(3, 32 << 20);
  byte b = 1;
  // This encoder needs a spill, and spill_to_temporary has not been called, so even a single byte
  // is refused.
  EXPECT_FALSE(enc.append(&b, 1));
}

// The threads of this process other than those in `before`, by the
// signals each has blocked (the SigBlk mask of /proc).
std::map<std::string, unsigned long long> threads_blocking(const std::set<std::string>& before = {}) {
  std::map<std::string, unsigned long long> masks;
  // Linux lists each thread of the process here as a directory named by its thread id. A thread
  // that ends before its status is opened just gets no entry in the map.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    const std::string tid = entry.path().filename();
    if (before.count(tid) != 0) continue;
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);) {
      // The mask follows the seven characters of the label as hexadecimal digits; stoull skips the
      // white space between them.
      if (line.rfind("SigBlk:", 0) == 0) masks[tid] = std::stoull(line.substr(7), nullptr, 16);
    }
  }
  return masks;
}

TEST(RecoveryEncoderThreads, StartWithTheCleanupSignalsBlocked) {
  std::set<std::string> before;
  // Threads that run already, the test's own among them, are noted first, so that only those
  // started by use_threads are judged.
  for (const auto& [tid, mask] : threads_blocking()) before.insert(tid);
  RecoveryEncoder enc(3, 1 << 20);
  enc.use_threads(3);
  // Read as soon as use_threads returns. A new thread inherits its creator's mask, so signals
  // blocked before its creation are blocked from its first instruction, whereas a thread that
  // blocked them itself could still be caught here without them.
  const std::map<std::string, unsigned long long> coders = threads_blocking(before);
  ASSERT_FALSE(coders.empty()) << "no coding thread started";
  for (const auto& [tid, mask] : coders) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
      // Signal n is bit n - 1 of the mask: SIGINT, 2, is bit 1 and SIGTERM, 15, is bit 14.
      EXPECT_TRUE(mask >> (sig - 1) & 1) << "thread " << tid << " takes signal " << sig;
    }
  }
}

TEST(RecoveryHeaderFormat, TheWriterLaysOutEveryByte) {
  RecoveryHeader h;
  h.index = 2;
  h.count = 3;
  h.size = 1000;
  h.crc = 0x1A2;
  h.name = "BIG.DAT";
  // Three cut files of at most 1000 bytes hold 2500 in all, so the shard is 1000 bytes, the same
  // as h.size. Any other size would be refused.
  h.set = {3, 1000, 2500, 0xF};
  struct Layout {
    bool old_layout;
    std::string line;  // up to the header CRC's digits
  };
  const Layout layouts[] = {
      {false, "recovery: 03 cut files, full 0000001000 bytes, set 000000002500 bytes, set crc 0x000F, blocks of 1024 K, "
              "header crc 0x"},
      {true, "recovery: 03 cut files, full 0000001000 bytes, set 000000002500 bytes, set crc 0x000F, header crc 0x"},
  };
  std::optional<std::string> block;
  for (const Layout& l : layouts) {
    h.old_layout = l.old_layout;
    // The parity's CRC is written without leading zeros, as 0x1A2, while the set's CRC in the
    // recovery line is padded to four digits, as 0x000F.
    std::string text = kMagic + "02\n03\n0000001000\n0x1A2\nBIG.DAT\n" + l.line;
    // The header's own CRC covers everything before its digits.
    char digits[8];
    std::snprintf(digits, sizeof digits, "%04X", static_cast<unsigned>(crc16_bitwise(text)));
    text += digits + std::string("\n\n\n\x1a");
    // Newlines fill the header up to byte 1022, and a second 0x1A is byte 1023, which makes 1024
    // bytes in all.
    text.resize(1023, '\n');
    text += '\x1a';
    block = recovery_header_block(h);
    ASSERT_TRUE(block);
    EXPECT_EQ(*block, text);
    // The fields of the line have fixed widths, so its length depends on the layout alone and a
    // header CRC of 0 serves to measure it.
    EXPECT_EQ(recovery_line(h.set, 0, l.old_layout).size(), l.old_layout ? kOldRecoveryLineBytes : kRecoveryLineBytes);
    EXPECT_EQ(parse_recovery_header(*block)->old_layout, l.old_layout);
  }

  // Whatever a recovery header records, the line array of the cut-file
  // reader sees a valid header with the recovery line after the name.
  dorva_test::Scratch dir;
  // After the loop, block holds the header of the last layout tried, the older one.
  dir.write("h", *block);
  Stream in = Stream::open(dir.at("h").c_str(), "rb");
  std::optional<HeaderLines> lines = dorva_load_header(in);
  ASSERT_TRUE(lines);
  EXPECT_EQ((*lines)[kNameLine], "BIG.DAT");
  EXPECT_TRUE(is_recovery_line((*lines)[kNameLine + 1]));
  EXPECT_EQ(parse_recovery_line((*lines)[kNameLine + 1])->set_bytes, 2500);
}

TEST(RecoveryHeaderFormat, WhatCannotBeWrittenIsRefused) {
  RecoveryHeader good;
  good.index = 1;
  good.count = 1;
  good.size = 1024;
  good.crc = 0;
  good.name = "x";
  // A possible set: two cut files of 1024 bytes can hold from 1024 bytes, with the last one empty,
  // to 2048. The cases below step just outside, with 2049 and 1023.
  good.set = {2, 1024, 2000, 0};
  ASSERT_TRUE(recovery_header_block(good));
  struct Case {
    const char* what;
    void (*change)(RecoveryHeader&);
  };
  const Case cases[] = {
      {"index 0", [](RecoveryHeader& h) { h.index = 0; }},
      {"index above the count", [](RecoveryHeader& h) { h.index = 2; }},
      {"count 100", [](RecoveryHeader& h) { h.index = h.count = 100; }},
      {"size other than the shard's", [](RecoveryHeader& h) { h.size = 1000; }},
      {"empty name", [](RecoveryHeader& h) { h.name.clear(); }},
      {"name with a newline", [](RecoveryHeader& h) { h.name = "a\nb"; }},
      {"name too long", [](RecoveryHeader& h) { h.name.assign(kMaxRecoveryStoredName + 1, 'n'); }},
      {"no cut files", [](RecoveryHeader& h) { h.set.cut_files = 0; }},
      {"100 cut files", [](RecoveryHeader& h) { h.set.cut_files = 100; }},
      {"a set larger than its cut files", [](RecoveryHeader& h) { h.set.set_bytes = 2049; }},
      {"a set smaller than its full cut files", [](RecoveryHeader& h) { h.set.set_bytes = 1023; }},
      {"an empty full cut file", [](RecoveryHeader& h) { h.set.full_bytes = 0; }},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh copy of the valid header, so changes do not add up from one
    // case to the next.
    RecoveryHeader h = good;
    c.change(h);
    EXPECT_FALSE(recovery_header_block(h)) << c.what;
  }
  RecoveryHeader longest = good;
  longest.name.assign(kMaxRecoveryStoredName, 'n');
  // The CRC is written without padding, so four digits take the most room. Together with the
  // longest name this fills the header as far as it can be filled.
  longest.crc = 0xFFFF;
  EXPECT_TRUE(recovery_header_block(longest)) << "the longest name with the longest CRC";
}

TEST(RecoveryHeaderFormat, TheReaderRefusesEveryChangedByte) {
  RecoveryHeader h;
  h.index = 1;
  h.count = 2;
  h.size = 4096;
  h.crc = 0xBEEF;
  h.name = "notes.txt";
  // Seven cut files of 4096 bytes, the last one partly filled: 25000 lies between 6 x 4096 = 24576
  // and 7 x 4096 = 28672.
  h.set = {7, 4096, 25000, 0x1234};
  const std::string block = *recovery_header_block(h);
  std::optional<RecoveryHeader> back = parse_recovery_header(block);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->index, 1);
  EXPECT_EQ(back->count, 2);
  EXPECT_EQ(back->size, 4096);
  EXPECT_EQ(back->crc, 0xBEEF);
  EXPECT_EQ(back->name, "notes.txt");
  EXPECT_EQ(back->set.cut_files, 7);
  EXPECT_EQ(back->set.full_bytes, 4096);
  EXPECT_EQ(back->set.set_bytes, 25000);
  EXPECT_EQ(back->set.set_crc, 0x1234);

  // A changed byte anywhere in the header, the padding included, is seen,
  // also where the field still reads as a value.
  for (size_t at = 0; at < block.size(); ++at) {
    // The three bits do different harm: 0x01 turns the digit 4 into 5, which still reads as a
    // number, 0x20 turns n into N, and 0x80 takes a character out of ASCII. Only the header's own
    // CRC can catch a changed value that is still possible.
    for (unsigned flip : {0x01u, 0x20u, 0x80u}) {
      std::string damaged = block;
      damaged[at] = static_cast<char>(damaged[at] ^ flip);
      std::string why;
      EXPECT_FALSE(parse_recovery_header(damaged, &why)) << "byte " << at << " xor " << flip;
      EXPECT_FALSE(why.empty());
    }
  }
  std::string why;
  EXPECT_FALSE(parse_recovery_header(block.substr(0, 1023), &why));
  EXPECT_EQ(why, "it is shorter than a header");
  // A cut file's header is no recovery header.
  EXPECT_FALSE(parse_recovery_header(header_block("01", "02", "0000004096", "0x1234", "notes.txt"), &why));
  // The magic is right here and only the recovery line is absent, so the reason differs from that
  // for a file which is not of this format at all.
  EXPECT_EQ(why, "it is not a recovery file");
}

TEST(RecoveryLine, OnlyTheExactTextOfAPossibleSetIsRead) {
  // The line of either layout: with the table's block size, and without.
  for (const bool old_layout : {false, true}) {
    const std::string good =
        old_layout ? "recovery: 12 cut files, full 0001454080 bytes, set 000017448960 bytes, set crc 0x1A2B, header crc 0x09AF"
                   : "recovery: 12 cut files, full 0001454080 bytes, set 000017448960 bytes, set crc 0x1A2B, blocks of "
                     "1024 K, header crc 0x09AF";
    std::uint16_t header_crc = 0;
    // Starts as the opposite of the expected answer, so the check below fails if the parser leaves
    // it untouched.
    bool old = !old_layout;
    std::optional<RecoverySet> set = parse_recovery_line(good, &header_crc, &old);
    ASSERT_TRUE(set);
    EXPECT_EQ(old, old_layout);
    EXPECT_EQ(set->cut_files, 12);
    EXPECT_EQ(set->full_bytes, 1454080);
    EXPECT_EQ(set->set_bytes, 17448960);
    EXPECT_EQ(set->set_crc, 0x1A2B);
    EXPECT_EQ(header_crc, 0x09AF);
    // Writing the parsed values again must give the same text, padding and letter case included.
    EXPECT_EQ(recovery_line(*set, header_crc, old_layout), good);
  }
  // Besides broken text, some lines are well formed but describe no possible set. Twelve cut files
  // of 1454080 bytes hold at most 17448960, so 17448961 is too many; eleven full ones hold
  // 15994880, so 15994879 is too few. A full size of 2147483648 is one above the largest signed
  // 32-bit value.
  const char* bad[] = {
      "recovery: 12 cut files, full 0001454080 bytes, set 000017448960 bytes, set crc 0x1A2B, blocks of 0512 K, header crc 0x09AF",
      "recovery: 12 cut files, full 0001454080 bytes, set 000017448960 bytes, set crc 0x1A2B, blocks of 1024 k, header crc 0x09AF",
      "recovery: 12 cut files, full 0001454080 bytes, set 000017448960 bytes, set crc 0x1A2B, blocks of 102A K, header crc 0x09AF",
      "recovery: 12 cut files, full 0001454080 bytes, set 000017448960 bytes, set crc 0x1A2B, blocks of 1024 K header crc 0x09AF",
      "",
      "recovery:",
      "recovery: 12 cut files, full 0001454080 bytes, set 000017448960 bytes, set crc 0x1a2b, header crc 0x09AF",
      "recovery: 12 cut files, full 0001454080 bytes, set 000017448960 bytes, set crc 0x1A2B, header crc 0x09af",
      "recovery: 12 cut files, full 0001454080 bytes, set 000017448960 bytes, set crc 0x1A2B, header crc 0x09AF ",
      "recovery: 12 cut files, full 0001454080 bytes, set 000017448960 bytes, set crc 0x1A2B",
      "recovery: 12 cut files, full 1454080 bytes, set 000017448960 bytes, set crc 0x1A2B, header crc 0x09AF",
      "recovery: 1x cut files, full 0001454080 bytes, set 000017448960 bytes, set crc 0x1A2B, header crc 0x09AF",
      "recovery: 00 cut files, full 0001454080 bytes, set 000000000000 bytes, set crc 0x1A2B, header crc 0x09AF",
      "recovery: 12 cut files, full 0000000000 bytes, set 000000000000 bytes, set crc 0x1A2B, header crc 0x09AF",
      "recovery: 12 cut files, full 0001454080 bytes, set 000017448961 bytes, set crc 0x1A2B, header crc 0x09AF",
      "recovery: 12 cut files, full 0001454080 bytes, set 000015994879 bytes, set crc 0x1A2B, header crc 0x09AF",
      "recovery: 01 cut files, full 2147483648 bytes, set 000000000001 bytes, set crc 0x1A2B, header crc 0x09AF",
      "recovery: 12 cut files; full 0001454080 bytes, set 000017448960 bytes, set crc 0x1A2B, header crc 0x09AF",
  };
  for (const char* line : bad) EXPECT_FALSE(parse_recovery_line(line)) << line;
  // This test looks at the beginning of the line alone, in exact case. A line can pass it and
  // still be refused by parse_recovery_line, which lets a damaged recovery header be told from a
  // cut file's header.
  EXPECT_TRUE(is_recovery_line("recovery: anything"));
  EXPECT_FALSE(is_recovery_line(""));
  EXPECT_FALSE(is_recovery_line("Recovery: "));
}

TEST_F(RecoveryFiles, TheCheckRefusesDamagedRecoveryFiles) {
  const ModelSet s = make_set(3, 5000, 1234, 5);
  const std::string good = encode(s, 1, kParityBudget, Spill::kNone, 4096)[0];
  struct Case {
    const char* what;
    std::string bytes;
    std::string problem;  // empty: accepted
  };
  std::string flipped_data = good;
  // Lands in the middle of the 5000 data bytes, so the header stays intact and only the CRC of the
  // data can show the change.
  flipped_data[kHeaderBytes + 2500] ^= 0x10;
  std::string flipped_name = good;
  flipped_name[good.find("BIG.DAT")] = 'b';
  const Case cases[] = {
      {"whole", good, ""},
      {"trailing bytes are not its data", good + "more", ""},
      {"one data byte changed", flipped_data, "its data do not match its CRC"},
      {"one byte short", good.substr(0, good.size() - 1), "it ends after 4999 of its 5000 data bytes"},
      {"only a header", good.substr(0, kHeaderBytes), "it ends after 0 of its 5000 data bytes"},
      {"part of a header", good.substr(0, 100), "it is shorter than a header"},
      {"empty", "", "it is shorter than a header"},
      {"the stored name changed", flipped_name, "its header is damaged"},
      {"a cut file", header_block("01", "03", "0000005000", "0x0", "BIG.DAT") + s.cut_files[0],
       "it is not a recovery file"},
      {"not a dorva file at all", std::string(2000, 'x'), "it does not begin with the header magic"},
  };
  for (const Case& c : cases) {
    dir_.write("check", c.bytes);
    Stream in = Stream::open(dir_.at("check").c_str(), "rb");
    RecoveryFileCheck check = check_recovery_file(in.fd());
    EXPECT_EQ(check.problem, c.problem) << c.what;
    // The header is given back only for a file that passed the whole check, so a caller that finds
    // one need not look at the problem as well.
    EXPECT_EQ(check.header.has_value(), c.problem.empty()) << c.what;
  }

  // The sink sees every data byte once, in order.
  dir_.write("check", good);
  Stream in = Stream::open(dir_.at("check").c_str(), "rb");
  std::string seen;
  // The lambda captures nothing and so can serve as a plain function pointer; the string to fill
  // reaches it through the context.
  auto sink = [](void* context, std::int64_t offset, const byte* data, std::size_t n) {
    auto* text = static_cast<std::string*>(context);
    // An offset equal to the bytes gathered so far rules out gaps, repeats and pieces out of
    // order.
    EXPECT_EQ(static_cast<size_t>(offset), text->size());
    text->append(reinterpret_cast<const char*>(data), n);
    return true;
  };
  EXPECT_TRUE(check_recovery_file(in.fd(), sink, &seen).header);
  EXPECT_TRUE(seen == good.substr(kHeaderBytes));
}

// Rebuilds `s` with the cut files in `lost` (numbers from 1) missing, from
// model parity for the recovery files `use` (numbers from 1), within
// `budget`; compares every rebuilt byte and every CRC.
void expect_rebuilt(const ModelSet& s, const std::vector<int>& lost, const std::vector<int>& use, std::size_t budget,
                    int threads = 0) {
  std::vector<std::string> parity;
  // All the parity is in place before pointers into it are taken below. Growing the vector later
  // could move the strings and leave those pointers dangling.
  for (int r : use) parity.push_back(s.parity(r - 1));
  std::vector<ShardSource> sources(s.cut_files.size());
  std::vector<ShardTarget> targets(s.cut_files.size());
  std::vector<std::string> out(s.cut_files.size());
  Scratch dir;
  std::vector<Stream> written;
  for (size_t j = 0; j < s.cut_files.size(); ++j) {
    if (std::find(lost.begin(), lost.end(), static_cast<int>(j) + 1) != lost.end()) {
      // The seven marker bytes stand for what precedes the data in a real output. The target's
      // offset is 7, and r+b opens the file without emptying it, so the last comparison shows that
      // the rebuild writes from there and leaves the marker alone.
      dir.write("out" + std::to_string(j), std::string(7, '?'));
      written.push_back(Stream::open(dir.at("out" + std::to_string(j)).c_str(), "r+b"));
      targets[j] = {written.back().fd(), 7};
      continue;
    }
    // A surviving cut file is read from memory. A lost one keeps its default source, which is how
    // the rebuild knows that it is missing.
    sources[j].memory = bytes_of(s.cut_files[j]);
    sources[j].bytes = static_cast<std::int64_t>(s.cut_files[j].size());
    // An empty stream keeps written[j] in step with cut file j.
    written.emplace_back();
  }
  std::vector<std::pair<int, ShardSource>> recovery;
  for (size_t i = 0; i < use.size(); ++i) {
    // Half of them from a file, as a stitch reads them.
    ShardSource src;
    if (i % 2 == 0) {
      src.memory = bytes_of(parity[i]);
    } else {
      dir.write("p" + std::to_string(i), std::string(kHeaderBytes, 'h') + parity[i]);
      src.fd = ::open(dir.at("p" + std::to_string(i)).c_str(), O_RDONLY | O_CLOEXEC);
      src.offset = kHeaderBytes;
    }
    src.bytes = s.shard();
    recovery.emplace_back(use[i], src);
  }
  const RebuildResult result = rebuild_cut_files(s.set(), sources, recovery, targets, budget, threads);
  // These descriptors belong to no Stream and are closed by hand. This comes before the ASSERT
  // below, which would leave the function on failure and leak them.
  for (auto& [number, src] : recovery) {
    if (src.fd >= 0) ::close(src.fd);
  }
  ASSERT_TRUE(result.ok) << result.problem;
  ASSERT_EQ(result.crc_from_zero.size(), s.cut_files.size());
  for (size_t j = 0; j < s.cut_files.size(); ++j) {
    // The CRC of each cut file, surviving or rebuilt, is started from zero instead of the usual
    // start value. In that form crc_continue can join it to the CRC of the data before it.
    EXPECT_EQ(result.crc_from_zero[j], crc16_bitwise(s.cut_files[j], 0)) << "cut file " << j + 1;
    if (targets[j].fd < 0) continue;
    EXPECT_TRUE(written[j].close());
    EXPECT_TRUE(dir.read("out" + std::to_string(j)) == std::string(7, '?') + s.cut_files[j]) << "cut file " << j + 1;
  }
}

TEST(RecoveryRebuild, EveryCombinationOfLossesUpToTheRecoveryFiles) {
  // Five cut files, three recovery files: every set of up to three lost
  // cut files, rebuilt from every choice of as many recovery files.
  const ModelSet s = make_set(5, 3000, 1111, 21);
  // One bit per cut file, so 32 masks. Those with no more than three losses number 1, 5, 10 and
  // 10, and the recovery files can be chosen in 1, 3, 3 and 1 ways, which makes 1 + 15 + 30 + 10 =
  // 56 rebuilds.
  for (unsigned lost_mask = 0; lost_mask < 32; ++lost_mask) {
    std::vector<int> lost;
    for (int j = 0; j < 5; ++j) {
      if (lost_mask & (1u << j)) lost.push_back(j + 1);
    }
    if (lost.size() > 3) continue;
    for (unsigned use_mask = 0; use_mask < 8; ++use_mask) {
      std::vector<int> use;
      for (int r = 0; r < 3; ++r) {
        if (use_mask & (1u << r)) use.push_back(r + 1);
      }
      if (use.size() != lost.size()) continue;
      SCOPED_TRACE("lost mask " + std::to_string(lost_mask) + ", recovery mask " + std::to_string(use_mask));
      expect_rebuilt(s, lost, use, kParityBudget);
    }
  }
}

TEST(RecoveryRebuild, SetsOfEveryShape) {
  struct Case {
    const char* what;
    int count;
    std::int64_t full, last;
    // Both lists count from 1 and have the same length in each case. The recovery files need not
    // be in ascending order, as {3, 1} shows.
    std::vector<int> lost, use;
    std::size_t budget;
    int threads = 0;
  };
  const Case cases[] = {
      {"one cut file", 1, 4096, 100, {1}, {1}, kParityBudget},
      {"one empty cut file", 1, 4096, 0, {1}, {2}, kParityBudget},
      {"the empty last cut file", 3, 1024, 0, {3}, {1}, kParityBudget},
      {"first and last", 6, 2048, 7, {1, 6}, {1, 2}, kParityBudget},
      {"nothing lost", 4, 2048, 50, {}, {}, kParityBudget},
      {"windows of a page", 4, 40000, 39999, {2, 4}, {3, 1}, 4096},
      {"99 cut files, the last recovery rows", 99, 64, 1, {1, 50, 99}, {97, 98, 99}, kParityBudget},
      {"99 cut files, small windows", 99, 9000, 8999, {2, 98}, {5, 60}, 8192},
      {"one thread", 5, 50000, 123, {1, 5}, {2, 3}, 4096 * 8, 1},
      {"three threads, runs of windows ending inside the last cut file", 5, 50000, 30000, {2, 5}, {1, 2}, 4096 * 8, 3},
      {"more threads than windows", 3, 5000, 10, {3}, {1}, kParityBudget, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_rebuilt(make_set(c.count, c.full, c.last, 33), c.lost, c.use, c.budget, c.threads);
  }
}

TEST(RecoveryRebuild, RefusesWhatItCannotRebuild) {
  const ModelSet s = make_set(4, 2048, 100, 8);
  std::vector<ShardSource> sources(4);
  for (size_t j = 1; j < 4; ++j) {
    sources[j].memory = bytes_of(s.cut_files[j]);
    sources[j].bytes = static_cast<std::int64_t>(s.cut_files[j].size());
  }
  // With this, cut files 1 and 3 are both missing, and the single recovery file can stand in for
  // only one of them.
  sources[2] = ShardSource();
  // Default targets have no descriptor, so nothing is written: the refusals below have to come
  // from the checks alone.
  const std::vector<ShardTarget> targets(4);
  const std::string p1 = s.parity(0);
  std::vector<std::pair<int, ShardSource>> one = {{1, {-1, 0, bytes_of(p1), s.shard()}}};
  RebuildResult r = rebuild_cut_files(s.set(), sources, one, targets);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.problem, "it needs 2 recovery files and has 1");

  // Parity of another set whose last cut file was larger: the rebuilt
  // last cut file has data beyond its end.
  ModelSet other = s;
  // The foreign last cut file has 2048 bytes where the set's own has 100. Solving for it gives
  // bytes other than zero after the first 100, where the set says there is no data.
  other.cut_files[3] = random_bytes(2048, 9);
  sources[2].memory = bytes_of(s.cut_files[2]);
  sources[2].bytes = static_cast<std::int64_t>(s.cut_files[2].size());
  sources[3] = ShardSource();
  const std::string p2 = other.parity(1);
  std::vector<std::pair<int, ShardSource>> foreign = {{2, {-1, 0, bytes_of(p2), s.shard()}}};
  std::vector<ShardSource> lost_first_and_last = sources;
  // Cut file 1 is present again, so only cut file 4 is missing and one recovery file is enough in
  // number. The refusal that follows can come only from what the parity holds.
  lost_first_and_last[0].memory = bytes_of(s.cut_files[0]);
  lost_first_and_last[0].bytes = 2048;
  r = rebuild_cut_files(s.set(), lost_first_and_last, foreign, targets);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.problem, "the recovery files do not fit the cut files");

  // A surviving cut file of the wrong size.
  std::vector<ShardSource> wrong = lost_first_and_last;
  // The set records 2048 bytes for cut file 2. The parity is still the foreign one, so the message
  // also shows that sizes are checked before any data is judged.
  wrong[1].bytes = 2000;
  r = rebuild_cut_files(s.set(), wrong, foreign, targets);
  EXPECT_EQ(r.problem, "cut file 2 does not have the size its set records");
}

TEST(CrcContinue, JoinsTheCrcsOfPiecesComputedApart) {
  const std::string data = random_bytes(300000, 4);
  // The cuts include both ends: at 0 the head is empty, and at data.size() the tail is empty and
  // the head's CRC must come back unchanged.
  for (size_t cut : {size_t{0}, size_t{1}, size_t{1000}, size_t{65536}, size_t{200001}, data.size()}) {
    const std::uint16_t head = crc16_bitwise(data.substr(0, cut));
    // The CRC is linear over xor, so a tail computed from zero can be added to the head's register
    // once that has been moved on by as many zero bytes as the tail has.
    const std::uint16_t tail_from_zero = crc16_bitwise(data.substr(cut), 0);
    EXPECT_EQ(crc_continue(head, tail_from_zero, static_cast<std::int64_t>(data.size() - cut)), crc16_bitwise(data))
        << "cut at " << cut;
  }
}

// Zero bytes fed to the register from any state, for runs of every size
// around the powers of two the squarings work by, against the register fed
// them one bit at a time.
TEST(CrcContinue, FeedsRunsOfZeroBytesOfAnySize) {
  for (const std::uint16_t from : {std::uint16_t{0xFFFF}, std::uint16_t{0x0001}, std::uint16_t{0x8000},
                                   std::uint16_t{0x1D0F}, std::uint16_t{0}}) {
    for (const std::size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{7}, size_t{8}, size_t{255}, size_t{256},
                                size_t{65535}, size_t{65536}, size_t{65537}, size_t{1} << 20, size_t{3000001}}) {
      // The tail's CRC is given as 0 because a register of zero stays zero when fed zero bytes.
      // What remains is the moving on of `from` by n bytes alone, and with n = 0 it must stay as
      // it is.
      EXPECT_EQ(crc_continue(from, 0, static_cast<std::int64_t>(n)), crc16_bitwise(std::string(n, '\0'), from))
          << std::hex << from << std::dec << " then " << n << " zero bytes";
    }
  }
}

TEST(RecoveryFileName, TheCutFilesNameWithTheLastLetterOfTheExtensionMadeR) {
  // Only the last letter changes and it keeps its case, p to r and P to R; the directory and the
  // rest of the name are left as they are.
  EXPECT_EQ(recovery_file_name("./bigdat05.dvp"), "./bigdat05.dvr");
  EXPECT_EQ(recovery_file_name("dir/BIGDAT05.DVP"), "dir/BIGDAT05.DVR");
  EXPECT_EQ(recovery_file_name("BigDat05.DvP"), "BigDat05.DvR");
  EXPECT_EQ(recovery_file_name("/dev/fd0"), "/dev/fd0") << "a device in device mode";
}

}  // namespace
}  // namespace dorva_test
