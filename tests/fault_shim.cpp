// A fault injector for the end-to-end tests, preloaded into dorva with
// LD_PRELOAD: it makes chosen reads, writes, flushes and closes fail, as a
// failing disk or network file system would. Each fault is set by an
// environment variable and applies to the files whose path (as
// /proc/self/fd shows it) ends with the given text; OFFSET is a byte offset
// in that file. A text with a * or a ? in it is a pattern (fnmatch) that
// the end of the path must match, so that a file whose name is not known
// beforehand can be aimed at: "/.out.bin.dorva-??????" is the temporary
// file that a stitch writes to replace out.bin.
//
//   DORVA_FAULT_READ=SUFFIX:OFFSET   a read reaching OFFSET delivers the bytes
//                                    before it; the next read fails with EIO.
//                                    The file cannot be mapped either (mmap
//                                    fails with ENODEV, as on a file system
//                                    that does not map), so it is read.
//                                    Reads at an offset (pread) meet the
//                                    same fault.
//   DORVA_FAULT_WRITE=SUFFIX:OFFSET  the same for writes at the file's
//                                    position and at an offset (pwrite),
//                                    failing with ENOSPC
//   DORVA_FAULT_TRUNCATE=SUFFIX:LENGTH:PATH
//                                    a write at the start of a file ending
//                                    with SUFFIX first cuts the file PATH
//                                    to LENGTH bytes, as another program
//                                    shortening the input would
//   DORVA_FAULT_FSYNC=SUFFIX[:N]     fsync fails with EIO (a directory too);
//                                    with N, only the Nth fsync of such a
//                                    file (counted from 1) fails
//   DORVA_FAULT_CLOSE=SUFFIX[:N]     the close of a descriptor open for
//                                    writing releases it, then reports EIO;
//                                    with N, only the Nth such close of
//                                    such a file (closes of descriptors
//                                    open only for reading do not count)
//   DORVA_FAULT_CHANGE=SUFFIX:WHEN:HOW:PATH
//                                    once, just before the first write to a
//                                    file ending with SUFFIX that starts at
//                                    offset WHEN or beyond (at its position
//                                    or at an offset), or with WHEN "close"
//                                    just before the first close of such a
//                                    file open for writing, changes
//                                    the file PATH as another program
//                                    would: HOW "rewrite" inverts its first
//                                    4096 bytes in place, "grow" appends a
//                                    byte. With WHEN "readN", just before
//                                    the Nth read at an offset (pread) of
//                                    such a file (counted from 1) instead;
//                                    HOW may then also be "rewrite-timed"
//                                    (a rewrite that puts back the times
//                                    the file had), "shrink" (cut to 4096
//                                    bytes), "replace" (another file, its
//                                    bytes with the first 4096 inverted,
//                                    renamed over it), "symlink" (moved to
//                                    PATH.moved, a link to it left in its
//                                    place) or "directory" (removed, and a
//                                    directory made in its place)
//   DORVA_FAULT_SLOW=SUFFIX:MS       every write at an offset (pwrite, as
//                                    the data of a mapped input are
//                                    written) to a file ending with SUFFIX
//                                    first sleeps MS milliseconds
//   DORVA_FAULT_PWRITE=SUFFIX        a write at an offset (as the count patch
//                                    makes) fails with EIO
//   DORVA_FAULT_REOPEN=SUFFIX        opening an existing file of that name
//                                    (the path as given) for reading and
//                                    writing fails with EIO
//   DORVA_FAULT_RENAME=SUFFIX        a rename (renameat) to a name that ends
//                                    with SUFFIX (as given) fails with EIO
#include <dlfcn.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

template <class F>
F next_definition(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

struct Fault {
  bool on = false;
  std::string_view suffix;
  off_t at = 0;
};

Fault fault_from(const char* variable, bool with_offset) {
  Fault f;
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0') return f;
  std::string_view text(value);
  if (with_offset) {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return f;
    f.at = static_cast<off_t>(std::strtoll(value + colon + 1, nullptr, 10));
    text = text.substr(0, colon);
  }
  f.on = true;
  f.suffix = text;
  return f;
}

// True when the file open on `fd` has a path that ends with `suffix`, or
// whose end matches it when it is a pattern.
bool path_ends_with(int fd, std::string_view suffix) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char path[4096];
  ssize_t len = readlink(link, path, sizeof path - 1);
  if (len <= 0) return false;
  path[len] = '\0';
  if (suffix.find_first_of("*?") != std::string_view::npos && suffix.size() < 1000) {
    char pattern[1024] = "*";
    std::memcpy(pattern + 1, suffix.data(), suffix.size());
    pattern[suffix.size() + 1] = '\0';
    return fnmatch(pattern, path, 0) == 0;
  }
  std::string_view p(path, static_cast<size_t>(len));
  return p.size() >= suffix.size() && p.substr(p.size() - suffix.size()) == suffix;
}

