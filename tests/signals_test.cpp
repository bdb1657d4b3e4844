// The cleanup signals, in a child process each: a registered file is removed
// and the process still ends by the signal; a file let go, or a signal that is
// ignored, leaves the file; a handler installed over the registry's (as the
// disk prompt's is) hands the signal on to it; and a worker thread starts with
// the signals blocked, its starter's mask left as it was.
#include "signals.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <string>

#include "harness.h"

namespace dorva_test {
namespace {

// Runs `body` in a child process; its wait status.
int in_child(const std::function<void()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    // SIGQUIT dumps no core into the test's directory.
    const struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    body();
    _exit(0);
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  return status;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

struct RemovalCase {
  const char* name;
  int sig;
  bool ignored;   // the signal is ignored before the file is registered: it ends nothing
  bool released;  // the file is let go before the signal
  bool removed;   // expected: the file is gone
};

class Removal : public ::testing::TestWithParam<RemovalCase> {};

TEST_P(Removal, TakesTheRegisteredFileOnly) {
  const RemovalCase& c = GetParam();
  Scratch dir;
  dir.write("temp", "partial");
  dir.write("other", "kept");
  const int status = in_child([&] {
    if (c.ignored) std::signal(c.sig, SIG_IGN);
    const int d = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    RemovedOnSignal removal;
    if (d < 0 || !removal.arm(d, "temp")) _exit(2);
    if (c.released) removal.release();
    std::raise(c.sig);
  });
  if (c.ignored) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  } else {
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << "the signal still ends the process: " << status;
  }
  EXPECT_EQ(!exists(dir.at("temp")), c.removed);
  EXPECT_TRUE(exists(dir.at("other")));
}

INSTANTIATE_TEST_SUITE_P(CleanupSignals, Removal,
                         ::testing::Values(RemovalCase{"interrupt", SIGINT, false, false, true},
                                           RemovalCase{"terminate", SIGTERM, false, false, true},
                                           RemovalCase{"hang_up", SIGHUP, false, false, true},
                                           RemovalCase{"quit", SIGQUIT, false, false, true},
                                           RemovalCase{"released", SIGTERM, false, true, false},
                                           RemovalCase{"ignored", SIGHUP, true, false, false}),
                         [](const ::testing::TestParamInfo<RemovalCase>& row) { return std::string(row.param.name); });

TEST(RemovalRegistry, RefusesANameNoEntryCanHold) {
  RemovedOnSignal removal;
  EXPECT_FALSE(removal.arm(AT_FDCWD, std::string(256, 'n').c_str()));
  EXPECT_EQ(errno, ENAMETOOLONG);
}

// What the handler over the registry's did, for the parent to see.
int marker_fd = -1;
SignalHandoff over_registry;

extern "C" void mark_and_hand_on(int sig) {
  (void)!::write(marker_fd, "m", 1);
  over_registry.hand_on(sig);
}

TEST(Handoff, PassesTheSignalToTheHandlerBelow) {
  Scratch dir;
  dir.write("temp", "partial");
  const std::string marker = dir.at("marker");
  const int status = in_child([&] {
    const int d = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    marker_fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    RemovedOnSignal removal;
    if (d < 0 || marker_fd < 0 || !removal.arm(d, "temp")) _exit(2);
    over_registry.install(mark_and_hand_on);
    std::raise(SIGINT);
  });
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  EXPECT_EQ(dir.read("marker"), "m");
  EXPECT_FALSE(exists(dir.at("temp"))) << "the registry's handler ran after the one over it";
}

TEST(Handoff, PutsBackWhatWasThere) {
  const int status = in_child([] {
    SignalHandoff handoff;
    handoff.install(mark_and_hand_on);
    handoff.restore();
    for (int sig : kCleanupSignals) {
      struct sigaction now;
      sigaction(sig, nullptr, &now);
      if (now.sa_handler != SIG_DFL) _exit(3);
    }
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

bool all_cleanup_signals_blocked(const sigset_t& mask) {
  for (int sig : kCleanupSignals) {
    if (sigismember(&mask, sig) != 1) return false;
  }
  return true;
}

TEST(Worker, StartsWithTheCleanupSignalsBlocked) {
  sigset_t before;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
  ASSERT_FALSE(all_cleanup_signals_blocked(before));
  sigset_t in_worker;
  sigemptyset(&in_worker);
  std::jthread worker = start_worker([&] { pthread_sigmask(SIG_SETMASK, nullptr, &in_worker); });
  worker.join();
  EXPECT_TRUE(all_cleanup_signals_blocked(in_worker));
  std::thread plain = start_worker<std::thread>([&](int) { pthread_sigmask(SIG_SETMASK, nullptr, &in_worker); }, 1);
  plain.join();
  EXPECT_TRUE(all_cleanup_signals_blocked(in_worker));
  sigset_t after;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
  for (int sig : kCleanupSignals) EXPECT_EQ(sigismember(&after, sig), sigismember(&before, sig)) << sig;
}

}  // namespace
}  // namespace dorva_test
