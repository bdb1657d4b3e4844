// Stitching through the real binary: round trips in the three modes, the
// loop over the cut files and its bound, damaged sets and the messages and
// statuses they give, and the forms the numbers of a header can take.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iomanip>
#include <sstream>
#include <thread>

#include "stitch_support.h"

namespace dorva_test {
namespace {

constexpr size_t kDefaultLimit = 1420 * 1024;  // data bytes of a default-size cut file

// ---------------------------------------------------------------------------
// Round trips: chop with the binary, stitch with the binary, compare.

enum class Mode { kNormal, kPrompted, kDevice };

struct SizeCase {
  const char* name;
  size_t bytes;
  int blocks;  // -c value; 0 for the default size
  int cut_files;
  const char* input = "Sample.Data";
  const char* stem = "sample";
};

const SizeCase kSizes[] = {
    {"empty", 0, 2, 1},
    {"one_byte_default_size", 1, 0, 1},
    {"one_block_less_a_byte", 1023, 2, 1},
    {"one_block_ends_on_boundary", 1024, 2, 2},
    {"one_block_and_a_byte", 1025, 2, 2},
    {"c1_empty", 0, 1, 1},
    {"c1_1000", 1000, 1, 1},
    {"c1_2048", 2048, 1, 3},
    {"c1_2500", 2500, 1, 3},
    {"c3_5000", 5000, 3, 3},
    {"c3_ends_on_boundary", 3 * 2048, 3, 4},
    {"default_limit_less_a_byte", kDefaultLimit - 1, 0, 1},
    {"default_limit", kDefaultLimit, 0, 2},
    {"default_three_limits_and_100", 3 * kDefaultLimit + 100, 0, 4},
    {"c2000_across_transfer_blocks", 5000000, 2000, 3},
    {"c720_big_dat", 2000000, 720, 3, "BIG.DAT", "bigdat"},
    {"c2_99_cut_files", 98 * 1024 + 100, 2, 99},
};

struct RoundTripCase {
  SizeCase size;
  Mode mode;
};

void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.size.name; }

std::vector<RoundTripCase> round_trip_cases() {
  std::vector<RoundTripCase> cases;
  for (const SizeCase& s : kSizes) {
    cases.push_back({s, Mode::kNormal});
    // Every cut file costs a prompt while chopping and another while
    // stitching; small sets suffice there.
    if (s.cut_files <= 4) cases.push_back({s, Mode::kPrompted});
    // Device mode writes every cut file to the one name, so a round trip
    // through a regular file keeps only single-cut-file sets.
    if (s.cut_files == 1) cases.push_back({s, Mode::kDevice});
  }
  return cases;
}

class RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTrip, GivesBackTheInputByteForByte) {
  const SizeCase& s = GetParam().size;
  const Mode mode = GetParam().mode;
  Scratch dir;
  const std::string data = random_bytes(s.bytes, static_cast<unsigned>(s.bytes) + 11);
  std::vector<std::string> chop_args;
  if (s.blocks != 0) chop_args.push_back("-c" + std::to_string(s.blocks));
  if (mode == Mode::kPrompted) chop_args.push_back("-p");
  if (mode == Mode::kDevice) chop_args.push_back("-ddisk.img");
  const int made = chop(dir, data, chop_args, s.input, "", mode == Mode::kNormal ? 0 : s.cut_files);
  if (mode == Mode::kDevice) {
    ASSERT_EQ(dir.files(), std::vector<std::string>{"disk.img"});
  } else {
    ASSERT_EQ(made, s.cut_files);
  }
  const auto before = snapshot(dir.path());

  Result r;
  std::string prompts;
  if (mode == Mode::kNormal) {
    // Any member of the set names it; take one from the middle.
    r = run_dorva(dir, {cut_name(s.stem, (s.cut_files + 1) / 2)});
  } else {
    for (int i = 0; i < s.cut_files; ++i) prompts += kPrompt;
    const std::vector<std::string> args =
        mode == Mode::kPrompted ? std::vector<std::string>{"-p", cut_name(s.stem, s.cut_files)}
                                : std::vector<std::string>{"-d", "disk.img"};
    r = run(dir, prompted(args, s.cut_files));
    EXPECT_EQ(r.answered, s.cut_files);
  }
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, prompts);
  EXPECT_EQ(r.out, "");

  // The target is the one new file, and the cut files are untouched.
  auto after = snapshot(dir.path());
  ASSERT_EQ(after.count(s.input), 1u) << "no target " << s.input;
  EXPECT_TRUE(after[s.input] == data) << "target differs from the input (" << after[s.input].size() << " of "
                                      << data.size() << " bytes)";
  after.erase(s.input);
  EXPECT_TRUE(after == before) << "the stitch changed the cut files";
}

INSTANTIATE_TEST_SUITE_P(Sets, RoundTrip, ::testing::ValuesIn(round_trip_cases()),
                         [](const ::testing::TestParamInfo<RoundTripCase>& row) {
                           const char* mode = row.param.mode == Mode::kNormal     ? "normal"
                                              : row.param.mode == Mode::kPrompted ? "prompted"
                                                                                  : "device";
                           return std::string(row.param.size.name) + "_" + mode;
                         });

