// The writes of a replacement that skip what the existing file holds: what
// is compared is not written, what differs is, the bytes compared are
// copied in at the first difference, and an existing file that changed in
// between fails the copy.
#include "replacement_writes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "harness.h"

namespace dorva_test {
namespace {

using Failure = ReplacementWrites::Failure;
using Verdict = ReplacementWrites::Verdict;

// An existing file ("old") with `old_bytes` and an empty temporary file
// ("new") beside it, and the writes between them started.
struct Pair {
  explicit Pair(const std::string& old_bytes) {
    dir.write("old", old_bytes);
    temp = ::open(dir.at("new").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(temp, 0);
    EXPECT_TRUE(writes.start(::open(dir.at("old").c_str(), O_RDONLY | O_CLOEXEC), temp));
  }
  ~Pair() { ::close(temp); }

  std::size_t write(const std::string& data, std::size_t from, std::size_t n) {
    return writes.write_at(temp, reinterpret_cast<const byte*>(data.data()) + from, n, static_cast<off_t>(from));
  }
  struct stat old_now() const {
    struct stat st {};
    EXPECT_EQ(::stat(dir.at("old").c_str(), &st), 0);
    return st;
  }
  struct stat temp_now() const {
    struct stat st {};
    EXPECT_EQ(::fstat(temp, &st), 0);
    return st;
  }

  Scratch dir;
  int temp = -1;
  ReplacementWrites writes;
};

TEST(ReplacementWrites, TheSameBytesAreComparedAndNotWritten) {
  const std::string data = random_bytes(3000000, 51);
  Pair p(data);
  EXPECT_EQ(p.write(data, 0, 1000000), 1000000u);
  EXPECT_EQ(p.write(data, 1000000, 2000000), 2000000u);
  EXPECT_TRUE(p.writes.comparing());
  EXPECT_EQ(p.writes.compared(), 3000000);
  EXPECT_EQ(p.temp_now().st_size, 0);
  EXPECT_EQ(p.temp_now().st_blocks, 0);
  EXPECT_EQ(p.writes.verdict(p.old_now()), Verdict::kSame);
}

TEST(ReplacementWrites, AFileThatHoldsMoreDiffers) {
  const std::string data = random_bytes(100000, 52);
  Pair p(data + "more");
  EXPECT_EQ(p.write(data, 0, data.size()), data.size());
  EXPECT_EQ(p.writes.verdict(p.old_now()), Verdict::kDiffers);
  // A file that changed since is not judged by what was compared.
  p.dir.write("old", data);
  EXPECT_EQ(p.writes.verdict(p.old_now()), Verdict::kUnknown);
}

// At the first difference the bytes compared go in first; later writes,
// also over what was copied, win.
TEST(ReplacementWrites, TheFirstDifferenceCopiesWhatWasCompared) {
  const std::string data = random_bytes(3000000, 53);
  std::string old = data;
  old[2500000] = static_cast<char>(old[2500000] ^ 1);
  Pair p(old);
  EXPECT_EQ(p.write(data, 0, 2000000), 2000000u);
  EXPECT_EQ(p.write(data, 2000000, 1000000), 1000000u);
  EXPECT_FALSE(p.writes.comparing());
  EXPECT_EQ(p.writes.compared(), -1);
  EXPECT_EQ(p.dir.read("new"), data);
  EXPECT_EQ(p.writes.known_same(p.old_now()), 2000000);
  const std::string other = random_bytes(10, 54);
  EXPECT_EQ(p.writes.write_at(p.temp, reinterpret_cast<const byte*>(other.data()), 10, 1000), 10u);
  EXPECT_EQ(p.dir.read("new"), data.substr(0, 1000) + other + data.substr(1010));
  EXPECT_EQ(p.writes.known_same(p.old_now()), 1000);
  EXPECT_EQ(p.writes.failure(), Failure::kNone);
}

// A write anywhere but after the last one is no comparison: it is written,
// the bytes compared copied before it.
TEST(ReplacementWrites, AWriteElsewhereEndsTheComparing) {
  const std::string data = random_bytes(200000, 55);
  Pair p(data);
  EXPECT_EQ(p.write(data, 0, 50000), 50000u);
  EXPECT_EQ(p.write(data, 100000, 100000), 100000u);
  EXPECT_FALSE(p.writes.comparing());
  EXPECT_EQ(p.dir.read("new"), data.substr(0, 50000) + std::string(50000, '\0') + data.substr(100000));
}

TEST(ReplacementWrites, DivergeCopiesAndKnowsNothingAfter) {
  const std::string data = random_bytes(200000, 56);
  Pair p(data);
  EXPECT_EQ(p.write(data, 0, 200000), 200000u);
  EXPECT_TRUE(p.writes.diverge());
  EXPECT_EQ(p.dir.read("new"), data);
  EXPECT_EQ(p.writes.known_same(p.old_now()), 0);
  EXPECT_TRUE(p.writes.diverge());  // once is enough
}

// The existing file changes between the comparing and the copy: the copy
// fails, and nothing of the changed file is called compared.
TEST(ReplacementWrites, AFileChangedBeforeTheCopyFailsIt) {
  struct Case {
    const char* name;
    bool shorter;        // cut short instead of written over
    bool by_difference;  // the copy comes from a write that differs
  };
  for (const Case& c : {Case{"rewritten, diverge()", false, false}, Case{"rewritten, a difference", false, true},
                        Case{"shorter, diverge()", true, false}, Case{"shorter, a difference", true, true}}) {
    SCOPED_TRACE(c.name);
    const std::string data = random_bytes(3000000, 57);
    Pair p(data + "tail");
    EXPECT_EQ(p.write(data, 0, 2500000), 2500000u);
    if (c.shorter) {
      ASSERT_EQ(::truncate(p.dir.at("old").c_str(), 2000000), 0);
    } else {
      // In place, where the copy reads it last.
      const int fd = ::open(p.dir.at("old").c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pwrite(fd, "!", 1, 2400000), 1);
      ::close(fd);
    }
    if (c.by_difference) {
      std::string differs = data;
      differs[2600000] = static_cast<char>(differs[2600000] ^ 1);
      EXPECT_EQ(p.write(differs, 2500000, 500000), 0u);
    } else {
      EXPECT_FALSE(p.writes.diverge());
    }
    EXPECT_EQ(p.writes.failure(), Failure::kChanged);
    EXPECT_EQ(p.writes.known_same(p.old_now()), 0);
  }
}

}  // namespace
}  // namespace dorva_test
