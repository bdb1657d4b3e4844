// The target of a stitch: opening it, and putting the rebuild in its place.
#include "target.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "message.h"
#include "prompt.h"
#include "signals.h"
#include "stream.h"

namespace {

// ---------------------------------------------------------------------------
// Names.

// Splits `name` at its last "/" into the directory part ("" for none, "/"
// for the root) and the last component.
void split_name(const std::string& name, std::string& dir, std::string& base) {
  base = base_name(name);
  dir = base.size() == name.size() ? std::string() : directory_of(name);
}

// True when a name taken from a header would leave the current directory.
bool escapes_directory(std::string_view name) {
  if (name.empty() || name.front() == '/') return true;
  while (!name.empty()) {
    size_t slash = name.find('/');
    if (name.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  return false;
}

// True when `name` names the file that descriptor 1 is open on. The null
// device is no such file when it is named: it takes data at any offset, so
// a stitch into it (to check a set, rebuilt parts included) does not depend
// on where standard output happens to go.
bool is_standard_output(const std::string& name) {
  struct stat out;
  if (fstat(STDOUT_FILENO, &out) != 0 || S_ISDIR(out.st_mode)) return false;
  if (name == "/dev/stdout" || name == "/dev/fd/1" || name == "/proc/self/fd/1") return true;
  struct stat st, null;
  if (::stat(name.c_str(), &st) != 0) return false;
  if (S_ISCHR(st.st_mode) && ::stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) && st.st_rdev == null.st_rdev) {
    return false;
  }
  return st.st_dev == out.st_dev && st.st_ino == out.st_ino;
}

constexpr int kDirectoryFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// Opens the directory `dir` ("" for the current one). With `beneath`, each
// of its components is opened without following a symbolic link, and
// `*through_link` tells when one was a link. -1 with errno on failure.
int open_directory(const std::string& dir, bool beneath, bool* through_link) {
  *through_link = false;
  if (!beneath) return ::open(dir.empty() ? "." : dir.c_str(), kDirectoryFlags);
  int cur = ::open(".", kDirectoryFlags);
  std::string_view rest(dir);
  while (cur >= 0 && !rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string part(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    const int next = ::openat(cur, part.c_str(), kDirectoryFlags | O_NOFOLLOW);
    const int err = errno;
    struct stat st;
    if (next < 0 && fstatat(cur, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      *through_link = true;
    }
    ::close(cur);
    errno = err;
    cur = next;
  }
  return cur;
}

// Follows the symbolic links at `base` in the directory `dir`, as the last
// component of a -t name is followed: the data goes to the file the link
// points to, so that a link (a dangling one too) stays a link. `dir`,
// `base` and `shown` (the directory as a path) then describe that file.
// False with errno when the links cannot be followed (ELOOP after 40).
bool follow_links(int& dir, std::string& base, std::string& shown) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (fstatat(dir, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) return true;
    char link[4096];
    const ssize_t n = ::readlinkat(dir, base.c_str(), link, sizeof link);
    if (n <= 0 || static_cast<size_t>(n) == sizeof link) {
      if (n >= 0) errno = ENAMETOOLONG;
      return false;
    }
    std::string to_dir;
    split_name(std::string(link, static_cast<size_t>(n)), to_dir, base);
    if (base.empty()) {
      errno = EISDIR;
      return false;
    }
    if (to_dir.empty()) continue;
    const int next = to_dir.front() == '/' ? ::open(to_dir.c_str(), kDirectoryFlags)
                                           : ::openat(dir, to_dir.c_str(), kDirectoryFlags);
    if (next < 0) return false;
    ::close(dir);
    dir = next;
    shown = to_dir.front() == '/' || shown.empty() ? to_dir : shown + "/" + to_dir;
  }
  errno = ELOOP;
  return false;
}

// Whether this process may override the owner checks of files
// (CAP_FOWNER), as in a sticky directory.
bool may_override_owner() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return geteuid() == 0;
  return (data[CAP_FOWNER / 32].effective & (1u << (CAP_FOWNER % 32))) != 0;
}

// Bytes compared or copied per read.
constexpr size_t kCompareBytes = kTransferBytes;

// True when the files open on `a` and `b` hold the same `size` bytes, of
// which the first `known` are known to be alike; false when they differ or
// either cannot be read.
bool same_bytes(int a, int b, off_t size, off_t known) {
  struct stat sb;
  if (fstat(b, &sb) != 0 || sb.st_size != size) return false;
  std::unique_ptr<char[]> buf(new char[2 * kCompareBytes]);
  char* x = buf.get();
  char* y = x + kCompareBytes;
  for (off_t at = std::min(known, size); at < size;) {
    const size_t want = static_cast<size_t>(std::min<off_t>(size - at, static_cast<off_t>(kCompareBytes)));
    if (read_exactly_at(a, x, want, at) != want || read_exactly_at(b, y, want, at) != want ||
        std::memcmp(x, y, want) != 0) {
      return false;
    }
    at += static_cast<off_t>(want);
  }
  return true;
}

// The names of the extended attributes of the file open on `fd` (or, when
// `fd` is -1, at `path`), one after another, each ended by a zero byte.
// Empty when it has none or its file system keeps none; nothing when they
// cannot be listed (errno tells why).
std::optional<std::vector<char>> xattr_names(int fd, const std::string& path) {
  for (;;) {
    ssize_t n = fd >= 0 ? flistxattr(fd, nullptr, 0) : llistxattr(path.c_str(), nullptr, 0);
    if (n < 0) {
      if (errno == ENOTSUP) return std::vector<char>();
      return std::nullopt;
    }
    std::vector<char> names(static_cast<size_t>(n));
    if (n == 0) return names;
    n = fd >= 0 ? flistxattr(fd, names.data(), names.size()) : llistxattr(path.c_str(), names.data(), names.size());
    if (n >= 0) {
      names.resize(static_cast<size_t>(n));
      return names;
    }
    if (errno != ERANGE) return std::nullopt;  // grown in between: listed again
  }
}

bool has_name(const std::vector<char>& names, const char* name) {
  for (size_t at = 0; at < names.size(); at += std::strlen(names.data() + at) + 1) {
    if (std::strcmp(names.data() + at, name) == 0) return true;
  }
  return false;
}

// The attributes that say who may do what with a file: a replacement that
// cannot keep them is not made. The others (security labels, trusted
// attributes) are kept where the system permits.
bool must_keep(const char* name) {
  return std::strncmp(name, "user.", 5) == 0 || std::strncmp(name, "system.", 7) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------

TargetFile::~TargetFile() {
  if (temp_) {
    // Every road out of the engine has dealt with the file; this is the
    // last guard that nothing is left behind.
    (void)out_.close();
    remove_temp();
  }
  if (dir_ >= 0) ::close(dir_);
}

bool TargetFile::open(const std::string& name, bool from_header, bool force, bool durable) {
  name_ = name;
  force_ = force;
  durable_ = durable;
  auto cannot_open = [&](int err) {
    message(MSG_ERROR, {"can't open target file ", name});
    message_reason(MSG_ERROR, name, err);
    return false;
  };
  auto refuse = [&](std::string_view why) {
    message(MSG_ERROR, {"the header names the target ", name, why, "; give a name with -t."});
    return false;
  };
  if (from_header && escapes_directory(name)) return refuse(", which lies outside the current directory");
  if (is_standard_output(name)) {
    out_ = Stream::standard_output();
    standard_output_ = true;
    return true;
  }

  std::string dir;
  split_name(name, dir, base_);
  if (base_.empty()) {
    struct stat st;
    return cannot_open(::stat(name.c_str(), &st) == 0 ? EISDIR : errno);
  }
  bool through_link = false;
  dir_ = open_directory(dir, from_header, &through_link);
  if (dir_ < 0) {
    if (through_link) return refuse(", which is reached through a symbolic link");
    return cannot_open(errno);
  }
  dir_shown_ = dir;

  struct stat st;
  bool there = fstatat(dir_, base_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (there && S_ISLNK(st.st_mode)) {
    if (from_header) return refuse(", which is reached through a symbolic link");
    if (!follow_links(dir_, base_, dir_shown_)) return cannot_open(errno);
    there = fstatat(dir_, base_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  }
  if (!there && errno != ENOENT) return cannot_open(errno);

  if (there && !S_ISREG(st.st_mode)) {
    // A device, a FIFO, /dev/null: written as it stands. One named by a
    // header could be anything the current directory holds.
    if (from_header) return refuse(", which is not a regular file");
    const int fd = open_fd_at(dir_, base_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return cannot_open(errno);
    out_ = Stream::adopt(fd);
    return true;
  }
  if (!there) {
    // A new file gets what creating it gives (the umask, a default ACL).
    return open_temp(false) || cannot_open(errno);
  }

  existed_ = true;
  old_ = st;
  const std::string shown_dir = dir_shown_.empty() ? std::string(".") : dir_shown_;
  // A file that may not be written is not replaced behind its owner's back,
  // although its directory would let a new file take its name.
  if (faccessat(dir_, base_.c_str(), W_OK, AT_EACCESS) != 0) return cannot_open(errno);
  // In a sticky directory (as /tmp) only the owner of a file or of the
  // directory may rename over it. A file with other hard links is written
  // in place instead.
  struct stat dir_st;
  if (old_.st_nlink == 1 && fstat(dir_, &dir_st) == 0 && (dir_st.st_mode & S_ISVTX) != 0 &&
      dir_st.st_uid != geteuid() && old_.st_uid != geteuid() && !may_override_owner()) {
    message(MSG_ERROR, {"can't replace ", name, ": in the sticky directory ", shown_dir, " only the owner of ", name,
                        " or of the directory may; give another name with -t."});
    return false;
  }
  if (!open_temp(true)) {
    const int err = errno;
    message(MSG_ERROR, {"can't replace ", name, ": no file can be created in the directory ", shown_dir, "."});
    message_reason(MSG_ERROR, shown_dir, err);
    return false;
  }
  // A file that cannot be read is written over as it comes.
  const int old_fd = open_fd_at(dir_, base_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  compares_ = same_.start(old_fd, out_.fd());
  return true;
}

bool TargetFile::stop_comparing() {
  // Once the bytes compared were copied by a write that differed, what
  // comes next may still write over them: nothing is known alike.
  if (!compares_ || same_.diverge()) return true;
  const int err = same_.error();
  if (told_compare_failure()) return false;
  errno = err;
  return false;
}

bool TargetFile::told_compare_failure() {
  if (!compares_) return false;
  const ReplacementWrites::Failure why = same_.failure();
  if (why == ReplacementWrites::Failure::kNone || why == ReplacementWrites::Failure::kWriteFailed) return false;
  if (told_) return true;
  told_ = true;
  if (why == ReplacementWrites::Failure::kChanged) {
    message(MSG_ERROR, {name_, " changed while the rebuild was compared with it -- aborting."});
  } else {
    message(MSG_ERROR, {"can't read ", name_, " -- aborting."});
    message_reason(MSG_ERROR, name_, same_.error());
  }
  return true;
}

bool TargetFile::open_temp(bool replacing) {
  // A replacement is readable by nobody else until it has the mode of the
  // file it replaces.
  const CleanupSignalsBlocked blocked;
  const int fd = create_temporary_beside(dir_, base_, replacing ? 0600 : 0666, temp_name_);
  if (fd < 0) return false;
  if (!removal_.arm(dir_, temp_name_.c_str())) {
    const int err = errno;
    ::unlinkat(dir_, temp_name_.c_str(), 0);
    ::close(fd);
    errno = err;
    return false;
  }
  temp_ = true;
  out_ = Stream::adopt(fd);
  return true;
}

void TargetFile::written(off_t from, off_t len) {
  // The flush before the rename then has less to wait for. Without it,
  // starting the writing back early only slows the copy.
  if (durable_ && replaces_existing() && len > 0) {
    (void)sync_file_range(out_.fd(), from, len, SYNC_FILE_RANGE_WRITE);
  }
}

bool TargetFile::close() { return replaces_existing() || out_.close(); }

bool TargetFile::commit() {
  if (!temp_) return true;
  if (!existed_) {
    {
      const CleanupSignalsBlocked blocked;
      if (rename_unless_taken()) {
        removal_.release();
        temp_ = false;
        return true;
      }
    }
    const int err = errno;
    struct stat st;
    const int fd = err == EEXIST ? ::openat(dir_, temp_name_.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0 || fstatat(dir_, base_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      if (fd >= 0) ::close(fd);
      message(MSG_ERROR, {"can't rename the rebuilt file to ", name_, ": ", std::strerror(err), " -- aborting."});
      remove_temp();
      return false;
    }
    // A file of that name came while the set was read: it is one the user
    // has now.
    out_ = Stream::adopt(fd);
    existed_ = true;
    old_ = st;
  }
  return replace_existing();
}

bool TargetFile::replace_existing() {
  // Opened only to be read: its close loses nothing.
  const Stream old =
      Stream::adopt(::openat(dir_, base_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat now = old_;
  const bool readable = old.is_open() && fstat(old.fd(), &now) == 0;
  if (!readable && fstatat(dir_, base_.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) now = old_;
  if (!S_ISREG(now.st_mode)) {
    message(MSG_ERROR, {"can't replace ", name_, ": it is no longer a regular file -- aborting."});
    remove_temp();
    return false;
  }
  auto failed_close = [&](int err) {
    message(MSG_ERROR, {"can't close target file ", name_, " -- aborting."});
    message_reason(MSG_ERROR, name_, err);
    remove_temp();
    return false;
  };
  // The bytes compared with the file go into the rebuild when it is needed
  // to tell whether the file still holds them, or to take its place.
  auto copy_compared = [&] {
    if (!comparing() || stop_comparing()) return true;
    if (!told_) return failed_close(errno);
    remove_temp();
    return false;
  };
  // The file compared, unchanged since: the comparing tells.
  const ReplacementWrites::Verdict verdict =
      readable && comparing() ? same_.verdict(now) : ReplacementWrites::Verdict::kUnknown;
  if (verdict == ReplacementWrites::Verdict::kUnknown && !copy_compared()) return false;
  // Stitching beside the original checks the set and changes nothing.
  if (verdict == ReplacementWrites::Verdict::kSame ||
      (verdict == ReplacementWrites::Verdict::kUnknown && readable &&
       same_bytes(old.fd(), out_.fd(), now.st_size, compares_ ? same_.known_same(now) : 0))) {
    message(MSG_VERBOSE, {name_, " already holds the rebuilt bytes; it is left as it is."});
    (void)out_.close();
    remove_temp();
    return true;
  }
  if (!force_) {
    std::optional<bool> yes;
    if (isatty(STDERR_FILENO) == 1) {
      yes = ask_yes({name_, " exists and holds other bytes than the rebuild; replace it? (y/N)"});
    }
    if (!yes || !*yes) {
      (void)out_.close();
      remove_temp();
      if (yes) {
        message(MSG_ERROR, {name_, " is left as it was."});
      } else {
        message(MSG_ERROR, {name_, " exists and holds other bytes than the rebuild; it is left as it was.", "",
                            "give -f to replace it, or another name with -t to write the rebuild there."});
      }
      return false;
    }
  }
  if (!copy_compared()) return false;
  // A durable rebuild reaches the disk before it takes the place of the
  // file.
  if (durable_ && !out_.sync()) return failed_close(errno);
  // Every name of a file with other hard links sees the new data.
  if (now.st_nlink > 1) return copy_into(now);
  if (!copy_attributes(old.fd(), now)) {
    remove_temp();
    return false;
  }
  if (!out_.close()) return failed_close(errno);
  const CleanupSignalsBlocked blocked;
  if (::renameat(dir_, temp_name_.c_str(), dir_, base_.c_str()) != 0) {
    message(MSG_ERROR, {"can't rename the rebuilt file to ", name_, ": ", std::strerror(errno), " -- aborting."});
    remove_temp();
    return false;
  }
  removal_.release();
  temp_ = false;
  return true;
}

bool TargetFile::copy_attributes(int old_fd, const struct stat& old) {
  const int fd = out_.fd();
  // The owner and the group, where permitted: only a privileged process
  // gives a file away, and an owner may give it only a group of its own.
  if (old.st_uid != geteuid() || old.st_gid != getegid()) {
    if (fchown(fd, old.st_uid, old.st_gid) != 0) (void)fchown(fd, static_cast<uid_t>(-1), old.st_gid);
  }
  // The extended attributes, and with them the ACL. What the temporary
  // file was given by its directory (a default ACL) and the old file does
  // not have goes first, so that it grants nothing the old file did not.
  const std::string path = "/proc/self/fd/" + std::to_string(dir_) + "/" + base_;
  const std::optional<std::vector<char>> names = xattr_names(old_fd, path);
  const std::optional<std::vector<char>> own = xattr_names(fd, std::string());
  auto cannot_keep = [&](const char* name, int err) {
    message(MSG_ERROR, {"can't give the rebuilt file the extended attribute ", name, " of ", name_, " -- aborting."});
    message_reason(MSG_ERROR, name_, err);
    return false;
  };
  if (!names) {
    message(MSG_ERROR, {"can't read the extended attributes of ", name_, " -- aborting."});
    message_reason(MSG_ERROR, name_, errno);
    return false;
  }
  if (own) {
    for (size_t at = 0; at < own->size(); at += std::strlen(own->data() + at) + 1) {
      const char* name = own->data() + at;
      if (must_keep(name) && !has_name(*names, name) && fremovexattr(fd, name) != 0 && errno != ENODATA) {
        return cannot_keep(name, errno);
      }
    }
  }
  std::vector<char> value;
  for (size_t at = 0; at < names->size(); at += std::strlen(names->data() + at) + 1) {
    const char* name = names->data() + at;
    ssize_t n;
    for (;;) {
      n = old_fd >= 0 ? fgetxattr(old_fd, name, nullptr, 0) : lgetxattr(path.c_str(), name, nullptr, 0);
      if (n < 0) break;
      value.resize(static_cast<size_t>(n));
      n = old_fd >= 0 ? fgetxattr(old_fd, name, value.data(), value.size())
                      : lgetxattr(path.c_str(), name, value.data(), value.size());
      if (n >= 0 || errno != ERANGE) break;
    }
    if (n < 0 && errno == ENODATA) continue;  // removed in between
    if (n < 0 || fsetxattr(fd, name, value.data(), static_cast<size_t>(n), 0) != 0) {
      if (must_keep(name)) return cannot_keep(name, errno);
    }
  }
  // The mode last: giving a file away clears its set-user-ID bit, and the
  // mode's group bits are the ACL's mask, as the old file has them.
  if (fchmod(fd, old.st_mode & 07777) != 0) {
    message(MSG_ERROR, {"can't give the rebuilt file the mode of ", name_, " -- aborting."});
    message_reason(MSG_ERROR, name_, errno);
    return false;
  }
  return true;
}

bool TargetFile::copy_into(const struct stat& old) {
  Stream into = Stream::adopt(::openat(dir_, base_.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  struct stat rebuilt;
  if (!into.is_open() || fstat(out_.fd(), &rebuilt) != 0) {
    const int err = errno;
    message(MSG_ERROR, {"can't open target file ", name_});
    message_reason(MSG_ERROR, name_, err);
    remove_temp();
    return false;
  }
  const off_t size = rebuilt.st_size;
  // Room for a longer file first: a full disk is found before the file is
  // touched.
  if (size > old.st_size && !into.reserve(0, size)) {
    const int err = errno;
    message(MSG_ERROR, {"can't write the rebuilt file into ", name_, " -- aborting."});
    message_reason(MSG_ERROR, name_, err);
    remove_temp();
    return false;
  }
  std::unique_ptr<char[]> buf(new char[kCompareBytes]);
  int err = 0;
  for (off_t at = 0; at < size && err == 0;) {
    const size_t want = static_cast<size_t>(std::min<off_t>(size - at, kCompareBytes));
    const size_t got = read_exactly_at(out_.fd(), buf.get(), want, at);
    const int read_err = got == want ? 0 : errno != 0 ? errno : EIO;
    err = write_all_at(into.fd(), buf.get(), got, at) == got ? read_err : errno;
    at += static_cast<off_t>(got);
  }
  if (err == 0 && !into.truncate(size)) err = errno;
  if (err == 0 && !into.sync()) err = errno;
  // Writing clears the set-user-ID bits of a file that an unprivileged
  // process writes; they are set again where permitted.
  struct stat after;
  if (err == 0 && fstat(into.fd(), &after) == 0 && (after.st_mode & 07777) != (old.st_mode & 07777)) {
    (void)fchmod(into.fd(), old.st_mode & 07777);
  }
  if (!into.close() && err == 0) err = errno;
  if (err != 0) {
    // The file is part old, part new; the rebuild that was to go into it
    // is kept.
    message(MSG_ERROR, {"can't write the rebuilt file into ", name_, " -- aborting."});
    message_reason(MSG_ERROR, name_, err);
    message(MSG_ERROR, {name_, " may be damaged; the rebuilt file is kept as ", temp_shown(), "."});
    (void)out_.close();
    removal_.release();
    temp_ = false;
    return false;
  }
  (void)out_.close();
  remove_temp();
  return true;
}

bool TargetFile::abandon() {
  if (!temp_) return false;
  (void)out_.close();
  if (existed_) {
    remove_temp();
    return true;
  }
  const CleanupSignalsBlocked blocked;
  if (!rename_unless_taken()) {
    message(MSG_ERROR, {"can't rename ", temp_shown(), " to ", name_, ": ", std::strerror(errno),
                        "; the data rebuilt so far is left in it."});
  }
  removal_.release();
  temp_ = false;
  return false;
}

bool TargetFile::rename_unless_taken() {
  if (::renameat2(dir_, temp_name_.c_str(), dir_, base_.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system that cannot refuse to replace.
  struct stat st;
  if (fstatat(dir_, base_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return false;
  }
  return ::renameat(dir_, temp_name_.c_str(), dir_, base_.c_str()) == 0;
}

void TargetFile::remove_temp() {
  {
    const CleanupSignalsBlocked blocked;
    ::unlinkat(dir_, temp_name_.c_str(), 0);
    removal_.release();
  }
  temp_ = false;
}

std::string TargetFile::temp_shown() const {
  if (dir_shown_.empty()) return temp_name_;
  return dir_shown_.back() == '/' ? dir_shown_ + temp_name_ : dir_shown_ + "/" + temp_name_;
}
