/*
 * Carries bytes between memory and file descriptors, makes temporary files, and wraps a descriptor
 * in a stream that remembers end and failure. Stream::read() and the write methods go through the
 * free read and write functions into whole(), which repeats the system call until the request is
 * filled or cannot go on. errno is the channel between these layers: whole() leaves a chosen value
 * there, and Stream::read() tells an end of file from a failure by it. A Stream holds its
 * descriptor alone, so moving or closing one sets the source's descriptor to -1.
 */
#include "stream.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

// ---------------------------------------------------------------------------
// Descriptors.

int open_fd(const char* name, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int open_fd_at(int dir, const char* name, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(dir, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

namespace {

// The loop of the whole reads and writes: `io(done)` moves what is left of
// the `n` bytes from `done` bytes into the request and returns what read(2)
// or write(2) does. A call that moves nothing ends the loop with errno set
// to `nothing_moved`: 0 for a read (the end of the file), EIO for a write
// (no progress and no reason given).
template <class Io>
std::size_t whole(std::size_t n, int nothing_moved, Io io) {
  // Partial progress is kept across calls: for n = 10, a read of 4, an interrupted call and a read
  // of 6 give done = 4, 4, 10. On a failure after the first 4, the caller gets 4 with the errno of
  // the failing call.
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = io(done);
    if (r > 0) {
      done += static_cast<std::size_t>(r);
    } else if (r == 0) {
      errno = nothing_moved;
      break;
    } else if (errno != EINTR) {
      break;
    }
  }
  return done;
}

}  // namespace

std::size_t read_exactly(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  return whole(n, 0, [&](std::size_t got) { return ::read(fd, p + got, n - got); });
}

std::size_t read_exactly_at(int fd, void* buf, std::size_t n, off_t offset) {
  auto* p = static_cast<unsigned char*>(buf);
  // The offset moves along with the buffer pointer, so a retry after a short read continues where
  // that read stopped.
  return whole(n, 0, [&](std::size_t got) { return ::pread(fd, p + got, n - got, offset + static_cast<off_t>(got)); });
}

std::size_t write_all(int fd, const void* buf, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(buf);
  return whole(n, EIO, [&](std::size_t done) { return ::write(fd, p + done, n - done); });
}

std::size_t write_all_at(int fd, const void* buf, std::size_t n, off_t offset) {
  const auto* p = static_cast<const unsigned char*>(buf);
  return whole(
      n, EIO, [&](std::size_t done) { return ::pwrite(fd, p + done, n - done, offset + static_cast<off_t>(done)); });
}

bool sync_file(int fd) {
  int r;
  do {
    r = ::fsync(fd);
  } while (r != 0 && errno == EINTR);
  // fsync(2) gives EINVAL for a descriptor that cannot be synchronized, which counts as nothing to
  // flush.
  return r == 0 || errno == EINVAL;
}

bool sync_directory_of(std::string_view path) {
  const int fd = open_fd(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = sync_file(fd);
  // Saved because the close below may overwrite the errno that explains a failed flush.
  const int err = errno;
  // Opened only to be flushed: its close loses nothing.
  (void)::close(fd);
  errno = err;
  return ok;
}

// ---------------------------------------------------------------------------
// Paths.

std::string_view base_name(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view directory_part(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view(".") : path.substr(0, slash);
}

std::string directory_of(std::string_view path) {
  const std::string_view dir = directory_part(path);
  // The directory part is empty only when the last slash is the first character, as in "/x";
  // opening an empty name would fail, so the root is named instead.
  return dir.empty() ? std::string("/") : std::string(dir);
}

// ---------------------------------------------------------------------------
// Temporary files.

namespace {

// Six characters for the name of a temporary file that nobody else uses
// (the open that creates it also makes sure of that).
void random_suffix(char* out) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static unsigned long counter = 0;
  unsigned char bytes[6];
  // With GRND_NONBLOCK the call fails instead of waiting for the system's random pool to be ready;
  // the clock, the process id and a counter then supply the bytes.
  if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // The counter makes successive calls in one process differ even when the clock has not
    // advanced between them.
    unsigned long v = static_cast<unsigned long>(ts.tv_nsec) ^ (static_cast<unsigned long>(getpid()) << 20) ^
                      (++counter * 0x9E3779B97F4A7C15UL);
    for (unsigned char& b : bytes) {
      b = static_cast<unsigned char>(v);
      // Rotates by one byte, so the six output bytes are the six lowest bytes of v in turn.
      v = v >> 8 | v << 56;
    }
  }
  // The divisor is 62, leaving out the array's terminating zero: byte 61 gives '9', 62 wraps to
  // 'A' and 255 gives 'H'.
  for (size_t i = 0; i < sizeof bytes; ++i) out[i] = kChars[bytes[i] % (sizeof kChars - 1)];
}

// The longest name of a directory entry.
constexpr size_t kMaxEntryName = 255;

}  // namespace

int create_temporary_beside(int dir, std::string_view base, mode_t mode, std::string& name) {
  constexpr std::string_view kSuffix = ".dorva-XXXXXX";
  name.clear();
  // The suffix has 13 characters, so a base of 241 still fits (1 + 241 + 13 = 255), while one of
  // 242 is left out of the name.
  if (base.size() + 1 + kSuffix.size() <= kMaxEntryName) name.append(".").append(base);
  name.append(kSuffix);
  int fd = -1;
  // Starting at EEXIST lets the first attempt run; afterwards only a name already taken leads to
  // another, and any other error ends the loop at once.
  int err = EEXIST;
  for (int attempt = 0; attempt < 100 && fd < 0 && err == EEXIST; ++attempt) {
    random_suffix(&name[name.size() - 6]);
    fd = open_fd_at(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    err = errno;
  }
  errno = err;
  return fd;
}

int open_unnamed_temporary(const std::string& dir, std::string_view label) {
  // Any failure here, not just a missing O_TMPFILE, leads to the named file, so the errno a caller
  // sees comes from that second attempt.
  int fd = open_fd(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // A file system without unnamed files: a named one, removed at once.
  std::string name = dir + "/.dorva-" + std::string(label) + "-XXXXXX";
  fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

// ---------------------------------------------------------------------------
// Stream.

Stream::Stream(Stream&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      owned_(other.owned_),
      eof_(other.eof_),
      error_(other.error_) {}

Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far must be closed before it is overwritten, or it would leak; the
    // self-assignment test keeps a stream from closing its own.
    if (owned_ && fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    owned_ = other.owned_;
    eof_ = other.eof_;
    error_ = other.error_;
  }
  return *this;
}

Stream::~Stream() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

Stream Stream::open(const char* name, const char* mode) {
  int flags;
  if (std::strcmp(mode, "rb") == 0) {
    flags = O_RDONLY;
  } else if (std::strcmp(mode, "wb") == 0) {
    flags = O_WRONLY | O_CREAT | O_TRUNC;
  } else if (std::strcmp(mode, "wb in place") == 0) {
    flags = O_WRONLY | O_CREAT;
  } else if (std::strcmp(mode, "r+b") == 0) {
    flags = O_RDWR;
  } else {
    errno = EINVAL;
    return Stream();
  }
  const int fd = open_fd(name, flags | O_CLOEXEC);
  return fd < 0 ? Stream() : Stream(fd, true);
}

Stream Stream::standard_input() { return Stream(STDIN_FILENO, false); }

Stream Stream::standard_output() { return Stream(STDOUT_FILENO, false); }

Stream Stream::adopt(int fd) { return Stream(fd, true); }

std::size_t Stream::read(void* buf, std::size_t n) {
  // whole() sets errno to 0 at the end of the input, so the earlier value is kept to be put back.
  const int before = errno;
  const std::size_t got = read_exactly(fd_, buf, n);
  if (got < n) {
    if (errno == 0) {
      eof_ = true;
      errno = before;  // an end is no error
    } else {
      error_ = true;
    }
  }
  return got;
}

std::size_t Stream::write(const void* buf, std::size_t n) {
  const std::size_t done = write_all(fd_, buf, n);
  if (done < n) error_ = true;
  return done;
}

bool Stream::write_at(const void* buf, std::size_t n, off_t off) {
  if (write_all_at(fd_, buf, n, off) == n) return true;
  error_ = true;
  return false;
}

bool Stream::seek(off_t off) {
  // Both indications are cleared before the move, so they are gone even when lseek fails.
  eof_ = false;
  error_ = false;
  return ::lseek(fd_, off, SEEK_SET) == off;
}

bool Stream::sync() { return fd_ < 0 || sync_file(fd_); }

bool Stream::truncate(off_t len) {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return true;
  int r;
  do {
    r = ::ftruncate(fd_, len);
  } while (r != 0 && errno == EINTR);
  return r == 0;
}

bool Stream::truncate_to_at_most(off_t len) {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return false;
  // The tests run in order, so truncate() is reached only for a longer regular file: with len 20,
  // a file of 10 bytes stays at 10 instead of being extended.
  return !S_ISREG(st.st_mode) || st.st_size <= len || truncate(len);
}

bool Stream::reserve(off_t from, off_t len) {
  struct stat st;
  if (len <= 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return true;
  int r;
  do {
    r = ::fallocate(fd_, FALLOC_FL_KEEP_SIZE, from, len);
  } while (r != 0 && errno == EINTR);
  // Only a lack of space, an exhausted quota or a size beyond the limit counts as failure; other
  // errors, such as an unsupported operation, pass as true.
  return r == 0 || (errno != ENOSPC && errno != EDQUOT && errno != EFBIG);
}

// Punching a hole discards whatever the range holds, and bytes of it within the file's length then
// read as zeros, so the range must not cover written data.
void Stream::release(off_t from, off_t len) {
  struct stat st;
  if (len <= 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return;
  (void)::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, from, len);
}

bool Stream::close() {
  if (fd_ < 0) return true;
  // Cleared before the close, so that the destructor or a second close() finds nothing left to
  // release, whatever the result.
  int fd = std::exchange(fd_, -1);
  if (!owned_) return true;
  // A close interrupted by a signal has still released the descriptor on
  // Linux; retrying could close somebody else's.
  return ::close(fd) == 0 || errno == EINTR;
}
