// The writes of a rebuild into a temporary file that is to take the place
// of an existing file, made only once the rebuild differs from that file.
//
// While every write so far went on from where the one before ended (the
// first from the start of the file) and found the existing file holding the
// same bytes there, nothing is written: the bytes are compared, and the
// XXH3 of what was compared is taken. At the first write that differs or
// lands anywhere else, or when anything else is about to use the temporary
// file (diverge()), the bytes compared so far are copied into the temporary
// file from the existing one, checked against that XXH3 as they are copied;
// from then on every write goes to the temporary file as it comes. A rebuild
// beside a file that already holds its bytes therefore writes nothing, and
// no blocks of a temporary file have to be given back to the disk at its end.
//
// The bytes compared are never reserved (fallocate): reserved blocks would
// have to be given back in the same way. The copy reserves its room, and
// that of the data its caller asked room for while comparing: a file with
// blocks still to be allocated when it is renamed over another is flushed
// by ext4 there and then.
//
// Calls may come from several threads, one at a time or not (a mutex orders
// them); the descriptors must stay open while it is used.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <mutex>

#include "datapath.h"

class ReplacementWrites final : public PieceWriter {
 public:
  // Why diverge() (or a write that had to copy) failed.
  enum class Failure {
    kNone,
    kChanged,     // the existing file no longer holds what was compared
    kReadFailed,  // it could not be read again (error() says why)
    kWriteFailed, // the temporary file could not be written (error())
  };

  ReplacementWrites() = default;
  ~ReplacementWrites() override;
  ReplacementWrites(const ReplacementWrites&) = delete;
  ReplacementWrites& operator=(const ReplacementWrites&) = delete;

  // Starts comparing the writes into the temporary file open on `temp_fd`
  // with the existing file open for reading on `old_fd`, which it owns from
  // now on (and closes). False, comparing nothing and with `old_fd` closed,
  // when it cannot be told what that file is, or no buffer can be had.
  bool start(int old_fd, int temp_fd);

  // Whether nothing has been written yet: every write was compared.
  bool comparing() const;

  // The bytes compared from the start of the file and found the same, while
  // comparing(); -1 once the writes go to the temporary file.
  off_t compared() const;

  // Writes `n` bytes from `data` at `at` into `fd`, as write_all_at(): the
  // bytes written (compared), or fewer after a failure, with errno set (to
  // EIO when the failure was not a write's; failure() tells more).
  std::size_t write_at(int fd, const byte* data, std::size_t n, off_t at) override;

  // While comparing: the data from `from` to `from` + `len` will come; they
  // get their room when the comparing stops. True then; false when no
  // longer comparing (the caller reserves room itself).
  bool reserve(off_t from, off_t len);

  // Whether the existing file holds the `n` bytes at `data` at `at`: a look
  // ahead at bytes the writes will bring later, which spares comparing a
  // file that differs there. Changes nothing.
  bool holds(const byte* data, std::size_t n, off_t at) const;

  // Stops comparing: the bytes compared so far are copied into the temporary
  // file, and every later write goes there. True when they are there (or
  // nothing was compared); false otherwise, with failure() and error().
  bool diverge();

  Failure failure() const;
  int error() const;

  // While comparing, what the existing file, whose status is `now` (fstat
  // of the file of that name as it is now), is to the rebuild, which is
  // then the bytes compared: the file compared, unchanged since (its size
  // and times), that holds exactly those bytes (kSame) or more, or fewer
  // (kDiffers); kUnknown for another file, one changed since, or when no
  // longer comparing.
  enum class Verdict { kSame, kDiffers, kUnknown };
  Verdict verdict(const struct stat& now) const;

  // The bytes from the start that the temporary file and the existing file
  // (whose status is `now`) are known to hold alike: those copied by a
  // write that differed, as long as no later write came before their end
  // and the existing file is unchanged since it was compared. 0 when
  // nothing is known (after diverge(), after which others may write).
  off_t known_same(const struct stat& now) const;

 private:
  bool unchanged(const struct stat& now) const;
  // Compares what it can of the write; the bytes found the same.
  std::size_t compare(const byte* data, std::size_t n, off_t at);
  bool copy_compared();  // with mu_ held
  void fail(Failure why, int err);

  mutable std::mutex mu_;
  int old_fd_ = -1;
  int temp_fd_ = -1;
  struct stat old_ {};       // the existing file when the comparing started
  bool comparing_ = false;
  off_t end_ = 0;            // the bytes compared, from the start
  off_t known_ = 0;          // the bytes copied and not written over since
  off_t room_end_ = 0;       // where the room asked for while comparing ends
  void* hash_ = nullptr;     // the XXH3-128 state of the bytes compared (block_sum_ops.h)
  std::unique_ptr<byte[]> buf_;
  Failure failure_ = Failure::kNone;
  int error_ = 0;
};
