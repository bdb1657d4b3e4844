// Where a stitch writes: a name from a header stays beneath the current
// directory without a symbolic link on the way, and is shown with its
// control characters escaped; standard output is written as a stream, as
// cat writes it; a working directory deeper than PATH_MAX changes nothing;
// the target is never a member or recovery file of the set, and a rebuilt
// target has the set's size exactly.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "stitch_support.h"

extern char** environ;

namespace dorva_test {
namespace {

const std::string kOld = "what the user had before the stitch\n";

// ---------------------------------------------------------------------------
// A name stored in a header is whoever made the set's choice. The stitch
// runs in work/; outside/ lies beside it, where no header may send data.

struct HeaderNameCase {
  const char* name;
  std::string stored;
  std::function<void(const Scratch&)> setup;
  std::vector<std::string> options;
  int status;
  std::string err;
  std::string written;  // the file, relative to the scratch directory, that gets the data
};

void PrintTo(const HeaderNameCase& c, std::ostream* os) { *os << c.name; }

class HeaderNamedTarget : public ::testing::TestWithParam<HeaderNameCase> {};

std::string through_link(const std::string& stored) {
  return line("the header names the target " + stored +
              ", which is reached through a symbolic link; give a name with -t.") +
         kAborted;
}

void symlink_at(const Scratch& dir, const std::string& to, const std::string& at) {
  ASSERT_EQ(symlink(to.c_str(), dir.at(at).c_str()), 0) << at;
}

TEST_P(HeaderNamedTarget, StaysBeneathTheCurrentDirectory) {
  const HeaderNameCase& c = GetParam();
  Scratch dir;
  make_dirs(dir, "work");
  make_dirs(dir, "outside");
  dir.write("outside/victim", kOld);
  const std::string data = random_bytes(600, 401);
  write_set(dir, expected_set(data, {300, 300}, c.stored), "work");
  c.setup(dir);
  const auto before = snapshot(dir.path());

  std::vector<std::string> args = c.options;
  args.push_back("sample01.dvp");
  Result r = dorva_in(dir, "work", args);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, c.err);
  auto after = snapshot(dir.path());
  if (!c.written.empty()) {
    EXPECT_TRUE(after[c.written] == data) << c.written;
    after.erase(c.written);
    auto rest = before;
    rest.erase(c.written);
    EXPECT_TRUE(after == rest) << "another file was created or changed";
  } else {
    EXPECT_TRUE(after == before) << "something was created or changed";
  }
}

const auto kNothing = [](const Scratch&) {};

INSTANTIATE_TEST_SUITE_P(
    Names, HeaderNamedTarget,
    ::testing::Values(
        HeaderNameCase{"directory_linked_outside", "proj/victim",
                       [](const Scratch& d) { symlink_at(d, "../outside", "work/proj"); }, {}, 8,
                       through_link("proj/victim"), ""},
        HeaderNameCase{"directory_linked_outside_with_force", "proj/victim",
                       [](const Scratch& d) { symlink_at(d, "../outside", "work/proj"); }, {"-f"}, 8,
                       through_link("proj/victim"), ""},
        HeaderNameCase{"directory_linked_outside_new_file", "proj/new",
                       [](const Scratch& d) { symlink_at(d, "../outside", "work/proj"); }, {}, 8,
                       through_link("proj/new"), ""},
        HeaderNameCase{"deeper_directory_linked_outside", "a/proj/victim",
                       [](const Scratch& d) {
                         make_dirs(d, "work/a");
                         symlink_at(d, "../../outside", "work/a/proj");
                       },
                       {"-f"}, 8, through_link("a/proj/victim"), ""},
        HeaderNameCase{"directory_linked_inside", "proj/y.bin",
                       [](const Scratch& d) {
                         make_dirs(d, "work/real");
                         symlink_at(d, "real", "work/proj");
                       },
                       {}, 8, through_link("proj/y.bin"), ""},
        HeaderNameCase{"file_linked_outside", "victim",
                       [](const Scratch& d) { symlink_at(d, "../outside/victim", "work/victim"); }, {"-f"}, 8,
                       through_link("victim"), ""},
        HeaderNameCase{"dangling_link_outside", "victim",
                       [](const Scratch& d) { symlink_at(d, "../outside/new", "work/victim"); }, {}, 8,
                       through_link("victim"), ""},
        HeaderNameCase{"fifo", "pipe",
                       [](const Scratch& d) { ASSERT_EQ(mkfifo(d.at("work/pipe").c_str(), 0644), 0); }, {"-f"}, 8,
                       line("the header names the target pipe, which is not a regular file; give a name with -t.") +
                           kAborted,
                       ""},
        HeaderNameCase{"real_subdirectory", "proj/y.bin", [](const Scratch& d) { make_dirs(d, "work/proj"); }, {}, 0,
                       "", "work/proj/y.bin"},
        HeaderNameCase{"real_subdirectory_with_an_existing_file", "proj/y.bin",
                       [](const Scratch& d) {
                         make_dirs(d, "work/proj");
                         d.write("work/proj/y.bin", kOld);
                       },
                       {}, 8, not_replaced("proj/y.bin") + kAborted, ""},
        HeaderNameCase{"real_subdirectory_with_an_existing_file_and_force", "proj/y.bin",
                       [](const Scratch& d) {
                         make_dirs(d, "work/proj");
                         d.write("work/proj/y.bin", kOld);
                       },
                       {"-f"}, 0, "", "work/proj/y.bin"},
        // The user's own name goes where it leads.
        HeaderNameCase{"target_option_through_a_link", "Sample.Data",
                       [](const Scratch& d) { symlink_at(d, "../outside", "work/proj"); }, {"-f", "-tproj/victim"}, 0,
                       "", "outside/victim"},
        HeaderNameCase{"nothing_linked", "Sample.Data", kNothing, {}, 0, "", "work/Sample.Data"}),
    [](const ::testing::TestParamInfo<HeaderNameCase>& row) { return std::string(row.param.name); });

// A stored name may hold control characters, which would act on the
// terminal: every message shows them escaped.
TEST(HeaderNamedTarget, ControlCharactersAreShownEscaped) {
  const std::string stored = "x\033[2J\033]0;owned\007y\rz";
  const std::string shown = "x\\033[2J\\033]0;owned\\007y\\015z";
  const std::string data = random_bytes(600, 402);
  Scratch dir;
  write_set(dir, expected_set(data, {300, 300}, stored));

  Result made = run_dorva(dir, {"-v", "sample01.dvp"});
  EXPECT_EQ(made.status, 0);
  EXPECT_TRUE(made.err.ends_with(stitch_summary(2, 600, shown))) << made.err;
  EXPECT_TRUE(dir.read(stored) == data);

  dir.write(stored, kOld);
  Result kept = run_dorva(dir, {"sample01.dvp"});
  EXPECT_EQ(kept.status, 8);
  EXPECT_EQ(kept.err, not_replaced(shown) + kAborted);

  std::remove(dir.at("sample02.dvp").c_str());
  Result damaged = run_dorva(dir, {"sample01.dvp"});
  EXPECT_EQ(damaged.status, 9);
  EXPECT_EQ(damaged.err, skipped(2) + failed_checks_kept(shown));

  Scratch other;
  write_set(other, expected_set(data, {600}, "../\033[31mred"));
  Result refused = run_dorva(other, {"sample01.dvp"});
  EXPECT_EQ(refused.status, 8);
  EXPECT_EQ(refused.err, line("the header names the target ../\\033[31mred, which lies outside the current "
                              "directory; give a name with -t.") +
                             kAborted);
  for (const Result* r : {&made, &kept, &damaged, &refused}) {
    EXPECT_EQ(r->err.find_first_of("\033\007\r"), std::string::npos) << r->err;
  }
}

// ---------------------------------------------------------------------------
// Standard output, by any of its names, is written as it stands: from where
// it is, in order, as cat writes it, so that appends and a shell's grouping
// keep what came before and after.

struct StdoutCase {
  const char* name;
  std::string script;  // run by sh in the scratch directory; $0 is dorva
  std::string file;    // the file the script writes to
  std::string before;  // what that file holds before, when it exists
  std::string want;    // with "DATA" standing for the data
  int status;
};

void PrintTo(const StdoutCase& c, std::ostream* os) { *os << c.name; }

class StandardOutputTarget : public ::testing::TestWithParam<StdoutCase> {};

TEST_P(StandardOutputTarget, IsWrittenAsAStream) {
  const StdoutCase& c = GetParam();
  Scratch dir;
  const std::string data = random_bytes(900, 403);
  write_set(dir, expected_set(data, {300, 300, 300}, "Sample.Data"));
  if (!c.before.empty()) dir.write(c.file, c.before);
  Command cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", c.script + "; exit $s", dorva_binary()};
  Result r = run(dir, cmd);
  EXPECT_EQ(r.status, c.status) << r.err;
  std::string want = c.want;
  want.replace(want.find("DATA"), 4, c.status == 0 ? data : data.substr(0, 300) + data.substr(600));
  EXPECT_TRUE(dir.read(c.file) == want) << dir.read(c.file).size() << " bytes";
  std::vector<std::string> left;
  for (const std::string& name : dir.files()) {
    if (!name.ends_with(".dvp")) left.push_back(name);
  }
  std::vector<std::string> want_left = {c.file};
  if (c.script.find("other.name") != std::string::npos) want_left.push_back("other.name");
  std::sort(want_left.begin(), want_left.end());
  EXPECT_EQ(left, want_left) << "a temporary file was left";
}

INSTANTIATE_TEST_SUITE_P(
    Names, StandardOutputTarget,
    ::testing::Values(
        StdoutCase{"grouped_with_other_output",
                   "{ echo HEADER; \"$0\" -t/dev/stdout sample01.dvp; s=$?; echo TRAILER; } > out", "out", "",
                   "HEADER\nDATATRAILER\n", 0},
        StdoutCase{"appended_to_a_log", "\"$0\" -t/dev/stdout sample02.dvp >> log; s=$?", "log", "LOG\n",
                   "LOG\nDATA", 0},
        StdoutCase{"descriptor_1_by_number", "\"$0\" -t/dev/fd/1 sample02.dvp >> log; s=$?", "log", "LOG\n",
                   "LOG\nDATA", 0},
        StdoutCase{"the_file_by_its_name", "\"$0\" -f -tlog sample02.dvp >> log; s=$?", "log", "LOG\n", "LOG\nDATA",
                   0},
        StdoutCase{"the_file_by_another_hard_link",
                   "ln log other.name; \"$0\" -f -tother.name sample02.dvp >> log; s=$?", "log", "LOG\n", "LOG\nDATA",
                   0},
        StdoutCase{"the_stored_name", "\"$0\" sample02.dvp > Sample.Data; s=$?", "Sample.Data", kOld, "DATA", 0},
        StdoutCase{"damaged_set", "mv sample02.dvp aside; { echo HEADER; \"$0\" -t/dev/stdout sample01.dvp; s=$?; "
                                  "echo TRAILER; } > out; mv aside sample02.dvp",
                   "out", "", "HEADER\nDATATRAILER\n", 9}),
    [](const ::testing::TestParamInfo<StdoutCase>& row) { return std::string(row.param.name); });

// With recovery files, a stitch puts each cut file's data at its place in
// a file, and rebuilds what is lost there; standard output is neither
// repositioned nor written over for them, also when it is open for reading
// and writing (1<>), where it could be.
TEST(StandardOutputTarget, RecoveryFilesDoNotMoveIt) {
  Scratch dir;
  const std::string data = random_bytes(5000, 404);
  ASSERT_EQ(chop(dir, data, {"-c2", "-r1"}), 5);
  for (const char* redirect : {">", "1<>"}) {
    for (int n : {1, 2}) {
      SCOPED_TRACE(std::string(redirect) + " without cut file " + std::to_string(n));
      const std::string aside = read_file(dir.at(cut_name("sample", n)));
      std::remove(dir.at(cut_name("sample", n)).c_str());
      std::remove(dir.at("out").c_str());
      Command cmd;
      cmd.program = "/bin/sh";
      cmd.args = {"-c",
                  std::string("{ echo HEADER; \"$0\" -t/dev/stdout sample03.dvp; s=$?; echo TRAILER; } ") + redirect +
                      " out; exit $s",
                  dorva_binary()};
      Result r = run(dir, cmd);
      dir.write(cut_name("sample", n), aside);
      // The data cannot be rebuilt into a stream; what was read is there, in
      // order, between what came before and after.
      EXPECT_EQ(r.status, 9) << r.err;
      EXPECT_EQ(r.err, skipped(n) +
                           line("the recovery files cannot rebuild the set into standard output, which takes its data "
                                "in order: stitch it to a file with -t.") +
                           failed_checks("/dev/stdout"));
      std::string want = "HEADER\n";
      for (int k = 1; k <= 5; ++k) {
        if (k != n) want += data.substr(static_cast<size_t>(k - 1) * 1024, 1024);
      }
      want += "TRAILER\n";
      EXPECT_TRUE(dir.read("out") == want) << dir.read("out").size();
    }
  }
}

// ---------------------------------------------------------------------------
// A working directory deeper than PATH_MAX: its path cannot be named, and
// the stitch works from descriptors. The tree is made and read here through
// descriptors too.

class DeepTree {
 public:
  static constexpr int kLevels = 25;  // 25 names of 200 bytes: 5000 bytes