// A drive with disks to insert: `path` is a symbolic link to a FIFO that
// serves one disk image to the one reader that opens it. As soon as a reader
// has opened the FIFO of disk N, and before any of its bytes is written, the
// link is turned to a fresh FIFO for disk N + 1, so that the next opening of
// the drive, whenever it comes, finds the next disk.
class DiskDrive {
 public:
  DiskDrive(std::string path, std::vector<std::string> images) : path_(std::move(path)) {
    signal(SIGPIPE, SIG_IGN);
    make_fifo(0);
    point_link_to(0);
    thread_ = std::thread([this, disks = std::move(images)] {
      for (size_t n = 0; n < disks.size() && !stop_; ++n) {
        int fd = ::open(fifo(n).c_str(), O_WRONLY | O_CLOEXEC);  // waits for a reader
        if (fd < 0) break;
        if (stop_) {
          ::close(fd);
          break;
        }
        make_fifo(n + 1);
        point_link_to(n + 1);
        current_ = n + 1;
        const std::string& disk = disks[n];
        for (size_t done = 0; done < disk.size();) {
          ssize_t w = ::write(fd, disk.data() + done, disk.size() - done);
          if (w <= 0) break;
          done += static_cast<size_t>(w);
        }
        ::close(fd);
        ++served_;
      }
      finished_ = true;
    });
  }
  ~DiskDrive() { finish(); }

