// What a stitch does with the file it rebuilds: an existing target is
// replaced only by a rebuild that passed every check, and kept as it was
// otherwise, through failed checks, aborts and signals; a new one keeps what
// was rebuilt; links, permissions and files that are not regular files.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "stitch_support.h"

namespace dorva_test {
namespace {

const std::string kTarget = "Sample.Data";
const std::string kOld = "what the user had before the stitch\n";

// A set of three cut files of 300 data bytes each, sample01.dvp to
// sample03.dvp, recording Sample.Data.
std::vector<CutFile> make_set(const Scratch& dir, const std::string& data) {
  auto set = expected_set(data, {300, 300, 300}, kTarget);
  write_set(dir, set);
  return set;
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The names in `dir` other than the cut files and the `known` ones: what a
// run left behind.
std::vector<std::string> others(const Scratch& dir, const std::vector<std::string>& known = {}) {
  std::vector<std::string> left;
  for (const std::string& name : dir.files()) {
    if (name.ends_with(".dvp") || name.ends_with(".DVP")) continue;
    if (std::find(known.begin(), known.end(), name) == known.end()) left.push_back(name);
  }
  return left;
}

// ---------------------------------------------------------------------------
// A run that fails leaves an existing target byte for byte as it was, with
// no temporary file beside it, with -f or without; a good one replaces it
// with -f, keeping its mode, and without -f leaves it too.

struct ExistingCase {
  const char* name;
  std::function<void(const Scratch&)> damage;  // applied to the written set
  std::string named;                           // the cut file named
  int status;                                  // with -f
  std::string err;                             // with -f
};

void PrintTo(const ExistingCase& c, std::ostream* os) { *os << c.name; }

class ExistingTarget : public ::testing::TestWithParam<ExistingCase> {};

TEST_P(ExistingTarget, IsReplacedOnlyByAGoodRebuildWithForce) {
  const ExistingCase& c = GetParam();
  for (bool force : {true, false}) {
    SCOPED_TRACE(force ? "with -f" : "without -f");
    Scratch dir;
    const std::string data = random_bytes(900, 201);
    make_set(dir, data);
    c.damage(dir);
    dir.write(kTarget, kOld);
    ASSERT_EQ(chmod(dir.at(kTarget).c_str(), 0640), 0);
    const auto set = dir.contents();

    Result r = run_dorva(dir, force ? std::vector<std::string>{"-f", c.named} : std::vector<std::string>{c.named});
    const bool replaced = c.status == 0 && force;
    EXPECT_EQ(r.status, c.status != 0 || force ? c.status : 8);
    EXPECT_EQ(r.err, c.status != 0 || force ? c.err : c.err + not_replaced(kTarget) + kAborted);
    EXPECT_TRUE(dir.read(kTarget) == (replaced ? data : kOld)) << "target of " << dir.read(kTarget).size();
    EXPECT_EQ(mode_of(dir.at(kTarget)), 0640u);
    EXPECT_EQ(others(dir), std::vector<std::string>{kTarget});
    auto after = dir.contents();
    after.erase(kTarget);
    auto members = set;
    members.erase(kTarget);
    EXPECT_TRUE(after == members) << "a member of the set changed";
  }
}

void remove_file(const Scratch& dir, const std::string& name) { ASSERT_EQ(unlink(dir.at(name).c_str()), 0); }

const auto kIntact = [](const Scratch&) {};

INSTANTIATE_TEST_SUITE_P(
    Cases, ExistingTarget,
    ::testing::Values(
        ExistingCase{"good_rebuild", kIntact, "sample02.dvp", 0, ""},
        ExistingCase{"missing_first_cut_file", [](const Scratch& d) { remove_file(d, "sample01.dvp"); },
                     "sample02.dvp", 9, skipped(1) + failed_checks_kept(kTarget)},
        ExistingCase{"missing_last_cut_file", [](const Scratch& d) { remove_file(d, "sample03.dvp"); },
                     "sample02.dvp", 9, skipped(3) + failed_checks_kept(kTarget)},
        ExistingCase{"flipped_data_byte",
                     [](const Scratch& d) {
                       std::string b = d.read("sample02.dvp");
                       b[1024 + 7] ^= 0x10;
                       d.write("sample02.dvp", b);
                     },
                     "sample01.dvp", 9, crc_mismatch(2) + failed_checks_kept(kTarget)},
        ExistingCase{"bad_header_in_cut_file_1",
                     [](const Scratch& d) {
                       std::string b = d.read("sample01.dvp");
                       b[3] = '?';
                       d.write("sample01.dvp", b);
                     },
                     "sample02.dvp", 8,
                     std::string("dorva:  invalid header for file #1") + kIndent + " -- aborting.\n" +
                         target_kept(kTarget) + kAborted},
        ExistingCase{"count_00_in_the_named_file",
                     [](const Scratch& d) {
                       std::string b = d.read("sample01.dvp");
                       b.replace(37, 2, "00");
                       d.write("sample01.dvp", b);
                     },
                     "sample01.dvp", 9,
                     line("the header of sample01.dvp records the count 0, which no set has.") +
                         "        [ this is probably an error ]\n" + failed_checks_kept(kTarget)},
        ExistingCase{"member_of_another_set",
                     [](const Scratch& d) {
                       d.write("sample02.dvp", expected_set(random_bytes(600, 202), {300, 300}, "Other.Data")[1].bytes());
                     },
                     "sample01.dvp", 9,
                     line("./sample02.dvp holds cut file #2 of Other.Data, not #2 of Sample.Data -- skipping.") +
                         failed_checks_kept(kTarget)},
        // Before the members were looked for as the named file writes its
        // name, such a set was not found and the target was emptied.
        ExistingCase{"set_in_upper_case",
                     [](const Scratch& d) {
                       for (int n = 1; n <= 3; ++n) {
                         const std::string lower = cut_name("sample", n);
                         const std::string upper = "SAMPLE" + lower.substr(6, 2) + ".DVP";
                         ASSERT_EQ(rename(d.at(lower).c_str(), d.at(upper).c_str()), 0);
                       }
                     },
                     "SAMPLE02.DVP", 0, ""}),
    [](const ::testing::TestParamInfo<ExistingCase>& row) { return std::string(row.param.name); });

// Without an existing file, what was rebuilt is kept for salvage, whatever
// went wrong, and no temporary file is left either.
TEST(NewTarget, KeepsWhatWasRebuiltAfterAnAbort) {
  Scratch dir;
  const std::string data = random_bytes(900, 203);
  make_set(dir, data);
  std::string b = dir.read("sample03.dvp");
  b[0] = '!';
  dir.write("sample03.dvp", b);
  Result r = run_dorva(dir, {"sample01.dvp"});
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.err, std::string("dorva:  invalid header for file #3") + kIndent + " -- aborting.\n" + kAborted);
  EXPECT_TRUE(dir.read(kTarget) == data.substr(0, 600));
  EXPECT_EQ(others(dir), std::vector<std::string>{kTarget});
}

// A new target gets the permission bits that creating it gives, as it did
// when it was created directly.
TEST(NewTarget, GetsTheModeTheUmaskGives) {
  for (const char* mask : {"022", "027", "077"}) {
    SCOPED_TRACE(mask);
    Scratch dir;
    make_set(dir, random_bytes(900, 204));
    Command cmd;
    cmd.program = "/bin/sh";
    cmd.args = {"-c", std::string("umask ") + mask + "; exec \"$0\" sample01.dvp", dorva_binary()};
    Result r = run(dir, cmd);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(mode_of(dir.at(kTarget)), 0666u & ~static_cast<mode_t>(std::stoul(mask, nullptr, 8)));
  }
}

TEST(ExistingTargetMode, EveryPermissionBitIsKept) {
  for (mode_t mode : {0600u, 0644u, 0664u, 0755u, 0700u}) {
    SCOPED_TRACE(mode);
    Scratch dir;
    const std::string data = random_bytes(900, 205);
    make_set(dir, data);
    dir.write(kTarget, kOld);
    ASSERT_EQ(chmod(dir.at(kTarget).c_str(), mode), 0);
    Result r = run_dorva(dir, {"-f", "sample01.dvp"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(dir.read(kTarget) == data);
    EXPECT_EQ(mode_of(dir.at(kTarget)), mode);
  }
}

// A file that may not be written is not replaced behind its owner's back,
// although its directory would let a new file take its name. Root may write
// any file, so as root the program runs as an unprivileged user, from a copy
// that user can reach.
TEST(ExistingTargetMode, ReadOnlyFileIsNotReplaced) {
  Scratch dir;
  Scratch tools;
  make_set(dir, random_bytes(900, 206));
  dir.write(kTarget, kOld);
  ASSERT_EQ(chmod(dir.at(kTarget).c_str(), 0444), 0);
  Command cmd;
  cmd.args = {"sample01.dvp"};
  if (geteuid() == 0) {
    const std::string setpriv = "/usr/bin/setpriv";
    if (access(setpriv.c_str(), X_OK) != 0) GTEST_SKIP() << "running as root, and setpriv is not installed";
    tools.write("dorva", read_file(dorva_binary()));
    ASSERT_EQ(chmod(tools.at("dorva").c_str(), 0755), 0);
    ASSERT_EQ(chmod(tools.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    cmd.program = setpriv;
    cmd.args = {"--reuid=65534", "--regid=65534", "--clear-groups", tools.at("dorva"), "sample01.dvp"};
  }
  Result r = run(dir, cmd);
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.err, line("can't open target file " + kTarget) + line(kTarget + ": Permission denied") + kAborted);
  EXPECT_TRUE(dir.read(kTarget) == kOld);
  EXPECT_EQ(others(dir), std::vector<std::string>{kTarget});
}

// ---------------------------------------------------------------------------
// A symbolic link stays a link: the file it points to gets the data, and
// the temporary file is made beside that file.

struct LinkCase {
  const char* name;
  std::string link_to;  // what the link "out.link" holds
  std::string real;     // the file that gets the data, relative to scratch
  bool existed;
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class TargetLink : public ::testing::TestWithParam<LinkCase> {};

TEST_P(TargetLink, StaysALink) {
  const LinkCase& c = GetParam();
  Scratch dir;
  const std::string data = random_bytes(900, 207);
  make_set(dir, data);
  make_dirs(dir, "sub");
  if (c.existed) dir.write(c.real, kOld);
  // An empty `link_to` stands for the absolute path of sub/real.bin.
  const std::string to = c.link_to.empty() ? dir.at("sub/real.bin") : c.link_to;
  ASSERT_EQ(symlink(to.c_str(), dir.at("out.link").c_str()), 0);
  std::vector<std::string> links = {"out.link"};
  if (c.link_to == "hop") {
    ASSERT_EQ(symlink("sub/real.bin", dir.at("hop").c_str()), 0);
    links.insert(links.begin(), "hop");
  }

  for (bool damaged : {true, false}) {
    SCOPED_TRACE(damaged ? "damaged set" : "whole set");
    if (damaged) {
      ASSERT_EQ(rename(dir.at("sample02.dvp").c_str(), dir.at("aside").c_str()), 0);
    }
    Result r = run_dorva(dir, {"-f", "-tout.link", "sample01.dvp"});
    if (damaged) {
      ASSERT_EQ(rename(dir.at("aside").c_str(), dir.at("sample02.dvp").c_str()), 0);
    }
    EXPECT_EQ(r.status, damaged ? 9 : 0) << r.err;
    struct stat st {};
    ASSERT_EQ(lstat(dir.at("out.link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";
    if (damaged && c.existed) {
      EXPECT_TRUE(dir.read(c.real) == kOld);
    } else if (damaged) {
      EXPECT_TRUE(dir.read(c.real) == data.substr(0, 300) + data.substr(600));
    } else {
      EXPECT_TRUE(dir.read(c.real) == data);
    }
    EXPECT_EQ(list_dir(dir.at("sub")), std::vector<std::string>{"real.bin"});
    EXPECT_EQ(others(dir, {"sub"}), links);
  }
}

INSTANTIATE_TEST_SUITE_P(Links, TargetLink,
                         ::testing::Values(LinkCase{"to_an_existing_file", "sub/real.bin", "sub/real.bin", true},
                                           LinkCase{"absolute", "", "sub/real.bin", true},
                                           LinkCase{"through_another_link", "hop", "sub/real.bin", true},
                                           LinkCase{"dangling", "sub/real.bin", "sub/real.bin", false}),
                         [](const ::testing::TestParamInfo<LinkCase>& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------
// What is not a regular file is written as it stands.

TEST(SpecialTarget, DevNullStillVerifies) {
  Scratch dir;
  make_set(dir, random_bytes(900, 208));
  Result whole = run_dorva(dir, {"-t/dev/null", "sample02.dvp"});
  EXPECT_EQ(whole.status, 0);
  EXPECT_EQ(whole.err, "");
  std::string b = dir.read("sample03.dvp");
  b[1024 + 5] ^= 1;
  dir.write("sample03.dvp", b);
  Result damaged = run_dorva(dir, {"-t/dev/null", "sample02.dvp"});
  EXPECT_EQ(damaged.status, 9);
  EXPECT_EQ(damaged.err, crc_mismatch(3) + failed_checks("/dev/null"));
  struct stat st {};
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(others(dir), std::vector<std::string>{});
}

TEST(SpecialTarget, StandardOutputGetsTheData) {
  Scratch dir;
  const std::string data = random_bytes(900, 209);
  make_set(dir, data);
  Result r = run_dorva(dir, {"-t/dev/stdout", "sample01.dvp"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out == data);
  EXPECT_EQ(others(dir), std::vector<std::string>{});
}

TEST(SpecialTarget, FifoIsWrittenAsItStands) {
  Scratch dir;
  const std::string data = random_bytes(900, 210);
  make_set(dir, data);
  ASSERT_EQ(mkfifo(dir.at("out.fifo").c_str(), 0644), 0);
  std::string got;
  std::thread reader([&] {
    int fd = ::open(dir.at("out.fifo").c_str(), O_RDONLY | O_CLOEXEC);
    char buf[4096];
    for (ssize_t n; fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    if (fd >= 0) ::close(fd);
  });
  Result r = run_dorva(dir, {"-tout.fifo", "sample01.dvp"});
  reader.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(got == data);
  struct stat st {};
  ASSERT_EQ(lstat(dir.at("out.fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(others(dir), std::vector<std::string>{"out.fifo"});
}

// ---------------------------------------------------------------------------
// Signals. The run is started by a shell that writes its process id into
// another directory and then becomes dorva, so that a test can signal it.

Command signalled(const Scratch& aside, std::vector<std::string> args) {
  Command cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", "echo $$ > \"$1\"; shift; exec \"$0\" \"$@\"", dorva_binary(), aside.at("pid")};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.tty = true;
  return cmd;
}

pid_t pid_in(const Scratch& aside) { return static_cast<pid_t>(std::stol(read_file(aside.at("pid")))); }

struct SignalCase {
  const char* name;
  int sig;
  bool existed;  // a target of that name exists before the run
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

std::vector<SignalCase> signal_cases() {
  std::vector<SignalCase> cases;
  for (auto [name, sig] : {std::pair{"interrupt", SIGINT}, {"terminate", SIGTERM}, {"hang_up", SIGHUP}}) {
    cases.push_back({name, sig, true});
    cases.push_back({name, sig, false});
  }
  return cases;
}

std::string signal_case_name(const ::testing::TestParamInfo<SignalCase>& row) {
  return std::string(row.param.name) + (row.param.existed ? "_existing_target" : "_new_target");
}

void expect_target_as_before(const Scratch& dir, bool existed, const std::vector<std::string>& known = {}) {
  if (existed) {
    EXPECT_TRUE(dir.read(kTarget) == kOld);
    EXPECT_EQ(others(dir, known), std::vector<std::string>{kTarget});
  } else {
    EXPECT_EQ(others(dir, known), std::vector<std::string>{});
  }
}

class SignalAtThePrompt : public ::testing::TestWithParam<SignalCase> {};

// Prompted mode: cut file 1 has been copied into the temporary file when the
// second disk prompt is answered with the signal (Ctrl-C typed at the
// terminal, or a kill). The prompt puts the terminal back and hands the
// signal on; the stitch removes its file.
TEST_P(SignalAtThePrompt, RemovesTheTemporaryFileAndKeepsTheTarget) {
  const SignalCase& c = GetParam();
  Scratch dir;
  Scratch aside;
  make_set(dir, random_bytes(900, 211));
  if (c.existed) dir.write(kTarget, kOld);
  Command cmd = signalled(aside, {"-p", "sample01.dvp"});
  cmd.answers = {{kPrompt, "\r"}};
  if (c.sig == SIGINT) {
    cmd.answers.push_back({kPrompt, "\x03"});
  } else {
    cmd.answers.push_back({kPrompt, ""});
    cmd.before_answers = {nullptr, [&] { kill(pid_in(aside), c.sig); }};
  }
  Result r = run(dir, cmd);
  EXPECT_EQ(r.signal, c.sig) << r.err;
  EXPECT_EQ(r.err, kPrompt + kPrompt);
  EXPECT_TRUE(r.tty_restored);
  expect_target_as_before(dir, c.existed);
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalAtThePrompt, ::testing::ValuesIn(signal_cases()), signal_case_name);

// The terminal hangs up at the second prompt. The hang-up may end the
// waiting read before its signal comes, so the run ends either by the
// signal or by the end of console input (status 8); on both roads an
// existing target stays as it was and no temporary file is left.
TEST(HangUpAtThePrompt, LeavesAnExistingTarget) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    Scratch dir;
    make_set(dir, random_bytes(900, 213));
    dir.write(kTarget, kOld);
    Command cmd = prompted({"-p", "sample01.dvp"}, 1);
    Result r = run(dir, cmd);
    EXPECT_TRUE(r.signal == SIGHUP || r.status == 8) << "signal " << r.signal << ", status " << r.status;
    EXPECT_TRUE(r.err.starts_with(kPrompt + kPrompt)) << r.err;
    expect_target_as_before(dir, true);
  }
}

// SIGKILL cannot be caught: the temporary file stays, under a name that says
// what it is, ".NAME.dorva-" and six characters, beside the target (or
// ".dorva-" and six when the target's name is too long for that). It holds
// what was copied so far, and the existing target is as it was.
TEST(KilledAtThePrompt, LeavesANamedTemporaryFile) {
  const std::string long_name = std::string(250, 'L');
  for (const std::string& target : {kTarget, long_name}) {
    SCOPED_TRACE(target.size());
    Scratch dir;
    Scratch aside;
    const std::string data = random_bytes(900, 214);
    make_set(dir, data);
    dir.write(target, kOld);
    Command cmd = signalled(aside, {"-p", "-f", "-t" + target, "sample01.dvp"});
    cmd.answers = {{kPrompt, "\r"}, {kPrompt, ""}};
    cmd.before_answers = {nullptr, [&] { kill(pid_in(aside), SIGKILL); }};
    Result r = run(dir, cmd);
    EXPECT_EQ(r.signal, SIGKILL) << r.err;
    EXPECT_TRUE(dir.read(target) == kOld);
    const std::vector<std::string> left = others(dir, {target});
    ASSERT_EQ(left.size(), 1u);
    const std::string prefix = target.size() > 241 ? ".dorva-" : "." + target + ".dorva-";
    EXPECT_TRUE(left[0].starts_with(prefix)) << left[0];
    EXPECT_EQ(left[0].size(), prefix.size() + 6) << left[0];
    EXPECT_EQ(left[0].find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
                                        prefix.size()),
              std::string::npos)
        << left[0];
    EXPECT_TRUE(dir.read(left[0]) == data.substr(0, 300));
  }
}

class SignalWhileCopying : public ::testing::TestWithParam<SignalCase> {};

// Device mode on a FIFO: the stitch has opened the drive, read the header of
// cut file 1 and part of its data, and waits for the rest when the signal
// comes. No prompt is waiting; the stitch's own handler acts alone.
TEST_P(SignalWhileCopying, RemovesTheTemporaryFileAndKeepsTheTarget) {
  const SignalCase& c = GetParam();
  Scratch dir;
  Scratch aside;
  const auto set = make_set(dir, random_bytes(900, 212));
  if (c.existed) dir.write(kTarget, kOld);
  ASSERT_EQ(mkfifo(dir.at("drive").c_str(), 0644), 0);
  std::atomic<bool> sent{false};
  std::thread feeder([&] {
    // Waits (without blocking for good) until the program opens the drive.
    int fd = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (fd < 0 && std::chrono::steady_clock::now() < deadline) {
      fd = ::open(dir.at("drive").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (fd < 0) return;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const std::string part = set[0].bytes().substr(0, 1024 + 100);
    if (::write(fd, part.data(), part.size()) == static_cast<ssize_t>(part.size())) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      kill(pid_in(aside), c.sig);
      sent = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::close(fd);
  });
  Command cmd = signalled(aside, {"-ddrive", "sample01.dvp"});
  cmd.answers = {{kPrompt, "\r"}};
  cmd.timeout_seconds = 30;
  Result r = run(dir, cmd);
  feeder.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(r.signal, c.sig) << r.err;
  expect_target_as_before(dir, c.existed, {"drive"});
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalWhileCopying, ::testing::ValuesIn(signal_cases()), signal_case_name);

}  // namespace
}  // namespace dorva_test
