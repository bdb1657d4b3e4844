// The stitch engine: a set of cut files back into the file they were cut
// from. The run reads as its stages: each member opened (its disk asked for
// in device and prompted mode), judged by its header, its data copied to the
// target and judged by their size and CRC; then the finish, which checks
// where the set ends, has the recovery files rebuild what could not be
// used, and puts the target in place or gives it up (target.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "block_table.h"
#include "crc.h"
#include "datapath.h"
#include "header.h"
#include "member_checks.h"
#include "message.h"
#include "naming.h"
#include "plan.h"
#include "progress.h"
#include "recovery_stitch.h"
#include "stitch.h"
#include "stream.h"
#include "target.h"
#include "target_layout.h"

namespace {

// The buffer a member's data pass through when they are read and written,
// and in which a disk's data are read ahead.
alignas(4096) byte transfer_buffer[kTransferBytes];

// One stitch run: the set of the named cut file into its target, one
// member at a time (open it, judge it, copy its data, judge its data), and
// then the finish (the set's end, a rebuild, the verdict, the target put in
// place or given up).
class Stitch {
 public:
  // `plan` must outlive it; `header` is the named cut file's header.
  Stitch(const RunPlan& plan, const CutFileHeader& header);

  // The whole run, with dorva_stitch's result.
  int run();

 private:
  // How looking for a member ended: it is open (or could not be opened), the
  // user gave up its disk, a recovery disk came instead, or the run aborts.
  enum class Opened { kMember, kLost, kRecoveryDisk, kAbort };
  // In device and prompted mode, the disk in the drive: taken for the
  // member, holding a recovery file instead, or refused.
  enum class Disk { kTaken, kRecovery, kRefused };
  // After a member: on to the next, the loop ends, or the run aborts.
  enum class Next { kGoOn, kEnd, kAbort };
  // The disk last refused for its data, which is taken as it is when it is
  // given again.
  struct RefusedData {
    int index;
    std::uint16_t hcrc;
    int32 size;
    std::uint16_t seen;
    bool operator==(const RefusedData&) const = default;
  };
  // What copying a member's data came to.
  struct Copied {
    int32 bytes = 0;  // the data bytes copied
    bool read_failed = false;
    int read_error = 0;
    off_t from = -1;  // where in the target they went
    std::uint16_t crc_before = 0;  // the running CRC before them
  };

  // Before the loop: the target opened, after checking that it is none of
  // the set's files; the named cut file's count judged. False after a
  // level-4 message.
  bool open_target();
  void judge_named_count();

  // Cut file `index` from its opening to its data's verdict.
  Next stitch_member(int index);
  // Opens cut file `index` and reads its header into `h` (none when it does
  // not parse); in device and prompted mode asks for its disk until one is
  // taken.
  Opened open_member(int index, CutFileOpen& opened, std::optional<CutFileHeader>& h);
  Disk judge_disk(int index, CutFileOpen& opened, std::optional<CutFileHeader>& h,
                  std::optional<RefusedData>& refused);
  // Whether the member open in `opened` is cut file `index` of the set, to
  // be copied; a member that is not is told and left to the recovery files.
  bool judge_member(int index, CutFileOpen& opened, const std::optional<CutFileHeader>& h);
  // Copies the data of cut file `index`, open in `in` with header `h`, to
  // the target, their CRCs taken on the way; `of` is the set's count for the
  // progress line (-1 when unknown). False after a failed write (reported).
  bool copy_member(int index, Stream& in, const CutFileHeader& h, int32 of, Copied& copied);
  bool copy_mapped(int index, Stream& in, std::int64_t held, int32 size, int32 of, Copied& copied);
  // Before the first cut file's data, while the target is compared with an
  // existing file (target.h): false when that file cannot hold the rebuild
  // of the set whose first header is `first`, its size not the one the
  // headers of the first and the last cut file declare, or its last bytes
  // not the last cut file's. Only spares comparing a file that differs:
  // the data decide.
  bool may_hold_rebuild(const CutFileHeader& first);
  bool copy_read(int index, Stream& in, int32 size, int32 of, Copied& copied);
  // The verdict on a member's data: their size, the reads, their CRC.
  void judge_data(int index, const std::string& name, const CutFileHeader& h, const Copied& copied);
  // A member that cannot be used: left to the recovery files, and the CRC
  // at the start of the next one is unknown.
  void skip_member(int index);
  void note_count(const CutFileHeader& h, std::string_view name);
  // Tells the run of members that could not be opened which ends here.
  void end_missing_run(bool at_end);

