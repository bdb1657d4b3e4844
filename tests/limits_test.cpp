// Resource limits through the real binary: a file size limit (ulimit -f)
// that a chop or stitch meets, an address-space limit (ulimit -v) under
// which the data path cannot map its windows, and the temporary file that
// keeps the recovery data of a chop in device and prompted mode. Each run
// ends with a message and leaves what a failed run leaves; none dies
// silently.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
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

// The program that runs a command under resource limits given in bytes.
std::string prlimit_program() {
  for (const char* p : {"/usr/bin/prlimit", "/bin/prlimit"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return "";
}

// dorva with `args` under the limit `limit` ("--fsize=N" or "--as=N").
Command limited(const std::string& limit, std::vector<std::string> args) {
  Command cmd;
  cmd.program = prlimit_program();
  cmd.args = {limit, dorva_binary()};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  return cmd;
}

// The header that a cut file keeps while it is written: the placeholder
// count, the size of a complete cut file of `blocks` K and CRC 0.
std::string fresh_header(int index, int blocks, const std::string& name) {
  return expected_header(index, 99, static_cast<unsigned long>(blocks) * 1024, 0, name);
}

class Limits : public ::testing::Test {
 protected:
  void SetUp() override {
    if (prlimit_program().empty()) GTEST_SKIP() << "prlimit is not installed";
  }
};

// ---------------------------------------------------------------------------
// A file size limit: the write past it fails (EFBIG) as on a full disk.

constexpr size_t kDataBytes = 300000;  // five cut files of 64K

TEST_F(Limits, FileSizeLimitEndsAChopOfANamedFileWithAMessage) {
  Scratch dir;
  const std::string data = random_bytes(kDataBytes, 181);
  dir.write("photos.tar", data);
  // Every cut file is larger than the limit: the first one meets it.
  Result r = run(dir, limited("--fsize=51200", {"-c64", "photos.tar"}));
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err, line("error writing chopfile #1") + line("./photos01.dvp: File too large") +
                       line("the set is incomplete: cut file #1 holds only part of the input.") + kAborted);
  EXPECT_EQ(dir.files(), (std::vector<std::string>{"photos.tar", "photos01.dvp"}));
  EXPECT_TRUE(dir.read("photos.tar") == data);
  const std::string cut = dir.read("photos01.dvp");
  EXPECT_LE(cut.size(), 51200u);
  EXPECT_TRUE(same_bytes(cut.substr(0, 1024), fresh_header(1, 64, "photos.tar")));
  // What is left never stitches as whole.
  EXPECT_EQ(run_dorva(dir, {"-t/dev/null", "photos01.dvp"}).status, 9);
}

TEST_F(Limits, FileSizeLimitEndsAChopOfStandardInputWithAMessage) {
  Scratch dir;
  Command cmd = limited("--fsize=51200", {"-c64"});
  cmd.stdin_data = random_bytes(kDataBytes, 182);
  cmd.stdin_kind = StdinKind::kPipe;
  Result r = run(dir, cmd);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, line("error writing chopfile #1") + line("./dorvaf01.dvp: File too large") +
                       line("the set is incomplete: cut file #1 holds only part of the input.") + kAborted);
  EXPECT_EQ(dir.files(), std::vector<std::string>{"dorvaf01.dvp"});
  const std::string cut = dir.read("dorvaf01.dvp");
  EXPECT_LE(cut.size(), 51200u);
  EXPECT_TRUE(same_bytes(cut.substr(0, 1024), fresh_header(1, 64, "dorva.fil")));
}

// The stitch's target meets the limit: a new one keeps the data written so
// far, for salvage; an existing one is left as it was. No temporary file is
// left behind either way.
struct TargetCase {
  const char* name;
  const char* existing;  // the target's bytes before the run, or null
  std::vector<std::string> args;
  std::string said;  // between the write failure and "aborted."
};
void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }

class FileSizeLimitOnTheTarget : public Limits, public ::testing::WithParamInterface<TargetCase> {};

