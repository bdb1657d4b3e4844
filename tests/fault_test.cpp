// Faults through the real binary: a full disk, cut files that cannot be read,
// are directories or change while the program waits at a prompt, read,
// write, flush and close failures injected into the chop, closed standard
// descriptors, a chop cut short by a signal, hostile headers, and a memory
// check of a round trip.
// Every case checks the exit status, the messages, and that nothing the user
// had is lost: the input unchanged, completed cut files intact, and no
// success claimed for a damaged result.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cutfile_fixture.h"
#include "datapath.h"
#include "harness.h"
#include "test_support.h"

extern char** environ;

namespace dorva_test {
namespace {

// Names each row of a table of cases by its `name`.
struct CaseName {
  template <class T>
  std::string operator()(const ::testing::TestParamInfo<T>& row) const {
    return row.param.name;
  }
};

const std::string kNul(1, '\0');

// ---------------------------------------------------------------------------
// The cut-file format, worked out independently of the program in
// cutfile_fixture.h.

// The data slices that chopping `size` bytes with cut files of `blocks` K
// (at least 2) makes: full slices of (blocks - 1) K, then a shorter last
// one, which is empty when the data fills the full ones exactly.
std::vector<size_t> slices_of(size_t size, size_t blocks) {
  const size_t limit = (blocks - 1) * 1024;
  std::vector<size_t> slices(size / limit, limit);
  slices.push_back(size % limit);
  return slices;
}

// ---------------------------------------------------------------------------
// Running things.

// The full path of `name` found on PATH (or in the usual places), or "".
std::string find_program(const std::string& name) {
  const char* env = std::getenv("PATH");
  std::string path = std::string(env != nullptr ? env : "") + ":/usr/sbin:/usr/bin:/sbin:/bin";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string candidate = path.substr(start, end - start) + "/" + name;
    if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

Result run_in(const Scratch& dir, const std::string& cwd, std::vector<std::string> args) {
  Command cmd;
  cmd.args = std::move(args);
  cmd.cwd = cwd;
  return run(dir, cmd);
}

void make_dir(const std::string& path, mode_t mode = 0755) {
  ASSERT_EQ(mkdir(path.c_str(), mode), 0) << path << ": " << std::strerror(errno);
  chmod(path.c_str(), mode);  // whatever the umask
}

void expect_contains(const std::string& text, const std::vector<std::string>& pieces) {
  for (const std::string& piece : pieces) EXPECT_NE(text.find(piece), std::string::npos) << "missing: " << piece;
}

// A set of three cut files databi01.dvp to databi03.dvp chopped from 2500
// bytes of data.bin with -c2 (1024, 1024 and 452 data bytes).
class SetOfThree : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = random_bytes(2500, 11);
    dir_.write("data.bin", data_);
    Result r = run_dorva(dir_, {"-c2", "data.bin"});
    ASSERT_EQ(r.status, 0) << r.err;
    unlink(dir_.at("data.bin").c_str());
    set_ = dir_.contents();
    ASSERT_EQ(set_.size(), 3u);
  }
  std::string slice(int n) const { return data_.substr(static_cast<size_t>(n - 1) * 1024, 1024); }

  Scratch dir_;
  std::string data_;
  std::map<std::string, std::string> set_;
};

// ---------------------------------------------------------------------------
// The disk fills up.

// A small tmpfs (64K unless a test asks for another size) mounted in a
// private mount namespace, so that the machine's own file systems are never
// filled. What it holds vanishes with the namespace, so the command's shell
// copies it out before it ends.
class SmallFilesystem : public ::testing::Test {
 protected:
  void SetUp() override {
    unshare_ = find_program("unshare");
    if (unshare_.empty()) GTEST_SKIP() << "unshare is not installed";
    make_dir(dir_.at("mnt"));
    make_dir(dir_.at("saved"));
    Command probe;
    probe.program = unshare_;
    probe.args = {"-m", "--propagation", "private", "sh", "-c", "mount -t tmpfs -o size=64k none \"$1\"", "sh",
                  dir_.at("mnt")};
    Result r = run(dir_, probe);
    if (r.status != 0) GTEST_SKIP() << "this machine does not allow a tmpfs in a private mount namespace: " << r.err;
  }

  // Runs `command` from `cwd` with the small file system of `size` on mnt/;
  // its files are then in saved/.
  Result run_on_small_fs(std::vector<std::string> command, const std::string& cwd, const std::string& size = "64k") {
    static const char* const kScript =
        "mnt=$1 saved=$2 dir=$3 size=$4; shift 4\n"
        "mount -t tmpfs -o size=\"$size\" none \"$mnt\" || exit 125\n"
        "cd \"$dir\" || exit 125\n"
        "\"$@\"; status=$?\n"
        "for f in \"$mnt\"/*; do if [ -e \"$f\" ]; then cp -p \"$f\" \"$saved\"/; fi; done\n"
        "exit $status\n";
    Command cmd;
    cmd.program = unshare_;
    cmd.args = {"-m", "--propagation", "private", "sh", "-c", kScript, "sh", dir_.at("mnt"), dir_.at("saved"), cwd, size};
    cmd.args.insert(cmd.args.end(), command.begin(), command.end());
    return run(dir_, cmd);
  }

  Scratch dir_;
  std::string unshare_;
};

TEST_F(SmallFilesystem, ChopStopsWhenTheDiskIsFullAndWhatItLeftDoesNotStitchAsWhole) {
  // Cut files of 20K: three fill 60K, the fourth runs out of room.
  const std::string data = random_bytes(100000, 13);
  dir_.write("input.bin", data);
  Result r = run_on_small_fs({dorva_binary(), "-c20", dir_.at("input.bin")}, dir_.at("mnt"));
  ASSERT_NE(r.status, 125) << r.err;
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err, line("error writing chopfile #4") + line("./inputb04.dvp: No space left on device") +
                       line("the set is incomplete: cut files #1 to #4 hold only part of the input.") + kAborted);
  EXPECT_EQ(dir_.read("input.bin"), data);

  // The three completed cut files are whole; they record the count that the
  // input's length told, and the set is damaged from the fourth on.
  const std::vector<CutFile> want = expected_set(data, slices_of(data.size(), 20), "input.bin");
  const std::string saved = dir_.at("saved") + "/";
  for (int n = 1; n <= 3; ++n) {
    EXPECT_EQ(read_file(saved + cut_name("inputb", n)), want[static_cast<size_t>(n) - 1].bytes()) << "cut file " << n;
  }
  EXPECT_TRUE(exists(saved + cut_name("inputb", 4)));

  Result st = run_in(dir_, dir_.at("saved"), {"-tout.bin", "inputb01.dvp"});
  EXPECT_EQ(st.status, 9);
  EXPECT_TRUE(st.err.ends_with(line("rebuilt file out.bin failed its checks."))) << st.err;
  // What the three whole cut files hold comes back first, for salvage.
  EXPECT_EQ(read_file(saved + "out.bin").substr(0, 3 * 19456), data.substr(0, 3 * 19456));
}

// A regular input is chopped several cut files at once, and the room of
// each is reserved before its data is written, one cut file after another:
// a full disk stops the chop at the cut file where one writer would have
// stopped, however the writers race. Here the data of cut file 4 are
// written slowly, so that cut file 5, written meanwhile, would otherwise
// take their room.
TEST_F(SmallFilesystem, ChopWithSeveralWritersStopsWhereOneWriterWould) {
  if (DataPath::writers_for_this_machine() < 2) GTEST_SKIP() << "the chop has one writer on this machine";
  const std::string env = find_program("env");
  if (env.empty()) GTEST_SKIP() << "env is not installed";
  // Cut files of 500K, 125 pages each: the 2 MiB file system holds four.
  const size_t limit = 499 * 1024;
  const std::string data = random_bytes(6 * limit + 1000, 25);
  dir_.write("input.bin", data);
  Result r = run_on_small_fs({env, std::string("LD_PRELOAD=") + DORVA_FAULT_SHIM, "DORVA_FAULT_SLOW=/inputb04.dvp:100",
                              dorva_binary(), "-c500", dir_.at("input.bin")},
                             dir_.at("mnt"), "2m");
  ASSERT_NE(r.status, 125) << r.err;
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err, line("error writing chopfile #5") + line("./inputb05.dvp: No space left on device") +
                       line("the set is incomplete: cut files #1 to #5 hold only part of the input.") + kAborted);
  EXPECT_EQ(dir_.read("input.bin"), data);
  const std::vector<CutFile> want = expected_set(data, slices_of(data.size(), 500), "input.bin");
  const std::string saved = dir_.at("saved") + "/";
  std::vector<std::string> listing;
  for (int n = 1; n <= 5; ++n) listing.push_back(cut_name("inputb", n));
  EXPECT_EQ(list_dir(saved), listing);
  for (int n = 1; n <= 4; ++n) {
    EXPECT_TRUE(same_bytes(read_file(saved + cut_name("inputb", n)), want[static_cast<size_t>(n) - 1].bytes()))
        << "cut file " << n;
  }
  EXPECT_TRUE(same_bytes(read_file(saved + cut_name("inputb", 5)), expected_header(5, 99, limit + 1024, 0, "input.bin")));
}

// From a pipe the room of a full cut file is taken before its data are
// written, where the disk has it: a last cut file that fits in what is left
// is written all the same. Cut files of 20K, 5 pages of the 16 the file
// system holds: three full ones and a last of one page fill it.
TEST_F(SmallFilesystem, ChopFromAPipeWritesALastCutFileThatFitsWhereAFullOneWouldNot) {
  const std::string data = random_bytes(3 * 19456 + 2000, 29);
  dir_.write("input.bin", data);
  Result r = run_on_small_fs({"/bin/sh", "-c", "cat \"$1\" | \"$0\" -c20", dorva_binary(), dir_.at("input.bin")},
                             dir_.at("mnt"));
  ASSERT_NE(r.status, 125) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::vector<CutFile> want = expected_set(data, slices_of(data.size(), 20), "dorva.fil");
  ASSERT_EQ(want.size(), 4u);
  const std::string saved = dir_.at("saved") + "/";
  for (int n = 1; n <= 4; ++n) {
    EXPECT_TRUE(same_bytes(read_file(saved + cut_name("dorvaf", n)), want[static_cast<size_t>(n) - 1].bytes()))
        << "cut file " << n;
  }
}

