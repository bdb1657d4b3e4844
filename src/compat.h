// Platform layer: number text for messages, and the byte stream through which
// every file, standard input and the cut files are read and written.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Writes the decimal text of `n` ("%ld": no leading zeros, "-" for negative
// values) and a terminator into `buf`, truncated to fit in `len` bytes.
void fmtnum(char* buf, size_t len, long n);

// Bytes moved per read or write: 1 MiB. Large enough that the cost of a
// system call vanishes next to the copy and the CRC (1 KiB blocks spend
// about 0.4 s of CPU per GiB in calls alone); measured against 256 KiB and
// 512 KiB blocks with bench/bench.sh, 1 MiB was as fast or faster. The two
// engines' buffers are the program's only large memory.
inline constexpr size_t kTransferBytes = 1024 * 1024;

// An unbuffered binary stream on a file descriptor, with the end-of-file and
// error indications of a stdio stream. Data goes straight to the system in
// the caller's block size, so a caller that moves large blocks pays one
// system call per block. Owns (and closes) its descriptor unless it was made
// with standard_input().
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
  size_t read(void* buf, size_t n);
  // Writes all `n` bytes at the current position; returns the number of
  // bytes written, which is less than `n` only on failure.
  size_t write(const void* buf, size_t n);
  // Writes all `n` bytes at offset `off`, leaving the position unchanged.
  bool write_at(const void* buf, size_t n, off_t off);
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

  // Flushes what was written to the medium (fsync). True when done, and for
  // a file that has nothing to flush (a terminal, a pipe, a character
  // device); false when the system reports an error.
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

// Flushes the directory that holds `path` (its part before the last "/", or
// the current directory) to the medium, so that a file newly created there
// stays after the medium is removed. False when the system reports an error.
bool sync_directory_of(const char* path);
