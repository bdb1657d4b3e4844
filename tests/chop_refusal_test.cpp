// What the chop refuses, and how it fails, through the real binary: it never
// writes over its own input or over the set a headerless input is named a
// member of, never goes beyond 99 cut files, never stores a name that does
// not fit the header, never takes a stem whose cut files could not be
// stitched, never writes to a FIFO, socket or device at a cut-file name, and
// ends with an error and a set that no stitch calls whole when it stops.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "chop.h"
#include "driver.h"
#include "cutfile_fixture.h"
#include "harness.h"
#include "message.h"
#include "options.h"
#include "stderr_capture.h"
#include "test_support.h"

namespace dorva_test {
namespace {

const std::string kTooMany = line("the input needs more than 99 cut files; choose a larger size with -c.");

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
  for (const std::string& name : {c.input, c.link}) {
    const size_t slash = name.find('/');
    if (slash != std::string::npos) mkdir(dir.at(name.substr(0, slash)).c_str(), 0755);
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
        // Another name of the input in the cut-file directory. (A named
        // input that is itself named like a cut file is not chopped at
        // all: see ChopOfANamedDamagedMember.) Cut file 3 would be the
        // input: refused before cut files 1 and 2 are made.
        OverwriteCase{"a_later_cut_file", {"-c2", "data.bin"}, "data.bin", 3000, "databi03.dvp", false, false, 4,
                      "./databi03.dvp"},
        OverwriteCase{"in_the_path_directory", {"-Pout", "data.bin"}, "data.bin", 3000, "out/databi01.dvp", false,
                      false, 4, "out/databi01.dvp"},
        OverwriteCase{"prompted_mode", {"-p", "data.bin"}, "data.bin", 3000, "databi01.dvp", false, false, 4,
                      "./databi01.dvp"},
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
  const char* smallest = "";  // when refused: the -c value it names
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
    EXPECT_EQ(r.err, kTooMany + line(c.smallest + std::string("K is the smallest size that fits it in 99 cut files.")) +
                         kAborted);
    EXPECT_EQ(dir.files(), std::vector<std::string>{input});
    // The size named fits the input in 99 cut files, and one K less does not.
    const std::string smaller = "-c" + std::to_string(std::stoi(c.smallest + 2) - 1);
    std::vector<std::string> less = args, named = args;
    less[0] = smaller;
    named[0] = c.smallest;
    EXPECT_EQ(run(dir, dorva_command(less, c.from_stdin ? "source.bin" : "")).status, c.from_stdin ? 2 : 4) << smaller;
    r = run(dir, dorva_command(named, c.from_stdin ? "source.bin" : ""));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(dir.exists(cut_name(stem, 1)));
    EXPECT_FALSE(dir.exists(cut_name(stem, 100)));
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
    ::testing::Values(CountCase{"c2_needs_100", "-c2", 99 * 1024, false, 0, "-c3"},
                      CountCase{"c2_needs_100_stdin_file", "-c2", 99 * 1024, true, 0, "-c3"},
                      CountCase{"c1_needs_100", "-c1", 99 * 1024, false, 0, "-c3"},
                      CountCase{"c2_far_too_many", "-c2", 1000 * 1024, false, 0, "-c12"},
                      // 99 x 4096 bytes fill 99 cut files of -c5 and need one
                      // more; a byte less fits them.
                      CountCase{"c5_one_byte_too_many", "-c5", 99 * 4096, false, 0, "-c6"},
                      CountCase{"c2_ten_k_too_many", "-c2", 99 * 10240, true, 0, "-c12"},
                      // 98 full cut files and a header-only 99th.
                      CountCase{"c2_needs_99", "-c2", 98 * 1024, false, 99},
                      CountCase{"c1_needs_99", "-c1", 98 * 1024 + 1000, false, 99},
                      CountCase{"c2_needs_99_stdin_file", "-c2", 98 * 1024 + 1, true, 99}),
    [](const ::testing::TestParamInfo<CountCase>& row) { return std::string(row.param.name); });

// Inputs too large to write out, as sparse files: the size named is in K
// and, above 1024 K, also in whole M; above 99 cut files of the largest
// size no size can do.
TEST(ChopCutFileLimit, NamesASizeForLargeInputs) {
  struct Case {
    const char* size_option;  // empty: the default
    off_t bytes;
    std::string told;
  };
  const Case cases[] = {
      {"", off_t{300} << 20, line("-c3105K is the smallest size that fits it in 99 cut files; in whole M, -c4M.")},
      {"-c100M", off_t{20} << 30,
       line("-c211835K is the smallest size that fits it in 99 cut files; in whole M, -c207M.")},
      // A cut file of 1 G holds 1 G less its header, and 99 G needs 99
      // cut files of more than 1 G of data: 1 G and 2 K it is.
      {"-c1G", off_t{99} << 30, line("-c1048578K is the smallest size that fits it in 99 cut files; in whole M, -c1025M.")},
      {"", off_t{250} << 30,
       line("no size can: 99 cut files of the largest, -c2097151K, hold at most 212600678399 bytes.")},
  };
  for (const Case& c : cases) {
    Scratch dir;
    const std::string input = dir.at("big.bin");
    const int fd = ::open(input.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    const bool sized = ftruncate(fd, c.bytes) == 0;
    ::close(fd);
    if (!sized) GTEST_SKIP() << "no sparse file of " << c.bytes << " bytes here";
    std::vector<std::string> args;
    if (*c.size_option != '\0') args.push_back(c.size_option);
    args.push_back("big.bin");
    Result r = run_dorva(dir, args);
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, kTooMany + c.told + kAborted) << c.bytes;
    EXPECT_EQ(dir.files(), std::vector<std::string>{"big.bin"});
  }
}

// Stitches the set of `cut_file` into out.bin; expects the stitch to call it
// damaged (status 9) and to have salvaged `salvaged`.
void expect_stitch_finds_damage(const Scratch& dir, const std::string& cut_file, const std::string& salvaged) {
  Result st = run_dorva(dir, {"-tout.bin", cut_file});
  EXPECT_EQ(st.status, 9) << st.err;
  EXPECT_TRUE(st.err.ends_with(line("rebuilt file out.bin failed its checks."))) << st.err;
  EXPECT_TRUE(same_bytes(dir.read("out.bin"), salvaged));
  ASSERT_EQ(unlink(dir.at("out.bin").c_str()), 0);
}

// Through a pipe the size is not known: the chop stops when cut file 99 is
// full, since the rest of the input (or its end, which needs a header-only
// cut file) would need cut file 100. Cut files 1 to 98 stay complete, with
// the placeholder count; cut file 99 keeps the fresh header it had while
// being written, which records more data than it holds (2048 bytes also
// with -c1), so that the set never stitches as whole. No other file is
// touched.
TEST(ChopCutFileLimit, PipeStopsAtCutFile99AndLeavesItUnfinished) {
  const std::string kIncomplete = line("the set is incomplete: cut files #1 to #99 hold only part of the input.");
  for (const char* size : {"-c2", "-c1"}) {
    for (size_t extra : {size_t{0}, size_t{500}}) {
      SCOPED_TRACE(std::string(size) + " " + std::to_string(extra));
      Scratch dir;
      dir.write("dorvaf00.dvp", "keep 00");
      dir.write("dorvaf100.dvp", "keep 100");
      const std::string data = random_bytes(99 * 1024 + extra, 100);
      Command cmd;
      cmd.args = {size};
      cmd.stdin_data = data;
      cmd.stdin_kind = StdinKind::kPipe;
      Result r = run(dir, cmd);
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.err, line("the input needs more than 99 cut files; choose a larger size with -c.") + kIncomplete +
                           kAborted);
      std::vector<std::string> listing = {"dorvaf00.dvp", "dorvaf100.dvp"};
      for (int i = 1; i <= 99; ++i) listing.push_back(cut_name("dorvaf", i));
      std::sort(listing.begin(), listing.end());
      EXPECT_EQ(dir.files(), listing);
      EXPECT_EQ(dir.read("dorvaf00.dvp"), "keep 00");
      EXPECT_EQ(dir.read("dorvaf100.dvp"), "keep 100");
      const std::string used = data.substr(0, 99 * 1024);
      const auto expected = expected_set(used, std::vector<size_t>(99, 1024), "dorva.fil", false);
      for (int i = 1; i <= 98; ++i) {
        EXPECT_TRUE(same_bytes(dir.read(cut_name("dorvaf", i)), expected[static_cast<size_t>(i - 1)].bytes())) << i;
      }
      EXPECT_TRUE(same_bytes(dir.read("dorvaf99.dvp"),
                             expected_header(99, 99, 2048, 0, "dorva.fil") + used.substr(98 * 1024)));
      expect_stitch_finds_damage(dir, "dorvaf01.dvp", used);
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

// A name that a header line cannot carry is refused before anything is
// created: a newline would shift every later line of the header.
TEST(ChopStoredName, NewlineIsRefusedBeforeAnyCutFile) {
  const std::string refused =
      line("the name to store in the header holds a newline; give another with -t.") + kAborted;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool from_stdin;
    int status;
  };
  const Case cases[] = {
      {"input_named_with_a_newline", {"notes\nx"}, false, 4},
      {"target_option_with_a_newline", {"-tnotes\nx", "input.bin"}, false, 4},
      {"target_option_with_a_newline_for_stdin", {"-tnotes\nx"}, true, 2},
      {"newline_last", {"-tnotes\n", "input.bin"}, false, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch dir;
    dir.write("notes\nx", "data one");
    dir.write("input.bin", "data two");
    const auto before = dir.contents();
    Result r = run_dorva(dir, c.args, c.from_stdin ? "data three" : "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, refused);
    EXPECT_EQ(dir.contents(), before);
    EXPECT_EQ(dir.files(), (std::vector<std::string>{"input.bin", "notes\nx"}));
  }
  // The way out that the message names.
  Scratch dir;
  dir.write("notes\nx", "data one");
  Result r = run_dorva(dir, {"-tnotes.txt", "notes\nx"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(same_bytes(dir.read("notesx01.dvp"), expected_set("data one", {8}, "notes.txt")[0].bytes()));
}

// Only "/" ends a directory part: a backslash or colon is part of the name
// that is stored and rebuilt, and the stem comes from the whole name.
TEST(ChopStoredName, BackslashAndColonArePartOfTheName) {
  struct Case {
    std::string input;
    std::string stem;
  };
  const Case cases[] = {
      {"backup-2024-01-01T10:00:00.tar", "backup"},
      {"data:", "dataaa"},
      {"a\\b.bin", "abbina"},
      {"c:x.bin", "cxbina"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Scratch dir;
    const std::string data = random_bytes(3000, 44);
    dir.write(c.input, data);
    // Unrelated files named like what the old separators left of the name.
    dir.write("00.tar", "unrelated 00.tar");
    dir.write("b.bin", "unrelated b.bin");
    dir.write("x.bin", "unrelated x.bin");
    Result r = run_dorva(dir, {"-c2", c.input});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const auto expected = expected_set(data, {1024, 1024, 952}, c.input);
    for (int i = 1; i <= 3; ++i) {
      EXPECT_TRUE(same_bytes(dir.read(cut_name(c.stem, i)), expected[static_cast<size_t>(i - 1)].bytes())) << i;
    }
    // The stitch rebuilds the file under its whole name and leaves the
    // unrelated files alone.
    ASSERT_EQ(unlink(dir.at(c.input).c_str()), 0);
    r = run_dorva(dir, {cut_name(c.stem, 2)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_bytes(dir.read(c.input), data));
    EXPECT_EQ(dir.read("00.tar"), "unrelated 00.tar");
    EXPECT_EQ(dir.read("b.bin"), "unrelated b.bin");
    EXPECT_EQ(dir.read("x.bin"), "unrelated x.bin");
  }
}

// The in-process engine refuses an empty stored name, which a named file
// cannot give through the driver (a name ending in "/" is no file).
TEST(ChopStoredName, EmptyNameIsRefusedInProcess) {
  Scratch dir;
  dir.write("in.bin", "data");
  dorva_reset_opts();
  message_title("dorva");
  const std::string path = dir.path();
  cutfile_path = path.c_str();
  Stream in = Stream::open(dir.at("in.bin").c_str(), "rb");
  ASSERT_TRUE(in.is_open());
  int result = 0;
  EXPECT_EQ(captured_stderr([&] { result = dorva_chop(in, chop_plan("somewhere/")); }),
            line("the name to store in the header is empty; give one with -t."));
  EXPECT_EQ(result, -1);
  dorva_reset_opts();
  EXPECT_EQ(dir.files(), std::vector<std::string>{"in.bin"});
}

// ---------------------------------------------------------------------------
// A -S stem that is not all letters makes cut-file names that a stitch
// refuses: it is refused before anything is created. In device mode the
// stem names nothing.

TEST(ChopStem, NotAllLettersIsRefusedBeforeAnyCutFile) {
  struct Case {
    const char* name;
    std::string stem;  // -S
    std::string shown;
    bool from_stdin;
  };
  const Case cases[] = {
      {"digit", "1-2", "1-2aaa", false},
      {"blank", "ab cd", "ab cda", false},
      {"dot_in_the_sixth_place", "abcde.", "abcde.", false},
      {"byte_above_ascii", "ab\xe9", "ab\xe9" "aaa", false},
      {"digit_for_stdin", "x1", "x1aaaa", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch dir;
    dir.write("input.bin", "data");
    std::vector<std::string> args = {"-S" + c.stem};
    if (!c.from_stdin) args.push_back("input.bin");
    Result r = run_dorva(dir, args, "data");
    EXPECT_EQ(r.status, c.from_stdin ? 2 : 4);
    EXPECT_EQ(r.err, line("the stem " + c.shown + " given with -S holds a character that is not a letter; " +
                          "its cut files could not be stitched.") +
                         kAborted);
    EXPECT_EQ(dir.files(), std::vector<std::string>{"input.bin"});
  }
  // Letters beyond the sixth character are never used, and do not count.
  Scratch dir;
  dir.write("input.bin", "data");
  EXPECT_EQ(run_dorva(dir, {"-SAbCdEf-1", "input.bin"}).status, 0);
  EXPECT_EQ(dir.files(), (std::vector<std::string>{"AbCdEf01.dvp", "input.bin"}));
  // Device mode writes to its device, whatever the stem.
  Command cmd;
  cmd.args = {"-S1-2", "-dimage.dvp", "input.bin"};
  cmd.tty = true;
  cmd.answers = {{kPrompt, "\r"}};
  Result r = run(dir, cmd);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(same_bytes(dir.read("image.dvp"), expected_set("data", {4}, "input.bin")[0].bytes()));
}

// ---------------------------------------------------------------------------
// A named file that is named like a cut file or a recovery file (also as a
// browser, a file manager or a downloader names a copy) but does not begin
// with a valid header is most likely a damaged member: chopped, it would
// make a set of the names of its own set and write over the healthy
// members. It is refused, status 8, and nothing is written; standard input
// still chops anything. The set doctar01.dvp to doctar03.dvp, with
// doctar01.dvr and doctar02.dvr, is made in home/ by the binary; usb/ is
// another directory.

struct MemberCase {
  const char* name;
  std::vector<std::string> args;  // options before the named file
  std::string named;              // the file given, from home/
  // Its bytes, made from those of the member `from` in home/ (empty when
  // the set has no such member).
  std::string from;
  std::function<std::string(const std::string&)> bytes;
  bool from_stdin;  // given on standard input instead of by name
  int status;
  std::string err;
  std::vector<std::string> created;  // files in home/ a chop that goes ahead adds
};
void PrintTo(const MemberCase& c, std::ostream* os) { *os << c.name; }

// Every regular file under `root`, one directory deep, by its path from
// there.
std::map<std::string, std::string> tree(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const std::string& sub : {std::string("home"), std::string("usb")}) {
    for (const std::string& name : list_dir(root + "/" + sub)) {
      files[sub + "/" + name] = read_file(root + "/" + sub + "/" + name);
    }
  }
  return files;
}

class ChopOfANamedDamagedMember : public ::testing::TestWithParam<MemberCase> {};

TEST_P(ChopOfANamedDamagedMember, IsRefusedAndTheSetStays) {
  const MemberCase& c = GetParam();
  Scratch dir;
  ASSERT_EQ(mkdir(dir.at("home").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.at("usb").c_str(), 0755), 0);
  dir.write("home/doc.tar", random_bytes(2500, 45));
  Command chop;
  chop.args = {"-c2", "-r2", "doc.tar"};
  chop.cwd = dir.at("home");
  ASSERT_EQ(run(dir, chop).status, 0);
  const std::string member = "home/" + c.from;
  dir.write("home/" + c.named, c.bytes(dir.exists(member) ? dir.read(member) : ""));
  const auto before = tree(dir.path());

  Command cmd = dorva_command(c.from_stdin ? c.args : [&] {
    std::vector<std::string> a = c.args;
    a.push_back(c.named);
    return a;
  }(), c.from_stdin ? c.named : "");
  cmd.cwd = dir.at("home");
  Result r = run(dir, cmd);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, c.err);
  // Every file that was there is as it was; a chop that went ahead added
  // its own cut files only.
  auto after = tree(dir.path());
  for (const std::string& name : c.created) EXPECT_EQ(after.erase("home/" + name), 1u) << name;
  EXPECT_EQ(after.size(), before.size());
  for (const auto& [name, bytes] : before) EXPECT_TRUE(same_bytes(after[name], bytes)) << name;
}

// The refusal of a file named like a member whose header is missing.
std::string looks_damaged(const std::string& named, const char* kind, const char* why) {
  return line(named + " looks like a damaged " + kind + ": it is named like one, but " + why +
              "; nothing was written.") +
         "        to chop it as data, give it on standard input.\n" + kAborted;
}
std::string is_damaged(const std::string& named, const char* kind, const char* why) {
  return line(named + " is a damaged " + kind + ": " + why + "; nothing was written.") +
         "        to chop it as data, give it on standard input.\n" + kAborted;
}
const char* kEmpty = "it is empty";
const char* kNoHeader = "it does not begin with a header";

std::string emptied(const std::string&) { return ""; }
std::string header_zeroed(const std::string& b) { return std::string(1024, '\0') + b.substr(1024); }
std::string magic_byte_flipped(const std::string& b) { return b.substr(0, 3) + "B" + b.substr(4); }
std::string cut_inside_the_magic(const std::string& b) { return b.substr(0, 20); }
std::string cut_inside_the_header(const std::string& b) { return b.substr(0, 500); }
std::string plain_data(const std::string&) { return random_bytes(3000, 46); }
std::string whole_copy(const std::string& b) { return b; }

INSTANTIATE_TEST_SUITE_P(
    Refusal, ChopOfANamedDamagedMember,
    ::testing::Values(
        // The check of a set that the README suggests, on a recovery file
        // whose header was zeroed or emptied: not "whole", and cut file 1
        // is not replaced.
        MemberCase{"recovery_file_header_zeroed", {"-t/dev/null"}, "doctar01.dvr", "doctar01.dvr",
                   header_zeroed, false, 8,
                   looks_damaged("doctar01.dvr", "recovery file", kNoHeader), {}},
        MemberCase{"recovery_file_emptied", {"-t/dev/null"}, "doctar02.dvr", "doctar02.dvr", emptied, false, 8,
                   looks_damaged("doctar02.dvr", "recovery file", kEmpty), {}},
        MemberCase{"recovery_file_cut_inside_its_header", {}, "doctar02.dvr", "doctar02.dvr",
                   cut_inside_the_header, false, 8,
                   is_damaged("doctar02.dvr", "recovery file", "it ends inside its header"), {}},
        // Copies under the names that browsers, file managers and
        // downloaders give them.
        MemberCase{"empty_duplicate_download", {}, "doctar01 (1).dvp", "doctar01.dvp", emptied, false, 8,
                   looks_damaged("doctar01 (1).dvp", "cut file", kEmpty), {}},
        MemberCase{"copy_numbered_without_a_blank", {}, "doctar01(1).dvp", "doctar01.dvp", header_zeroed, false, 8,
                   looks_damaged("doctar01(1).dvp", "cut file", kNoHeader), {}},
        MemberCase{"copy_numbered_after_a_hyphen", {}, "doctar01-1.dvp", "doctar01.dvp", magic_byte_flipped, false, 8,
                   looks_damaged("doctar01-1.dvp", "cut file", kNoHeader), {}},
        MemberCase{"copy_of", {}, "Copy of doctar02.dvp", "doctar02.dvp", cut_inside_the_magic, false, 8,
                   looks_damaged("Copy of doctar02.dvp", "cut file", kNoHeader), {}},
        MemberCase{"file_manager_copy", {}, "doctar03 - Copy.dvp", "doctar03.dvp", emptied, false, 8,
                   looks_damaged("doctar03 - Copy.dvp", "cut file", kEmpty), {}},
        MemberCase{"numbered_by_a_downloader", {}, "doctar02.dvp.1", "doctar02.dvp", plain_data, false, 8,
                   looks_damaged("doctar02.dvp.1", "cut file", kNoHeader), {}},
        MemberCase{"download_not_finished", {}, "doctar03.DVP.part", "doctar03.dvp", cut_inside_the_magic, false, 8,
                   looks_damaged("doctar03.DVP.part", "cut file", kNoHeader), {}},
        MemberCase{"recovery_file_copy", {}, "doctar01 (2).dvr", "doctar01.dvr", emptied, false, 8,
                   looks_damaged("doctar01 (2).dvr", "recovery file", kEmpty), {}},
        // A damaged copy named from another directory would make its cut
        // files here, over the healthy set.
        MemberCase{"damaged_copy_named_from_another_directory", {}, "../usb/doctar03.dvp", "doctar03.dvp",
                   emptied, false, 8,
                   looks_damaged("../usb/doctar03.dvp", "cut file", kEmpty), {}},
        // The members themselves.
        MemberCase{"emptied_member", {}, "doctar03.dvp", "doctar03.dvp", emptied, false, 8,
                   looks_damaged("doctar03.dvp", "cut file", kEmpty), {}},
        MemberCase{"magic_byte_flipped", {}, "doctar02.dvp", "doctar02.dvp", magic_byte_flipped, false, 8,
                   looks_damaged("doctar02.dvp", "cut file", kNoHeader), {}},
        MemberCase{"plain_data_named_like_a_later_member", {}, "doctar07.dvp", "doctar07.dvp", plain_data, false, 8,
                   looks_damaged("doctar07.dvp", "cut file", kNoHeader), {}},
        MemberCase{"upper_case_name", {}, "DOCTAR03.DVP", "doctar03.dvp", emptied, false, 8,
                   looks_damaged("DOCTAR03.DVP", "cut file", kEmpty), {}},
        MemberCase{"in_prompted_mode", {"-p"}, "doctar03.dvp", "doctar03.dvp", emptied, false, 8,
                   looks_damaged("doctar03.dvp", "cut file", kEmpty), {}},
        MemberCase{"with_another_stem", {"-Sother"}, "doctar03.dvp", "doctar03.dvp", emptied, false, 8,
                   looks_damaged("doctar03.dvp", "cut file", kEmpty), {}},
        MemberCase{"with_another_directory", {"-P../usb"}, "doctar03.dvp", "doctar03.dvp", emptied, false, 8,
                   looks_damaged("doctar03.dvp", "cut file", kEmpty), {}},
        // Standard input chops anything.
        MemberCase{"standard_input", {}, "doctar03.dvp", "doctar03.dvp", emptied, true, 0, "", {"dorvaf01.dvp"}},
        // A whole member under a copy's name is a cut file, which a stitch
        // wants renamed.
        MemberCase{"whole_member_under_a_copys_name", {}, "doctar01 (1).dvp", "doctar01.dvp", whole_copy, false, 7,
                   line("invalid filename doctar01 (1).dvp, can't proceed.") +
                       line("in normal operation, dvp files must be properly named.") +
                       "        please rename in aaaaaa00.dvp format; read the docs\n"
                       "        if you need additional assistance.\n" +
                       kAborted,
                   {}},
        // Names of other forms are data.
        MemberCase{"not_a_member_name", {"-Sother"}, "doctar01.dat", "doctar01.dvp",
                   emptied, false, 0, "", {"othera01.dvp"}}),
    [](const ::testing::TestParamInfo<MemberCase>& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------
// A chop writes over no cut file or recovery file of another set (one whose
// header stores another name) without -f: every name it will write is
// looked at before the first cut file is opened, and the refusal names the
// file, its set and the ways out. Re-chopping a file over its own set goes
// ahead. In device and prompted mode, and for an input of unknown length,
// a name is looked at when its turn comes. The other set is chopped from
// photos.tar by the binary; the new input is photos-old.tar, whose name
// gives the same stem.

struct OtherSetCase {
  const char* name;
  std::vector<std::string> other;    // options of the chop that made the other set
  size_t other_bytes;
  std::vector<std::string> removed;  // files of the other set removed before
  std::string image;                 // cut file 1 of the other set copied to this name
  std::vector<std::string> args;     // the chop under test
  bool from_pipe;                    // its input from a pipe (that of photos-old.tar)
  int prompts;                       // disk prompts answered
  int status;
  std::string err;
  std::vector<std::string> written;  // the names it writes; every other file stays as it was
};
void PrintTo(const OtherSetCase& c, std::ostream* os) { *os << c.name; }

class ChopOverAnotherSet : public ::testing::TestWithParam<OtherSetCase> {};

TEST_P(ChopOverAnotherSet, IsRefusedWithoutForce) {
  const OtherSetCase& c = GetParam();
  Scratch dir;
  dir.write("photos.tar", random_bytes(c.other_bytes, 60));
  std::vector<std::string> other = c.other;
  other.push_back("photos.tar");
  ASSERT_EQ(run_dorva(dir, other).status, 0);
  for (const std::string& name : c.removed) ASSERT_EQ(unlink(dir.at(name).c_str()), 0) << name;
  if (!c.image.empty()) dir.write(c.image, dir.read("photos01.dvp"));
  const std::string data = random_bytes(3000, 61);
  dir.write("photos-old.tar", data);
  const auto before = dir.contents();

  Command cmd;
  cmd.args = c.args;
  if (c.from_pipe) {
    cmd.stdin_data = data;
    cmd.stdin_kind = StdinKind::kPipe;
  }
  if (c.prompts > 0) {
    cmd.tty = true;
    for (int i = 0; i < c.prompts; ++i) cmd.answers.push_back({"press enter.", "\r"});
  }
  Result r = run(dir, cmd);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, c.err);

  std::vector<std::string> listing;
  for (const auto& [name, bytes] : before) listing.push_back(name);
  for (const std::string& name : c.written) {
    if (!before.contains(name)) listing.push_back(name);
  }
  std::sort(listing.begin(), listing.end());
  if (c.status != 0) {
    // A refused chop creates nothing; one that stopped short has written
    // the cut files before the refused one.
    listing.erase(std::remove_if(listing.begin(), listing.end(),
                                 [&](const std::string& name) { return !before.contains(name) && !dir.exists(name); }),
                  listing.end());
  }
  EXPECT_EQ(dir.files(), listing);
  for (const auto& [name, bytes] : before) {
    if (std::find(c.written.begin(), c.written.end(), name) == c.written.end()) {
      EXPECT_TRUE(same_bytes(dir.read(name), bytes)) << name;
    }
  }
  // What a chop that went ahead wrote stitches back into its input.
  if (c.status == 0 && c.image.empty()) {
    Result st = run_dorva(dir, {"-tcheck.out", c.written.front()});
    EXPECT_EQ(st.status, 0) << st.err;
    EXPECT_TRUE(same_bytes(dir.read("check.out"), before.at(c.args.back())));
  }
}

// The refusal of `name`, `what` of the set of photos.tar.
std::string other_set(const std::string& name, const std::string& what, bool device = false) {
  return line(name + " is " + what + " of another set, of photos.tar; refusing to write over it.") +
         (device ? "        give another disk, or -f to write over that set.\n"
                 : "        give another stem with -S or directory with -P, or -f to write over that set.\n");
}

const std::vector<std::string> kPhotosSet = {"photos01.dvp", "photos02.dvp", "photos03.dvp"};
const std::string kIncompleteAfterOne = line("the set is incomplete: cut file #1 holds only part of the input.");

INSTANTIATE_TEST_SUITE_P(
    Refusal, ChopOverAnotherSet,
    ::testing::Values(
        OtherSetCase{"same_stem_other_name", {"-c2"}, 3000, {}, "", {"-c2", "photos-old.tar"}, false, 0, 4,
                     other_set("./photos01.dvp", "cut file #1") + kAborted, {}},
        // Refused before cut files 1 and 2 are written.
        OtherSetCase{"only_a_later_member_is_there", {"-c2"}, 3000, {"photos01.dvp", "photos02.dvp"}, "",
                     {"-c2", "photos-old.tar"}, false, 0, 4, other_set("./photos03.dvp", "cut file #3") + kAborted,
                     {}},
        OtherSetCase{"a_recovery_file_of_another_set", {"-c2", "-r1"}, 3000, kPhotosSet, "",
                     {"-c2", "-r1", "photos-old.tar"}, false, 0, 4,
                     other_set("./photos01.dvr", "recovery file #1") + kAborted, {}},
        // The same file, stored under another name, makes another set.
        OtherSetCase{"another_name_stored_with_t", {"-c2"}, 3000, {}, "", {"-c2", "-tnew.tar", "photos.tar"}, false,
                     0, 4, other_set("./photos01.dvp", "cut file #1") + kAborted, {}},
        // Of unknown length, a pipe writes cut file 1 in any case: that name
        // is looked at first, the others as the chop comes to them.
        OtherSetCase{"a_pipe_into_another_set", {"-c2", "-Sdorvaf"}, 3000, {}, "", {"-c2"}, true, 0, 2,
                     other_set("./dorvaf01.dvp", "cut file #1") + kAborted, {}},
        OtherSetCase{"a_pipe_that_meets_another_set_later", {"-c2", "-Sdorvaf"}, 3000, {"dorvaf01.dvp"}, "",
                     {"-c2"}, true, 0, 2,
                     other_set("./dorvaf02.dvp", "cut file #2") + kIncompleteAfterOne + kAborted, {"dorvaf01.dvp"}},
        // The disk in the drive is looked at after its prompt.
        OtherSetCase{"prompted_mode", {"-c2"}, 3000, {}, "", {"-p", "-c2", "photos-old.tar"}, false, 3, 4,
                     kPrompt + other_set("./photos01.dvp", "cut file #1") + kAborted, {}},
        OtherSetCase{"prompted_mode_recovery_disk", {"-c2", "-r1"}, 3000, kPhotosSet, "",
                     {"-p", "-c2", "-r1", "photos-old.tar"}, false, 4, 4,
                     kPrompt + kPrompt + kPrompt + line("insert next disk for recovery file #1 and press enter.") +
                         other_set("./photos01.dvr", "recovery file #1") + kAborted,
                     kPhotosSet},
        OtherSetCase{"device_mode", {"-c2"}, 3000, {}, "image.dvp", {"-dimage.dvp", "-c2", "photos-old.tar"}, false,
                     3, 4, kPrompt + other_set("image.dvp", "cut file #1", true) + kAborted, {}},
        OtherSetCase{"device_mode_with_force", {"-c2"}, 3000, {}, "image.dvp",
                     {"-f", "-dimage.dvp", "-c2", "photos-old.tar"}, false, 3, 0, kPrompt + kPrompt + kPrompt,
                     {"image.dvp"}},
        // The ways out: -f, another stem; and the same file again.
        OtherSetCase{"with_force", {"-c2"}, 3000, {}, "", {"-f", "-c2", "photos-old.tar"}, false, 0, 0, "",
                     kPhotosSet},
        // -f writes over another set; its members beyond the new set are no
        // members of the set this chop replaces, and stay.
        OtherSetCase{"with_force_the_other_sets_later_members_stay", {"-c2"}, 5000, {}, "",
                     {"-f", "-c2", "photos-old.tar"}, false, 0, 0, "", kPhotosSet},
        OtherSetCase{"with_another_stem", {"-c2"}, 3000, {}, "", {"-Sphotoo", "-c2", "photos-old.tar"}, false, 0, 0,
                     "", {"photoo01.dvp", "photoo02.dvp", "photoo03.dvp"}},
        OtherSetCase{"the_same_file_again", {"-c2"}, 3000, {}, "", {"-c2", "photos.tar"}, false, 0, 0, "",
                     kPhotosSet}),
    [](const ::testing::TestParamInfo<OtherSetCase>& row) { return std::string(row.param.name); });

// With -f, -v names each file of another set written over.
TEST(ChopOverAnotherSet, ForceSaysWhatItWritesOver) {
  Scratch dir;
  dir.write("photos.tar", random_bytes(3000, 60));
  ASSERT_EQ(run_dorva(dir, {"-c2", "-r1", "photos.tar"}).status, 0);
  dir.write("photos-old.tar", random_bytes(2000, 61));
  Result r = run_dorva(dir, {"-v", "-f", "-c2", "-r1", "photos-old.tar"});
  EXPECT_EQ(r.status, 0);
  for (const char* name : {"./photos01.dvp is cut file #1", "./photos02.dvp is cut file #2",
                           "./photos01.dvr is recovery file #1"}) {
    EXPECT_EQ(occurrences(r.err, line(std::string(name) + " of another set, of photos.tar; writing over it (-f).")), 1u)
        << name << "\n" << r.err;
  }
}

// ---------------------------------------------------------------------------
// A FIFO, socket or device standing at a cut-file name is refused instead of
// blocking in open or swallowing the data; device mode still writes to the
// device it is given.

struct SpecialCase {
  const char* name;
  std::vector<std::string> args;
  std::string at;  // the cut-file name the special file stands at
  enum Kind { kFifo, kSocket, kDevNullLink } kind;
  bool from_pipe;  // standard input from a pipe: a length not known ahead
  int status;
  std::string err;
  std::vector<std::string> made;  // cut files the chop made before it stopped
};
void PrintTo(const SpecialCase& c, std::ostream* os) { *os << c.name; }

class ChopOntoASpecialFile : public ::testing::TestWithParam<SpecialCase> {};

TEST_P(ChopOntoASpecialFile, IsRefusedWithoutBlocking) {
  const SpecialCase& c = GetParam();
  Scratch dir;
  const std::string data = random_bytes(2500, 47);
  dir.write("input.bin", data);
  switch (c.kind) {
    case SpecialCase::kFifo:
      ASSERT_EQ(mkfifo(dir.at(c.at).c_str(), 0644), 0);
      break;
    case SpecialCase::kSocket: {
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      ASSERT_GE(fd, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      const std::string path = dir.at(c.at);
      ASSERT_LT(path.size(), sizeof addr.sun_path);
      std::copy(path.begin(), path.end(), addr.sun_path);
      ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      close(fd);
      break;
    }
    case SpecialCase::kDevNullLink:
      ASSERT_EQ(symlink("/dev/null", dir.at(c.at).c_str()), 0);
      break;
  }
  const auto before = dir.contents();
  Command cmd;
  cmd.args = c.args;
  if (c.from_pipe) {
    cmd.stdin_data = data;
    cmd.stdin_kind = StdinKind::kPipe;
  } else {
    cmd.args.push_back("input.bin");
  }
  cmd.tty = true;
  for (int i = 0; i < 3; ++i) cmd.answers.push_back({kPrompt, "\r"});
  // Without the check the run would wait in open for good.
  cmd.timeout_seconds = 20;
  Result r = run(dir, cmd);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, c.err);
  for (const auto& [name, bytes] : before) EXPECT_TRUE(same_bytes(dir.read(name), bytes)) << name;
  std::vector<std::string> listing = {"input.bin", c.at};
  listing.insert(listing.end(), c.made.begin(), c.made.end());
  std::sort(listing.begin(), listing.end());
  EXPECT_EQ(dir.files(), listing);
  // What was made is complete, with the placeholder count when the chop
  // stopped.
  const auto set = expected_set(data, {1024, 1024, 452}, c.from_pipe ? "dorva.fil" : "input.bin", c.status == 0);
  for (size_t i = 0; i < c.made.size(); ++i) EXPECT_TRUE(same_bytes(dir.read(c.made[i]), set[i].bytes())) << i;
}

std::string not_regular(const std::string& name) {
  return line("cut file " + name + " is not a regular file; refusing to write to it.");
}

INSTANTIATE_TEST_SUITE_P(
    Refusal, ChopOntoASpecialFile,
    ::testing::Values(
        // A regular input tells how many cut files it needs: refused before
        // the first is made.
        SpecialCase{"fifo_at_cut_file_1", {"-c2"}, "inputb01.dvp", SpecialCase::kFifo, false, 4,
                    not_regular("./inputb01.dvp") + kAborted, {}},
        SpecialCase{"fifo_at_cut_file_3", {"-c2"}, "inputb03.dvp", SpecialCase::kFifo, false, 4,
                    not_regular("./inputb03.dvp") + kAborted, {}},
        SpecialCase{"socket_at_cut_file_2", {"-c2"}, "inputb02.dvp", SpecialCase::kSocket, false, 4,
                    not_regular("./inputb02.dvp") + kAborted, {}},
        SpecialCase{"link_to_dev_null_at_cut_file_1", {"-c2"}, "inputb01.dvp", SpecialCase::kDevNullLink, false, 4,
                    not_regular("./inputb01.dvp") + kAborted, {}},
        // Beyond the cut files a regular input needs, nothing is looked at.
        SpecialCase{"fifo_beyond_the_set", {"-c2"}, "inputb04.dvp", SpecialCase::kFifo, false, 0, "",
                    {"inputb01.dvp", "inputb02.dvp", "inputb03.dvp"}},
        // From a pipe the length is not known: refused when the chop comes
        // to that name, the set made so far incomplete.
        SpecialCase{"fifo_at_cut_file_2_from_a_pipe", {"-c2"}, "dorvaf02.dvp", SpecialCase::kFifo, true, 2,
                    not_regular("./dorvaf02.dvp") +
                        line("the set is incomplete: cut file #1 holds only part of the input.") + kAborted,
                    {"dorvaf01.dvp"}},
        // In prompted mode the name is looked at once the disk is in.
        SpecialCase{"fifo_in_prompted_mode_from_a_pipe", {"-c2", "-p"}, "dorvaf01.dvp", SpecialCase::kFifo, true, 2,
                    kPrompt + not_regular("./dorvaf01.dvp") + kAborted, {}}),
    [](const ::testing::TestParamInfo<SpecialCase>& row) { return std::string(row.param.name); });

// Device mode writes to the device it is given, a character device too (the
// flush of device mode finds nothing to flush there).
TEST(ChopOntoASpecialFile, DeviceModeStillWritesToItsDevice) {
  Scratch dir;
  dir.write("input.bin", random_bytes(2500, 48));
  Command cmd;
  cmd.args = {"-c2", "-d/dev/null", "input.bin"};
  cmd.tty = true;
  for (int i = 0; i < 3; ++i) cmd.answers.push_back({kPrompt, "\r"});
  Result r = run(dir, cmd);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.answered, 3);
  EXPECT_EQ(r.err, kPrompt + kPrompt + kPrompt);
  EXPECT_EQ(dir.files(), std::vector<std::string>{"input.bin"});
}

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
  EXPECT_EQ(r.err, kPrompt + line("can't write header for file 1") + line("/dev/full: No space left on device") +
                       kAborted);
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
  const std::pair<std::string, std::string> paths[] = {{"plain.txt", "Not a directory"},
                                                       {"missing/dir", "No such file or directory"}};
  for (const auto& [path, reason] : paths) {
    Result r = run_dorva(dir, {"-P" + path, "input.bin"});
    EXPECT_EQ(r.status, 4) << path;
    EXPECT_EQ(r.err, line("can't create new file.") + line(path + "/inputb01.dvp: " + reason) + kAborted) << path;
  }
  EXPECT_EQ(dir.files(), (std::vector<std::string>{"input.bin", "plain.txt"}));
  EXPECT_EQ(dir.read("plain.txt"), "not a directory");
}

class CutFileCannotBeCreated : public ::testing::TestWithParam<int> {};

// A directory stands where cut file N (of three, from 3000 bytes with -c2)
// would go, among the cut files of an earlier chop of the same file, whose
// data has changed since. The input's length tells every name the chop
// will write: it is refused before the first cut file is opened, and the
// earlier set stays as it was.
TEST_P(CutFileCannotBeCreated, IsRefusedBeforeAnyCutFileIsWritten) {
  const int blocked = GetParam();
  Scratch dir;
  dir.write("input.bin", random_bytes(3000, 43));
  ASSERT_EQ(run_dorva(dir, {"-c2", "input.bin"}).status, 0);
  const std::string data = random_bytes(3000, 42);
  dir.write("input.bin", data);
  ASSERT_EQ(unlink(dir.at(cut_name("inputb", blocked)).c_str()), 0);
  ASSERT_EQ(mkdir(dir.at(cut_name("inputb", blocked)).c_str(), 0755), 0);
  const auto before = dir.contents();
  const auto listing = dir.files();
  Result r = run_dorva(dir, {"-c2", "input.bin"});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err, not_regular("./" + cut_name("inputb", blocked)) + kAborted);
  EXPECT_EQ(dir.files(), listing);
  EXPECT_EQ(dir.contents(), before);
}

// From a pipe the length is not known, and a name is looked at when the
// chop comes to it: the cut files before it are complete, with the
// placeholder count, and a stitch finds the set damaged.
TEST_P(CutFileCannotBeCreated, FromAPipeStopsAndKeepsWhatItCompleted) {
  const int blocked = GetParam();
  Scratch dir;
  const std::string data = random_bytes(3000, 42);
  ASSERT_EQ(mkdir(dir.at(cut_name("dorvaf", blocked)).c_str(), 0755), 0);
  Command cmd;
  cmd.args = {"-c2"};
  cmd.stdin_data = data;
  cmd.stdin_kind = StdinKind::kPipe;
  Result r = run(dir, cmd);
  EXPECT_EQ(r.status, 2);
  const std::string incomplete =
      blocked == 2 ? line("the set is incomplete: cut file #1 holds only part of the input.")
                   : line("the set is incomplete: cut files #1 to #2 hold only part of the input.");
  EXPECT_EQ(r.err, line("can't create new file.") + line("./" + cut_name("dorvaf", blocked) + ": Is a directory") +
                       incomplete + kAborted);
  std::vector<std::string> listing;
  for (int n = 1; n <= blocked; ++n) listing.push_back(cut_name("dorvaf", n));
  EXPECT_EQ(dir.files(), listing);
  const auto expected = expected_set(data, {1024, 1024, 952}, "dorva.fil", false);
  for (int n = 1; n < blocked; ++n) {
    EXPECT_TRUE(same_bytes(dir.read(cut_name("dorvaf", n)), expected[static_cast<size_t>(n - 1)].bytes())) << n;
  }
  // The earlier cut files keep the placeholder count: a stitch looks for
  // the cut files after them.
  ASSERT_EQ(rmdir(dir.at(cut_name("dorvaf", blocked)).c_str()), 0);
  expect_stitch_finds_damage(dir, "dorvaf01.dvp", data.substr(0, static_cast<size_t>(blocked - 1) * 1024));
}

// The recovery files' names are looked at before the first cut file too.
TEST(ChopWriteFailure, ADirectoryAtARecoveryFileNameIsRefusedFirst) {
  Scratch dir;
  dir.write("input.bin", random_bytes(3000, 43));
  ASSERT_EQ(run_dorva(dir, {"-c2", "-r1", "input.bin"}).status, 0);
  dir.write("input.bin", random_bytes(3000, 42));
  ASSERT_EQ(mkdir(dir.at("inputb02.dvr").c_str(), 0755), 0);
  const auto before = dir.contents();
  const auto listing = dir.files();
  Result r = run_dorva(dir, {"-c2", "-r2", "input.bin"});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err, line("recovery file ./inputb02.dvr is not a regular file; refusing to write to it.") + kAborted);
  EXPECT_EQ(dir.files(), listing);
  EXPECT_EQ(dir.contents(), before);
}

INSTANTIATE_TEST_SUITE_P(ChopWriteFailure, CutFileCannotBeCreated, ::testing::Values(2, 3),
                         [](const ::testing::TestParamInfo<int>& row) {
                           return row.param == 2 ? std::string("second_cut_file") : std::string("third_cut_file");
                         });

}  // namespace
}  // namespace dorva_test