TEST_F(SmallFilesystem, StitchStopsWhenTheDiskIsFullAndKeepsTheSet) {
  const std::string data = random_bytes(100000, 14);
  dir_.write("input.bin", data);
  ASSERT_EQ(run_dorva(dir_, {"-c20", "input.bin"}).status, 0);
  const auto before = dir_.contents();

  Result r = run_on_small_fs({dorva_binary(), "-t" + dir_.at("mnt") + "/out.bin", dir_.at("inputb01.dvp")},
                             dir_.path());
  ASSERT_NE(r.status, 125) << r.err;
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.err, line("write of 1024 bytes to target file failed -- aborting.") +
                       line(dir_.at("mnt") + "/out.bin: No space left on device") + kAborted);
  EXPECT_EQ(dir_.contents(), before);
  // The part that was written is kept, and is the start of the data.
  const std::string partial = read_file(dir_.at("saved") + "/out.bin");
  EXPECT_EQ(partial.size(), 64u * 1024);
  EXPECT_EQ(partial, data.substr(0, partial.size()));
}

// A target that exists is replaced only by a whole rebuild: when the disk
// fills up on the way, it is left as it was, and so is the room on the disk.
TEST_F(SmallFilesystem, StitchThatFillsTheDiskLeavesAnExistingTarget) {
  const std::string data = random_bytes(100000, 22);
  dir_.write("input.bin", data);
  ASSERT_EQ(run_dorva(dir_, {"-c20", "input.bin"}).status, 0);
  const std::string old = random_bytes(20000, 23);
  dir_.write("old.bin", old);
  const auto before = dir_.contents();

  const std::string mnt = dir_.at("mnt");
  Result r = run_on_small_fs({"/bin/sh", "-c",
                              "cp -p \"$1/old.bin\" \"$2/out.bin\" && \"$0\" -t\"$2/out.bin\" \"$1/inputb01.dvp\"; "
                              "s=$?; ls -A \"$2\" > \"$1/listing\"; exit $s",
                              dorva_binary(), dir_.path(), mnt},
                             dir_.path());
  ASSERT_NE(r.status, 125) << r.err;
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.err, line("write of 1024 bytes to target file failed -- aborting.") +
                       line(mnt + "/out.bin: No space left on device") +
                       line("the existing " + mnt + "/out.bin is left unchanged; to keep the damaged rebuild, give "
                            "another name with -t.") +
                       kAborted);
  EXPECT_EQ(read_file(dir_.at("saved") + "/out.bin"), old);
  EXPECT_EQ(read_file(dir_.at("listing")), "out.bin\n") << "a temporary file was left";
  std::remove(dir_.at("listing").c_str());
  EXPECT_EQ(dir_.contents(), before);
}

// ---------------------------------------------------------------------------
// Cut files that cannot be read, directories in their place, and cut files
// that change while the program waits at the disk prompt.

struct UnusableCase {
  UnusableCase(const char* name_, std::function<void(const Scratch&)> fault_, std::vector<std::string> args_,
               int status_, std::vector<std::string> said_, std::string target_, std::string changed_ = "",
               int at_prompt_ = 0)
      : name(name_), fault(std::move(fault_)), args(std::move(args_)), status(status_), said(std::move(said_)),
        target(std::move(target_)), changed(std::move(changed_)), at_prompt(at_prompt_) {}

  const char* name;
  // Makes the fault in the set's directory.
  std::function<void(const Scratch&)> fault;
  std::vector<std::string> args;
  int status;
  std::vector<std::string> said;
  // What the target out.bin holds afterwards: slices of the data by cut-file
  // number ("13": cut files 1 and 3), "*" when it exists whatever it holds,
  // or "-" when it must not exist.
  std::string target;
  // The file that the fault changed, left out of the check of the set.
  std::string changed;
  // For faults at the disk prompt: the prompt (1: before cut file 1) at
  // which the fault happens.
  int at_prompt;
};
void PrintTo(const UnusableCase& c, std::ostream* os) { *os << c.name; }

class Unusable : public SetOfThree, public ::testing::WithParamInterface<UnusableCase> {
 protected:
  // Checks the target and that every cut file of the set but the changed
  // one is as the chop left it.
  void check_after(const UnusableCase& c, const Result& r) {
    EXPECT_EQ(r.status, c.status);
    expect_contains(r.err, c.said);
    if (c.status == 9) {
      EXPECT_TRUE(r.err.ends_with(line("rebuilt file out.bin failed its checks."))) << r.err;
    } else if (c.status != 0 && c.status != 3) {  // status 3 ends with its own message
      EXPECT_TRUE(r.err.ends_with(kAborted)) << r.err;
    }
    if (c.target == "-") {
      EXPECT_FALSE(dir_.exists("out.bin"));
    } else if (c.target == "*") {
      EXPECT_TRUE(dir_.exists("out.bin"));
    } else {
      std::string want;
      for (char n : c.target) want += slice(n - '0');
      EXPECT_EQ(dir_.read("out.bin"), want);
    }
    for (const auto& [name, bytes] : set_) {
      if (name != c.changed) {
        EXPECT_EQ(read_file(dir_.at(name)), bytes) << name;
      }
    }
  }
};

// As root (as in CI) the program is run as an unprivileged user, so that file
// permissions apply to it; as anybody else it is run as it is.
class Unreadable : public Unusable {
 protected:
  void SetUp() override {
    SetOfThree::SetUp();
    if (geteuid() != 0) return;
    setpriv_ = find_program("setpriv");
    if (setpriv_.empty()) GTEST_SKIP() << "running as root, and setpriv is not installed";
    // A copy of the program that the unprivileged user can surely reach.
    make_dir(tools_.path() + "/bin");
    chmod(tools_.path().c_str(), 0755);
    tools_.write("bin/dorva", read_file(dorva_binary()));
    chmod(tools_.at("bin/dorva").c_str(), 0755);
    chmod(dir_.path().c_str(), 0777);
    for (const auto& entry : set_) chmod(dir_.at(entry.first).c_str(), 0644);
  }

  Result run_unprivileged(std::vector<std::string> args) {
    Command cmd;
    if (geteuid() == 0) {
      cmd.program = setpriv_;
      cmd.args = {"--reuid=65534", "--regid=65534", "--clear-groups", tools_.at("bin/dorva")};
    }
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    return run(dir_, cmd);
  }

  Scratch tools_;
  std::string setpriv_;
};

TEST_P(Unreadable, IsReportedAndLosesNothing) {
  const UnusableCase& c = GetParam();
  c.fault(dir_);
  check_after(c, run_unprivileged(c.args));
}

void no_access(const Scratch& dir, const std::string& name, mode_t mode = 0) {
  ASSERT_EQ(chmod(dir.at(name).c_str(), mode), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, Unreadable,
    ::testing::Values(
        UnusableCase{"member", [](const Scratch& d) { no_access(d, "databi02.dvp"); },
                     {"-tout.bin", "databi01.dvp"}, 9,
                     {line("can't open chopfile #2 -- skipping.")}, "13"},
        UnusableCase{"last_member", [](const Scratch& d) { no_access(d, "databi03.dvp"); },
                     {"-tout.bin", "databi02.dvp"}, 9,
                     {line("can't open chopfile #3 -- skipping.")}, "12"},
        UnusableCase{"named_cut_file", [](const Scratch& d) { no_access(d, "databi01.dvp"); },
                     {"-tout.bin", "databi01.dvp"}, 3,
                     {line("can't open databi01.dvp for reading.") + line("databi01.dvp: Permission denied")}, "-"},
        UnusableCase{"target_directory", [](const Scratch& d) { make_dir(d.at("ro"), 0555); },
                     {"-tro/out.bin", "databi01.dvp"}, 8,
                     {line("can't open target file ro/out.bin") + line("ro/out.bin: Permission denied")}, "-"}),
    CaseName());

TEST_F(Unreadable, ChopIntoADirectoryThatCannotBeWrittenLeavesTheInput) {
  const std::string data = random_bytes(3000, 15);
  dir_.write("input.bin", data);
  chmod(dir_.at("input.bin").c_str(), 0644);
  make_dir(dir_.at("ro"), 0555);
  Result r = run_unprivileged({"-c2", "-Pro", "input.bin"});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err, line("can't create new file.") + line("ro/inputb01.dvp: Permission denied") + kAborted);
  EXPECT_EQ(dir_.read("input.bin"), data);
  EXPECT_FALSE(exists(dir_.at("ro/inputb01.dvp")));
}

class DirectoryInPlace : public Unusable {};

TEST_P(DirectoryInPlace, IsReportedAndLosesNothing) {
  const UnusableCase& c = GetParam();
  c.fault(dir_);
  check_after(c, run_dorva(dir_, c.args));
}

void replace_by_directory(const Scratch& dir, const std::string& name) {
  unlink(dir.at(name).c_str());
  make_dir(dir.at(name));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DirectoryInPlace,
    ::testing::Values(
        // A directory cannot be read as a cut file: it is skipped like one
        // that cannot be opened.
        UnusableCase{"member", [](const Scratch& d) { replace_by_directory(d, "databi02.dvp"); },
                     {"-tout.bin", "databi01.dvp"}, 9,
                     {line("can't open chopfile #2 -- skipping.")}, "13", "databi02.dvp"},
        UnusableCase{"named_cut_file", [](const Scratch& d) { replace_by_directory(d, "databi01.dvp"); },
                     {"-tout.bin", "databi01.dvp"}, 3,
                     {line("can't open databi01.dvp for reading.") + line("databi01.dvp: Is a directory")}, "-",
                     "databi01.dvp"},
        UnusableCase{"target", [](const Scratch& d) { make_dir(d.at("out.bin")); },
                     {"-tout.bin", "databi01.dvp"}, 8,
                     {line("can't open target file out.bin") + line("out.bin: Is a directory")}, "*"}),
    CaseName());

// A FIFO or a socket at a member's name would block the open, or cannot be
// opened at all, and a directory holds no data: each is skipped like a cut
// file that cannot be read, and named as what it is.
struct SpecialFileCase {
  const char* name;
  std::function<void(const std::string& path)> make;
};
void PrintTo(const SpecialFileCase& c, std::ostream* os) { *os << c.name; }

