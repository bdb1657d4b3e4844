// A chop over the set of an earlier chop of the same name, through the real
// binary: once it has finished, the members and recovery files of the set it
// replaced that its new set does not write over (the same stored name,
// numbers beyond the new ones) are removed, and -v names them. Nothing else
// goes: no file that is not a valid member of that set, not the input, and
// nothing at all after a chop that failed or in device and prompted mode,
// whose disks are not all in the drive.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cutfile_fixture.h"
#include "harness.h"
#include "test_support.h"

extern char** environ;

namespace dorva_test {
namespace {

struct ReplaceCase {
  const char* name;
  std::vector<std::string> old_args;  // the earlier chop of data.bin (5000 bytes)
  // Files put beside the earlier set before the chop under test (the
  // scratch directory, and the earlier set's files by name).
  std::function<void(const Scratch&)> setup;
  Command chop;            // the chop under test; its input is the new data.bin
  std::string stored;      // the name the sets store
  std::string input;       // what it chops, which its set stitches into
  int status;
  // The files it removes, as -v names them: "./databi04.dvp, cut file #4".
  std::vector<std::string> removed;
  std::vector<std::string> written;  // the new set; every other file stays as it was
  // Files of the new set that a failed chop removes again without a word:
  // the recovery files it could not finish.
  std::vector<std::string> unfinished = {};
};
void PrintTo(const ReplaceCase& c, std::ostream* os) { *os << c.name; }

// A chop with `args`, with -v in front; `pipe` gives it the new data on a
// pipe, `prompts` answers that many disk prompts.
Command chop_of(std::vector<std::string> args, bool pipe = false, int prompts = 0) {
  Command cmd;
  cmd.args = {"-v"};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  if (pipe) cmd.stdin_kind = StdinKind::kPipe;
  if (prompts > 0) {
    cmd.tty = true;
    for (int i = 0; i < prompts; ++i) cmd.answers.push_back({"press enter.", "\r"});
  }
  return cmd;
}

std::vector<std::string> names(const std::string& stem, int from, int to, const char* ext = ".dvp") {
  std::vector<std::string> out;
  for (int n = from; n <= to; ++n) out.push_back(stem + zero_padded(static_cast<unsigned long>(n), 2) + ext);
  return out;
}

void none(const Scratch&) {}

class ChopReplacingASet : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(ChopReplacingASet, RemovesWhatIsLeftOfIt) {
  const ReplaceCase& c = GetParam();
  Scratch dir;
  dir.write("data.bin", random_bytes(5000, 70));
  std::vector<std::string> old_args = c.old_args;
  old_args.push_back("data.bin");
  ASSERT_EQ(run_dorva(dir, old_args).status, 0);
  c.setup(dir);
  const std::string data = random_bytes(3000, 71);
  dir.write("data.bin", data);
  const auto before = dir.contents();
  const auto before_names = dir.files();

  Command cmd = c.chop;
  if (cmd.stdin_kind == StdinKind::kPipe) {
    cmd.stdin_data = data;
  } else {
    cmd.args.push_back("data.bin");
  }
  Result r = run(dir, cmd);
  EXPECT_EQ(r.status, c.status) << r.err;
  std::vector<std::string> said;
  const std::string kRemoved = "dorva:  removed ";
  for (size_t at = r.err.find(kRemoved); at != std::string::npos; at = r.err.find(kRemoved, at + 1)) {
    said.push_back(r.err.substr(at, r.err.find('\n', at) + 1 - at));
  }
  std::vector<std::string> expected_said;
  for (const std::string& what : c.removed) {
    expected_said.push_back(line("removed " + what + " of the earlier set of " + c.stored + "."));
  }
  EXPECT_EQ(said, expected_said) << r.err;

