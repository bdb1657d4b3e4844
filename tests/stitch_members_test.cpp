// Which cut files a stitch names and joins: each cut file judged on its own
// besides the running CRC, members of another set or another place, runs of
// missing cut files, and sets whose names are written in upper case.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "stitch_support.h"

namespace dorva_test {
namespace {

const std::string kTarget = "Sample.Data";
constexpr size_t kSlice = 300;

using Files = std::map<std::string, std::string>;

// A set of 12 cut files of 300 data bytes each, made from the format.
struct SetOf12 {
  std::string data;
  std::vector<CutFile> set;
  Files files;  // sample01.dvp ... sample12.dvp

  explicit SetOf12(unsigned seed) : data(random_bytes(12 * kSlice, seed)) {
    set = expected_set(data, std::vector<size_t>(12, kSlice), kTarget);
    for (size_t i = 0; i < set.size(); ++i) files[cut_name("sample", static_cast<int>(i) + 1)] = set[i].bytes();
  }
  std::string slice(int n) const { return data.substr(static_cast<size_t>(n - 1) * kSlice, kSlice); }
  // The data of every cut file but those in `left_out`, in order.
  std::string without(std::vector<int> left_out) const {
    std::string joined;
    for (int n = 1; n <= 12; ++n) {
      if (std::find(left_out.begin(), left_out.end(), n) == left_out.end()) joined += slice(n);
    }
    return joined;
  }
};

void write_files(const Scratch& dir, const Files& files) {
  for (const auto& [name, bytes] : files) dir.write(name, bytes);
}

// Cut file `n` rebuilt with changed header lines (and its own data).
std::string with_header(const SetOf12& s, int n, const std::function<void(HeaderFields&)>& change) {
  CutFile c = s.set[static_cast<size_t>(n) - 1];
  change(c.header);
  return c.bytes();
}

// ---------------------------------------------------------------------------
// Each cut file is judged from the CRC the previous header records as well
// as by the running CRC: only the damaged ones are named, while the set is
// damaged (status 9) exactly when the running check fails somewhere.

struct JudgeCase {
  const char* name;
  std::function<void(const SetOf12&, Files&)> damage;
  std::string err;
  std::function<std::string(const SetOf12&)> target;
};

void PrintTo(const JudgeCase& c, std::ostream* os) { *os << c.name; }

class EachCutFileOnItsOwn : public ::testing::TestWithParam<JudgeCase> {};

TEST_P(EachCutFileOnItsOwn, NamesOnlyTheDamagedOnes) {
  const JudgeCase& c = GetParam();
  Scratch dir;
  const SetOf12 s(301);
  Files files = s.files;
  c.damage(s, files);
  write_files(dir, files);
  Result r = run_dorva(dir, {"sample01.dvp"});
  EXPECT_EQ(r.status, 9);
  EXPECT_EQ(r.err, c.err + failed_checks(kTarget));
  EXPECT_TRUE(dir.read(kTarget) == c.target(s)) << "target of " << dir.read(kTarget).size() << " bytes";
}

void flip(Files& f, int n, size_t at) { f[cut_name("sample", n)][1024 + at] ^= 0x04; }

std::string flipped(const SetOf12& s, std::vector<std::pair<int, size_t>> at) {
  std::string d = s.data;
  for (auto [n, offset] : at) d[static_cast<size_t>(n - 1) * kSlice + offset] ^= 0x04;
  return d;
}

const auto kWhole = [](const SetOf12& s) { return s.data; };

const JudgeCase kJudged[] = {
    {"flipped_data_byte_in_6", [](const SetOf12&, Files& f) { flip(f, 6, 123); }, crc_mismatch(6),
     [](const SetOf12& s) { return flipped(s, {{6, 123}}); }},
    // Its data is whole; the next cut file is judged from the CRC its data
    // gives.
    {"damaged_crc_line_in_6",
     [](const SetOf12& s, Files& f) {
       f["sample06.dvp"] = with_header(s, 6, [](HeaderFields& h) { h.crc = h.crc == "0x0" ? "0x1" : "0x0"; });
     },
     crc_mismatch(6), kWhole},
    // Cut file 7 cannot be judged on its own without the header of 6.
    {"missing_6", [](const SetOf12&, Files& f) { f.erase("sample06.dvp"); }, skipped(6),
     [](const SetOf12& s) { return s.without({6}); }},
    {"short_6", [](const SetOf12&, Files& f) { f["sample06.dvp"].resize(1024 + 100); }, size_mismatch("./sample06.dvp", 100, kSlice) + crc_mismatch(6),
     [](const SetOf12& s) { return s.without({6, 7, 8, 9, 10, 11, 12}) + s.slice(6).substr(0, 100) + s.without({1, 2, 3, 4, 5, 6}); }},
    // A size line that declares too little: what it declares is copied.
    {"size_line_of_6_too_small",
     [](const SetOf12& s, Files& f) {
       f["sample06.dvp"] = with_header(s, 6, [](HeaderFields& h) { h.size = "0000000200"; });
     },
     crc_mismatch(6),
     [](const SetOf12& s) { return s.without({6, 7, 8, 9, 10, 11, 12}) + s.slice(6).substr(0, 200) + s.without({1, 2, 3, 4, 5, 6}); }},
    {"flipped_byte_in_3_and_crc_line_in_6",
     [](const SetOf12& s, Files& f) {
       flip(f, 3, 5);
       f["sample06.dvp"] = with_header(s, 6, [](HeaderFields& h) { h.crc = h.crc == "0x0" ? "0x1" : "0x0"; });
     },
     crc_mismatch(3) + crc_mismatch(6), [](const SetOf12& s) { return flipped(s, {{3, 5}}); }},
    {"flipped_bytes_in_6_and_7", [](const SetOf12&, Files& f) { flip(f, 6, 0); flip(f, 7, 299); },
     crc_mismatch(6) + crc_mismatch(7), [](const SetOf12& s) { return flipped(s, {{6, 0}, {7, 299}}); }},
    // A run of missing cut files is told once: the first by its warning,
    // the rest in one line.
    {"missing_6_and_7",
     [](const SetOf12&, Files& f) {
       f.erase("sample06.dvp");
       f.erase("sample07.dvp");
     },
     skipped(6) + line("can't open chopfile #7 either -- skipping."), [](const SetOf12& s) { return s.without({6, 7}); }},
    {"missing_6_to_9",
     [](const SetOf12&, Files& f) {
       for (int n = 6; n <= 9; ++n) f.erase(cut_name("sample", n));
     },
     skipped(6) + line("can't open chopfiles #7 to #9 either -- skipping."),
     [](const SetOf12& s) { return s.without({6, 7, 8, 9}); }},
    {"two_runs",
     [](const SetOf12&, Files& f) {
       for (int n : {2, 3, 9}) f.erase(cut_name("sample", n));
     },
     skipped(2) + line("can't open chopfile #3 either -- skipping.") + skipped(9),
     [](const SetOf12& s) { return s.without({2, 3, 9}); }},
};

INSTANTIATE_TEST_SUITE_P(SetOf12Cases, EachCutFileOnItsOwn, ::testing::ValuesIn(kJudged),
                         [](const ::testing::TestParamInfo<JudgeCase>& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------
// A cut file whose header calls it another number, or names another file,
// is not joined. In normal mode it is skipped with a warning.

struct MemberCase {
  const char* name;
  std::function<void(const SetOf12&, Files&)> change;
  std::string err;
  std::vector<int> left_out;
};

void PrintTo(const MemberCase& c, std::ostream* os) { *os << c.name; }

class WrongMember : public ::testing::TestWithParam<MemberCase> {};

TEST_P(WrongMember, IsNamedAndNotJoined) {
  const MemberCase& c = GetParam();
  Scratch dir;
  const SetOf12 s(302);
  Files files = s.files;
  c.change(s, files);
  write_files(dir, files);
  Result r = run_dorva(dir, {"sample01.dvp"});
  EXPECT_EQ(r.status, 9);
  EXPECT_EQ(r.err, c.err + failed_checks(kTarget));
  EXPECT_TRUE(dir.read(kTarget) == s.without(c.left_out));
}

INSTANTIATE_TEST_SUITE_P(
    Members, WrongMember,
    ::testing::Values(
        MemberCase{"copy_of_another_member", [](const SetOf12&, Files& f) { f["sample05.dvp"] = f["sample04.dvp"]; },
                   line("./sample05.dvp holds cut file #4, not #5 -- skipping."), {5}},
        MemberCase{"members_swapped",
                   [](const SetOf12&, Files& f) { std::swap(f["sample05.dvp"], f["sample08.dvp"]); },
                   line("./sample05.dvp holds cut file #8, not #5 -- skipping.") +
                       line("./sample08.dvp holds cut file #5, not #8 -- skipping."),
                   {5, 8}},
        MemberCase{"member_of_another_set",
                   [](const SetOf12&, Files& f) {
                     f["sample05.dvp"] =
                         expected_set(random_bytes(1500, 303), std::vector<size_t>(5, 300), "Other.Data")[4].bytes();
                   },
                   line("./sample05.dvp holds cut file #5 of Other.Data, not #5 of Sample.Data -- skipping."), {5}},
        MemberCase{"member_of_another_set_and_place",
                   [](const SetOf12&, Files& f) {
                     f["sample05.dvp"] =
                         expected_set(random_bytes(600, 304), std::vector<size_t>(2, 300), "Other.Data")[1].bytes();
                   },
                   line("./sample05.dvp holds cut file #2 of Other.Data, not #5 of Sample.Data -- skipping."), {5}}),
    [](const ::testing::TestParamInfo<MemberCase>& row) { return std::string(row.param.name); });

// In device and prompted mode the disk is asked for again: disks given in
// the wrong order are not joined, and the result is whole once the right
// one follows. The drive is a regular file whose contents the test swaps
// before it answers each prompt, as a person swaps disks.
TEST(WrongDisk, DeviceModeDisksInTheOrder1_3_2) {
  Scratch dir;
  const SetOf12 s(305);
  const std::vector<CutFile> set = expected_set(s.data.substr(0, 900), {300, 300, 300}, kTarget);
  dir.write("sample01.dvp", set[0].bytes());
  Command cmd = prompted({"-ddrive", "sample01.dvp"}, 4);
  cmd.before_answers.clear();
  for (int disk : {1, 3, 2, 3}) {
    cmd.before_answers.push_back([&dir, &set, disk] { dir.write("drive", set[static_cast<size_t>(disk) - 1].bytes()); });
  }
  Result r = run(dir, cmd);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.answered, 4);
  EXPECT_EQ(r.err, kPrompt + kPrompt + disk_refused("this disk holds cut file #3, not #2.", 2) + kPrompt + kPrompt);
  EXPECT_TRUE(dir.read(kTarget) == s.data.substr(0, 900));
}

TEST(WrongDisk, PromptedModeDiskOfAnotherSet) {
  Scratch dir;
  const std::string data = random_bytes(900, 306);
  const std::vector<CutFile> set = expected_set(data, {300, 300, 300}, kTarget);
  const std::string other = expected_set(random_bytes(600, 307), {300, 300}, "Other.Data")[1].bytes();
  write_set(dir, set);
  Command cmd = prompted({"-p", "sample01.dvp"}, 4);
  cmd.before_answers = {nullptr, [&] { dir.write("sample02.dvp", other); },
                        [&] { dir.write("sample02.dvp", set[1].bytes()); }};
  Result r = run(dir, cmd);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, kPrompt + kPrompt + disk_refused("this disk holds cut file #2 of Other.Data, not #2 of Sample.Data.", 2) +
                       kPrompt + kPrompt);
  EXPECT_TRUE(dir.read(kTarget) == data);
}

// The disk prompt shows whatever the mask, and so does the reason it comes
// again.
TEST(WrongDisk, ToldEvenWhenVeryQuiet) {
  Scratch dir;
  const std::vector<CutFile> set = expected_set(random_bytes(600, 308), {300, 300}, kTarget);
  dir.write("sample01.dvp", set[0].bytes());
  Command cmd = prompted({"-Q", "-ddrive", "sample01.dvp"}, 3);
  cmd.before_answers = {[&] { dir.write("drive", set[1].bytes()); }, [&] { dir.write("drive", set[0].bytes()); },
                        [&] { dir.write("drive", set[1].bytes()); }};
  Result r = run(dir, cmd);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, kPrompt + disk_refused("this disk holds cut file #2, not #1.", 1) + kPrompt + kPrompt);
}

// Console input that ends at the prompt after a wrong disk ends the run as
// at any prompt.
TEST(WrongDisk, ConsoleInputEndingEndsTheRun) {
  Scratch dir;
  const std::string data = random_bytes(900, 309);
  const std::vector<CutFile> set = expected_set(data, {300, 300, 300}, kTarget);
  write_set(dir, set);
  Command cmd = prompted({"-c", "trap '' HUP; exec \"$0\" -p sample01.dvp", dorva_binary()}, 2);
  cmd.program = "/bin/sh";
  cmd.before_answers = {nullptr, [&] { dir.write("sample02.dvp", set[2].bytes()); }};
  Result r = run(dir, cmd);
  EXPECT_EQ(r.status, 8);
  EXPECT_TRUE(r.err.starts_with(kPrompt + kPrompt + disk_refused("this disk holds cut file #3, not #2.", 2) + kPrompt))
      << r.err;
  EXPECT_TRUE(r.err.ends_with(kAborted)) << r.err;
  EXPECT_TRUE(dir.read(kTarget) == data.substr(0, 300));
}

// ---------------------------------------------------------------------------
// Counts that no chop writes: 0, or below the header's own number. The
// header is told about, bounds nothing, and the run fails.

TEST(ImpossibleCount, InAMemberBoundsNothing) {
  Scratch dir;
  const SetOf12 s(310);
  Files files = s.files;
  files["sample04.dvp"] = with_header(s, 4, [](HeaderFields& h) { h.count = "02"; });
  write_files(dir, files);
  Result r = run_dorva(dir, {"sample01.dvp"});
  EXPECT_EQ(r.status, 9);
  EXPECT_EQ(r.err, line("the header of ./sample04.dvp records the count 2, below its own number 4.") +
                       "        [ this is probably an error ]\n" + failed_checks(kTarget));
  EXPECT_TRUE(dir.read(kTarget) == s.data);
}

TEST(ImpossibleCount, InTheNamedFileLooksAsFarAsTheOtherHeadersTell) {
  Scratch dir;
  const SetOf12 s(311);
  Files files = s.files;
  files["sample07.dvp"] = with_header(s, 7, [](HeaderFields& h) { h.count = "00"; });
  write_files(dir, files);
  Result r = run_dorva(dir, {"-v", "sample07.dvp"});
  EXPECT_EQ(r.status, 9);
  std::string opened;
  for (int n = 1; n <= 12; ++n) opened += opening("./" + cut_name("sample", n));
  // Told once, although the loop reads the named file again.
  EXPECT_EQ(r.err, line("the header of sample07.dvp records the count 0, which no set has.") +
                       "        [ this is probably an error ]\n" + opened + failed_checks(kTarget) +
                       stitch_summary(12, s.data.size(), kTarget, false));
  EXPECT_TRUE(dir.read(kTarget) == s.data);
}

// A missing tail is told once; when no header read records the count, the
// cut files after the last one read are lost, or the chop stopped between
// two of them.
TEST(MissingTail, ToldOnceWithWhatItMeans) {
  for (bool count_known : {true, false}) {
    SCOPED_TRACE(count_known ? "headers record 12" : "placeholder counts");
    Scratch dir;
    const SetOf12 s(312);
    const auto set = expected_set(s.data, std::vector<size_t>(12, kSlice), kTarget, count_known);
    for (int n = 1; n <= 5; ++n) dir.write(cut_name("sample", n), set[static_cast<size_t>(n) - 1].bytes());
    Result r = run_dorva(dir, {"sample01.dvp"});
    EXPECT_EQ(r.status, 9);
    EXPECT_EQ(r.err, skipped(6) + line(std::string("can't open chopfiles #7 to #") + (count_known ? "12" : "99") +
                                       " either -- skipping.") +
                         (count_known ? "" : line("no header read records the count of the set: the cut files "
                                                  "after #5 are lost, or its chop never finished.")) +
                         failed_checks(kTarget));
    EXPECT_TRUE(dir.read(kTarget) == s.data.substr(0, 5 * kSlice));
  }
}

// A set of 99 cut files records its true count 99 in every header, which
// reads like the placeholder: with only its last one lost, nothing says
// the chop stopped. A chop that stopped part way leaves the cut file it was
// writing with the placeholder count, CRC 0 and less data than declared.
TEST(MissingTail, ChopThatNeverFinishedOnlyWhenTheCutFilesShowIt) {
  {
    SCOPED_TRACE("99 cut files, the last one lost");
    Scratch dir;
    const std::string data = random_bytes(99 * 10, 314);
    auto set = expected_set(data, std::vector<size_t>(99, 10), kTarget);
    set.pop_back();
    write_set(dir, set);
    Result r = run_dorva(dir, {"sample01.dvp"});
    EXPECT_EQ(r.status, 9);
    EXPECT_EQ(r.err, skipped(99) + failed_checks(kTarget));
    EXPECT_TRUE(dir.read(kTarget) == data.substr(0, 98 * 10));
  }
  {
    SCOPED_TRACE("a chop that stopped in cut file 3");
    Scratch dir;
    const std::string data = random_bytes(3 * kSlice, 315);
    auto set = expected_set(data, std::vector<size_t>(3, kSlice), kTarget, false);
    set[2].header.count = "99";
    set[2].header.crc = "0x0";
    set[2].data.resize(100);
    write_set(dir, set);
    Result r = run_dorva(dir, {"sample01.dvp"});
    EXPECT_EQ(r.status, 9);
    EXPECT_EQ(r.err, size_mismatch("./sample03.dvp", 100, kSlice) + crc_mismatch(3) + skipped(4) +
                         line("can't open chopfiles #5 to #99 either -- skipping.") +
                         line("no header read records the count of the set: its chop never finished.") +
                         failed_checks(kTarget));
    EXPECT_TRUE(dir.read(kTarget) == data.substr(0, 2 * kSlice + 100));
  }
}

// ---------------------------------------------------------------------------
// A count is never taken on one header's word when others can contradict
// it. The loop's bound comes from the headers read, so one damaged count in
// cut file 1 could end the set after it: the cut file after the last one
// the count names is looked at, and so are the recovery files.

// 4500 bytes with -c2: five cut files, 1024 data bytes each but the last.
std::string count_data() { return random_bytes(4500, 316); }

// Cut file `name` with one bit of its count's second digit flipped by `bit`
// ("05" read as "01" with 4, as "07" with 2).
void flip_count(const Scratch& dir, const std::string& name, int bit) {
  std::string bytes = dir.read(name);
  bytes[kMagic.size() + 4] = static_cast<char>(bytes[kMagic.size() + 4] ^ bit);
  dir.write(name, bytes);
}

struct CountCase {
  const char* name;
  // Makes the set in the scratch directory and returns what the target
  // must hold.
  std::function<std::string(const Scratch&)> make;
  int status;
  std::string err;
};

void PrintTo(const CountCase& c, std::ostream* os) { *os << c.name; }

class OneHeadersCount : public ::testing::TestWithParam<CountCase> {};

TEST_P(OneHeadersCount, IsCheckedAgainstTheNextCutFileAndTheRecoveryFiles) {
  const CountCase& c = GetParam();
  Scratch dir;
  const std::string expected = c.make(dir);
  const auto before = snapshot(dir.path());
  Result r = run_dorva(dir, {"sample01.dvp"});
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, c.err);
  EXPECT_TRUE(dir.read(kTarget) == expected);
  auto after = snapshot(dir.path());
  after.erase(kTarget);
  EXPECT_TRUE(after == before) << "a member or recovery file changed";
}

