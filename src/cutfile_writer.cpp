// The cut file a chop is writing: its fresh header, its finish and the roads
// by which it is given up.
#include "cutfile_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "chopnames.h"
#include "message.h"
#include "naming.h"
#include "plan.h"

int32 fresh_size(const RunPlan& plan) { return plan.full_bytes + static_cast<int32>(kHeaderBytes); }

bool CutFileWriter::open(const RunPlan& plan, int index, off_t length, bool reserve, const ChopNames& names) {
  plan_ = &plan;
  index_ = index;
  error_ = 0;
  CutFileOpen o = dorva_open_file(plan, index, "wb");
  stream_ = std::move(o.stream);
  name_ = std::move(o.name);
  created_ = o.created;
  if (o.prompt_failed) {
    opened_ = Opened::kPromptFailed;
  } else if (o.not_regular) {
    opened_ = Opened::kNotRegular;
  } else if (!stream_.is_open()) {
    opened_ = Opened::kCannotCreate;
    error_ = o.error;
  } else if (!created_ && !names.may_write(name_)) {
    opened_ = Opened::kRefused;  // what stands there is left as it was
    (void)stream_.close();
  } else if (write_fresh_header(stream_) != 1) {
    opened_ = Opened::kHeaderFailed;
    error_ = errno;
  } else if (!stream_.truncate_to_at_most(length) || (reserve && !stream_.reserve(0, length))) {
    opened_ = Opened::kNoRoom;
    error_ = errno;
  } else {
    opened_ = Opened::kOk;
  }
  return opened_ == Opened::kOk;
}

void CutFileWriter::reserve_if_room(off_t length) {
  // Whatever part of the room was taken before the disk was full is room
  // the first writes would have taken anyway.
  if (!stream_.reserve(0, length)) errno = 0;
}

int CutFileWriter::report_failure() {
  switch (opened_) {
    case Opened::kOk:
    case Opened::kPromptFailed:
    case Opened::kRefused:
      break;
    case Opened::kNotRegular:
      refuse_not_regular(name_);
      break;
    case Opened::kCannotCreate:
      message(MSG_ERROR, {"can't create new file."});
      message_reason(MSG_ERROR, name_, error_);
      break;
    case Opened::kHeaderFailed: {
      message(MSG_ERROR, {"can't write header for file ", dorva_itos(index_)});
      message_reason(MSG_ERROR, name_, error_);
      struct stat st;
      const bool regular = fstat(stream_.fd(), &st) == 0 && S_ISREG(st.st_mode);
      (void)stream_.close();
      if (regular) (void)::unlink(name_.c_str());
      break;
    }
    case Opened::kNoRoom:
      report_write_error(error_);
      return index_;
  }
  return index_ - 1;
}

bool CutFileWriter::finish(int count, int32 data_bytes, std::uint16_t crc) {
  // A cut file written over in place may be longer than its new bytes.
  if (!stream_.truncate(static_cast<off_t>(kHeaderBytes) + data_bytes)) {
    report_write_error(errno);
    return false;
  }
  if (!stream_.seek(0) || write_header(stream_, index_, count, data_bytes, crc, *plan_) != 1) {
    int err = errno;
    message(MSG_ERROR, {"can't write header for file ", dorva_itos(index_)});
    message_reason(MSG_ERROR, name_, err);
    return false;
  }
  if (plan_->disk_mode() && !flush_to_medium()) {
    report_write_error(errno);
    mark_unfinished(stream_);
    return false;
  }
  if (!stream_.close()) {
    report_write_error(errno);
    // The descriptor is gone with the failed close: the header is put back
    // through the name.
    Stream again = Stream::open(name_.c_str(), "r+b");
    mark_unfinished(again);
    (void)again.close();
    return false;
  }
  return true;
}

void CutFileWriter::report_write_error(int error) const {
  message(MSG_ERROR, {"error writing chopfile #", dorva_itos(index_)});
  message_reason(MSG_ERROR, name_, error);
}

void CutFileWriter::stop() {
  if (!stream_.is_open()) return;
  struct stat st;
  if (fstat(stream_.fd(), &st) == 0) (void)stream_.truncate(st.st_size);
  if (plan_->disk_mode()) (void)flush_to_medium();
  (void)stream_.close();
}

void CutFileWriter::withdraw() {
  const bool remove = created_ && stream_.is_open();
  (void)stream_.close();
  if (remove) (void)::unlink(name_.c_str());
}

// Writes the fresh header at the position of `out`, open on the cut file:
// write_header's result.
int CutFileWriter::write_fresh_header(Stream& out) const {
  return write_header(out, index_, kPlaceholderCount, fresh_size(*plan_), 0, *plan_);
}

// In device and prompted mode the disk may leave the drive at the next
// prompt or after the run: the cut file, and the directory entry of a new
// one, are flushed to the medium first.
bool CutFileWriter::flush_to_medium() {
  return stream_.sync() && (!created_ || sync_directory_of(name_.c_str()));
}

// Puts the fresh header back at the start of `out`, open on the cut file,
// so that a cut file whose data may not have reached the medium is not taken
// for whole.
void CutFileWriter::mark_unfinished(Stream& out) const {
  if (out.is_open() && out.seek(0) && write_fresh_header(out) == 1) return;
  int err = errno;
  message(MSG_ERROR, {"can't mark cut file #", dorva_itos(index_), " unfinished; it may pass for whole."});
  message_reason(MSG_ERROR, name_, err);
}
