// The driver's file arguments through the real binary: several members of
// one set stitch that set, anything else is too many; an input to chop that
// holds cut files is chopped with a warning; -t- writes to standard output
// and -- ends the options.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "harness.h"
#include "test_support.h"

namespace dorva_test {
namespace {

const std::string kData = random_bytes(5000, 23);  // five cut files of -c2
const std::string kTooMany = std::string("dorva:  too many filename arguments.") + kIndent +
                             "name one cut file of a set to stitch it, or one file to chop.\n";

// A scratch directory with the set of data.bin (-c2 -r1: databi01.dvp to
// databi05.dvp and databi01.dvr), data.bin itself removed, and notes.txt.
struct SetScratch {
  Scratch dir;
  SetScratch() {
    dir.write("data.bin", kData);
    Result r = run_dorva(dir, {"-c2", "-r1", "data.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(unlink(dir.at("data.bin").c_str()), 0);
    dir.write("notes.txt", "not a cut file\n");
  }
};

// Makes the header of `name` one that does not parse (its index line).
void damage_header(const Scratch& dir, const std::string& name) {
  std::string bytes = dir.read(name);
  bytes[34] = 'x';
  dir.write(name, bytes);
}

struct SeveralCase {
  const char* name;
  std::function<void(const Scratch&)> setup;
  std::vector<std::string> args;
  int status;
  std::string err;  // "{scratch}" for the scratch directory
};

void PrintTo(const SeveralCase& c, std::ostream* os) { *os << c.name; }

class SeveralFiles : public ::testing::TestWithParam<SeveralCase> {};

// Status 0 rebuilt data.bin from the set; any other status left the
// directory as it was.
TEST_P(SeveralFiles, StitchTheirSetOrAreTooMany) {
  const SeveralCase& c = GetParam();
  SetScratch s;
  if (c.setup) c.setup(s.dir);
  const auto before = s.dir.contents();
  Result r = run_dorva(s.dir, c.args);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, expand(c.err, s.dir));
  EXPECT_EQ(r.out, "");
  if (c.status == 0) {
    EXPECT_TRUE(s.dir.read("data.bin") == kData);
  } else {
    EXPECT_EQ(s.dir.contents(), before);
  }
}

std::vector<std::string> members() {
  return {"databi01.dvp", "databi01.dvr", "databi02.dvp", "databi03.dvp", "databi04.dvp", "databi05.dvp"};
}

INSTANTIATE_TEST_SUITE_P(
    Driver, SeveralFiles,
    ::testing::Values(
        // As the shell gives databi*: every cut file and recovery file.
        SeveralCase{"every_member", nullptr, members(), 0, ""},
        SeveralCase{"cut_files_only", nullptr, {"databi01.dvp", "databi02.dvp", "databi03.dvp"}, 0, ""},
        SeveralCase{"recovery_file_first", nullptr, {"databi01.dvr", "databi04.dvp"}, 0, ""},
        SeveralCase{"the_same_one_twice", nullptr, {"databi02.dvp", "databi02.dvp"}, 0, ""},
        SeveralCase{"verbose_says_which",
                    nullptr,
                    {"-v", "databi05.dvp", "databi03.dvp"},
                    0,
                    line("every file named is a member of the set of databi05.dvp: stitching that set.") +
                        line("opening file: ./databi01.dvp") + line("opening file: ./databi02.dvp") +
                        line("opening file: ./databi03.dvp") + line("opening file: ./databi04.dvp") +
                        line("opening file: ./databi05.dvp") +
                        line("stitched 5 cut files into data.bin: 5000 bytes, every check passed.")},
        // A member whose header is damaged is still a member: the stitch
        // deals with it, here from the recovery file.
        SeveralCase{"a_damaged_member_among_them", [](const Scratch& d) { damage_header(d, "databi02.dvp"); },
                    members(), 0,
                    line("invalid header index value, parsing failed") +
                        line("invalid header for file #2 -- skipping.") + "        [ this is probably an error ]\n" +
                        line("cut file #2 rebuilt from the recovery files.") +
                        line("the set itself is not whole: a cut file of it had to be rebuilt from its recovery "
                             "files; dorva --repair databi01.dvp would restore it.")},
        // Refused: not all members of one set.
        SeveralCase{"a_member_and_other_data", nullptr, {"databi01.dvp", "notes.txt"}, 1, kTooMany},
        SeveralCase{"standard_input_and_a_member", nullptr, {"databi01.dvp", "-"}, 1, kTooMany},
        SeveralCase{"a_member_that_is_not_there", nullptr, {"databi01.dvp", "databi07.dvp"}, 1, kTooMany},
        // Looked at without waiting for a writer.
        SeveralCase{"a_fifo_at_a_member_name",
                    [](const Scratch& d) { ASSERT_EQ(mkfifo(d.at("databi06.dvp").c_str(), 0644), 0); },
                    {"databi01.dvp", "databi06.dvp"}, 1, kTooMany},
        SeveralCase{"a_copy_under_a_browser_name",
                    [](const Scratch& d) { d.write("databi02 (1).dvp", d.read("databi02.dvp")); },
                    {"databi01.dvp", "databi02 (1).dvp"}, 1, kTooMany},
        // A copy in another directory is not where the set has its member.
        SeveralCase{"a_copy_elsewhere",
                    [](const Scratch& d) {
                      ASSERT_EQ(mkdir(d.at("copy").c_str(), 0755), 0);
                      d.write("copy/databi02.dvp", d.read("databi02.dvp"));
                    },
                    {"databi01.dvp", "copy/databi02.dvp"}, 1, kTooMany},
        // The same stem from another name: data.bin2 gives databi too.
        SeveralCase{"a_cut_file_of_another_set_at_a_member_name",
                    [](const Scratch& d) {
                      d.write("data.bin2", "other data");
                      ASSERT_EQ(mkdir(d.at("other").c_str(), 0755), 0);
                      ASSERT_EQ(run_dorva(d, {"-Pother", "data.bin2"}).status, 0);
                      ASSERT_EQ(rename(d.at("other/databi01.dvp").c_str(), d.at("databi09.dvp").c_str()), 0);
                    },
                    {"databi01.dvp", "databi09.dvp"}, 1, kTooMany},
        SeveralCase{"members_of_two_sets",
                    [](const Scratch& d) {
                      d.write("other.bin", "other data");
                      ASSERT_EQ(run_dorva(d, {"other.bin"}).status, 0);
                    },
                    {"databi01.dvp", "otherb01.dvp"}, 1, kTooMany},
        // No header tells which set it is.
        SeveralCase{"no_header_parses",
                    [](const Scratch& d) {
                      damage_header(d, "databi01.dvp");
                      damage_header(d, "databi02.dvp");
                    },
                    {"databi01.dvp", "databi02.dvp"}, 1, kTooMany},
        // The disk modes name their cut files otherwise.
        SeveralCase{"prompted_mode", nullptr, {"-p", "databi01.dvp", "databi02.dvp"}, 1, kTooMany}),
    [](const ::testing::TestParamInfo<SeveralCase>& row) { return std::string(row.param.name); });

// The set tools take several members of one set as the set, and refuse
// anything else as before.
TEST(SeveralFiles, SetToolsTakeTheSet) {
  SetScratch s;
  Result one = run_dorva(s.dir, {"--list", "databi01.dvp"});
  ASSERT_EQ(one.status, 0) << one.err;
  Result all = run(s.dir, [] {
    Command cmd;
    cmd.args = members();
    cmd.args.insert(cmd.args.begin(), "--list");
    return cmd;
  }());
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.out, one.out);
  Result check = run_dorva(s.dir, {"--check", "databi03.dvp", "databi01.dvr"});
  EXPECT_EQ(check.status, 0);
  EXPECT_EQ(check.err, line("the set of data.bin (5 cut files, 1 recovery file) is whole."));
  Result refused = run_dorva(s.dir, {"--check", "databi01.dvp", "notes.txt"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, line("--check needs the name of a cut file or recovery file of the set.") +
                             line("aborting."));
}

// ---------------------------------------------------------------------------
// An input to chop that begins with a member of a set.

struct HoldsCase {
  const char* name;
  std::string input;  // from the files of SetScratch: names joined by "+"
  StdinKind kind;
  std::vector<std::string> args;
  std::string err;
};

void PrintTo(const HoldsCase& c, std::ostream* os) { *os << c.name; }

class HoldsCutFiles : public ::testing::TestWithParam<HoldsCase> {};

// Chopped as data all the same: the cut files of dorva.fil hold the input.
TEST_P(HoldsCutFiles, IsChoppedWithAWarning) {
  const HoldsCase& c = GetParam();
  SetScratch s;
  Command cmd;
  cmd.args = c.args;
  cmd.stdin_kind = c.kind;
  for (size_t at = 0; at < c.input.size();) {
    size_t plus = c.input.find('+', at);
    if (plus == std::string::npos) plus = c.input.size();
    const std::string part = c.input.substr(at, plus - at);
    cmd.stdin_data += part.find(".dv") != std::string::npos ? s.dir.read(part) : part;
    at = plus + 1;
  }
  Result r = run(s.dir, cmd);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, c.err);
  EXPECT_TRUE(s.dir.read("dorvaf01.dvp").substr(1024) == cmd.stdin_data);
}

const std::string kAllCutFiles = "databi01.dvp+databi02.dvp+databi03.dvp+databi04.dvp+databi05.dvp";

INSTANTIATE_TEST_SUITE_P(
    Driver, HoldsCutFiles,
    ::testing::Values(
        HoldsCase{"a_pipe_of_the_cut_files", kAllCutFiles, StdinKind::kPipe, {},
                  members_warning("standard input", "cut file #1 of data.bin")},
        HoldsCase{"a_file_of_the_cut_files", kAllCutFiles, StdinKind::kFile, {},
                  members_warning("standard input", "cut file #1 of data.bin")},
        HoldsCase{"a_later_cut_file", "databi04.dvp", StdinKind::kFile, {"-"},
                  members_warning("standard input", "cut file #4 of data.bin")},
        HoldsCase{"a_recovery_file", "databi01.dvr", StdinKind::kPipe, {},
                  members_warning("standard input", "recovery file #1 of data.bin")},
        HoldsCase{"under_quiet", kAllCutFiles, StdinKind::kPipe, {"-q"}, ""},
        // No header: no word.
        HoldsCase{"plain_data", "just data+databi01.dvp", StdinKind::kPipe, {}, ""},
        HoldsCase{"shorter_than_a_header", "#!/bin/sh\nexec dorva -v \"$0\" \"$@\"\n01\n", StdinKind::kPipe, {}, ""},
        HoldsCase{"empty", "", StdinKind::kPipe, {}, ""}),
    [](const ::testing::TestParamInfo<HoldsCase>& row) { return std::string(row.param.name); });

// A header that does not parse is no cut file to speak of; a pipe whose
// writer gives the header in pieces, pausing between them, is waited for.
TEST(HoldsCutFiles, DamagedHeaderAndSlowWriter) {
  SetScratch s;
  std::string damaged = s.dir.read("databi01.dvp");
  damaged[34] = 'x';
  s.dir.write("damaged.bin", damaged);
  Command cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", "exec \"$0\" -Sdamage <damaged.bin", dorva_binary()};
  Result r = run(s.dir, cmd);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");

