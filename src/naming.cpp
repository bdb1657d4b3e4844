// Cut-file names, opening cut files (after the disk prompt in device and
// prompted mode), and the checks of a name given on the command line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "message.h"
#include "naming.h"
#include "plan.h"
#include "prompt.h"
#include "stream.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Opens a cut file to read without waiting in open(): anything but a regular
// file or a block device (a FIFO, a socket, a directory, a terminal) is
// refused as a file that cannot be opened, setting `not_regular`.
Stream open_to_read(const char* name, bool& not_regular) {
  int fd = open_fd(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    // A socket cannot be opened at all.
    const int error = errno;
    struct stat st;
    not_regular = error == ENXIO && ::stat(name, &st) == 0 && S_ISSOCK(st.st_mode);
    errno = error;
    return Stream();
  }
  struct stat st;
  int flags = fcntl(fd, F_GETFL);
  const bool known = fstat(fd, &st) == 0;
  not_regular = known && !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
  if (!known || not_regular || flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    errno = EINVAL;
    return Stream();
  }
  return Stream::adopt(fd);
}

// Opens the cut file `result.name` with `mode`, filling in `result`; with
// `device`, the device of device mode.
void open_named(CutFileOpen& result, const char* mode, bool stitching, bool device);

}  // namespace

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::string_view stripname(std::string_view p) {
  std::string_view base = base_name(p);
  if (base.size() != p.size()) message(MSG_DEBUG, {"filename stripped to: ", base});
  return base;
}

std::string stem_of(std::string_view p, const char* given, bool keep_case) {
  std::string stem(6, 'a');
  if (given != nullptr) {
    const std::string_view text(given);
    stem.replace(0, std::min<size_t>(text.size(), 6), text.substr(0, 6));
    return stem;
  }
  const std::string_view base = base_name(p);
  size_t at = 0;
  for (char& c : stem) {
    while (at < base.size() && !is_letter(base[at])) ++at;
    if (at == base.size()) break;
    c = keep_case ? base[at] : lower(base[at]);
    ++at;
  }
  return stem;
}

std::string_view extension_of(std::string_view fname) {
  std::string_view base = base_name(fname);
  if (base.size() < 4) return ".dvp";
  std::string_view ext = base.substr(base.size() - 4);
  if (ext[0] != '.' || lower(ext[1]) != 'd' || lower(ext[2]) != 'v' || lower(ext[3]) != 'p') return ".dvp";
  return ext;
}

const char* getstem(const RunPlan& plan) {
  static char stem[7];
  message(MSG_DEBUG, {"getstem(", plan.name, ") called."});
  std::snprintf(stem, sizeof stem, "%s", plan.stem.c_str());
  if (plan.stem_given) {
    message(MSG_DEBUG, {"stem overridden to: ", stem});
  } else {
    (void)stripname(plan.name);  // for its report
  }
  return stem;
}

std::string cutfile_name(const RunPlan& plan, int count) {
  if (plan.device) return *plan.device;
  char number[16];
  std::snprintf(number, sizeof number, "%02d", count);
  return plan.cut_dir + '/' + plan.stem + number + plan.extension;
}

CutFileOpen dorva_open_file(const RunPlan& plan, int count, const char* mode) {
  message(MSG_DEBUG, {"dorva_open_file(", plan.name, ", ", dorva_itos(count), ", ", mode, ") called."});
  const bool stitching = std::strcmp(mode, "rb") == 0;
  for (;;) {
    CutFileOpen result;
    if (plan.disk_mode()) {
      message(MSG_PROMPT, {"insert next disk and press enter."});
      // q ends the run; a stitch also takes s for a disk that is lost.
      bool stop = false;
      if (waitforenter(&stop, stitching ? &result.lost : nullptr) != 0 || stop) {
        result.prompt_failed = true;
        return result;
      }
      if (result.lost) return result;
    }
    if (!plan.device) (void)getstem(plan);  // for its report
    result.name = cutfile_name(plan, count);
    message(MSG_VERBOSE, {"opening file: ", result.name});
    open_named(result, mode, stitching, plan.device.has_value());
    // In device and prompted mode a cut file that cannot be created is
    // asked for again, on another disk; the stitch judges what it reads.
    if (!plan.disk_mode() || stitching || result.stream.is_open() || result.not_regular) return result;
    const std::string number = std::to_string(count);
    message(MSG_PROMPT, {"can't create cut file #", number, ": ", result.name, ": ", std::strerror(result.error), "",
                         "insert another disk for it, or press q to stop."});
  }
}