  // Every file that was there is as it was, but for the new set and what
  // was removed.
  std::vector<std::string> gone;
  for (const std::string& what : c.removed) gone.push_back(what.substr(2, what.find(',') - 2));
  gone.insert(gone.end(), c.unfinished.begin(), c.unfinished.end());
  std::vector<std::string> listing;
  for (const std::string& name : before_names) {
    if (std::find(gone.begin(), gone.end(), name) == gone.end()) listing.push_back(name);
  }
  for (const auto& [name, bytes] : before) {
    if (std::find(c.written.begin(), c.written.end(), name) == c.written.end() &&
        std::find(gone.begin(), gone.end(), name) == gone.end()) {
      EXPECT_TRUE(same_bytes(dir.read(name), bytes)) << name;
    }
  }
  for (const std::string& name : c.written) {
    if (std::find(before_names.begin(), before_names.end(), name) == before_names.end()) listing.push_back(name);
  }
  std::sort(listing.begin(), listing.end());
  EXPECT_EQ(dir.files(), listing);
  // The new set stitches back into its input, every check passed.
  if (c.status == 0) {
    Result st = run_dorva(dir, {"-v", "-tcheck.out", c.written.front()});
    EXPECT_EQ(st.status, 0) << st.err;
    EXPECT_TRUE(st.err.ends_with(", every check passed.\n")) << st.err;
    EXPECT_TRUE(same_bytes(dir.read("check.out"), before.at(c.input)));
  }
}

// What stays beside an earlier set of five cut files with two recovery
// files, of which cut files 3 and 4 are left and recovery file 1:
// nothing that is not a valid member of it at its own name.
void not_members(const Scratch& dir) {
  const std::string old2 = dir.read("databi02.dvp");
  dir.write("databi05.dvp", random_bytes(900, 72));  // data, no header
  dir.write("databi06.dvp", old2);                   // cut file #2 under another number
  dir.write("databi07.dvp", old2.substr(0, 40) + "x" + old2.substr(41));  // a header that does not parse
  std::string other = dir.read("databi01.dvp");  // cut file #8 of another set
  other.replace(other.find("data.bin\n"), 9, "else.bin\n");
  other.replace(34, 2, "08");
  dir.write("databi08.dvp", other);
  // A symbolic link to cut file #4, kept elsewhere.
  ASSERT_EQ(rename(dir.at("databi04.dvp").c_str(), dir.at("elsewhere").c_str()), 0);
  ASSERT_EQ(symlink("elsewhere", dir.at("databi04.dvp").c_str()), 0);
  std::string rec = dir.read("databi02.dvr");  // a recovery file with one byte changed
  rec[60] = static_cast<char>(rec[60] ^ 1);
  dir.write("databi02.dvr", rec);
}

// The environment of this process with the fault library preloaded and
// `fault` ("DORVA_FAULT_...=...") set.
std::vector<std::string> with_fault(const std::string& fault) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (!entry.starts_with("LD_PRELOAD=") && !entry.starts_with("DORVA_FAULT_")) env.push_back(entry);
  }
  env.push_back(std::string("LD_PRELOAD=") + DORVA_FAULT_SHIM);
  env.push_back(fault);
  return env;
}

Command failing(Command cmd, const std::string& fault) {
  cmd.env = with_fault(fault);
  return cmd;
}

// Standard input is redirected from cut file 5 of the earlier set, which is
// the input: it is never removed.
Command chop_of_leftover() {
  Command cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", "exec \"$0\" -v -c3 < dorvaf05.dvp", dorva_binary()};
  return cmd;
}