  cmd.args = {"-c",
              "{ head -c 100 databi02.dvp; sleep 0.3; tail -c +101 databi02.dvp | head -c 900; sleep 0.3;"
              " tail -c +1001 databi02.dvp; } | exec \"$0\" -Sslowly",
              dorva_binary()};
  r = run(s.dir, cmd);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, members_warning("standard input", "cut file #2 of data.bin"));
  EXPECT_TRUE(s.dir.read("slowly01.dvp").substr(1024) == s.dir.read("databi02.dvp"));
}

// A named FIFO is chopped whole, with the same warning.
TEST(HoldsCutFiles, NamedPipe) {
  SetScratch s;
  ASSERT_EQ(mkfifo(s.dir.at("fifo").c_str(), 0644), 0);
  Command cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", "cat databi01.dvp databi02.dvp > fifo & exec \"$0\" fifo", dorva_binary()};
  Result r = run(s.dir, cmd);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, members_warning("fifo", "cut file #1 of data.bin"));
  EXPECT_TRUE(s.dir.read("fifoaa01.dvp").substr(1024) == s.dir.read("databi01.dvp") + s.dir.read("databi02.dvp"));
}

// ---------------------------------------------------------------------------
// -t- and --.

TEST(ShellConventions, TargetDashIsStandardOutput) {
  SetScratch s;
  const auto before = s.dir.contents();
  Result r = run_dorva(s.dir, {"-t-", "databi02.dvp"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out == kData);
  EXPECT_EQ(s.dir.contents(), before);
  r = run_dorva(s.dir, {"-v", "-t-", "databi01.dvp"});
  EXPECT_TRUE(r.out == kData);
  EXPECT_TRUE(r.err.ends_with(line("stitched 5 cut files into /dev/stdout: 5000 bytes, every check passed.")))
      << r.err;
}

TEST(ShellConventions, DoubleDashEndsTheOptions) {
  struct Case {
    std::vector<std::string> args;
    std::string input;      // written under this name first, when not empty
    std::string cut_file;   // made by the chop
    std::string stored;     // the name its header stores
  };
  const Case cases[] = {
      {{"--", "-odd"}, "-odd", "oddaaa01.dvp", "-odd"},
      {{"-c5", "--", "-h"}, "-h", "haaaaa01.dvp", "-h"},
      {{"--", "--help"}, "--help", "helpaa01.dvp", "--help"},
      // "-" after -- is still standard input.
      {{"--", "-"}, "", "dorvaf01.dvp", "dorva.fil"},
  };
  for (const Case& c : cases) {
    Scratch dir;
    if (!c.input.empty()) dir.write(c.input, "some data\n");
    Command cmd;
    cmd.args = c.args;
    cmd.stdin_data = "from standard input\n";
    Result r = run(dir, cmd);
    EXPECT_EQ(r.status, 0) << c.args.back() << ": " << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    const std::string cut = dir.read(c.cut_file);
    EXPECT_EQ(cut.substr(1024), c.input.empty() ? "from standard input\n" : "some data\n");
    EXPECT_NE(cut.substr(0, 1024).find("\n" + c.stored + "\n"), std::string::npos) << c.stored;
  }
}

}  // namespace
}  // namespace dorva_test