class SpecialFileInPlace : public SetOfThree, public ::testing::WithParamInterface<SpecialFileCase> {};

TEST_P(SpecialFileInPlace, IsSkippedWithoutWaiting) {
  const std::string path = dir_.at("databi02.dvp");
  ASSERT_EQ(unlink(path.c_str()), 0);
  GetParam().make(path);
  Command cmd;
  cmd.args = {"-tout.bin", "databi01.dvp"};
  cmd.timeout_seconds = 15;
  Result r = run(dir_, cmd);
  EXPECT_EQ(r.status, 9);
  EXPECT_EQ(r.err, line("can't open chopfile #2 -- skipping.") + "        [this is probably an error.]\n" +
                       line("./databi02.dvp: not a regular file") + line("rebuilt file out.bin failed its checks."));
  EXPECT_EQ(dir_.read("out.bin"), slice(1) + slice(3));
  EXPECT_EQ(read_file(dir_.at("databi01.dvp")), set_["databi01.dvp"]);
  EXPECT_EQ(read_file(dir_.at("databi03.dvp")), set_["databi03.dvp"]);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SpecialFileInPlace,
    ::testing::Values(SpecialFileCase{"fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }},
                      SpecialFileCase{"socket",
                                      [](const std::string& p) {
                                        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
                                        ASSERT_GE(fd, 0);
                                        sockaddr_un addr{};
                                        addr.sun_family = AF_UNIX;
                                        ASSERT_LT(p.size(), sizeof addr.sun_path);
                                        std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
                                        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
                                        close(fd);
                                      }},
                      SpecialFileCase{"link_to_a_fifo",
                                      [](const std::string& p) {
                                        ASSERT_EQ(mkfifo((p + ".fifo").c_str(), 0644), 0);
                                        ASSERT_EQ(symlink((p + ".fifo").c_str(), p.c_str()), 0);
                                      }},
                      SpecialFileCase{"directory",
                                      [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); }}),
    CaseName());

// In prompted mode the program asks for the next disk before it opens every
// cut file, after the driver has read the named file's header: the moment at
// which a person can take a disk out or put the wrong one in. The disk is
// refused and the same cut file asked for again, until s says it is lost.
class ChangedAtThePrompt : public Unusable {};

TEST_P(ChangedAtThePrompt, IsReportedAndLosesNothing) {
  const UnusableCase& c = GetParam();
  Command cmd;
  cmd.tty = true;
  cmd.args = {"-p"};
  cmd.args.insert(cmd.args.end(), c.args.begin(), c.args.end());
  for (int i = 0; i < 3; ++i) cmd.answers.push_back({kPrompt, "\r"});
  ASSERT_GE(c.at_prompt, 1);
  const size_t at = static_cast<size_t>(c.at_prompt) - 1;
  cmd.answers.insert(cmd.answers.begin() + static_cast<std::ptrdiff_t>(at) + 1, {kPrompt, "s"});
  // A damaged set is asked for its recovery disks; this one has none.
  cmd.answers.push_back({kRecoveryPrompt, "q"});
  cmd.before_answers.resize(at + 1);
  cmd.before_answers[at] = [&] { c.fault(dir_); };
  Result r = run(dir_, cmd);
  EXPECT_GE(r.answered, c.at_prompt);
  check_after(c, r);
}

// Cut file 2 of another set of the same name and shape.
std::string other_sets_cut_file_2() { return expected_set(random_bytes(2500, 17), slices_of(2500, 2), "data.bin")[1].bytes(); }

INSTANTIATE_TEST_SUITE_P(
    Faults, ChangedAtThePrompt,
    ::testing::Values(
        UnusableCase{"named_cut_file_removed",
                     [](const Scratch& d) { unlink(d.at("databi01.dvp").c_str()); },
                     {"-tout.bin", "databi01.dvp"}, 9,
                     {line("can't open chopfile #1: ./databi01.dvp: No such file or directory"),
                      line("cut file #1 is lost -- skipping.")},
                     "23", "databi01.dvp", 1},
        UnusableCase{"named_cut_file_replaced_by_other_data",
                     [](const Scratch& d) { d.write("databi01.dvp", "not a cut file\n"); },
                     {"-tout.bin", "databi01.dvp"}, 9,
                     {line("this disk holds no cut file: ./databi01.dvp has no cut-file header."),
                      line("cut file #1 is lost -- skipping.")},
                     "23", "databi01.dvp", 1},
        UnusableCase{"named_cut_file_truncated",
                     [](const Scratch& d) { ASSERT_EQ(truncate(d.at("databi02.dvp").c_str(), 1024), 0); },
                     {"-tout.bin", "databi02.dvp"}, 9,
                     {line("the data on this disk do not match its header: it is damaged, or cut file #2 of another "
                           "set of data.bin."),
                      line("cut file #2 is lost -- skipping.")},
                     "13", "databi02.dvp", 2},
        // Refused for its data, which do not continue the set.
        UnusableCase{"named_cut_file_swapped_for_another_sets",
                     [](const Scratch& d) { d.write("databi02.dvp", other_sets_cut_file_2()); },
                     {"-tout.bin", "databi02.dvp"}, 9,
                     {line("the data on this disk do not match its header: it is damaged, or cut file #2 of another "
                           "set of data.bin."),
                      line("cut file #2 is lost -- skipping.")},
                     "13", "databi02.dvp", 2},
        UnusableCase{"cut_file_replaced_by_a_fifo",
                     [](const Scratch& d) {
                       unlink(d.at("databi02.dvp").c_str());
                       ASSERT_EQ(mkfifo(d.at("databi02.dvp").c_str(), 0644), 0);
                     },
                     {"-tout.bin", "databi01.dvp"}, 9,
                     {line("can't open chopfile #2: ./databi02.dvp: not a regular file"),
                      line("cut file #2 is lost -- skipping.")},
                     "13", "databi02.dvp", 2},
        UnusableCase{"last_cut_file_removed",
                     [](const Scratch& d) { unlink(d.at("databi03.dvp").c_str()); },
                     {"-tout.bin", "databi02.dvp"}, 9,
                     {line("can't open chopfile #3: ./databi03.dvp: No such file or directory"),
                      line("cut file #3 is lost -- skipping.")},
                     "12", "databi03.dvp", 3}),
    CaseName());

// ---------------------------------------------------------------------------
// Faults injected into the chop by a preloaded library (tests/fault_shim.cpp):
// a read error part way through a request, a write that fails, a close that
// reports a lost write. Each ends the chop with an error and a set that no
// stitch calls whole.

// The environment of this process with the fault library preloaded and the
// faults `faults` ("DORVA_FAULT_...=...") set.
std::vector<std::string> with_faults(const std::vector<std::string>& faults) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (!entry.starts_with("LD_PRELOAD=") && !entry.starts_with("DORVA_FAULT_")) env.push_back(entry);
  }
  env.push_back(std::string("LD_PRELOAD=") + DORVA_FAULT_SHIM);
  env.insert(env.end(), faults.begin(), faults.end());
  return env;
}

// The cut files a chop that stopped leaves: `complete` full cut files of
// `limit` data bytes that record the count `counted` (the placeholder, or
// the count that a mapped input's length told), then, when `last` is not
// negative, a cut file of `last` data bytes that keeps its fresh header
// (placeholder count, the size `fresh` and CRC 0).
std::vector<std::string> stopped_set(const std::string& data, size_t limit, int complete, long last, size_t fresh,
                                     const std::string& stored, int counted) {
  std::vector<std::string> files;
  std::uint16_t crc = 0xFFFF;
  for (int n = 1; n <= complete; ++n) {
    const std::string slice = data.substr(static_cast<size_t>(n - 1) * limit, limit);
    crc = crc16_bitwise(slice, crc);
    files.push_back(expected_header(n, counted, limit, crc, stored) + slice);
  }
  if (last >= 0) {
    files.push_back(expected_header(complete + 1, 99, fresh, 0, stored) +
                    data.substr(static_cast<size_t>(complete) * limit, static_cast<size_t>(last)));
  }
  return files;
}

// How input.bin reaches the chop: named, on standard input redirected from
// the file, or on standard input through a pipe (read, whose length is not
// known).
enum class Feed { kNamed, kStdinFile, kStdinPipe };

struct ChopFaultCase {
  const char* name;
  std::string size;  // the -c option
  size_t limit;      // its data limit
  size_t bytes;      // of input.bin
  Feed feed;
  std::vector<std::string> faults;
  std::string failure;  // the first error line
  std::string reason;   // the line after it: the file and the system's reason
  int complete;         // cut files completed
  long last;            // data bytes of the unfinished last one, -1 when there is none
  int incomplete;       // the cut files the incomplete-set line counts
  // The count the completed cut files record: the placeholder when the
  // input is read (a fault in its reads keeps it from being mapped), the
  // count its length tells when it is mapped.
  int counted = 99;
};
void PrintTo(const ChopFaultCase& c, std::ostream* os) { *os << c.name; }

class ChopFault : public ::testing::TestWithParam<ChopFaultCase> {};

