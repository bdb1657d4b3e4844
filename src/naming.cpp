// Cut-file names, the disk-swap prompt, opening cut files, and the check of a
// cut-file name given for stitching.
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "dorva.h"
#include "message.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Fills `stem` (six characters and a terminator) for the name `p`; with
// `announce` it reports what it does at level 8, as getstem() does.
void make_stem(std::string_view p, char* stem, bool announce) {
  if (file_stem != nullptr) {
    std::string_view given(file_stem);
    for (size_t i = 0; i < 6; ++i) stem[i] = i < given.size() ? given[i] : 'a';
    stem[6] = '\0';
    if (announce) message(MSG_DEBUG, {"stem overridden to: ", stem});
    return;
  }
  std::string_view base = announce ? stripname(p) : base_name(p);
  size_t at = 0;
  for (size_t i = 0; i < 6; ++i) {
    while (at < base.size() && !is_letter(base[at])) ++at;
    stem[i] = at < base.size() ? lower(base[at++]) : 'a';
  }
  stem[6] = '\0';
}

std::string make_name(std::string_view fname, int count, std::string_view dir, const char* stem) {
  if (device_opt != nullptr) return *device_opt != '\0' ? std::string(device_opt) : std::string(fname);
  char number[16];
  std::snprintf(number, sizeof number, "%02d.dvp", count);
  std::string name(pathof(dir));
  name += '/';
  name += stem;
  name += number;
  return name;
}

// The terminal settings to put back if a signal ends the wait.
int tty_fd = -1;
struct termios saved_tty;

extern "C" void restore_tty_and_reraise(int sig) {
  if (tty_fd >= 0) tcsetattr(tty_fd, TCSANOW, &saved_tty);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// Puts the terminal back before a signal that ends the process, unless the
// signal is ignored (as under nohup), which it then stays.
void catch_signal(int sig, struct sigaction& old) {
  sigaction(sig, nullptr, &old);
  if (old.sa_handler == SIG_IGN) return;
  struct sigaction sa {};
  sa.sa_handler = restore_tty_and_reraise;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
}

}  // namespace

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::string_view base_name(std::string_view p) {
  size_t cut = p.find_last_of(kPathSeparators);
  return cut == std::string_view::npos ? p : p.substr(cut + 1);
}

std::string_view stripname(std::string_view p) {
  std::string_view base = base_name(p);
  if (base.size() != p.size()) message(MSG_DEBUG, {"filename stripped to: ", base});
  return base;
}

std::string_view pathof(std::string_view fallback) {
  if (cutfile_path != nullptr) return cutfile_path;
  if (prompt_opt != nullptr && *prompt_opt != '\0') return prompt_opt;
  return fallback;
}

const char* getstem(std::string_view p) {
  static char stem[7];
  message(MSG_DEBUG, {"getstem(", p, ") called."});
  make_stem(p, stem, true);
  return stem;
}

void stem_of(std::string_view p, char* stem) { make_stem(p, stem, false); }

std::string cutfile_name(std::string_view fname, int count, std::string_view dir) {
  char stem[7];
  make_stem(fname, stem, false);
  return make_name(fname, count, dir, stem);
}

int waitforenter() {
  int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    message(MSG_ERROR, {"no console to answer the disk prompt: ", std::strerror(errno)});
    return -1;
  }
  struct termios old_tty;
  bool is_tty = tcgetattr(fd, &old_tty) == 0;
  struct sigaction old_int, old_term, old_hup, old_quit;
  if (is_tty) {
    saved_tty = old_tty;
    tty_fd = fd;
    catch_signal(SIGINT, old_int);
    catch_signal(SIGTERM, old_term);
    catch_signal(SIGHUP, old_hup);
    catch_signal(SIGQUIT, old_quit);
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
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    message(MSG_ERROR, {"console input ended before Enter was pressed."});
    break;
  }
  if (is_tty) {
    tcsetattr(fd, TCSANOW, &old_tty);
    tty_fd = -1;
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
    sigaction(SIGHUP, &old_hup, nullptr);
    sigaction(SIGQUIT, &old_quit, nullptr);
  }
  ::close(fd);
  return result;
}

CutFileOpen dorva_open_file(std::string_view fname, int count, const char* mode,
                            std::string_view dir) {
  message(MSG_DEBUG, {"dorva_open_file(", fname, ", ", dorva_itos(count), ", ", mode, ") called."});
  CutFileOpen result;
  if (prompt_opt != nullptr || device_opt != nullptr) {
    message(MSG_PROMPT, {"insert next disk and press enter."});
    if (waitforenter() != 0) {
      result.prompt_failed = true;
      return result;
    }
  }
  result.name = device_opt != nullptr ? make_name(fname, count, dir, "")
                                      : make_name(fname, count, dir, getstem(fname));
  message(MSG_VERBOSE, {"opening file: ", result.name});
  // A cut file is written only as a regular file: opening a FIFO or a
  // socket to write could block for good. Device mode writes to the device
  // it is given.
  const bool writing = mode[0] == 'w' || std::strchr(mode, '+') != nullptr;
  struct stat st;
  const bool there = ::stat(result.name.c_str(), &st) == 0;
  if (writing && device_opt == nullptr && there && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    result.not_regular = true;
    return result;
  }
  result.created = !there;
  result.stream = Stream::open(result.name.c_str(), mode);
  return result;
}

int dorva_parse_filename(std::string_view fn) {
  if (device_opt != nullptr) return 0;
  // A path in front of the name (as a shell passes a cut file it runs) is
  // not part of the name.
  size_t slash = fn.rfind('/');
  std::string_view name = slash == std::string_view::npos ? fn : fn.substr(slash + 1);
  auto invalid = [&] {
    message(MSG_ERROR, {"invalid filename ", fn, ", can't proceed."});
    return -1;
  };
  if (name.size() != 12) return invalid();
  std::string_view ext = name.substr(8);
  if (ext[0] != '.' || lower(ext[1]) != 'd' || lower(ext[2]) != 'v' || lower(ext[3]) != 'p') return invalid();
  for (size_t i = 0; i < 6; ++i) {
    if (!is_letter(name[i])) return invalid();
  }
  if (!is_digit(name[6]) || !is_digit(name[7])) {
    message(MSG_ERROR, {"non-numeric filename index."});
    return -1;
  }
  return 0;
}

bool same_file(const std::string& name, const struct stat& st) {
  struct stat other;
  return ::stat(name.c_str(), &other) == 0 && other.st_dev == st.st_dev && other.st_ino == st.st_ino;
}
