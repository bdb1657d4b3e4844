// A cut file run as a shell script rebuilds its set: its header's second
// line hands the cut file's path, as the shell got it, to dorva -v.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <tuple>

#include "stitch_support.h"

namespace dorva_test {
namespace {

struct ScriptCase {
  const char* name;
  std::string path;  // the cut file as given to the shell; "{scratch}" for the scratch directory
  std::string cwd;   // relative to the scratch directory
  std::vector<std::string> more_args;
  std::string opened;  // the directory the cut files are opened in
  std::string target;
  std::string reports;  // option reports before the openings
  std::string set_dir = "sets";
};

void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.name; }

// A scratch directory with the set in `set_dir`, an empty other/, and bin/
// holding a dorva for PATH.
struct ShellScratch {
  Scratch dir;
  std::string data = random_bytes(5000, 91);
  explicit ShellScratch(const std::string& set_dir = "sets") {
    make_dirs(dir, set_dir);
    make_dirs(dir, "other");
    make_dirs(dir, "bin");
    EXPECT_EQ(symlink(dorva_binary().c_str(), dir.at("bin/dorva").c_str()), 0);
    EXPECT_EQ(chop(dir, data, {"-c3"}, "Sample.Data", set_dir), 3);
  }
  std::vector<std::string> env() const { return {"PATH=" + dir.at("bin") + ":/usr/bin:/bin"}; }
  std::string openings(const std::string& opened) const {
    std::string text;
    for (int n = 1; n <= 3; ++n) text += opening(expand(opened, dir) + "/" + cut_name("sample", n));
    return text;
  }
};

class ShellRun : public ::testing::TestWithParam<std::tuple<std::string, ScriptCase>> {};

TEST_P(ShellRun, RebuildsTheSetVerbosely) {
  const std::string shell = std::get<0>(GetParam());
  const ScriptCase& c = std::get<1>(GetParam());
  if (access(shell.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << shell;
  ShellScratch s(c.set_dir);
  Command cmd;
  cmd.program = shell;
  cmd.args = {expand(c.path, s.dir)};
  cmd.args.insert(cmd.args.end(), c.more_args.begin(), c.more_args.end());
  cmd.env = s.env();
  cmd.cwd = s.dir.at(c.cwd);
  Result r = run(s.dir, cmd);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, c.reports + s.openings(c.opened) + stitch_summary(3, s.data.size(), c.target));
  EXPECT_EQ(r.out, "");
  const std::string target = c.cwd + "/" + c.target;
  ASSERT_TRUE(s.dir.exists(target)) << r.err;
  EXPECT_TRUE(s.dir.read(target) == s.data);
}

const ScriptCase kScripts[] = {
    {"plain_name", "sample01.dvp", "sets", {}, ".", "Sample.Data", ""},
    {"dot_slash", "./sample01.dvp", "sets", {}, ".", "Sample.Data", ""},
    {"absolute_path_from_another_directory", "{scratch}/sets/sample01.dvp", "other", {}, "{scratch}/sets",
     "Sample.Data", ""},
    {"relative_path_from_another_directory", "../sets/sample02.dvp", "other", {}, "../sets", "Sample.Data", ""},
    {"arguments_pass_through", "./sample03.dvp", "sets", {"-trebuilt.bin"}, ".", "rebuilt.bin",
     line("target option set to rebuilt.bin")},
    {"path_with_blanks", "{scratch}/my  sets/sample02.dvp", "other", {}, "{scratch}/my  sets", "Sample.Data", "",
     "my  sets"},
};

INSTANTIATE_TEST_SUITE_P(Shells, ShellRun,
                         ::testing::Combine(::testing::Values(std::string("/bin/dash"), std::string("/bin/bash")), ::testing::ValuesIn(kScripts)),
                         [](const ::testing::TestParamInfo<ShellRun::ParamType>& row) {
                           std::string shell = std::get<0>(row.param);
                           return shell.substr(shell.rfind('/') + 1) + "_" + std::get<1>(row.param).name;
                         });

// Made executable, a cut file runs as a program: the system hands it to
// /bin/sh by its first line.
TEST(ShellScript, CutFileRunsAsAProgram) {
  ShellScratch s;
  struct statvfs fs;
  if (statvfs(s.dir.path().c_str(), &fs) == 0 && (fs.f_flag & ST_NOEXEC) != 0) {
    GTEST_SKIP() << "the scratch directory's file system does not run programs";
  }
  const std::string cut = s.dir.at("sets/sample02.dvp");
  ASSERT_EQ(chmod(cut.c_str(), 0755), 0);
  Command cmd;
  cmd.program = cut;
  cmd.env = s.env();
  cmd.cwd = s.dir.at("other");
  Result r = run(s.dir, cmd);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, s.openings("{scratch}/sets") + stitch_summary(3, s.data.size(), "Sample.Data"));
  EXPECT_TRUE(s.dir.read("other/Sample.Data") == s.data);
}

}  // namespace
}  // namespace dorva_test
