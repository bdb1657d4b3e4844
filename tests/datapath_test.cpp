// The data path: its copies and what its consumer sees, with windows and
// pieces small enough that a few pages cross every boundary; a shrinking
// input and a failing write; and, through the real binary, the cut files and
// targets of regular files (which go through the data path) compared byte for
// byte with those of pipes (which are read and written), for a table of sizes
// around the windows, the pieces and the pages.
#include "datapath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"
#include "test_support.h"

namespace dorva_test {
namespace {

constexpr std::size_t kPage = 4096;

// Records what the checking thread shows it, and fails the test when a cut
// file's bytes come out of order.
class Recorder final : public DataConsumer {
 public:
  void consume(int cut_file, std::int64_t offset, const byte* data, std::size_t len) override {
    std::string& seen = seen_[cut_file];
    EXPECT_EQ(offset, static_cast<std::int64_t>(seen.size())) << "cut file " << cut_file;
    if (!order_.empty() && order_.back() != cut_file) {
      EXPECT_GT(cut_file, order_.back()) << "a cut file shown after a later one";
    }
    if (order_.empty() || order_.back() != cut_file) order_.push_back(cut_file);
    seen.append(reinterpret_cast<const char*>(data), len);
    if (on_consume) on_consume(cut_file, seen.size());
  }
  std::map<int, std::string> seen_;
  std::vector<int> order_;
  std::function<void(int, std::size_t)> on_consume;
};

int open_or_die(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0) << path;
  return fd;
}

struct CopyCase {
  const char* name;
  std::size_t input;                 // bytes of the input file
  off_t start;                       // where the first copy begins
  std::vector<std::int64_t> pieces;  // bytes of each copy, one after another
  DataPath::Shape shape;
  int writers;
};
void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }

class Copies : public ::testing::TestWithParam<CopyCase> {};

// Each copy writes its piece of the input, behind a 1024-byte gap, into a
// file of its own, and the consumer sees every byte once, in order.
TEST_P(Copies, WriteTheirPiecesAndShowEveryByteInOrder) {
  const CopyCase& c = GetParam();
  Scratch dir;
  const std::string data = random_bytes(c.input, 5);
  dir.write("in", data);
  const int in = open_or_die(dir.at("in"), O_RDONLY);
  Recorder seen;
  std::vector<int> outs;
  {
    DataPath path(seen, c.writers, c.shape);
    off_t at = c.start;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      outs.push_back(open_or_die(dir.at("out" + std::to_string(i + 1)), O_WRONLY | O_CREAT | O_TRUNC));
      path.copy(static_cast<int>(i) + 1, in, at, c.pieces[i], outs.back(), 1024);
      at += static_cast<off_t>(c.pieces[i]);
    }
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      CopyOutcome r = path.wait(static_cast<int>(i) + 1);
      EXPECT_EQ(r.status, CopyOutcome::Status::kDone) << "copy " << i + 1;
      EXPECT_EQ(r.written, c.pieces[i]) << "copy " << i + 1;
    }
  }
  off_t at = c.start;
  for (std::size_t i = 0; i < c.pieces.size(); ++i) {
    const std::string want = data.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(c.pieces[i]));
    const std::string got = dir.read("out" + std::to_string(i + 1));
    EXPECT_TRUE(got.size() == (want.empty() ? 0 : 1024 + want.size()) && got.substr(want.empty() ? 0 : 1024) == want)
        << "copy " << i + 1;
    EXPECT_TRUE(seen.seen_[static_cast<int>(i) + 1] == want) << "consumer, copy " << i + 1;
    at += static_cast<off_t>(c.pieces[i]);
    ::close(outs[i]);
  }
  ::close(in);
}

// Windows of three pages and pieces of 1000 bytes, so that every copy
// crosses several windows, pieces and pages, from offsets that are not on a
// page; planned for two cores (writer threads follow the checking thread)
// and for one (the checking thread writes).
const DataPath::Shape kTiny{3 * kPage, 2, 1000, 2};
const DataPath::Shape kTinyOneCore{3 * kPage, 2, 1000, 1};
const DataPath::Shape kOnePage{kPage, 1, kPage, 2};
const DataPath::Shape kOnePageOneCore{kPage, 1, kPage, 1};