INSTANTIATE_TEST_SUITE_P(
    Leftovers, ChopReplacingASet,
    ::testing::Values(
        // Four cut files of 1024 data bytes and one of 904, then two of 2048
        // and 952.
        ReplaceCase{"fewer_cut_files", {"-c2"}, none, chop_of({"-c3"}), "data.bin", "data.bin", 0,
                    {"./databi03.dvp, cut file #3", "./databi04.dvp, cut file #4", "./databi05.dvp, cut file #5"},
                    names("databi", 1, 2)},
        ReplaceCase{"fewer_recovery_files", {"-c2", "-r3"}, none, chop_of({"-c2", "-r1"}), "data.bin", "data.bin", 0,
                    {"./databi04.dvp, cut file #4", "./databi05.dvp, cut file #5", "./databi02.dvr, recovery file #2",
                     "./databi03.dvr, recovery file #3"},
                    {"databi01.dvp", "databi02.dvp", "databi03.dvp", "databi01.dvr"}},
        // The recovery files of another cut size would fit no longer.
        ReplaceCase{"recovery_files_dropped", {"-c2", "-r2"}, none, chop_of({"-c3"}), "data.bin", "data.bin", 0,
                    {"./databi03.dvp, cut file #3", "./databi04.dvp, cut file #4", "./databi05.dvp, cut file #5",
                     "./databi01.dvr, recovery file #1", "./databi02.dvr, recovery file #2"},
                    names("databi", 1, 2)},
        ReplaceCase{"more_cut_files", {"-c4"}, none, chop_of({"-c2"}), "data.bin", "data.bin", 0, {},
                    names("databi", 1, 3)},
        ReplaceCase{"only_valid_members_at_their_own_names", {"-c2", "-r2"}, not_members, chop_of({"-c3"}),
                    "data.bin", "data.bin", 0, {"./databi03.dvp, cut file #3", "./databi01.dvr, recovery file #1"},
                    names("databi", 1, 2)},
        ReplaceCase{"never_the_input", {"-c2", "-Sdorvaf", "-tdorva.fil"}, none, chop_of_leftover(), "dorva.fil",
                    "dorvaf05.dvp", 0,
                    {"./dorvaf02.dvp, cut file #2", "./dorvaf03.dvp, cut file #3", "./dorvaf04.dvp, cut file #4"},
                    {"dorvaf01.dvp"}},
        // A chop that stopped leaves the earlier set's later members: a pipe
        // that meets a directory at cut file 2, a failed write, recovery
        // files that could not be written (which it removes again).
        ReplaceCase{"not_after_a_chop_that_failed", {"-c2", "-Sdorvaf", "-tdorva.fil"},
                    [](const Scratch& dir) {
                      ASSERT_EQ(unlink(dir.at("dorvaf02.dvp").c_str()), 0);
                      ASSERT_EQ(mkdir(dir.at("dorvaf02.dvp").c_str(), 0755), 0);
                    },
                    chop_of({"-c3"}, true), "dorva.fil", "data.bin", 2, {}, {"dorvaf01.dvp"}},
        ReplaceCase{"not_after_a_failed_write", {"-c2"}, none,
                    failing(chop_of({"-c3"}), "DORVA_FAULT_WRITE=/databi02.dvp:1500"), "data.bin", "data.bin", 4, {},
                    names("databi", 1, 2)},
        ReplaceCase{"not_after_failed_recovery_files", {"-c2", "-r2"}, none,
                    failing(chop_of({"-c3", "-r1"}), "DORVA_FAULT_WRITE=/databi01.dvr:0"), "data.bin", "data.bin", 4,
                    {}, {"databi01.dvp", "databi02.dvp"}, {"databi01.dvr"}},
        // The names beyond the new set are on disks that are not in the
        // drive.
        ReplaceCase{"not_in_prompted_mode", {"-c2"}, none, chop_of({"-p", "-c3"}, false, 2), "data.bin", "data.bin", 0,
                    {}, names("databi", 1, 2)}),
    [](const ::testing::TestParamInfo<ReplaceCase>& row) { return std::string(row.param.name); });

// A member that cannot be removed is named in a warning; the new set is
// whole and the chop succeeds.
TEST(ChopReplacingASet, AMemberThatCannotBeRemovedIsNamed) {
  Scratch dir;
  ASSERT_EQ(mkdir(dir.at("cut").c_str(), 0755), 0);
  dir.write("data.bin", random_bytes(5000, 70));
  ASSERT_EQ(run_dorva(dir, {"-c2", "-Pcut", "data.bin"}).status, 0);
  // An immutable file cannot be removed, by root either.
  Command attr;
  attr.program = "/usr/bin/chattr";
  attr.args = {"+i", dir.at("cut/databi05.dvp")};
  Result made = run(dir, attr);
  if (made.status != 0) GTEST_SKIP() << "chattr +i is not available here: " << made.err;
  const std::string kept = dir.read("cut/databi05.dvp");
  Result r = run_dorva(dir, {"-c3", "-Pcut", "data.bin"});
  attr.args[0] = "-i";
  (void)run(dir, attr);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, line("can't remove cut/databi05.dvp, cut file #5 of the earlier set of data.bin; a stitch may take "
                        "it for a member of the new set.") +
                       line("cut/databi05.dvp: Operation not permitted"));
  EXPECT_EQ(list_dir(dir.at("cut")), (std::vector<std::string>{"databi01.dvp", "databi02.dvp", "databi03.dvp",
                                                              "databi05.dvp"}));
  EXPECT_TRUE(same_bytes(dir.read("cut/databi05.dvp"), kept));
}

}  // namespace
}  // namespace dorva_test
