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
#include "options.h"
#include "prompt.h"
#include "stream.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Fills `stem` (six characters and a terminator) for the name `p`; with
// `announce` it reports what it does at level 8, as getstem() does. With
// `keep_case` the letters keep the case in which `p` writes them.
void make_stem(std::string_view p, char* stem, bool announce, bool keep_case = false) {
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
    if (at < base.size()) {
      stem[i] = keep_case ? base[at] : lower(base[at]);
      ++at;
    } else {
      stem[i] = 'a';
    }
  }
  stem[6] = '\0';
}

std::string make_name(std::string_view fname, int count, std::string_view dir, const char* stem,
                      std::string_view extension = ".dvp") {
  if (device_opt != nullptr) return *device_opt != '\0' ? std::string(device_opt) : std::string(fname);
  char number[16];
  std::snprintf(number, sizeof number, "%02d", count);
  std::string name(pathof(dir));
  name += '/';
  name += stem;
  name += number;
  name += extension;
  return name;
}

// The extension of the cut file `fname` as it is written (".DVP" for
// "DOCTAR01.DVP"); ".dvp" when its name does not end in one.
std::string_view extension_of(std::string_view fname) {
  std::string_view base = base_name(fname);
  if (base.size() < 4) return ".dvp";
  std::string_view ext = base.substr(base.size() - 4);
  if (ext[0] != '.' || lower(ext[1]) != 'd' || lower(ext[2]) != 'v' || lower(ext[3]) != 'p') return ".dvp";
  return ext;
}

// The stem, in a static buffer valid until the next call, reporting at level
// 8 as getstem() does; with `keep_case`, as the name writes its letters.
const char* announced_stem(std::string_view p, bool keep_case) {
  static char stem[7];
  message(MSG_DEBUG, {"getstem(", p, ") called."});
  make_stem(p, stem, true, keep_case);
  return stem;
}

// Opens a cut file to read without waiting in open(): anything but a regular
// file or a block device (a FIFO, a socket, a directory, a terminal) is
// refused as a file that cannot be opened, setting `not_regular`.
Stream open_to_read(const char* name, bool& not_regular) {
  int fd = open_fd(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Stream();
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

// Opens the cut file `result.name` with `mode`, filling in `result`.
void open_named(CutFileOpen& result, const char* mode, bool stitching);

}  // namespace

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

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

const char* getstem(std::string_view p) { return announced_stem(p, false); }

void stem_of(std::string_view p, char* stem) { make_stem(p, stem, false); }

std::string cutfile_name(std::string_view fname, int count, std::string_view dir) {
  char stem[7];
  make_stem(fname, stem, false);
  return make_name(fname, count, dir, stem);
}

std::string member_name(std::string_view fname, int count, std::string_view dir) {
  char stem[7];
  make_stem(fname, stem, false, true);
  return make_name(fname, count, dir, stem, extension_of(fname));
}

CutFileOpen dorva_open_file(std::string_view fname, int count, const char* mode,
                            std::string_view dir) {
  message(MSG_DEBUG, {"dorva_open_file(", fname, ", ", dorva_itos(count), ", ", mode, ") called."});
  const bool disk_mode = prompt_opt != nullptr || device_opt != nullptr;
  // A stitch reads the members of the set of the cut file named, under its
  // stem and extension as that name writes them.
  const bool stitching = std::strcmp(mode, "rb") == 0;
  for (;;) {
    CutFileOpen result;
    if (disk_mode) {
      message(MSG_PROMPT, {"insert next disk and press enter."});
      // q ends the run; a stitch also takes s for a disk that is lost.
      bool stop = false;
      if (waitforenter(&stop, stitching ? &result.lost : nullptr) != 0 || stop) {
        result.prompt_failed = true;
        return result;
      }
      if (result.lost) return result;
    }
    result.name = device_opt != nullptr ? make_name(fname, count, dir, "")
                  : stitching ? make_name(fname, count, dir, announced_stem(fname, true), extension_of(fname))
                              : make_name(fname, count, dir, getstem(fname));
    message(MSG_VERBOSE, {"opening file: ", result.name});
    open_named(result, mode, stitching);
    // In device and prompted mode a cut file that cannot be created is
    // asked for again, on another disk; the stitch judges what it reads.
    if (!disk_mode || stitching || result.stream.is_open() || result.not_regular) return result;
    const std::string number = std::to_string(count);
    message(MSG_PROMPT, {"can't create cut file #", number, ": ", result.name, ": ", std::strerror(result.error), "",
                         "insert another disk for it, or press q to stop."});
  }
}

namespace {

void open_named(CutFileOpen& result, const char* mode, bool stitching) {
  // A device is opened as it is; a cut file to read must be a file.
  if (stitching && device_opt == nullptr) {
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
  if (writing && device_opt == nullptr && there && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    result.not_regular = true;
    return;
  }
  result.created = !there;
  // A cut file that is there already is written over in place.
  result.stream = Stream::open(result.name.c_str(), std::strcmp(mode, "wb") == 0 ? "wb in place" : mode);
  if (!result.stream.is_open()) result.error = errno;
}

}  // namespace

int dorva_parse_filename(std::string_view fn) {
  if (device_opt != nullptr) return 0;
  // A path in front of the name (as a shell passes a cut file it runs) is
  // not part of the name.
  std::string_view name = base_name(fn);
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