TEST_P(ChopFault, FailsAndLeavesASetNoStitchCallsWhole) {
  const ChopFaultCase& c = GetParam();
  Scratch dir;
  const std::string data = random_bytes(c.bytes, 22);
  dir.write("input.bin", data);
  Command cmd;
  const bool from_stdin = c.feed != Feed::kNamed;
  if (c.feed == Feed::kStdinFile) {
    cmd.program = "/bin/sh";
    cmd.args = {"-c", "exec \"$0\" \"$1\" < input.bin", dorva_binary(), c.size};
  } else if (c.feed == Feed::kStdinPipe) {
    cmd.args = {c.size};
    cmd.stdin_data = data;
    cmd.stdin_kind = StdinKind::kPipe;
  } else {
    cmd.args = {c.size, "input.bin"};
  }
  cmd.env = with_faults(c.faults);
  Result r = run(dir, cmd);

  const std::string stem = from_stdin ? "dorvaf" : "inputb";
  EXPECT_EQ(r.status, from_stdin ? 2 : 4);
  std::string incomplete;
  if (c.incomplete == 1) incomplete = line("the set is incomplete: cut file #1 holds only part of the input.");
  if (c.incomplete > 1) {
    incomplete = line("the set is incomplete: cut files #1 to #" + std::to_string(c.incomplete) +
                      " hold only part of the input.");
  }
  EXPECT_EQ(r.err, line(c.failure) + line(c.reason) + incomplete + kAborted);
  EXPECT_TRUE(same_bytes(dir.read("input.bin"), data));

  const size_t fresh = c.limit + 1024;
  const std::vector<std::string> left =
      stopped_set(data, c.limit, c.complete, c.last, fresh, from_stdin ? "dorva.fil" : "input.bin", c.counted);
  std::vector<std::string> listing = {"input.bin"};
  for (size_t i = 0; i < left.size(); ++i) {
    const std::string name = cut_name(stem, static_cast<int>(i) + 1);
    listing.push_back(name);
    EXPECT_TRUE(same_bytes(dir.read(name), left[i])) << name;
  }
  std::sort(listing.begin(), listing.end());
  EXPECT_EQ(dir.files(), listing);

  // Stitched without faults, the set is damage (status 9), and what it holds
  // comes back for salvage: the input as far as the chop got.
  if (left.empty()) return;
  Result st = run_dorva(dir, {"-tout.bin", cut_name(stem, 1)});
  EXPECT_EQ(st.status, 9);
  EXPECT_TRUE(st.err.ends_with(line("rebuilt file out.bin failed its checks."))) << st.err;
  const size_t salvaged = static_cast<size_t>(c.complete) * c.limit + static_cast<size_t>(std::max(c.last, 0L));
  EXPECT_TRUE(same_bytes(dir.read("out.bin"), data.substr(0, salvaged)));
}

constexpr size_t kMiB = 1024 * 1024;
const std::string kReadError = "input.bin: Input/output error";

INSTANTIATE_TEST_SUITE_P(
    Faults, ChopFault,
    ::testing::Values(
        // Cut files of 2047 K of data are read in requests of 1 MiB; the
        // second request meets the error after 451,424 of its bytes.
        ChopFaultCase{"read_error_part_way_through_a_1_mib_request", "-c2048", 2047 * 1024, 3000000, Feed::kNamed,
                      {"DORVA_FAULT_READ=/input.bin:1500000"}, "error reading input.bin; aborting chop.", kReadError, 0, 1500000,
                      1},
        ChopFaultCase{"read_error_part_way_through_a_request_on_standard_input", "-c2048", 2047 * 1024, 3000000, Feed::kStdinFile,
                      {"DORVA_FAULT_READ=/input.bin:1500000"}, "error reading dorva.fil; aborting chop.", "standard input: Input/output error", 0,
                      1500000,
                      1},
        ChopFaultCase{"read_error_in_cut_file_3", "-c1025", kMiB, 3000000, Feed::kNamed,
                      {"DORVA_FAULT_READ=/input.bin:2500000"}, "error reading input.bin; aborting chop.", kReadError, 2,
                      2500000 - 2 * kMiB, 3},
        // The error comes with the first read of cut file 3, which keeps its
        // fresh header and no data.
        ChopFaultCase{"read_error_at_a_cut_file_boundary", "-c1025", kMiB, 3000000, Feed::kNamed,
                      {"DORVA_FAULT_READ=/input.bin:2097152"}, "error reading input.bin; aborting chop.", kReadError, 2, 0,
                      3},
        ChopFaultCase{"write_error_in_the_data", "-c2", 1024, 3000, Feed::kNamed, {"DORVA_FAULT_WRITE=/inputb02.dvp:1524"},
                      "error writing chopfile #2", "./inputb02.dvp: No space left on device", 1, 500, 2, 3},
        // Read from a pipe, each block is written on a thread of its own
        // while the next is read; a failed write still ends the chop, in the
        // cut file it hit and in the last one, whose end is the input's.
        ChopFaultCase{"write_error_in_the_data_from_a_pipe", "-c2", 1024, 3000, Feed::kStdinPipe,
                      {"DORVA_FAULT_WRITE=/dorvaf02.dvp:1524"}, "error writing chopfile #2",
                      "./dorvaf02.dvp: No space left on device", 1, 500, 2},
        ChopFaultCase{"write_error_in_the_last_cut_file_from_a_pipe", "-c2", 1024, 3000, Feed::kStdinPipe,
                      {"DORVA_FAULT_WRITE=/dorvaf03.dvp:1500"}, "error writing chopfile #3",
                      "./dorvaf03.dvp: No space left on device", 2, 476, 3},
        // A cut file without a whole header is removed: the set ends before it.
        ChopFaultCase{"write_error_in_the_fresh_header", "-c2", 1024, 3000, Feed::kNamed,
                      {"DORVA_FAULT_WRITE=/inputb02.dvp:0"}, "can't write header for file 2", "./inputb02.dvp: No space left on device", 1, -1,
                      1, 3},
        ChopFaultCase{"fresh_header_of_the_first_cut_file", "-c2", 1024, 3000, Feed::kNamed,
                      {"DORVA_FAULT_WRITE=/inputb01.dvp:100"}, "can't write header for file 1", "./inputb01.dvp: No space left on device", 0, -1,
                      0},
        // A close that reports an error may have lost what was written: the
        // cut file gets its fresh header back.
        ChopFaultCase{"close_error_on_a_full_cut_file", "-c2", 1024, 3000, Feed::kNamed, {"DORVA_FAULT_CLOSE=/inputb02.dvp"},
                      "error writing chopfile #2", "./inputb02.dvp: Input/output error", 1, 1024, 2, 3},
        ChopFaultCase{"close_error_on_the_last_cut_file", "-c2", 1024, 3000, Feed::kNamed,
                      {"DORVA_FAULT_CLOSE=/inputb03.dvp"}, "error writing chopfile #3", "./inputb03.dvp: Input/output error", 2, 952, 3, 3},
        // With -c1 a cut file holds a whole block although its limit is 0; its
        // fresh header records 2048 bytes.
        ChopFaultCase{"close_error_with_c1", "-c1", 1024, 3000, Feed::kNamed, {"DORVA_FAULT_CLOSE=/inputb02.dvp"},
                      "error writing chopfile #2", "./inputb02.dvp: Input/output error", 1, 1024, 2, 3}),
    CaseName());

// A regular input is chopped from a mapping of it. When another program
// cuts it short on the way, the chop fails as a read error does, and leaves
// a set that no stitch calls whole: the cut files opened ahead of the one
// that failed are gone again, and that one keeps its fresh header and the
// start of its data.
TEST(ChopMappedInput, CutShortOnTheWayFailsAsARead) {
  Scratch dir;
  const std::string data = random_bytes(3 * 2047 * 1024 + 100, 24);
  dir.write("input.bin", data);
  Command cmd;
  cmd.args = {"-c2048", "input.bin"};
  cmd.env = with_faults({"DORVA_FAULT_TRUNCATE=/inputb01.dvp:1000000:" + dir.at("input.bin")});
  Result r = run(dir, cmd);
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err, line("error reading input.bin; aborting chop.") + line("input.bin: No data available") +
                       line("the set is incomplete: cut file #1 holds only part of the input.") + kAborted);
  EXPECT_EQ(dir.files(), (std::vector<std::string>{"input.bin", "inputb01.dvp"}));
  const std::string cut = dir.read("inputb01.dvp");
  ASSERT_GE(cut.size(), 1024u);
  EXPECT_EQ(cut.substr(0, 1024), expected_header(1, 99, 2048 * 1024, 0, "input.bin"));
  EXPECT_LE(cut.size() - 1024, 1000000u);
  EXPECT_TRUE(same_bytes(cut.substr(1024), data.substr(0, cut.size() - 1024)));
  Result st = run_dorva(dir, {"-tout.bin", "inputb01.dvp"});
  EXPECT_EQ(st.status, 9);
}

// Cut files opened ahead of one that fails and that were there before the
// chop (here the set of an earlier chop of the same input) stay: they hold
// the fresh header they were given, or are as they were when they had not
// been opened yet. Only those that this run made go again.
TEST(ChopMappedInput, GivingUpKeepsTheCutFilesOpenedAheadThatWereThere) {
  if (DataPath::writers_for_this_machine() < 2) GTEST_SKIP() << "the chop has one writer on this machine: no cut file is opened ahead";
  Scratch dir;
  const size_t limit = 63 * 1024;
  const std::string data = random_bytes(3 * limit + 5000, 26);
  dir.write("input.bin", data);
  ASSERT_EQ(run_dorva(dir, {"-c64", "input.bin"}).status, 0);
  const auto before = dir.contents();
  Command cmd;
  cmd.args = {"-c64", "input.bin"};
  cmd.env = with_faults({"DORVA_FAULT_WRITE=/inputb01.dvp:5000"});
  Result r = run(dir, cmd);
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err, line("error writing chopfile #1") + line("./inputb01.dvp: No space left on device") +
                       line("the set is incomplete: cut file #1 holds only part of the input.") + kAborted);
  EXPECT_EQ(dir.files(), (std::vector<std::string>{"input.bin", "inputb01.dvp", "inputb02.dvp", "inputb03.dvp",
                                                   "inputb04.dvp"}));
  // The data of a cut file written over in place are those it had.
  auto fresh = [&](int n) {
    return expected_header(n, 99, limit + 1024, 0, "input.bin") + data.substr(static_cast<size_t>(n - 1) * limit, limit);
  };
  EXPECT_TRUE(same_bytes(dir.read("inputb01.dvp"), fresh(1)));
  EXPECT_TRUE(same_bytes(dir.read("inputb02.dvp"), fresh(2))) << "cut file 2 is always opened ahead";
  const std::string third = dir.read("inputb03.dvp");
  EXPECT_TRUE(third == before.at("inputb03.dvp") || third == fresh(3)) << shown_header(third);
  EXPECT_TRUE(same_bytes(dir.read("inputb04.dvp"), before.at("inputb04.dvp")));
  EXPECT_TRUE(same_bytes(dir.read("input.bin"), data));
  EXPECT_EQ(run_dorva(dir, {"-tout.bin", "inputb01.dvp"}).status, 9);
}

