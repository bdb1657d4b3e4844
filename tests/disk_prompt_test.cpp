// The disk prompt of device and prompted mode, answered on a pseudo-terminal
// while the test swaps the "disk" before each answer: a disk that is not the
// cut file asked for (none in the drive, a blank one, one whose header does
// not parse, one of another set) is refused with what is wrong, and the same
// cut file asked for again; s gives a disk up as lost, q ends the run as a
// failure, for the stitch and the chop alike.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "stitch_support.h"

namespace dorva_test {
namespace {

const std::string kTarget = "Sample.Data";
constexpr size_t kSlice = 300;

// A set of three cut files of 300 data bytes, made from the format as a chop
// in device or prompted mode writes it (the count only in the last header),
// kept under set/ for the command line to name.
struct SetOf3 {
  std::string data;
  std::vector<CutFile> set;
  explicit SetOf3(unsigned seed, const std::string& name = kTarget)
      : data(random_bytes(3 * kSlice, seed)), set(expected_set(data, {kSlice, kSlice, kSlice}, name, false)) {}
  std::string disk(int n) const { return set[static_cast<size_t>(n) - 1].bytes(); }
  std::string slice(int n) const { return data.substr(static_cast<size_t>(n - 1) * kSlice, kSlice); }
};

enum class Mode { kPrompted, kDevice };

// Puts `bytes` in the drive as the disk for cut file `n`: in device mode the
// drive is one file; in prompted mode a directory, which then holds that
// cut file alone. Null bytes: no disk in the drive.
void put_disk(const Scratch& dir, Mode mode, int n, const std::string* bytes) {
  if (mode == Mode::kDevice) {
    std::remove(dir.at("drive").c_str());
    if (bytes != nullptr) dir.write("drive", *bytes);
    return;
  }
  for (const std::string& name : list_dir(dir.at("drive"))) std::remove(dir.at("drive/" + name).c_str());
  if (bytes != nullptr) dir.write("drive/" + cut_name("sample", n), *bytes);
}

// A stitch of the set, named by set/sample01.dvp, from the drive; the test
// gives the answers.
Command stitch_command(const Scratch& dir, Mode mode, const SetOf3& s) {
  make_dirs(dir, "set");
  if (mode == Mode::kPrompted) make_dirs(dir, "drive");
  dir.write("set/sample01.dvp", s.disk(1));
  return prompted({mode == Mode::kDevice ? "-ddrive" : "-pdrive", "set/sample01.dvp"}, 0);
}

// ---------------------------------------------------------------------------
// A disk refused for cut file 2, then the right one: the set is whole.

struct RefusedCase {
  const char* name;
  Mode mode;
  // What is in the drive when cut file 2 is asked for first (null: nothing).
  std::function<std::unique_ptr<std::string>(const SetOf3&)> wrong;
  std::string said;  // what the refusal shows, before the prompt comes again
};
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class ARefusedDisk : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(ARefusedDisk, IsAskedForAgainAndTheRightOneIsTaken) {
  const RefusedCase& c = GetParam();
  Scratch dir;
  const SetOf3 s(401);
  Command cmd = stitch_command(dir, c.mode, s);
  const std::unique_ptr<std::string> wrong = c.wrong(s);
  const std::string disks[] = {s.disk(1), s.disk(2), s.disk(3)};
  cmd.before_answers = {[&] { put_disk(dir, c.mode, 1, &disks[0]); },
                        [&] { put_disk(dir, c.mode, 2, wrong.get()); },
                        [&] { put_disk(dir, c.mode, 2, &disks[1]); },
                        [&] { put_disk(dir, c.mode, 3, &disks[2]); }};
  for (int i = 0; i < 4; ++i) cmd.answers.push_back({kPrompt, "\r"});
  Result r = run(dir, cmd);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.answered, 4);
  EXPECT_EQ(r.err, kPrompt + kPrompt + expand(c.said, dir) + kPrompt + kPrompt);
  EXPECT_TRUE(dir.read(kTarget) == s.data);
}

std::unique_ptr<std::string> bytes(std::string b) { return std::make_unique<std::string>(std::move(b)); }

// Cut file 2 with its size line made unreadable.
std::string unparsable_2(const SetOf3& s) {
  CutFile c = s.set[1];
  c.header.size = "00000x0300";
  return c.bytes();
}

// Cut file 2 of another set of the same name, shape and count.
std::string other_sets_2(const SetOf3&) { return SetOf3(402).disk(2); }

INSTANTIATE_TEST_SUITE_P(
    DiskPrompt, ARefusedDisk,
    ::testing::Values(
        RefusedCase{"prompted_no_disk", Mode::kPrompted, [](const SetOf3&) { return nullptr; },
                    disk_refused("can't open chopfile #2: drive/sample02.dvp: No such file or directory", 2)},
        RefusedCase{"device_no_disk", Mode::kDevice, [](const SetOf3&) { return nullptr; },
                    disk_refused("can't open chopfile #2: drive: No such file or directory", 2)},
        RefusedCase{"prompted_blank_disk", Mode::kPrompted, [](const SetOf3&) { return bytes(""); },
                    disk_refused("this disk holds no cut file: drive/sample02.dvp has no cut-file header.", 2)},
        RefusedCase{"device_blank_disk", Mode::kDevice,
                    [](const SetOf3&) { return bytes(std::string(4096, '\0')); },
                    disk_refused("this disk holds no cut file: drive has no cut-file header.", 2)},
        RefusedCase{"header_does_not_parse", Mode::kDevice, [](const SetOf3& s) { return bytes(unparsable_2(s)); },
                    line("invalid header size value, parsing failed") +
                        disk_refused("this disk holds a damaged cut file: drive has a header that does not parse.", 2)},
        RefusedCase{"ends_inside_its_header", Mode::kPrompted,
                    [](const SetOf3& s) { return bytes(s.disk(2).substr(0, 600)); },
                    disk_refused("this disk holds a damaged cut file: drive/sample02.dvp ends inside its header.", 2)},
        RefusedCase{"the_wrong_number", Mode::kDevice, [](const SetOf3& s) { return bytes(s.disk(3)); },
                    disk_refused("this disk holds cut file #3, not #2.", 2)},
        RefusedCase{"another_set_of_another_name", Mode::kDevice,
                    [](const SetOf3&) { return bytes(SetOf3(403, "Other.Data").disk(2)); },
                    disk_refused("this disk holds cut file #2 of Other.Data, not #2 of Sample.Data.", 2)},
        RefusedCase{"another_set_of_the_same_name", Mode::kDevice,
                    [](const SetOf3& s) { return bytes(other_sets_2(s)); },
                    disk_refused("the data on this disk do not match its header: it is damaged, or cut file #2 of "
                                 "another set of Sample.Data.",
                                 2, true)},
        RefusedCase{"prompted_another_set_of_the_same_name", Mode::kPrompted,
                    [](const SetOf3& s) { return bytes(other_sets_2(s)); },
                    disk_refused("the data on this disk do not match its header: it is damaged, or cut file #2 of "
                                 "another set of Sample.Data.",
                                 2, true)},
        RefusedCase{"damaged_data", Mode::kDevice,
                    [](const SetOf3& s) {
                      std::string d = s.disk(2);
                      d[1024 + 100] ^= 4;
                      return bytes(d);
                    },
                    disk_refused("the data on this disk do not match its header: it is damaged, or cut file #2 of "
                                 "another set of Sample.Data.",
                                 2, true)}),
    [](const ::testing::TestParamInfo<RefusedCase>& row) { return std::string(row.param.name); });

// A disk refused for its data and given again is taken as it is: its data
// go to their place and the set is damaged, as the checks say.
TEST(DiskPrompt, TheSameDiskGivenAgainIsTakenAsItIs) {
  Scratch dir;
  const SetOf3 s(404);
  Command cmd = stitch_command(dir, Mode::kDevice, s);
  std::string damaged = s.disk(2);
  damaged[1024 + 100] ^= 4;
  const std::string disks[] = {s.disk(1), damaged, s.disk(3)};
  cmd.before_answers = {[&] { put_disk(dir, Mode::kDevice, 1, &disks[0]); },
                        [&] { put_disk(dir, Mode::kDevice, 2, &disks[1]); }, nullptr,
                        [&] { put_disk(dir, Mode::kDevice, 3, &disks[2]); }};
  for (int i = 0; i < 4; ++i) cmd.answers.push_back({kPrompt, "\r"});
  cmd.answers.push_back({kRecoveryPrompt, "q"});
  Result r = run(dir, cmd);
  EXPECT_EQ(r.status, 9) << r.err;
  EXPECT_EQ(occurrences(r.err, "the data on this disk do not match its header"), 1u) << r.err;
  EXPECT_NE(r.err.find(crc_mismatch(2)), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with(failed_checks(kTarget))) << r.err;
  EXPECT_TRUE(dir.read(kTarget) == s.slice(1) + damaged.substr(1024) + s.slice(3));
}

// ---------------------------------------------------------------------------
// q at a stitch's disk prompt ends the run as a failure; what was rebuilt so
// far is kept under a new target's name, and an existing target is left as
// it was.

TEST(DiskPrompt, QAtTheStitchPromptEndsTheRun) {
  for (const bool existing : {false, true}) {
    Scratch dir;
    const SetOf3 s(405);
    Command cmd = stitch_command(dir, Mode::kPrompted, s);
    if (existing) {
      dir.write(kTarget, "the file as it was\n");
      cmd.args.insert(cmd.args.begin(), "-f");
    }
    const std::string first = s.disk(1);
    cmd.before_answers = {[&] { put_disk(dir, Mode::kPrompted, 1, &first); }};
    cmd.answers = {{kPrompt, "\r"}, {kPrompt, "q"}};
    cmd.timeout_seconds = 20;
    Result r = run(dir, cmd);
    EXPECT_EQ(r.status, 8) << r.err;
    EXPECT_EQ(r.err, kPrompt + kPrompt + (existing ? target_kept(kTarget) : "") + kAborted);
    EXPECT_EQ(dir.read(kTarget), existing ? "the file as it was\n" : s.slice(1));
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{kTarget, "drive", "set"})) << "a temporary file was left";
  }
}

