// A stitch whose target exists: a file that already holds the rebuild is
// left as it is; one that holds other bytes is replaced only with -f or a
// yes at the terminal, after the rebuild is on the disk; and a replaced
// file stays the same file to everything else (owner, group, mode,
// extended attributes and ACLs, other hard links). What cannot be done is
// found before any data is copied.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <functional>
#include <tuple>

#include "stitch_support.h"

extern char** environ;

namespace dorva_test {
namespace {

const std::string kTarget = "Sample.Data";
const std::string kOld = "what the user had before the stitch\n";

// Three cut files of 300 data bytes each, sample01.dvp to sample03.dvp,
// recording Sample.Data.
void make_set(const Scratch& dir, const std::string& data) {
  write_set(dir, expected_set(data, {300, 300, 300}, kTarget));
}

struct stat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

// The names in `dir` other than the cut files: what a run left.
std::vector<std::string> others(const Scratch& dir) {
  std::vector<std::string> left;
  for (const std::string& name : dir.files()) {
    if (!name.ends_with(".dvp")) left.push_back(name);
  }
  return left;
}

// The cut files in `dir` with their bytes.
std::map<std::string, std::string> members(const Scratch& dir) {
  auto files = dir.contents();
  std::erase_if(files, [](const auto& entry) { return !entry.first.ends_with(".dvp"); });
  return files;
}

std::string find_program(const std::string& name) {
  for (const char* d : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"}) {
    if (access((d + name).c_str(), X_OK) == 0) return d + name;
  }
  return "";
}

// The environment with the fault library preloaded and `faults` set.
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

// ---------------------------------------------------------------------------
// A target that already holds the rebuilt bytes is not touched: stitching
// beside the original checks the set (as `sh x01.dvp` does).

TEST(IdenticalTarget, IsLeftAsItIsAndTheRunSucceeds) {
  Scratch dir;
  const std::string data = random_bytes(900, 301);
  make_set(dir, data);
  dir.write(kTarget, data);
  ASSERT_EQ(chmod(dir.at(kTarget).c_str(), 0600), 0);
  // An old time stamp, which a rewrite would change.
  const struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, dir.at(kTarget).c_str(), old_times, 0), 0);
  const struct stat before = stat_of(dir.at(kTarget));

  Result plain = run_dorva(dir, {"sample02.dvp"});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.err, "");
  Result verbose = run_dorva(dir, {"-v", "-f", "sample02.dvp"});
  EXPECT_EQ(verbose.status, 0);
  EXPECT_TRUE(verbose.err.ends_with(stitch_summary(3, 900, kTarget) +
                                    line(kTarget + " already holds the rebuilt bytes; it is left as it is.")))
      << verbose.err;
  // Run as a script, from the directory of the set.
  Command script;
  script.program = "/bin/sh";
  script.args = {"sample01.dvp"};
  const std::string bin = dorva_binary().substr(0, dorva_binary().rfind('/'));
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("PATH=")) script.env.push_back(*e);
  }
  script.env.push_back("PATH=" + bin + ":/usr/bin:/bin");
  Result sh = run(dir, script);
  EXPECT_EQ(sh.status, 0) << sh.err;

  const struct stat after = stat_of(dir.at(kTarget));
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_TRUE(dir.read(kTarget) == data);
  EXPECT_EQ(others(dir), std::vector<std::string>{kTarget});
}

// ---------------------------------------------------------------------------
// A target that holds other bytes: not replaced without -f, unless the user
// answers yes to the question at the terminal; the question is asked only
// when standard error is a terminal, and its default is no.

struct DifferentCase {
  const char* name;
  std::vector<std::string> options;
  bool tty;            // a controlling terminal
  bool stderr_to_tty;  // standard error on it
  std::vector<std::pair<std::string, std::string>> answers;
  // The signal that may end the run at the question: SIGHUP when the
  // terminal hangs up there (or the read ends first: status 8), SIGINT for
  // Ctrl-C; 0 for none.
  int signal;
  bool replaced;
  std::string said;    // on standard error, or on the terminal after the question
};

void PrintTo(const DifferentCase& c, std::ostream* os) { *os << c.name; }

class DifferentTarget : public ::testing::TestWithParam<DifferentCase> {};

const std::string kQuestion = kTarget + " exists and holds other bytes than the rebuild; replace it? (y/N)";

