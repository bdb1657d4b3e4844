/*
 * Wraps a POSIX file descriptor in a move-only byte stream, with number formatting and a directory
 * flush beside it. Transfers loop over the system calls until the full count is done, the input
 * ends or a call fails, and carry on after an interrupting signal. The end and error flags stay
 * set until seek() clears them, and no transfer looks at them before it starts. The calls that
 * change a file's length or its blocks check the file type first and leave anything but a regular
 * file alone.
 */
#include "compat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

void fmtnum(char* buf, size_t len, long n) { std::snprintf(buf, len, "%ld", n); }

// Leaves `other` at -1, so its destructor closes nothing and the descriptor keeps a single owner.
Stream::Stream(Stream&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      owned_(other.owned_),
      eof_(other.eof_),
      error_(other.error_) {}

Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    // The old descriptor must go before it is overwritten or it would leak; the result of this
    // close is dropped.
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
    // Set by hand because no system call ran, so that the caller finds a reason in errno here too.
    errno = EINVAL;
    return Stream();
  }
  int fd;
  do {
    fd = ::open(name, flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? Stream() : Stream(fd, true);
}

Stream Stream::standard_input() { return Stream(STDIN_FILENO, false); }

Stream Stream::standard_output() { return Stream(STDOUT_FILENO, false); }

Stream Stream::adopt(int fd) { return Stream(fd, true); }

size_t Stream::read(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd_, p + got, n - got);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r == 0) {
      eof_ = true;
      break;
    } else if (errno != EINTR) {
      error_ = true;
      break;
    }
  }
  return got;
}

size_t Stream::write(const void* buf, size_t n) {
  const auto* p = static_cast<const unsigned char*>(buf);
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::write(fd_, p + done, n - done);
    if (r > 0) {
      done += static_cast<size_t>(r);
    } else if (r == 0 || errno != EINTR) {
      if (r == 0) errno = EIO;  // no progress and no reason given
      error_ = true;
      break;
    }
  }
  return done;
}

bool Stream::write_at(const void* buf, size_t n, off_t off) {
  const auto* p = static_cast<const unsigned char*>(buf);
  size_t done = 0;
  while (done < n) {
    // The offset moves with the progress: after 300 of 1000 bytes at offset 4096, the next call
    // writes 700 bytes at 4396.
    ssize_t r = ::pwrite(fd_, p + done, n - done, off + static_cast<off_t>(done));
    if (r > 0) {
      done += static_cast<size_t>(r);
    } else if (r == 0 || errno != EINTR) {
      if (r == 0) errno = EIO;  // no progress and no reason given
      error_ = true;
      return false;
    }
  }
  return true;
}

bool Stream::seek(off_t off) {
  eof_ = false;
  error_ = false;
  // Input that cannot seek, such as a pipe, gives -1 here and so false, with both flags already
  // cleared.
  return ::lseek(fd_, off, SEEK_SET) == off;
}

namespace {

// fsync, retried when interrupted; EINVAL is a file that cannot be flushed.
bool sync_fd(int fd) {
  int r;
  do {
    r = ::fsync(fd);
  } while (r != 0 && errno == EINTR);
  return r == 0 || errno == EINVAL;
}

}  // namespace

bool Stream::sync() { return fd_ < 0 || sync_fd(fd_); }

bool sync_directory_of(const char* path) {
  const char* slash = std::strrchr(path, '/');
  // "a/b" gives "a", "/b" gives "/" (the part before the slash would be empty), and "b" gives ".".
  std::string dir = slash == nullptr ? std::string(".") : slash == path ? std::string("/") : std::string(path, slash);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = sync_fd(fd);
  ::close(fd);
  return ok;
}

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
  // The tests run in this order so that a file is never lengthened: with `len` 100, a size of 80
  // stays and 120 is cut to 100.
  return !S_ISREG(st.st_mode) || st.st_size <= len || truncate(len);
}

bool Stream::reserve(off_t from, off_t len) {
  struct stat st;
  if (len <= 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return true;
  int r;
  do {
    r = ::fallocate(fd_, FALLOC_FL_KEEP_SIZE, from, len);
  } while (r != 0 && errno == EINTR);
  // Only a full disk, an exceeded quota or a file too large counts as failure.
  return r == 0 || (errno != ENOSPC && errno != EDQUOT && errno != EFBIG);
}

void Stream::release(off_t from, off_t len) {
  struct stat st;
  // Punching a hole discards written data as well, which then reads as zeros, so the range must
  // hold nothing that is still needed.
  if (len <= 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return;
  (void)::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, from, len);
}

bool Stream::close() {
  if (fd_ < 0) return true;
  // Cleared before the close, so that neither a second close() nor the destructor can close a
  // number the system has since reused.
  int fd = std::exchange(fd_, -1);
  if (!owned_) return true;
  // A close interrupted by a signal has still released the descriptor on
  // Linux; retrying could close somebody else's.
  return ::close(fd) == 0 || errno == EINTR;
}
