#include "chop_guard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "message.h"
#include "naming.h"
#include "stream.h"

namespace {

// How often the lock is tried again when the file at the name changed
// between its open and its lock (a chop that ended removed the empty cut
// file 1 it had made); a name that keeps changing is taken for a chop.
constexpr int kLockAttempts = 8;

// An existing regular file opened only to be locked: for reading, or, where
// it may not be read, for writing, as the chop will open it. Never blocks
// on what replaced the file since it was looked at.
int open_to_lock(const std::string& name) {
  constexpr int kFlags = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = open_fd(name.c_str(), O_RDONLY | kFlags);
  if (fd < 0 && errno == EACCES) {
    fd = open_fd(name.c_str(), O_WRONLY | kFlags);
  }
  return fd;
}

bool same_times(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

bool SetLock::take(const std::string& name) {
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    struct stat st;
    bool created = false;
    int fd;
    if (::stat(name.c_str(), &st) == 0) {
      if (!S_ISREG(st.st_mode)) return true;
      fd = open_to_lock(name);
    } else if (errno == ENOENT) {
      fd = open_fd(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
      if (fd < 0 && errno == EEXIST) {
        // A symbolic link that leads nowhere: the chop makes the file it
        // names, and goes on without a lock. Otherwise a file was made
        // meanwhile, and is looked at again.
        struct stat link;
        if (::lstat(name.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && ::stat(name.c_str(), &st) != 0) return true;
        continue;
      }
      created = fd >= 0;
    } else {
      return true;
    }
    if (fd < 0) return true;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
      // Another chop holds it; a file that this attempt made is theirs now.
      ::close(fd);
      message(MSG_ERROR, {"cut file ", name, " is locked by another chop of its set; ",
                          "refusing to write the set at the same time.", "",
                          "try again when the other chop has ended."});
      return false;
    }
    // (A file system without flock gives no lock, and the chop goes on.)
    // The lock must be on the file that is at the name now.
    struct stat held;
    if (::fstat(fd, &held) == 0 && held.st_nlink > 0 && same_file(name, held)) {
      fd_ = fd;
      created_ = created;
      name_ = name;
      return true;
    }
    // Whatever this attempt made is no longer at the name: not removed.
    ::close(fd);
  }
  message(MSG_ERROR, {"cut file ", name, " keeps changing while it is locked; ",
                      "refusing to write the set at the same time as another chop."});
  return false;
}

SetLock::~SetLock() {
  if (fd_ < 0) return;
  struct stat st;
  if (created_ && ::fstat(fd_, &st) == 0 && st.st_size == 0 && same_file(name_, st)) (void)::unlink(name_.c_str());
  // Opened only to be locked, and never written: its close loses nothing.
  (void)::close(fd_);
}

InputWatch::InputWatch(int fd, const struct stat* before) {
  if (before != nullptr && S_ISREG(before->st_mode)) {
    fd_ = fd;
    before_ = *before;
  }
}

bool InputWatch::same() const {
  if (fd_ < 0) return true;
  struct stat now;
  return ::fstat(fd_, &now) == 0 && now.st_size == before_.st_size && same_times(now.st_mtim, before_.st_mtim) &&
         same_times(now.st_ctim, before_.st_ctim);
}

bool InputWatch::unchanged(std::string_view input) const {
  if (same()) return true;
  message(MSG_ERROR, {input, " changed while it was being chopped; aborting chop."});
  return false;
}