  // After the loop: whether the set ends where its count says, the
  // rebuild, the verdict and the target's fate.
  void check_set_end();
  int finish();
  void summary(int rebuilt) const;
  // Every road that ends the run before its end.
  int abort_run();
  // A write to the target that stopped `written` bytes into a block of
  // `len`: the 1024-byte piece of the data in which it stopped is reported.
  // False.
  bool abort_write(std::int64_t written, std::int64_t len, int err);

  Stream& out() { return target_.stream(); }

  const RunPlan& plan_;
  const CutFileHeader& named_header_;
  const std::string& named_file_;   // the cut file named on the command line
  const std::string& target_name_;  // the file the set is stitched into
  // The stored name that every member of the set carries.
  const std::string set_name_;
  StitchCrcs crcs_;
  // With recovery files, the sums of every block of each cut file's data,
  // taken as the CRCs are, and held against the block table at the end.
  CutFileSums sums_;
  struct Seen final : DataConsumer {
    Seen(StitchCrcs& c, CutFileSums& s) : crcs(c), sums(s) {}
    void consume(int cut_file, std::int64_t offset, const byte* data, std::size_t len) override {
      crcs.consume(cut_file, offset, data, len);
      if (blocks) sums.add(cut_file, offset, data, len);
    }
    StitchCrcs& crcs;
    CutFileSums& sums;
    bool blocks = false;
  } seen_{crcs_, sums_};
  int32 count_;
  // The largest count that a header of the set records, the placeholder
  // aside. A set that ends before it has lost its later cut files, which no
  // size or CRC check can see (the named file itself may be one of them).
  int32 claimed_ = 0;
  std::string claimed_by_;  // the file whose header records it first
  // Whether any header read records how many cut files the set has (the
  // placeholder counts only in cut file 99).
  bool count_recorded_ = false;
  int last_ = 0;  // the last cut-file number tried
  // The last cut file read with a header of the set: its number and name,
  // the data bytes it declares, and whether it is what a chop that stopped
  // part way leaves (the placeholder count, CRC 0, and a failed check).
  int last_read_ = 0;
  std::string last_read_name_;
  int32 last_read_size_ = 0;
  bool last_read_unfinished_ = false;
  int32 largest_before_last_ = 0;  // the most data bytes an earlier one declares

  TargetFile target_;
  // Cut files that cannot be used may be rebuilt from the set's recovery
  // files at the end.
  RecoveryStitch recovery_;
  // Where each cut file's data go in the target, once it is open.
  std::optional<TargetLayout> layout_;
  // A target that takes writes at any offset (a regular file, /dev/null)
  // is written by the data path, from mappings of the cut files that are
  // regular files; any other (a pipe, a terminal) by reads and writes. The
  // data path starts with the first cut file it copies.
  bool positional_ = false;
  std::optional<DataPath> path_;

  bool damaged_ = false;
  int cut_files_read_ = 0;
  // The named file's own count, when no chop could have written it, is no
  // bound: the loop looks as far as a set can go, and the run fails.
  struct stat named_st_ {};
  bool named_known_ = false;
  bool named_count_told_ = false;
  std::int64_t done_ = 0;  // the data bytes written

  // A run of consecutive cut files that cannot be opened is told once: the
  // first by its own warning, the rest in one line when the run ends.
  int missing_first_ = 0;
  int missing_last_ = 0;

