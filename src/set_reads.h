// The reads of a set check: the data of each cut file and recovery file to
// be judged, read on a few worker threads at once, each file on one thread
// from its start to its end, so that a check reads a set about as fast as
// the page cache or the disks give it. What a file's data come to is the
// verdict's business (settools.h); this unit only reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "block_table.h"
#include "crc.h"

// One file whose data a check reads, and what the read gave.
struct SetFileRead {
  std::string name;
  // A cut file: the data bytes its header records, after the header. A
  // recovery file is checked whole (check_recovery_file, recovery_format.h).
  std::int64_t bytes = 0;
  bool recovery = false;

  bool done = false;       // read to its end, or to what stopped it
  bool ok = false;         // read whole (a recovery file: and its CRCs hold)
  std::uint16_t own = 0;   // a cut file's data CRC-16 from a start of 0
  // A cut file's block sums (block_table.h), when it is given room for
  // them: one for each entry, those past its data of no bytes.
  std::vector<BlockSum> sums;
  std::string why;         // when not ok: "it can't be opened: ...", "it ends early", ...
  // A recovery file, when not ok: it could not be opened, or a read of it
  // failed (not what it holds), so nothing is known of it past that point.
  bool unreadable = false;
};

// Reads every file of `reads`, filling in what each gave. Uses up to one
// worker thread per core the process may run on (at most kMaxReaders), or
// the calling thread alone where the system gives no thread; shows the
// progress line (started by the caller) over `total` data bytes meanwhile.
// Never fails as a whole: a file that cannot be read says so in its `why`.
void read_set_files(std::vector<SetFileRead>& reads);

// The CRC-16 from a start of 0 of the `bytes` data bytes after the header
// of the file open on `fd`, read through `buf` (pread: the position stays),
// into `crc`. False with `why` ("it can't be read: ...", "it ends early")
// after a failed or short read. Adds the bytes of each piece to `counted`
// when given, as it goes, and takes the sum of each block into `sums`
// when it is not empty.
bool data_crc_of(int fd, std::int64_t bytes, std::vector<byte>& buf, std::uint16_t& crc, std::string& why,
                 std::atomic<std::int64_t>* counted = nullptr, std::vector<BlockSum>* sums = nullptr);

// The most reads at once: beyond four, reads from the page cache measured
// no faster here, and reads from one disk would only seek.
inline constexpr int kMaxReaders = 4;