INSTANTIATE_TEST_SUITE_P(
    DataPath, Copies,
    ::testing::Values(
        CopyCase{"one_copy_whole_file", 10 * kPage + 17, 0, {10 * kPage + 17}, kTiny, 1},
        CopyCase{"from_inside_a_page", 10 * kPage, 1000, {5 * kPage, 3000}, kTiny, 1},
        CopyCase{"window_sized_pieces", 9 * kPage, 0, {3 * kPage, 3 * kPage, 3 * kPage}, kTiny, 3},
        CopyCase{
            "pieces_off_the_windows", 12 * kPage + 5, 7, {3 * kPage - 1, 3 * kPage + 1, 1, 0, 6 * kPage - 4}, kTiny, 3},
        CopyCase{"more_copies_than_windows",
                 40 * kPage,
                 100,
                 {4000, 4000, 4000, 4000, 4000, 4000, 4000, 4000, 4000, 4000},
                 kOnePage,
                 2},
        CopyCase{"empty_copies", kPage, 0, {0, 0, 10, 0}, kTiny, 2},
        CopyCase{"one_core_from_inside_a_page", 10 * kPage, 1000, {5 * kPage, 3000}, kTinyOneCore, 1},
        CopyCase{"one_core_pieces_off_the_windows",
                 12 * kPage + 5,
                 7,
                 {3 * kPage - 1, 3 * kPage + 1, 1, 0, 6 * kPage - 4},
                 kTinyOneCore,
                 3},
        CopyCase{"one_core_more_copies_than_windows",
                 40 * kPage,
                 100,
                 {4000, 4000, 4000, 4000, 4000, 4000, 4000, 4000, 4000, 4000},
                 kOnePageOneCore,
                 2},
        CopyCase{"one_core_empty_copies", kPage, 0, {0, 0, 10, 0}, kTinyOneCore, 2},
        CopyCase{"default_shape",
                 (std::size_t{9} << 20) + 3,
                 1024,
                 {(std::int64_t{4} << 20) + 1, (std::int64_t{5} << 20) - 1022},
                 DataPath::Shape(),
                 3}),
    [](const ::testing::TestParamInfo<CopyCase>& row) { return std::string(row.param.name); });

// An input that shrinks while it is copied fails its copy as a read error,
// and the process goes on (the access beyond the end raises SIGBUS).
TEST(DataPathFaults, InputThatShrinksFailsTheCopyAsARead) {
  for (int cores : {2, 1}) {
    SCOPED_TRACE(cores);
    Scratch dir;
    const std::string data = random_bytes(64 * kPage, 6);
    dir.write("in", data);
    const int in = open_or_die(dir.at("in"), O_RDWR);
    const int out = open_or_die(dir.at("out"), O_WRONLY | O_CREAT | O_TRUNC);
    Recorder seen;
    seen.on_consume = [&](int, std::size_t) {
      if (seen.seen_[1].size() == 1000) {
        ASSERT_EQ(ftruncate(in, 2 * kPage), 0);
      }
    };
    DataPath path(seen, 1, DataPath::Shape{16 * kPage, 2, 1000, cores});
    path.copy(1, in, 0, static_cast<std::int64_t>(data.size()), out, 0);
    CopyOutcome r = path.wait(1);
    EXPECT_EQ(r.status, CopyOutcome::Status::kReadFailed);
    EXPECT_EQ(r.error, ENODATA);
    EXPECT_LT(r.written, static_cast<std::int64_t>(data.size()));
    // What was written is the start of the data.
    const std::string got = dir.read("out");
    EXPECT_EQ(got, data.substr(0, got.size()));
    ::close(in);
    ::close(out);
  }
}

// A copy that asks for bytes the input no longer has, even within its last
// page (which a mapping shows as zeros), fails as a read error.
TEST(DataPathFaults, CopyPastTheEndFailsAsARead) {
  for (const DataPath::Shape& shape : {kTiny, kTinyOneCore}) {
    SCOPED_TRACE(shape.cores);
    Scratch dir;
    const std::string data = random_bytes(2 * kPage + 10, 13);
    dir.write("in", data);
    const int in = open_or_die(dir.at("in"), O_RDONLY);
    const int out = open_or_die(dir.at("out"), O_WRONLY | O_CREAT | O_TRUNC);
    Recorder seen;
    DataPath path(seen, 1, shape);
    path.copy(1, in, 0, static_cast<std::int64_t>(data.size()) + 5, out, 0);
    const CopyOutcome r = path.wait(1);
    EXPECT_EQ(r.status, CopyOutcome::Status::kReadFailed);
    EXPECT_EQ(r.error, ENODATA);
    ::close(in);
    ::close(out);
  }
}

