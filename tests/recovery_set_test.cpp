// Sets with recovery files, through the real binary: round trips in the
// three modes from standard input and from files, with cut files deleted or
// damaged at any place; too much damage; damaged and foreign recovery
// files; naming a recovery file; the -r option and the refusals of a chop
// with recovery files.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <xxhash.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include "stitch_support.h"

namespace dorva_test {
namespace {

enum class Mode { kNormal, kPrompted, kDevice };
enum class Harm {
  kDelete,    // the cut file is gone (a lost disk)
  kFlipData,  // one data byte changed (a bad sector)
  kTruncate,  // cut short (a broken copy)
  kMagic,     // a byte of the header magic changed
  kEmpty,     // emptied
  kSizeDigit,  // the lowest bit of the header's seventh size digit changed
};

// Cut file `index` of the set harmed; index 0 stands for the last one.
struct Loss {
  int index;
  Harm harm;
};

// The data bytes of a full cut file for -cN.
size_t full_bytes(int blocks) { return std::max<size_t>(static_cast<size_t>(blocks - 1) * 1024, 1024); }

std::string recovery_name(const std::string& stem, int n) {
  std::string name = cut_name(stem, n);
  name.back() = 'r';
  return name;
}

// `bytes` of a cut file after `harm`.
std::string harmed(std::string bytes, Harm harm) {
  switch (harm) {
    case Harm::kDelete:
    case Harm::kEmpty:
      return "";
    case Harm::kFlipData:
      if (bytes.size() > 1024) {
        bytes[1024 + (bytes.size() - 1024) / 2] ^= 0x40;
      } else {
        bytes[45] = bytes[45] == '9' ? '8' : '9';  // a size digit: the cut file is then short
      }
      return bytes;
    case Harm::kTruncate:
      return bytes.substr(0, bytes.size() > 1025 ? 1024 + (bytes.size() - 1024) / 2 : 600);
    case Harm::kMagic:
      bytes[3] = 'X';
      return bytes;
    case Harm::kSizeDigit:
      bytes[kMagic.size() + 12] ^= 1;
      return bytes;
  }
  return bytes;
}

// The answer to every disk prompt, the recovery disks' included.
constexpr const char* kAnyPrompt = "press enter";

// A run on a pseudo-terminal whose disk prompts are answered by `disks`:
// before answer i, disks[i] is put in the drive (nothing when it is null).
Command on_terminal(std::vector<std::string> args, std::vector<std::function<void()>> disks) {
  Command cmd;
  cmd.args = std::move(args);
  cmd.tty = true;
  for (size_t i = 0; i < disks.size(); ++i) cmd.answers.push_back({kAnyPrompt, "\r"});
  cmd.before_answers = std::move(disks);
  cmd.hang_up_after_answers = true;
  return cmd;
}

// ---------------------------------------------------------------------------
// Round trips.

struct RoundCase {
  const char* name;
  size_t bytes;
  int blocks;
  int files;  // -rN
  bool from_stdin;
  Mode mode;
  std::vector<Loss> losses;
  bool name_recovery_file = false;  // stitch by naming recovery file 1 (else a surviving cut file)
};

void PrintTo(const RoundCase& c, std::ostream* os) { *os << c.name; }

const RoundCase kRoundCases[] = {
    // Normal mode: every harm, any place, the first and the last included.
    {"one_lost_in_the_middle", 5000, 2, 1, false, Mode::kNormal, {{3, Harm::kDelete}}},
    {"first_and_last_lost", 5000, 2, 2, false, Mode::kNormal, {{1, Harm::kDelete}, {0, Harm::kDelete}}},
    {"first_damaged_last_truncated", 5000, 2, 2, false, Mode::kNormal, {{1, Harm::kFlipData}, {0, Harm::kTruncate}}},
    {"magic_and_emptied", 9000, 3, 2, false, Mode::kNormal, {{2, Harm::kMagic}, {4, Harm::kEmpty}}},
    {"three_of_three_lost", 9000, 3, 3, false, Mode::kNormal,
     {{1, Harm::kDelete}, {3, Harm::kFlipData}, {5, Harm::kTruncate}}},
    {"adjacent_lost", 20000, 5, 2, false, Mode::kNormal, {{2, Harm::kDelete}, {3, Harm::kDelete}}},
    {"empty_last_cut_file_lost", 3 * 1024, 2, 1, false, Mode::kNormal, {{0, Harm::kDelete}}},
    {"one_cut_file_lost", 700, 2, 1, false, Mode::kNormal, {{1, Harm::kDelete}}, true},
    {"empty_input_lost", 0, 2, 1, false, Mode::kNormal, {{1, Harm::kDelete}}, true},
    {"c1_lost", 5 * 1024 + 7, 1, 2, false, Mode::kNormal, {{2, Harm::kFlipData}, {6, Harm::kDelete}}},
    // Cut file 1 declares 24 data bytes instead of 1024: the cut files after
    // it are not placed by that size.
    {"first_declares_fewer_bytes", 5000, 2, 1, false, Mode::kNormal, {{1, Harm::kSizeDigit}}},
    {"nothing_lost", 5000, 2, 2, false, Mode::kNormal, {}},
    {"named_by_recovery_file", 5000, 2, 2, false, Mode::kNormal, {{2, Harm::kDelete}, {4, Harm::kMagic}}, true},
    {"transfer_blocks_across", 3000000, 1000, 2, false, Mode::kNormal, {{1, Harm::kFlipData}, {3, Harm::kTruncate}}},
    {"stdin_one_lost", 5000, 2, 1, true, Mode::kNormal, {{2, Harm::kFlipData}}},
    {"stdin_first_and_last", 7000, 3, 2, true, Mode::kNormal, {{1, Harm::kTruncate}, {0, Harm::kDelete}}},
    {"stdin_named_by_recovery_file", 7000, 3, 2, true, Mode::kNormal, {{1, Harm::kDelete}}, true},
    {"many_recovery_files", 20000, 2, 12, false, Mode::kNormal,
     {{1, Harm::kDelete}, {4, Harm::kDelete}, {5, Harm::kFlipData}, {8, Harm::kMagic}, {12, Harm::kEmpty},
      {0, Harm::kTruncate}}},
    // Prompted mode: one disk per file.
    {"prompted_middle_and_last", 5000, 2, 2, false, Mode::kPrompted, {{2, Harm::kDelete}, {0, Harm::kFlipData}}},
    {"prompted_last_lost", 5000, 2, 1, false, Mode::kPrompted, {{0, Harm::kDelete}}},
    {"prompted_stdin_first", 4000, 2, 1, true, Mode::kPrompted, {{1, Harm::kTruncate}}},
    {"prompted_named_by_recovery_file", 4000, 2, 2, false, Mode::kPrompted, {{1, Harm::kDelete}, {3, Harm::kMagic}}, true},
    // Device mode: every file under the one name, one disk after another.
    {"device_first_and_middle", 5000, 2, 2, false, Mode::kDevice, {{1, Harm::kDelete}, {3, Harm::kFlipData}}},
    {"device_last_lost", 5000, 2, 1, false, Mode::kDevice, {{0, Harm::kDelete}}},
    {"device_stdin_damaged_header", 4000, 2, 1, true, Mode::kDevice, {{2, Harm::kMagic}}},
    // Parity beyond the memory budget (three of 24 MiB): the chop keeps it in
    // a temporary file, the stitch its copies of the recovery disks.
    {"prompted_large_everything_lost", (48 << 20) + 5000, 24577, 3, false, Mode::kPrompted,
     {{1, Harm::kDelete}, {2, Harm::kFlipData}, {0, Harm::kDelete}}, true},
};

class RecoveryRoundTrip : public ::testing::TestWithParam<RoundCase> {};

TEST_P(RecoveryRoundTrip, RebuildsWhatWasLost) {
  const RoundCase& c = GetParam();
  Scratch dir;
  const std::string data = random_bytes(c.bytes, static_cast<unsigned>(c.bytes) + 5);
  const int count = static_cast<int>(c.bytes / full_bytes(c.blocks)) + 1;
  const std::string input = c.from_stdin ? "dorva.fil" : "Sample.Data";
  const std::string stem = c.from_stdin ? "dorvaf" : "sample";

  // The chop. In prompted mode the -p directory is a link to the disk in
  // the drive; in device mode the drive is one file, copied away after
  // every disk.
  std::vector<std::string> args = {"-c" + std::to_string(c.blocks), "-r" + std::to_string(c.files)};
  std::vector<std::string> disks;  // device mode: the files written, in order
  Result r;
  if (c.mode == Mode::kNormal) {
    if (!c.from_stdin) {
      dir.write(input, data);
      args.push_back(input);
    }
    Command cmd;
    cmd.args = args;
    cmd.stdin_data = data;
    cmd.stdin_kind = StdinKind::kPipe;
    r = run(dir, cmd);
  } else {
    const int prompts = count + c.files;
    std::vector<std::function<void()>> swaps;
    for (int i = 0; i < prompts; ++i) {
      if (c.mode == Mode::kPrompted) {
        swaps.push_back([&dir, i] {
          make_dirs(dir, "disk" + std::to_string(i + 1));
          std::remove(dir.at("drive").c_str());
          ASSERT_EQ(symlink(("disk" + std::to_string(i + 1)).c_str(), dir.at("drive").c_str()), 0);
        });
      } else {
        swaps.push_back([&dir, &disks, i] {
          if (i > 0) disks.push_back(dir.read("disk.img"));
        });
      }
    }
    args.push_back(c.mode == Mode::kPrompted ? "-pdrive" : "-ddisk.img");
    if (!c.from_stdin) {
      dir.write(input, data);
      args.push_back(input);
    }
    Command cmd = on_terminal(args, swaps);
    cmd.stdin_data = data;
    cmd.stdin_kind = StdinKind::kPipe;
    r = run(dir, cmd);
    EXPECT_EQ(r.answered, prompts);
    if (c.mode == Mode::kDevice) disks.push_back(dir.read("disk.img"));
  }
  ASSERT_EQ(r.status, 0) << r.err;
  if (!c.from_stdin) std::remove(dir.at(input).c_str());

  // Where each file of the set is: its path, or (device mode) its disk.
  auto cut_path = [&](int n) {
    return c.mode == Mode::kPrompted ? "disk" + std::to_string(n) + "/" + cut_name(stem, n) : cut_name(stem, n);
  };
  auto recovery_path = [&](int n) {
    return c.mode == Mode::kPrompted ? "disk" + std::to_string(count + n) + "/" + recovery_name(stem, n)
                                     : recovery_name(stem, n);
  };
  if (c.mode == Mode::kDevice) {
    ASSERT_EQ(disks.size(), static_cast<size_t>(count + c.files));
  } else {
    for (int n = 1; n <= count; ++n) ASSERT_TRUE(dir.exists(cut_path(n))) << cut_path(n);
    for (int n = 1; n <= c.files; ++n) {
      ASSERT_TRUE(dir.exists(recovery_path(n))) << recovery_path(n);
      // Beside the set: as large as cut file 1 and a block table of 16
      // bytes a MiB of each file, and 16. On a disk: never larger than a
      // cut file of the set, whose disk it shares.
      const size_t size = dir.read(recovery_path(n)).size(), first = dir.read(cut_path(1)).size();
      const size_t blocks = (first - 1024 + (1 << 20) - 1) >> 20;
      if (c.mode == Mode::kNormal) {
        EXPECT_EQ(size, first + 16 * (static_cast<size_t>(count + c.files) * blocks + 1));
      } else {
        EXPECT_LE(size, first);
      }
    }
  }

  // The harm.
  std::set<int> lost;
  std::set<int> deleted;
  for (const Loss& loss : c.losses) {
    const int n = loss.index == 0 ? count : loss.index;
    lost.insert(n);
    if (loss.harm == Harm::kDelete) deleted.insert(n);
    if (c.mode == Mode::kDevice) {
      disks[static_cast<size_t>(n - 1)] = harmed(disks[static_cast<size_t>(n - 1)], loss.harm);
    } else if (loss.harm == Harm::kDelete) {
      std::remove(dir.at(cut_path(n)).c_str());
    } else {
      dir.write(cut_path(n), harmed(dir.read(cut_path(n)), loss.harm));
    }
  }
  int first_kept = 1;
  while (lost.count(first_kept) != 0) ++first_kept;

  // The stitch.
  if (c.mode == Mode::kNormal) {
    r = run_dorva(dir, {c.name_recovery_file ? recovery_path(1) : cut_path(first_kept)});
  } else {
    // The cut files in order, then as many recovery disks as cut files were
    // lost. A lost disk is answered with s. A damaged one is refused and
    // then answered with s, when its header does not parse, or when the CRC
    // at its start is known for sure (it is the first, or the one before it
    // was read whole and checked). A lost or refused last cut file has the
    // first recovery disk come in its place.
    std::vector<std::pair<std::string, std::string>> order;  // what is in the drive, and the keys typed
    std::map<int, Harm> harm_of;
    for (const Loss& loss : c.losses) harm_of[loss.index == 0 ? count : loss.index] = loss.harm;
    std::set<int> accepted;
    auto judged = [&](int n) { return n == 1 || accepted.count(n - 1) != 0; };
    for (int n = 1; n <= count; ++n) {
      if (deleted.count(n) != 0) {
        if (n < count) order.push_back({"", "s"});
        continue;
      }
      order.push_back({"cut" + std::to_string(n), "\r"});
      const bool start_known = n == 1 || (accepted.count(n - 1) != 0 && lost.count(n - 1) == 0 && judged(n - 1));
      const bool refused = lost.count(n) != 0 && (harm_of[n] == Harm::kMagic || harm_of[n] == Harm::kEmpty || start_known);
      if (!refused) {
        accepted.insert(n);
      } else if (n < count) {
        order.push_back({"", "s"});
      }
    }
    for (int n = 1; n <= static_cast<int>(lost.size()); ++n) order.push_back({"recovery" + std::to_string(n), "\r"});
    auto put = [&](const std::string& what) {
      if (c.mode == Mode::kPrompted) {
        const std::string disk = what[0] == 'c' ? "disk" + what.substr(3)
                                                : "disk" + std::to_string(count + std::stoi(what.substr(8)));
        make_dirs(dir, disk);
        std::remove(dir.at("drive").c_str());
        ASSERT_EQ(symlink(disk.c_str(), dir.at("drive").c_str()), 0);
      } else {
        const int n = what[0] == 'c' ? std::stoi(what.substr(3)) : count + std::stoi(what.substr(8));
        dir.write("disk.img", disks[static_cast<size_t>(n - 1)]);
      }
    };
    std::vector<std::function<void()>> swaps;
    for (const auto& [what, keys] : order) {
      if (what.empty()) {
        swaps.push_back(nullptr);
      } else {
        swaps.push_back([&put, what = what] { put(what); });
      }
    }
    // The file named is in the drive when the run starts.
    const std::string first = c.name_recovery_file ? "recovery1" : "cut" + std::to_string(first_kept);
    put(first);
    std::string named;
    if (c.mode == Mode::kPrompted) {
      named = "drive/" + (c.name_recovery_file ? recovery_name(stem, 1) : cut_name(stem, first_kept));
    } else {
      named = "disk.img";
    }
    Command cmd = on_terminal({c.mode == Mode::kPrompted ? "-pdrive" : "-d", named}, swaps);
    for (size_t i = 0; i < order.size(); ++i) cmd.answers[i].second = order[i].second;
    r = run(dir, cmd);
    EXPECT_EQ(r.answered, static_cast<int>(order.size()));
  }
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_file(dir.at(input)) == data) << "the target differs from the input";
  // One warning for each cut file rebuilt, and no error.
  std::string rebuilt;
  for (int n : lost) rebuilt += line("cut file #" + std::to_string(n) + " rebuilt from the recovery files.");
  EXPECT_NE(r.err.find(rebuilt), std::string::npos) << r.err;
  EXPECT_EQ(occurrences(r.err, "rebuilt from the recovery files."), lost.size()) << r.err;
  EXPECT_EQ(r.err.find("failed its checks"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Sets, RecoveryRoundTrip, ::testing::ValuesIn(kRoundCases),
                         [](const ::testing::TestParamInfo<RoundCase>& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------
// Too much damage, damaged and foreign recovery files, exact messages.

class RecoverySet : public ::testing::Test {
 protected:
  // Chops `bytes` bytes as Sample.Data with `args` and removes the input.
  void chop_set(size_t bytes, std::vector<std::string> args, unsigned seed = 77) {
    data_ = random_bytes(bytes, seed);
    dir_.write("Sample.Data", data_);
    args.push_back("Sample.Data");
    Result r = run_dorva(dir_, args);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.err, "");
    std::remove(dir_.at("Sample.Data").c_str());
  }

  Scratch dir_;
  std::string data_;
};

TEST_F(RecoverySet, OneLossMoreThanRecoveryFilesIsDamageAndSaysWhatItNeeds) {
  chop_set(5000, {"-c2", "-r2"});  // five cut files
  std::remove(dir_.at("sample01.dvp").c_str());
  std::remove(dir_.at("sample03.dvp").c_str());
  dir_.write("sample05.dvp", harmed(dir_.read("sample05.dvp"), Harm::kFlipData));
  Result r = run_dorva(dir_, {"sample02.dvp"});
  EXPECT_EQ(r.status, 9);
  EXPECT_EQ(r.err, skipped(1) + skipped(3) + crc_mismatch(5) +
                       line("cut files #1, #3 and #5 cannot be rebuilt: that needs 3 recovery files of the set, and 2 "
                            "were found usable.") +
                       failed_checks("Sample.Data"));
}

TEST_F(RecoverySet, ADamagedRecoveryFileIsNotUsed) {
  chop_set(5000, {"-c2", "-r2"});
  std::string rec = dir_.read("sample01.dvr");
  rec[2000] ^= 1;
  dir_.write("sample01.dvr", rec);
  std::remove(dir_.at("sample04.dvp").c_str());
  Result r = run_dorva(dir_, {"sample02.dvp"});
  EXPECT_EQ(r.status, 0);
  // Its block is judged by the block table as the rebuild reads it.
  EXPECT_EQ(r.err, skipped(4) + line("recovery file ./sample01.dvr: 1024-byte block at 0 damaged.") +
                       line("cut file #4 rebuilt from the recovery files.") + set_not_whole(1, "sample02.dvp"));
  EXPECT_TRUE(dir_.read("Sample.Data") == data_);

  // With two cut files lost, the damaged one is missed.
  std::remove(dir_.at("Sample.Data").c_str());
  std::remove(dir_.at("sample02.dvp").c_str());
  r = run_dorva(dir_, {"sample03.dvp"});
  EXPECT_EQ(r.status, 9);
  EXPECT_EQ(r.err, skipped(2) + skipped(4) + line("recovery file ./sample01.dvr: 1024-byte block at 0 damaged.") +
                       line("cut files #2 and #4 cannot be rebuilt: that needs 2 recovery files of the set, and 1 "
                            "was found usable.") +
                       failed_checks("Sample.Data"));
}

TEST_F(RecoverySet, RecoveryFilesOfAnotherSetAreNotUsed) {
  // A chop without recovery files over a set that had one, with other data
  // of the same size, removes the old recovery file; put back (from a copy
  // kept elsewhere), it fits no longer.
  chop_set(5000, {"-c2", "-r1"});
  const std::string old_recovery = dir_.read("sample01.dvr");
  chop_set(5000, {"-c2"}, 78);
  EXPECT_FALSE(dir_.exists("sample01.dvr"));
  dir_.write("sample01.dvr", old_recovery);
  std::remove(dir_.at("sample02.dvp").c_str());
  Result r = run_dorva(dir_, {"sample01.dvp"});
  EXPECT_EQ(r.status, 9);
  EXPECT_EQ(r.err, skipped(2) +
                       line("recovery file ./sample01.dvr does not fit the cut files read: it records the set crc " +
                            hex_upper(crc16_bitwise(random_bytes(5000, 77))) + ", cut file #5 records " +
                            hex_upper(crc16_bitwise(data_)) + " -- not used.") +
                       line("no usable recovery file of the set was found: rebuilding #2 needs 1 of them.") +
                       failed_checks("Sample.Data"));
}

// ---------------------------------------------------------------------------
// Recovery files of an earlier chop of the same file with another cut size,
// beside the set (copied back with it, or left by an older version): they
// record the same name and count but another size of a full cut file.
// Where data goes comes from the cut files' own headers alone, and such a
// recovery file is never used.

// 45000 bytes make five cut files with -c10 (9216 data bytes each but the
// last) and with -c11 (10240).
constexpr size_t kStaleBytes = 45000;

struct StaleCase {
  const char* name;
  std::vector<std::string> first;   // the chop whose recovery files stay
  std::vector<std::string> second;  // the chop of the set that is stitched
  std::vector<std::string> removed;
  int status;
  std::string err;
  // The target: the data, or with status 9 the data of cut file `hole`
  // (1 to 5) left as zeros, in its place.
  int hole = 0;
  size_t full = 0;  // the data bytes of the second chop's full cut files
};

void PrintTo(const StaleCase& c, std::ostream* os) { *os << c.name; }

std::string not_fitting(const std::string& file, size_t recorded, size_t held) {
  return line("recovery file ./" + file + " does not fit the cut files read: it records " + std::to_string(recorded) +
              " data bytes for cut file #1, which holds " + std::to_string(held) + " -- not used.");
}

const StaleCase kStaleCases[] = {
    {"larger_cut_size_before", {"-c11", "-r2"}, {"-c10"}, {}, 0, ""},
    {"smaller_cut_size_before", {"-c10", "-r2"}, {"-c11"}, {}, 0, ""},
    {"the_current_one_lost_stale_ones_left", {"-c10", "-r3"}, {"-c11", "-r1"}, {"sample01.dvr"}, 0, ""},
    {"the_current_one_rebuilds", {"-c10", "-r3"}, {"-c11", "-r1"}, {"sample02.dvp"}, 0,
     skipped(2) + line("cut file #2 rebuilt from the recovery files.") + set_not_whole(1, "sample01.dvp")},
    {"stale_ones_refused_for_a_loss", {"-c11", "-r2"}, {"-c10"}, {"sample03.dvp"}, 9,
     skipped(3) + not_fitting("sample01.dvr", 10240, 9216) + not_fitting("sample02.dvr", 10240, 9216) +
         line("no usable recovery file of the set was found: rebuilding #3 needs 1 of them.") +
         failed_checks("Sample.Data"),
     3, 9216},
    {"the_current_one_lost_with_a_loss", {"-c10", "-r3"}, {"-c11", "-r1"}, {"sample01.dvr", "sample04.dvp"}, 9,
     skipped(4) + not_fitting("sample02.dvr", 9216, 10240) + not_fitting("sample03.dvr", 9216, 10240) +
         line("no usable recovery file of the set was found: rebuilding #4 needs 1 of them.") +
         failed_checks("Sample.Data"),
     4, 10240},
};

class StaleRecoveryFiles : public ::testing::TestWithParam<StaleCase> {};

TEST_P(StaleRecoveryFiles, NeverPlaceDataNorRebuild) {
  const StaleCase& c = GetParam();
  Scratch dir;
  const std::string data = random_bytes(kStaleBytes, 91);
  make_dirs(dir, "old");
  ASSERT_EQ(chop(dir, data, c.first, "Sample.Data", "old"), 5);
  ASSERT_EQ(chop(dir, data, c.second), 5);
  for (int n = 1; n <= 3; ++n) {
    const std::string name = recovery_name("sample", n);
    if (dir.exists("old/" + name) && !dir.exists(name)) dir.write(name, dir.read("old/" + name));
  }
  for (const std::string& f : c.removed) ASSERT_EQ(std::remove(dir.at(f).c_str()), 0) << f;
  const auto before = snapshot(dir.path());

  Result r = run_dorva(dir, {"sample01.dvp"});
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, c.err);
  std::string expected = data;
  if (c.hole != 0) {
    const size_t at = static_cast<size_t>(c.hole - 1) * c.full;
    expected.replace(at, std::min(c.full, data.size() - at), std::string(std::min(c.full, data.size() - at), '\0'));
  }
  const std::string target = dir.read("Sample.Data");
  EXPECT_TRUE(target == expected) << "a target of " << target.size() << " bytes";

  // The summary's byte count is the target's length.
  Result verbose = run_dorva(dir, {"-v", "-tcheck.out", "sample01.dvp"});
  EXPECT_EQ(verbose.status, c.status);
  EXPECT_TRUE(dir.read("check.out") == target);
  EXPECT_TRUE(verbose.err.ends_with(" into check.out: " + std::to_string(target.size()) + " bytes, " +
                                    (c.status == 0 ? "every check passed.\n" : "some checks failed.\n")))
      << verbose.err;

  auto after = snapshot(dir.path());
  after.erase("Sample.Data");
  after.erase("check.out");
  EXPECT_TRUE(after == before) << "a member or recovery file changed";
}

INSTANTIATE_TEST_SUITE_P(Sets, StaleRecoveryFiles, ::testing::ValuesIn(kStaleCases),
                         [](const ::testing::TestParamInfo<StaleCase>& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------
// A recovery file forged by someone who knows the format passes every check
// it can pass on its own: its data CRC and header CRC match what it holds.
// Tried first and found not to fit the data, it must not stop a rebuild
// that the other recovery files can make.

// The lines of a recovery file's header, its data and its block table.
struct RecoveryFields {
  std::string index, count, size, name;
  std::string recovery;  // the recovery line up to its header CRC's digits
  std::string data;
};

// The 16 bytes of an XXH3-128 checksum, most significant first.
std::string xxh128_text(const std::string& bytes) {
  XXH128_canonical_t c;
  XXH128_canonicalFromHash(&c, XXH3_128bits(bytes.data(), bytes.size()));
  return std::string(reinterpret_cast<const char*>(c.digest), sizeof c.digest);
}

// `file` (a recovery file) after `change`, with its data CRC, header CRC
// and block table (its own blocks' entries and the table's checksum) made
// to fit.
std::string forged(const std::string& file, const std::function<void(RecoveryFields&)>& change) {
  std::vector<std::string> lines;
  size_t at = 0;
  for (int i = 0; i < 8; ++i) {
    const size_t end = file.find('\n', at);
    lines.push_back(file.substr(at, end - at));
    at = end + 1;
  }
  const size_t shard = std::stoul(lines[4]);
  RecoveryFields f{lines[2], lines[3], lines[4], lines[6], lines[7].substr(0, 118), file.substr(1024, shard)};
  std::string entries = file.substr(1024 + shard, file.size() - 1024 - shard - 16);
  change(f);
  std::string text = kMagic + f.index + "\n" + f.count + "\n" + f.size + "\n" + hex_upper(crc16_bitwise(f.data)) +
                     "\n" + f.name + "\n" + f.recovery;
  char crc[8];
  std::snprintf(crc, sizeof crc, "%04X", crc16_bitwise(text));
  text += std::string(crc) + "\n\n\n\x1a";
  text.resize(1023, '\n');
  text += '\x1a';
  const size_t mib = 1 << 20, blocks = (f.data.size() + mib - 1) / mib;
  const size_t own = static_cast<size_t>(std::stoi(f.recovery.substr(10, 2)) + std::stoi(f.index) - 1);
  for (size_t b = 0; b < blocks; ++b) entries.replace((own * blocks + b) * 16, 16, xxh128_text(f.data.substr(b * mib, mib)));
  return text + f.data + entries + xxh128_text(text + entries);
}

struct ForgeCase {
  const char* name;
  int lost;  // the cut file removed
  std::function<void(RecoveryFields&)> forge;
  std::string told;  // what is said of the forged sample01.dvr
};

void PrintTo(const ForgeCase& c, std::ostream* os) { *os << c.name; }

const std::string kForgedDoesNotFit = line("recovery file ./sample01.dvr does not fit the data of the set -- not used.");

const ForgeCase kForgeCases[] = {
    {"parity_changed", 3, [](RecoveryFields& f) { f.data[100] ^= 1; }, kForgedDoesNotFit},
    // With the last cut file lost nothing read can contradict the set's
    // final CRC: the forged file is a set of its own.
    // Its parity is the set's, and its table too: every block it rebuilds
    // is what the table records, and the result is whole.
    {"set_crc_changed_with_the_last_lost", 5,
     [](RecoveryFields& f) { f.recovery.replace(81, 4, f.recovery.substr(81, 4) == "0000" ? "0001" : "0000"); }, ""},
    // Its data under the other one's number: two recovery files #2 that
    // differ, either of which may be the true one.
    // With the other one's table, its block is not what it says.
    {"number_of_the_other", 3, [](RecoveryFields& f) { f.index = "02"; },
     line("recovery file ./sample01.dvr: 1024-byte block at 0 damaged.")},
    {"full_size_changed", 3,
     [](RecoveryFields& f) {
       f.size = "0000001023";
       f.recovery.replace(29, 10, "0000001023");
       f.data.resize(1023);
     },
     // Not needed, and not told: as a stale one of another chop.
     ""},
};

class ForgedRecoveryFile : public ::testing::TestWithParam<ForgeCase> {};

TEST_P(ForgedRecoveryFile, TheOtherOneRebuilds) {
  const ForgeCase& c = GetParam();
  Scratch dir;
  const std::string data = random_bytes(5000, 92);
  dir.write("Sample.Data", data);
  ASSERT_EQ(run_dorva(dir, {"-c2", "-r2", "Sample.Data"}).status, 0);  // five cut files
  std::remove(dir.at("Sample.Data").c_str());
  std::remove(dir.at(cut_name("sample", c.lost)).c_str());
  dir.write("sample01.dvr", forged(dir.read("sample01.dvr"), c.forge));
  const auto before = snapshot(dir.path());

  Result r = run_dorva(dir, {"sample02.dvp"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, skipped(c.lost) + c.told + line("cut file #" + std::to_string(c.lost) +
                                                   " rebuilt from the recovery files.") +
                       set_not_whole(1, "sample02.dvp"));
  EXPECT_TRUE(dir.read("Sample.Data") == data);
  auto after = snapshot(dir.path());
  after.erase("Sample.Data");
  EXPECT_TRUE(after == before) << "a member or recovery file changed";
}

INSTANTIATE_TEST_SUITE_P(Files, ForgedRecoveryFile, ::testing::ValuesIn(kForgeCases),
                         [](const ::testing::TestParamInfo<ForgeCase>& row) { return std::string(row.param.name); });

// In prompted mode the recovery disk given in place of the lost last cut
// file is damaged, and no other comes: the loss is told by its number.
TEST_F(RecoverySet, ADamagedRecoveryDiskInPlaceOfTheLastCutFileNamesWhatIsLost) {
  chop_set(4500, {"-c2", "-r1"});  // five cut files
  std::remove(dir_.at("sample05.dvp").c_str());
  std::string rec = dir_.read("sample01.dvr");
  rec[2000] ^= 1;
  dir_.write("sample01.dvr", rec);
  const auto before = snapshot(dir_.path());
  Command cmd = prompted({"-p", "sample01.dvp"}, 5);
  cmd.answers.push_back({kRecoveryPrompt, "q"});
  Result r = run(dir_, cmd);
  EXPECT_EQ(r.status, 9);
  EXPECT_EQ(r.err, kPrompt + kPrompt + kPrompt + kPrompt + kPrompt +
                       line("recovery file ./sample01.dvr is damaged: its data do not match its CRC -- not used.") +
                       line(kRecoveryPrompt) +
                       line("no usable recovery file of the set was found: cut file #5 and any after it are lost.") +
                       failed_checks("Sample.Data"));
  EXPECT_TRUE(dir_.read("Sample.Data") == data_.substr(0, 4096));
  auto after = snapshot(dir_.path());
  after.erase("Sample.Data");
  EXPECT_TRUE(after == before);
}

TEST_F(RecoverySet, ARecoveryFileNamedStitchesItsSetOrIsRefusedWhenDamaged) {
  chop_set(5000, {"-c2", "-r1"});
  Result r = run_dorva(dir_, {"sample01.dvr"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(dir_.read("Sample.Data") == data_);
  std::remove(dir_.at("Sample.Data").c_str());

  // A set renamed to upper case, as removable media show it, with a cut
  // file lost.
  for (const std::string& f : dir_.files()) {
    std::string upper = f;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    ASSERT_EQ(std::rename(dir_.at(f).c_str(), dir_.at(upper).c_str()), 0);
  }
  std::remove(dir_.at("SAMPLE02.DVP").c_str());
  r = run_dorva(dir_, {"SAMPLE01.DVR"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, skipped(2, "./SAMPLE02.DVP") + line("cut file #2 rebuilt from the recovery files.") +
                       set_not_whole(1, "SAMPLE01.DVP"));
  EXPECT_TRUE(dir_.read("Sample.Data") == data_);

  std::string rec = dir_.read("SAMPLE01.DVR");
  rec[40] = '9';  // the size line, which the header CRC covers
  dir_.write("SAMPLE01.DVR", rec);
  r = run_dorva(dir_, {"-t/dev/null", "SAMPLE01.DVR"});
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.err, line("recovery file SAMPLE01.DVR is damaged: its header is damaged.") + kAborted);
}

TEST_F(RecoverySet, ADamagedCutFileRightAfterAMissingOneIsFoundByTheRebuild) {
  // Cut file 3 cannot be checked on its own (the header before it is
  // lost): its blocks are, against the block table, and it is rebuilt too.
  chop_set(5000, {"-c2", "-r2"});
  std::remove(dir_.at("sample02.dvp").c_str());
  dir_.write("sample03.dvp", harmed(dir_.read("sample03.dvp"), Harm::kFlipData));
  Result r = run_dorva(dir_, {"sample01.dvp"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, skipped(2) + line("cut file #3: 1024-byte block at 0 damaged.") +
                       line("cut file #2 rebuilt from the recovery files.") +
                       line("cut file #3 rebuilt from the recovery files.") + set_not_whole(2, "sample01.dvp"));
  EXPECT_TRUE(dir_.read("Sample.Data") == data_);

  // With one recovery file, two blocks of one stripe are too many.
  std::remove(dir_.at("Sample.Data").c_str());
  std::remove(dir_.at("sample02.dvr").c_str());
  r = run_dorva(dir_, {"sample01.dvp"});
  EXPECT_EQ(r.status, 9);
  EXPECT_EQ(r.err, skipped(2) + line("cut file #3: 1024-byte block at 0 damaged.") +
                       line("cut files #2 and #3 cannot be rebuilt: that needs 2 recovery files of the set, and 1 "
                            "was found usable.") +
                       failed_checks("Sample.Data"));
}

TEST_F(RecoverySet, SummariesCountTheRecoveryFiles) {
  data_ = random_bytes(5000, 79);
  dir_.write("Sample.Data", data_);
  Result r = run_dorva(dir_, {"-v", "-c2", "-r2", "Sample.Data"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.err.ends_with(line("chopped Sample.Data into 5 cut files, 10120 bytes in all (5000 bytes of data), "
                                   "and 2 recovery files of 2048 bytes.")))
      << r.err;
  std::remove(dir_.at("Sample.Data").c_str());
  std::remove(dir_.at("sample04.dvp").c_str());
  r = run_dorva(dir_, {"-v", "sample01.dvp"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.err.ends_with(line("cut file #4 rebuilt from the recovery files.") + set_not_whole(1, "sample01.dvp") +
                              line("stitched 4 cut files and rebuilt 1 into Sample.Data: 5000 bytes, every check "
                                   "passed.")))
      << r.err;
}

TEST_F(RecoverySet, AVerifyToDevNullChecksTheRebuild) {
  chop_set(5000, {"-c2", "-r1"});
  std::remove(dir_.at("sample03.dvp").c_str());
  const std::string said =
      skipped(3) + line("cut file #3 rebuilt from the recovery files.") + set_not_whole(1, "sample01.dvp");
  Result r = run_dorva(dir_, {"-t/dev/null", "sample01.dvp"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, said);
  // The same where standard output goes to the null device too, as in a
  // script or a cron job: the target named is not taken for standard
  // output, which could take the data only in order.
  Command quiet;
  quiet.program = "/bin/sh";
  quiet.args = {"-c", "exec \"$0\" -t/dev/null sample01.dvp >/dev/null", dorva_binary()};
  r = run(dir_, quiet);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, said);
  EXPECT_FALSE(dir_.exists("Sample.Data"));
}

TEST_F(RecoverySet, LargeCutFiles) {
  // Three recovery files of a full cut file of 24 MiB: 72 MiB of parity,
  // computed in windows.
  chop_set(30 << 20, {"-c24577", "-r3"});
  // The header, the parity, and a table of 24 blocks of 5 files.
  EXPECT_EQ(dir_.read("sample01.dvr").size(), 1024u + (24u << 20) + 16u * (5u * 24u + 1u));
  std::remove(dir_.at("sample01.dvp").c_str());
  dir_.write("sample02.dvp", harmed(dir_.read("sample02.dvp"), Harm::kTruncate));
  Result r = run_dorva(dir_, {"sample03.dvr"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(dir_.read("Sample.Data") == data_);
}

// Where the cores allow, a chop codes the parity from its input while it
// writes the cut files, into a temporary file for each recovery file, which
// becomes that file where nothing has its name, and is copied into the file
// that has it otherwise. On one core, where that parity cannot be kept (a
// write to its temporary file fails), and where it may not be the cut
// files' (the input changed after the last of them was checked), the chop
// codes it from the cut files, read again. Every road gives the same
// recovery files, byte for byte, made as the cut files are (their mode),
// and leaves nothing else beside the set.
TEST(RecoveryCoding, EveryRoadGivesTheSameRecoveryFiles) {
  // Four cut files of 2 MiB of data, the last shorter.
  const std::string data = random_bytes((6 << 20) + 4321, 83);
  struct Road {
    const char* what;
    std::string fault;  // empty: none
    bool one_core;
    bool earlier = false;  // recovery files of another set have the names
  };
  const Road roads[] = {
      {"on one core", "", true},
      {"on every core", "", false},
      {"over the recovery files of an earlier chop", "", false, true},
      {"its temporary file cannot be written", "DORVA_FAULT_WRITE=/#* (deleted):0", false},
      {"the input changed after its last cut file", "DORVA_FAULT_CHANGE=sample04.dvp:close:grow:Sample.Data", false},
  };
  const std::vector<std::string> names = {"Sample.Data",  "sample01.dvp", "sample01.dvr", "sample02.dvp",
                                          "sample02.dvr", "sample03.dvp", "sample04.dvp"};
  std::string first, second;  // the recovery files of the first road
  for (const Road& road : roads) {
    SCOPED_TRACE(road.what);
    Scratch dir;
    dir.write("Sample.Data", data);
    if (road.earlier) {
      dir.write("sample01.dvr", random_bytes(3 << 20, 84));
      dir.write("sample02.dvr", "x");
    }
    Command cmd;
    if (!road.fault.empty()) {
      std::string fault = road.fault;
      if (fault.ends_with(":Sample.Data")) fault.replace(fault.size() - 11, 11, dir.at("Sample.Data"));
      cmd = with_fault({}, fault);
    }
    cmd.args = {"-c2049", "-r2", "Sample.Data"};
    const Result r = road.one_core ? run_on_one_core(dir, cmd) : run(dir, cmd);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(dir.files(), names);
    struct stat cut, recovery;
    ASSERT_EQ(::stat(dir.at("sample01.dvp").c_str(), &cut), 0);
    for (const char* name : {"sample01.dvr", "sample02.dvr"}) {
      ASSERT_EQ(::stat(dir.at(name).c_str(), &recovery), 0);
      EXPECT_EQ(recovery.st_mode, cut.st_mode) << name;
      EXPECT_EQ(recovery.st_nlink, 1u) << name;
    }
    if (first.empty()) {
      first = dir.read("sample01.dvr");
      second = dir.read("sample02.dvr");
      ASSERT_EQ(first.size(), 1024u + (2u << 20) + 16u * (6u * 2u + 1u));
      continue;
    }
    EXPECT_TRUE(dir.read("sample01.dvr") == first);
    EXPECT_TRUE(dir.read("sample02.dvr") == second);
    // And they are the set's: two lost cut files come back.
    std::remove(dir.at("Sample.Data").c_str());
    std::remove(dir.at("sample01.dvp").c_str());
    std::remove(dir.at("sample04.dvp").c_str());
    const Result stitched = run_dorva(dir, {"sample02.dvp"});
    EXPECT_EQ(stitched.status, 0) << stitched.err;
    EXPECT_TRUE(dir.read("Sample.Data") == data);
  }
}

// A chop whose recovery files cannot be written (a full disk, a failed
// flush at their close), or that a signal ends while it writes them, leaves
// its whole cut files and no half-written recovery file at a name of the
// set: a check would take such a file for no file of the set at all.
TEST(RecoveryCoding, AFailedRecoveryFileLeavesNoneBehind) {
  const std::string data = random_bytes((6 << 20) + 4321, 84);
  const std::vector<std::string> cut_files = {"Sample.Data", "sample01.dvp", "sample02.dvp", "sample03.dvp",
                                              "sample04.dvp"};
  struct Road {
    const char* what;
    std::string fault;
    bool one_core;
  };
  const Road roads[] = {
      {"a write inside recovery file 1", "DORVA_FAULT_WRITE=/sample01.dvr:5000", false},
      {"a write inside recovery file 1, on one core", "DORVA_FAULT_WRITE=/sample01.dvr:5000", true},
      {"the first write of recovery file 2", "DORVA_FAULT_WRITE=/sample02.dvr:0", false},
      {"the close of recovery file 2", "DORVA_FAULT_CLOSE=/sample02.dvr", false},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.what);
    Scratch dir;
    dir.write("Sample.Data", data);
    Command cmd = with_fault({"-c2049", "-r2", "Sample.Data"}, road.fault);
    const Result r = road.one_core ? run_on_one_core(dir, cmd) : run(dir, cmd);
    EXPECT_EQ(r.status, 4);
    EXPECT_TRUE(r.err.ends_with(kAborted)) << r.err;
    EXPECT_EQ(dir.files(), cut_files);
    std::remove(dir.at("Sample.Data").c_str());
    const Result stitched = run_dorva(dir, {"sample01.dvp"});
    EXPECT_EQ(stitched.status, 0) << stitched.err;
    EXPECT_TRUE(dir.read("Sample.Data") == data);
  }

  // A termination signal while recovery file 1 is being written, each of
  // its writes slowed down.
  Scratch dir;
  dir.write("Sample.Data", data);
  const Command cmd = with_fault({}, "DORVA_FAULT_SLOW=/sample01.dvr:200");
  std::vector<char*> env;
  for (const std::string& e : cmd.env) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  const std::string program = dorva_binary();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (chdir(dir.path().c_str()) != 0) _exit(126);
    setsid();
    const char* args[] = {program.c_str(), "-q", "-c2049", "-r2", "Sample.Data", nullptr};
    execve(program.c_str(), const_cast<char**>(args), env.data());
    _exit(127);
  }
  struct stat st {};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((stat(dir.at("sample01.dvr").c_str(), &st) != 0 || st.st_size == 0) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GT(st.st_size, 0) << "recovery file 1 was never written";
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(dir.files(), cut_files);
}

// The recovery files a chop makes from the parity coded ahead are written
// and closed through their names: a write or a close that fails there
// fails the chop as it does in a file the chop creates.
TEST(RecoveryCoding, AFaultInANewRecoveryFileFailsTheChop) {
  const std::string data = random_bytes((4 << 20) + 1000, 85);
  struct Case {
    const char* what;
    const char* fault;
    std::string said;
  };
  const std::string unwritten = "can't write the recovery files: recovery file #";
  const Case cases[] = {
      {"its header", "DORVA_FAULT_WRITE=/sample01.dvr:0", unwritten + "1 cannot be written: No space left on device"},
      {"its block table", "DORVA_FAULT_WRITE=/sample02.dvr:2098200",
       unwritten + "2 cannot be written: No space left on device"},
      {"its close", "DORVA_FAULT_CLOSE=/sample02.dvr", "error writing recovery file ./sample02.dvr: Input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch dir;
    dir.write("Sample.Data", data);
    Command cmd = with_fault({"-c2049", "-r2", "Sample.Data"}, c.fault);
    const Result r = run(dir, cmd);
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, line(c.said) + kAborted);
    EXPECT_TRUE(dir.read("Sample.Data") == data);
  }
}

// ---------------------------------------------------------------------------
// The option and the chop's refusals.

TEST(RecoveryOption, TakesOneToNinetyNine) {
  struct Case {
    const char* arg;
    int status;
    int recovery_files;  // made, when the chop ran
  };
  const Case cases[] = {
      {"-r1", 0, 1}, {"-r7", 0, 7}, {"-r99", 0, 99}, {"-r0", 1, 0}, {"-r100", 1, 0},
      {"-r", 1, 0},  {"-rx", 1, 0}, {"-r2x", 1, 0},  {"-r-1", 1, 0}, {"-r 2", 1, 0},
  };
  const std::string range = "        the number of recovery files is 1 to 99: -r2.\n";
  const std::string apart = "        the number is written attached to the option: -r2, not -r 2.\n";
  for (const Case& c : cases) {
    Scratch dir;
    dir.write("in.bin", random_bytes(3000, 1));
    Result r = run_dorva(dir, {c.arg, "-c2", "in.bin"});
    EXPECT_EQ(r.status, c.status) << c.arg;
    if (c.status != 0) {
      EXPECT_EQ(r.err, line(std::string("invalid argument ") + c.arg) + (c.arg[2] == '\0' ? apart : range) +
                           line("aborting."))
          << c.arg;
      EXPECT_EQ(dir.files(), std::vector<std::string>{"in.bin"}) << c.arg;
      continue;
    }
    int made = 0;
    for (const std::string& f : dir.files()) made += f.ends_with(".dvr") ? 1 : 0;
    EXPECT_EQ(made, c.recovery_files) << c.arg;
  }
}

TEST(RecoveryChopRefusals, NothingIsCreated) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string err;
    std::string link = "";  // a hard link of the input under this name
  };
  const std::string longest(838, 'n');  // 960 less the 122 bytes of the recovery line
  const Case cases[] = {
      {"a stored name too long for the recovery line", {"-r1", "-t" + longest + "n"}, "in.bin", 4,
       line("the name to store in the header is longer than 838 bytes, which leaves no room for the recovery line; "
            "give a shorter one with -t.") +
           kAborted},
      // Named like a recovery file, without a header: not chopped at all.
      {"the input at a recovery file's name", {"-r2", "-Sinaaaa"}, "inaaaa02.dvr", 8,
       line("inaaaa02.dvr looks like a damaged recovery file: it is named like one, but it does not begin with a "
            "header; nothing was written.") +
           "        to chop it as data, give it on standard input.\n" + kAborted},
      // Another name of the same file.
      {"a hard link of the input at a recovery file's name", {"-r2", "-Sinaaaa"}, "in.bin", 4,
       line("recovery file ./inaaaa02.dvr is the input being chopped; refusing to overwrite it.") + kAborted,
       "inaaaa02.dvr"},
  };
  for (const Case& c : cases) {
    Scratch dir;
    dir.write(c.input, random_bytes(3000, 2));
    std::vector<std::string> listing = {c.input};
    if (!c.link.empty()) {
      ASSERT_EQ(link(dir.at(c.input).c_str(), dir.at(c.link).c_str()), 0);
      listing.push_back(c.link);
      std::sort(listing.begin(), listing.end());
    }
    std::vector<std::string> args = c.args;
    args.push_back("-c2");
    args.push_back(c.input);
    Result r = run_dorva(dir, args);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(dir.files(), listing) << c.what;
  }
  // The longest name that leaves room is taken.
  Scratch dir;
  dir.write("in.bin", random_bytes(3000, 2));
  EXPECT_EQ(run_dorva(dir, {"-r1", "-t" + longest, "-c2", "in.bin"}).status, 0);
}

}  // namespace
}  // namespace dorva_test