// s gives up the disk of the last cut file; the first recovery disk given at
// the next prompt ends the cut files, and the set is rebuilt.
TEST(DiskPrompt, ALostLastDiskIsRebuiltFromTheRecoveryDiskGivenNext) {
  Scratch dir;
  const std::string data = random_bytes(2500, 406);
  // Prompted mode: sample01.dvp to sample03.dvp and sample01.dvr in disk/,
  // the count only in the last cut file.
  make_dirs(dir, "disk");
  dir.write("Sample.Data", data);
  Command chop_cmd;
  chop_cmd.args = {"-c2", "-r1", "-pdisk", "Sample.Data"};
  chop_cmd.tty = true;
  for (int i = 0; i < 4; ++i) chop_cmd.answers.push_back({"press enter", "\r"});
  chop_cmd.hang_up_after_answers = true;
  ASSERT_EQ(run(dir, chop_cmd).status, 0);
  ASSERT_EQ(list_dir(dir.at("disk")),
            (std::vector<std::string>{"sample01.dvp", "sample01.dvr", "sample02.dvp", "sample03.dvp"}));
  std::remove(dir.at("Sample.Data").c_str());

  Command cmd = prompted({"-ddrive", "disk/sample01.dvp"}, 0);
  const std::string disks[] = {dir.read("disk/sample01.dvp"), dir.read("disk/sample02.dvp"),
                               dir.read("disk/sample01.dvr")};
  cmd.before_answers = {[&] { dir.write("drive", disks[0]); }, [&] { dir.write("drive", disks[1]); }, nullptr,
                        [&] { dir.write("drive", disks[2]); }};
  cmd.answers = {{kPrompt, "\r"}, {kPrompt, "\r"}, {kPrompt, "s"}, {kPrompt, "\r"}};
  Result r = run(dir, cmd);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.answered, 4);
  EXPECT_EQ(r.err, kPrompt + kPrompt + kPrompt + line("cut file #3 is lost -- skipping.") + kPrompt +
                       line("cut file #3 is missing or damaged.") + line("cut file #3 rebuilt from the recovery files.") +
                       set_not_whole(1, ""));
  EXPECT_TRUE(dir.read(kTarget) == data);
}