  explicit DeepTree(const Scratch& dir) : root_(dir.at("deep")) {
    EXPECT_EQ(mkdir(root_.c_str(), 0755), 0);
    int fd = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < kLevels && fd >= 0; ++i) {
      EXPECT_EQ(mkdirat(fd, kName.c_str(), 0755), 0);
      const int next = openat(fd, kName.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      fd = next;
    }
    EXPECT_GE(fd, 0);
    fd_ = fd;
  }
  ~DeepTree() {
    if (::testing::Test::HasFailure()) return;  // kept with the scratch directory
    for (const std::string& name : files()) unlinkat(fd_, name.c_str(), 0);
    ::close(fd_);
    // From the bottom up, each directory through its parent.
    for (int depth = kLevels; depth > 0; --depth) {
      int fd = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      for (int i = 0; i + 1 < depth && fd >= 0; ++i) {
        const int next = openat(fd, kName.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = next;
      }
      if (fd >= 0) unlinkat(fd, kName.c_str(), AT_REMOVEDIR);
      if (fd >= 0) ::close(fd);
    }
  }
  DeepTree(const DeepTree&) = delete;
  DeepTree& operator=(const DeepTree&) = delete;

  void write(const std::string& name, const std::string& bytes) const {
    const int fd = openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  std::string read(const std::string& name) const {
    const int fd = openat(fd_, name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "<missing>";
    std::string bytes;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return bytes;
  }
  void remove(const std::string& name) const { EXPECT_EQ(unlinkat(fd_, name.c_str(), 0), 0) << name; }
  std::vector<std::string> files() const {
    return list_dir("/proc/self/fd/" + std::to_string(fd_));
  }

  // Runs dorva with `args` in the innermost directory, which a shell
  // reaches one step at a time.
  Result run_dorva(const Scratch& dir, std::vector<std::string> args) const {
    Command cmd;
    cmd.program = "/bin/sh";
    cmd.args = {"-c",
                "i=0; while [ $i -lt " + std::to_string(kLevels) + " ]; do cd -P \"$N\" || exit 125; i=$((i+1)); "
                "done; [ ${#PWD} -gt 4096 ] || exit 124; exec \"$0\" \"$@\"",
                dorva_binary()};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    for (char** e = environ; *e != nullptr; ++e) cmd.env.push_back(*e);
    cmd.env.push_back("N=" + kName);
    cmd.cwd = root_;
    return run(dir, cmd);
  }

 private:
  inline static const std::string kName = std::string(200, 'd');
  std::string root_;
  int fd_ = -1;
};

TEST(DeepWorkingDirectory, ChangesNothingAboutTheTarget) {
  Scratch dir;
  DeepTree deep(dir);
  const std::string data = random_bytes(900, 405);
  const auto set = expected_set(data, {300, 300, 300}, "Sample.Data");
  for (int n = 1; n <= 3; ++n) deep.write(cut_name("sample", n), set[static_cast<size_t>(n) - 1].bytes());
  auto names = [&] {
    std::vector<std::string> left;
    for (const std::string& name : deep.files()) {
      if (!name.ends_with(".dvp")) left.push_back(name);
    }
    return left;
  };
  const std::vector<std::string> just_the_target = {"Sample.Data"};

  // An existing target and a damaged set: the target is left as it was.
  deep.write("Sample.Data", kOld);
  deep.remove("sample02.dvp");
  Result damaged = deep.run_dorva(dir, {"sample01.dvp"});
  EXPECT_EQ(damaged.status, 9) << damaged.err;
  EXPECT_EQ(damaged.err, skipped(2) + failed_checks_kept("Sample.Data"));
  EXPECT_TRUE(deep.read("Sample.Data") == kOld);
  EXPECT_EQ(names(), just_the_target);
  deep.write("sample02.dvp", set[1].bytes());

  // A whole set: not replaced without -f, replaced with it, then left.
  Result kept = deep.run_dorva(dir, {"sample01.dvp"});
  EXPECT_EQ(kept.status, 8);
  EXPECT_EQ(kept.err, not_replaced("Sample.Data") + kAborted);
  EXPECT_TRUE(deep.read("Sample.Data") == kOld);
  Result forced = deep.run_dorva(dir, {"-f", "sample01.dvp"});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_TRUE(deep.read("Sample.Data") == data);
  Result same = deep.run_dorva(dir, {"sample03.dvp"});
  EXPECT_EQ(same.status, 0) << same.err;
  EXPECT_EQ(names(), just_the_target);

  // A new target, whole and damaged.
  deep.remove("Sample.Data");
  Result fresh = deep.run_dorva(dir, {"sample02.dvp"});
  EXPECT_EQ(fresh.status, 0) << fresh.err;
  EXPECT_TRUE(deep.read("Sample.Data") == data);
  EXPECT_EQ(names(), just_the_target);
}

// ---------------------------------------------------------------------------
// The target is never a file that the stitch reads: a recovery file of the
// set is refused as a cut file is, by any name, and with -f too.

TEST(TargetOfTheSet, RecoveryFileIsRefused) {
  Scratch dir;
  const std::string data = random_bytes(3000, 406);
  ASSERT_EQ(chop(dir, data, {"-c2", "-r2"}), 3);
  ASSERT_EQ(symlink("sample02.dvr", dir.at("rec.link").c_str()), 0);
  ASSERT_EQ(link(dir.at("sample01.dvr").c_str(), dir.at("rec.hard").c_str()), 0);
  const auto before = snapshot(dir.path());
  for (const std::string target : {"sample01.dvr", "sample02.dvr", "./sample01.dvr", "rec.link", "rec.hard"}) {
    SCOPED_TRACE(target);
    Result r = run_dorva(dir, {"-f", "-t" + target, "sample02.dvp"});
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.err, line("target file " + target + " is one of the cut files being read; give another name with -t.") +
                         kAborted);
    EXPECT_TRUE(snapshot(dir.path()) == before) << "a file of the set changed";
  }
}

// ---------------------------------------------------------------------------
// A rebuilt target has the set's size, whatever a damaged cut file wrote
// beyond it: here the last one, whose size line reads 1000 bytes more than
// it had and which has as many more bytes behind its data, is rebuilt from
// the recovery file; and a lost last cut file, shorter than the others, is
// rebuilt to end where the set ends.

TEST(RebuiltTarget, HasTheSizeOfTheSet) {
  struct Case {
    const char* name;
    std::function<void(const Scratch&)> damage;
    std::string err;
  };
  const Case cases[] = {
      {"last_cut_file_grown",
       [](const Scratch& d) {
         std::string b = d.read("sample03.dvp");
         ASSERT_EQ(b.substr(40, 10), "0000000452");
         b[46] = '1';
         d.write("sample03.dvp", b + random_bytes(1000, 408));
       },
       crc_mismatch(3) + line("cut file #3 rebuilt from the recovery files.") + set_not_whole(1, "sample01.dvp")},
      {"last_cut_file_lost", [](const Scratch& d) { std::remove(d.at("sample03.dvp").c_str()); },
       skipped(3) + line("cut file #3 rebuilt from the recovery files.") + set_not_whole(1, "sample01.dvp")},
      {"middle_cut_file_lost", [](const Scratch& d) { std::remove(d.at("sample02.dvp").c_str()); },
       skipped(2) + line("cut file #2 rebuilt from the recovery files.") + set_not_whole(1, "sample01.dvp")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch dir;
    const std::string data = random_bytes(2500, 407);  // 1024, 1024 and 452 bytes
    ASSERT_EQ(chop(dir, data, {"-c2", "-r1"}), 3);
    c.damage(dir);
    for (bool existing : {false, true}) {
      if (existing) dir.write("Sample.Data", random_bytes(9000, 409));
      Result r = run_dorva(dir, {"-f", "sample01.dvp"});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(dir.read("Sample.Data").size(), data.size());
      EXPECT_TRUE(dir.read("Sample.Data") == data);
    }
  }
}

}  // namespace
}  // namespace dorva_test
