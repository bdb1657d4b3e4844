// The one I/O layer: every byte the program reads from or writes to a file
// goes through the loops declared here (whole reads and writes, at the file's
// position or at an offset), every flush through sync_file(), and every
// temporary file is made here. It also says what the directory part of a
// path is. Nothing here prints; failures come back with errno.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Bytes moved per read or write: 1 MiB. Large enough that the cost of a
// system call vanishes next to the copy and the CRC (1 KiB blocks spend
// about 0.4 s of CPU per GiB in calls alone); measured against 256 KiB and
// 512 KiB blocks with bench/bench.sh, 1 MiB was as fast or faster. The two
// engines' buffers are the program's only large memory.
inline constexpr std::size_t kTransferBytes = 1024 * 1024;

// ---------------------------------------------------------------------------
// Descriptors.

// open(2) of `name` with `flags` (and `mode`, when it creates), tried again
// while a signal interrupts it. The descriptor, or -1 with errno.
int open_fd(const char* name, int flags, mode_t mode = 0666);
// openat(2) of `name` in the directory open on `dir`, likewise.
int open_fd_at(int dir, const char* name, int flags, mode_t mode = 0666);

// Reads `n` bytes from `fd` into `buf`, at the file's position or at
// `offset` (pread: the position is neither used nor changed), trying again
// after short and interrupted reads. Returns the bytes read: `n`, or fewer
// when the file ended first (errno is then 0) or a read failed (errno says
// why).
std::size_t read_exactly(int fd, void* buf, std::size_t n);
std::size_t read_exactly_at(int fd, void* buf, std::size_t n, off_t offset);

// Writes the `n` bytes of `buf` to `fd`, at the file's position or at
// `offset` (pwrite), trying again after short and interrupted writes.
// Returns the bytes written: `n`, or fewer when a write failed (errno says
// why; EIO when the system wrote nothing and gave no reason).
std::size_t write_all(int fd, const void* buf, std::size_t n);
std::size_t write_all_at(int fd, const void* buf, std::size_t n, off_t offset);

// Flushes the file open on `fd` to the medium (fsync, tried again when
// interrupted). True when done, and for a file that has nothing to flush
// (a terminal, a pipe, a character device); false with errno when the
// system reports an error.
bool sync_file(int fd);

// Flushes the directory that holds `path` (directory_of()) to the medium,
// so that a file newly created there stays after the medium is removed.
// False with errno when the directory cannot be opened or flushed.
bool sync_directory_of(std::string_view path);

// ---------------------------------------------------------------------------
// Paths. Only "/" separates the parts of a path: a backslash and a colon are
// ordinary characters in a file name.

// The part of `path` after its last "/"; all of `path` when it has none. A
// view into `path`.
std::string_view base_name(std::string_view path);

// The directory part of `path` as written, to which "/" and a name are
// joined to name a file beside it: the text before its last "/" (empty for a
// name in the root, "/x"), or "." when it has none. A view into `path`, or
// into static text.
std::string_view directory_part(std::string_view path);

// The directory that holds `path`, as a name to open: directory_part(), but
// "/" for a name in the root.
std::string directory_of(std::string_view path);

// ---------------------------------------------------------------------------
// Temporary files.

// Creates a new file beside the file `base` in the directory open on `dir`,
// with O_EXCL, under a name nobody else uses: ".BASE.dorva-XXXXXX", or
// ".dorva-XXXXXX" when that would be too long for a directory entry, where
// the X are six random letters and digits (another six while the name is
// taken, at most 100 times). Opened to read and write, not following a
// symbolic link, with `mode` (less the umask). The descriptor, its name in
// `name`; -1 with errno when none can be created. A caller that registers it
// for removal on a signal does both with the cleanup signals blocked
// (signals.h).
int create_temporary_beside(int dir, std::string_view base, mode_t mode, std::string& name);

// An unnamed file in the directory `dir` to read and write, readable by
// nobody else and gone once it is closed: O_TMPFILE, or on a file system
// that has none a file ".dorva-LABEL-XXXXXX" that is removed at once. The
// descriptor, or -1 with errno.
int open_unnamed_temporary(const std::string& dir, std::string_view label);

// ---------------------------------------------------------------------------
// An unbuffered binary stream on a file descriptor, with the end-of-file and
// error indications of a stdio stream. Data goes straight to the system in
// the caller's block size, so a caller that moves large blocks pays one
// system call per block. Owns (and closes) its descriptor unless it was made
// with standard_input() or standard_output().
class Stream {
 public:
  Stream() = default;
  Stream(Stream&& other) noexcept;
  Stream& operator=(Stream&& other) noexcept;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  // Closes an owned descriptor still open; its result is lost, so every
  // stream that was written to is closed with close() on its success road.
  ~Stream();

  // Opens `name` by one of the modes "rb" (read), "wb" (create or truncate,
  // write), "wb in place" (create, or write an existing file in place: its
  // bytes are kept until they are written over, and the writer sets the
  // final length with truncate()) and "r+b" (read and write an existing
  // file). Writing a file over in place costs far less than truncating it
  // first, which makes the file system give up its blocks and flush the new
  // ones when the file is closed. On failure the result is not open and
  // errno tells why.
  static Stream open(const char* name, const char* mode);
  // The process's standard input; never closed by the stream.
  static Stream standard_input();
  // The process's standard output, as it stands; never closed by the stream.
  static Stream standard_output();
  // A stream that owns the open descriptor `fd`.
  static Stream adopt(int fd);

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Reads up to `n` bytes, retrying short reads until `n` bytes have come,
  // the input has ended (sets eof()) or a read failed (sets error()).
  // Returns the number of bytes delivered. A read that stops exactly at the
  // end of the input without trying past it sets neither indication.
  std::size_t read(void* buf, std::size_t n);
  // Writes all `n` bytes at the current position; returns the number of
  // bytes written, which is less than `n` only on failure.
  std::size_t write(const void* buf, std::size_t n);
  // Writes all `n` bytes at offset `off`, leaving the position unchanged.
  bool write_at(const void* buf, std::size_t n, off_t off);
  // Moves to byte `off` from the start and clears both indications.
  bool seek(off_t off);

  bool eof() const { return eof_; }
  bool error() const { return error_; }

  // Sets the length of a regular file to `len` bytes, and gives up any
  // blocks reserved beyond it; does nothing to any other kind of file.
  // False when the system refuses.
  bool truncate(off_t len);
  // Shortens a regular file that is longer than `len` bytes to `len`.
  bool truncate_to_at_most(off_t len);
  // Reserves the disk blocks of `len` bytes of a regular file from `from`
  // without changing its length, so that writing them cannot run out of
  // room; writing into reserved blocks also costs the file system less.
  // True when reserved, or when the file system cannot reserve (the writes
  // then find out); false with errno set when there is no room.
  bool reserve(off_t from, off_t len);
  // Gives back the blocks of `len` bytes from `from` that reserve() took
  // and nothing was written to. Its failure changes nothing that is read.
  void release(off_t from, off_t len);

  // Flushes what was written to the medium (sync_file()). True when done,
  // and for a file that has nothing to flush; false when the system reports
  // an error.
  bool sync();

  // Releases the descriptor. False when the system reports an error, which
  // for a written file can mean that data did not reach the disk.
  bool close();

 private:
  Stream(int fd, bool owned) : fd_(fd), owned_(owned) {}
  int fd_ = -1;
  bool owned_ = false;
  bool eof_ = false;
  bool error_ = false;
};
