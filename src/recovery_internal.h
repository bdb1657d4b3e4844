// What the four recovery units (recovery_format, recovery_code,
// recovery_chop, recovery_stitch) share and nobody else uses: reads and
// writes at an offset of a descriptor, the system's text for errno, and the
// run's mode. Included by their .cpp files only.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "crc.h"
#include "header.h"
#include "naming.h"
#include "options.h"

namespace recovery_internal {

// The system's text for the current errno.
inline std::string reason() { return std::strerror(errno); }

// Reads exactly `n` bytes at `offset`; false on an error or an early end
// (errno is then 0).
inline bool read_exactly(int fd, std::int64_t offset, byte* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(offset + static_cast<std::int64_t>(got)));
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r == 0) {
      errno = 0;
      return false;
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

// Reads up to `n` bytes at `offset`, filling what lies past the end of the
// file with zeros; false on an error.
inline bool read_or_zeros(int fd, std::int64_t offset, byte* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(offset + static_cast<std::int64_t>(got)));
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r == 0) {
      std::memset(buf + got, 0, n - got);
      return true;
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

// Writes all `n` bytes at `offset`; false on an error (errno tells why).
inline bool write_exactly(int fd, std::int64_t offset, const byte* buf, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = ::pwrite(fd, buf + done, n - done, static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    if (r > 0) {
      done += static_cast<std::size_t>(r);
    } else if (r == 0) {
      errno = EIO;
      return false;
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

// An unnamed temporary file in directory `dir`, open to read and write; on
// a file system without unnamed files, a named one from the mkostemp
// pattern `pattern` in `dir` ("/.dorva-parity-XXXXXX"), removed at once.
// -1 when neither can be made (errno tells why).
inline int open_unnamed_temporary(const std::string& dir, const char* pattern) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string name = dir + pattern;
  fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

// Device or prompted mode: the cut files and recovery files come and go
// with their disks.
inline bool disk_mode() { return device_opt != nullptr || prompt_opt != nullptr; }

// The name a device-mode run writes and reads every file under.
inline std::string device_name(std::string_view fname) {
  return *device_opt != '\0' ? std::string(device_opt) : std::string(fname);
}

}  // namespace recovery_internal