TEST(DataPathFaults, FailedWriteEndsItsCopyAndNotTheOthers) {
  for (const DataPath::Shape& shape : {kTiny, kTinyOneCore}) {
    SCOPED_TRACE(shape.cores);
    Scratch dir;
    const std::string data = random_bytes(8 * kPage, 7);
    dir.write("in", data);
    const int in = open_or_die(dir.at("in"), O_RDONLY);
    const int good1 = open_or_die(dir.at("good1"), O_WRONLY | O_CREAT | O_TRUNC);
    const int full = open_or_die("/dev/full", O_WRONLY);
    const int good2 = open_or_die(dir.at("good2"), O_WRONLY | O_CREAT | O_TRUNC);
    Recorder seen;
    DataPath path(seen, 3, shape);
    path.copy(1, in, 0, 3 * kPage, good1, 0);
    path.copy(2, in, 3 * kPage, 2 * kPage, full, 0);
    path.copy(3, in, 5 * kPage, 3 * kPage, good2, 0);
    EXPECT_EQ(path.wait(1).status, CopyOutcome::Status::kDone);
    CopyOutcome r = path.wait(2);
    EXPECT_EQ(r.status, CopyOutcome::Status::kWriteFailed);
    EXPECT_EQ(r.error, ENOSPC);
    EXPECT_EQ(r.written, 0);
    EXPECT_EQ(path.wait(3).status, CopyOutcome::Status::kDone);
    EXPECT_EQ(dir.read("good1"), data.substr(0, 3 * kPage));
    EXPECT_EQ(dir.read("good2"), data.substr(5 * kPage));
    for (int fd : {in, good1, full, good2}) ::close(fd);
  }
}

// Cancelling abandons what is in flight; afterwards no thread writes, and a
// copy queued later never starts.
TEST(DataPathFaults, CancelStopsEveryThread) {
  for (int cores : {2, 1}) {
    SCOPED_TRACE(cores);
    Scratch dir;
    const std::string data = random_bytes(64 * kPage, 8);
    dir.write("in", data);
    const int in = open_or_die(dir.at("in"), O_RDONLY);
    const int out = open_or_die(dir.at("out"), O_WRONLY | O_CREAT | O_TRUNC);
    Recorder seen;
    DataPath path(seen, 2, DataPath::Shape{kPage, 1, 512, cores});
    path.copy(1, in, 0, static_cast<std::int64_t>(data.size()), out, 0);
    path.cancel();
    struct stat st {};
    ASSERT_EQ(fstat(out, &st), 0);
    const off_t after_cancel = st.st_size;
    path.copy(2, in, 0, 100, out, 0);
    EXPECT_EQ(path.wait(2).status, CopyOutcome::Status::kCancelled);
    ASSERT_EQ(fstat(out, &st), 0);
    EXPECT_EQ(st.st_size, after_cancel);
    ::close(in);
    ::close(out);
  }
}

// ---------------------------------------------------------------------------
// Through the binary: a regular file goes through the data path, standard
// input from a pipe is read; both give the same cut files, and the stitch
// of the set into a file (the data path) and into a pipe (read and written)
// gives the data back.

struct SameBytesCase {
  const char* name;
  std::size_t bytes;
  int blocks;  // -c
};
void PrintTo(const SameBytesCase& c, std::ostream* os) { *os << c.name; }

class MappedAndRead : public ::testing::TestWithParam<SameBytesCase> {};

TEST_P(MappedAndRead, GiveTheSameCutFilesAndTargets) {
  const SameBytesCase& c = GetParam();
  Scratch mapped;
  Scratch piped;
  const std::string data = random_bytes(c.bytes, static_cast<unsigned>(c.bytes % 1000) + 9);
  const std::string size = "-c" + std::to_string(c.blocks);

  mapped.write("dorva.fil", data);
  Result m = run_dorva(mapped, {size, "-tdorva.fil", "dorva.fil"});
  ASSERT_EQ(m.status, 0) << m.err;
  EXPECT_EQ(m.err, "");
  Command pipe;
  pipe.args = {size};
  pipe.stdin_data = data;
  pipe.stdin_kind = StdinKind::kPipe;
  Result p = run(piped, pipe);
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.err, "");

  std::map<std::string, std::string> mapped_set = mapped.contents();
  mapped_set.erase("dorva.fil");
  EXPECT_GE(mapped_set.size(), 1u);
  const std::map<std::string, std::string> piped_set = piped.contents();
  ASSERT_EQ(mapped_set.size(), piped_set.size());
  for (const auto& [name, bytes] : piped_set) {
    EXPECT_TRUE(mapped_set[name] == bytes) << name << " differs";
  }

  // Stitched into a file, and into a pipe (standard output).
  Result to_file = run_dorva(piped, {"-tout.bin", "dorvaf01.dvp"});
  EXPECT_EQ(to_file.status, 0) << to_file.err;
  EXPECT_TRUE(piped.read("out.bin") == data);
  Result to_pipe = run_dorva(piped, {"-t/dev/stdout", "dorvaf01.dvp"});
  EXPECT_EQ(to_pipe.status, 0) << to_pipe.err;
  EXPECT_TRUE(to_pipe.out == data);
}