// ---------------------------------------------------------------------------
// The chop's prompts: q, before a cut file or a recovery file, ends the run
// as a failure with what it leaves; a cut file that cannot be created is
// asked for again.

TEST(DiskPrompt, QAtTheChopPromptEndsTheRun) {
  Scratch dir;
  const std::string data = random_bytes(2500, 407);
  dir.write("Sample.Data", data);
  Command cmd = prompted({"-c2", "-p", "Sample.Data"}, 0);
  cmd.answers = {{kPrompt, "\r"}, {kPrompt, "q"}};
  cmd.timeout_seconds = 20;
  Result r = run(dir, cmd);
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err, kPrompt + kPrompt + line("the set is incomplete: cut file #1 holds only part of the input.") +
                       kAborted);
  EXPECT_EQ(dir.files(), (std::vector<std::string>{"Sample.Data", "sample01.dvp"}));
  // Cut file 1 is whole, with the placeholder count: no stitch takes the
  // set for whole.
  EXPECT_TRUE(dir.read("sample01.dvp") == expected_set(data, {1024, 1024, 452}, kTarget, false)[0].bytes());
  EXPECT_EQ(run_dorva(dir, {"-t/dev/null", "sample01.dvp"}).status, 9);
}

TEST(DiskPrompt, QAtTheChopsRecoveryPromptEndsTheRun) {
  Scratch dir;
  const std::string data = random_bytes(2000, 408);
  dir.write("Sample.Data", data);
  Command cmd = prompted({"-c2", "-r2", "-p", "Sample.Data"}, 0);
  cmd.answers = {{kPrompt, "\r"}, {kPrompt, "\r"}, {"insert next disk for recovery file #1 and press enter.", "q"}};
  cmd.timeout_seconds = 20;
  Result r = run(dir, cmd);
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err, kPrompt + kPrompt + line("insert next disk for recovery file #1 and press enter.") +
                       line("the set's cut files are complete, but recovery files #1 to #2 were not written.") +
                       kAborted);
  EXPECT_EQ(dir.files(), (std::vector<std::string>{"Sample.Data", "sample01.dvp", "sample02.dvp"}));
  EXPECT_EQ(run_dorva(dir, {"-t/dev/null", "sample01.dvp"}).status, 0);
}

TEST(DiskPrompt, ACutFileThatCannotBeCreatedIsAskedForAgain) {
  Scratch dir;
  const std::string data = random_bytes(1500, 409);
  dir.write("Sample.Data", data);
  // The disk's directory is not there at the first prompt.
  Command cmd = prompted({"-c2", "-pdisk", "Sample.Data"}, 3);
  cmd.before_answers = {nullptr, [&] { make_dirs(dir, "disk"); }};
  Result r = run(dir, cmd);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, kPrompt + line("can't create cut file #1: disk/sample01.dvp: No such file or directory") +
                       "        insert another disk for it, or press q to stop.\n" + kPrompt + kPrompt);
  const std::vector<CutFile> set = expected_set(data, {1024, 476}, kTarget, false);
  EXPECT_TRUE(dir.read("disk/sample01.dvp") == set[0].bytes());
  EXPECT_TRUE(dir.read("disk/sample02.dvp") == set[1].bytes());
}

}  // namespace
}  // namespace dorva_test