// Shortens a transfer of `n` bytes on `fd` at `at` (the file's position
// when negative) so that it stops at the fault's offset; false when the
// transfer starts at or beyond it, where it fails.
bool clip(const Fault& f, int fd, size_t& n, off_t at = -1) {
  if (!f.on || !path_ends_with(fd, f.suffix)) return true;
  if (at < 0) at = lseek(fd, 0, SEEK_CUR);
  if (at < 0) return true;
  if (at >= f.at) return false;
  if (static_cast<off_t>(n) > f.at - at) n = static_cast<size_t>(f.at - at);
  return true;
}

const Fault& write_fault() {
  static const Fault fault = fault_from("DORVA_FAULT_WRITE", true);
  return fault;
}

// DORVA_FAULT_TRUNCATE: SUFFIX, LENGTH and PATH.
struct Truncation {
  bool on = false;
  std::string_view suffix;
  off_t length = 0;
  const char* path = nullptr;
};

const Truncation& truncation() {
  static const Truncation t = [] {
    Truncation r;
    const char* value = std::getenv("DORVA_FAULT_TRUNCATE");
    if (value == nullptr) return r;
    const char* first = std::strchr(value, ':');
    const char* second = first == nullptr ? nullptr : std::strchr(first + 1, ':');
    if (second == nullptr) return r;
    r.on = true;
    r.suffix = std::string_view(value, static_cast<size_t>(first - value));
    r.length = static_cast<off_t>(std::strtoll(first + 1, nullptr, 10));
    r.path = second + 1;
    return r;
  }();
  return t;
}

void truncate_if_asked(int fd) {
  const Truncation& t = truncation();
  if (t.on && path_ends_with(fd, t.suffix) && lseek(fd, 0, SEEK_CUR) == 0) (void)truncate(t.path, t.length);
}

bool open_for_writing(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
}

// A fault on every call for a file, or on its Nth call only: SUFFIX[:N].
struct CountedFault {
  bool on = false;
  std::string_view suffix;
  long nth = 0;  // 0: every call
  std::atomic<long> seen{0};

  explicit CountedFault(const char* variable) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') return;
    std::string_view text(value);
    const size_t colon = text.rfind(':');
    if (colon != std::string_view::npos && colon + 1 < text.size() &&
        text.find_first_not_of("0123456789", colon + 1) == std::string_view::npos) {
      nth = std::strtol(value + colon + 1, nullptr, 10);
      text = text.substr(0, colon);
    }
    on = true;
    suffix = text;
  }
  // Whether this call on `fd` fails; with `written`, only a descriptor open
  // for writing counts.
  bool hits(int fd, bool written = false) {
    if (!on || !path_ends_with(fd, suffix) || (written && !open_for_writing(fd))) return false;
    const long n = ++seen;
    return nth == 0 || n == nth;
  }
};

// DORVA_FAULT_CHANGE: SUFFIX, WHEN (an offset, or -1 for "close"), HOW and
// PATH.
struct Change {
  bool on = false;
  std::string_view suffix;
  off_t when = 0;
  bool on_read = false;  // WHEN "readN": `when` is N
  std::atomic<long> reads{0};
  std::string_view how;
  const char* path = nullptr;
  std::atomic<bool> done{false};

  Change() {
    const char* value = std::getenv("DORVA_FAULT_CHANGE");
    if (value == nullptr) return;
    const char* first = std::strchr(value, ':');
    const char* second = first == nullptr ? nullptr : std::strchr(first + 1, ':');
    const char* third = second == nullptr ? nullptr : std::strchr(second + 1, ':');
    if (third == nullptr) return;
    suffix = std::string_view(value, static_cast<size_t>(first - value));
    const std::string_view when_text(first + 1, static_cast<size_t>(second - first - 1));
    on_read = when_text.starts_with("read");
    when = when_text == "close" ? -1 : static_cast<off_t>(std::strtoll(first + 1 + (on_read ? 4 : 0), nullptr, 10));
    how = std::string_view(second + 1, static_cast<size_t>(third - second - 1));
    path = third + 1;
    on = true;
  }
};

Change& change() {
  static Change c;
  return c;
}

