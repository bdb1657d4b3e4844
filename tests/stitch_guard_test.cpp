// What stitching refuses, and where it looks: target names taken from a
// header, a target that is one of the set's own cut files, target write
// failures, the name check of the named cut file and the directory the
// cut files are looked for in, disk prompts with no one to answer them, and
// read-only sets.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "stitch_support.h"

namespace dorva_test {
namespace {

const std::string kTarget = "Sample.Data";

// ---------------------------------------------------------------------------
// The target name. A name recorded in a header comes from whoever made the
// set; it may not leave the current directory. A name given with -t is the
// user's own and is used as it stands.

struct TargetCase {
  const char* name;
  std::string recorded;  // the name the chop records (its -t)
  std::vector<std::string> stitch_options;
  std::string created;  // the target, relative to the scratch directory; empty when refused
  std::string refusal{};  // the error when refused, "{scratch}" standing for the scratch directory
};

void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }

class TargetName : public ::testing::TestWithParam<TargetCase> {};

// The refusal of a recorded target name that leaves the current directory.
std::string outside(const std::string& recorded) {
  return line("the header names the target " + recorded +
              ", which lies outside the current directory; give a name with -t.") +
         kAborted;
}

// The set lies in work/, and the stitch runs there; work/a and work/out
// exist.
TEST_P(TargetName, RecordedNameMayNotLeaveTheCurrentDirectory) {
  const TargetCase& c = GetParam();
  Scratch dir;
  make_dirs(dir, "work/a");
  make_dirs(dir, "work/out");
  make_dirs(dir, "work/out..");
  const std::string data = random_bytes(3000, 71);
  const std::string recorded = expand(c.recorded, dir);
  ASSERT_EQ(chop(dir, data, {"-c3", "-t" + recorded}, "Sample.Data", "work"), 2);
  const auto before = snapshot(dir.path());

  std::vector<std::string> args = expand(c.stitch_options, dir);
  args.push_back("sample01.dvp");
  Result r = dorva_in(dir, "work", args);
  auto after = snapshot(dir.path());
  if (c.created.empty()) {
    EXPECT_EQ(r.status, 8);
    // One level-4 message, then the driver's "aborted.".
    EXPECT_EQ(r.err, expand(c.refusal, dir));
    EXPECT_TRUE(after == before) << "something was created or changed";
    // An error, not a warning: -q still shows it.
    std::vector<std::string> quiet = args;
    quiet.insert(quiet.begin(), "-q");
    EXPECT_EQ(dorva_in(dir, "work", quiet).err, r.err);
    // Refused before any cut file is opened.
    std::vector<std::string> verbose = args;
    verbose.insert(verbose.begin(), "-v");
    EXPECT_EQ(dorva_in(dir, "work", verbose).err.find("opening file: "), std::string::npos);
  } else {
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(after.count(c.created), 1u) << "no " << c.created;
    EXPECT_TRUE(after[c.created] == data);
    after.erase(c.created);
    EXPECT_TRUE(after == before);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Names, TargetName,
    ::testing::Values(
        TargetCase{"absolute_from_header", "{scratch}/abs.bin", {}, "", outside("{scratch}/abs.bin")},
        TargetCase{"parent_from_header", "../x.bin", {}, "", outside("../x.bin")},
        TargetCase{"parent_alone_from_header", "..", {}, "", outside("..")},
        TargetCase{"parent_inside_a_path_from_header", "a/../../x.bin", {}, "", outside("a/../../x.bin")},
        TargetCase{"parent_inside_a_path_through_a_missing_directory", "sub/../../x.bin", {}, "",
                   outside("sub/../../x.bin")},
        TargetCase{"parent_inside_a_path_staying_below", "a/../x.bin", {}, "", outside("a/../x.bin")},
        TargetCase{"empty_target_option_does_not_count", "../x.bin", {"-t"}, "", outside("../x.bin")},
        TargetCase{"empty_target_option_uses_the_recorded_name", "Sample.Data", {"-t"}, "work/Sample.Data"},
        TargetCase{"relative_with_directory_from_header", "out/y.bin", {}, "work/out/y.bin"},
        // A name that stays inside but cannot be opened is an ordinary target
        // failure.
        TargetCase{"relative_with_missing_directory_from_header", "missing/y.bin", {}, "",
                   line("can't open target file missing/y.bin") + line("missing/y.bin: No such file or directory") +
                       kAborted},
        TargetCase{"longer_than_a_file_name_from_header", std::string(950, 'n'), {}, "",
                   line("can't open target file " + std::string(950, 'n')) +
                       line(std::string(950, 'n') + ": File name too long") + kAborted},
        TargetCase{"dots_that_are_not_a_component", "..x..bin", {}, "work/..x..bin"},
        TargetCase{"dots_ending_a_component", "out../y.bin", {}, "work/out../y.bin"},
        TargetCase{"target_option_parent", "Sample.Data", {"-t../x.bin"}, "x.bin"},
        TargetCase{"target_option_absolute", "{scratch}/abs.bin", {"-t{scratch}/abs.bin"}, "abs.bin"},
        TargetCase{"target_option_replaces_a_refused_name", "../x.bin", {"-tlocal.bin"}, "work/local.bin"},
        TargetCase{"target_option_longer_than_a_file_name", "Sample.Data", {"-t" + std::string(2000, 't')}, "",
                   line("can't open target file " + std::string(2000, 't')) +
                       line(std::string(2000, 't') + ": File name too long") + kAborted}),
    [](const ::testing::TestParamInfo<TargetCase>& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------
// The target is never one of the files being read.

struct SameFileCase {
  const char* name;
  std::function<void(const Scratch&)> setup;  // after chopping in the scratch directory
  std::vector<std::string> args;
  const char* target;  // as the message should name it
};

void PrintTo(const SameFileCase& c, std::ostream* os) { *os << c.name; }

class SameFile : public ::testing::TestWithParam<SameFileCase> {};

void into_sets(const Scratch& dir) {
  make_dirs(dir, "sets");
  for (int n = 1; n <= 3; ++n) {
    const std::string name = cut_name("sample", n);
    ASSERT_EQ(rename(dir.at(name).c_str(), dir.at("sets/" + name).c_str()), 0);
  }
}

TEST_P(SameFile, RefusedBeforeTheTargetIsOpened) {
  const SameFileCase& c = GetParam();
  Scratch dir;
  const std::string data = random_bytes(5000, 72);
  ASSERT_EQ(chop(dir, data, {"-c3"}), 3);
  c.setup(dir);
  const auto before = snapshot(dir.path());

  Result r = run_dorva(dir, c.args);
  EXPECT_EQ(r.status, 8);
  EXPECT_TRUE(r.err.ends_with("\n" + kAborted) && occurrences(r.err, "\n") == 2) << r.err;
  EXPECT_NE(r.err.find(c.target), std::string::npos) << r.err;
  EXPECT_TRUE(snapshot(dir.path()) == before) << "a cut file was changed";
}

const auto kNothing = [](const Scratch&) {};

INSTANTIATE_TEST_SUITE_P(
    Targets, SameFile,
    ::testing::Values(
        SameFileCase{"another_cut_file", kNothing, {"-tsample02.dvp", "sample01.dvp"}, "sample02.dvp"},
        SameFileCase{"the_named_cut_file", kNothing, {"-tsample01.dvp", "sample01.dvp"}, "sample01.dvp"},
        SameFileCase{"the_last_cut_file_spelled_otherwise", kNothing, {"-t./sample03.dvp", "sample02.dvp"},
                     "./sample03.dvp"},
        SameFileCase{"recorded_name_hard_linked_to_a_cut_file",
                     [](const Scratch& d) { ASSERT_EQ(link(d.at("sample03.dvp").c_str(), d.at("Sample.Data").c_str()), 0); },
                     {"sample01.dvp"}, "Sample.Data"},
        SameFileCase{"symbolic_link_to_a_cut_file",
                     [](const Scratch& d) { ASSERT_EQ(symlink("sample02.dvp", d.at("link").c_str()), 0); },
                     {"-tlink", "sample01.dvp"}, "link"},
        SameFileCase{"cut_file_in_the_named_files_directory", into_sets,
                     {"-tsets/sample02.dvp", "sets/sample01.dvp"}, "sets/sample02.dvp"},
        SameFileCase{"cut_file_in_the_cut_file_path",
                     [](const Scratch& d) {
                       into_sets(d);
                       make_dirs(d, "copy");
                       d.write("copy/sample01.dvp", d.read("sets/sample01.dvp"));
                     },
                     {"-Psets", "-tsets/sample03.dvp", "copy/sample01.dvp"}, "sets/sample03.dvp"},
        SameFileCase{"device_mode_named_file",
                     [](const Scratch& d) { d.write("disk.img", d.read("sample01.dvp")); },
                     {"-d", "-tdisk.img", "disk.img"}, "disk.img"},
        SameFileCase{"device_mode_device_name",
                     [](const Scratch& d) { d.write("device.img", d.read("sample02.dvp")); },
                     {"-ddevice.img", "-tdevice.img", "sample01.dvp"}, "device.img"}),
    [](const ::testing::TestParamInfo<SameFileCase>& row) { return std::string(row.param.name); });

// The guard is about the set being read, not about anything that looks like
// a cut file.
TEST(SameFileGuard, CutFileOfAnotherSetMayBeTheTarget) {
  Scratch dir;
  const std::string data = random_bytes(5000, 73);
  ASSERT_EQ(chop(dir, data, {"-c3"}), 3);
  dir.write("othera01.dvp", "old");
  Result r = run_dorva(dir, {"-f", "-tothera01.dvp", "sample01.dvp"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(dir.read("othera01.dvp") == data);
}

// An existing file of the recorded name that is not part of the set is the
// ordinary target, replaced with -f.
TEST(SameFileGuard, ExistingFileOfTheRecordedNameIsReplacedWithForce) {
  Scratch dir;
  const std::string data = random_bytes(5000, 74);
  ASSERT_EQ(chop(dir, data, {"-c3"}), 3);
  dir.write("Sample.Data", std::string(9000, 'x'));
  Result r = run_dorva(dir, {"-f", "sample01.dvp"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(dir.read("Sample.Data") == data);
}

// ---------------------------------------------------------------------------
// The target cannot be written.

struct FullDeviceCase {
  const char* name;
  size_t bytes;  // chopped with `size`
  const char* size;
  int cut_files;
  const char* named;  // the cut file named for the stitch
  int written;        // the bytes of the first write, which fails
};

void PrintTo(const FullDeviceCase& c, std::ostream* os) { *os << c.name; }

class TargetOnAFullDevice : public ::testing::TestWithParam<FullDeviceCase> {};

TEST_P(TargetOnAFullDevice, FailsTheRunAndKeepsTheSet) {
  const FullDeviceCase& c = GetParam();
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  Scratch dir;
  ASSERT_EQ(chop(dir, random_bytes(c.bytes, 75), {c.size}), c.cut_files);
  const auto before = snapshot(dir.path());
  Result r = run_dorva(dir, {"-t/dev/full", c.named});
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.err, line("write of " + std::to_string(c.written) + " bytes to target file failed -- aborting.") +
                       line("/dev/full: No space left on device") + kAborted);
  EXPECT_TRUE(snapshot(dir.path()) == before) << "a cut file was changed";
}

INSTANTIATE_TEST_SUITE_P(
    TargetWrite, TargetOnAFullDevice,
    ::testing::Values(FullDeviceCase{"full_cut_files", 5000, "-c3", 3, "sample01.dvp", 1024},
                      FullDeviceCase{"named_middle_cut_file", 2500, "-c2", 3, "sample02.dvp", 1024},
                      FullDeviceCase{"short_last_cut_file", 904, "-c3", 1, "sample01.dvp", 904}),
    [](const ::testing::TestParamInfo<FullDeviceCase>& row) { return std::string(row.param.name); });

TEST(TargetWrite, TargetThatCannotBeCreatedOpensNoCutFile) {
  Scratch dir;
  ASSERT_EQ(chop(dir, random_bytes(5000, 77), {"-c3"}), 3);
  Result r = run_dorva(dir, {"-v", "-tnodir/x.bin", "sample01.dvp"});
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.err, line("target option set to nodir/x.bin") + line("can't open target file nodir/x.bin") +
                       line("nodir/x.bin: No such file or directory") + kAborted);
}

// ---------------------------------------------------------------------------
// The named cut file: its name is judged after the last "/", and the rest of
// the set is looked for in its directory.

struct NameCase {
  const char* name;
  std::vector<std::string> args;  // "{scratch}" stands for the scratch directory
  std::string cwd;                // relative to the scratch directory
  int status;
  std::string err;     // at the default mask
  std::string opened;  // the directory the cut files are opened in (with -v); for status 0
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class NamedCutFile : public ::testing::TestWithParam<NameCase> {};

const std::string kAdvice = std::string("dorva:  in normal operation, dvp files must be properly named.") + kIndent +
                            "please rename in aaaaaa00.dvp format; read the docs" + kIndent +
                            "if you need additional assistance.\n";

// The set lies in sets/; copies of its cut files are in elsewhere/ (under
// their own names) and in sets/ under names that are not cut-file names.
TEST_P(NamedCutFile, NameCheckAndWhereTheSetIsFound) {
  const NameCase& c = GetParam();
  Scratch dir;
  make_dirs(dir, "sets");
  make_dirs(dir, "other");
  make_dirs(dir, "elsewhere");
  const std::string data = random_bytes(5000, 78);
  ASSERT_EQ(chop(dir, data, {"-c3"}, "Sample.Data", "sets"), 3);
  dir.write("elsewhere/sample02.dvp", dir.read("sets/sample02.dvp"));
  dir.write("sets/abc.dvp", dir.read("sets/sample01.dvp"));
  dir.write("sets/abcdefx1.dvp", dir.read("sets/sample01.dvp"));
  make_dirs(dir, "upper");
  for (int n = 1; n <= 3; ++n) {
    dir.write("upper/" + cut_name("SAMPLE", n).substr(0, 8) + ".DVP", dir.read("sets/" + cut_name("sample", n)));
  }
  const std::string cwd = c.cwd.empty() ? "" : c.cwd + "/";

  for (bool verbose : {false, true}) {
    std::vector<std::string> args = expand(c.args, dir);
    if (verbose) args.insert(args.begin(), "-v");
    Result r = dorva_in(dir, c.cwd, args);
    EXPECT_EQ(r.status, c.status);
    if (!verbose) {
      EXPECT_EQ(r.err, expand(c.err, dir));
    }
    if (c.status != 0) {
      EXPECT_FALSE(dir.exists(cwd + kTarget));
      continue;
    }
    ASSERT_TRUE(dir.exists(cwd + kTarget));
    EXPECT_TRUE(dir.read(cwd + kTarget) == data);
    if (c.cwd != "sets") {
      EXPECT_FALSE(dir.exists("sets/" + kTarget)) << "the target goes to the current directory";
    }
    if (verbose) {
      // The report of -P, if given, then the cut files opened, in order.
      std::string expected;
      for (const std::string& a : args) {
        if (a.starts_with("-P")) expected += line("cutfile path set to " + a.substr(2));
      }
      // The other members are looked for as the named one is written.
      const bool upper = args.back().ends_with(".DVP");
      for (int n = 1; n <= 3; ++n) {
        const std::string name = cut_name(upper ? "SAMPLE" : "sample", n);
        expected += opening(expand(c.opened, dir) + "/" + (upper ? name.substr(0, 8) + ".DVP" : name));
      }
      expected += stitch_summary(3, data.size(), kTarget);
      EXPECT_EQ(r.err, expected);
    }
    std::remove(dir.at(cwd + kTarget).c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Names, NamedCutFile,
    ::testing::Values(
        NameCase{"plain_name", {"sample02.dvp"}, "sets", 0, "", "."},
        NameCase{"dot_slash", {"./sample02.dvp"}, "sets", 0, "", "."},
        NameCase{"subdirectory_from_the_parent", {"sets/sample02.dvp"}, "", 0, "", "sets"},
        NameCase{"parent_directory", {"../sets/sample02.dvp"}, "other", 0, "", "../sets"},
        NameCase{"absolute_path", {"{scratch}/sets/sample02.dvp"}, "other", 0, "", "{scratch}/sets"},
        NameCase{"upper_case_name_with_directory", {"upper/SAMPLE02.DVP"}, "", 0, "", "upper"},
        NameCase{"cut_file_path_wins_over_the_named_files_directory", {"-Psets", "elsewhere/sample02.dvp"}, "", 0,
                 "", "sets"},
        NameCase{"short_name_with_directory",
                 {"sets/abc.dvp"},
                 "",
                 7,
                 line("invalid filename sets/abc.dvp, can't proceed.") + kAdvice + kAborted,
                 ""},
        NameCase{"non_numeric_index_with_directory",
                 {"sets/abcdefx1.dvp"},
                 "",
                 7,
                 line("non-numeric filename index.") + kAdvice + kAborted,
                 ""},
        NameCase{"absolute_short_name",
                 {"{scratch}/sets/abc.dvp"},
                 "other",
                 7,
                 line("invalid filename {scratch}/sets/abc.dvp, can't proceed.") + kAdvice + kAborted,
                 ""}),
    [](const ::testing::TestParamInfo<NameCase>& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------
// Prompted mode: the disk prompt has to be answered.

TEST(PromptedStitch, PromptDirectoryNamesWhereTheCutFilesAre) {
  Scratch dir;
  make_dirs(dir, "sets");
  make_dirs(dir, "elsewhere");
  const std::string data = random_bytes(5000, 79);
  ASSERT_EQ(chop(dir, data, {"-c3"}, "Sample.Data", "sets"), 3);
  dir.write("elsewhere/sample02.dvp", dir.read("sets/sample02.dvp"));
  Result r = run(dir, prompted({"-psets", "-v", "elsewhere/sample02.dvp"}, 3));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, kPrompt + opening("sets/sample01.dvp") + kPrompt + opening("sets/sample02.dvp") + kPrompt +
                       opening("sets/sample03.dvp") + stitch_summary(3, data.size(), kTarget));
  EXPECT_TRUE(dir.read(kTarget) == data);
}

TEST(PromptedStitch, EmptyPromptOptionLooksInTheNamedFilesDirectory) {
  Scratch dir;
  make_dirs(dir, "sets");
  const std::string data = random_bytes(5000, 83);
  ASSERT_EQ(chop(dir, data, {"-c3"}, "Sample.Data", "sets"), 3);
  Result r = run(dir, prompted({"-p", "-v", "sets/sample03.dvp"}, 3));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, kPrompt + opening("sets/sample01.dvp") + kPrompt + opening("sets/sample02.dvp") + kPrompt +
                       opening("sets/sample03.dvp") + stitch_summary(3, data.size(), kTarget));
  EXPECT_TRUE(dir.read(kTarget) == data);
}

TEST(PromptedStitch, PromptsAlsoBeforeACutFileThatIsMissing) {
  Scratch dir;
  const std::string data = random_bytes(5000, 84);
  ASSERT_EQ(chop(dir, data, {"-c3"}), 3);
  std::remove(dir.at("sample02.dvp").c_str());
  // The missing cut file is asked for again, until s says that its disk is
  // lost. After the last cut file, the recovery disks are asked for, which
  // a set without them declines with q.
  Command cmd = prompted({"-p", "sample01.dvp"}, 2);
  cmd.answers.push_back({kPrompt, "s"});
  cmd.answers.push_back({kPrompt, "\r"});
  cmd.answers.push_back({kRecoveryPrompt, "q"});
  Result r = run(dir, cmd);
  EXPECT_EQ(r.status, 9);
  EXPECT_EQ(r.err, kPrompt + kPrompt +
                       disk_refused("can't open chopfile #2: ./sample02.dvp: No such file or directory", 2) + kPrompt +
                       line("cut file #2 is lost -- skipping.") + kPrompt + line("cut file #2 is missing or damaged.") +
                       line(kRecoveryPrompt) +
                       line("no usable recovery file of the set was found: rebuilding #2 needs 1 of them.") +
                       failed_checks(kTarget));
  EXPECT_TRUE(dir.read(kTarget) == data.substr(0, 2048) + data.substr(4096));
}

TEST(PromptedStitch, NoTerminalEndsTheRunAtTheFirstPrompt) {
  Scratch dir;
  ASSERT_EQ(chop(dir, random_bytes(5000, 80), {"-c3"}), 3);
  Result r = run_dorva(dir, {"-p", "sample01.dvp"});
  EXPECT_EQ(r.status, 8);
  // One prompt, one error, "aborted.": no running on through the numbers.
  EXPECT_TRUE(r.err.starts_with(kPrompt + "dorva:  ")) << r.err;
  EXPECT_TRUE(r.err.ends_with("\n" + kAborted)) << r.err;
  EXPECT_EQ(occurrences(r.err, "\n"), 3u) << r.err;
  // An error, shown under -q as well (once the empty target that the first
  // run kept is gone, so that the second run does not find one).
  std::remove(dir.at(kTarget).c_str());
  EXPECT_EQ(run_dorva(dir, {"-q", "-p", "sample01.dvp"}).err, r.err);
}

TEST(PromptedStitch, ConsoleInputEndingEndsTheRun) {
  // With hang-ups ignored (as under nohup), the terminal's input ends.
  Scratch dir;
  const std::string data = random_bytes(5000, 81);
  ASSERT_EQ(chop(dir, data, {"-c3"}), 3);
  Command cmd = prompted({"-c", "trap '' HUP; exec \"$0\" -p sample01.dvp", dorva_binary()}, 1);
  cmd.program = "/bin/sh";
  Result r = run(dir, cmd);
  EXPECT_EQ(r.status, 8);
  EXPECT_TRUE(r.err.starts_with(kPrompt + kPrompt + "dorva:  ")) << r.err;
  EXPECT_TRUE(r.err.ends_with("\n" + kAborted)) << r.err;
  EXPECT_EQ(occurrences(r.err, "\n"), 4u) << r.err;
  // The first cut file was copied before the second prompt went unanswered.
  EXPECT_TRUE(dir.read(kTarget) == data.substr(0, 2048));
}

// ---------------------------------------------------------------------------
// The set is only read.

TEST(ReadOnlySet, Stitches) {
  Scratch dir;
  make_dirs(dir, "sets");
  const std::string data = random_bytes(5000, 82);
  ASSERT_EQ(chop(dir, data, {"-c3"}, "Sample.Data", "sets"), 3);
  for (int n = 1; n <= 3; ++n) ASSERT_EQ(chmod(dir.at("sets/" + cut_name("sample", n)).c_str(), 0444), 0);
  ASSERT_EQ(chmod(dir.at("sets").c_str(), 0555), 0);
  Result r = run_dorva(dir, {"sets/sample02.dvp"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(dir.read(kTarget) == data);
  chmod(dir.at("sets").c_str(), 0755);
}

}  // namespace
}  // namespace dorva_test