const std::string kProbably = "        [ this is probably an error ]\n";

INSTANTIATE_TEST_SUITE_P(
    Counts, OneHeadersCount,
    ::testing::Values(
        CountCase{"lowered_the_next_cut_file_continues",
                  [](const Scratch& dir) {
                    chop(dir, count_data(), {"-c2"});
                    flip_count(dir, "sample01.dvp", 4);
                    return count_data().substr(0, 1024);
                  },
                  9,
                  line("the header of ./sample01.dvp records 1 cut file, but ./sample02.dvp continues the set and "
                       "records 5.") +
                      kProbably + failed_checks(kTarget)},
        CountCase{"lowered_a_recovery_file_records_more",
                  [](const Scratch& dir) {
                    chop(dir, count_data(), {"-c2", "-r2"});
                    flip_count(dir, "sample01.dvp", 4);
                    std::remove(dir.at("sample02.dvp").c_str());
                    return count_data().substr(0, 1024);
                  },
                  9,
                  line("the header of ./sample01.dvp records 1 cut file, but recovery file ./sample01.dvr records "
                       "5.") +
                      kProbably + failed_checks(kTarget)},
        // The cut files after it are told by the other headers already; no
        // rebuild is tried, for no cut file read is unusable.
        CountCase{"raised_with_recovery_files",
                  [](const Scratch& dir) {
                    chop(dir, count_data(), {"-c2", "-r2"});
                    flip_count(dir, "sample01.dvp", 2);
                    return count_data();
                  },
                  9,
                  line("the set ends after cut file #5, but the header of sample01.dvp records 7 cut files.") +
                      kProbably + failed_checks(kTarget)},
        // A set of one cut file beside the members of an earlier chop of five
        // with the same name: cut file 2 is one of those, but does not go on
        // from the set's CRC, and the recovery files record another size.
        CountCase{"members_of_another_chop_are_not_the_set",
                  [](const Scratch& dir) {
                    make_dirs(dir, "old");
                    chop(dir, count_data(), {"-c2", "-r2"}, "Sample.Data", "old");
                    const std::string small = random_bytes(500, 317);
                    chop(dir, small, {"-c2"});
                    for (const char* f : {"sample02.dvp", "sample03.dvp", "sample04.dvp", "sample05.dvp",
                                          "sample01.dvr", "sample02.dvr"}) {
                      dir.write(f, dir.read(std::string("old/") + f));
                    }
                    return small;
                  },
                  0, ""}),
    [](const ::testing::TestParamInfo<CountCase>& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------
// Removable media often show names in upper case: the other members are
// looked for with the stem and extension as the named file writes them.

struct CaseOfNames {
  const char* name;
  std::string stem;
  std::string extension;
};

void PrintTo(const CaseOfNames& c, std::ostream* os) { *os << c.name; }

class NamesAsWritten : public ::testing::TestWithParam<CaseOfNames> {};

std::string member(const CaseOfNames& c, int n) { return c.stem + cut_name("", n).substr(0, 2) + c.extension; }

TEST_P(NamesAsWritten, SetOf12Stitches) {
  const CaseOfNames& c = GetParam();
  Scratch dir;
  const SetOf12 s(313);
  for (int n = 1; n <= 12; ++n) dir.write(member(c, n), s.set[static_cast<size_t>(n) - 1].bytes());
  Result r = run_dorva(dir, {"-v", member(c, 5)});
  EXPECT_EQ(r.status, 0);
  std::string opened;
  for (int n = 1; n <= 12; ++n) opened += opening("./" + member(c, n));
  EXPECT_EQ(r.err, opened + stitch_summary(12, s.data.size(), kTarget));
  EXPECT_TRUE(dir.read(kTarget) == s.data);

  // A member written so is one of the set's own files, never the target.
  const auto before = snapshot(dir.path());
  Result refused = run_dorva(dir, {"-t" + member(c, 3), member(c, 5)});
  EXPECT_EQ(refused.status, 8);
  EXPECT_EQ(refused.err, line("target file " + member(c, 3) +
                              " is one of the cut files being read; give another name with -t.") +
                             kAborted);
  EXPECT_TRUE(snapshot(dir.path()) == before);
}

INSTANTIATE_TEST_SUITE_P(Cases, NamesAsWritten,
                         ::testing::Values(CaseOfNames{"upper_case", "DOCTAR", ".DVP"},
                                           CaseOfNames{"mixed_case", "DocTar", ".dVp"},
                                           CaseOfNames{"lower_case", "doctar", ".dvp"}),
                         [](const ::testing::TestParamInfo<CaseOfNames>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace dorva_test