TEST_P(FileSizeLimitOnTheTarget, EndsTheStitchAndLeavesWhatAFailedRunLeaves) {
  const TargetCase& c = GetParam();
  Scratch dir;
  const std::string data = random_bytes(kDataBytes, 183);
  dir.write("photos.tar", data);
  ASSERT_EQ(run_dorva(dir, {"-c64", "photos.tar"}).status, 0);
  std::remove(dir.at("photos.tar").c_str());
  const std::map<std::string, std::string> set = dir.contents();
  if (c.existing != nullptr) dir.write("photos.tar", c.existing);

  Result r = run(dir, limited("--fsize=100000", c.args));
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.err, line("write of 1024 bytes to target file failed -- aborting.") +
                       line("photos.tar: File too large") + c.said + kAborted);
  std::map<std::string, std::string> after = dir.contents();
  ASSERT_EQ(after.count("photos.tar"), 1u);
  if (c.existing != nullptr) {
    EXPECT_EQ(after["photos.tar"], c.existing);
  } else {
    EXPECT_TRUE(after["photos.tar"] == data.substr(0, 100000));
  }
  after.erase("photos.tar");
  EXPECT_TRUE(after == set) << "the set changed, or a temporary file was left";
  EXPECT_EQ(dir.files().size(), set.size() + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, FileSizeLimitOnTheTarget,
    ::testing::Values(TargetCase{"new_target", nullptr, {"photos01.dvp"}, ""},
                      TargetCase{"existing_target", "v2\n", {"-f", "photos01.dvp"},
                                 line("the existing photos.tar is left unchanged; to keep the damaged rebuild, give "
                                      "another name with -t.")}),
    [](const ::testing::TestParamInfo<TargetCase>& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------
// An address-space limit. The data path maps windows of the input; where the
// limit leaves no room for them, the run reads instead. However much room a
// limit leaves, a run that could start at all ends as it would without the
// limit: the limits are tried in steps of 2 MiB, from below the least that
// the program needs to start to above what the data path can use.

// A sanitizer build reserves more address space than any limit tried.
constexpr bool kSanitized =
#ifdef DORVA_SANITIZED
    true;
#else
    false;
#endif

constexpr long kMiB = 1L << 20;

// Runs `cmd` (whose first argument is the limit) under every limit from
// 8 MiB to 192 MiB; calls `check` after each run that ended with status 0.
// Fails the test when a run that could start (the dynamic loader gave up on
// none of the libraries, nothing ended it at its start) failed.
void for_every_limit(const Scratch& dir, Command cmd, const std::function<void(long)>& check) {
  bool started = false;
  for (long limit = 8 * kMiB; limit <= 192 * kMiB; limit += 2 * kMiB) {
    cmd.args[0] = "--as=" + std::to_string(limit);
    Result r = run(dir, cmd);
    const bool not_loaded = r.status == 127 || r.signal != 0;
    if (!started && not_loaded) continue;
    started = true;
    ASSERT_EQ(r.status, 0) << "under a limit of " << limit / kMiB << " MiB:\n" << r.err;
    ASSERT_EQ(r.err, "") << limit / kMiB << " MiB";
    check(limit);
  }
  EXPECT_TRUE(started) << "no run could start";
}

TEST_F(Limits, AChopUnderAnyAddressSpaceLimitMakesTheWholeSet) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer build needs more address space than any limit tried";
  Scratch dir;
  // 8 MiB in cut files of 2 MiB: several windows at once.
  const std::string data = random_bytes(8 * kMiB, 184);
  dir.write("big.img", data);
  ASSERT_EQ(run_dorva(dir, {"-c2M", "big.img"}).status, 0);
  const std::map<std::string, std::string> reference = dir.contents();
  for_every_limit(dir, limited("", {"-c2M", "big.img"}), [&](long limit) {
    EXPECT_TRUE(dir.contents() == reference) << "the set made under a limit of " << limit / kMiB << " MiB differs";
  });
}

// With recovery files, too little room for the coding ends the chop with a
// message, never a crash; with enough, the set and its recovery files are
// those of a run without a limit.
TEST_F(Limits, AChopWithRecoveryFilesUnderAnyAddressSpaceLimitEndsWithAMessage) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer build needs more address space than any limit tried";
  Scratch dir;
  dir.write("big.img", random_bytes(8 * kMiB, 188));
  ASSERT_EQ(run_dorva(dir, {"-c1M", "-r2", "big.img"}).status, 0);
  const std::map<std::string, std::string> reference = dir.contents();
  Command cmd = limited("", {"-c1M", "-r2", "big.img"});
  bool whole = false;
  for (long limit = 8 * kMiB; limit <= 192 * kMiB; limit += 2 * kMiB) {
    cmd.args[0] = "--as=" + std::to_string(limit);
    Result r = run(dir, cmd);
    if (r.status == 127) continue;  // the dynamic loader gave up
    ASSERT_EQ(r.signal, 0) << limit / kMiB << " MiB:\n" << r.err;
    if (r.status == 0) {
      whole = true;
      EXPECT_TRUE(dir.contents() == reference) << limit / kMiB << " MiB";
      continue;
    }
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, line("can't write the recovery files: Cannot allocate memory") + kAborted) << limit / kMiB;
  }
  EXPECT_TRUE(whole);
}

TEST_F(Limits, AStitchUnderAnyAddressSpaceLimitChecksTheWholeSet) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer build needs more address space than any limit tried";
  Scratch dir;
  // One cut file of 16 MiB, four windows of the data path.
  dir.write("big.img", random_bytes(16 * kMiB, 185));
  ASSERT_EQ(run_dorva(dir, {"-c16M", "big.img"}).status, 0);
  std::remove(dir.at("big.img").c_str());
  // Status 0 from a stitch into /dev/null: every size and CRC checked.
  for_every_limit(dir, limited("", {"-t/dev/null", "bigimg01.dvp"}), [](long) {});
  // And into a file, with the data written.
  Command cmd = limited("--as=" + std::to_string(64 * kMiB), {"bigimg01.dvp"});
  Result r = run(dir, cmd);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(dir.read("big.img") == random_bytes(16 * kMiB, 185));
}