// Changes PATH as c.how asks.
void make_change(const Change& c) {
  static const auto real_open = next_definition<int (*)(const char*, int, ...)>("open");
  static const auto real_pwrite = next_definition<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  static const auto real_pread = next_definition<ssize_t (*)(int, void*, size_t, off_t)>("pread");
  static const auto real_close = next_definition<int (*)(int)>("close");
  const std::string moved = std::string(c.path) + ".moved";
  if (c.how == "symlink" || c.how == "directory") {
    if (c.how == "directory") {
      (void)unlink(c.path);
      (void)mkdir(c.path, 0755);
    } else if (rename(c.path, moved.c_str()) == 0) {
      const char* slash = std::strrchr(moved.c_str(), '/');
      (void)symlink(slash == nullptr ? moved.c_str() : slash + 1, c.path);
    }
    return;
  }
  const int target = real_open(c.path, O_RDWR | O_CLOEXEC);
  if (target < 0) return;
  struct stat before;
  const bool known = fstat(target, &before) == 0;
  if (c.how == "grow") {
    const off_t end = lseek(target, 0, SEEK_END);
    const char byte = 'g';
    if (end >= 0) (void)real_pwrite(target, &byte, 1, end);
  } else if (c.how == "shrink") {
    (void)ftruncate(target, 4096);
  } else {
    int to = target;
    if (c.how == "replace") {
      // A copy of the file, to be renamed over it.
      to = real_open(moved.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      char buf[65536];
      ssize_t n;
      for (off_t at = 0; to >= 0 && (n = real_pread(target, buf, sizeof buf, at)) > 0; at += n) {
        (void)real_pwrite(to, buf, static_cast<size_t>(n), at);
      }
    }
    char block[4096];
    const ssize_t n = to < 0 ? 0 : real_pread(target, block, sizeof block, 0);
    for (ssize_t i = 0; i < n; ++i) block[i] = static_cast<char>(~block[i]);
    if (n > 0) (void)real_pwrite(to, block, static_cast<size_t>(n), 0);
    if (c.how == "rewrite-timed" && known) {
      const struct timespec times[2] = {before.st_atim, before.st_mtim};
      (void)futimens(target, times);
    }
    if (to != target && to >= 0) {
      real_close(to);
      (void)rename(moved.c_str(), c.path);
    }
  }
  real_close(target);
}

// Changes PATH once, when a write at `at` (or a close, `at` -1) on `fd`
// is the moment asked for.
void change_if_asked(int fd, off_t at) {
  Change& c = change();
  if (!c.on || c.on_read || c.done.load() || !path_ends_with(fd, c.suffix)) return;
  if (c.when < 0 ? at >= 0 || !open_for_writing(fd) : (at < 0 || at < c.when)) return;
  if (c.done.exchange(true)) return;
  make_change(c);
}

// The same, when a read at an offset on `fd` is the moment asked for.
void change_if_read(int fd) {
  Change& c = change();
  if (!c.on || !c.on_read || c.done.load() || !path_ends_with(fd, c.suffix) || ++c.reads < c.when) return;
  if (c.done.exchange(true)) return;
  make_change(c);
}

// DORVA_FAULT_SLOW: every write at an offset to a file ending with SUFFIX
// waits first.
void slow_if_asked(int fd) {
  static const Fault fault = fault_from("DORVA_FAULT_SLOW", true);
  if (!fault.on || !path_ends_with(fd, fault.suffix)) return;
  const struct timespec pause = {static_cast<time_t>(fault.at / 1000), static_cast<long>(fault.at % 1000) * 1000000};
  nanosleep(&pause, nullptr);
}

}  // namespace

extern "C" ssize_t read(int fd, void* buf, size_t n) {
  static const auto real = next_definition<ssize_t (*)(int, void*, size_t)>("read");
  static const Fault fault = fault_from("DORVA_FAULT_READ", true);
  if (!clip(fault, fd, n)) {
    errno = EIO;
    return -1;
  }
  return real(fd, buf, n);
}

// A read at an offset meets the same fault as a read at the position.
ssize_t pread_or_fail(const char* real_name, int fd, void* buf, size_t n, off_t off) {
  static const auto real_pread = next_definition<ssize_t (*)(int, void*, size_t, off_t)>("pread");
  static const auto real_pread64 = next_definition<ssize_t (*)(int, void*, size_t, off_t)>("pread64");
  static const Fault fault = fault_from("DORVA_FAULT_READ", true);
  if (change().on) change_if_read(fd);
  if (!clip(fault, fd, n, off)) {
    errno = EIO;
    return -1;
  }
  return (real_name[5] == '6' ? real_pread64 : real_pread)(fd, buf, n, off);
}

extern "C" ssize_t pread(int fd, void* buf, size_t n, off_t off) { return pread_or_fail("pread", fd, buf, n, off); }

extern "C" ssize_t pread64(int fd, void* buf, size_t n, off_t off) {
  return pread_or_fail("pread64", fd, buf, n, off);
}

