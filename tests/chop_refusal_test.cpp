// What the chop refuses, and how it fails, through the real binary: it never
// writes over its own input, never goes beyond 99 cut files, never stores a
// name that does not fit the header, and ends with an error, never with
// success, when a cut file cannot be created or written.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "cutfile_fixture.h"
#include "harness.h"
#include "test_support.h"

namespace dorva_test {
namespace {

const std::string kTooMany = line("the input needs more than 99 cut files; choose a larger size with -c.") + kAborted;

// Runs dorva in `dir` with `args`; with `stdin_file`, standard input is
// redirected from that file of the scratch directory itself.
Command dorva_command(const std::vector<std::string>& args, const std::string& stdin_file = "") {
  Command cmd;
  if (stdin_file.empty()) {
    cmd.args = args;
    return cmd;
  }
  cmd.program = "/bin/sh";
  cmd.args = {"-c", "exec \"$0\" \"$@\" < " + stdin_file, dorva_binary()};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  return cmd;
}

// ---------------------------------------------------------------------------
// The input is never overwritten.

struct OverwriteCase {
  const char* name;
  std::vector<std::string> args;
  std::string input;        // the data file, in the scratch directory
  size_t bytes;
  std::string link;         // another name of the input: a hard link, or with `symbolic` a symlink
  bool symbolic;
  bool stdin_from_input;    // standard input redirected from the input
  int status;
  std::string refused;      // the cut-file name that designates the input
};

void PrintTo(const OverwriteCase& c, std::ostream* os) { *os << c.name; }

class ChopNeverOverwritesItsInput : public ::testing::TestWithParam<OverwriteCase> {};

TEST_P(ChopNeverOverwritesItsInput, RefusedBeforeAnyCutFile) {
  const OverwriteCase& c = GetParam();
  Scratch dir;
  if (size_t slash = c.input.find('/'); slash != std::string::npos) {
    mkdir(dir.at(c.input.substr(0, slash)).c_str(), 0755);
  }
  dir.write(c.input, random_bytes(c.bytes, 31));
  if (!c.link.empty()) {
    int made = c.symbolic ? symlink(c.input.c_str(), dir.at(c.link).c_str())
                          : link(dir.at(c.input).c_str(), dir.at(c.link).c_str());
    ASSERT_EQ(made, 0);
  }
  const auto before = dir.contents();
  const auto listing = dir.files();

  Command cmd = dorva_command(c.args, c.stdin_from_input ? c.input : "");
  // A terminal that answers the disk prompts, so that device and prompted
  // mode would go on to write if nothing stopped them.
  cmd.tty = true;
  for (int i = 0; i < 4; ++i) cmd.answers.push_back({kPrompt, "\r"});
  Result r = run(dir, cmd);

  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, line("cut file " + c.refused + " is the input being chopped; refusing to overwrite it.") +
                       kAborted);
  EXPECT_EQ(dir.files(), listing);
  for (const auto& [name, bytes] : before) EXPECT_TRUE(same_bytes(dir.read(name), bytes)) << name;
}

INSTANTIATE_TEST_SUITE_P(
    Refusal, ChopNeverOverwritesItsInput,
    ::testing::Values(
        // Device mode with an empty name writes every cut file under the
        // input's own name.
        OverwriteCase{"device_mode_empty_name", {"-d", "data.bin"}, "data.bin", 3000, "", false, false, 4, "data.bin"},
        OverwriteCase{"device_name_is_the_input", {"-ddata.bin", "data.bin"}, "data.bin", 3000, "", false, false, 4,
                      "data.bin"},
        OverwriteCase{"device_mode_stdin_from_dorva_fil", {"-d"}, "dorva.fil", 3000, "", false, true, 2, "dorva.fil"},
        // An input in the cut-file directory under one of its own names.
        OverwriteCase{"named_like_its_first_cut_file", {"-Sabcdef", "abcdef01.dvp"}, "abcdef01.dvp", 3000, "", false,
                      false, 4, "./abcdef01.dvp"},
        OverwriteCase{"derived_stem_gives_its_own_name", {"qwerty01.dvp"}, "qwerty01.dvp", 10, "", false, false, 4,
                      "./qwerty01.dvp"},
        // Cut file 3 would be the input: refused before cut files 1 and 2
        // are made.
        OverwriteCase{"named_like_a_later_cut_file", {"-c2", "-Sabcdef", "abcdef03.dvp"}, "abcdef03.dvp", 3000, "",
                      false, false, 4, "./abcdef03.dvp"},
        OverwriteCase{"in_the_path_directory", {"-Pout", "-Sabcdef", "out/abcdef01.dvp"}, "out/abcdef01.dvp", 3000,
                      "", false, false, 4, "out/abcdef01.dvp"},
        OverwriteCase{"prompted_mode", {"-p", "-Sabcdef", "abcdef01.dvp"}, "abcdef01.dvp", 3000, "", false, false, 4,
                      "./abcdef01.dvp"},
        // The same file under another name is the same file.
        OverwriteCase{"hard_link_under_a_cut_file_name", {"data.bin"}, "data.bin", 3000, "databi01.dvp", false, false,
                      4, "./databi01.dvp"},
        OverwriteCase{"symlink_under_a_cut_file_name", {"data.bin"}, "data.bin", 3000, "databi01.dvp", true, false, 4,
                      "./databi01.dvp"},
        // Standard input redirected from one of its own cut files.
        OverwriteCase{"stdin_from_its_first_cut_file", {}, "dorvaf01.dvp", 3000, "", false, true, 2,
                      "./dorvaf01.dvp"},
        OverwriteCase{"stdin_from_a_later_cut_file", {"-c2"}, "dorvaf02.dvp", 3000, "", false, true, 2,
                      "./dorvaf02.dvp"}),
    [](const ::testing::TestParamInfo<OverwriteCase>& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------
// At most 99 cut files.

struct CountCase {
  const char* name;
  std::string size_option;
  size_t bytes;
  bool from_stdin;
  size_t files;  // cut files expected, 0 when refused
};

void PrintTo(const CountCase& c, std::ostream* os) { *os << c.name; }

class ChopCutFileLimit : public ::testing::TestWithParam<CountCase> {};

// A regular file whose size shows that it needs more than 99 cut files is
// refused before any is made; 99 are fine.
TEST_P(ChopCutFileLimit, KnownSize) {
  const CountCase& c = GetParam();
  Scratch dir;
  const std::string data = random_bytes(c.bytes, 99);
  std::vector<std::string> args = {c.size_option};
  if (c.from_stdin) {
    dir.write("source.bin", data);
  } else {
    dir.write("input.bin", data);
    args.push_back("input.bin");
  }
  Result r = run(dir, dorva_command(args, c.from_stdin ? "source.bin" : ""));
  const std::string input = c.from_stdin ? "source.bin" : "input.bin";
  const std::string stem = c.from_stdin ? "dorvaf" : "inputb";
  EXPECT_TRUE(same_bytes(dir.read(input), data)) << "the input changed";
  if (c.files == 0) {
    EXPECT_EQ(r.status, c.from_stdin ? 2 : 4);
    EXPECT_EQ(r.err, kTooMany);
    EXPECT_EQ(dir.files(), std::vector<std::string>{input});
    return;
  }
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // With -c1 and -c2 alike every cut file but the last holds one block.
  std::vector<size_t> slices(c.files - 1, 1024);
  slices.push_back(c.bytes - (c.files - 1) * 1024);
  std::vector<std::string> listing = {input};
  for (size_t i = 1; i <= c.files; ++i) listing.push_back(cut_name(stem, static_cast<int>(i)));
  std::sort(listing.begin(), listing.end());
  EXPECT_EQ(dir.files(), listing);
  const auto expected = expected_set(data, slices, c.from_stdin ? "dorva.fil" : "input.bin");
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(same_bytes(dir.read(cut_name(stem, static_cast<int>(i + 1))), expected[i].bytes())) << i + 1;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Refusal, ChopCutFileLimit,
    ::testing::Values(CountCase{"c2_needs_100", "-c2", 99 * 1024, false, 0},
                      CountCase{"c2_needs_100_stdin_file", "-c2", 99 * 1024, true, 0},
                      CountCase{"c1_needs_100", "-c1", 99 * 1024, false, 0},
                      CountCase{"c2_far_too_many", "-c2", 1000 * 1024, false, 0},
                      // 98 full cut files and a header-only 99th.
                      CountCase{"c2_needs_99", "-c2", 98 * 1024, false, 99},
                      CountCase{"c1_needs_99", "-c1", 98 * 1024 + 1000, false, 99},
                      CountCase{"c2_needs_99_stdin_file", "-c2", 98 * 1024 + 1, true, 99}),
    [](const ::testing::TestParamInfo<CountCase>& row) { return std::string(row.param.name); });

// Through a pipe the size is not known: the chop stops before cut file 100,
// cut files 1 to 99 stay complete (with the placeholder count), and no other
// file is touched.
TEST(ChopCutFileLimit, PipeStopsBeforeCutFile100) {
  for (size_t extra : {size_t{0}, size_t{500}}) {
    SCOPED_TRACE(extra);
    Scratch dir;
    dir.write("dorvaf00.dvp", "keep 00");
    dir.write("dorvaf100.dvp", "keep 100");
    const std::string data = random_bytes(99 * 1024 + extra, 100);
    Command cmd;
    cmd.args = {"-c2"};
    cmd.stdin_data = data;
    cmd.stdin_kind = StdinKind::kPipe;
    Result r = run(dir, cmd);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, kTooMany);
    std::vector<std::string> listing = {"dorvaf00.dvp", "dorvaf100.dvp"};
    for (int i = 1; i <= 99; ++i) listing.push_back(cut_name("dorvaf", i));
    std::sort(listing.begin(), listing.end());
    EXPECT_EQ(dir.files(), listing);
    EXPECT_EQ(dir.read("dorvaf00.dvp"), "keep 00");
    EXPECT_EQ(dir.read("dorvaf100.dvp"), "keep 100");
    const auto expected = expected_set(data.substr(0, 99 * 1024), std::vector<size_t>(99, 1024), "dorva.fil");
    for (int i = 1; i <= 99; ++i) {
      EXPECT_TRUE(same_bytes(dir.read(cut_name("dorvaf", i)), expected[static_cast<size_t>(i - 1)].bytes())) << i;
    }
  }
}

// ---------------------------------------------------------------------------
// The stored name must fit the header: 960 bytes do, with a four-digit CRC.

TEST(ChopStoredName, LongestNameFitsExactly) {
  Scratch dir;
  const std::string name(960, 'n');
  Result r = run_dorva(dir, {"-t" + name});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(dir.files(), std::vector<std::string>{"dorvaf01.dvp"});
  // The CRC of no data, 0xFFFF, has four digits: the text fills 1023 bytes
  // and no padding newline is left.
  const std::string expected = expected_header(1, 1, 0, 0xFFFF, name);
  ASSERT_EQ(expected.substr(1022), "\x1a\x1a");
  EXPECT_TRUE(same_bytes(dir.read("dorvaf01.dvp"), expected));
}

TEST(ChopStoredName, LongestNameOverSeveralCutFiles) {
  Scratch dir;
  const std::string name = "dir/" + std::string(956, 'n');
  const std::string data = random_bytes(3000, 960);
  dir.write("input.bin", data);
  Result r = run_dorva(dir, {"-c2", "-t" + name, "input.bin"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const auto expected = expected_set(data, {1024, 1024, 952}, name);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_TRUE(same_bytes(dir.read(cut_name("inputb", i)), expected[static_cast<size_t>(i - 1)].bytes())) << i;
  }
}

struct LongNameCase {
  const char* name;
  size_t bytes;  // of the name given with -t
  bool from_stdin;
  int status;
};

void PrintTo(const LongNameCase& c, std::ostream* os) { *os << c.name; }

class ChopStoredNameTooLong : public ::testing::TestWithParam<LongNameCase> {};

TEST_P(ChopStoredNameTooLong, RefusedBeforeAnyCutFile) {
  const LongNameCase& c = GetParam();
  Scratch dir;
  std::vector<std::string> args = {"-t" + std::string(c.bytes, 'n')};
  const std::string data = random_bytes(3000, 20);
  if (!c.from_stdin) {
    dir.write("input.bin", data);
    args.push_back("input.bin");
  }
  const auto before = dir.contents();
  Result r = run_dorva(dir, args, c.from_stdin ? data : "");
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, line("the name to store in the header is longer than 960 bytes; give a shorter one with -t.") +
                       kAborted);
  EXPECT_EQ(dir.files(), c.from_stdin ? std::vector<std::string>{} : std::vector<std::string>{"input.bin"});
  EXPECT_EQ(dir.contents(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Refusal, ChopStoredNameTooLong,
    ::testing::Values(LongNameCase{"one_byte_more", 961, false, 4},
                      LongNameCase{"one_byte_more_from_stdin", 961, true, 2},
                      LongNameCase{"of_2000_bytes", 2000, false, 4}),
    [](const ::testing::TestParamInfo<LongNameCase>& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------
// Cut files that cannot be created or written end the run with an error.

struct FullDeviceCase {
  const char* name;
  bool from_stdin;
  int status;
};

void PrintTo(const FullDeviceCase& c, std::ostream* os) { *os << c.name; }

class ChopToAFullDevice : public ::testing::TestWithParam<FullDeviceCase> {};

// Device mode writes to the one name it is given, after the disk prompt.
TEST_P(ChopToAFullDevice, FailsTheRunAndLeavesTheInput) {
  const FullDeviceCase& c = GetParam();
  struct stat st;
  if (stat("/dev/full", &st) != 0 || !S_ISCHR(st.st_mode)) GTEST_SKIP() << "no /dev/full";
  Scratch dir;
  const std::string data = random_bytes(3000, 41);
  Command cmd;
  cmd.args = {"-d/dev/full"};
  if (c.from_stdin) {
    cmd.stdin_data = data;
  } else {
    dir.write("input.bin", data);
    cmd.args.push_back("input.bin");
  }
  cmd.tty = true;
  for (int i = 0; i < 4; ++i) cmd.answers.push_back({kPrompt, "\r"});
  const auto before = dir.contents();
  Result r = run(dir, cmd);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, kPrompt + line("can't write header for file 1") + kAborted);
  EXPECT_EQ(dir.files(), c.from_stdin ? std::vector<std::string>{} : std::vector<std::string>{"input.bin"});
  EXPECT_EQ(dir.contents(), before);
}

INSTANTIATE_TEST_SUITE_P(ChopWriteFailure, ChopToAFullDevice,
                         ::testing::Values(FullDeviceCase{"named_file", false, 4},
                                           FullDeviceCase{"standard_input", true, 2}),
                         [](const ::testing::TestParamInfo<FullDeviceCase>& row) {
                           return std::string(row.param.name);
                         });

TEST(ChopWriteFailure, PathThatIsNotADirectory) {
  Scratch dir;
  dir.write("input.bin", "data");
  dir.write("plain.txt", "not a directory");
  for (const std::string& path : {std::string("plain.txt"), std::string("missing/dir")}) {
    Result r = run_dorva(dir, {"-P" + path, "input.bin"});
    EXPECT_EQ(r.status, 4) << path;
    EXPECT_EQ(r.err, line("can't create new file.") + kAborted) << path;
  }
  EXPECT_EQ(dir.files(), (std::vector<std::string>{"input.bin", "plain.txt"}));
  EXPECT_EQ(dir.read("plain.txt"), "not a directory");
}

class CutFileCannotBeCreated : public ::testing::TestWithParam<int> {};

// A directory stands where cut file N (of three, from 3000 bytes with -c2)
// would go: the cut files before it are complete, with the placeholder
// count, and the input is untouched.
TEST_P(CutFileCannotBeCreated, StopsAndKeepsWhatItCompleted) {
  const int blocked = GetParam();
  Scratch dir;
  const std::string data = random_bytes(3000, 42);
  dir.write("input.bin", data);
  ASSERT_EQ(mkdir(dir.at(cut_name("inputb", blocked)).c_str(), 0755), 0);
  Result r = run_dorva(dir, {"-c2", "input.bin"});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err, line("can't create new file.") + kAborted);
  EXPECT_TRUE(same_bytes(dir.read("input.bin"), data));
  std::vector<std::string> listing = {"input.bin"};
  for (int n = 1; n <= blocked; ++n) listing.push_back(cut_name("inputb", n));
  EXPECT_EQ(dir.files(), listing);
  const auto expected = expected_set(data, {1024, 1024, 952}, "input.bin", false);
  for (int n = 1; n < blocked; ++n) {
    EXPECT_TRUE(same_bytes(dir.read(cut_name("inputb", n)), expected[static_cast<size_t>(n - 1)].bytes())) << n;
  }
}

INSTANTIATE_TEST_SUITE_P(ChopWriteFailure, CutFileCannotBeCreated, ::testing::Values(2, 3),
                         [](const ::testing::TestParamInfo<int>& row) {
                           return row.param == 2 ? std::string("second_cut_file") : std::string("third_cut_file");
                         });

}  // namespace
}  // namespace dorva_test