  CrcStarts starts_;
  // In device and prompted mode: whether the cut file before the next one
  // was read whole and passed its own check, so that the CRC at the start of
  // the next one is known for sure, and a disk whose data do not lead from
  // it to its header's CRC is refused.
  bool start_known_ = true;
};

Stitch::Stitch(const RunPlan& plan, const CutFileHeader& header)
    : plan_(plan),
      named_header_(header),
      named_file_(plan.name),
      target_name_(plan.target),
      set_name_(header.name),
      count_(header.count),
      recovery_(plan, header.name) {
  starts_.add(crcs_.crc);
}

int Stitch::run() {
  message(MSG_DEBUG, {"dorva_stitch(", named_file_, ") called."});
  if (!open_target()) return -1;
  judge_named_count();
  progress_begin("stitching", -1);
  // Ends the progress line on every road out of the engine.
  struct ProgressEnd {
    ~ProgressEnd() { progress_end(); }
  } progress_end_on_return;

  // However many cut files a header claims, a set has at most 99.
  for (int index = 1; index <= std::min<int32>(count_, kMaxCutFiles); ++index) {
    last_ = index;
    const Next next = stitch_member(index);
    if (next == Next::kAbort) return abort_run();
    if (next == Next::kEnd) break;
  }
  end_missing_run(true);
  check_set_end();
  return finish();
}

bool Stitch::open_target() {
  struct stat target_st;
  if (::stat(target_name_.c_str(), &target_st) == 0 && is_cut_file_of_set(target_st, plan_)) {
    message(MSG_ERROR,
            {"target file ", target_name_, " is one of the cut files being read; give another name with -t."});
    return false;
  }
  if (!target_.open(target_name_, plan_.target_from_header, plan_.force, plan_.disk_mode())) return false;
  positional_ = target_.positional() && lseek(out().fd(), 0, SEEK_CUR) >= 0;
  // With recovery files, every cut file's data go to their own place in
  // the target, so that a missing one leaves room for its rebuild.
  layout_.emplace(out().fd(), target_name_, recovery_.available() && target_.positional() && !plan_.disk_mode());
  // Also into standard output, which no rebuild can mend: damage is told
  // there, and the stitch does not call it whole.
  seen_.blocks = recovery_.available() && !plan_.disk_mode();
  return true;
}

void Stitch::judge_named_count() {
  named_known_ = ::stat(named_file_.c_str(), &named_st_) == 0;
  if (impossible_count(named_header_)) {
    report_impossible_count(named_file_, named_header_);
    damaged_ = true;
    named_count_told_ = true;
    count_ = kPlaceholderCount;
  } else {
    note_count(named_header_, named_file_);
  }
}

void Stitch::note_count(const CutFileHeader& h, std::string_view name) {
  auto records_total = [](int32 n) { return n != kPlaceholderCount; };
  count_ = h.count;
  if (records_total(h.count) && h.count > claimed_) {
    claimed_ = h.count;
    claimed_by_ = name;
  }
  if (records_total(h.count) || h.index == kPlaceholderCount) count_recorded_ = true;
}

void Stitch::end_missing_run(bool at_end) {
  if (missing_first_ == 0) return;
  if (missing_last_ == missing_first_ + 1) {
    message(MSG_WARNING, {"can't open chopfile #", dorva_itos(missing_last_), " either -- skipping."});
  } else if (missing_last_ > missing_first_) {
    message(MSG_WARNING, {"can't open chopfiles #", std::to_string(missing_first_ + 1), " to #",
                          std::to_string(missing_last_), " either -- skipping."});
  }
  // The set's count is unknown: its later cut files are lost, or its
  // chop stopped part way, which only the cut file it was writing shows.
  // A set of 99 whose last is lost is only missing that one.
  if (at_end && !count_recorded_ && last_read_ > 0 && (last_read_unfinished_ || last_read_ < kMaxCutFiles - 1)) {
    if (last_read_unfinished_) {
      message(MSG_WARNING, {"no header read records the count of the set: its chop never finished."});
    } else {
      message(MSG_WARNING, {"no header read records the count of the set: the cut files after #",
                            dorva_itos(last_read_), " are lost, or its chop never finished."});
    }
  }
  missing_first_ = missing_last_ = 0;
}

void Stitch::skip_member(int index) {
  recovery_.note(index, RecoveryStitch::Found::kBad);
  damaged_ = true;
  starts_ = CrcStarts();
  start_known_ = false;
}

Stitch::Next Stitch::stitch_member(int index) {
  CutFileOpen opened;
  std::optional<CutFileHeader> h;
  const Opened found = open_member(index, opened, h);
  if (found == Opened::kAbort) return Next::kAbort;
  if (found == Opened::kLost) {
    end_missing_run(false);
    message(MSG_WARNING, {"cut file #", dorva_itos(index), " is lost -- skipping."});
    skip_member(index);
    return Next::kGoOn;
  }
  if (found == Opened::kRecoveryDisk) {
    // The recovery disks follow the last cut file: this one and any
    // after it are missing.
    end_missing_run(false);
    (void)opened.stream.close();
    damaged_ = true;
    return Next::kEnd;
  }
  if (!judge_member(index, opened, h)) {
    (void)opened.stream.close();
    return Next::kGoOn;
  }
  ++cut_files_read_;
  // How many cut files the set has, for the progress line: not known from
  // the placeholder, nor from a count that this cut file contradicts.
  const int32 of = count_ >= index && count_ < kPlaceholderCount ? count_ : -1;
  Copied copied;
  if (!copy_member(index, opened.stream, *h, of, copied)) return Next::kAbort;
  judge_data(index, opened.name, *h, copied);
  (void)opened.stream.close();
  return Next::kGoOn;
}

Stitch::Opened Stitch::open_member(int index, CutFileOpen& opened, std::optional<CutFileHeader>& h) {
  std::optional<RefusedData> refused;
  for (;;) {
    opened = dorva_open_file(plan_, index, "rb");
    if (opened.prompt_failed) return Opened::kAbort;
    if (opened.lost) return Opened::kLost;
    // In device and prompted mode a disk that holds the wrong cut file is
    // asked for again; in normal mode such a file is skipped.
    if (!plan_.disk_mode()) {
      if (opened.stream.is_open()) h = read_header(opened.stream);
      if (opened.stream.is_open() && !h && !recovery_.available()) {
        message(MSG_ERROR, {"invalid header for file #", dorva_itos(index), "", " -- aborting."});
        return Opened::kAbort;
      }
      return Opened::kMember;
    }
    switch (judge_disk(index, opened, h, refused)) {
      case Disk::kTaken:
        return Opened::kMember;
      case Disk::kRecovery:
        return Opened::kRecoveryDisk;
      case Disk::kRefused:
        break;
    }
    h.reset();
    (void)opened.stream.close();
  }
}

// A disk that holds no cut file of this number of the set is refused with
// what is wrong, and the same cut file asked for again.
Stitch::Disk Stitch::judge_disk(int index, CutFileOpen& opened, std::optional<CutFileHeader>& h,
                                std::optional<RefusedData>& refused) {
  if (!opened.stream.is_open()) {
    if (recovery_.recovery_disk_instead(index, nullptr)) return Disk::kRecovery;
    refuse_disk(index, {"can't open chopfile #", dorva_itos(index), ": ", opened.name, ": ",
                        opened.not_regular ? "not a regular file" : std::strerror(opened.error)});
    return Disk::kRefused;
  }
  const HeaderLook look = dorva_look_for_header(opened.stream);
  const int read_error = opened.stream.error() ? errno : 0;
  if (look.verdict == HeaderVerdict::kHeader) h = header_fields(look.lines);
  if (read_error != 0) {
    refuse_disk(index, {"can't read chopfile #", dorva_itos(index), ": ", opened.name, ": ",
                        std::strerror(read_error)});
  } else if (!h) {
    refuse_disk_without_header(index, opened.name, look.verdict);
  } else if (h->index == index && h->name == set_name_ && !is_recovery_line(h->recovery_line)) {
    // Where its data's CRC starts is known (it is not the first after
    // one lost): the data must lead to what its header records.
    std::uint16_t seen = 0;
    if (!start_known_ || starts_.n == 0 ||
        data_match_header(opened.stream.fd(), *h, starts_, transfer_buffer, seen)) {
      return Disk::kTaken;
    }
    const RefusedData now{index, h->crc, h->size, seen};
    if (refused && *refused == now) return Disk::kTaken;  // the same disk again: taken as it is
    refused = now;
    refuse_disk(index,
                {"the data on this disk do not match its header: it is damaged, or cut file #", dorva_itos(index),
                 " of another set of ", set_name_, "."},
                true);
  } else if (recovery_.recovery_disk_instead(index, &*h)) {
    return Disk::kRecovery;
  } else {
    // The wrong disk: say what it holds, and ask for the right one.
    refuse_disk(index, {"this disk holds ", what_it_holds(*h, index, set_name_), "."});
  }
  return Disk::kRefused;
}

bool Stitch::judge_member(int index, CutFileOpen& opened, const std::optional<CutFileHeader>& h) {
  Stream& in = opened.stream;
  if (in.is_open() && !h) {
    // Left to the recovery files.
    end_missing_run(false);
    message(MSG_WARNING,
            {"invalid header for file #", dorva_itos(index), " -- skipping.", "", "[ this is probably an error ]"});
    skip_member(index);
    return false;
  }
  if (!in.is_open()) {
    if (missing_first_ == 0) {
      message(MSG_WARNING,
              {"can't open chopfile #", dorva_itos(index), " -- skipping.", "", "[this is probably an error.]"});
      if (opened.not_regular) {
        message(MSG_WARNING, {opened.name, ": not a regular file"});
      } else {
        message_reason(MSG_WARNING, opened.name, opened.error);
      }
      missing_first_ = index;
    }
    missing_last_ = index;
    skip_member(index);
    return false;
  }
  end_missing_run(false);
  if (h->index != index || h->name != set_name_ || is_recovery_line(h->recovery_line)) {
    message(MSG_WARNING, {opened.name, " holds ", what_it_holds(*h, index, set_name_), " -- skipping."});
    skip_member(index);
    return false;
  }
  if (impossible_count(*h)) {
    struct stat st;
    const bool is_named = named_known_ && fstat(in.fd(), &st) == 0 && st.st_dev == named_st_.st_dev &&
                          st.st_ino == named_st_.st_ino;
    if (!(is_named && named_count_told_)) report_impossible_count(opened.name, *h);
    damaged_ = true;
  } else {
    note_count(*h, opened.name);
  }
  return true;
}

bool Stitch::copy_member(int index, Stream& in, const CutFileHeader& h, int32 of, Copied& copied) {
  const int32 size = h.size;
  const std::int64_t place = layout_->place(index, h);
  if (place >= 0) (void)out().seek(static_cast<off_t>(place));
  copied.from = ::lseek(out().fd(), 0, SEEK_CUR);
  copied.crc_before = crcs_.crc;

  // This cut file's data checked from each value its start may have; a
  // start equal to the running CRC needs no pass of its own.
  crcs_.starts = starts_.n;
  for (int i = 0; i < starts_.n; ++i) {
    crcs_.own[i] = starts_.value[i];
    crcs_.own_pass[i] = starts_.value[i] != crcs_.crc;
  }

  if (seen_.blocks) sums_.begin(index, size);
  // An existing target that the headers show to differ is not compared.
  if (index == 1 && target_.compared() == 0 && !may_hold_rebuild(h) && !target_.stop_comparing()) {
    return abort_write(0, size, errno);
  }

  struct stat in_st;
  const bool regular = size > 0 && fstat(in.fd(), &in_st) == 0 && S_ISREG(in_st.st_mode) &&
                       DataPath::can_map(in.fd(), static_cast<off_t>(kHeaderBytes));
  if (positional_ && regular && !path_) {
    try {
      path_.emplace(seen_, 1);
    } catch (const std::system_error&) {
      positional_ = false;  // no threads to be had: read and write instead
    }
  }
  if (positional_ && regular && copied.from >= 0) {
    // What the cut file holds of the size its header declares.
    const std::int64_t held =
        std::clamp<std::int64_t>(in_st.st_size - static_cast<std::int64_t>(kHeaderBytes), 0, size);
    return copy_mapped(index, in, held, size, of, copied);
  }
  return copy_read(index, in, size, of, copied);
}

bool Stitch::copy_mapped(int index, Stream& in, std::int64_t held, int32 size, int32 of, Copied& copied) {
  Stream& out = this->out();
  const off_t written_from = copied.from;
  // Writing into reserved blocks costs less; where there is no room the
  // writes go on without, to stop where the disk is full. Data that may be
  // found in the existing target already get their room only once they
  // differ (target.h).
  const bool reserved = target_.reserve(written_from, static_cast<off_t>(held));
  path_->copy(index, in.fd(), static_cast<off_t>(kHeaderBytes), held, out.fd(), written_from,
              target_.piece_writer());
  CopyOutcome outcome;
  const std::int64_t before = path_->written();
  for (;;) {
    std::optional<CopyOutcome> r = path_->wait_for(index, std::chrono::milliseconds(50));
    if (r) {
      outcome = *r;
      break;
    }
    const std::int64_t so_far = path_->written() - before;
    progress_update(done_ + so_far, index, so_far, size, of);
  }
  copied.bytes = static_cast<int32>(outcome.written);
  done_ += outcome.written;
  progress_update(done_, index, copied.bytes, size, of);
  const off_t end = written_from + static_cast<off_t>(outcome.written);
  // Room reserved and not written is given back.
  if (reserved && outcome.written < held) out.release(end, static_cast<off_t>(held - outcome.written));
  target_.written(written_from, static_cast<off_t>(outcome.written));
  // The stream stands after the data, as a write would have left it.
  (void)out.seek(end);
  if (outcome.status == CopyOutcome::Status::kWriteFailed) return abort_write(outcome.written, held, outcome.error);
  copied.read_failed = outcome.status != CopyOutcome::Status::kDone;
  copied.read_error = outcome.error;
  return true;
}

bool Stitch::may_hold_rebuild(const CutFileHeader& first) {
  const int32 count = first.count;
  if (plan_.disk_mode() || count < 1 || count > kMaxCutFiles || first.size <= 0) return true;
  Stream last =
      Stream::adopt(open_fd(cutfile_name(plan_, count).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  const bool regular = last.is_open() && fstat(last.fd(), &st) == 0 && S_ISREG(st.st_mode);
  const std::optional<CutFileHeader> h = regular ? read_header(last) : std::nullopt;
  if (!h || h->index != count || h->count != count || h->name != set_name_ || h->size <= 0 || h->size > first.size) {
    return true;
  }
  const off_t end = static_cast<off_t>(count - 1) * first.size + h->size;
  if (target_.existing_size() != end) return false;
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(h->size), std::size_t{64} << 10);
  const off_t at = static_cast<off_t>(kHeaderBytes) + h->size - static_cast<off_t>(n);
  return read_exactly_at(last.fd(), transfer_buffer, n, at) != n ||
         target_.existing_holds(transfer_buffer, n, end - static_cast<off_t>(n));
}

bool Stitch::copy_read(int index, Stream& in, int32 size, int32 of, Copied& copied) {
  byte* const buf = transfer_buffer;
  int32& nowsize = copied.bytes;
  // Written as they are read, from where the target stands.
  if (size > 0 && !target_.stop_comparing()) return abort_write(0, size, errno);
  while (nowsize < size) {
    size_t nbytes = in.read(buf, toread(size, nowsize));
    if (in.error()) copied.read_error = errno;
    if (nbytes == 0) break;
    seen_.consume(index, nowsize, buf, nbytes);
    nowsize += static_cast<int32>(nbytes);
    done_ += static_cast<std::int64_t>(nbytes);
    progress_update(done_, index, nowsize, size, of);
    size_t written = out().write(buf, nbytes);
    if (written != nbytes) {
      return abort_write(static_cast<std::int64_t>(written), static_cast<std::int64_t>(nbytes), errno);
    }
  }
  copied.read_failed = in.error();
  return true;
}

void Stitch::judge_data(int index, const std::string& name, const CutFileHeader& h, const Copied& copied) {
  const std::uint16_t crc = crcs_.crc;
  std::uint16_t* own = crcs_.own;
  const bool judged = starts_.n > 0;
  for (int i = 0; i < starts_.n; ++i) {
    if (!crcs_.own_pass[i]) own[i] = crc;
  }
  const std::uint16_t hcrc = h.crc;
  const int32 size = h.size;
  const int32 nowsize = copied.bytes;
  if (seen_.blocks) sums_.end(index, copied.read_failed ? -1 : nowsize);
  if (copied.read_failed) {
    message(MSG_ERROR, {"error reading file #", dorva_itos(index), "", "attempting to continue", "",
                        "[ this is probably an error ]"});
    message_reason(MSG_ERROR, name, copied.read_error);
    damaged_ = true;
  }
  if (size > 0 && nowsize != size) {
    message(MSG_WARNING, {"file size read does not match header.", "", "[ this is probably an error ]"});
    message(MSG_WARNING, {name, ": ", std::to_string(nowsize), " data bytes read, its header declares ",
                          std::to_string(size), "."});
    message(MSG_VERBOSE, {"read ", std::to_string(nowsize), ", expected ", std::to_string(size)});
    message(MSG_DEBUG, {"[ expected ", h.size_text, " from header ]"});
    damaged_ = true;
  }
  // The set is damaged whenever the running CRC differs; the cut file is
  // named only when its own data or header is wrong: when no value its
  // start may have leads to what its header records. Good cut files after
  // a damaged one are not named.
  bool own_ok = hcrc == crc;
  for (int i = 0; i < starts_.n; ++i) own_ok = own_ok || own[i] == hcrc;
  if (hcrc != crc) damaged_ = true;
  const bool usable = !copied.read_failed && nowsize == size && !impossible_count(h) && (own_ok || !judged);
  largest_before_last_ = std::max(largest_before_last_, last_read_size_);
  last_read_ = index;
  last_read_name_ = name;
  last_read_size_ = size;
  last_read_unfinished_ = !usable && h.count == kPlaceholderCount && hcrc == 0;
  start_known_ = usable && judged && own_ok;
  if (usable) layout_->wrote(index, copied.from, nowsize, h);
  // The CRC of its data alone, from the running CRC before and after them.
  const std::uint16_t data_crc = crc_continue(copied.crc_before, crc, nowsize);
  recovery_.note(index,
                 !usable ? RecoveryStitch::Found::kBad
                 : judged ? RecoveryStitch::Found::kWhole
                          : RecoveryStitch::Found::kUnchecked,
                 nowsize, &h, data_crc);
  if (!own_ok && starts_.n > 0) {
    message(MSG_WARNING, {"crc mismatch on file #", dorva_itos(index), "", "[ this is probably an error ]"});
  }
  CrcStarts next;
  next.add(hcrc);
  if (!own_ok) {
    for (int i = 0; i < starts_.n; ++i) next.add(own[i]);
  }
  starts_ = next;
  char found[32];
  char expected[32];
  std::snprintf(found, sizeof found, "0x%x", static_cast<unsigned>(crc));
  std::snprintf(expected, sizeof expected, "0x%x", static_cast<unsigned>(hcrc));
  message(MSG_DEBUG, {"found crc ", found, ", expected crc ", expected});
}

void Stitch::check_set_end() {
  // The count that ended the loop is one header's word when no other
  // header records more: the number after it is looked at (outside device
  // and prompted mode, where that would need another disk). A member of the
  // set there whose data go on from the running CRC, or a recovery file
  // that records more cut files and fits the cut files read, says that
  // count is damaged. A chop fills every cut file but the last, which holds
  // less: a last cut file smaller than an earlier one ends the set.
  if (!plan_.disk_mode() && claimed_ <= last_ && last_ == count_ && last_ == last_read_ && last_ < kMaxCutFiles &&
      starts_.n > 0 && last_read_size_ >= largest_before_last_) {
    const std::string next = cutfile_name(plan_, last_ + 1);
    int32 next_count = 0;
    int recorded = 0;
    std::string recovery_file;
    if (continues_set(next, last_ + 1, set_name_, starts_, transfer_buffer, next_count)) {
      message(MSG_WARNING,
              {"the header of ", last_read_name_, " records ", cut_files_text(last_), ", but ", next,
               " continues the set",
               next_count == kPlaceholderCount ? std::string() : " and records " + std::to_string(next_count), ".",
               "", "[ this is probably an error ]"});
      damaged_ = true;
    } else if (!damaged_ && recovery_.available() &&
               !(recovery_file = recovery_.records_more_cut_files(last_, recorded)).empty()) {
      message(MSG_WARNING,
              {"the header of ", last_read_name_, " records ", cut_files_text(last_), ", but recovery file ",
               recovery_file, " records ", std::to_string(recorded), ".", "", "[ this is probably an error ]"});
      damaged_ = true;
    }
  }

  if (claimed_ > last_) {
    char records[64];
    if (claimed_ > kMaxCutFiles) {
      std::snprintf(records, sizeof records, "more than %d", kMaxCutFiles);
    } else {
      std::snprintf(records, sizeof records, "%ld", static_cast<long>(claimed_));
    }
    message(MSG_WARNING, {"the set ends after cut file #", dorva_itos(last_), ", but the header of ", claimed_by_,
                          " records ", records, " cut files.", "", "[ this is probably an error ]"});
    damaged_ = true;
  }
}

int Stitch::finish() {
  path_.reset();
  int rebuilt = 0;
  // Every block against the table of the recovery files: damage that the
  // CRCs let pass is found there, and a damaged cut file is known block
  // by block.
  if (seen_.blocks && recovery_.check_blocks(sums_)) damaged_ = true;
  // Standard output takes its data in order, from where it stood: rebuilt
  // data cannot be put in their places there, and no byte before them may
  // be written over.
  if (damaged_ && recovery_.available() && !target_.positional()) {
    message(MSG_WARNING, {"the recovery files cannot rebuild the set into standard output, which takes its data "
                          "in order: stitch it to a file with -t."});
  } else if (damaged_ && recovery_.available() && !target_.stop_comparing()) {
    // The rebuild reads and writes the target as it stands.
    if (!target_.told_compare_failure()) abort_write(0, 1024, errno);
    return abort_run();
  } else if (damaged_ && recovery_.available() && recovery_.rebuild(*layout_)) {
    damaged_ = false;
    rebuilt = recovery_.rebuilt();
    done_ = recovery_.set_bytes();
    // The result is whole, the set on disk is not: said also under -q, so
    // that a script that stitches a set does not take it for sound.
    // With no cut file rebuilt, what the recovery files settled is a
    // header that disagrees with the rest (a count, for instance).
    const std::string why = rebuilt == 0 ? std::string("its headers disagree, and its recovery files had to settle it")
                            : (rebuilt == 1 ? std::string("a cut file") : cut_files_text(rebuilt)) +
                                  " of it had to be rebuilt from its recovery files";
    if (!plan_.disk_mode()) {
      message(MSG_ERROR, {"the set itself is not whole: ", why, "; dorva --repair ", plan_.name, " would restore ",
                          rebuilt == 1 ? "it." : "them."});
    } else {
      message(MSG_ERROR, {"the set itself is not whole: ", why, "."});
    }
  }

  // The summary tells the target's length: what a regular file holds,
  // holes included; what went into anything else (standard output, which
  // may hold more than this run wrote, included).
  struct stat st;
  if (target_.positional() && fstat(out().fd(), &st) == 0 && S_ISREG(st.st_mode)) {
    done_ = static_cast<std::int64_t>(target_.comparing() ? target_.compared() : st.st_size);
  }
  if (!target_.close()) {
    int err = errno;
    message(MSG_ERROR, {"can't close target file ", target_name_, " -- aborting."});
    message_reason(MSG_ERROR, target_name_, err);
    return abort_run();
  }
  if (damaged_) {
    if (target_.abandon()) {
      message(MSG_ERROR, {"rebuilt file ", target_name_, " failed its checks.", "", "the existing ", target_name_,
                          " is left unchanged; to keep the damaged rebuild, give another name with -t."});
    } else {
      message(MSG_ERROR, {"rebuilt file ", target_name_, " failed its checks."});
    }
    summary(rebuilt);
    return 1;
  }
  // The verdict on the rebuild comes first; then what became of a file that
  // was there.
  summary(rebuilt);
  return target_.commit() ? 0 : -1;
}

// The closing summary under -v: what was read and written, and the verdict.
void Stitch::summary(int rebuilt) const {
  char what[128];
  char verdict[128];
  std::snprintf(what, sizeof what, "stitched %d cut file%s into ", cut_files_read_, cut_files_read_ == 1 ? "" : "s");
  if (rebuilt > 0) {
    std::snprintf(what, sizeof what, "stitched %d cut file%s and rebuilt %d into ", cut_files_read_,
                  cut_files_read_ == 1 ? "" : "s", rebuilt);
  }
  std::snprintf(verdict, sizeof verdict, ": %lld bytes, %s.", static_cast<long long>(done_),
                damaged_ ? "some checks failed" : "every check passed");
  message(MSG_VERBOSE, {what, target_name_, verdict});
}

int Stitch::abort_run() {
  path_.reset();
  // An existing target that changed while it was compared has been told.
  if (target_.abandon() && !target_.told_compare_failure()) {
    message(MSG_ERROR, {"the existing ", target_name_,
                        " is left unchanged; to keep the damaged rebuild, give another name with -t."});
  }
  return -1;
}

bool Stitch::abort_write(std::int64_t written, std::int64_t len, int err) {
  if (target_.told_compare_failure()) return false;
  const std::int64_t piece = std::min<std::int64_t>(1024, len - written / 1024 * 1024);
  message(MSG_ERROR, {"write of ", dorva_itos(static_cast<long>(piece)), " bytes to target file failed -- aborting."});
  message_reason(MSG_ERROR, target_name_, err);
  return false;
}

}  // namespace

std::size_t toread(int32 size, int32 nowsize) {
  return std::min(static_cast<std::size_t>(size - nowsize), kTransferBytes);
}

int dorva_stitch(const RunPlan& plan, const CutFileHeader& header) { return Stitch(plan, header).run(); }
