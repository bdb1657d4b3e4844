// What keeps a chop honest about the world around it: a lock that keeps a
// second chop off the set being written, and a watch on the input that tells
// whether another program changed it while it was being read.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

// An advisory lock (flock) on cut file 1 of a set, held for the whole of a
// chop, so that two chops never write one set at once: the second is
// refused, whatever input it has. The lock is on the file, so two names of
// one directory (-Pdir and -P./dir) meet at it, and chops of sets of other
// stems beside it are not held up. Cut file 1 is created empty when it is
// not there; when the chop leaves it so (it was refused before it wrote
// that cut file), it is removed again.
//
// What it cannot hold off: a program that writes the cut files without
// taking the lock (a stitch, an editor, dorva of an older build), and file
// systems whose flock does not reach other machines or is emulated by
// record locks (NFS), where a lock taken on one machine may not be seen on
// another.
class SetLock {
 public:
  SetLock() = default;
  // Releases the lock, having removed cut file 1 when this lock created it
  // and it is still empty.
  ~SetLock();
  SetLock(const SetLock&) = delete;
  SetLock& operator=(const SetLock&) = delete;

  // Takes the lock on `name`, the name of cut file 1. False, after a
  // level-4 message that names it, when another process holds it. True
  // otherwise: locked, or not locked because nothing at `name` can be
  // opened as a regular file (the chop reports that when it comes to the
  // cut file).
  bool take(const std::string& name);

 private:
  int fd_ = -1;
  bool created_ = false;  // this lock made the file at name_
  std::string name_;
};

// The size, modification time and change time (to the nanosecond, as the
// file system keeps them) of a regular input when the chop began, compared
// with those at the end of every cut file: a file that another program
// wrote, shortened, lengthened or touched meanwhile may have given the set
// bytes of two versions, or bytes that the CRC and the copy saw differently.
//
// What it cannot see: a change that leaves the size and both times as they
// were. That is a write through a shared mapping into pages that were
// already changed and not yet written back (the kernel sets the times when
// a clean page is first written); where the times are coarse (older
// kernels give every change within one clock tick the same time), a change
// in the tick of the last one before the chop began; a file system that
// does not keep the times (some network and user-space ones); and a
// device, whose times do not follow its data.
class InputWatch {
 public:
  // Watches the input open on `fd`, which `before` (when given) describes
  // as the chop began; only a regular file is watched.
  InputWatch(int fd, const struct stat* before);

  // True when the input has its size and times of the start, or is not
  // watched; false after a level-4 message that names it `input` otherwise
  // (a failed fstat counts as a change).
  bool unchanged(std::string_view input) const;
  // unchanged(), saying nothing.
  bool same() const;

 private:
  int fd_ = -1;
  struct stat before_ {};
};