// ---------------------------------------------------------------------------
// An input that another program changes while it is chopped. A mapped input
// is read twice, by the CRC and by the copy, at different times: a change
// between the two gives a cut file whose CRC does not match its data. Any
// change gives a set of bytes of two versions of the input, or one that
// lacks what was added. The chop compares the input's size and times with
// those it began with at the end of every cut file, and fails there: the
// cut files before it are whole, it keeps its fresh header, and those opened
// ahead of it go again.

struct ChangeCase {
  const char* name;
  Feed feed;          // kNamed or kStdinFile
  bool read;          // the input cannot be mapped, and is read
  std::string when;   // the moment of DORVA_FAULT_CHANGE: "NN.dvp:WHEN"
  std::string how;    // its HOW: "rewrite" or "grow"
  int failed_at;      // the cut file at whose end the change is found
  // Whether the cut files hold the changed bytes: they were changed before
  // the copy wrote them.
  bool holds_changed;
  int counted;  // the count that the whole cut files record
};
void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class ChangedInput : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(ChangedInput, FailsTheChopAndLeavesASetNoStitchCallsWhole) {
  const ChangeCase& c = GetParam();
  Scratch dir;
  // Three cut files of 2047K of data, the last one shorter.
  const size_t limit = 2047 * 1024;
  const std::string data = random_bytes(2 * limit + 1000000, 27);
  dir.write("input.bin", data);
  std::string changed = data;
  if (c.how == "grow") {
    changed += 'g';
  } else {
    for (size_t i = 0; i < 4096; ++i) changed[i] = static_cast<char>(~changed[i]);
  }
  const bool from_stdin = c.feed == Feed::kStdinFile;
  const std::string stem = from_stdin ? "dorvaf" : "inputb";
  Command cmd;
  if (from_stdin) {
    cmd.program = "/bin/sh";
    cmd.args = {"-c", "exec \"$0\" -c2048 < input.bin", dorva_binary()};
  } else {
    cmd.args = {"-c2048", "input.bin"};
  }
  std::vector<std::string> faults = {"DORVA_FAULT_CHANGE=/" + stem + c.when + ":" + c.how + ":" + dir.at("input.bin")};
  // A read fault beyond the end refuses the mapping and leaves every read.
  if (c.read) faults.push_back("DORVA_FAULT_READ=/input.bin:1000000000000");
  cmd.env = with_faults(faults);
  Result r = run(dir, cmd);

  EXPECT_EQ(r.status, from_stdin ? 2 : 4);
  const std::string incomplete =
      c.failed_at == 1 ? line("the set is incomplete: cut file #1 holds only part of the input.")
                       : line("the set is incomplete: cut files #1 to #" + std::to_string(c.failed_at) +
                              " hold only part of the input.");
  EXPECT_EQ(r.err, line(std::string(from_stdin ? "standard input" : "input.bin") +
                        " changed while it was being chopped; aborting chop.") +
                       incomplete + kAborted);
  EXPECT_TRUE(same_bytes(dir.read("input.bin"), changed));

  // The cut file that found the change holds all its data: it was copied.
  // On one core the data path reads each window into a buffer before the
  // CRC sees it, so the copy holds the bytes the CRC saw.
  const bool mapped = DataPath::usable_cores() > 1;
  const std::string& held = c.holds_changed && mapped ? changed : data;
  const size_t before = static_cast<size_t>(c.failed_at - 1) * limit;
  const long last = static_cast<long>(std::min(limit, data.size() - before));
  const std::vector<std::string> left =
      stopped_set(held, limit, c.failed_at - 1, last, limit + 1024, from_stdin ? "dorva.fil" : "input.bin", c.counted);
  std::vector<std::string> listing = {"input.bin"};
  for (size_t i = 0; i < left.size(); ++i) {
    const std::string name = cut_name(stem, static_cast<int>(i) + 1);
    listing.push_back(name);
    EXPECT_TRUE(same_bytes(dir.read(name), left[i])) << name;
  }
  std::sort(listing.begin(), listing.end());
  EXPECT_EQ(dir.files(), listing);

  Result st = run_dorva(dir, {"-tout.bin", cut_name(stem, 1)});
  EXPECT_EQ(st.status, 9);
  EXPECT_TRUE(st.err.ends_with(line("rebuilt file out.bin failed its checks."))) << st.err;
  EXPECT_TRUE(same_bytes(dir.read("out.bin"), held.substr(0, before + static_cast<size_t>(last))));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ChangedInput,
    ::testing::Values(
        // Just before the copy writes the first bytes of cut file 1, which
        // the CRC has seen: the cut file gets the new bytes, its CRC is of
        // the old ones.
        ChangeCase{"rewritten_between_the_crc_and_the_copy", Feed::kNamed, false, "01.dvp:1024", "rewrite", 1, true, 3},
        ChangeCase{"rewritten_after_cut_file_1", Feed::kNamed, false, "01.dvp:close", "rewrite", 2, false, 3},
        ChangeCase{"grown_after_cut_file_1", Feed::kNamed, false, "01.dvp:close", "grow", 2, false, 3},
        // Only grown, past the end the chop took from its length.
        ChangeCase{"grown_before_the_last_cut_file_ends", Feed::kNamed, false, "02.dvp:close", "grow", 3, false, 3},
        ChangeCase{"standard_input_rewritten", Feed::kStdinFile, false, "01.dvp:close", "rewrite", 2, false, 3},
        // Read, the data were taken before the change.
        ChangeCase{"read_and_rewritten_in_cut_file_1", Feed::kNamed, true, "01.dvp:1024", "rewrite", 1, false, 99},
        ChangeCase{"read_and_grown_after_cut_file_1", Feed::kNamed, true, "01.dvp:close", "grow", 2, false, 99}),
    CaseName());

// ---------------------------------------------------------------------------
// Two chops of one set at once. A chop holds a lock on cut file 1 of its set
// from before it looks at any of its names to its end; a second chop of that
// set, by whatever name of the directory, is refused and writes nothing,
// while a chop of another set beside it goes on.

// dorva -c2 chopping standard input, a pipe that the test feeds, in the
// background; its standard error goes to a file.
class BackgroundChop {
 public:
  explicit BackgroundChop(const Scratch& dir) {
    char path[] = "/tmp/dorva-stderr-XXXXXX";
    const int err_fd = mkstemp(path);
    if (err_fd < 0) return;
    err_path_ = path;
    int feed[2];
    if (pipe2(feed, O_CLOEXEC) != 0) return;
    const std::string program = dorva_binary();
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(dir.path().c_str()) != 0) _exit(126);
      setsid();
      dup2(feed[0], 0);
      dup2(err_fd, 1);
      dup2(err_fd, 2);
      execl(program.c_str(), program.c_str(), "-c2", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(feed[0]);
    close(err_fd);
    feed_ = feed[1];
  }
  ~BackgroundChop() {
    if (feed_ >= 0) close(feed_);
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (!err_path_.empty()) unlink(err_path_.c_str());
  }
  BackgroundChop(const BackgroundChop&) = delete;
  BackgroundChop& operator=(const BackgroundChop&) = delete;

