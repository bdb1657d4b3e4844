// The disk-swap prompt of device and prompted mode, answered on a real
// pseudo-terminal while standard input carries the data.
#include <signal.h>
#include <stdio.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cutfile_fixture.h"
#include "harness.h"
#include "test_support.h"

namespace dorva_test {
namespace {

Command prompted(std::vector<std::string> args, std::string data, int disks) {
  Command cmd;
  cmd.args = std::move(args);
  cmd.stdin_data = std::move(data);
  cmd.tty = true;
  for (int i = 0; i < disks; ++i) cmd.answers.push_back({kPrompt, "x\r"});
  return cmd;
}

TEST(Prompt, PromptedModeAsksBeforeEveryCutFileEvenWhenVeryQuiet) {
  Scratch dir;
  // Two full cut files of one block each and a third with 100 bytes.
  Command cmd = prompted({"-Q", "-p", "-c2"}, random_bytes(2 * 1024 + 100, 7), 3);
  Result r = run(dir, cmd);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, kPrompt + kPrompt + kPrompt);
  EXPECT_EQ(r.answered, 3);
  EXPECT_EQ(dir.files(), (std::vector<std::string>{"dorvaf01.dvp", "dorvaf02.dvp", "dorvaf03.dvp"}));
  // Only the last cut file records the count; the others keep 99.
  EXPECT_EQ(dir.read("dorvaf01.dvp").substr(34, 6), "01\n99\n");
  EXPECT_EQ(dir.read("dorvaf02.dvp").substr(34, 6), "02\n99\n");
  EXPECT_EQ(dir.read("dorvaf03.dvp").substr(34, 6), "03\n03\n");
  EXPECT_TRUE(r.tty_restored);
  // The keys typed are echoed on the terminal.
  EXPECT_NE(r.tty.find('x'), std::string::npos);
}

TEST(Prompt, DeviceModeWritesEveryCutFileToTheOneName) {
  Scratch dir;
  std::string data = random_bytes(3 * 1024, 8);
  Command cmd = prompted({"-c2", "-ddisk.img"}, data, 4);
  Result r = run(dir, cmd);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, kPrompt + kPrompt + kPrompt + kPrompt);  // 3 full blocks, then the header-only last one
  EXPECT_EQ(r.answered, 4);
  EXPECT_EQ(dir.files(), std::vector<std::string>{"disk.img"});
  std::string last = dir.read("disk.img");
  ASSERT_EQ(last.size(), 1024u);
  EXPECT_EQ(last.substr(34, 17), "04\n04\n0000000000\n");
}

TEST(Prompt, NoTerminalIsAnErrorNotAHang) {
  Scratch dir;
  dir.write("data.bin", random_bytes(3000, 9));
  Result r = run_dorva(dir, {"-p", "data.bin"});
  EXPECT_EQ(r.status, 4);
  // Opening the console fails as it does for a process without a
  // controlling terminal.
  EXPECT_EQ(r.err, kPrompt + line(std::string("no console to answer the disk prompt: ") + std::strerror(ENXIO)) +
                       kAborted);
  EXPECT_EQ(dir.files(), std::vector<std::string>{"data.bin"});
}

TEST(Prompt, TerminalHangUpEndsTheRun) {
  Scratch dir;
  Command cmd = prompted({"-p", "-c2"}, random_bytes(3000, 10), 1);
  cmd.hang_up_after_answers = true;
  Result r = run(dir, cmd);
  EXPECT_EQ(r.signal, SIGHUP);
  // Hung up at the second prompt. The signal can end the program while it
  // reports the end of console input that it saw first, after any byte of
  // that report.
  const std::string prompts = kPrompt + kPrompt;
  const std::string report = line("console input ended before Enter was pressed.") + kAborted;
  ASSERT_TRUE(r.err.starts_with(prompts)) << r.err;
  EXPECT_TRUE(report.starts_with(r.err.substr(prompts.size()))) << r.err;
  EXPECT_EQ(dir.files(), std::vector<std::string>{"dorvaf01.dvp"});
}

TEST(Prompt, ConsoleInputEndingIsAnErrorNotASpin) {
  // With hang-ups ignored (as under nohup), the terminal's input ends.
  Scratch dir;
  Command cmd = prompted({"-c", "trap '' HUP; exec \"$0\" -p -c2", dorva_binary()}, random_bytes(3000, 10), 1);
  cmd.program = "/bin/sh";
  cmd.hang_up_after_answers = true;
  Result r = run(dir, cmd);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, kPrompt + kPrompt + line("console input ended before Enter was pressed.") +
                       line("the set is incomplete: cut file #1 holds only part of the input.") + kAborted);
  EXPECT_EQ(dir.files(), std::vector<std::string>{"dorvaf01.dvp"});
  // Cut file 1 keeps the placeholder count: a stitch looks for cut file 2.
  Result st = run_dorva(dir, {"-t/dev/null", "dorvaf01.dvp"});
  EXPECT_EQ(st.status, 9) << st.err;
}

