// The file a stitch rebuilds, and how the rebuild takes the place of a file
// of that name. A file the user had is never changed by a rebuild that
// failed, is replaced only with -f or a yes at the terminal, and when it is
// replaced it stays the same file to everything else: its mode, owner and
// group, extended attributes and ACLs, and its other hard links.
#pragma once

#include <sys/stat.h>

#include <string>

#include "replacement_writes.h"
#include "signals.h"
#include "stream.h"

// The target of one stitch run. Where the data goes depends on what the
// name stands for:
//   - standard output (/dev/stdout, /dev/fd/1, or any name of the file that
//     descriptor 1 is open on): descriptor 1 as it stands, written in order
//     from where it is, as cat writes; never truncated, repositioned,
//     replaced or closed;
//   - a regular file, or no file yet: a temporary file ".NAME.dorva-XXXXXX"
//     in the directory of that file (for a symbolic link given with -t, of
//     the file it points to), which commit() puts in its place;
//   - anything else (a device, a FIFO, /dev/null): that file, as it stands.
// Names are looked up relative to a descriptor of their directory, so no
// path is ever longer than the name given, however deep the working
// directory lies. While the temporary file exists, SIGINT, SIGTERM, SIGHUP
// and SIGQUIT remove it before they end the process; only SIGKILL (or a
// crash) leaves one behind, under that name.
class TargetFile {
 public:
  TargetFile() = default;
  TargetFile(const TargetFile&) = delete;
  TargetFile& operator=(const TargetFile&) = delete;
  // Removes a temporary file that no road dealt with.
  ~TargetFile();

  // Opens the target `name` for writing. With `from_header` the name is the
  // one stored in the set's headers, which whoever made the set chose: it
  // must lie beneath the current directory, be reached without a symbolic
  // link, and name a regular file or none. Everything that can be known
  // before the data is copied is checked here: an existing file that may
  // not be written, a directory in which the temporary file cannot be
  // created, a sticky directory where the rename would be refused. False
  // after a level-4 message; nothing has been created then. With `force`
  // (-f), commit() replaces an existing file without asking. With `durable`
  // a rebuild that replaces a file reaches the disk before it takes its
  // place (device and prompted mode, where the set leaves with its disks);
  // without, the set is still there to rebuild from, and the file systems
  // that matter write the data of a file renamed over another before the
  // rename, so the rebuild goes in place without waiting for the disk.
  bool open(const std::string& name, bool from_header, bool force, bool durable);

  Stream& stream() { return out_; }

  // False when the target takes its data strictly in order (standard
  // output): it is neither repositioned nor written at offsets.
  bool positional() const { return !standard_output_; }

  // True while the data goes to a temporary file that stands for an
  // existing file.
  bool replaces_existing() const { return temp_ && existed_; }

  // While the rebuild replaces an existing regular file that may hold the
  // same bytes, its writes of data go through this (replacement_writes.h):
  // they are compared with that file, and written only from the first that
  // differs on. Null when there is no such file. Every other write of the
  // target (and every read of it) comes after stop_comparing().
  PieceWriter* piece_writer() { return compares_ ? &same_ : nullptr; }
  // Whether no data has been written yet, all of it compared.
  bool comparing() const { return compares_ && same_.comparing(); }
  // While comparing: the bytes compared, from the start of the file (the
  // rebuild so far); otherwise -1.
  off_t compared() const { return compares_ ? same_.compared() : -1; }
  // Reserves room for `len` bytes of data from `from` (Stream::reserve());
  // while comparing, only once the data differ. True when reserved now.
  bool reserve(off_t from, off_t len) {
    return !(compares_ && same_.reserve(from, len)) && out_.reserve(from, len);
  }
  // While comparing: whether the existing file holds these bytes at `at`
  // (ReplacementWrites::holds()).
  bool existing_holds(const byte* data, std::size_t n, off_t at) const {
    return compares_ && same_.holds(data, n, at);
  }
  // The size of the existing file, when there is one (0 otherwise).
  off_t existing_size() const { return existed_ ? old_.st_size : 0; }
  // Ends the comparing before the target is written or read otherwise: the
  // bytes compared are copied into it, and none is known alike any more
  // (they may be written over). False after a level-4 message when
  // the existing file changed or could not be read; false with errno, and
  // nothing told, when the copy could not be written.
  bool stop_comparing();
  // After a write of data failed: when the failure was the copy of the
  // bytes compared, because the existing file changed or could not be
  // read, tells so (once) and returns true; false otherwise.
  bool told_compare_failure();

  // The `len` bytes from `from` are written. For a durable rebuild that
  // replaces a file their writing back starts now, so that the flush at the
  // end has less to wait for.
  void written(off_t from, off_t len);

  // After the last write: closes a new or a direct target, reporting
  // nothing; false when the system reports an error. A temporary file that
  // stands for an existing one stays open for commit().
  bool close();

  // After every check passed (and close()): puts the rebuild in place. A
  // new file takes the target's name. An existing file that already holds
  // the rebuilt bytes is left as it is. One that holds other bytes is
  // replaced only with force (open), or when the user answers yes to the question
  // asked at the terminal (only when standard error is one); the rebuild is
  // first flushed to the disk, and then either renamed over it, with its
  // attributes, or, when the file has other hard links, copied into it.
  // True when the target now holds the rebuild or already held it. False
  // after a level-4 message: the existing file is as it was (or, when
  // copying into it failed part way, the message says so and names the
  // temporary file that keeps the rebuild) and the temporary file is gone.
  bool commit();

  // After a failed check or an abort: keeps the data written so far under
  // the target name when no file of that name existed, for salvage, or
  // removes it and leaves the existing file as it was. True in that last
  // case, which the caller tells the user about.
  bool abandon();

 private:
  bool open_temp(bool replacing);
  bool rename_unless_taken();
  bool replace_existing();
  bool copy_attributes(int old_fd, const struct stat& old);
  bool copy_into(const struct stat& old);
  void remove_temp();
  std::string temp_shown() const;

  std::string name_;      // the name as given, for messages
  std::string temp_name_; // the temporary file's name in dir_, once made
  std::string base_;      // the last component of the file the data is for
  std::string dir_shown_; // its directory as a path, for messages ("" for .)
  int dir_ = -1;          // its directory, open
  Stream out_;
  struct stat old_ {};    // the existing file, when there is one
  bool existed_ = false;
  bool force_ = false;    // replace an existing file without asking
  bool durable_ = true;   // flush a replacement before the rename
  bool temp_ = false;     // out_ is the temporary file, which exists
  ReplacementWrites same_;  // the writes, compared while they may be the same
  bool compares_ = false;   // same_ was started
  bool told_ = false;       // a failure of same_ was told
  RemovedOnSignal removal_;  // the temporary file, while signals remove it
  bool standard_output_ = false;
};