TEST_P(DifferentTarget, IsReplacedOnlyWhenAskedFor) {
  const DifferentCase& c = GetParam();
  Scratch dir;
  const std::string data = random_bytes(900, 302);
  make_set(dir, data);
  dir.write(kTarget, kOld);
  const auto set = members(dir);

  Command cmd;
  cmd.args = c.options;
  cmd.args.push_back("sample01.dvp");
  cmd.tty = c.tty;
  cmd.stderr_to_tty = c.stderr_to_tty;
  cmd.answers = c.answers;
  cmd.hang_up_after_answers = c.signal == SIGHUP;
  Result r = run(dir, cmd);
  if (c.signal == SIGHUP) {
    // The hang-up may end the read before its signal comes.
    EXPECT_TRUE(r.signal == SIGHUP || r.status == 8) << "signal " << r.signal << ", status " << r.status;
  } else if (c.signal != 0) {
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_TRUE(r.tty_restored);
  } else {
    EXPECT_EQ(r.status, c.replaced ? 0 : 8);
  }
  EXPECT_EQ(r.answered, static_cast<int>(c.answers.size()));
  if (c.stderr_to_tty) {
    EXPECT_EQ(r.err, "");
    const bool asked = r.tty.find(kQuestion) != std::string::npos;
    EXPECT_EQ(asked, !c.answers.empty() || c.signal != 0) << r.tty;
    if (!c.said.empty()) {
      EXPECT_NE(r.tty.find(c.said), std::string::npos) << r.tty;
    }
  } else {
    EXPECT_EQ(r.err, c.said);
    EXPECT_EQ(r.tty.find("replace it?"), std::string::npos) << r.tty;
  }
  EXPECT_TRUE(dir.read(kTarget) == (c.replaced ? data : kOld));
  EXPECT_EQ(others(dir), std::vector<std::string>{kTarget});
  EXPECT_TRUE(members(dir) == set);
}

std::string tty_line(const std::string& text) { return "dorva:  " + text + "\r\n"; }