// A check reads several files at once where it gets the threads, and alone
// where it does not: under any limit it gives the verdict it gives without
// one, or says that the memory ran out, never another verdict.
TEST_F(Limits, ACheckUnderAnyAddressSpaceLimitGivesItsVerdictOrSaysWhy) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer build needs more address space than any limit tried";
  for (const bool damaged : {false, true}) {
    Scratch dir;
    dir.write("big.img", random_bytes(6 * kMiB, 187));
    ASSERT_EQ(run_dorva(dir, {"-c1M", "-r1", "big.img"}).status, 0);
    std::remove(dir.at("big.img").c_str());
    if (damaged) {
      std::string four = dir.read("bigimg04.dvp");
      four[5000] ^= 1;
      dir.write("bigimg04.dvp", four);
    }
    const int verdict = damaged ? 5 : 0;
    int whole_runs = 0;
    Result r;
    for (long limit = 8 * kMiB; limit <= 192 * kMiB; limit += 2 * kMiB) {
      r = run(dir, limited("--as=" + std::to_string(limit), {"-q", "--check", "bigimg01.dvp"}));
      if (r.status == 127 || r.signal != 0) {
        EXPECT_EQ(whole_runs, 0) << "under a limit of " << limit / kMiB << " MiB:\n" << r.err;
        continue;
      }
      if (r.status == 8) {
        const std::string why = damaged && r.err.starts_with("dorva:  can't tell")
                                    ? line("can't tell whether the data can be rebuilt: Cannot allocate memory")
                                    : line("out of memory: Cannot allocate memory -- aborting.") + line("aborted.");
        EXPECT_EQ(r.err, why) << limit / kMiB << " MiB";
        continue;
      }
      EXPECT_EQ(r.status, verdict) << "under a limit of " << limit / kMiB << " MiB:\n" << r.err;
      ++whole_runs;
    }
    EXPECT_EQ(r.status, verdict) << "under the largest limit:\n" << r.err;
  }
}

// ---------------------------------------------------------------------------
// The recovery data of a chop in device and prompted mode that do not fit
// the memory budget (one recovery file of 66M) are kept in a temporary file
// in the directory that TMPDIR names.

// This process's environment with `extra` ("NAME=value") set.
std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const std::string& x : extra) replaced = replaced || entry.starts_with(x.substr(0, x.find('=') + 1));
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

TEST(RecoverySpill, GoesWhereTmpdirSaysAndAFailureNamesTheDirectory) {
  Scratch dir;
  dir.write("in.bin", random_bytes(100000, 186));
  dir.write("afile", "");
  Command cmd;
  cmd.args = {"-p", "-c66M", "-r1", "in.bin"};
  cmd.env = environment_with({"TMPDIR=" + dir.at("afile")});
  Result r = run(dir, cmd);
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err, line("can't create a temporary file in " + dir.at("afile") +
                        " for the recovery data: Not a directory") +
                       kAborted);
  EXPECT_EQ(dir.files(), (std::vector<std::string>{"afile", "in.bin"}));
}

TEST(RecoverySpill, AFailedWriteNamesTheDirectoryAndTheReason) {
  Scratch dir;
  const std::string data = random_bytes(100000, 187);
  dir.write("in.bin", data);
  ASSERT_EQ(mkdir(dir.at("tmp").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.at("disk").c_str(), 0755), 0);
  Command cmd;
  cmd.args = {"-pdisk", "-c66M", "-r1", "in.bin"};
  // Every write of an unnamed (deleted) file fails, as on a full disk.
  cmd.env = environment_with({"TMPDIR=" + dir.at("tmp"), std::string("LD_PRELOAD=") + DORVA_FAULT_SHIM,
                              "DORVA_FAULT_WRITE= (deleted):0"});
  cmd.tty = true;
  cmd.answers = {{kPrompt, "\r"}, {"insert next disk for recovery file #1 and press enter.", "\r"}};
  cmd.hang_up_after_answers = true;
  Result r = run(dir, cmd);
  EXPECT_EQ(r.status, 4);
  // (66 x 1024 - 1) x 1024 bytes of parity for the one recovery file.
  EXPECT_TRUE(r.err.ends_with(line("can't keep the recovery data in a temporary file in " + dir.at("tmp") +
                                   ": No space left on device") +
                              "        it needs 69204992 bytes; set TMPDIR to a directory with room for them.\n" +
                              kAborted))
      << r.err;
  // The cut file is whole; the recovery file that could not be written is
  // not left.
  EXPECT_EQ(list_dir(dir.at("disk")), std::vector<std::string>{"inbina01.dvp"});
  EXPECT_TRUE(dir.read("disk/inbina01.dvp") == expected_set(data, {data.size()}, "in.bin")[0].bytes());
  EXPECT_EQ(list_dir(dir.at("tmp")), std::vector<std::string>{});
}

}  // namespace
}  // namespace dorva_test
