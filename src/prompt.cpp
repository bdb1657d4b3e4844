// The questions asked at the controlling terminal: the disk prompt's wait for
// Enter and the yes-or-no question before a file is replaced.
#include "prompt.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "message.h"
#include "signals.h"
#include "stream.h"

namespace {

// The terminal settings to put back if a signal ends the wait.
int tty_fd = -1;
struct termios saved_tty;

// The cleanup signals end the wait; what was in place for each before it
// (the default action, or the stitch's handler, which removes its temporary
// file) takes them on. Ignored ones (as under nohup) stay ignored.
SignalHandoff before_prompt;

// Puts the terminal back, then hands the signal on to what was in place
// before the prompt.
extern "C" void restore_tty_and_reraise(int sig) {
  if (tty_fd >= 0) tcsetattr(tty_fd, TCSANOW, &saved_tty);
  before_prompt.hand_on(sig);
}

// The controlling terminal, opened to read keys from it; -1 (errno set)
// when the process has none.
int open_terminal() { return ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC); }

// Puts the terminal `fd`, whose settings are `old`, into single keys with
// echo, until leave_single_keys(): a cleanup signal meanwhile puts `old`
// back first.
void enter_single_keys(int fd, const struct termios& old) {
  saved_tty = old;
  tty_fd = fd;
  before_prompt.install(restore_tty_and_reraise);
  struct termios raw = old;
  raw.c_lflag &= static_cast<tcflag_t>(~ICANON);
  raw.c_lflag |= ECHO;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  tcsetattr(fd, TCSANOW, &raw);
}

// Puts back the settings `old` of the terminal `fd`, and what was in place
// for the signals before enter_single_keys().
void leave_single_keys(int fd, const struct termios& old) {
  tcsetattr(fd, TCSANOW, &old);
  tty_fd = -1;
  before_prompt.restore();
}

}  // namespace

int waitforenter(bool* stop, bool* lost) {
  int fd = open_terminal();
  if (fd < 0) {
    message(MSG_ERROR, {"no console to answer the disk prompt: ", std::strerror(errno)});
    return -1;
  }
  struct termios old_tty;
  bool is_tty = tcgetattr(fd, &old_tty) == 0;
  if (is_tty) enter_single_keys(fd, old_tty);
  int result = -1;
  for (;;) {
    char key;
    if (read_exactly(fd, &key, 1) == 1) {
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
    message(MSG_ERROR, {"console input ended before Enter was pressed."});
    break;
  }
  if (is_tty) leave_single_keys(fd, old_tty);
  ::close(fd);
  return result;
}

std::optional<bool> ask_yes(std::initializer_list<std::string_view> question) {
  int fd = open_terminal();
  if (fd < 0) return std::nullopt;
  struct termios old_tty;
  bool is_tty = tcgetattr(fd, &old_tty) == 0;
  if (!is_tty) {
    ::close(fd);
    return std::nullopt;
  }
  message(MSG_PROMPT, question);
  enter_single_keys(fd, old_tty);
  // The first key that is not a blank decides; Enter ends the answer.
  char first = '\0';
  for (;;) {
    char key;
    if (read_exactly(fd, &key, 1) != 1 || key == '\r' || key == '\n') break;
    if (first == '\0' && key != ' ' && key != '\t') first = key;
  }
  leave_single_keys(fd, old_tty);
  ::close(fd);
  return first == 'y' || first == 'Y';
}
