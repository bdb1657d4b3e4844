// A fault injector for the end-to-end tests, preloaded into dorva with
// LD_PRELOAD: it makes chosen reads, writes, flushes and closes fail, as a
// failing disk or network file system would. Each fault is set by an
// environment variable and applies to the files whose path (as
// /proc/self/fd shows it) ends with the given text; OFFSET is a byte offset
// in that file.
//
//   DORVA_FAULT_READ=SUFFIX:OFFSET   a read reaching OFFSET delivers the bytes
//                                    before it; the next read fails with EIO
//   DORVA_FAULT_WRITE=SUFFIX:OFFSET  the same for writes, failing with ENOSPC
//   DORVA_FAULT_FSYNC=SUFFIX         fsync fails with EIO (a directory too)
//   DORVA_FAULT_CLOSE=SUFFIX         close releases the descriptor, then
//                                    reports EIO
#include <dlfcn.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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

// True when the file open on `fd` has a path that ends with `suffix`.
bool path_ends_with(int fd, std::string_view suffix) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char path[4096];
  ssize_t len = readlink(link, path, sizeof path);
  if (len <= 0) return false;
  std::string_view p(path, static_cast<size_t>(len));
  return p.size() >= suffix.size() && p.substr(p.size() - suffix.size()) == suffix;
}

// Shortens a transfer of `n` bytes on `fd` so that it stops at the fault's
// offset; false when the file stands at or beyond it, where it fails.
bool clip(const Fault& f, int fd, size_t& n) {
  if (!f.on || !path_ends_with(fd, f.suffix)) return true;
  off_t at = lseek(fd, 0, SEEK_CUR);
  if (at < 0) return true;
  if (at >= f.at) return false;
  if (static_cast<off_t>(n) > f.at - at) n = static_cast<size_t>(f.at - at);
  return true;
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

extern "C" ssize_t write(int fd, const void* buf, size_t n) {
  static const auto real = next_definition<ssize_t (*)(int, const void*, size_t)>("write");
  static const Fault fault = fault_from("DORVA_FAULT_WRITE", true);
  if (!clip(fault, fd, n)) {
    errno = ENOSPC;
    return -1;
  }
  return real(fd, buf, n);
}

extern "C" int fsync(int fd) {
  static const auto real = next_definition<int (*)(int)>("fsync");
  static const Fault fault = fault_from("DORVA_FAULT_FSYNC", false);
  if (fault.on && path_ends_with(fd, fault.suffix)) {
    errno = EIO;
    return -1;
  }
  return real(fd);
}

extern "C" int close(int fd) {
  static const auto real = next_definition<int (*)(int)>("close");
  static const Fault fault = fault_from("DORVA_FAULT_CLOSE", false);
  const bool fails = fault.on && path_ends_with(fd, fault.suffix);
  int r = real(fd);
  if (fails && r == 0) {
    errno = EIO;
    return -1;
  }
  return r;
}
