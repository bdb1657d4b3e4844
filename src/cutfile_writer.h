// The cut file a chop is writing: opened with a fresh header that no stitch
// takes for whole, then finished with its real header, or given up. Both
// roads of the chop (the data path and the read path) write every cut file
// through it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "header.h"
#include "stream.h"

class ChopNames;
struct RunPlan;

// The size a fresh header records while its cut file is being written: that
// of a full cut file, header included (K x 1024; 2048 with -c1). It is
// always more than the cut file can hold, so a cut file that keeps its fresh
// header is reported short by every stitch, never taken for whole.
int32 fresh_size(const RunPlan& plan);

class CutFileWriter {
 public:
  CutFileWriter() = default;  // no cut file open
  CutFileWriter(CutFileWriter&&) = default;
  CutFileWriter& operator=(CutFileWriter&&) = default;

  // Opens cut file `index` of the set of `plan` to write (dorva_open_file:
  // in device and prompted mode after the disk prompt), unless what stands
  // at its name is there already and `names` refuses to write over it;
  // gives it its fresh header (the placeholder count, fresh_size() and CRC
  // 0); makes a cut file written over in place no longer than `length`
  // bytes, so that one left with its fresh header reads as short; and with
  // `reserve` takes the room for `length` bytes on the medium. `plan` must
  // outlive the writer. Prints only what dorva_open_file and `names` print.
  // False when any of it failed, for report_failure() to tell; the cut file
  // is then open only when it stands with its fresh header.
  bool open(const RunPlan& plan, int index, off_t length, bool reserve, const ChopNames& names);

  // Takes the room for `length` bytes of the open cut file on the medium
  // where there is that much, so that writing it costs the file system
  // less; where there is not, nothing is taken, and the writes go on as
  // they would have. Room left over beyond the data is given back when the
  // cut file is finished or stopped.
  void reserve_if_room(off_t length);

  // After open() failed: the level-4 message of why (none after a prompt
  // that failed or a name that `names` refused, which were reported then).
  // A cut file whose fresh header could not be written holds no header a
  // stitch can read, and is no member of the set: a regular file is
  // removed, so that the set ends before it. Returns the number of cut
  // files of the set left in place: those before this one, and this one
  // too when it stands with its fresh header.
  int report_failure();

  // Gives the open cut file its length and its header with the real
  // `data_bytes` and `crc` (recording `count` as the count), flushes it to
  // the medium in device and prompted mode, and closes it. Returns false
  // after a level-4 message, having left the cut file with its fresh header
  // (open, unless its close failed).
  bool finish(int count, int32 data_bytes, std::uint16_t crc);

  // Reports at level 4 that the cut file's data could not be written, for
  // the reason `error` (an errno value).
  void report_write_error(int error) const;

  // Leaves a cut file that will not be finished with the header it has and
  // the bytes written to it (room taken beyond them is given back), flushed
  // to the disk still in the drive in device and prompted mode, and closes
  // it. Nothing when none is open.
  void stop();

  // Closes a cut file opened ahead of a turn that never came, and removes it
  // when this run created it. Nothing when none is open.
  void withdraw();

  // Whether the last open() failed.
  bool open_failed() const { return opened_ != Opened::kOk; }
  bool is_open() const { return stream_.is_open(); }
  int fd() const { return stream_.fd(); }
  const std::string& name() const { return name_; }

 private:
  // How open() ended.
  enum class Opened { kOk, kPromptFailed, kNotRegular, kCannotCreate, kRefused, kHeaderFailed, kNoRoom };

  int write_fresh_header(Stream& out) const;
  bool flush_to_medium();
  void mark_unfinished(Stream& out) const;

  const RunPlan* plan_ = nullptr;
  int index_ = 0;
  Stream stream_;
  std::string name_;     // the name it was opened by
  bool created_ = false;  // nothing of that name existed before
  Opened opened_ = Opened::kOk;
  int error_ = 0;  // why open() failed, when it did
};