INSTANTIATE_TEST_SUITE_P(
    Answers, DifferentTarget,
    ::testing::Values(
        DifferentCase{"no_terminal", {}, false, false, {}, 0, false, not_replaced(kTarget) + kAborted},
        DifferentCase{"standard_error_not_a_terminal", {}, true, false, {}, 0, false,
                      not_replaced(kTarget) + kAborted},
        DifferentCase{"force", {"-f"}, false, false, {}, 0, true, ""},
        DifferentCase{"force_on_a_terminal", {"-f"}, true, true, {}, 0, true, ""},
        DifferentCase{"yes", {}, true, true, {{kQuestion, "y\r"}}, 0, true, ""},
        DifferentCase{"yes_in_words", {}, true, true, {{kQuestion, "  Yes\r"}}, 0, true, ""},
        DifferentCase{"no", {}, true, true, {{kQuestion, "n\r"}}, 0, false, tty_line(kTarget + " is left as it was.")},
        DifferentCase{"enter_alone", {}, true, true, {{kQuestion, "\r"}}, 0, false,
                      tty_line(kTarget + " is left as it was.")},
        DifferentCase{"anything_else", {}, true, true, {{kQuestion, "ok\r"}}, 0, false,
                      tty_line(kTarget + " is left as it was.")},
        DifferentCase{"hang_up", {}, true, true, {}, SIGHUP, false, ""},
        DifferentCase{"interrupt", {}, true, true, {{kQuestion, "\x03"}}, SIGINT, false, ""}),
    [](const ::testing::TestParamInfo<DifferentCase>& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------
// In device and prompted mode, where the set leaves with its disks, the
// rebuild reaches the disk before it takes the place of a file: a flush that
// fails leaves the file as it was. In normal mode the set stays to rebuild
// from, and the rebuild goes in place without a flush. The fault is aimed at
// the temporary file, whose name is not known beforehand.

struct FlushCase {
  const char* name;
  std::vector<std::string> args;  // before sample01.dvp
  bool linked;                    // the target has another hard link
  bool flushed;                   // the fault fails the run
};
void PrintTo(const FlushCase& c, std::ostream* os) { *os << c.name; }

class FlushBeforeReplacing : public ::testing::TestWithParam<FlushCase> {};

TEST_P(FlushBeforeReplacing, OnlyWhereTheSetLeaves) {
  const FlushCase& c = GetParam();
  Scratch dir;
  const std::string data = random_bytes(900, 303);
  make_set(dir, data);
  dir.write(kTarget, kOld);
  if (c.linked) {
    ASSERT_EQ(link(dir.at(kTarget).c_str(), dir.at("other.name").c_str()), 0);
  }
  const auto set = members(dir);
  Command cmd;
  cmd.args = c.args;
  cmd.args.push_back("sample01.dvp");
  cmd.tty = true;
  for (int i = 0; i < 4; ++i) cmd.answers.push_back({kPrompt, "\r"});
  cmd.env = with_faults({"DORVA_FAULT_FSYNC=/." + kTarget + ".dorva-??????"});
  Result r = run(dir, cmd);
  const std::string& want = c.flushed ? kOld : data;
  EXPECT_EQ(r.status, c.flushed ? 8 : 0) << r.err;
  if (c.flushed) {
    EXPECT_TRUE(r.err.ends_with(line("can't close target file " + kTarget + " -- aborting.") +
                                line(kTarget + ": Input/output error") + kAborted))
        << r.err;
  } else {
    EXPECT_EQ(r.err, "");
  }
  EXPECT_TRUE(dir.read(kTarget) == want);
  if (c.linked) {
    EXPECT_TRUE(dir.read("other.name") == want);
  }
  const std::vector<std::string> names =
      c.linked ? std::vector<std::string>{kTarget, "other.name"} : std::vector<std::string>{kTarget};
  EXPECT_EQ(others(dir), names);
  EXPECT_TRUE(members(dir) == set);
  // A new target is not flushed in any mode: the same fault does not touch it.
  std::remove(dir.at(kTarget).c_str());
  std::remove(dir.at("other.name").c_str());
  Result fresh = run(dir, cmd);
  EXPECT_EQ(fresh.status, 0) << fresh.err;
  EXPECT_TRUE(dir.read(kTarget) == data);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, FlushBeforeReplacing,
    ::testing::Values(FlushCase{"normal_mode", {"-f"}, false, false},
                      FlushCase{"normal_mode_with_another_hard_link", {"-f"}, true, false},
                      FlushCase{"prompted_mode", {"-f", "-p"}, false, true},
                      FlushCase{"prompted_mode_with_another_hard_link", {"-f", "-p"}, true, true}),
    [](const ::testing::TestParamInfo<FlushCase>& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------
// A replaced file keeps what it is to everything else.

TEST(ReplacedTarget, KeepsOwnerGroupAndMode) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  for (mode_t mode : {0640u, 04755u, 02750u, 0604u}) {
    SCOPED_TRACE(mode);
    Scratch dir;
    const std::string data = random_bytes(900, 304);
    make_set(dir, data);
    dir.write(kTarget, kOld);
    ASSERT_EQ(chown(dir.at(kTarget).c_str(), 4321, 8765), 0);
    ASSERT_EQ(chmod(dir.at(kTarget).c_str(), mode), 0);
    const struct stat before = stat_of(dir.at(kTarget));
    Result r = run_dorva(dir, {"-f", "sample01.dvp"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(dir.read(kTarget) == data);
    const struct stat after = stat_of(dir.at(kTarget));
    EXPECT_NE(after.st_ino, before.st_ino) << "renamed over the old file";
    EXPECT_EQ(after.st_uid, 4321u);
    EXPECT_EQ(after.st_gid, 8765u);
    EXPECT_EQ(after.st_mode & 07777, mode);
  }
}

// The bytes of a POSIX access ACL as the kernel keeps it in the extended
// attribute system.posix_acl_access: version 2, then (tag, permissions, id)
// entries in the order of their tags.
std::string acl_bytes(const std::vector<std::tuple<std::uint16_t, std::uint16_t, std::uint32_t>>& entries) {
  std::string b;
  auto put = [&](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  put(2, 4);
  for (const auto& [tag, perm, id] : entries) {
    put(tag, 2);
    put(perm, 2);
    put(id, 4);
  }
  return b;
}

constexpr std::uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kMask = 0x10, kOther = 0x20;
constexpr std::uint32_t kNoId = 0xFFFFFFFF;
const char* const kAcl = "system.posix_acl_access";

std::optional<std::string> xattr_of(const std::string& path, const char* name) {
  char value[4096];
  ssize_t n = lgetxattr(path.c_str(), name, value, sizeof value);
  if (n < 0) return std::nullopt;
  return std::string(value, static_cast<size_t>(n));
}

TEST(ReplacedTarget, KeepsExtendedAttributesAndTheAcl) {
  Scratch dir;
  const std::string data = random_bytes(900, 305);
  make_set(dir, data);
  dir.write(kTarget, kOld);
  const std::string path = dir.at(kTarget);
  if (setxattr(path.c_str(), "user.colour", "blue", 4, 0) != 0) {
    GTEST_SKIP() << "this file system keeps no user attributes: " << std::strerror(errno);
  }
  // rw- for the owner, r-- for user 4242 and the group, nothing for others:
  // the mask, and so the mode's group bits, r--.
  const std::string acl = acl_bytes({{kUserObj, 6, kNoId}, {kUser, 4, 4242}, {kGroupObj, 4, kNoId},
                                     {kMask, 4, kNoId}, {kOther, 0, kNoId}});
  if (setxattr(path.c_str(), kAcl, acl.data(), acl.size(), 0) != 0) {
    GTEST_SKIP() << "this file system keeps no ACLs: " << std::strerror(errno);
  }
  ASSERT_EQ(setxattr(path.c_str(), "user.empty", "", 0, 0), 0);
  const std::optional<std::string> acl_before = xattr_of(path, kAcl);
  const mode_t mode_before = stat_of(path).st_mode & 07777;
  ASSERT_EQ(mode_before, 0640u);

  Result r = run_dorva(dir, {"-f", "sample01.dvp"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(dir.read(kTarget) == data);
  EXPECT_EQ(xattr_of(path, "user.colour"), std::optional<std::string>("blue"));
  EXPECT_EQ(xattr_of(path, "user.empty"), std::optional<std::string>(""));
  EXPECT_EQ(xattr_of(path, kAcl), acl_before);
  EXPECT_EQ(stat_of(path).st_mode & 07777, mode_before);
  EXPECT_EQ(others(dir), std::vector<std::string>{kTarget});
}

// A directory whose default ACL grants more than the file had gives it to
// every new file in it, the temporary one too: the replacement must not
// keep what the old file did not have, and its group bits (the ACL's mask)
// must not gain write.
TEST(ReplacedTarget, GainsNothingFromTheDefaultAclOfItsDirectory) {
  Scratch dir;
  const std::string data = random_bytes(900, 306);
  make_set(dir, data);
  make_dirs(dir, "shared");
  const std::string shared = dir.at("shared");
  const std::string grant = acl_bytes({{kUserObj, 7, kNoId}, {kUser, 7, 4242}, {kGroupObj, 7, kNoId},
                                       {kMask, 7, kNoId}, {kOther, 5, kNoId}});
  if (setxattr(shared.c_str(), "system.posix_acl_default", grant.data(), grant.size(), 0) != 0) {
    GTEST_SKIP() << "this file system keeps no ACLs: " << std::strerror(errno);
  }
  const std::string path = shared + "/out.bin";
  dir.write("shared/out.bin", kOld);
  // The old file without the ACL it was given on creation.
  ASSERT_TRUE(xattr_of(path, kAcl).has_value());
  ASSERT_EQ(removexattr(path.c_str(), kAcl), 0);
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);

  Result r = run_dorva(dir, {"-f", "-tshared/out.bin", "sample01.dvp"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(dir.read("shared/out.bin") == data);
  EXPECT_EQ(xattr_of(path, kAcl), std::nullopt) << "the directory's default ACL came with the rebuild";
  EXPECT_EQ(stat_of(path).st_mode & 07777, 0644u);
  EXPECT_EQ(list_dir(shared), std::vector<std::string>{"out.bin"});
}

// Every name of a file with other hard links sees the rebuild: it is copied
// into the file, which stays the same inode.
TEST(ReplacedTarget, WithOtherHardLinksIsWrittenInPlace) {
  for (const std::string& old : {kOld, random_bytes(5000, 307)}) {
    SCOPED_TRACE(old.size());
    Scratch dir;
    const std::string data = random_bytes(900, 308);
    make_set(dir, data);
    make_dirs(dir, "elsewhere");
    dir.write(kTarget, old);
    ASSERT_EQ(chmod(dir.at(kTarget).c_str(), 0604), 0);
    ASSERT_EQ(link(dir.at(kTarget).c_str(), dir.at("other.name").c_str()), 0);
    ASSERT_EQ(link(dir.at(kTarget).c_str(), dir.at("elsewhere/third").c_str()), 0);
    const struct stat before = stat_of(dir.at(kTarget));

    // A damaged set changes none of them.
    ASSERT_EQ(rename(dir.at("sample02.dvp").c_str(), dir.at("aside").c_str()), 0);
    Result damaged = run_dorva(dir, {"-f", "sample01.dvp"});
    ASSERT_EQ(rename(dir.at("aside").c_str(), dir.at("sample02.dvp").c_str()), 0);
    EXPECT_EQ(damaged.status, 9);
    for (const char* name : {"Sample.Data", "other.name", "elsewhere/third"}) EXPECT_TRUE(dir.read(name) == old);

    Result r = run_dorva(dir, {"-f", "sample01.dvp"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const char* name : {"Sample.Data", "other.name", "elsewhere/third"}) {
      EXPECT_TRUE(dir.read(name) == data) << name;
    }
    const struct stat after = stat_of(dir.at(kTarget));
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, 3u);
    EXPECT_EQ(after.st_mode & 07777, 0604u);
    EXPECT_EQ(others(dir), (std::vector<std::string>{kTarget, "elsewhere", "other.name"}));
  }
}

// Copying into the file fails part way (the disk gives out): the file is
// part old, part new, and the run says so and keeps the rebuild.
TEST(ReplacedTarget, ACopyIntoTheFileThatFailsKeepsTheRebuild) {
  Scratch dir;
  const std::string data = random_bytes(900, 309);
  make_set(dir, data);
  dir.write(kTarget, kOld);
  ASSERT_EQ(link(dir.at(kTarget).c_str(), dir.at("other.name").c_str()), 0);
  Command cmd;
  cmd.args = {"-f", "sample01.dvp"};
  cmd.env = with_faults({"DORVA_FAULT_WRITE=/" + kTarget + ":10"});
  Result r = run(dir, cmd);
  EXPECT_EQ(r.status, 8);
  std::vector<std::string> temps;
  for (const std::string& name : others(dir)) {
    if (name.starts_with("." + kTarget + ".dorva-")) temps.push_back(name);
  }
  ASSERT_EQ(temps.size(), 1u) << r.err;
  EXPECT_EQ(r.err, line("can't write the rebuilt file into " + kTarget + " -- aborting.") +
                       line(kTarget + ": No space left on device") +
                       line(kTarget + " may be damaged; the rebuilt file is kept as " + temps[0] + ".") + kAborted);
  EXPECT_TRUE(dir.read(temps[0]) == data);
  EXPECT_TRUE(dir.read(kTarget).starts_with(data.substr(0, 10)));
}

// ---------------------------------------------------------------------------
// What would stop the replacement is found before the data is copied: a
// directory in which the temporary file cannot be created, and a sticky
// directory in which the rename would be refused. Root may do either, so
// the program runs as an unprivileged user (65534), from a copy it can
// reach; the directories and files belong to other users.

struct BlockedCase {
  const char* name;
  std::function<void(const Scratch&)> setup;  // makes "d/out.bin"
  int status;
  std::string err;
};

void PrintTo(const BlockedCase& c, std::ostream* os) { *os << c.name; }

class BlockedReplacement : public ::testing::TestWithParam<BlockedCase> {};

void owned(const Scratch& dir, const std::string& name, uid_t uid, mode_t mode) {
  ASSERT_EQ(chown(dir.at(name).c_str(), uid, uid), 0);
  ASSERT_EQ(chmod(dir.at(name).c_str(), mode), 0);
}

TEST_P(BlockedReplacement, IsFoundBeforeTheDataIsCopied) {
  const BlockedCase& c = GetParam();
  if (geteuid() != 0) GTEST_SKIP() << "files of other users need root to be made";
  const std::string setpriv = find_program("setpriv");
  if (setpriv.empty()) GTEST_SKIP() << "setpriv is not installed";
  Scratch dir;
  Scratch tools;
  const std::string data = random_bytes(900, 310);
  make_set(dir, data);
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  for (int n = 1; n <= 3; ++n) ASSERT_EQ(chmod(dir.at(cut_name("sample", n)).c_str(), 0644), 0);
  make_dirs(dir, "d");
  dir.write("d/out.bin", kOld);
  c.setup(dir);
  const auto before = snapshot(dir.path());
  tools.write("dorva", read_file(dorva_binary()));
  ASSERT_EQ(chmod(tools.at("dorva").c_str(), 0755), 0);
  ASSERT_EQ(chmod(tools.path().c_str(), 0755), 0);

  for (bool verbose : {false, true}) {
    Command cmd;
    cmd.program = setpriv;
    cmd.args = {"--reuid=65534", "--regid=65534", "--clear-groups", tools.at("dorva"), "-f", "-td/out.bin",
                "sample01.dvp"};
    if (verbose) cmd.args.insert(cmd.args.begin() + 4, "-v");
    Result r = run(dir, cmd);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 0) {
      EXPECT_TRUE(dir.read("d/out.bin") == data);
      EXPECT_EQ(list_dir(dir.at("d")), std::vector<std::string>{"out.bin"});
      return;
    }
    if (verbose) {
      EXPECT_EQ(r.err.find("opening file: "), std::string::npos) << "a cut file was read: " << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_TRUE(snapshot(dir.path()) == before) << "something was created or changed";
    EXPECT_EQ(list_dir(dir.at("d")), std::vector<std::string>{"out.bin"});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Directories, BlockedReplacement,
    ::testing::Values(
        BlockedCase{"directory_not_writable",
                    [](const Scratch& d) {
                      owned(d, "d", 0, 0755);
                      owned(d, "d/out.bin", 1001, 0666);
                    },
                    8, line("can't replace d/out.bin: no file can be created in the directory d.") +
                           line("d: Permission denied") + kAborted},
        BlockedCase{"sticky_directory_of_another_user",
                    [](const Scratch& d) {
                      owned(d, "d", 1000, 01777);
                      owned(d, "d/out.bin", 1001, 0666);
                    },
                    8, line("can't replace d/out.bin: in the sticky directory d only the owner of d/out.bin or of "
                            "the directory may; give another name with -t.") + kAborted},
        // The owner of the file may rename over it; so may the owner of the
        // directory.
        BlockedCase{"sticky_directory_and_a_file_of_ones_own",
                    [](const Scratch& d) {
                      owned(d, "d", 1000, 01777);
                      owned(d, "d/out.bin", 65534, 0644);
                    },
                    0, ""},
        BlockedCase{"sticky_directory_of_ones_own",
                    [](const Scratch& d) {
                      owned(d, "d", 65534, 01777);
                      owned(d, "d/out.bin", 1001, 0666);
                    },
                    0, ""}),
    [](const ::testing::TestParamInfo<BlockedCase>& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------
// Beside an existing file the rebuild is compared with it as it comes and
// written only from where it differs: beside the same bytes nothing is
// written at all, and wherever it differs the result is the rebuild, byte
// for byte. The set has cut files of more than one write each.

const std::string kTemps = "/." + kTarget + ".dorva-??????";

// Three cut files of 700,000, 700,000 and 300,000 data bytes.
std::string make_large_set(const Scratch& dir, unsigned seed) {
  const std::string data = random_bytes(1700000, seed);
  write_set(dir, expected_set(data, {700000, 700000, 300000}, kTarget));
  return data;
}

// The temporary files a run left in `dir`.
std::vector<std::string> temps_left(const Scratch& dir) {
  std::vector<std::string> temps;
  for (const std::string& name : others(dir)) {
    if (name.starts_with("." + kTarget + ".dorva-")) temps.push_back(name);
  }
  return temps;
}

// A temporary file that cannot be written (a full disk) does not matter:
// nothing is written to it. On one core the checking thread writes itself.
TEST(IdenticalTarget, IsComparedAndNothingIsWritten) {
  for (bool one_core : {false, true}) {
    SCOPED_TRACE(one_core ? "one core" : "all cores");
    Scratch dir;
    const std::string data = make_large_set(dir, 311);
    dir.write(kTarget, data);
    const struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, dir.at(kTarget).c_str(), old_times, 0), 0);
    const struct stat before = stat_of(dir.at(kTarget));
    const Command cmd = with_fault({"-v", "sample01.dvp"}, "DORVA_FAULT_WRITE=" + kTemps + ":0");
    const Result r = one_core ? run_on_one_core(dir, cmd) : run(dir, cmd);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.err.ends_with(stitch_summary(3, data.size(), kTarget) +
                                line(kTarget + " already holds the rebuilt bytes; it is left as it is.")))
        << r.err;
    const struct stat after = stat_of(dir.at(kTarget));
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_TRUE(dir.read(kTarget) == data);
    EXPECT_EQ(others(dir), std::vector<std::string>{kTarget});
  }
}

std::string flipped(const std::string& s, size_t at) {
  return s.substr(0, at) + static_cast<char>(s.at(at) ^ 0x40) + s.substr(at + 1);
}

// In prompted mode, where the set comes disk by disk, the same: a file
// that holds the rebuilt bytes, named by the headers or with -t, is left as
// it is; one that holds other bytes is replaced only with -f.
TEST(IdenticalTarget, IsLeftAsItIsInPromptedModeToo) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool same;
    int status;
  };
  for (const Case& c : {Case{"the name in the headers", {"-p"}, true, 0},
                        Case{"a name given with -t", {"-p", "-t" + kTarget}, true, 0},
                        Case{"other bytes, -f", {"-p", "-f"}, false, 0}}) {
    SCOPED_TRACE(c.name);
    Scratch dir;
    const std::string data = make_large_set(dir, 327);
    const std::string old = c.same ? data : flipped(data, 1200000);
    dir.write(kTarget, old);
    const struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, dir.at(kTarget).c_str(), old_times, 0), 0);
    const struct stat before = stat_of(dir.at(kTarget));
    std::vector<std::string> args = c.args;
    args.push_back("sample01.dvp");
    Command cmd = prompted(args, 4);
    cmd.stderr_to_tty = false;
    const Result r = run(dir, cmd);
    EXPECT_EQ(r.status, c.status) << r.err << r.tty;
    EXPECT_TRUE(dir.read(kTarget) == data);
    const struct stat after = stat_of(dir.at(kTarget));
    EXPECT_EQ(after.st_ino == before.st_ino && after.st_mtim.tv_sec == before.st_mtim.tv_sec, c.same);
    EXPECT_EQ(others(dir), std::vector<std::string>{kTarget});
  }
}

struct DifferCase {
  const char* name;
  // The existing file made from the rebuild.
  std::function<std::string(std::string)> existing;
};

void PrintTo(const DifferCase& c, std::ostream* os) { *os << c.name; }

class DifferingTarget : public ::testing::TestWithParam<DifferCase> {};

// Replaced with -f by exactly the rebuild; left as it was without.
TEST_P(DifferingTarget, IsReplacedExactlyOrLeftAsItWas) {
  const DifferCase& c = GetParam();
  for (bool force : {true, false}) {
    for (bool one_core : {false, true}) {
      SCOPED_TRACE(std::string(force ? "-f" : "no -f") + (one_core ? ", one core" : ""));
      Scratch dir;
      const std::string data = make_large_set(dir, 313);
      const std::string old = c.existing(data);
      ASSERT_NE(old, data);
      dir.write(kTarget, old);
      const struct stat before = stat_of(dir.at(kTarget));
      Command cmd;
      cmd.args = {"sample01.dvp"};
      if (force) cmd.args.insert(cmd.args.begin(), "-f");
      const Result r = one_core ? run_on_one_core(dir, cmd) : run(dir, cmd);
      if (force) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(dir.read(kTarget) == data) << "the target is not the rebuild";
      } else {
        EXPECT_EQ(r.status, 8) << r.err;
        EXPECT_EQ(r.err, not_replaced(kTarget) + kAborted);
        EXPECT_TRUE(dir.read(kTarget) == old) << "the existing file changed";
        EXPECT_EQ(stat_of(dir.at(kTarget)).st_ino, before.st_ino);
      }
      EXPECT_EQ(others(dir), std::vector<std::string>{kTarget});
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Existing, DifferingTarget,
    ::testing::Values(DifferCase{"first_byte", [](std::string d) { return flipped(d, 0); }},
                      // In the second cut file, past its first write.
                      DifferCase{"middle", [](std::string d) { return flipped(d, 1200000); }},
                      // The last byte of the first cut file's data.
                      DifferCase{"end_of_a_cut_file", [](std::string d) { return flipped(d, 699999); }},
                      DifferCase{"last_byte",
                                 [](std::string d) { return flipped(d, d.size() - 1); }},
                      DifferCase{"a_byte_shorter", [](std::string d) { return d.substr(0, d.size() - 1); }},
                      DifferCase{"a_byte_longer", [](std::string d) { return d + "x"; }},
                      DifferCase{"longer_by_a_cut_file", [](std::string d) { return d + d.substr(0, 700000); }},
                      DifferCase{"empty", [](std::string) { return std::string(); }}),
    [](const ::testing::TestParamInfo<DifferCase>& row) { return std::string(row.param.name); });

// A write that fails once the rebuild differs (the disk is full): the
// existing file is as it was and no temporary file is left. The bytes
// found the same before the difference are copied first (offset 10), the
// rest written after them (offset 1,300,000).
TEST(ReplacedTarget, AFailedWriteLeavesTheFileAsItWas) {
  for (const char* offset : {"10", "1300000"}) {
    SCOPED_TRACE(offset);
    Scratch dir;
    const std::string data = make_large_set(dir, 317);
    const std::string old = flipped(data, 1200000);
    dir.write(kTarget, old);
    const Result r =
        run(dir, with_fault({"-f", "sample01.dvp"}, "DORVA_FAULT_WRITE=" + kTemps + ":" + std::string(offset)));
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("failed -- aborting."), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(kTarget + ": No space left on device"), std::string::npos) << r.err;
    EXPECT_TRUE(dir.read(kTarget) == old) << "the existing file changed";
    EXPECT_EQ(others(dir), std::vector<std::string>{kTarget});
  }
}

// A cut file whose bytes its CRC does not pass: beside the original, and
// beside a file that holds what the damaged set gives, the run fails and
// the file is left as it was.
TEST(IdenticalTarget, ADamagedSetIsNotCalledWhole) {
  for (bool beside_damaged : {false, true}) {
    SCOPED_TRACE(beside_damaged ? "beside the damaged bytes" : "beside the original");
    Scratch dir;
    const std::string data = make_large_set(dir, 319);
    std::string member = dir.read("sample02.dvp");
    member[1024 + 5000] = static_cast<char>(member[1024 + 5000] ^ 1);
    dir.write("sample02.dvp", member);
    std::string existing = data;
    if (beside_damaged) existing[705000] = static_cast<char>(existing[705000] ^ 1);
    dir.write(kTarget, existing);
    const Result r = run_dorva(dir, {"-f", "sample01.dvp"});
    EXPECT_EQ(r.status, 9) << r.err;
    EXPECT_EQ(r.err, crc_mismatch(2) + failed_checks_kept(kTarget));
    EXPECT_TRUE(dir.read(kTarget) == existing);
    EXPECT_EQ(others(dir), std::vector<std::string>{kTarget});
  }
}

// A set whose lost cut file is rebuilt from its recovery files: beside
// the same bytes it changes nothing; beside other bytes it replaces them
// with -f, and leaves them without.
TEST(IdenticalTarget, ARebuildFromRecoveryFilesIsComparedToo) {
  struct Case {
    const char* name;
    bool same;
    bool force;
    int status;
  };
  for (const Case& c : {Case{"same bytes", true, false, 0}, Case{"other bytes, -f", false, true, 0},
                        Case{"other bytes", false, false, 8}}) {
    SCOPED_TRACE(c.name);
    Scratch dir;
    const std::string data = random_bytes(7u << 20, 321);
    ASSERT_EQ(chop(dir, data, {"-c3073", "-r2"}, kTarget), 3);
    ASSERT_EQ(std::remove(dir.at("sample02.dvp").c_str()), 0);
    const std::string old = c.same ? data : flipped(data, (5u << 20) + 7);
    dir.write(kTarget, old);
    const struct stat before = stat_of(dir.at(kTarget));
    std::vector<std::string> args = {"sample01.dvp"};
    if (c.force) args.insert(args.begin(), "-f");
    const Result r = run_dorva(dir, args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find("the set itself is not whole"), std::string::npos) << r.err;
    EXPECT_TRUE(dir.read(kTarget) == (c.force || c.same ? data : old));
    if (!c.force) {
      EXPECT_EQ(stat_of(dir.at(kTarget)).st_ino, before.st_ino);
    }
    EXPECT_TRUE(temps_left(dir).empty());
  }
}

// The existing file changed by another program while the rebuild is
// compared with it (at its third read, when a part of it was compared):
// the run never calls it whole, and never replaces a file it could not
// compare unless -f says so. The change either way: with or without -f.
struct ChangedCase {
  const char* name;
  std::string how;       // DORVA_FAULT_CHANGE's HOW
  bool differs_late;     // the existing file differs from the rebuild at 1,200,000
  int status;            // without -f
  int forced_status;     // with -f
  std::string err;       // without -f ("" for the rebuild replacing it with -f)
};

void PrintTo(const ChangedCase& c, std::ostream* os) { *os << c.name; }

class ChangedWhileCompared : public ::testing::TestWithParam<ChangedCase> {};

const std::string kChanged = line(kTarget + " changed while the rebuild was compared with it -- aborting.") + kAborted;
const std::string kNoLongerRegular =
    line("can't replace " + kTarget + ": it is no longer a regular file -- aborting.") + kAborted;

TEST_P(ChangedWhileCompared, NeverPassesForTheRebuild) {
  const ChangedCase& c = GetParam();
  for (bool force : {false, true}) {
    for (bool one_core : {false, true}) {
      SCOPED_TRACE(std::string(force ? "-f" : "no -f") + (one_core ? ", one core" : ""));
      Scratch dir;
      const std::string data = make_large_set(dir, 325);
      const std::string old = c.differs_late ? flipped(data, 1200000) : data;
      dir.write(kTarget, old);
      const auto set = members(dir);
      std::vector<std::string> args = {"sample01.dvp"};
      if (force) args.insert(args.begin(), "-f");
      const Command cmd =
          with_fault(args, "DORVA_FAULT_CHANGE=/" + kTarget + ":read3:" + c.how + ":" + dir.at(kTarget));
      const Result r = one_core ? run_on_one_core(dir, cmd) : run(dir, cmd);
      const bool replaced = force && c.forced_status == 0;
      EXPECT_EQ(r.status, force ? c.forced_status : c.status) << r.err;
      EXPECT_EQ(r.err, replaced ? std::string() : c.err);
      const struct stat st = stat_of(dir.at(kTarget));
      if (replaced) {
        EXPECT_TRUE(dir.read(kTarget) == data) << "the target is not the rebuild";
      } else if (S_ISLNK(st.st_mode)) {
        EXPECT_TRUE(dir.read(kTarget + ".moved") == old) << "the file moved away changed";
      } else if (S_ISREG(st.st_mode)) {
        // As the other program left it: not the rebuild, nor what was there.
        EXPECT_FALSE(dir.read(kTarget) == data);
        EXPECT_FALSE(dir.read(kTarget) == old);
      }
      EXPECT_TRUE(temps_left(dir).empty());
      EXPECT_TRUE(members(dir) == set);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ChangedWhileCompared,
    ::testing::Values(
        // Its first bytes, compared already, inverted in place.
        ChangedCase{"rewritten", "rewrite", false, 8, 8, kChanged},
        ChangedCase{"rewritten_with_its_times_put_back", "rewrite-timed", false, 8, 8, kChanged},
        ChangedCase{"rewritten_before_the_first_difference", "rewrite", true, 8, 8, kChanged},
        ChangedCase{"shortened", "shrink", false, 8, 8, kChanged},
        ChangedCase{"grown", "grow", false, 8, 0, not_replaced(kTarget) + kAborted},
        // Another file renamed over it: the one compared is unchanged.
        ChangedCase{"replaced_by_another_file", "replace", false, 8, 0, not_replaced(kTarget) + kAborted},
        ChangedCase{"turned_into_a_symbolic_link", "symlink", false, 8, 8, kNoLongerRegular},
        ChangedCase{"turned_into_a_directory", "directory", false, 8, 8, kNoLongerRegular}),
    [](const ::testing::TestParamInfo<ChangedCase>& row) { return std::string(row.param.name); });

// The writes go out of order (a lost cut file leaves a gap), so the bytes
// compared are copied in while the set is still read; the rebuild then
// writes a damaged cut file anew over bytes that were copied. An existing
// file that holds the damaged bytes there, and the set's everywhere else,
// does not hold the rebuild.
TEST(IdenticalTarget, ACutFileRebuiltOverCopiedBytesIsComparedAgain) {
  for (bool force : {false, true}) {
    SCOPED_TRACE(force ? "-f" : "no -f");
    Scratch dir;
    const std::string data = random_bytes(7u << 20, 323);
    ASSERT_EQ(chop(dir, data, {"-c3073", "-r2"}, kTarget), 3);
    std::string first = dir.read("sample01.dvp");
    first = flipped(first, 1024 + 5000);
    dir.write("sample01.dvp", first);
    ASSERT_EQ(std::remove(dir.at("sample02.dvp").c_str()), 0);
    const std::string old = flipped(data, 5000);
    dir.write(kTarget, old);
    std::vector<std::string> args = {"sample01.dvp"};
    if (force) args.insert(args.begin(), "-f");
    const Result r = run_dorva(dir, args);
    EXPECT_EQ(r.status, force ? 0 : 8) << r.err;
    EXPECT_NE(r.err.find("the set itself is not whole"), std::string::npos) << r.err;
    EXPECT_TRUE(dir.read(kTarget) == (force ? data : old));
    if (!force) {
      EXPECT_TRUE(r.err.ends_with(not_replaced(kTarget) + kAborted)) << r.err;
    }
    EXPECT_TRUE(temps_left(dir).empty());
  }
}

}  // namespace
}  // namespace dorva_test