  bool started() const { return pid_ > 0 && feed_ >= 0; }
  bool feed(const std::string& bytes) {
    return write(feed_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  // Ends the input and waits for the chop; its exit status, or -1.
  int finish() {
    close(feed_);
    feed_ = -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    ended_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string err() const { return read_file(err_path_); }

 private:
  pid_t pid_ = -1;
  int feed_ = -1;
  bool ended_ = false;
  std::string err_path_;
};

// Waits until `path` holds `size` bytes.
bool wait_for_size(const std::string& path, size_t size) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  struct stat st {};
  while (stat(path.c_str(), &st) != 0 || static_cast<size_t>(st.st_size) != size) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

struct ConcurrentCase {
  const char* name;
  std::vector<std::string> args;  // of the second chop; "{scratch}" is the directory
  bool on_stdin;                  // the second chop reads other.bin on standard input
  int status;
  std::string err;  // "{scratch}" is the directory
  // The cut files of the second chop's own set, when it made one.
  std::string stem;
};
void PrintTo(const ConcurrentCase& c, std::ostream* os) { *os << c.name; }

class ConcurrentChop : public ::testing::TestWithParam<ConcurrentCase> {};

TEST_P(ConcurrentChop, SecondChopOfTheSetIsRefused) {
  const ConcurrentCase& c = GetParam();
  Scratch dir;
  const std::string data = random_bytes(3000, 29);
  const std::string other = random_bytes(2500, 30);
  dir.write("other.bin", other);
  BackgroundChop first(dir);
  ASSERT_TRUE(first.started());
  // Cut file 1 is full, and cut file 2 waits for the rest of its block.
  ASSERT_TRUE(first.feed(data.substr(0, 1500)));
  ASSERT_TRUE(wait_for_size(dir.at("dorvaf02.dvp"), 1024)) << "the first chop never began cut file 2";
  const auto before = dir.contents();

  Command cmd;
  cmd.args = expand(c.args, dir);
  if (c.on_stdin) cmd.stdin_data = other;
  Result r = run(dir, cmd);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, expand(c.err, dir));
  auto after = dir.contents();
  if (!c.stem.empty()) {
    const std::vector<CutFile> want = expected_set(other, slices_of(other.size(), 2), "other.bin");
    for (size_t i = 0; i < want.size(); ++i) {
      const std::string name = cut_name(c.stem, static_cast<int>(i) + 1);
      EXPECT_TRUE(same_bytes(after[name], want[i].bytes())) << name;
      after.erase(name);
    }
  }
  EXPECT_EQ(after, before);

  // The first chop ends as if it had been alone.
  ASSERT_TRUE(first.feed(data.substr(1500)));
  EXPECT_EQ(first.finish(), 0) << first.err();
  EXPECT_EQ(first.err(), "");
  const std::vector<CutFile> want = expected_set(data, slices_of(data.size(), 2), "dorva.fil");
  for (size_t i = 0; i < want.size(); ++i) {
    const std::string name = cut_name("dorvaf", static_cast<int>(i) + 1);
    EXPECT_TRUE(same_bytes(dir.read(name), want[i].bytes())) << name;
  }
  EXPECT_FALSE(dir.exists(cut_name("dorvaf", 4)));
}

// The refusal of a chop whose cut file 1, in `dir`, another chop holds.
std::string locked(const std::string& dir) {
  return line("cut file " + dir + "dorvaf01.dvp is locked by another chop of its set; refusing to write the set at "
              "the same time." + kIndent + "try again when the other chop has ended.") +
         kAborted;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ConcurrentChop,
    ::testing::Values(
        ConcurrentCase{"named_file_with_the_same_stem", {"-c2", "-Sdorvaf", "other.bin"}, false, 4, locked("./"), ""},
        ConcurrentCase{"standard_input", {"-c2"}, true, 2, locked("./"), ""},
        ConcurrentCase{"through_another_name_of_the_directory", {"-c2", "-Sdorvaf", "-P{scratch}", "other.bin"},
                       false, 4, locked("{scratch}/"), ""},
        // Another stem, another set: no lock is in the way.
        ConcurrentCase{"another_set_beside_it", {"-c2", "other.bin"}, false, 0, "", "otherb"}),
    CaseName());

// A symbolic link at cut file 1 that leads nowhere cannot be locked without
// making the file it names: the chop makes that file, as it always did, and
// goes on without the lock.
TEST(ChopLock, DanglingLinkAtCutFile1IsWrittenThrough) {
  Scratch dir;
  const std::string data = random_bytes(3000, 31);
  dir.write("input.bin", data);
  ASSERT_EQ(symlink("target.dvp", dir.at("inputb01.dvp").c_str()), 0);
  Result r = run_dorva(dir, {"-c2", "input.bin"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const std::vector<CutFile> want = expected_set(data, slices_of(data.size(), 2), "input.bin");
  EXPECT_TRUE(same_bytes(dir.read("target.dvp"), want[0].bytes()));
  EXPECT_TRUE(same_bytes(dir.read("inputb03.dvp"), want[2].bytes()));
}

// ---------------------------------------------------------------------------
// In device and prompted mode the cut file just written is flushed to its
// medium, with the directory of a new one, before the next disk prompt and
// at the end of the run; a flush that fails fails the run while that disk is
// still in the drive. Normal mode does not flush.

struct FlushCase {
  const char* name;
  std::vector<std::string> args;  // before input.bin; disk/ exists
  std::string fault;              // the path suffix whose fsync fails, or ""
  bool existing;                  // disk/ holds the three cut files already
  int prompts;                    // prompts shown, and answered
  int status;
  std::string err;  // after the prompts
  std::string set;  // where the set lies: "disk/" or ""
};
void PrintTo(const FlushCase& c, std::ostream* os) { *os << c.name; }

class ChopFlush : public ::testing::TestWithParam<FlushCase> {};

TEST_P(ChopFlush, FailsWithTheDiskInTheDrive) {
  const FlushCase& c = GetParam();
  Scratch dir;
  make_dir(dir.at("disk"));
  const std::string data = random_bytes(2500, 23);
  dir.write("input.bin", data);
  if (c.existing) {
    for (int n = 1; n <= 3; ++n) dir.write("disk/" + cut_name("inputb", n), "an older set");
  }
  Command cmd;
  cmd.args = c.args;
  cmd.args.push_back("input.bin");
  cmd.tty = true;
  // Answers for every prompt a whole run would show.
  for (int i = 0; i < 3; ++i) cmd.answers.push_back({kPrompt, "\r"});
  cmd.env = with_faults({"DORVA_FAULT_FSYNC=" + c.fault});
  Result r = run(dir, cmd);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.answered, c.prompts);
  std::string prompts;
  for (int i = 0; i < c.prompts; ++i) prompts += kPrompt;
  EXPECT_EQ(r.err, prompts + c.err);
  EXPECT_TRUE(same_bytes(dir.read("input.bin"), data));
  if (c.status == 0) return;
  // What is left does not stitch as whole.
  Result st = run_dorva(dir, {"-tout.bin", c.set + cut_name("inputb", 1)});
  EXPECT_EQ(st.status, 9);
  EXPECT_TRUE(st.err.ends_with(line("rebuilt file out.bin failed its checks."))) << st.err;
}

const std::string kAbortedFirst = line("error writing chopfile #1") + line("disk/inputb01.dvp: Input/output error") +
                                  line("the set is incomplete: cut file #1 holds only part of the input.") + kAborted;

INSTANTIATE_TEST_SUITE_P(
    Faults, ChopFlush,
    ::testing::Values(
        FlushCase{"prompted_cut_file", {"-c2", "-pdisk"}, "/disk/inputb01.dvp", false, 1, 4, kAbortedFirst, "disk/"},
        FlushCase{"prompted_directory_of_a_new_cut_file", {"-c2", "-pdisk"}, "/disk", false, 1, 4, kAbortedFirst,
                  "disk/"},
        // A cut file that was there already is no new entry of its directory.
        FlushCase{"prompted_over_existing_cut_files", {"-c2", "-pdisk"}, "/disk", true, 3, 0, "", "disk/"},
        FlushCase{"prompted_last_cut_file", {"-c2", "-pdisk"}, "/disk/inputb03.dvp", false, 3, 4,
                  line("error writing chopfile #3") + line("disk/inputb03.dvp: Input/output error") +
                      line("the set is incomplete: cut files #1 to #3 hold only part of the input.") + kAborted,
                  "disk/"},
        FlushCase{"device_file", {"-c2", "-ddisk/inputb01.dvp"}, "/disk/inputb01.dvp", false, 1, 4, kAbortedFirst,
                  "disk/"},
        FlushCase{"normal_mode_does_not_flush", {"-c2"}, "/inputb01.dvp", false, 0, 0, "", ""}),
    CaseName());

// The recovery files of device and prompted mode are written after the last
// cut file, each to a disk of its own, and flushed to it (with its
// directory, when it is new) before the disk may leave the drive: a flush or
// a close that fails fails the run. In device mode every file has the one
// name, and the recovery file is the fourth of the run.
struct RecoveryFlushCase {
  const char* name;
  std::vector<std::string> args;  // before input.bin; disk/ exists
  std::string fault;              // "DORVA_FAULT_...=..."
  std::string file;               // the recovery file as the message names it
};
void PrintTo(const RecoveryFlushCase& c, std::ostream* os) { *os << c.name; }

class RecoveryFileFlush : public ::testing::TestWithParam<RecoveryFlushCase> {};

TEST_P(RecoveryFileFlush, FailsWithTheDiskInTheDrive) {
  const RecoveryFlushCase& c = GetParam();
  Scratch dir;
  make_dir(dir.at("disk"));
  const std::string data = random_bytes(2500, 28);
  dir.write("input.bin", data);
  const std::string recovery_prompt = line("insert next disk for recovery file #1 and press enter.");
  Command cmd;
  cmd.args = c.args;
  cmd.args.push_back("input.bin");
  cmd.tty = true;
  for (int i = 0; i < 3; ++i) cmd.answers.push_back({kPrompt, "\r"});
  cmd.answers.push_back({recovery_prompt, "\r"});
  cmd.env = with_faults({c.fault});
  Result r = run(dir, cmd);
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.answered, 4);
  EXPECT_EQ(r.err, kPrompt + kPrompt + kPrompt + recovery_prompt +
                       line("error writing recovery file " + c.file + ": Input/output error") + kAborted);
  EXPECT_TRUE(same_bytes(dir.read("input.bin"), data));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RecoveryFileFlush,
    ::testing::Values(
        RecoveryFlushCase{"prompted_flush", {"-c2", "-r1", "-pdisk"}, "DORVA_FAULT_FSYNC=/disk/inputb01.dvr",
                          "disk/inputb01.dvr"},
        // The directory is flushed for each new cut file first.
        RecoveryFlushCase{"prompted_flush_of_the_directory", {"-c2", "-r1", "-pdisk"}, "DORVA_FAULT_FSYNC=/disk:4",
                          "disk/inputb01.dvr"},
        RecoveryFlushCase{"prompted_close", {"-c2", "-r1", "-pdisk"}, "DORVA_FAULT_CLOSE=/disk/inputb01.dvr",
                          "disk/inputb01.dvr"},
        RecoveryFlushCase{"device_flush", {"-c2", "-r1", "-ddisk/device"}, "DORVA_FAULT_FSYNC=/disk/device:4",
                          "disk/device"},
        RecoveryFlushCase{"device_close", {"-c2", "-r1", "-ddisk/device"}, "DORVA_FAULT_CLOSE=/disk/device:4",
                          "disk/device"}),
    CaseName());

// ---------------------------------------------------------------------------
// Started with a standard descriptor closed, the program opens /dev/null in
// its place, so that the next file it opens never takes it and messages
// never go into a data file.

struct ClosedCase {
  const char* name;
  std::string redirect;  // shell redirections that close descriptors
};
void PrintTo(const ClosedCase& c, std::ostream* os) { *os << c.name; }

class ClosedDescriptors : public SetOfThree, public ::testing::WithParamInterface<ClosedCase> {};

TEST_P(ClosedDescriptors, StitchWritesOnlyTheData) {
  const ClosedCase& c = GetParam();
  Command cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", "exec \"$0\" -V -tout.bin databi02.dvp " + c.redirect, dorva_binary()};
  Result r = run(dir_, cmd);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(same_bytes(dir_.read("out.bin"), data_));
  for (const auto& [name, bytes] : set_) EXPECT_EQ(dir_.read(name), bytes) << name;
}

INSTANTIATE_TEST_SUITE_P(Faults, ClosedDescriptors,
                         ::testing::Values(ClosedCase{"standard_error", "2>&-"},
                                           ClosedCase{"all_three", "<&- >&- 2>&-"}),
                         CaseName());

TEST(ClosedDescriptors, ChopOfAClosedStandardInputIsEmptyInput) {
  Scratch dir;
  Command cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", "exec \"$0\" -v <&-", dorva_binary()};
  Result r = run(dir, cmd);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, line("opening file: ./dorvaf01.dvp") +
                       line("chopped dorva.fil into 1 cut file, 1024 bytes in all (0 bytes of data)."));
  EXPECT_EQ(dir.files(), std::vector<std::string>{"dorvaf01.dvp"});
  EXPECT_TRUE(same_bytes(dir.read("dorvaf01.dvp"), expected_header(1, 1, 0, 0xFFFF, "dorva.fil")));
}

// ---------------------------------------------------------------------------
// Failures after the chop's data is written and at the end of a stitch,
// made by the fault library: each error is followed by the file it concerns
// and the system's reason.