constexpr std::size_t kMiB = std::size_t{1} << 20;

INSTANTIATE_TEST_SUITE_P(DataPath, MappedAndRead,
                         ::testing::Values(SameBytesCase{"one_page_and_one_c5", kPage + 1, 5},
                                           SameBytesCase{"not_a_page_multiple_c2", 12345, 2},
                                           SameBytesCase{"pages_exactly_c5", 8 * kPage, 5},
                                           SameBytesCase{"c1_not_a_page_multiple", 3 * 1024 + 7, 1},
                                           SameBytesCase{"piece_of_1mib_minus_1k_c1024", 3 * kMiB - 1, 1024},
                                           SameBytesCase{"window_minus_one_c4097", 4 * kMiB - 1, 4097},
                                           SameBytesCase{"window_exactly_c4097", 4 * kMiB, 4097},
                                           SameBytesCase{"window_plus_one_c4097", 4 * kMiB + 1, 4097},
                                           SameBytesCase{"two_windows_and_a_bit_c4098", 8 * kMiB + 4095, 4098},
                                           SameBytesCase{"many_windows_odd_size_c3001", 9 * kMiB + 12345, 3001},
                                           SameBytesCase{"one_cut_file_many_windows", 13 * kMiB + 1, 16384}),
                         [](const ::testing::TestParamInfo<SameBytesCase>& row) {
                           return std::string(row.param.name);
                         });

// Standard input that is a regular file read part way by the command
// before: the chop takes the rest from where it stands and leaves the file
// where reading it would have, so the command after reads nothing more.
TEST(DataPathInput, StandardInputFromInsideAFile) {
  Scratch dir;
  const std::string data = random_bytes(3 * kMiB + 100, 10);
  dir.write("input", data);
  Command cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c",
              "{ dd bs=5000 count=1 of=/dev/null 2>/dev/null; \"$0\" -c1025; "
              "cat > rest; } < input",
              dorva_binary()};
  Result r = run(dir, cmd);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(dir.read("rest"), "");
  Result st = run_dorva(dir, {"-tout.bin", "dorvaf01.dvp"});
  EXPECT_EQ(st.status, 0) << st.err;
  EXPECT_TRUE(dir.read("out.bin") == data.substr(5000));
}

// ---------------------------------------------------------------------------
// Rewriting in place: a chop over cut files that are there already, longer
// or shorter, and a stitch over a longer target, give exactly the bytes of a
// run in an empty directory.

struct OverCase {
  const char* name;
  std::vector<std::string> before;  // the chop made first, over data of its own
  std::vector<std::string> after;   // the chop compared
};
void PrintTo(const OverCase& c, std::ostream* os) { *os << c.name; }

class RewriteInPlace : public ::testing::TestWithParam<OverCase> {};

TEST_P(RewriteInPlace, GivesTheBytesOfAFreshRun) {
  const OverCase& c = GetParam();
  Scratch fresh;
  Scratch over;
  const std::string data = random_bytes(3 * kMiB + 3000, 11);
  over.write("input.bin", random_bytes(5 * kMiB + 77, 12));
  std::vector<std::string> first = c.before;
  first.push_back("input.bin");
  ASSERT_EQ(run_dorva(over, first).status, 0);
  ASSERT_EQ(run_dorva(over, {"-toutput.bin", "inputb01.dvp"}).status, 0);
  over.write("input.bin", data);
  fresh.write("input.bin", data);
  std::vector<std::string> second = c.after;
  second.push_back("input.bin");
  ASSERT_EQ(run_dorva(fresh, second).status, 0);
  ASSERT_EQ(run_dorva(over, second).status, 0);

  const auto made = fresh.contents();
  auto left = over.contents();
  for (const auto& [name, bytes] : made) {
    EXPECT_TRUE(left[name] == bytes) << name << " differs from a fresh chop";
  }
  // The stitch over the longer target of the first set.
  Result st = run_dorva(over, {"-f", "-toutput.bin", "inputb01.dvp"});
  EXPECT_EQ(st.status, 0) << st.err;
  EXPECT_TRUE(over.read("output.bin") == data);
}

INSTANTIATE_TEST_SUITE_P(DataPath, RewriteInPlace,
                         ::testing::Values(OverCase{"same_size", {"-c1024"}, {"-c1024"}},
                                           OverCase{"over_longer_cut_files", {"-c3000"}, {"-c700"}},
                                           OverCase{"over_shorter_cut_files", {"-c300"}, {"-c2000"}},
                                           OverCase{"over_more_cut_files", {"-c100"}, {"-c1500"}}),
                         [](const ::testing::TestParamInfo<OverCase>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace dorva_test