TEST(Prompt, InterruptAtThePromptRestoresTheTerminal) {
  Scratch dir;
  Command cmd = prompted({"-p"}, "data", 0);
  cmd.answers.push_back({kPrompt, "\x03"});
  Result r = run(dir, cmd);
  EXPECT_EQ(r.signal, SIGINT);
  EXPECT_EQ(r.err, kPrompt);
  EXPECT_TRUE(r.tty_restored);
  EXPECT_EQ(dir.files(), std::vector<std::string>{});
}

// What a terminal shows after `output`: carriage return, line feed, erase to
// end of line and printable characters, enough for the program's output.
std::vector<std::string> screen(const std::string& output) {
  std::vector<std::string> lines(1);
  size_t col = 0;
  for (size_t i = 0; i < output.size(); ++i) {
    char c = output[i];
    if (c == '\r') {
      col = 0;
    } else if (c == '\n') {
      lines.emplace_back();
      col = 0;
    } else if (output.compare(i, 3, "\x1b[K") == 0) {
      lines.back().resize(std::min(col, lines.back().size()));
      i += 2;
    } else {
      std::string& l = lines.back();
      if (l.size() <= col) l.resize(col + 1, ' ');
      l[col++] = c;
    }
  }
  if (lines.back().empty()) lines.pop_back();
  return lines;
}

Command on_terminal(std::vector<std::string> args, std::string data) {
  Command cmd;
  cmd.args = std::move(args);
  cmd.stdin_data = std::move(data);
  cmd.stdin_kind = StdinKind::kPipe;
  cmd.tty = true;
  cmd.stderr_to_tty = true;
  return cmd;
}

TEST(Progress, ShowsWhileChoppingAndStitchingAndLeavesNothingBehind) {
  Scratch dir;
  const std::string data = random_bytes(3 << 20, 11);
  dir.write("big.bin", data);
  Result chop = run(dir, on_terminal({"-c100", "big.bin"}, ""));
  EXPECT_EQ(chop.status, 0);
  EXPECT_NE(chop.tty.find("dorva:  chopping: "), std::string::npos);
  EXPECT_NE(chop.tty.find(" of 3.0 MiB ("), std::string::npos) << "a regular file's size is the total";
  EXPECT_EQ(screen(chop.tty), std::vector<std::string>{});

  ASSERT_EQ(::rename(dir.at("big.bin").c_str(), dir.at("orig.bin").c_str()), 0);
  Result stitch = run(dir, on_terminal({"-v", "bigbin02.dvp"}, ""));
  EXPECT_EQ(stitch.status, 0);
  EXPECT_NE(stitch.tty.find("dorva:  stitching: "), std::string::npos);
  // Only the verbose messages stay on the screen, each on a line of its own:
  // 99K of data in every cut file but the last.
  std::vector<std::string> openings;
  for (size_t n = 1; n <= data.size() / (99 * 1024) + 1; ++n) {
    openings.push_back("dorva:  opening file: ./" + cut_name("bigbin", static_cast<int>(n)));
  }
  EXPECT_EQ(screen(stitch.tty), openings);
  EXPECT_TRUE(dir.read("big.bin") == data);
}

TEST(Progress, ErasedBeforeTheDiskPrompt) {
  Scratch dir;
  Command cmd = on_terminal({"-p", "-c2"}, random_bytes(2 * 1024 + 10, 12));
  // The terminal ends its lines with a carriage return too.
  const std::string prompt = kPrompt.substr(0, kPrompt.size() - 1);
  for (int i = 0; i < 3; ++i) cmd.answers.push_back({prompt, "\r"});
  Result r = run(dir, cmd);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.tty.find("chopping: "), std::string::npos);
  // What stays: the prompts, and the empty lines that echo the Enter keys.
  EXPECT_EQ(screen(r.tty), (std::vector<std::string>{prompt, "", prompt, "", prompt, ""}));
}

TEST(Progress, NotShownWhenWarningsAreHidden) {
  Scratch dir;
  for (const char* quiet : {"-q", "-Q"}) {
    Result r = run(dir, on_terminal({quiet, "-c100"}, random_bytes(300000, 13)));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.tty, "") << quiet;
  }
}

}  // namespace
}  // namespace dorva_test
