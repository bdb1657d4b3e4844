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
    before_prompt.install(restore_tty_and_reraise);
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
  if (is_tty) {
    tcsetattr(fd, TCSANOW, &old_tty);
    tty_fd = -1;
    before_prompt.restore();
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
  before_prompt.install(restore_tty_and_reraise);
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
    if (read_exactly(fd, &key, 1) != 1 || key == '\r' || key == '\n') break;
    if (first == '\0' && key != ' ' && key != '\t') first = key;
  }
  tcsetattr(fd, TCSANOW, &old_tty);
  tty_fd = -1;
  before_prompt.restore();
  ::close(fd);
  return first == 'y' || first == 'Y';
}
