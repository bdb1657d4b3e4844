// The disk-swap prompt of device and prompted mode, answered on a real
// pseudo-terminal while standard input carries the data.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cutfile_fixture.h"
#include "harness.h"
#include "progress.h"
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

// What a terminal `width` columns wide shows after `output`: carriage
// return, line feed, erase to end of line and printable characters, enough
// for the program's output. A character that does not fit on its line goes
// on the next one, as on a terminal that wraps; what a carriage return then
// overwrites is only the last of those lines.
std::vector<std::string> screen(const std::string& output, size_t width = 1000) {
  std::vector<std::string> lines(1);
  size_t col = 0;
  for (size_t i = 0; i < output.size(); ++i) {
    char c = output[i];
    if (c != '\r' && c != '\n' && c != '\x1b' && col == width) {
      lines.emplace_back();
      col = 0;
    }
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
  // The count of the set is known: the line tells how far the stitch is.
  const size_t cut_files = data.size() / (99 * 1024) + 1;
  EXPECT_NE(stitch.tty.find(", cut file 01 of " + std::to_string(cut_files)), std::string::npos);
  // Only the verbose messages stay on the screen, each on a line of its own:
  // 99K of data in every cut file but the last, then the summary.
  std::vector<std::string> lines;
  for (size_t n = 1; n <= cut_files; ++n) {
    lines.push_back("dorva:  opening file: ./" + cut_name("bigbin", static_cast<int>(n)));
  }
  lines.push_back("dorva:  stitched " + std::to_string(cut_files) + " cut files into big.bin: " +
                  std::to_string(data.size()) + " bytes, every check passed.");
  EXPECT_EQ(screen(stitch.tty), lines);
  EXPECT_TRUE(dir.read("big.bin") == data);
}

// The lines the progress drew in `output`: what each carriage return
// starts, without its erase-to-end-of-line.
std::vector<std::string> drawn(const std::string& output) {
  std::vector<std::string> lines;
  for (size_t at = output.find('\r'); at != std::string::npos; at = output.find('\r', at + 1)) {
    size_t end = output.find_first_of("\r\n", at + 1);
    std::string l = output.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    if (l.ends_with("\x1b[K")) l.resize(l.size() - 3);
    if (!l.empty()) lines.push_back(l);
  }
  return lines;
}

// A gibibyte chopped and stitched on a terminal of 50 columns: the line is
// redrawn many times, never reaches the last column, and leaves nothing on
// the screen; the stitch tells which cut file of how many it is at.
TEST(Progress, FitsAFiftyColumnTerminalThroughAGibibyte) {
  Scratch dir;
  {
    // A sparse file: reading it costs no disk.
    const int fd = ::open(dir.at("big.img").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t{1} << 30), 0);
    ::close(fd);
  }
  auto narrow = [](std::vector<std::string> args) {
    Command cmd = on_terminal(std::move(args), "");
    cmd.tty_columns = 50;
    cmd.timeout_seconds = 120;
    return cmd;
  };

  // 52 cut files of 20 MiB, the last one shorter.
  Result chop = run(dir, narrow({"-c20M", "big.img"}));
  EXPECT_EQ(chop.status, 0);
  EXPECT_EQ(screen(chop.tty, 50), std::vector<std::string>{});
  std::vector<std::string> lines = drawn(chop.tty);
  EXPECT_FALSE(lines.empty());
  for (const std::string& l : lines) {
    EXPECT_LE(l.size(), 49u) << l;
    EXPECT_TRUE(l.starts_with("dorva:  chopping: ") && l.find("%, cut file ") != std::string::npos) << l;
  }
  ASSERT_EQ(dir.files().size(), 53u);

  Result stitch = run(dir, narrow({"-t/dev/null", "bigimg01.dvp"}));
  EXPECT_EQ(stitch.status, 0);
  EXPECT_EQ(screen(stitch.tty, 50), std::vector<std::string>{});
  lines = drawn(stitch.tty);
  EXPECT_FALSE(lines.empty());
  for (const std::string& l : lines) {
    EXPECT_LE(l.size(), 49u) << l;
    EXPECT_TRUE(l.starts_with("dorva:  stitching: ") && l.ends_with(" of 52")) << l;
  }
}

// The line for given figures, at a given width: the richest form that
// fits, and never more than the width less one column.
TEST(Progress, TextFitsTheWidth) {
  const ProgressFigures stitching{"stitching", 600 << 20, -1, 31, 52, 10 << 20, 20 << 20, 1.5e9};
  const ProgressFigures chopping{"chopping", 512 << 20, std::int64_t{1} << 30, 26, -1, -1, -1, 1.5e9};
  const ProgressFigures unknown{"stitching", 600 << 20, -1, 31, -1, 10 << 20, 20 << 20, 1.5e9};
  const ProgressFigures piped{"chopping", 600 << 20, -1, 31, -1, -1, -1, 1.5e9};
  struct Case {
    const ProgressFigures& figures;
    int columns;
    const char* shown;
  };
  const Case cases[] = {
      // 600 MiB of about 590 + 22 x 20 MiB: cut file 31 and the 21 after it
      // are taken to be as large as cut file 31.
      {stitching, 80, "dorva:  stitching: 600.0 MiB (58%), cut file 31 of 52, 1.4 GiB/s"},
      {stitching, 60, "dorva:  stitching: 600.0 MiB (58%), cut file 31 of 52"},
      {stitching, 50, "dorva:  stitching: 58%, cut file 31 of 52"},
      {stitching, 31, "dorva:  58%, cut file 31 of 52"},
      {stitching, 20, "dorva:  58%, cut fi"},
      {chopping, 80, "dorva:  chopping: 512.0 MiB of 1.0 GiB (50%), cut file 26, 1.4 GiB/s"},
      {chopping, 50, "dorva:  chopping: 50%, cut file 26"},
      {unknown, 80, "dorva:  stitching: 600.0 MiB, cut file 31 (50% of 20.0 MiB), 1.4 GiB/s"},
      {unknown, 50, "dorva:  stitching: 600.0 MiB, cut file 31"},
      {piped, 80, "dorva:  chopping: 600.0 MiB, cut file 31, 1.4 GiB/s"},
      {piped, 41, "dorva:  chopping: 600.0 MiB, cut file 31"},
      {piped, 40, "dorva:  600.0 MiB, cut file 31"},
      {piped, 1, ""},
  };
  for (const Case& c : cases) {
    char line[256];
    const int n = progress_text(line, sizeof line, c.figures, c.columns);
    EXPECT_EQ(std::string(line, static_cast<size_t>(n)), c.shown) << c.columns << " columns";
  }
  // At the last cut file the share is exact.
  const ProgressFigures last{"stitching", 1000, -1, 3, 3, 200, 200, 0};
  char line[256];
  progress_text(line, sizeof line, last, 80);
  EXPECT_TRUE(std::string(line).starts_with("dorva:  stitching: 1000 B (100%), cut file 03 of 3")) << line;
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