struct ReasonCase {
  const char* name;
  std::vector<std::string> before;  // a run of dorva without faults first, when not empty
  std::vector<std::string> args;    // run in a directory holding data.bin (2500 bytes)
  std::string fault;                // "DORVA_FAULT_...=..."
  int status;
  std::string err;
  std::vector<std::string> files;  // what the directory holds afterwards
  // data.bin is given on standard input through a pipe, whose length is
  // not known: the only chop that patches the counts.
  bool piped = false;
};
void PrintTo(const ReasonCase& c, std::ostream* os) { *os << c.name; }

class FailureReason : public ::testing::TestWithParam<ReasonCase> {};

TEST_P(FailureReason, NamesTheFileAndTheReason) {
  const ReasonCase& c = GetParam();
  Scratch dir;
  const std::string data = random_bytes(2500, 24);
  dir.write("data.bin", data);
  if (!c.before.empty()) {
    ASSERT_EQ(run_dorva(dir, c.before).status, 0);
  }
  Command cmd;
  cmd.args = c.args;
  if (c.piped) {
    cmd.stdin_data = data;
    cmd.stdin_kind = StdinKind::kPipe;
  }
  cmd.env = with_faults({c.fault});
  Result r = run(dir, cmd);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(dir.files(), c.files);
  EXPECT_TRUE(same_bytes(dir.read("data.bin"), data));
}

const std::vector<std::string> kSetOfThree = {"data.bin", "databi01.dvp", "databi02.dvp", "databi03.dvp"};
const std::vector<std::string> kPipedSetOfThree = {"data.bin", "dorvaf01.dvp", "dorvaf02.dvp", "dorvaf03.dvp"};

INSTANTIATE_TEST_SUITE_P(
    Faults, FailureReason,
    ::testing::Values(
        ReasonCase{"reopening_for_the_count_patch", {}, {"-c2"}, "DORVA_FAULT_REOPEN=/dorvaf02.dvp", 2,
                   line("can't reopen file #2") + line("./dorvaf02.dvp: Input/output error") + kAborted,
                   kPipedSetOfThree, true},
        ReasonCase{"writing_the_count_patch", {}, {"-c2"}, "DORVA_FAULT_PWRITE=/dorvaf01.dvp", 2,
                   line("can't write header for file 1") + line("./dorvaf01.dvp: Input/output error") + kAborted,
                   kPipedSetOfThree, true},
        // Cut file 1 is closed once when it is full, again after its count
        // is patched: a close that reports a lost write fails the chop.
        ReasonCase{"closing_after_the_count_patch", {}, {"-c2"}, "DORVA_FAULT_CLOSE=/dorvaf01.dvp:2", 2,
                   line("can't write header for file 1") + line("./dorvaf01.dvp: Input/output error") + kAborted,
                   kPipedSetOfThree, true},
        // A target that is not a regular file is written directly.
        ReasonCase{"closing_the_target", {"-c2", "data.bin"}, {"-t/dev/null", "databi01.dvp"},
                   "DORVA_FAULT_CLOSE=/dev/null", 8,
                   line("can't close target file /dev/null -- aborting.") + line("/dev/null: Input/output error") +
                       kAborted,
                   kSetOfThree},
        ReasonCase{"reading_a_cut_file", {"-c2", "data.bin"}, {"-tout.bin", "databi01.dvp"},
                   "DORVA_FAULT_READ=/databi02.dvp:1500", 9,
                   std::string("dorva:  error reading file #2") + kIndent + "attempting to continue" + kIndent +
                       "[ this is probably an error ]\n" + line("./databi02.dvp: Input/output error") +
                       "dorva:  file size read does not match header." + kIndent + "[ this is probably an error ]\n" +
                       line("./databi02.dvp: 476 data bytes read, its header declares 1024.") +
                       "dorva:  crc mismatch on file #2" + kIndent + "[ this is probably an error ]\n" +
                       line("rebuilt file out.bin failed its checks."),
                   {"data.bin", "databi01.dvp", "databi02.dvp", "databi03.dvp", "out.bin"}}),
    CaseName());

// ---------------------------------------------------------------------------
// A chop cut short by a signal.

struct SignalCase {
  const char* name;
  int sig;
  size_t fed;    // bytes written into the pipe before the signal
  int complete;  // cut files completed by then (-c2: 1024 data bytes each)
};
void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class InterruptedChop : public ::testing::TestWithParam<SignalCase> {};

