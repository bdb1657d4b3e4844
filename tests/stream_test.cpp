// The I/O layer: the parts of a path the engines name files by (a name in the
// root among them), whole reads that tell an end from an error, whole writes
// on a full disk, the flush of what cannot be flushed, and the temporary
// files beside a file.
#include "stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>
#include <thread>

#include "harness.h"

namespace dorva_test {
namespace {

struct PathCase {
  const char* path;
  const char* base;
  const char* part;       // what a member's "/" and name are joined to
  const char* directory;  // what is opened
};

TEST(Paths, SplitAtTheLastSlashOnly) {
  const PathCase cases[] = {
      {"x01.dvp", "x01.dvp", ".", "."},
      {"./x01.dvp", "x01.dvp", ".", "."},
      {"d/x01.dvp", "x01.dvp", "d", "d"},
      {"a/b/x01.dvp", "x01.dvp", "a/b", "a/b"},
      // A name in the root: joined as "" + "/" + name, opened as "/".
      {"/x01.dvp", "x01.dvp", "", "/"},
      {"//x01.dvp", "x01.dvp", "/", "/"},
      {"d/", "", "d", "d"},
      // A backslash and a colon are ordinary characters.
      {"a:b\\c.dvp", "a:b\\c.dvp", ".", "."},
      {"", "", ".", "."},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(base_name(c.path), c.base);
    EXPECT_EQ(directory_part(c.path), c.part);
    EXPECT_EQ(directory_of(c.path), c.directory);
  }
}

TEST(WholeReads, TellTheEndOfAFileFromAFailure) {
  Scratch dir;
  dir.write("ten", "0123456789");
  const int fd = ::open(dir.at("ten").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char buf[16];
  errno = ENOENT;
  EXPECT_EQ(read_exactly(fd, buf, sizeof buf), 10u);
  EXPECT_EQ(errno, 0) << "an end is told by errno 0";
  EXPECT_EQ(std::string(buf, 10), "0123456789");
  // At an offset, without moving the position.
  EXPECT_EQ(read_exactly_at(fd, buf, 4, 3), 4u);
  EXPECT_EQ(std::string(buf, 4), "3456");
  EXPECT_EQ(read_exactly_at(fd, buf, 4, 8), 2u);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 10);
  ::close(fd);

  const int wronly = ::open(dir.at("ten").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(wronly, 0);
  EXPECT_EQ(read_exactly(wronly, buf, 4), 0u);
  EXPECT_EQ(errno, EBADF);
  ::close(wronly);
}

TEST(WholeReads, GatherWhatAPipeGivesInPieces) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  std::thread writer([&] {
    for (char c : std::string("abcdefgh")) {
      ASSERT_EQ(::write(p[1], &c, 1), 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::close(p[1]);
  });
  char buf[8];
  EXPECT_EQ(read_exactly(p[0], buf, sizeof buf), sizeof buf);
  EXPECT_EQ(std::string(buf, sizeof buf), "abcdefgh");
  writer.join();
  ::close(p[0]);
}

// A stream's end is no error, and leaves errno as it was: a caller that
// reports errno after error() never reports the end.
TEST(StreamRead, SetsEndOrErrorAndLeavesErrnoAtAnEnd) {
  Scratch dir;
  dir.write("three", "abc");
  Stream in = Stream::open(dir.at("three").c_str(), "rb");
  ASSERT_TRUE(in.is_open());
  char buf[8];
  EXPECT_EQ(in.read(buf, 3), 3u);
  EXPECT_FALSE(in.eof() || in.error()) << "stopping at the end without trying past it";
  errno = ENOENT;
  EXPECT_EQ(in.read(buf, 3), 0u);
  EXPECT_TRUE(in.eof());
  EXPECT_FALSE(in.error());
  EXPECT_EQ(errno, ENOENT);

  Stream out = Stream::open(dir.at("three").c_str(), "wb in place");
  ASSERT_TRUE(out.is_open());
  EXPECT_EQ(out.read(buf, 3), 0u);
  EXPECT_TRUE(out.error());
  EXPECT_FALSE(out.eof());
  EXPECT_EQ(errno, EBADF);
}

TEST(WholeWrites, ReportAFullDisk) {
  const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "no /dev/full";
  const std::string data(4096, 'x');
  EXPECT_EQ(write_all(fd, data.data(), data.size()), 0u);
  EXPECT_EQ(errno, ENOSPC);
  Stream s = Stream::adopt(fd);
  EXPECT_EQ(s.write(data.data(), data.size()), 0u);
  EXPECT_TRUE(s.error());
  EXPECT_EQ(errno, ENOSPC);
}

TEST(WholeWrites, AtAnOffsetLeaveThePosition) {
  Scratch dir;
  dir.write("f", "0123456789");
  const int fd = ::open(dir.at("f").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, 2, SEEK_SET), 2);
  EXPECT_EQ(write_all_at(fd, "AB", 2, 6), 2u);
  EXPECT_EQ(write_all(fd, "cd", 2), 2u);
  ::close(fd);
  EXPECT_EQ(dir.read("f"), "01cd45AB89");
}

TEST(Flush, OfWhatHasNothingToFlushSucceeds) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  EXPECT_TRUE(sync_file(p[1])) << "a pipe: EINVAL is nothing to flush";
  ::close(p[0]);
  ::close(p[1]);
  EXPECT_FALSE(sync_file(-1));
  EXPECT_EQ(errno, EBADF);
  Scratch dir;
  dir.write("f", "x");
  EXPECT_TRUE(sync_directory_of(dir.at("f")));
  EXPECT_FALSE(sync_directory_of(dir.at("none/f")));
  EXPECT_EQ(errno, ENOENT);
}

TEST(TemporaryBeside, IsNewHiddenAndNamedForItsFile) {
  Scratch dir;
  const int d = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(d, 0);
  std::set<std::string> names;
  for (int i = 0; i < 3; ++i) {
    std::string name;
    const int fd = create_temporary_beside(d, "big.iso", 0600, name);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(name.size(), std::string(".big.iso.dorva-XXXXXX").size());
    EXPECT_EQ(name.rfind(".big.iso.dorva-", 0), 0u) << name;
    struct stat st;
    ASSERT_EQ(::stat(dir.at(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 3u) << "every one under a name of its own";

  // A name too long for a directory entry with the prefix and suffix.
  std::string name;
  const int fd = create_temporary_beside(d, std::string(250, 'n'), 0666, name);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(name.size(), std::string(".dorva-XXXXXX").size());
  EXPECT_EQ(name.rfind(".dorva-", 0), 0u) << name;

  // Never an existing file, nor through a missing directory.
  EXPECT_LT(create_temporary_beside(-1, "x", 0600, name), 0);
  EXPECT_EQ(errno, EBADF);
  ::close(d);
}

TEST(UnnamedTemporary, LeavesNothingInItsDirectory) {
  Scratch dir;
  const int fd = open_unnamed_temporary(dir.path(), "test");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(write_all_at(fd, "spill", 5, 1 << 20), 5u);
  char buf[5];
  EXPECT_EQ(read_exactly_at(fd, buf, 5, 1 << 20), 5u);
  EXPECT_EQ(std::string(buf, 5), "spill");
  EXPECT_TRUE(dir.files().empty());
  ::close(fd);
  EXPECT_LT(open_unnamed_temporary(dir.at("none"), "test"), 0);
}

}  // namespace
}  // namespace dorva_test
