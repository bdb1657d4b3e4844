// --list, --check and --repair through the real binary: what a list of a
// set with a lost member shows, the three statuses of a check on sets with
// and without recovery files, every file of the set unchanged afterwards,
// what -q keeps; repairs that give back the chop's files byte for byte, a
// hopeless set and a file in the way that it leaves alone, write faults
// that leave the set as it was; and the options the three refuse.
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "block_table.h"
#include "harness.h"
#include "recovery_format.h"
#include "stitch_support.h"
#include "test_support.h"

extern char** environ;

namespace dorva_test {
namespace {

// A set of 5 cut files (-c64: 64512 data bytes each but the last) of
// big.dat, with `recovery` recovery files.
std::map<std::string, std::string> make_set(const Scratch& s, int recovery) {
  s.write("big.dat", random_bytes(300000, 21));
  std::vector<std::string> args = {"-c64", "big.dat"};
  if (recovery > 0) args.insert(args.begin(), "-r" + std::to_string(recovery));
  Result r = run_dorva(s, args);
  EXPECT_EQ(r.status, 0) << r.err;
  return s.contents();
}

void remove_file(const Scratch& s, const std::string& name) { EXPECT_EQ(::unlink(s.at(name).c_str()), 0) << name; }

// One data byte of `name` changed.
void flip_data(const Scratch& s, const std::string& name) {
  std::string bytes = s.read(name);
  bytes[1024 + 5000] ^= 0x01;
  s.write(name, bytes);
}

TEST(SetList, SetWithLostMember) {
  Scratch s;
  make_set(s, 2);
  remove_file(s, "bigdat03.dvp");
  const auto before = s.contents();
  for (const char* named : {"bigdat01.dvp", "bigdat02.dvr"}) {
    Result r = run_dorva(s, {"--list", named});
    EXPECT_EQ(r.status, 0) << named << r.err;
    EXPECT_NE(r.out.find("name:           big.dat\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("size:           300000 bytes\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("cut files:      5\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("full cut file:  64512 data bytes\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("recovery files: 2\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("cut file      03  size          -  crc      -  missing  ./bigdat03.dvp\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("cut file      05  size      41952  crc 0x"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("recovery file 02  size      64512  crc 0x"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(s.contents(), before);
}

TEST(SetList, ForeignAndUnparsedMembers) {
  Scratch s;
  make_set(s, 1);
  // Cut file 2 of another set at the name of #2, a damaged header at #4.
  std::string foreign = s.read("bigdat05.dvp");
  foreign.replace(foreign.find("big.dat\n"), 8, "oth.dat\n");
  s.write("bigdat02.dvp", foreign);
  std::string four = s.read("bigdat04.dvp");
  four[36] = 'x';
  s.write("bigdat04.dvp", four);
  Result r = run_dorva(s, {"--list", "bigdat01.dvp"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("02  size          -  crc      -  of another set  ./bigdat02.dvp"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("04  size          -  crc      -  header does not parse  ./bigdat04.dvp"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("cut files:      5\n"), std::string::npos) << r.out;
}

struct CheckCase {
  const char* what;
  int recovery;
  std::function<void(const Scratch&)> harm;
  int status;
  std::vector<std::string> named;  // the files a line names
};

TEST(SetCheck, Statuses) {
  const CheckCase cases[] = {
      {"whole, no recovery files", 0, [](const Scratch&) {}, 0, {}},
      {"whole, recovery files", 2, [](const Scratch&) {}, 0, {}},
      {"a lost cut file", 2, [](const Scratch& s) { remove_file(s, "bigdat02.dvp"); }, 5, {"bigdat02.dvp"}},
      {"a damaged last cut file", 1, [](const Scratch& s) { flip_data(s, "bigdat05.dvp"); }, 5, {"bigdat05.dvp"}},
      {"a damaged recovery file", 2, [](const Scratch& s) { flip_data(s, "bigdat02.dvr"); }, 5, {"bigdat02.dvr"}},
      {"a lost recovery file", 2, [](const Scratch& s) { remove_file(s, "bigdat01.dvr"); }, 5, {"bigdat01.dvr"}},
      {"a lost cut file and a damaged one", 2,
       [](const Scratch& s) {
         remove_file(s, "bigdat01.dvp");
         flip_data(s, "bigdat04.dvp");
       },
       5, {"bigdat01.dvp", "bigdat04.dvp"}},
      {"a lost cut file, no recovery files", 0, [](const Scratch& s) { remove_file(s, "bigdat03.dvp"); }, 9,
       {"bigdat03.dvp"}},
      {"a damaged cut file, no recovery files", 0, [](const Scratch& s) { flip_data(s, "bigdat03.dvp"); }, 9,
       {"bigdat03.dvp"}},
      {"beyond its recovery files", 1,
       [](const Scratch& s) {
         remove_file(s, "bigdat02.dvp");
         flip_data(s, "bigdat01.dvr");
       },
       9, {"bigdat02.dvp", "bigdat01.dvr"}},
      {"two lost, one recovery file", 1,
       [](const Scratch& s) {
         remove_file(s, "bigdat02.dvp");
         remove_file(s, "bigdat03.dvp");
       },
       9, {"bigdat02.dvp", "bigdat03.dvp"}},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch s;
    make_set(s, c.recovery);
    c.harm(s);
    const auto before = s.contents();
    for (const char* named : {"bigdat05.dvp", "bigdat01.dvp"}) {
      if (!s.exists(named)) continue;
      Result r = run_dorva(s, {"--check", named});
      EXPECT_EQ(r.status, c.status) << r.err;
      EXPECT_EQ(r.out, "");
      for (const std::string& n : c.named) EXPECT_NE(r.err.find("(./" + n + ")"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(c.status == 0 ? "is whole." : "is not whole"), std::string::npos) << r.err;
      EXPECT_EQ(s.contents(), before) << "a check changed the set";
      EXPECT_EQ(list_dir(s.path()).size(), before.size()) << "a check left a file";
    }
  }
}

// A recovery file that records another set of the same name, number and
// size (an earlier chop's): whole on its own, but not of these cut files.
TEST(SetCheck, RecoveryFileOfAnEarlierChop) {
  Scratch s;
  s.write("big.dat", random_bytes(300000, 7));
  ASSERT_EQ(run_dorva(s, {"-c64", "-r1", "big.dat"}).status, 0);
  const std::string stale = s.read("bigdat01.dvr");
  s.write("big.dat", random_bytes(300000, 8));
  ASSERT_EQ(run_dorva(s, {"-f", "-c64", "-r1", "big.dat"}).status, 0);
  s.write("bigdat01.dvr", stale);
  Result r = run_dorva(s, {"--check", "bigdat01.dvp"});
  EXPECT_EQ(r.status, 5) << r.err;
  EXPECT_NE(r.err.find("recovery file #1 (./bigdat01.dvr) is not whole"), std::string::npos) << r.err;
}

// Standard output on /dev/null, where the check's own look at whether the
// data can be rebuilt goes, as a script or a benchmark runs it.
TEST(SetCheck, StandardOutputOnDevNull) {
  Scratch s;
  const auto chopped = make_set(s, 2);
  remove_file(s, "bigdat03.dvp");
  for (const char* tool : {"--check", "--repair"}) {
    Command cmd;
    cmd.program = "/bin/sh";
    cmd.args = {"-c", "exec \"$0\" " + std::string(tool) + " bigdat01.dvp > /dev/null", dorva_binary()};
    Result r = run(s, cmd);
    EXPECT_EQ(r.status, std::string(tool) == "--check" ? 5 : 0) << tool << r.err;
  }
  EXPECT_EQ(s.contents(), chopped);
}

TEST(SetCheck, QuietKeepsTheVerdict) {
  Scratch s;
  make_set(s, 2);
  remove_file(s, "bigdat02.dvp");
  Result r = run_dorva(s, {"-q", "--check", "bigdat01.dvp"});
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.err.find("bigdat02.dvp) is missing"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("is not whole"), std::string::npos) << r.err;
  r = run_dorva(s, {"-Q", "--check", "bigdat01.dvp"});
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.err, "");
}

struct RepairCase {
  const char* what;
  int recovery;
  std::function<void(const Scratch&)> harm;
};

// A check through `named` says the set of make_set() with `recovery`
// recovery files is not whole (5) and changes nothing; a repair then gives
// back the files of the chop, `chopped`.
void expect_checked_not_whole_then_repaired(const Scratch& s, const std::map<std::string, std::string>& chopped,
                                            int recovery, const std::string& named) {
  const auto harmed = s.contents();
  Result r = run_dorva(s, {"--check", named});
  EXPECT_EQ(r.status, 5) << r.err;
  const std::string set = recovery == 1 ? "(5 cut files, 1 recovery file)" : "(5 cut files, 2 recovery files)";
  EXPECT_NE(r.err.find(set + " is not whole"), std::string::npos) << r.err;
  EXPECT_TRUE(s.contents() == harmed);
  r = run_dorva(s, {"--repair", named});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(s.contents() == chopped);
}

TEST(SetRepair, GivesBackTheChopsFiles) {
  const RepairCase cases[] = {
      {"two lost cut files and a damaged recovery file", 3,
       [](const Scratch& s) {
         remove_file(s, "bigdat02.dvp");
         remove_file(s, "bigdat04.dvp");
         flip_data(s, "bigdat01.dvr");
       }},
      {"the first and the last lost", 2,
       [](const Scratch& s) {
         remove_file(s, "bigdat01.dvp");
         remove_file(s, "bigdat05.dvp");
       }},
      {"a lost cut file and the one after it damaged, one recovery file too few to guess", 2,
       [](const Scratch& s) {
         remove_file(s, "bigdat02.dvp");
         flip_data(s, "bigdat03.dvp");
       }},
      {"a damaged header and a cut-short cut file", 2,
       [](const Scratch& s) {
         std::string three = s.read("bigdat03.dvp");
         three[45] = three[45] == '9' ? '8' : '9';
         s.write("bigdat03.dvp", three);
         s.write("bigdat04.dvp", s.read("bigdat04.dvp").substr(0, 2000));
       }},
      {"recovery files lost and damaged, every cut file whole", 2,
       [](const Scratch& s) {
         remove_file(s, "bigdat01.dvr");
         flip_data(s, "bigdat02.dvr");
       }},
      {"one lost cut file, one recovery file", 1, [](const Scratch& s) { remove_file(s, "bigdat02.dvp"); }},
      {"a member of the set under another number at a name, as a flipped index digit leaves", 2,
       [](const Scratch& s) {
         std::string two = s.read("bigdat02.dvp");
         two[35] = '6';
         s.write("bigdat02.dvp", two);
         std::string rec = s.read("bigdat01.dvr");
         rec[35] = '2';
         s.write("bigdat01.dvr", rec);
       }},
      {"nothing lost", 1, [](const Scratch&) {}},
  };
  for (const RepairCase& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch s;
    const auto chopped = make_set(s, c.recovery);
    c.harm(s);
    Result r = run_dorva(s, {"--repair", s.exists("bigdat02.dvr") ? "bigdat02.dvr" : "bigdat03.dvp"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(s.contents(), chopped) << r.err;
    EXPECT_EQ(list_dir(s.path()).size(), chopped.size()) << "a repair left a file";
    EXPECT_EQ(run_dorva(s, {"--check", "bigdat01.dvp"}).status, 0);
  }
}

// More files rebuilt at once than a stitch or a chop ever holds as
// temporaries.
TEST(SetRepair, ManyFilesAtOnce) {
  Scratch s;
  s.write("many.dat", random_bytes(20000, 3));
  ASSERT_EQ(run_dorva(s, {"-c2", "-r6", "many.dat"}).status, 0);
  const auto chopped = s.contents();
  for (const char* lost : {"manyda01.dvp", "manyda03.dvp", "manyda08.dvp", "manyda20.dvp", "manyda02.dvr",
                           "manyda06.dvr"}) {
    remove_file(s, lost);
  }
  Result r = run_dorva(s, {"--repair", "manyda02.dvp"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(s.contents(), chopped);
}

TEST(SetRepair, HopelessSetChangesNothing) {
  Scratch s;
  make_set(s, 1);
  remove_file(s, "bigdat02.dvp");
  remove_file(s, "bigdat04.dvp");
  const auto before = s.contents();
  Result r = run_dorva(s, {"--repair", "bigdat01.dvp"});
  EXPECT_EQ(r.status, 9) << r.err;
  EXPECT_NE(r.err.find("nothing was written or removed"), std::string::npos) << r.err;
  EXPECT_EQ(s.contents(), before);
  EXPECT_EQ(list_dir(s.path()).size(), before.size());
}

// A cut file of another set at a name the repair would write: left alone
// without -f (and then nothing at all is written), replaced with it.
TEST(SetRepair, AnotherSetsFileInTheWay) {
  Scratch s;
  const auto chopped = make_set(s, 2);
  std::string foreign = s.read("bigdat05.dvp");
  foreign.replace(foreign.find("big.dat\n"), 8, "oth.dat\n");
  s.write("bigdat02.dvp", foreign);
  remove_file(s, "bigdat04.dvp");
  const auto before = s.contents();
  Result r = run_dorva(s, {"--repair", "bigdat01.dvp"});
  EXPECT_EQ(r.status, 8) << r.err;
  EXPECT_NE(r.err.find("./bigdat02.dvp: it holds cut file #5 of oth.dat, not #2 of big.dat; it is not replaced without -f"), std::string::npos) << r.err;
  EXPECT_EQ(s.contents(), before);
  r = run_dorva(s, {"-f", "--repair", "bigdat01.dvp"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(s.contents(), chopped);
}

// A write or flush that fails on a file being rebuilt: nothing is put in
// place, no temporary is left, and the set is as it was.
TEST(SetRepair, WriteFaultsLeaveTheSetAsItWas) {
  const std::vector<std::string> faults = {
      "DORVA_FAULT_WRITE=/.bigdat04.dvp.dorva-??????:3000",
      "DORVA_FAULT_WRITE=/.bigdat02.dvr.dorva-??????:100",
      "DORVA_FAULT_FSYNC=/.bigdat04.dvp.dorva-??????",
  };
  for (const std::string& fault : faults) {
    SCOPED_TRACE(fault);
    Scratch s;
    make_set(s, 3);
    remove_file(s, "bigdat02.dvp");
    remove_file(s, "bigdat04.dvp");
    remove_file(s, "bigdat02.dvr");
    s.write("bigdat02.dvr", "");
    const auto before = s.contents();
    Result r = run(s, with_fault({"--repair", "bigdat01.dvp"}, fault));
    EXPECT_EQ(r.status, 8) << r.err;
    EXPECT_EQ(s.contents(), before) << r.err;
    EXPECT_EQ(list_dir(s.path()).size(), before.size()) << "a temporary was left";
  }
}

// A cut file whose fields and data are whole but whose header is not, byte
// for byte, the one a chop writes (a flipped byte in its padding, a field
// written another way): the reader takes it, the check names it, and the
// repair gives it a new header, with or without recovery files.
TEST(SetRepair, AHeaderTheReaderTakesButNoChopWrites) {
  struct Case {
    const char* what;
    int recovery;
    std::size_t at;
    char byte;
  };
  const Case cases[] = {
      {"a newline of the padding", 2, 100, 'x'},
      {"the last byte", 0, 1023, '\n'},
      {"the end-of-text mark after the name's empty lines (0: found)", 1, 0, '\n'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch s;
    const auto chopped = make_set(s, c.recovery);
    std::string two = s.read("bigdat02.dvp");
    two[c.at != 0 ? c.at : two.find("big.dat\n\n\n\n\x1a") + 11] = c.byte;
    s.write("bigdat02.dvp", two);
    ASSERT_EQ(run_dorva(s, {"-q", "-t/dev/null", "bigdat01.dvp"}).status, 0) << "the reader no longer takes it";
    Result r = run_dorva(s, {"--check", "bigdat01.dvp"});
    EXPECT_EQ(r.status, 5) << r.err;
    EXPECT_NE(r.err.find("cut file #2 (./bigdat02.dvp) is not whole: its header is not the one a chop writes"),
              std::string::npos)
        << r.err;
    r = run_dorva(s, {"--repair", "bigdat01.dvp"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(s.contents(), chopped);
  }
}

// The same header after a lost cut file, which leaves it to be checked by
// the rebuild: one repair writes it anew too.
TEST(SetRepair, AHeaderNoChopWritesRightAfterALostCutFile) {
  Scratch s;
  const auto chopped = make_set(s, 2);
  std::string two = s.read("bigdat02.dvp");
  two[100] = 'x';
  s.write("bigdat02.dvp", two);
  remove_file(s, "bigdat01.dvp");
  Result r = run_dorva(s, {"--check", "bigdat03.dvp"});
  EXPECT_EQ(r.status, 5) << r.err;
  r = run_dorva(s, {"--repair", "bigdat03.dvp"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(s.contents() == chopped);
}

// A rename into place that fails after another went: the run says which
// files are in place and which are not, leaves no temporary, and a second
// repair finishes the set.
TEST(SetRepair, ARenameThatFailsPartWayIsToldPlainly) {
  Scratch s;
  const auto chopped = make_set(s, 3);
  remove_file(s, "bigdat02.dvp");
  remove_file(s, "bigdat04.dvp");
  flip_data(s, "bigdat02.dvr");
  const std::string damaged = s.read("bigdat02.dvr");
  Result r = run(s, with_fault({"--repair", "bigdat01.dvp"}, "DORVA_FAULT_RENAME=bigdat04.dvp"));
  EXPECT_EQ(r.status, 8) << r.err;
  EXPECT_NE(r.err.find("can't put the rebuilt cut file in place of ./bigdat04.dvp: Input/output error"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("rebuilt and in place: ./bigdat02.dvp."), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("not in place, as they were before: ./bigdat04.dvp, ./bigdat02.dvr."), std::string::npos)
      << r.err;
  EXPECT_EQ(s.read("bigdat02.dvp"), chopped.at("bigdat02.dvp"));
  EXPECT_FALSE(s.exists("bigdat04.dvp"));
  EXPECT_EQ(s.read("bigdat02.dvr"), damaged);
  EXPECT_EQ(list_dir(s.path()).size(), chopped.size() - 1) << "a temporary was left";
  r = run_dorva(s, {"--repair", "bigdat01.dvp"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(s.contents(), chopped);
}

// The files at recovery-file names above the set's count. One that an
// earlier chop with more recovery files left (a whole recovery file of the
// set's name under its own number) is told by the check and removed by the
// repair, as a chop replacing that set removes it; anything else there is
// no file of the set and stays as it is.
TEST(SetRepair, WhatLiesAboveTheRecoveryCount) {
  struct Case {
    const char* what;
    std::function<void(const Scratch&, const std::string& earlier_third)> put;
    int check_status;
    bool stays;  // the file at bigdat03.dvr is left as it is
    const char* named = "bigdat02.dvp";
  };
  const Case cases[] = {
      {"left by an earlier -r3", [](const Scratch& s, const std::string& third) { s.write("bigdat03.dvr", third); },
       5, false},
      // The repair removes the file named, and checks the set again all
      // the same.
      {"left by an earlier -r3, and named",
       [](const Scratch& s, const std::string& third) { s.write("bigdat03.dvr", third); }, 5, false, "bigdat03.dvr"},
      {"left by an earlier -r3, recovery file 1 lost",
       [](const Scratch& s, const std::string& third) {
         s.write("bigdat03.dvr", third);
         remove_file(s, "bigdat01.dvr");
       },
       5, false},
      {"data", [](const Scratch& s, const std::string&) { s.write("bigdat03.dvr", "notes\n"); }, 0, true},
      {"an earlier third with its header damaged",
       [](const Scratch& s, const std::string& third) {
         std::string bytes = third;
         bytes[45] = bytes[45] == '9' ? '8' : '9';
         s.write("bigdat03.dvr", bytes);
       },
       0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch s;
    s.write("big.dat", random_bytes(300000, 21));
    ASSERT_EQ(run_dorva(s, {"-c64", "-r3", "big.dat"}).status, 0);
    const std::string third = s.read("bigdat03.dvr");
    ASSERT_EQ(run_dorva(s, {"-c64", "-r2", "big.dat"}).status, 0);
    ASSERT_FALSE(s.exists("bigdat03.dvr"));
    const auto chopped = s.contents();
    c.put(s, third);
    const std::string there = s.read("bigdat03.dvr");
    Result r = run_dorva(s, {"--check", c.named});
    EXPECT_EQ(r.status, c.check_status) << r.err;
    EXPECT_NE(r.err.find("(5 cut files, 2 recovery files)"), std::string::npos) << r.err;
    if (!c.stays) {
      EXPECT_NE(r.err.find("recovery file #3 (./bigdat03.dvr) is left from an earlier chop with 3 recovery files; "
                           "the set has 2."),
                std::string::npos)
          << r.err;
    }
    r = run_dorva(s, {"--repair", c.named});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.err.ends_with("is whole.\n")) << r.err;
    auto expected = chopped;
    if (c.stays) expected["bigdat03.dvr"] = there;
    EXPECT_EQ(s.contents(), expected) << r.err;
  }
}

// A set of 5 cut files of big.dat with `recovery` recovery files, chopped
// after an earlier version of big.dat (`change` makes this one of it) with
// -r3: what the chop wrote, before recovery files 2 and 3 of the earlier
// chop are put back beside the set (as a chop that failed part way or ran
// in prompted mode leaves them, over this chop's own where it has them).
std::map<std::string, std::string> chop_over_earlier(const Scratch& s, const std::function<void(std::string&)>& change,
                                                     int recovery) {
  std::string data = random_bytes(300000, 21);
  s.write("big.dat", data);
  EXPECT_EQ(run_dorva(s, {"-c64", "-r3", "big.dat"}).status, 0);
  const std::string earlier2 = s.read("bigdat02.dvr");
  const std::string earlier3 = s.read("bigdat03.dvr");
  change(data);
  s.write("big.dat", data);
  EXPECT_EQ(run_dorva(s, {"-c64", "-r" + std::to_string(recovery), "big.dat"}).status, 0);
  const auto chopped = s.contents();
  s.write("bigdat02.dvr", earlier2);
  s.write("bigdat03.dvr", earlier3);
  return chopped;
}

// Recovery files of an earlier chop of another version of big.dat left
// beside the set, more of them than the set has of its own: the cut files,
// whole and agreeing with the set's own recovery file, are the set; the
// earlier files are the ones a repair writes over or removes, and the cut
// files stay as the chop wrote them.
TEST(SetRepair, EarlierRecoveryFilesOutnumberingTheSets) {
  struct Case {
    const char* what;
    std::function<void(std::string&)> change;  // the earlier version into this one
  };
  const Case cases[] = {
      {"the input grew", [](std::string& data) { data += "more\n"; }},
      {"a byte of the last cut file changed", [](std::string& data) { data[data.size() - 10] ^= 0x20; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch s;
    const auto chopped = chop_over_earlier(s, c.change, 2);
    Result r = run_dorva(s, {"--check", "bigdat01.dvp"});
    EXPECT_EQ(r.status, 5) << r.err;
    EXPECT_NE(r.err.find("(5 cut files, 2 recovery files)"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("cut file #5"), std::string::npos) << r.err;
    r = run_dorva(s, {"--repair", "bigdat01.dvp"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(s.contents(), chopped) << r.err;
  }
}

// The same with the last cut file lost too, so that no header tells the
// sets apart: a chop writes its recovery files from number 1 up, so the
// set's own are those below the earlier chop's, however many those are;
// where the numbers do not tell (a recovery file of the earlier chop under
// the set's count), the set is the one whose recovery files rebuild the
// data whole.
TEST(SetRepair, EarlierRecoveryFilesOutnumberingTheSetsWithTheLastCutFileLost) {
  struct Case {
    const char* what;
    int recovery;                                // this chop's -r, after one with -r3
    std::function<void(std::string&)> change;  // the earlier version into this one
  };
  const Case cases[] = {
      {"the input grew", 1, [](std::string& data) { data += "more\n"; }},
      {"a byte of the last cut file changed", 1, [](std::string& data) { data[data.size() - 10] ^= 0x20; }},
      {"a byte of the first cut file changed", 1, [](std::string& data) { data[10] ^= 0x20; }},
      {"a byte of the first cut file changed, an earlier recovery file under the count", 2,
       [](std::string& data) { data[10] ^= 0x20; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch s;
    const auto chopped = chop_over_earlier(s, c.change, c.recovery);
    remove_file(s, "bigdat05.dvp");
    Result r = run_dorva(s, {"--check", "bigdat01.dvp"});
    EXPECT_EQ(r.status, 5) << r.err;
    const std::string set = c.recovery == 1 ? "(5 cut files, 1 recovery file)" : "(5 cut files, 2 recovery files)";
    EXPECT_NE(r.err.find(set), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("bigdat01.dvr"), std::string::npos) << r.err;
    r = run_dorva(s, {"--repair", "bigdat01.dvp"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(s.contents(), chopped) << r.err;
  }
}

// The recovery files of an earlier chop of another version of big.dat in
// place of all of the set's, and the last cut file lost: a cut file whose
// data give the CRC its header records but that the earlier chop's table
// finds damaged is of the later chop, and the earlier parity cannot give it
// back; a repair writes nothing over it. Damage that the CRC-16 lets pass
// (three bytes XORed with 88 10 80) is rebuilt all the same, and a stitch
// judges both the same way.
TEST(SetRepair, EarlierRecoveryFilesNeverRebuildACutFileToAnotherCrc) {
  struct Case {
    const char* what;
    bool rebuilds;
  };
  const Case cases[] = {{"a byte of cut file 4 changed before the last chop", false},
                        {"cut file 4 damaged where its CRC cannot see", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch s;
    std::string data = random_bytes(300000, 21);
    s.write("big.dat", data);
    ASSERT_EQ(run_dorva(s, {"-c64", "-r2", "big.dat"}).status, 0);
    const std::string earlier1 = s.read("bigdat01.dvr");
    const std::string earlier2 = s.read("bigdat02.dvr");
    const std::size_t at = 3 * 64512 + 100;  // in cut file 4
    if (!c.rebuilds) {
      data[at] ^= 0x20;
      s.write("big.dat", data);
      ASSERT_EQ(run_dorva(s, {"-c64", "-r2", "big.dat"}).status, 0);
      s.write("bigdat01.dvr", earlier1);
      s.write("bigdat02.dvr", earlier2);
    }
    const auto chopped = s.contents();
    if (c.rebuilds) {
      std::string cut = s.read("bigdat04.dvp");
      cut[1024 + 100] ^= static_cast<char>(0x88);
      cut[1024 + 101] ^= 0x10;
      cut[1024 + 102] ^= static_cast<char>(0x80);
      s.write("bigdat04.dvp", cut);
    }
    remove_file(s, "bigdat05.dvp");
    const auto before = s.contents();
    Result r = run_dorva(s, {"-tout.dat", "bigdat01.dvp"});
    EXPECT_EQ(r.status, c.rebuilds ? 0 : 9) << r.err;
    std::remove(s.at("out.dat").c_str());
    r = run_dorva(s, {"--check", "bigdat01.dvp"});
    EXPECT_EQ(r.status, c.rebuilds ? 5 : 9) << r.err;
    r = run_dorva(s, {"--repair", "bigdat01.dvp"});
    EXPECT_EQ(r.status, c.rebuilds ? 0 : 9) << r.err;
    EXPECT_TRUE(s.contents() == (c.rebuilds ? chopped : before)) << r.err;
  }
}

// Cut files of an earlier chop with a smaller -c left above the set, as
// many as the members of the set that are left after two of its cut files
// were lost: the counts tie, and the file named tells which is the set's,
// as in the stitch.
TEST(SetRepair, AnEarlierChopsCutFilesAsManyAsTheSetsMembersLeft) {
  Scratch s;
  s.write("big.dat", random_bytes(380000, 23));
  ASSERT_EQ(run_dorva(s, {"-c64", "big.dat"}).status, 0);  // six cut files
  std::map<std::string, std::string> earlier;
  for (const char* name : {"bigdat04.dvp", "bigdat05.dvp", "bigdat06.dvp"}) earlier[name] = s.read(name);
  s.write("big.dat", random_bytes(150000, 24));
  ASSERT_EQ(run_dorva(s, {"-c64", "-r2", "big.dat"}).status, 0);  // three, and two recovery files
  for (const auto& [name, bytes] : earlier) s.write(name, bytes);
  const auto chopped = s.contents();
  remove_file(s, "bigdat02.dvp");
  remove_file(s, "bigdat03.dvp");
  Result r = run_dorva(s, {"-t/dev/null", "bigdat01.dvp"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = run_dorva(s, {"--check", "bigdat01.dvp"});
  EXPECT_EQ(r.status, 5) << r.err;
  EXPECT_NE(r.err.find("(3 cut files, 2 recovery files) is not whole"), std::string::npos) << r.err;
  r = run_dorva(s, {"--repair", "bigdat01.dvp"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(s.contents() == chopped);
}

// Recovery files whose headers are all damaged, or lost but for one whose
// header is damaged or that stands under another number: their lines still
// tell that the set has them, and how many, so the set is not taken for
// one without any.
void flip_at(const Scratch& s, const std::string& name, std::size_t at);

// A digit of the size line of recovery file `name` turned into a letter.
void size_line_damaged(const Scratch& s, const std::string& name) {
  std::string bytes = s.read(name);
  bytes[45] = 'x';
  s.write(name, bytes);
}

TEST(SetRepair, RecoveryFilesWithDamagedHeadersOnly) {
  const RepairCase cases[] = {
      {"both headers damaged", 2,
       [](const Scratch& s) {
         for (const char* name : {"bigdat01.dvr", "bigdat02.dvr"}) {
           std::string bytes = s.read(name);
           bytes[49] = bytes[49] == '3' ? '4' : '3';  // the size line
           s.write(name, bytes);
         }
       }},
      {"one lost, the other's padding damaged", 2,
       [](const Scratch& s) {
         remove_file(s, "bigdat01.dvr");
         std::string bytes = s.read("bigdat02.dvr");
         bytes[900] = 'x';
         s.write("bigdat02.dvr", bytes);
       }},
      {"recovery file 1 moved over recovery file 2", 2,
       [](const Scratch& s) { ASSERT_EQ(::rename(s.at("bigdat01.dvr").c_str(), s.at("bigdat02.dvr").c_str()), 0); }},
      {"recovery file 2 moved over recovery file 1", 2,
       [](const Scratch& s) { ASSERT_EQ(::rename(s.at("bigdat02.dvr").c_str(), s.at("bigdat01.dvr").c_str()), 0); }},
      // Damage that leaves no header a reader takes: the lines that are
      // left still tell a recovery file of the set.
      {"the only one's magic damaged", 1, [](const Scratch& s) { flip_at(s, "bigdat01.dvr", 22); }},
      {"the only one's size line damaged", 1, [](const Scratch& s) { size_line_damaged(s, "bigdat01.dvr"); }},
      {"the only one's stored name damaged", 1, [](const Scratch& s) { flip_at(s, "bigdat01.dvr", 60); }},
      {"the only one's line after its index damaged", 1, [](const Scratch& s) { flip_at(s, "bigdat01.dvr", 36); }},
      // Its count says 5: the header is whole again only with 1.
      {"the only one's count damaged", 1, [](const Scratch& s) { flip_at(s, "bigdat01.dvr", 38); }},
      {"one's magic damaged, the other's size line", 2,
       [](const Scratch& s) {
         flip_at(s, "bigdat01.dvr", 22);
         size_line_damaged(s, "bigdat02.dvr");
       }},
  };
  for (const RepairCase& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch s;
    const auto chopped = make_set(s, c.recovery);
    c.harm(s);
    expect_checked_not_whole_then_repaired(s, chopped, c.recovery, "bigdat01.dvp");
  }
}

// Recovery files under each other's names (swapped, or one moved over the
// other) with cut files lost besides: their parity still rebuilds the lost
// cut files, by the numbers their headers record, as in the stitch; a
// repair puts every file back at its own name.
TEST(SetRepair, RecoveryFilesUnderOtherNumbersStillRebuild) {
  const auto swap = [](const Scratch& s) {
    ASSERT_EQ(::rename(s.at("bigdat01.dvr").c_str(), s.at("swap").c_str()), 0);
    ASSERT_EQ(::rename(s.at("bigdat02.dvr").c_str(), s.at("bigdat01.dvr").c_str()), 0);
    ASSERT_EQ(::rename(s.at("swap").c_str(), s.at("bigdat02.dvr").c_str()), 0);
  };
  const RepairCase cases[] = {
      {"swapped, cut file 2 lost", 2,
       [&](const Scratch& s) {
         swap(s);
         remove_file(s, "bigdat02.dvp");
       }},
      {"swapped, cut files 1 and 5 lost", 2,
       [&](const Scratch& s) {
         swap(s);
         remove_file(s, "bigdat01.dvp");
         remove_file(s, "bigdat05.dvp");
       }},
      {"recovery file 1 moved over recovery file 2, cut file 3 lost", 2,
       [](const Scratch& s) {
         ASSERT_EQ(::rename(s.at("bigdat01.dvr").c_str(), s.at("bigdat02.dvr").c_str()), 0);
         remove_file(s, "bigdat03.dvp");
       }},
  };
  for (const RepairCase& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch s;
    const auto chopped = make_set(s, c.recovery);
    c.harm(s);
    const Result r = run_dorva(s, {"-t/dev/null", "bigdat04.dvp"});
    EXPECT_EQ(r.status, 0) << r.err;
    expect_checked_not_whole_then_repaired(s, chopped, c.recovery, "bigdat04.dvp");
  }
}

// The block table of a recovery file of make_set()'s sets: after the
// header and the 64512 parity bytes, one 16-byte sum for each of the 5 cut
// files and the recovery files (one block each), then the sum over the
// header and those entries.
constexpr std::size_t kTableAt = 1024 + 64512;

// One bit of `name` at `at` flipped.
void flip_at(const Scratch& s, const std::string& name, std::size_t at) {
  std::string bytes = s.read(name);
  ASSERT_LT(at, bytes.size()) << name;
  bytes[at] ^= 0x04;
  s.write(name, bytes);
}

// A recovery file whose header and parity are whole but whose block table
// is not: its parity still counts for what can be rebuilt, judged by the
// table of the other recovery file and the set's CRCs, as the stitch
// counts it; the file itself is not whole, and a repair writes it again as
// the chop did. With both tables damaged there is no table to judge
// blocks by, and the stitch, the check and the repair all give up.
TEST(SetRepair, RecoveryFileWithADamagedBlockTable) {
  struct Case {
    const char* what;
    std::function<void(const Scratch&)> harm;  // besides the table of recovery file 1
    bool rebuilds;                             // the stitch, the check (5) and the repair (0) say so
    std::vector<std::string> named;            // besides bigdat01.dvr
  };
  const Case cases[] = {
      {"no cut file lost", [](const Scratch&) {}, true, {}},
      {"one cut file lost", [](const Scratch& s) { remove_file(s, "bigdat02.dvp"); }, true, {"bigdat02.dvp"}},
      {"two cut files lost",
       [](const Scratch& s) {
         remove_file(s, "bigdat02.dvp");
         remove_file(s, "bigdat04.dvp");
       },
       true, {"bigdat02.dvp", "bigdat04.dvp"}},
      {"the first cut file lost and the last damaged",
       [](const Scratch& s) {
         remove_file(s, "bigdat01.dvp");
         flip_data(s, "bigdat05.dvp");
       },
       true, {"bigdat01.dvp", "bigdat05.dvp"}},
      {"one cut file lost, the parity of the other recovery file damaged",
       [](const Scratch& s) {
         remove_file(s, "bigdat03.dvp");
         flip_data(s, "bigdat02.dvr");
       },
       true, {"bigdat03.dvp", "bigdat02.dvr"}},
      {"two cut files lost, the table's own sum damaged too",
       [](const Scratch& s) {
         remove_file(s, "bigdat02.dvp");
         remove_file(s, "bigdat03.dvp");
         flip_at(s, "bigdat01.dvr", kTableAt + 7 * 16 + 3);
       },
       true, {"bigdat02.dvp", "bigdat03.dvp"}},
      {"two cut files lost, the table cut short",
       [](const Scratch& s) {
         remove_file(s, "bigdat02.dvp");
         remove_file(s, "bigdat05.dvp");
         s.write("bigdat01.dvr", s.read("bigdat01.dvr").substr(0, kTableAt + 40));
       },
       true, {"bigdat02.dvp", "bigdat05.dvp"}},
      {"two cut files lost, recovery file 3 of an earlier chop with -r3 beside the set",
       [](const Scratch& s) {
         remove_file(s, "bigdat02.dvp");
         remove_file(s, "bigdat04.dvp");
         Scratch earlier;
         earlier.write("big.dat", random_bytes(300000, 5));
         ASSERT_EQ(run_dorva(earlier, {"-c64", "-r3", "big.dat"}).status, 0);
         s.write("bigdat03.dvr", earlier.read("bigdat03.dvr"));
       },
       true, {"bigdat02.dvp", "bigdat04.dvp", "bigdat03.dvr"}},
      {"three cut files lost", [](const Scratch& s) {
         for (const char* name : {"bigdat01.dvp", "bigdat03.dvp", "bigdat05.dvp"}) remove_file(s, name);
       },
       false, {"bigdat01.dvp", "bigdat03.dvp", "bigdat05.dvp"}},
      {"one cut file lost, the other table damaged too",
       [](const Scratch& s) {
         remove_file(s, "bigdat04.dvp");
         flip_at(s, "bigdat02.dvr", kTableAt + 16 + 9);
       },
       false, {"bigdat04.dvp", "bigdat02.dvr"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch s;
    const auto chopped = make_set(s, 2);
    flip_at(s, "bigdat01.dvr", kTableAt + 2 * 16 + 5);  // the entry of cut file 3
    c.harm(s);
    const auto harmed = s.contents();
    const std::string named = s.exists("bigdat01.dvp") ? "bigdat01.dvp" : "bigdat02.dvp";

    Result r = run_dorva(s, {"-q", "-t/dev/null", named});
    EXPECT_EQ(r.status == 0, c.rebuilds) << "the stitch: " << r.err;

    r = run_dorva(s, {"--check", named});
    EXPECT_EQ(r.status, c.rebuilds ? 5 : 9) << r.err;
    const std::size_t told = r.err.find("recovery file #1 (./bigdat01.dvr) is not whole: ");
    EXPECT_NE(told, std::string::npos) << r.err;
    EXPECT_NE(r.err.find("block table", told), std::string::npos) << r.err;
    for (const std::string& n : c.named) EXPECT_NE(r.err.find("(./" + n + ")"), std::string::npos) << n << r.err;
    EXPECT_NE(r.err.find(c.rebuilds ? "can be rebuilt whole" : "cannot be rebuilt whole"), std::string::npos) << r.err;
    EXPECT_EQ(s.contents(), harmed) << "a check changed the set";

    r = run_dorva(s, {"--repair", named});
    if (c.rebuilds) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(s.contents(), chopped) << r.err;
      EXPECT_EQ(run_dorva(s, {"--check", named}).status, 0);
    } else {
      EXPECT_EQ(r.status, 9) << r.err;
      EXPECT_EQ(s.contents(), harmed) << "a hopeless repair changed the set";
    }
  }
}

// Recovery file 1 forged together with its table: parity and sums from an
// earlier chop whose last cut file held other bytes, under the set's own
// header fields. A rebuild of the lost last cut file by that table passes
// every block; the set's CRC does not come out, so the check does not call
// the data rebuildable on the table's word, and agrees with the repair,
// which tries that table and writes nothing.
TEST(SetCheck, ATableForgedWithItsRecoveryFileDoesNotDecide) {
  Scratch s;
  std::string data = random_bytes(300000, 21);
  s.write("big.dat", data);
  ASSERT_EQ(run_dorva(s, {"-c64", "-r2", "big.dat"}).status, 0);
  Scratch earlier;
  for (std::size_t i = 4 * 64512; i < data.size(); ++i) data[i] = static_cast<char>(data[i] ^ 0x5A);
  earlier.write("big.dat", data);
  ASSERT_EQ(run_dorva(earlier, {"-c64", "-r2", "big.dat"}).status, 0);
  const std::string genuine = s.read("bigdat01.dvr");
  const std::string other = earlier.read("bigdat01.dvr");
  std::optional<RecoveryHeader> h = parse_recovery_header(genuine.substr(0, 1024));
  const std::optional<RecoveryHeader> oh = parse_recovery_header(other.substr(0, 1024));
  ASSERT_TRUE(h && oh);
  h->crc = oh->crc;
  const std::string header = *recovery_header_block(*h);
  std::optional<BlockTable> table = parse_table(other.substr(kTableAt), other.substr(0, 1024), 5, 2, 1);
  ASSERT_TRUE(table);
  s.write("bigdat01.dvr", header + other.substr(1024, 64512) + table_text(*table, header));
  remove_file(s, "bigdat05.dvp");
  const auto harmed = s.contents();

  Result r = run_dorva(s, {"--check", "bigdat01.dvp"});
  EXPECT_EQ(r.status, 9) << r.err;
  r = run_dorva(s, {"--repair", "bigdat01.dvp"});
  EXPECT_EQ(r.status, 9) << r.err;
  EXPECT_EQ(s.contents(), harmed);
}

// A stitch that needed the recovery files keeps its status 0, but says,
// also under -q, that the set on disk is not whole; a whole set says
// nothing of the kind.
// A set whose cut files are all there, but one of whose headers records a
// count the others and the recovery files contradict: the stitch is whole,
// the set on disk is not, and nothing was rebuilt to say so by.
TEST(SetStitch, SaysTheSetIsNotWholeWhenOnlyAHeaderDisagrees) {
  Scratch s;
  s.write("big.dat", random_bytes(2500, 22));
  ASSERT_EQ(run_dorva(s, {"-c1", "-r1", "big.dat"}).status, 0);
  const std::string whole = s.read("bigdat03.dvp");
  std::string bytes = whole;
  bytes.replace(37, 2, "99");  // the count line of cut file 3
  s.write("bigdat03.dvp", bytes);
  Result r = run_dorva(s, {"-Q", "-tout.bin", "bigdat01.dvp"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(s.read("out.bin"), s.read("big.dat"));
  r = run_dorva(s, {"-q", "-t/dev/null", "bigdat01.dvp"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, line("the set itself is not whole: its headers disagree, and its recovery files had to settle it; "
                        "dorva --repair bigdat01.dvp would restore them."))
      << r.err;
  EXPECT_EQ(run_dorva(s, {"-q", "--repair", "bigdat01.dvp"}).status, 0);
  EXPECT_EQ(s.read("bigdat03.dvp"), whole);
}

TEST(SetStitch, SaysTheSetIsNotWhole) {
  Scratch s;
  make_set(s, 2);
  Result r = run_dorva(s, {"-q", "-t/dev/null", "bigdat01.dvp"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  remove_file(s, "bigdat02.dvp");
  flip_data(s, "bigdat04.dvp");
  r = run_dorva(s, {"-q", "-t/dev/null", "bigdat01.dvp"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, set_not_whole(2, "bigdat01.dvp")) << r.err;
  EXPECT_EQ(run_dorva(s, {"-q", "--repair", "bigdat01.dvp"}).status, 0);
  r = run_dorva(s, {"-q", "-t/dev/null", "bigdat01.dvp"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

// The check on one core reads the cut files through a mapping, on several
// cores with reads on a few threads: the same set gives the same verdict
// and the same lines either way, a cut file that cannot be read included.
TEST(SetCheck, OneCoreAndSeveralAgree) {
  const CheckCase cases[] = {
      {"whole", 2, [](const Scratch&) {}, 0, {}},
      {"a lost cut file and a damaged one", 2,
       [](const Scratch& s) {
         remove_file(s, "bigdat02.dvp");
         flip_data(s, "bigdat04.dvp");
       },
       5, {"bigdat02.dvp", "bigdat04.dvp"}},
      {"damaged beyond its recovery files", 1,
       [](const Scratch& s) {
         flip_data(s, "bigdat01.dvp");
         flip_data(s, "bigdat05.dvp");
       },
       9, {"bigdat01.dvp", "bigdat05.dvp"}},
  };
  for (const CheckCase& c : cases) {
    for (const char* fault : {"", "DORVA_FAULT_READ=/bigdat03.dvp:1500"}) {
      SCOPED_TRACE(std::string(c.what) + " " + fault);
      Scratch s;
      make_set(s, c.recovery);
      c.harm(s);
      Command cmd = with_fault({"--check", "bigdat01.dvp"}, fault);
      if (*fault == '\0') cmd.env.clear();
      const Result several = run(s, cmd);
      const Result single = run_on_one_core(s, cmd);
      EXPECT_EQ(single.status, several.status);
      EXPECT_EQ(single.err, several.err);
      if (*fault != '\0') {
        EXPECT_NE(single.err.find("cut file #3 (./bigdat03.dvp) is not whole: it can't be read: Input/output error"),
                  std::string::npos)
            << single.err;
      } else {
        EXPECT_EQ(single.status, c.status) << single.err;
        for (const std::string& n : c.named) EXPECT_NE(single.err.find("(./" + n + ")"), std::string::npos);
      }
    }
  }
}

// --check in device and prompted mode: the disk of each cut file asked for
// in turn, as a stitch asks for it, then the recovery disks. A set chopped
// in prompted mode into disk/ (three cut files of 1024, 1024 and 452 data
// bytes, the count in the last header only, and with `recovery` one
// recovery file) gives the disks; each row says what is in the drive at
// each prompt and how the prompt is answered.
struct DiskTurn {
  const char* disk;  // the file of disk/ put in the drive; "" for none, "damaged2" for cut file 2 damaged
  const char* key;   // the answer: "\r", "s" or "q"
  bool recovery_prompt = false;
};
struct DiskCase {
  const char* what;
  bool device;
  bool recovery;
  std::vector<DiskTurn> turns;
  int status;
  std::vector<std::string> said;  // texts the run shows
};

TEST(SetCheck, OnDisksAtThePrompt) {
  const DiskCase cases[] = {
      {"whole, device mode",
       true,
       true,
       {{"sample01.dvp", "\r"}, {"sample02.dvp", "\r"}, {"sample03.dvp", "\r"}, {"sample01.dvr", "\r", true}},
       0,
       {"the set of Sample.Data (3 cut files, 1 recovery file) is whole."}},
      {"whole, prompted mode",
       false,
       true,
       {{"sample01.dvp", "\r"}, {"sample02.dvp", "\r"}, {"sample03.dvp", "\r"}, {"sample01.dvr", "\r", true}},
       0,
       {"is whole."}},
      {"whole without recovery files: q at the recovery prompt",
       true,
       false,
       {{"sample01.dvp", "\r"}, {"sample02.dvp", "\r"}, {"sample03.dvp", "\r"}, {"", "q", true}},
       0,
       {"the set of Sample.Data (3 cut files, 0 recovery files) is whole."}},
      {"a damaged disk refused once, then taken as it is",
       true,
       true,
       {{"sample01.dvp", "\r"},
        {"damaged2", "\r"},
        {"damaged2", "\r"},
        {"sample03.dvp", "\r"},
        {"sample01.dvr", "\r", true}},
       5,
       {"the data on this disk do not match its header",
        "cut file #2 (drive) is not whole: its data do not give the CRC its header records.",
        "1 file of it missing or damaged, but its data can be rebuilt whole from the others."}},
      {"a wrong disk asked for again, then a lost one",
       true,
       true,
       {{"sample01.dvp", "\r"},
        {"sample03.dvp", "\r"},
        {"", "s"},
        {"sample03.dvp", "\r"},
        {"sample01.dvr", "\r", true}},
       5,
       {"this disk holds cut file #3, not #2.", "cut file #2 (drive) is not whole: its disk was given up as lost."}},
      {"the last disk lost: the recovery disk given in its place",
       true,
       true,
       {{"sample01.dvp", "\r"}, {"sample02.dvp", "\r"}, {"sample01.dvr", "\r"}},
       5,
       {"cut file #3 is missing: no disk was given for it."}},
      {"a lost disk and no recovery file",
       true,
       true,
       {{"sample01.dvp", "\r"}, {"", "s"}, {"sample03.dvp", "\r"}, {"", "q", true}},
       9,
       {"recovery file", "and its data cannot be rebuilt whole."}},
      {"a lost disk, prompted mode",
       false,
       true,
       {{"sample01.dvp", "\r"}, {"", "\r"}, {"", "s"}, {"sample03.dvp", "\r"}, {"sample01.dvr", "\r", true}},
       5,
       {"can't open chopfile #2: drive/sample02.dvp: No such file or directory",
        "cut file #2 (drive/sample02.dvp) is not whole: its disk was given up as lost."}},
      {"q at a cut file's prompt",
       true,
       true,
       {{"sample01.dvp", "\r"}, {"", "q"}},
       8,
       {"the check was stopped at the prompt for cut file #2."}},
  };
  for (const DiskCase& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch dir;
    make_dirs(dir, "disk");
    dir.write("Sample.Data", random_bytes(2500, 409));
    Command chop_cmd;
    chop_cmd.args = {"-c2", "-pdisk", "Sample.Data"};
    if (c.recovery) chop_cmd.args.insert(chop_cmd.args.begin(), "-r1");
    chop_cmd.tty = true;
    for (int i = 0; i < (c.recovery ? 4 : 3); ++i) chop_cmd.answers.push_back({"press enter", "\r"});
    chop_cmd.hang_up_after_answers = true;
    ASSERT_EQ(run(dir, chop_cmd).status, 0);
    std::string damaged = dir.read("disk/sample02.dvp");
    damaged[1024 + 100] ^= 4;
    if (!c.device) make_dirs(dir, "drive");

    Command cmd;
    cmd.args = {"--check", c.device ? "-ddrive" : "-pdrive", "disk/sample01.dvp"};
    cmd.tty = true;
    cmd.hang_up_after_answers = true;
    for (const DiskTurn& t : c.turns) {
      const std::string disk = t.disk;
      cmd.before_answers.push_back([&dir, &c, disk, damaged] {
        const std::string drive = dir.at("drive");
        if (c.device) {
          std::remove(drive.c_str());
        } else {
          for (const std::string& name : list_dir(drive)) std::remove((drive + "/" + name).c_str());
        }
        if (disk.empty()) return;
        const std::string bytes = disk == "damaged2" ? damaged : dir.read("disk/" + disk);
        const std::string name = disk == "damaged2" ? std::string("sample02.dvp") : disk;
        dir.write(c.device ? "drive" : "drive/" + name, bytes);
      });
      cmd.answers.push_back({t.recovery_prompt ? kRecoveryPrompt : "press enter", t.key});
    }
    const auto before = dir.contents();
    Result r = run(dir, cmd);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.answered, static_cast<int>(c.turns.size())) << r.err;
    for (const std::string& text : c.said) EXPECT_NE(r.err.find(text), std::string::npos) << text << "\n" << r.err;
    EXPECT_EQ(list_dir(dir.at("disk")).size(), c.recovery ? 4u : 3u) << "a check changed the disks";
    EXPECT_EQ(r.out, "");
  }
}

// --list and --repair need the set's files side by side.
TEST(SetTools, ListAndRepairRefuseDisks) {
  Scratch s;
  make_set(s, 1);
  for (const char* tool : {"--list", "--repair"}) {
    for (const char* mode : {"-d", "-pdisk"}) {
      Result r = run_dorva(s, {tool, mode, "bigdat01.dvp"});
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find(std::string(tool) + " does not go with " + std::string(mode).substr(0, 2) +
                           ": in device and prompted mode the files of a set lie on disks"),
                std::string::npos)
          << r.err;
    }
  }
}

TEST(SetTools, Refusals) {
  Scratch s;
  make_set(s, 1);
  const auto before = s.contents();
  const std::vector<std::vector<std::string>> refused = {
      {"--list", "-r2", "bigdat01.dvp"}, {"--check", "-c100", "bigdat01.dvp"}, {"--check", "-tout", "bigdat01.dvp"},
      {"--list", "-d", "bigdat01.dvp"},  {"--list", "-f", "bigdat01.dvp"}, {"--repair", "-d", "bigdat01.dvp"}, {"--repair", "-r1", "bigdat01.dvp"},
      {"--check", "--repair", "bigdat01.dvp"},
      {"--list", "--check", "bigdat01.dvp"}, {"--list"}, {"--check", "-"}, {"--list", "bigdat01.dvp", "big.dat"},
      {"--lis", "bigdat01.dvp"},
  };
  for (const auto& args : refused) {
    Result r = run_dorva(s, args);
    EXPECT_EQ(r.status, 1) << args[0] << " " << (args.size() > 1 ? args[1] : "") << r.err;
    EXPECT_EQ(r.out, "");
  }
  // Data, not a set: nothing to list.
  Result r = run_dorva(s, {"--list", "big.dat"});
  EXPECT_EQ(r.status, 8);
  EXPECT_NE(r.err.find("big.dat is no member of a set"), std::string::npos) << r.err;
  r = run_dorva(s, {"--check", "nothing.dvp"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(s.contents(), before);
}

}  // namespace
}  // namespace dorva_test
