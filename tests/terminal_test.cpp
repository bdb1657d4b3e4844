// The disk-swap prompt of device and prompted mode, answered on a real
// pseudo-terminal while standard input carries the data.
#include <signal.h>

#include <gtest/gtest.h>

#include "harness.h"

namespace dorva_test {
namespace {

const std::string kPrompt = "dorva:  insert next disk and press enter.\n";

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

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
  EXPECT_EQ(occurrences(r.err, kPrompt), 4u);  // 3 full blocks, then the header-only last one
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
  EXPECT_NE(r.err.find(kPrompt), std::string::npos);
  EXPECT_NE(r.err.find("no console to answer the disk prompt"), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with("dorva:  aborted.\n")) << r.err;
  EXPECT_EQ(dir.files(), std::vector<std::string>{"data.bin"});
}

TEST(Prompt, TerminalHangUpEndsTheRun) {
  Scratch dir;
  Command cmd = prompted({"-p", "-c2"}, random_bytes(3000, 10), 1);
  cmd.hang_up_after_answers = true;
  Result r = run(dir, cmd);
  EXPECT_EQ(r.signal, SIGHUP);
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
  EXPECT_NE(r.err.find("console input ended"), std::string::npos) << r.err;
  EXPECT_EQ(dir.files(), std::vector<std::string>{"dorvaf01.dvp"});
}

TEST(Prompt, InterruptAtThePromptRestoresTheTerminal) {
  Scratch dir;
  Command cmd = prompted({"-p"}, "data", 0);
  cmd.answers.push_back({kPrompt, "\x03"});
  Result r = run(dir, cmd);
  EXPECT_EQ(r.signal, SIGINT);
  EXPECT_TRUE(r.tty_restored);
  EXPECT_EQ(dir.files(), std::vector<std::string>{});
}

}  // namespace
}  // namespace dorva_test