// dorva -c2 chops standard input, a pipe that the test feeds. The signal
// comes once the cut file after the completed ones has its fresh header:
// the program then waits for the rest of its next 1024-byte block.
TEST_P(InterruptedChop, LeavesASetThatDoesNotStitchAsWhole) {
  const SignalCase& c = GetParam();
  Scratch dir;
  const std::string data = random_bytes(c.fed, 18);
  char err_path[] = "/tmp/dorva-stderr-XXXXXX";
  const int err_fd = mkstemp(err_path);
  ASSERT_GE(err_fd, 0);
  int feed[2];
  ASSERT_EQ(pipe2(feed, O_CLOEXEC), 0);

  const std::string program = dorva_binary();
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.path().c_str()) != 0) _exit(126);
    setsid();
    dup2(feed[0], 0);
    dup2(err_fd, 1);
    dup2(err_fd, 2);
    execl(program.c_str(), program.c_str(), "-c2", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(feed[0]);
  close(err_fd);
  signal(SIGPIPE, SIG_IGN);
  ASSERT_EQ(write(feed[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));

  const std::string waiting = dir.at(cut_name("dorvaf", c.complete + 1));
  const size_t waiting_size = 1024;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  struct stat st {};
  while ((stat(waiting.c_str(), &st) != 0 || static_cast<size_t>(st.st_size) != waiting_size) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(static_cast<size_t>(st.st_size), waiting_size) << "the chop never began cut file " << c.complete + 1;
  kill(pid, c.sig);
  int status = 0;
  waitpid(pid, &status, 0);
  close(feed[1]);
  const std::string err = read_file(err_path);
  unlink(err_path);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << "status " << status << ": " << err;
  EXPECT_EQ(err, "");

  // The completed cut files are whole, with the placeholder count.
  const std::vector<CutFile> want = expected_set(data, slices_of(data.size(), 2), "dorva.fil", false);
  for (int n = 1; n <= c.complete; ++n) {
    EXPECT_EQ(dir.read(cut_name("dorvaf", n)), want[static_cast<size_t>(n) - 1].bytes()) << "cut file " << n;
  }

  Result r = run_dorva(dir, {"-tout.bin", "dorvaf01.dvp"});
  EXPECT_EQ(r.status, 9);
  EXPECT_TRUE(r.err.ends_with(line("rebuilt file out.bin failed its checks."))) << r.err;
  // What the completed cut files hold comes back, for salvage.
  EXPECT_EQ(dir.read("out.bin"), data.substr(0, static_cast<size_t>(c.complete) * 1024));
}

INSTANTIATE_TEST_SUITE_P(Faults, InterruptedChop,
                         ::testing::Values(SignalCase{"interrupt_inside_cut_file_2", SIGINT, 1524, 1},
                                           SignalCase{"terminate_after_cut_file_1", SIGTERM, 1024, 1},
                                           SignalCase{"hang_up_after_cut_file_2", SIGHUP, 2048, 2},
                                           SignalCase{"kill_inside_cut_file_4", SIGKILL, 3082, 3}),
                         CaseName());

// ---------------------------------------------------------------------------
// Hostile headers. The set databi01.dvp to databi03.dvp of 2500 bytes of
// data.bin (1024, 1024 and 452 data bytes) is made here from the format,
// then one header is changed; cut file 1 is named, in a directory work/ of
// the scratch directory, so that a target outside it would show.

struct HostileCase {
  using Change = std::function<void(HeaderFields&)>;
  HostileCase(const char* name_, int file_, Change change_, int status_, std::vector<std::string> said_,
              std::string target_, std::string target_name_ = "data.bin")
      : name(name_), file(file_), change(std::move(change_)), status(status_), said(std::move(said_)),
        target(std::move(target_)), target_name(std::move(target_name_)) {}

  const char* name;
  int file;  // the cut file whose header is changed; 0 for every one
  Change change;
  int status;
  std::vector<std::string> said;
  // Slices of the data by cut-file number that the target holds, or "-"
  // when no target may exist.
  std::string target;
  std::string target_name;
};
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileHeader : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileHeader, IsToldAndLosesNothing) {
  const HostileCase& c = GetParam();
  Scratch dir;
  const std::string work = dir.at("work");
  make_dir(work);
  const std::string data = random_bytes(2500, 19);
  std::vector<CutFile> set = expected_set(data, slices_of(data.size(), 2), "data.bin");
  ASSERT_EQ(set.size(), 3u);
  for (size_t i = 0; i < set.size(); ++i) {
    if (c.file == 0 || static_cast<size_t>(c.file) == i + 1) c.change(set[i].header);
  }
  std::map<std::string, std::string> written;
  for (size_t i = 0; i < set.size(); ++i) {
    const std::string name = cut_name("databi", static_cast<int>(i) + 1);
    written[name] = set[i].bytes();
    dir.write("work/" + name, written[name]);
  }

  Result r = run_in(dir, work, {"databi01.dvp"});
  EXPECT_EQ(r.status, c.status);
  expect_contains(r.err, c.said);
  if (c.status == 0) {
    EXPECT_EQ(r.err.find("aborted."), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("failed its checks"), std::string::npos) << r.err;
  } else if (c.status == 9) {
    EXPECT_TRUE(r.err.ends_with(line("rebuilt file " + c.target_name + " failed its checks."))) << r.err;
  } else {
    EXPECT_TRUE(r.err.ends_with(kAborted)) << r.err;
  }

  // The cut files are as they were, and nothing else appeared anywhere but
  // the target, in work/.
  std::vector<std::string> entries;
  for (const auto& [name, bytes] : written) {
    EXPECT_EQ(read_file(work + "/" + name), bytes) << name;
    entries.push_back(name);
  }
  if (c.target != "-") {
    std::string want;
    for (char n : c.target) want += data.substr(static_cast<size_t>(n - '1') * 1024, 1024);
    EXPECT_EQ(read_file(work + "/" + c.target_name), want);
    entries.push_back(c.target_name);
  }
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(list_dir(work), entries);
  EXPECT_EQ(dir.files(), std::vector<std::string>{"work"});
}

std::string with_nul(const std::string& before, const std::string& after) { return before + kNul + after; }

// Each row changes one header line; the numbers in the lines of an intact
// header are index 0N, count 03, size 0000001024 (0000000452 for the
// third) and the running CRC.
INSTANTIATE_TEST_SUITE_P(
    ZeroBytes, HostileHeader,
    ::testing::Values(
        // The index reads as 0, which is not the cut file's place.
        HostileCase{"in_the_index_line", 2, [](HeaderFields& h) { h.index = with_nul("0", "2"); }, 9,
                    {line("questionable header index value"),
                     line("./databi02.dvp holds cut file #0, not #2 -- skipping.")},
                    "13"},
        HostileCase{"starting_the_count_line", 2, [](HeaderFields& h) { h.count = with_nul("", "03"); }, 8,
                    {line("invalid header count value, parsing failed"), line("invalid header for file #2")}, "1"},
        HostileCase{"inside_the_size_line", 2, [](HeaderFields& h) { h.size = with_nul("00000", "1024"); }, 9,
                    {line("questionable header size value"), line("crc mismatch on file #2")}, "13"},
        HostileCase{"inside_the_crc_line", 2, [](HeaderFields& h) { h.crc = with_nul("0x", h.crc.substr(2)); },
                    9, {line("crc mismatch on file #2")}, "123"},
        HostileCase{"starting_the_name_line", 2, [](HeaderFields& h) { h.name = with_nul("", h.name); }, 8,
                    {line("invalid filename or crc value in header")}, "1"},
        HostileCase{"in_the_magic", 2, [](HeaderFields& h) { h.magic[4] = '\0'; }, 8,
                    {line("invalid header for file #2")}, "1"},
        // Without the magic the named file holds no header, but it is named
        // like a cut file: it is not chopped over its set.
        HostileCase{"in_the_named_files_magic", 1, [](HeaderFields& h) { h.magic[4] = '\0'; }, 8,
                    {line("databi01.dvp looks like a damaged cut file: it is named like one, but it does not begin "
                          "with a header; nothing was written.")},
                    "-"},
        // With the magic, a named file that does not parse is a damaged cut
        // file.
        HostileCase{"starting_the_named_files_count", 1, [](HeaderFields& h) { h.count = with_nul("", "03"); }, 8,
                    {line("invalid header count value, parsing failed"),
                     line("databi01.dvp is a damaged cut file: its header does not parse; nothing was written.")},
                    "-"}),
    CaseName());

INSTANTIATE_TEST_SUITE_P(
    CarriageReturns, HostileHeader,
    ::testing::Values(
        HostileCase{"after_the_index", 2, [](HeaderFields& h) { h.index += "\r"; }, 8,
                    {line("invalid header index value, parsing failed")}, "1"},
        HostileCase{"after_the_count", 2, [](HeaderFields& h) { h.count += "\r"; }, 8,
                    {line("invalid header count value, parsing failed")}, "1"},
        HostileCase{"after_the_size", 2, [](HeaderFields& h) { h.size += "\r"; }, 8,
                    {line("invalid header size value, parsing failed")}, "1"},
        // The CRC is read as a number, which ends at the carriage return.
        HostileCase{"after_the_crc", 2, [](HeaderFields& h) { h.crc += "\r"; }, 0, {}, "123"},
        HostileCase{"as_every_line_end", 2, [](HeaderFields& h) { h.newline = "\r\n"; h.magic = "#!/bin/sh\r\nexec dorva -v \"$0\" \"$@\"\r\n"; },
                    8, {line("invalid header for file #2")}, "1"},
        // A name is used as it stands, in the current directory.
        HostileCase{"after_the_name", 0, [](HeaderFields& h) { h.name += "\r"; }, 0, {}, "123", "data.bin\r"},
        // In one header only, it makes that cut file a member of another set.
        HostileCase{"after_the_name_of_one_member", 2, [](HeaderFields& h) { h.name += "\r"; }, 9,
                    // The carriage return is shown, not sent to the terminal.
                    {line("./databi02.dvp holds cut file #2 of data.bin\\015, not #2 of data.bin -- skipping.")},
                    "13"}),
    CaseName());

INSTANTIATE_TEST_SUITE_P(
    SignsAndBlanks, HostileHeader,
    ::testing::Values(
        HostileCase{"plus_in_the_index", 2, [](HeaderFields& h) { h.index = "+2"; }, 8,
                    {line("invalid header index value, parsing failed")}, "1"},
        HostileCase{"blank_in_the_index", 2, [](HeaderFields& h) { h.index = " 2"; }, 8,
                    {line("invalid header index value, parsing failed")}, "1"},
        HostileCase{"minus_in_the_count", 2, [](HeaderFields& h) { h.count = "-3"; }, 8,
                    {line("invalid header count value, parsing failed")}, "1"},
        HostileCase{"plus_in_the_size", 2, [](HeaderFields& h) { h.size = "+000001024"; }, 8,
                    {line("invalid header size value, parsing failed")}, "1"},
        HostileCase{"blank_before_the_size", 2, [](HeaderFields& h) { h.size = " 000001024"; }, 8,
                    {line("invalid header size value, parsing failed")}, "1"},
        HostileCase{"blank_after_the_size", 2, [](HeaderFields& h) { h.size = "000001024 "; }, 8,
                    {line("invalid header size value, parsing failed")}, "1"},
        // The CRC line is read as a number: blanks before it and a sign are
        // part of that reading.
        HostileCase{"blank_before_the_crc", 2, [](HeaderFields& h) { h.crc = " " + h.crc; }, 0, {}, "123"},
        HostileCase{"plus_before_the_crc", 2, [](HeaderFields& h) { h.crc = "+" + h.crc; }, 0, {}, "123"},
        HostileCase{"negative_crc", 2, [](HeaderFields& h) { h.crc = "-0x1"; }, 9,
                    {line("crc mismatch on file #2")}, "123"}),
    CaseName());

INSTANTIATE_TEST_SUITE_P(
    LongNumbers, HostileHeader,
    ::testing::Values(
        HostileCase{"twelve_digit_count", 2, [](HeaderFields& h) { h.count = "000000000003"; }, 0,
                    {line("questionable header count value")}, "123"},
        HostileCase{"twelve_digit_index", 2, [](HeaderFields& h) { h.index = "000000000002"; }, 0,
                    {line("questionable header index value")}, "123"},
        HostileCase{"thirteen_digit_count", 2, [](HeaderFields& h) { h.count = "0000000000003"; }, 8,
                    {line("invalid header count value, parsing failed")}, "1"},
        HostileCase{"thirteen_digit_size", 2, [](HeaderFields& h) { h.size = "0000000001024"; }, 8,
                    {line("invalid header size value, parsing failed")}, "1"}),
    CaseName());

INSTANTIATE_TEST_SUITE_P(
    Names, HostileHeader,
    ::testing::Values(
        // 2000 bytes cannot fit: the header runs out before its last lines,
        // and the named file is a damaged cut file, never chopped.
        HostileCase{"of_2000_bytes_in_the_named_file", 1, [](HeaderFields& h) { h.name = std::string(2000, 'n'); }, 8,
                    {line("not enough lines in header, parsing failed"),
                     line("databi01.dvp is a damaged cut file: its header does not parse; nothing was written.")},
                    "-"},
        HostileCase{"of_2000_bytes_in_a_member", 2, [](HeaderFields& h) { h.name = std::string(2000, 'n'); }, 8,
                    {line("not enough lines in header, parsing failed"), line("invalid header for file #2")}, "1"}),
    CaseName());

// ---------------------------------------------------------------------------
// Memory check of a round trip under valgrind, on the program as built (not
// in the sanitizer build, which valgrind cannot run).

TEST(Valgrind, RoundTripHasNoMemoryErrors) {
#ifdef DORVA_SANITIZED
  GTEST_SKIP() << "valgrind cannot run a program built with AddressSanitizer";
#endif
  const std::string valgrind = find_program("valgrind");
  if (valgrind.empty()) GTEST_SKIP() << "valgrind is not installed";

  Scratch dir;
  const std::string data = random_bytes(5 * 1024 + 123, 21);
  dir.write("data.bin", data);
  auto memcheck = [&](Command cmd) {
    std::vector<std::string> args = {"--quiet", "--error-exitcode=99", "--leak-check=full", dorva_binary()};
    args.insert(args.end(), cmd.args.begin(), cmd.args.end());
    cmd.args = args;
    cmd.program = valgrind;
    cmd.timeout_seconds = 120;
    Result r = run(dir, cmd);
    // With --quiet, valgrind prints nothing but its reports, each line
    // behind "==PID==".
    EXPECT_EQ(r.err.find("=="), std::string::npos) << r.err;
    return r;
  };
  auto dorva = [](std::vector<std::string> args, std::string stdin_data = "") {
    Command cmd;
    cmd.args = std::move(args);
    cmd.stdin_data = std::move(stdin_data);
    return cmd;
  };

  // Chop a named file, with the count patch.
  Result r = memcheck(dorva({"-c2", "data.bin"}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // Chop standard input from a pipe, in prompted mode on a terminal.
  Command prompted = dorva({"-c3", "-p", "-Spiped"}, data);
  prompted.stdin_kind = StdinKind::kPipe;
  prompted.tty = true;
  for (int i = 0; i < 3; ++i) prompted.answers.push_back({kPrompt, "\r"});
  r = memcheck(prompted);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.answered, 3);
  // Stitch both sets, with debug output for every message.
  r = memcheck(dorva({"-V", "-tcopy.bin", "databi03.dvp"}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(dir.read("copy.bin"), data);
  r = memcheck(dorva({"-tpiped.bin", "pipeda02.dvp"}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(dir.read("piped.bin"), data);
  // A damaged set, and a command line that is refused.
  ASSERT_EQ(unlink(dir.at("databi02.dvp").c_str()), 0);
  r = memcheck(dorva({"-tdamaged.bin", "databi01.dvp"}));
  EXPECT_EQ(r.status, 9);
  r = memcheck(dorva({"-c0", "data.bin"}));
  EXPECT_EQ(r.status, 1);
}

}  // namespace
}  // namespace dorva_test
