// The questions asked at the controlling terminal: the disk prompt's wait for
// Enter and the yes-or-no question before a file is replaced.
#include "prompt.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "message.h"

namespace {

// The terminal settings to put back if a signal ends the wait.
int tty_fd = -1;
struct termios saved_tty;

// The signals that end the wait, and what was in place for each before it:
// the default action, or a handler of the run's own (the stitch's, which
// removes its temporary file).
constexpr int kPromptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr size_t kPromptSignalCount = sizeof kPromptSignals / sizeof kPromptSignals[0];
struct sigaction before_prompt[kPromptSignalCount];

// Puts the terminal back, then hands the signal on to what was in place
// before the prompt: it is raised again, and delivered as soon as this
// handler returns.
extern "C" void restore_tty_and_reraise(int sig) {
  if (tty_fd >= 0) tcsetattr(tty_fd, TCSANOW, &saved_tty);
  for (size_t i = 0; i < kPromptSignalCount; ++i) {
    if (kPromptSignals[i] == sig) sigaction(sig, &before_prompt[i], nullptr);
  }
  std::raise(sig);
}

// Puts the terminal back before a signal that ends the process, unless the
// signal is ignored (as under nohup), which it then stays.
void catch_signal(size_t slot) {
  const int sig = kPromptSignals[slot];
  sigaction(sig, nullptr, &before_prompt[slot]);
  if (before_prompt[slot].sa_handler == SIG_IGN) return;
  struct sigaction sa {};
  sa.sa_handler = restore_tty_and_reraise;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
}

}  // namespace

int waitforenter(bool* stop, bool* lost) {
  int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    message(MSG_ERROR, {"no console to answer the disk prompt: ", std::strerror(errno)});
    return -1;
  }
  struct termios old_tty;
  bool is_tty = tcgetattr(fd, &old_tty) == 0;
  if (is_tty) {
    saved_tty = old_tty;
    tty_fd = fd;
    for (size_t i = 0; i < kPromptSignalCount; ++i) catch_signal(i);
    struct termios raw = old_tty;
    raw.c_lflag &= static_cast<tcflag_t>(~ICANON);
    raw.c_lflag |= ECHO;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &raw);
  }
  int result = -1;
  for (;;) {
    char key;
    ssize_t r = ::read(fd, &key, 1);
    if (r == 1) {
      if (key == '\r' || key == '\n') {
        result = 0;
        break;
      }
      if (stop != nullptr && (key == 'q' || key == 'Q')) {
        *stop = true;
        result = 0;
        break;
      }
      if (lost != nullptr && (key == 's' || key == 'S')) {
        *lost = true;
        result = 0;
        break;
      }
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    message(MSG_ERROR, {"console input ended before Enter was pressed."});
    break;
  }
  if (is_tty) {
    tcsetattr(fd, TCSANOW, &old_tty);
    tty_fd = -1;
    for (size_t i = 0; i < kPromptSignalCount; ++i) sigaction(kPromptSignals[i], &before_prompt[i], nullptr);
  }
  ::close(fd);
  return result;
}

std::optional<bool> ask_yes(std::initializer_list<std::string_view> question) {
  int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct termios old_tty;
  bool is_tty = tcgetattr(fd, &old_tty) == 0;
  if (!is_tty) {
    ::close(fd);
    return std::nullopt;
  }
  message(MSG_PROMPT, question);
  saved_tty = old_tty;
  tty_fd = fd;
  for (size_t i = 0; i < kPromptSignalCount; ++i) catch_signal(i);
  struct termios raw = old_tty;
  raw.c_lflag &= static_cast<tcflag_t>(~ICANON);
  raw.c_lflag |= ECHO;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  tcsetattr(fd, TCSANOW, &raw);
  // The first key that is not a blank decides; Enter ends the answer.
  char first = '\0';
  for (;;) {
    char key;
    ssize_t r = ::read(fd, &key, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r != 1 || key == '\r' || key == '\n') break;
    if (first == '\0' && key != ' ' && key != '\t') first = key;
  }
  tcsetattr(fd, TCSANOW, &old_tty);
  tty_fd = -1;
  for (size_t i = 0; i < kPromptSignalCount; ++i) sigaction(kPromptSignals[i], &before_prompt[i], nullptr);
  ::close(fd);
  return first == 'y' || first == 'Y';
}