extern "C" ssize_t write(int fd, const void* buf, size_t n) {
  static const auto real = next_definition<ssize_t (*)(int, const void*, size_t)>("write");
  truncate_if_asked(fd);
  if (change().on) change_if_asked(fd, lseek(fd, 0, SEEK_CUR));
  if (!clip(write_fault(), fd, n)) {
    errno = ENOSPC;
    return -1;
  }
  return real(fd, buf, n);
}

extern "C" int fsync(int fd) {
  static const auto real = next_definition<int (*)(int)>("fsync");
  static CountedFault fault("DORVA_FAULT_FSYNC");
  if (fault.hits(fd)) {
    errno = EIO;
    return -1;
  }
  return real(fd);
}

extern "C" int close(int fd) {
  static const auto real = next_definition<int (*)(int)>("close");
  static CountedFault fault("DORVA_FAULT_CLOSE");
  const bool fails = fault.hits(fd, true);
  if (change().on) change_if_asked(fd, -1);
  int r = real(fd);
  if (fails && r == 0) {
    errno = EIO;
    return -1;
  }
  return r;
}

namespace {

ssize_t pwrite_or_fail(const char* real_name, int fd, const void* buf, size_t n, off_t off) {
  static const auto real_pwrite = next_definition<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  static const auto real_pwrite64 = next_definition<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite64");
  static const Fault fault = fault_from("DORVA_FAULT_PWRITE", false);
  if (fault.on && path_ends_with(fd, fault.suffix)) {
    errno = EIO;
    return -1;
  }
  slow_if_asked(fd);
  if (change().on) change_if_asked(fd, off);
  if (!clip(write_fault(), fd, n, off)) {
    errno = ENOSPC;
    return -1;
  }
  return (real_name[6] == '6' ? real_pwrite64 : real_pwrite)(fd, buf, n, off);
}

void* mmap_or_fail(const char* real_name, void* addr, size_t len, int prot, int flags, int fd, off_t off) {
  using Mmap = void* (*)(void*, size_t, int, int, int, off_t);
  const auto real = next_definition<Mmap>(real_name);
  // Not kept from the first call: a sanitizer's runtime maps memory before
  // the environment can be read.
  const Fault f = fd >= 0 ? fault_from("DORVA_FAULT_READ", true) : Fault();
  if (f.on && path_ends_with(fd, f.suffix)) {
    errno = ENODEV;
    return MAP_FAILED;
  }
  return real(addr, len, prot, flags, fd, off);
}

int open_or_fail(const char* real_name, const char* path, int flags, mode_t mode) {
  static const auto real_open = next_definition<int (*)(const char*, int, ...)>("open");
  static const auto real_open64 = next_definition<int (*)(const char*, int, ...)>("open64");
  static const Fault fault = fault_from("DORVA_FAULT_REOPEN", false);
  if (fault.on && (flags & O_CREAT) == 0 && (flags & O_ACCMODE) == O_RDWR && path != nullptr) {
    std::string_view p(path);
    if (p.size() >= fault.suffix.size() && p.substr(p.size() - fault.suffix.size()) == fault.suffix) {
      errno = EIO;
      return -1;
    }
  }
  return (real_name[4] == '6' ? real_open64 : real_open)(path, flags, mode);
}

// The mode argument, present when the file may be created.
mode_t mode_of(int flags, va_list ap) {
  return (flags & O_CREAT) != 0 ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

}  // namespace

extern "C" ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
  return pwrite_or_fail("pwrite", fd, buf, n, off);
}

extern "C" ssize_t pwrite64(int fd, const void* buf, size_t n, off_t off) {
  return pwrite_or_fail("pwrite64", fd, buf, n, off);
}

extern "C" void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
  return mmap_or_fail("mmap", addr, len, prot, flags, fd, off);
}

extern "C" void* mmap64(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
  return mmap_or_fail("mmap64", addr, len, prot, flags, fd, off);
}

extern "C" int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_of(flags, ap);
  va_end(ap);
  return open_or_fail("open", path, flags, mode);
}

extern "C" int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_of(flags, ap);
  va_end(ap);
  return open_or_fail("open64", path, flags, mode);
}

extern "C" int renameat(int olddir, const char* from, int newdir, const char* to) {
  static const auto real = next_definition<int (*)(int, const char*, int, const char*)>("renameat");
  static const Fault fault = fault_from("DORVA_FAULT_RENAME", false);
  if (fault.on && to != nullptr) {
    std::string_view p(to);
    if (p.size() >= fault.suffix.size() && p.substr(p.size() - fault.suffix.size()) == fault.suffix) {
      errno = EIO;
      return -1;
    }
  }
  return real(olddir, from, newdir, to);
}