  // Stops the feeder and returns how many disks it handed to a reader.
  int finish() {
    if (!thread_.joinable()) return served_;
    stop_ = true;
    // A feeder still waiting for a reader is released by one that comes and
    // goes; repeat until it has seen the stop.
    while (!finished_) {
      int fd = ::open(fifo(current_).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    thread_.join();
    return served_;
  }

 private:
  std::string fifo(size_t n) const { return path_ + ".disk" + std::to_string(n); }
  void make_fifo(size_t n) const {
    if (mkfifo(fifo(n).c_str(), 0644) != 0) ADD_FAILURE() << "mkfifo " << fifo(n);
  }
  void point_link_to(size_t n) const {
    const std::string fresh = path_ + ".new";
    const std::string target = fifo(n).substr(fifo(n).rfind('/') + 1);
    if (symlink(target.c_str(), fresh.c_str()) != 0 || rename(fresh.c_str(), path_.c_str()) != 0) {
      ADD_FAILURE() << "cannot point " << path_ << " to " << target;
    }
  }

  std::string path_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> finished_{false};
  std::atomic<size_t> current_{0};
  std::atomic<int> served_{0};
};

TEST(DeviceMode, StitchesDiskAfterDiskFromTheOneDeviceName) {
  Scratch dir;
  const std::string data = random_bytes(2 * 2048 + 700, 21);
  // Device mode writes the same cut files as prompted mode, one per disk.
  ASSERT_EQ(chop(dir, data, {"-c3", "-p"}, "Sample.Data", "", 3), 3);
  make_dirs(dir, "device");
  ASSERT_EQ(chop(dir, data, {"-c3", "-ddisk.img"}, "Sample.Data", "device", 3), 0);
  const std::vector<std::string> disks = {dir.read("sample01.dvp"), dir.read("sample02.dvp"),
                                          dir.read("sample03.dvp")};
  ASSERT_TRUE(dir.read("device/disk.img") == disks[2]) << "device mode and prompted mode wrote different cut files";
  std::remove(dir.at("sample02.dvp").c_str());
  std::remove(dir.at("sample03.dvp").c_str());

  // The first disk is named on the command line; all three come from the drive.
  Result r;
  int served;
  {
    DiskDrive drive(dir.at("drive"), disks);
    r = run(dir, prompted({"-ddrive", "-v", "sample01.dvp"}, 3));
    served = drive.finish();
  }
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, kPrompt + opening("drive") + kPrompt + opening("drive") + kPrompt + opening("drive") +
                       stitch_summary(3, data.size(), "Sample.Data"));
  EXPECT_EQ(served, 3);
  EXPECT_TRUE(dir.read("Sample.Data") == data);
}

// ---------------------------------------------------------------------------
// Which cut files the loop opens, and when it stops.

std::string openings(const std::string& dir, const std::string& stem, int from, int to) {
  std::string text;
  for (int n = from; n <= to; ++n) text += opening(dir + "/" + cut_name(stem, n));
  return text;
}

// Whether everything under the scratch directory but the target Sample.Data
// is as it was `before`: a stitch writes nothing but its target.
bool only_the_target_written(const Scratch& dir, const std::map<std::string, std::string>& before) {
  auto after = snapshot(dir.path());
  after.erase("Sample.Data");
  return after == before;
}

TEST(Loop, NamingCutFileThreeOfFiveStillStartsAtOne) {
  Scratch dir;
  const std::string data = random_bytes(4 * 1024 + 10, 31);
  ASSERT_EQ(chop(dir, data, {"-c2"}), 5);
  Result r = run_dorva(dir, {"-v", "sample03.dvp"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, openings(".", "sample", 1, 5) + stitch_summary(5, data.size(), "Sample.Data"));
  EXPECT_TRUE(dir.read("Sample.Data") == data);
}

TEST(Loop, PromptedModeSetStopsAfterItsLastCutFile) {
  Scratch dir;
  const std::string data = random_bytes(2 * 1024 + 100, 32);
  ASSERT_EQ(chop(dir, data, {"-c2", "-p"}, "Sample.Data", "", 3), 3);
  ASSERT_EQ(dir.read("sample01.dvp").substr(34, 6), "01\n99\n");
  Result r = run_dorva(dir, {"-v", "sample01.dvp"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, openings(".", "sample", 1, 3) + stitch_summary(3, data.size(), "Sample.Data"));
  EXPECT_TRUE(dir.read("Sample.Data") == data);
}

// The loop still looks for every number up to 99, but the run of missing
// ones is told in one line, with what it means: no header records the count,
// so the cut files after the last one read are lost (or the chop stopped
// between two cut files).
TEST(Loop, MissingLastCutFileOfPromptedModeSetRunsOnTo99AndIsToldOnce) {
  Scratch dir;
  const std::string data = random_bytes(2 * 1024 + 100, 33);
  ASSERT_EQ(chop(dir, data, {"-c2", "-p"}, "Sample.Data", "", 3), 3);
  std::remove(dir.at("sample03.dvp").c_str());

  const std::string told = skipped(3) + line("can't open chopfiles #4 to #99 either -- skipping.") +
                           line("no header read records the count of the set: the cut files after #2 are lost, or "
                                "its chop never finished.");
  Result r = run_dorva(dir, {"sample02.dvp"});
  EXPECT_EQ(r.status, 9);
  EXPECT_EQ(r.err, told + failed_checks("Sample.Data"));
  EXPECT_TRUE(dir.read("Sample.Data") == data.substr(0, 2048));

  std::string verbose = openings(".", "sample", 1, 3) + skipped(3) + openings(".", "sample", 4, 99);
  verbose += line("can't open chopfiles #4 to #99 either -- skipping.") +
             line("no header read records the count of the set: the cut files after #2 are lost, or its chop "
                  "never finished.") +
             failed_checks_kept("Sample.Data") +  // the first run kept its target
             stitch_summary(2, 2048, "Sample.Data", false);
  EXPECT_EQ(run_dorva(dir, {"-v", "sample02.dvp"}).err, verbose);
}

// Sets made by the test's own header builder, with counts a chop would not
// write.
struct BoundCase {
  const char* name;
  std::vector<const char*> counts;  // the count line of each cut file
  int last_opened;
  size_t cut_files_read;  // how many cut files' data the target holds
  int recorded = 0;       // a larger count than the set reached, when a header records one
  // The cut files whose count no chop writes (0, or below their own
  // number): each is told after its opening, and bounds nothing.
  std::vector<int> impossible = {};
  std::string recorded_by = "sample01.dvp";  // the first header that records `recorded`
};

void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }

class LoopBound : public ::testing::TestWithParam<BoundCase> {};

// Cut file 1 is named; it is read again as the loop's first cut file, whose
// count then decides the bound, and so on for every cut file.
TEST_P(LoopBound, EachCutFileCountIsTheNewBound) {
  const BoundCase& c = GetParam();
  Scratch dir;
  const std::string data = random_bytes(c.counts.size() * 300, 41);
  auto set = expected_set(data, std::vector<size_t>(c.counts.size(), 300), "Sample.Data");
  for (size_t i = 0; i < set.size(); ++i) set[i].header.count = c.counts[i];
  write_set(dir, set);
  const auto before = snapshot(dir.path());

  Result r = run_dorva(dir, {"-v", "sample01.dvp"});
  std::string expected;
  for (int n = 1; n <= c.last_opened; ++n) {
    expected += openings(".", "sample", n, n);
    if (std::find(c.impossible.begin(), c.impossible.end(), n) == c.impossible.end()) continue;
    const int count = std::stoi(c.counts[static_cast<size_t>(n) - 1]);
    expected += line("the header of ./" + cut_name("sample", n) + " records the count " + std::to_string(count) +
                     (count == 0 ? ", which no set has." : ", below its own number " + std::to_string(n) + ".")) +
                "        [ this is probably an error ]\n";
  }
  if (c.recorded != 0) {
    // A set that ends before a count another header records has lost its
    // later cut files: the target is kept, and the run does not succeed.
    expected += "dorva:  the set ends after cut file #" + std::to_string(c.last_opened) + ", but the header of " +
                c.recorded_by + " records " + std::to_string(c.recorded) +
                " cut files.\n        [ this is probably an error ]\n";
  }
  const bool damaged = c.recorded != 0 || !c.impossible.empty();
  if (damaged) expected += failed_checks("Sample.Data");
  expected += stitch_summary(c.last_opened, c.cut_files_read * 300, "Sample.Data", !damaged);
  EXPECT_EQ(r.status, damaged ? 9 : 0);
  EXPECT_EQ(r.err, expected);
  EXPECT_TRUE(dir.read("Sample.Data") == data.substr(0, c.cut_files_read * 300));
  EXPECT_TRUE(only_the_target_written(dir, before));
}

// Every header of a set records the count of cut files (99 while it was not
// known yet), and the set ends with the cut file whose count is its own
// number. A count that ends the set early loses the later cut files, which
// no size or CRC check can see: the other headers must tell.
INSTANTIATE_TEST_SUITE_P(
    Counts, LoopBound,
    ::testing::Values(BoundCase{"true_count_everywhere", {"03", "03", "03"}, 3, 3},
                      BoundCase{"placeholder_until_the_last", {"99", "99", "03"}, 3, 3},
                      BoundCase{"placeholder_in_a_member", {"03", "99", "03"}, 3, 3},
                      BoundCase{"smaller_than_own_number_is_no_bound", {"03", "01", "03"}, 3, 3, 0, {2}},
                      BoundCase{"own_number_in_a_member_ends_there", {"03", "02", "03"}, 2, 2, 3},
                      BoundCase{"own_number_in_the_middle_ends_there", {"04", "02", "04", "04"}, 2, 2, 4},
                      BoundCase{"own_number_in_a_member_after_a_larger_one", {"02", "04", "03", "03"}, 3, 3, 4, {},
                                "./sample02.dvp"},
                      BoundCase{"zero_in_a_member_is_no_bound", {"03", "00", "03"}, 3, 3, 0, {2}},
                      BoundCase{"smaller_in_the_last_is_damage", {"03", "03", "02"}, 3, 3, 0, {3}},
                      BoundCase{"larger_extends_the_loop", {"02", "04", "04", "04"}, 4, 4},
                      BoundCase{"larger_in_a_member_is_recorded_past_the_end", {"03", "05", "03"}, 3, 3, 5, {},
                                "./sample02.dvp"}),
    [](const ::testing::TestParamInfo<BoundCase>& row) { return std::string(row.param.name); });

// The named file's count is only the first bound: cut file 1, read again
// as the loop's first, replaces it. A count below the named file's own
// number, which no chop writes, bounds nothing and fails the run; it is
// told once, although the loop reads that file again.
TEST(Loop, NamedFileCountIsOnlyTheFirstBound) {
  Scratch dir;
  const std::string data = random_bytes(900, 42);
  auto set = expected_set(data, {300, 300, 300}, "Sample.Data");
  set[2].header.count = "01";
  write_set(dir, set);
  Result r = run_dorva(dir, {"-v", "sample03.dvp"});
  EXPECT_EQ(r.status, 9);
  EXPECT_EQ(r.err, line("the header of sample03.dvp records the count 1, below its own number 3.") +
                       "        [ this is probably an error ]\n" + openings(".", "sample", 1, 3) +
                       failed_checks("Sample.Data") + stitch_summary(3, 900, "Sample.Data", false));
  EXPECT_TRUE(dir.read("Sample.Data") == data);
}

struct HugeCountCase {
  const char* name;
  const char* count;
  int cut_files = 1;  // the last records `count`, the others the true count
};

void PrintTo(const HugeCountCase& c, std::ostream* os) { *os << c.name; }

class HugeCount : public ::testing::TestWithParam<HugeCountCase> {};

// Counts beyond 99 (which no set can have) saturate and stop the loop at
// 99; a count that would wrap to a small number in 32 bits must not end
// the loop early either. Cut file 1 is named.
TEST_P(HugeCount, LoopStopsAt99) {
  const HugeCountCase& c = GetParam();
  Scratch dir;
  const std::string data = random_bytes(100 * static_cast<size_t>(c.cut_files), 43);
  auto set = expected_set(data, std::vector<size_t>(static_cast<size_t>(c.cut_files), 100), "Sample.Data");
  set.back().header.count = c.count;
  write_set(dir, set);
  const auto before = snapshot(dir.path());

  // The loop questions the count, and so does the driver when it reads it
  // in the named cut file.
  std::string expected = line("questionable header count value");
  if (c.cut_files == 1) expected += line("questionable header count value");
  // The missing numbers after the set are told in one line.
  expected += skipped(c.cut_files + 1) +
              line("can't open chopfiles #" + std::to_string(c.cut_files + 2) + " to #99 either -- skipping.");
  expected += line("the set ends after cut file #99, but the header of " +
                   std::string(c.cut_files == 1 ? "sample01.dvp" : "./" + cut_name("sample", c.cut_files)) +
                   " records more than 99 cut files.") +
              "        [ this is probably an error ]\n";
  expected += failed_checks("Sample.Data");
  Result r = run_dorva(dir, {"sample01.dvp"});
  EXPECT_EQ(r.status, 9);
  EXPECT_EQ(r.err, expected);
  EXPECT_TRUE(dir.read("Sample.Data") == data);
  EXPECT_TRUE(only_the_target_written(dir, before));

  Result verbose = run_dorva(dir, {"-v", "sample01.dvp"});
  EXPECT_NE(verbose.err.find(opening("./sample99.dvp")), std::string::npos);
  EXPECT_EQ(verbose.err.find("sample100.dvp"), std::string::npos) << "the loop passed 99";
}

INSTANTIATE_TEST_SUITE_P(Counts, HugeCount,
                         ::testing::Values(HugeCountCase{"three_digits", "100"},
                                           HugeCountCase{"wraps_to_one_in_32_bits", "4294967297"},
                                           HugeCountCase{"twelve_digits", "999999999999"},
                                           HugeCountCase{"twelve_digits_in_the_last_of_three", "999999999999", 3}),
                         [](const ::testing::TestParamInfo<HugeCountCase>& row) {
                           return std::string(row.param.name);
                         });

// The named file is cut file 2 and records a count no set can have, while
// cut file 1 says the set ends with it: the loop stops after cut file 1, so
// the named file's own data is missing, which must not pass as success.
TEST(Loop, EndingBeforeAnImpossibleCountIsDamage) {
  Scratch dir;
  const std::string data = random_bytes(600, 44);
  auto set = expected_set(data, {300, 300}, "Sample.Data");
  set[0].header.count = "01";
  set[1].header.count = "100";
  write_set(dir, set);
  Result r = run_dorva(dir, {"sample02.dvp"});
  EXPECT_EQ(r.status, 9);
  EXPECT_EQ(r.err, line("questionable header count value") +
                       line("the set ends after cut file #1, but the header of sample02.dvp records more than 99 cut "
                            "files.") +
                       "        [ this is probably an error ]\n" + failed_checks("Sample.Data"));
  EXPECT_TRUE(dir.read("Sample.Data") == data.substr(0, 300));
}

// ---------------------------------------------------------------------------
// Damaged sets, made by chopping and then editing the cut files.

// 5000 bytes with -c3: cut files of 2048, 2048 and 904 data bytes.
struct Fixture {
  std::string data;
  std::vector<std::string> slice;  // the data of cut files 1 to 3
};

Fixture make_fixture(const Scratch& dir) {
  Fixture f;
  f.data = random_bytes(5000, 51);
  EXPECT_EQ(chop(dir, f.data, {"-c3"}), 3);
  f.slice = {f.data.substr(0, 2048), f.data.substr(2048, 2048), f.data.substr(4096)};
  return f;
}

using Files = std::map<std::string, std::string>;

struct DamageCase {
  const char* name;
  std::function<void(Files&)> damage;  // edits the cut files (a missing entry is deleted)
  std::string err;                     // at the default mask
  std::string verbose;                 // with -v
  int status;
  std::function<std::string(const Fixture&)> target;
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

const std::string kTarget = "Sample.Data";
const std::string kInvalidCut2 = std::string("dorva:  invalid header for file #2") + kIndent + " -- aborting.\n";
const std::string kOpen1 = opening("./sample01.dvp");
const std::string kOpen2 = opening("./sample02.dvp");
const std::string kOpen3 = opening("./sample03.dvp");
const std::string kCount00 = line("the header of sample01.dvp records the count 0, which no set has.") +
                             "        [ this is probably an error ]\n";

const DamageCase kDamage[] = {
    // Cut file 3 cannot be judged on its own without the header of cut file
    // 2, so only the missing one is named.
    {"missing_cut_file", [](Files& f) { f.erase("sample02.dvp"); },
     skipped(2) + failed_checks(kTarget),
     kOpen1 + kOpen2 + skipped(2) + kOpen3 + failed_checks(kTarget) + stitch_summary(2, 2048 + 904, kTarget, false),
     9,
     [](const Fixture& x) { return x.slice[0] + x.slice[2]; }},
    {"truncated_cut_file", [](Files& f) { f["sample02.dvp"].resize(1024 + 1948); },
     size_mismatch("./sample02.dvp", 1948, 2048) + crc_mismatch(2) + failed_checks(kTarget),
     kOpen1 + kOpen2 + size_mismatch("./sample02.dvp", 1948, 2048) + line("read 1948, expected 2048") + crc_mismatch(2) + kOpen3 +
         failed_checks(kTarget) + stitch_summary(3, 2048 + 1948 + 904, kTarget, false),
     9, [](const Fixture& x) { return x.slice[0] + x.slice[1].substr(0, 1948) + x.slice[2]; }},
    {"header_only_left_of_cut_file", [](Files& f) { f["sample02.dvp"].resize(1024); },
     size_mismatch("./sample02.dvp", 0, 2048) + crc_mismatch(2) + failed_checks(kTarget),
     kOpen1 + kOpen2 + size_mismatch("./sample02.dvp", 0, 2048) + line("read 0, expected 2048") + crc_mismatch(2) + kOpen3 +
         failed_checks(kTarget) + stitch_summary(3, 2048 + 904, kTarget, false),
     9, [](const Fixture& x) { return x.slice[0] + x.slice[2]; }},
    {"flipped_data_byte", [](Files& f) { f["sample02.dvp"][1024 + 500] ^= 0x01; },
     crc_mismatch(2) + failed_checks(kTarget),
     kOpen1 + kOpen2 + crc_mismatch(2) + kOpen3 + failed_checks(kTarget) + stitch_summary(3, 5000, kTarget, false),
     9,
     [](const Fixture& x) {
       std::string d = x.data;
       d[2048 + 500] ^= 0x01;
       return d;
     }},
    {"flipped_byte_in_last_cut_file", [](Files& f) { f["sample03.dvp"][1024 + 903] ^= 0x40; },
     crc_mismatch(3) + failed_checks(kTarget),
     kOpen1 + kOpen2 + kOpen3 + crc_mismatch(3) + failed_checks(kTarget) + stitch_summary(3, 5000, kTarget, false),
     9,
     [](const Fixture& x) {
       std::string d = x.data;
       d[4999] ^= 0x40;
       return d;
     }},
    {"extra_bytes_after_declared_size", [](Files& f) { f["sample02.dvp"] += random_bytes(300, 52); }, "",
     kOpen1 + kOpen2 + kOpen3 + stitch_summary(3, 5000, kTarget), 0, [](const Fixture& x) { return x.data; }},
    // A cut file whose header calls it another number is not joined.
    {"cut_files_out_of_order", [](Files& f) { std::swap(f["sample02.dvp"], f["sample03.dvp"]); },
     line("./sample02.dvp holds cut file #3, not #2 -- skipping.") +
         line("./sample03.dvp holds cut file #2, not #3 -- skipping.") + failed_checks(kTarget),
     kOpen1 + kOpen2 + line("./sample02.dvp holds cut file #3, not #2 -- skipping.") + kOpen3 +
         line("./sample03.dvp holds cut file #2, not #3 -- skipping.") + failed_checks(kTarget) +
         stitch_summary(1, 2048, kTarget, false),
     9, [](const Fixture& x) { return x.slice[0]; }},
    {"invalid_count_line_in_cut_file_2", [](Files& f) { f["sample02.dvp"][37] = 'x'; },
     line("invalid header count value, parsing failed") + kInvalidCut2 + kAborted,
     kOpen1 + kOpen2 + line("invalid header count value, parsing failed") + kInvalidCut2 + kAborted, 8,
     [](const Fixture& x) { return x.slice[0]; }},
    {"no_magic_in_cut_file_2", [](Files& f) { f["sample02.dvp"][0] = '!'; }, kInvalidCut2 + kAborted,
     kOpen1 + kOpen2 + line("magic string not found, parsing failed (this may be normal).") + kInvalidCut2 +
         kAborted,
     8, [](const Fixture& x) { return x.slice[0]; }},
    {"cut_file_2_shorter_than_a_header", [](Files& f) { f["sample02.dvp"].resize(500); }, kInvalidCut2 + kAborted,
     kOpen1 + kOpen2 + line("header too short [0] header parsing failed (this may be normal).") + kInvalidCut2 +
         kAborted,
     8, [](const Fixture& x) { return x.slice[0]; }},
    // A count of 00 in the named file, which no chop writes, bounds
    // nothing: the set is read as far as the other headers tell, and the
    // run fails.
    {"count_00_in_the_named_file", [](Files& f) { f["sample01.dvp"].replace(37, 2, "00"); },
     kCount00 + failed_checks(kTarget),
     kCount00 + kOpen1 + kOpen2 + kOpen3 + failed_checks(kTarget) + stitch_summary(3, 5000, kTarget, false), 9,
     [](const Fixture& x) { return x.data; }},
};

class Damaged : public ::testing::TestWithParam<DamageCase> {};

TEST_P(Damaged, MessagesStatusAndTarget) {
  const DamageCase& c = GetParam();
  for (bool verbose : {false, true}) {
    SCOPED_TRACE(verbose ? "with -v" : "at the default mask");
    Scratch dir;
    const Fixture f = make_fixture(dir);
    Files files = dir.contents();
    Files damaged = files;
    c.damage(damaged);
    for (const auto& [name, bytes] : files) {
      if (damaged.count(name) == 0) std::remove(dir.at(name).c_str());
    }
    for (const auto& [name, bytes] : damaged) dir.write(name, bytes);

    std::vector<std::string> args = {"sample01.dvp"};
    if (verbose) args.insert(args.begin(), "-v");
    Result r = run_dorva(dir, args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, verbose ? c.verbose : c.err);
    // The target is written even when the set is damaged, so that what is
    // left can be salvaged; the cut files stay as they were.
    Files after = dir.contents();
    ASSERT_EQ(after.count(kTarget), 1u);
    EXPECT_TRUE(after[kTarget] == c.target(f)) << "target of " << after[kTarget].size() << " bytes";
    after.erase(kTarget);
    EXPECT_TRUE(after == damaged);
  }
}

INSTANTIATE_TEST_SUITE_P(Sets, Damaged, ::testing::ValuesIn(kDamage),
                         [](const ::testing::TestParamInfo<DamageCase>& row) { return std::string(row.param.name); });

// The closing error of a damaged stitch is an error, not a warning: -q
// keeps it, -Q hides it, and the status tells either way.
TEST(DamagedSet, ClosingMessageIsAnError) {
  Scratch dir;
  make_fixture(dir);
  std::remove(dir.at("sample02.dvp").c_str());
  Result quiet = run_dorva(dir, {"-q", "sample01.dvp"});
  EXPECT_EQ(quiet.status, 9);
  EXPECT_EQ(quiet.err, failed_checks(kTarget));
  Result silent = run_dorva(dir, {"-Q", "sample01.dvp"});
  EXPECT_EQ(silent.status, 9);
  EXPECT_EQ(silent.err, "");
}

// The lines of `err` that tell about sizes and CRCs, in order.
std::vector<std::string> check_lines(const std::string& err) {
  std::vector<std::string> picked;
  size_t at = 0;
  while (at < err.size()) {
    size_t end = err.find('\n', at);
    if (end == std::string::npos) end = err.size();
    std::string l = err.substr(at, end - at);
    for (const char* start : {"dorva:  found crc ", "dorva:  read ", "dorva:  [ expected ", "dorva:  file size ",
                              "dorva:  crc mismatch "}) {
      if (l.starts_with(start)) picked.push_back(l);
    }
    at = end + 1;
  }
  return picked;
}

std::string found(std::uint16_t running, std::uint16_t recorded) {
  return "dorva:  found crc " + hex_lower(running) + ", expected crc " + hex_lower(recorded);
}

TEST(Debug, EveryCutFileShowsFoundAndExpectedCrc) {
  Scratch dir;
  const Fixture f = make_fixture(dir);
  Result r = run_dorva(dir, {"-V", "sample02.dvp"});
  EXPECT_EQ(r.status, 0);
  const std::uint16_t c1 = crc16_bitwise(f.slice[0]);
  const std::uint16_t c2 = crc16_bitwise(f.slice[1], c1);
  const std::uint16_t c3 = crc16_bitwise(f.slice[2], c2);
  EXPECT_EQ(check_lines(r.err), (std::vector<std::string>{found(c1, c1), found(c2, c2), found(c3, c3)}));
}

TEST(Debug, ShortCutFileShowsBothCountsAndTheHeaderText) {
  Scratch dir;
  const Fixture f = make_fixture(dir);
  std::string cut2 = dir.read("sample02.dvp");
  cut2.resize(1024 + 1234);
  dir.write("sample02.dvp", cut2);

  Result r = run_dorva(dir, {"-V", "sample01.dvp"});
  EXPECT_EQ(r.status, 9);
  const std::uint16_t c1 = crc16_bitwise(f.slice[0]);
  const std::uint16_t short2 = crc16_bitwise(f.slice[1].substr(0, 1234), c1);
  const std::uint16_t whole2 = crc16_bitwise(f.slice[1], c1);
  const std::uint16_t c3 = crc16_bitwise(f.slice[2], short2);
  EXPECT_EQ(check_lines(r.err),
            (std::vector<std::string>{found(c1, c1), "dorva:  file size read does not match header.",
                                      "dorva:  read 1234, expected 2048", "dorva:  [ expected 0000002048 from header ]",
                                      "dorva:  crc mismatch on file #2", found(short2, whole2),
                                      found(c3, crc16_bitwise(f.data))}));
}

// ---------------------------------------------------------------------------
// The forms the numbers of a header can take.

struct CrcLineCase {
  const char* name;
  std::function<std::string(std::uint16_t)> text;  // the CRC line for the true CRC
  std::function<std::uint16_t(std::uint16_t)> read_as;
};

void PrintTo(const CrcLineCase& c, std::ostream* os) { *os << c.name; }

// `v` in base 8, 10 or 16 (upper or lower case), with at least `width` digits.
std::string digits(unsigned v, int base, bool upper = true, int width = 0) {
  std::ostringstream s;
  s << std::setbase(base) << (upper ? std::uppercase : std::nouppercase) << std::setfill('0') << std::setw(width)
    << v;
  return s.str();
}

class CrcLine : public ::testing::TestWithParam<CrcLineCase> {};

// The CRC line is a number whose prefix decides the base; only its low 16
// bits count.
TEST_P(CrcLine, ComparedAsANumber) {
  const CrcLineCase& c = GetParam();
  Scratch dir;
  const std::string data = random_bytes(3000, 61);
  auto set = expected_set(data, {3000}, "Sample.Data");
  const std::uint16_t crc = crc16_bitwise(data);
  set[0].header.crc = c.text(crc);
  write_set(dir, set);

  Result r = run_dorva(dir, {"-V", "sample01.dvp"});
  const bool match = c.read_as(crc) == crc;
  EXPECT_EQ(r.status, match ? 0 : 9);
  std::vector<std::string> expected;
  if (!match) expected.push_back("dorva:  crc mismatch on file #1");
  expected.push_back(found(crc, c.read_as(crc)));
  EXPECT_EQ(check_lines(r.err), expected) << "CRC line " << set[0].header.crc;
  EXPECT_TRUE(dir.read("Sample.Data") == data);
}

const auto kSame = [](std::uint16_t crc) { return crc; };

INSTANTIATE_TEST_SUITE_P(
    Forms, CrcLine,
    ::testing::Values(
        CrcLineCase{"upper_case_hex", [](std::uint16_t v) { return "0x" + digits(v, 16); }, kSame},
        CrcLineCase{"lower_case_hex", [](std::uint16_t v) { return "0x" + digits(v, 16, false); }, kSame},
        CrcLineCase{"hex_with_leading_zeros", [](std::uint16_t v) { return "0x0000" + digits(v, 16, true, 4); }, kSame},
        CrcLineCase{"decimal", [](std::uint16_t v) { return digits(v, 10); }, kSame},
        CrcLineCase{"octal", [](std::uint16_t v) { return "0" + digits(v, 8); }, kSame},
        CrcLineCase{"bits_above_16_ignored", [](std::uint16_t v) { return "0x7A" + digits(v, 16, true, 4); }, kSame},
        CrcLineCase{"negative_wraps_to_16_bits", [](std::uint16_t v) { return "-" + std::to_string(65536 - v); },
                    kSame},
        // A 32-bit number saturates before its low 16 bits are taken.
        CrcLineCase{"beyond_32_bits_saturates", [](std::uint16_t v) { return "0x10000" + digits(v, 16, true, 4); },
                    [](std::uint16_t) { return std::uint16_t{0xFFFF}; }},
        CrcLineCase{"beyond_32_bits_negative_saturates",
                    [](std::uint16_t v) { return "-0x10000" + digits(v, 16, true, 4); },
                    [](std::uint16_t) { return std::uint16_t{0}; }},
        CrcLineCase{"text_without_number_is_zero", [](std::uint16_t) { return std::string("none"); },
                    [](std::uint16_t) { return std::uint16_t{0}; }},
        CrcLineCase{"off_by_one", [](std::uint16_t v) { return "0x" + digits((v + 1u) & 0xFFFFu, 16); },
                    [](std::uint16_t v) { return static_cast<std::uint16_t>(v + 1u); }}),
    [](const ::testing::TestParamInfo<CrcLineCase>& row) { return std::string(row.param.name); });

TEST(SizeLine, AllZerosCopiesNothingAndChecksNothing) {
  Scratch dir;
  // Cut file 2 declares no data (though bytes follow its header): its CRC
  // is the running value after cut file 1.
  const std::string data = random_bytes(1500, 62);
  auto set = expected_set(data, {1000, 0, 500}, "Sample.Data");
  set[1].data = random_bytes(400, 63);
  write_set(dir, set);

  Result r = run_dorva(dir, {"sample01.dvp"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(dir.read("Sample.Data") == data);

  Result debug = run_dorva(dir, {"-V", "sample01.dvp"});
  const std::uint16_t c1 = crc16_bitwise(data.substr(0, 1000));
  const std::uint16_t c3 = crc16_bitwise(data);
  EXPECT_EQ(check_lines(debug.err), (std::vector<std::string>{found(c1, c1), found(c1, c1), found(c3, c3)}));
}

struct HugeSizeCase {
  const char* name;
  const char* size;
  int cut_files = 1;  // of 1024 data bytes each; cut file 1 is named
  int carrier = 1;    // the cut file whose header records `size`
};

void PrintTo(const HugeSizeCase& c, std::ostream* os) { *os << c.name; }

class HugeSize : public ::testing::TestWithParam<HugeSizeCase> {};

// A size line beyond 32 bits saturates: it never turns into a small or
// negative size that would make a damaged cut file look whole.
TEST_P(HugeSize, SaturatesAndFailsTheSizeCheck) {
  const HugeSizeCase& c = GetParam();
  Scratch dir;
  const std::string data = random_bytes(1024 * static_cast<size_t>(c.cut_files), 64);
  auto set = expected_set(data, std::vector<size_t>(static_cast<size_t>(c.cut_files), 1024), "Sample.Data");
  set[static_cast<size_t>(c.carrier) - 1].header.size = c.size;
  write_set(dir, set);
  const auto before = snapshot(dir.path());

  Result r = run_dorva(dir, {"-v", "sample01.dvp"});
  EXPECT_EQ(r.status, 9);
  // Any width but ten digits is questioned, by the loop and, in the named
  // cut file, by the driver. The data is whole, so the CRCs agree.
  const std::string questioned = std::string(c.size).size() == 10 ? "" : line("questionable header size value");
  std::string expected = c.carrier == 1 ? questioned : "";
  for (int n = 1; n <= c.cut_files; ++n) {
    expected += opening("./" + cut_name("sample", n));
    if (n == c.carrier) expected += questioned + size_mismatch("./" + cut_name("sample", n), 1024, 2147483647) +
                                     line("read 1024, expected 2147483647");
  }
  EXPECT_EQ(r.err, expected + failed_checks(kTarget) + stitch_summary(c.cut_files, data.size(), kTarget, false));
  EXPECT_TRUE(dir.read("Sample.Data") == data);
  EXPECT_TRUE(only_the_target_written(dir, before));
}

// Sizes hold at the largest rather than wrap: 2^32 + 1024 would wrap to the
// true 1024, 2^32 to 0 and 2^31 to a negative size.
INSTANTIATE_TEST_SUITE_P(Sizes, HugeSize,
                         ::testing::Values(HugeSizeCase{"ten_digits_beyond_32_bits", "4294968320"},
                                           HugeSizeCase{"wraps_to_the_data_size", "004294968320"},
                                           HugeSizeCase{"wraps_to_negative", "002147483648"},
                                           HugeSizeCase{"eleven_digits", "99999999999"},
                                           HugeSizeCase{"twelve_nines", "999999999999"},
                                           HugeSizeCase{"wraps_to_the_data_size_in_a_member", "004294968320", 3, 2},
                                           HugeSizeCase{"ten_digit_two_to_the_32_in_a_member", "4294967296", 3, 2},
                                           HugeSizeCase{"ten_digit_two_to_the_31_in_a_member", "2147483648", 3, 2},
                                           HugeSizeCase{"twelve_nines_in_the_last", "999999999999", 3, 3}),
                         [](const ::testing::TestParamInfo<HugeSizeCase>& row) { return std::string(row.param.name); });

TEST(SizeLine, LargestSizeStandsAsItIs) {
  // 2147483647 fits in 32 bits: the size check compares it unchanged.
  Scratch dir;
  const std::string data = random_bytes(10, 65);
  auto set = expected_set(data, {10}, "Sample.Data");
  set[0].header.size = "2147483647";
  write_set(dir, set);
  Result r = run_dorva(dir, {"-v", "sample01.dvp"});
  EXPECT_EQ(r.status, 9);
  EXPECT_EQ(r.err, kOpen1 + size_mismatch("./sample01.dvp", 10, 2147483647) + line("read 10, expected 2147483647") + failed_checks(kTarget) +
                       stitch_summary(1, 10, kTarget, false));
}

}  // namespace
}  // namespace dorva_test