namespace {

void open_named(CutFileOpen& result, const char* mode, bool stitching, bool device) {
  // A device is opened as it is; a cut file to read must be a file.
  if (stitching && !device) {
    result.stream = open_to_read(result.name.c_str(), result.not_regular);
    if (!result.stream.is_open()) result.error = errno;
    return;
  }
  // A cut file is written only as a regular file: opening a FIFO or a
  // socket to write could block for good. Device mode writes to the device
  // it is given.
  const bool writing = mode[0] == 'w' || std::strchr(mode, '+') != nullptr;
  struct stat st;
  const bool there = ::stat(result.name.c_str(), &st) == 0;
  if (writing && !device && there && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    result.not_regular = true;
    return;
  }
  result.created = !there;
  // A cut file that is there already is written over in place.
  result.stream = Stream::open(result.name.c_str(), std::strcmp(mode, "wb") == 0 ? "wb in place" : mode);
  if (!result.stream.is_open()) result.error = errno;
}

}  // namespace

int dorva_parse_filename(std::string_view fn, bool device_mode) {
  if (device_mode) return 0;
  // A path in front of the name (as a shell passes a cut file it runs) is
  // not part of the name.
  const std::string_view name = base_name(fn);
  auto invalid = [&] {
    message(MSG_ERROR, {"invalid filename ", fn, ", can't proceed."});
    return -1;
  };
  if (name.size() != 12) return invalid();
  std::string_view ext = name.substr(8);
  // ".dvp" for a cut file, ".dvr" for a recovery file, in any case.
  if (ext[0] != '.' || lower(ext[1]) != 'd' || lower(ext[2]) != 'v' || (lower(ext[3]) != 'p' && lower(ext[3]) != 'r')) {
    return invalid();
  }
  for (size_t i = 0; i < 6; ++i) {
    if (!is_letter(name[i])) return invalid();
  }
  if (!is_digit(name[6]) || !is_digit(name[7])) {
    message(MSG_ERROR, {"non-numeric filename index."});
    return -1;
  }
  return 0;
}

namespace {

bool same_text_any_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool starts_any_case(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && same_text_any_case(s.substr(0, prefix.size()), prefix);
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

// What a copy leaves behind a name's extension: wget's ".1", a backup's
// "~", a download not yet finished (".part", ".crdownload").
bool is_copy_trailer(std::string_view s) {
  return s.empty() || s == "~" || (s[0] == '.' && all_digits(s.substr(1))) || same_text_any_case(s, ".part") ||
         same_text_any_case(s, ".crdownload");
}

// What a copy puts between the number and the extension: " (1)", "(1)",
// "-1", "_1", " - Copy", " copy 2", " (another copy)": anything that starts
// with a blank, a parenthesis, a hyphen or an underscore and holds no dot.
bool is_copy_infix(std::string_view s) {
  return s.empty() || ((s[0] == ' ' || s[0] == '(' || s[0] == '-' || s[0] == '_') && s.find('.') == s.npos);
}

}  // namespace

NameForm member_name_form(std::string_view fn) {
  std::string_view name = base_name(fn);
  // "Copy of x.dvp", "Copy (2) of x.dvp".
  if (starts_any_case(name, "copy of ")) {
    name.remove_prefix(8);
  } else if (starts_any_case(name, "copy (")) {
    const size_t close = name.find(") ");
    if (close != name.npos && all_digits(name.substr(6, close - 6)) &&
        starts_any_case(name.substr(close), ") of ")) {
      name.remove_prefix(close + 5);
    }
  }
  if (name.size() < 12) return NameForm::kNone;
  for (size_t i = 0; i < 6; ++i) {
    if (!is_letter(name[i])) return NameForm::kNone;
  }
  if (!is_digit(name[6]) || !is_digit(name[7])) return NameForm::kNone;
  // The extension: the first ".dvp" or ".dvr" after the number that only
  // a copy's infix comes before and only a copy's trailer after.
  for (size_t at = 8; at + 4 <= name.size(); ++at) {
    const std::string_view ext = name.substr(at, 4);
    const bool cut = same_text_any_case(ext, ".dvp");
    if (!cut && !same_text_any_case(ext, ".dvr")) continue;
    if (!is_copy_infix(name.substr(8, at - 8))) return NameForm::kNone;
    if (!is_copy_trailer(name.substr(at + 4))) continue;
    return cut ? NameForm::kCutFile : NameForm::kRecoveryFile;
  }
  return NameForm::kNone;
}

bool same_file(const std::string& name, const struct stat& st) {
  struct stat other;
  return ::stat(name.c_str(), &other) == 0 && other.st_dev == st.st_dev && other.st_ino == st.st_ino;
}
