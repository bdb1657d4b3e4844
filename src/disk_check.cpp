// --check in device and prompted mode: the set read from its disks, one at
// a time, at the disk prompt.
#include "disk_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "crc.h"
#include "member_checks.h"
#include "message.h"
#include "naming.h"
#include "prompt.h"
#include "recovery_code.h"
#include "recovery_format.h"
#include "set_reads.h"
#include "settools.h"
#include "stream.h"

namespace {

// One check of a set from its disks: the cut files in turn, then the
// recovery files, then the verdict.
class DiskCheck {
 public:
  DiskCheck(const RunPlan& plan, const CutFileHeader& first) : plan_(plan), set_name_(first.name) {
    starts_.add(0xFFFF);
  }

  int run();

 private:
  // How the disk prompt for a cut file ended.
  enum class Taken { kWhole, kNotWhole, kRecoveryDisk, kStopped };
  // The disk last refused for its data, taken as it is when given again.
  struct RefusedData {
    std::uint16_t crc;
    std::int64_t size;
    std::uint16_t seen;
    bool operator==(const RefusedData&) const = default;
  };

  Taken take_cut_file(int index);
  // The verdict on the header `h` of cut file `index` against the set, and
  // on its data from the starts known, for a disk open on `fd`; the data's
  // own CRC in `own`. Nothing when both are whole.
  std::optional<std::string> judge_cut_file(int index, int fd, const CutFileHeader& h, std::uint16_t& own);
  // After cut file `index` with header `h` and data `own`: where the next
  // one's CRC may start, and what the set's size and CRC are so far.
  void went_past(int index, const CutFileHeader& h, std::uint16_t own, bool whole);
  void not_whole(int index, const std::string& name, const std::string& why);

  // The recovery disks, until every recovery file of the set was given or
  // the asking ends.
  void take_recovery_files();
  // The name of the recovery file on the disk in the drive, empty when it
  // holds none.
  std::string recovery_file_on_disk();
  // In prompted mode: whether the disk in the drive holds a recovery file.
  bool recovery_disk_in_prompted_drive() const;
  void judge_recovery_file(const std::string& name);
  // Whether the recovery file's set is the one the cut files hold.
  bool records_this_set(const RecoverySet& set) const;

  const RunPlan& plan_;
  const std::string set_name_;
  std::vector<byte> buf_ = std::vector<byte>(kTransferBytes);
  int count_ = -1;           // the set's cut files, once a header tells
  std::int64_t full_ = -1;   // the data bytes of a full cut file
  CrcStarts starts_;         // where the next cut file's CRC may start
  bool chain_whole_ = true;  // every cut file so far whole
  bool ended_ = false;       // the cut files were read to the last one
  std::int64_t total_ = 0;   // the data bytes of the whole cut files so far
  std::uint16_t last_crc_ = 0;
  int bad_cuts_ = 0;
  std::optional<RecoverySet> recovery_set_;  // as the first recovery disk records it
  bool recovery_disk_in_drive_ = false;
  int recovery_count_ = -1;  // the set's recovery files, once a header tells
  std::vector<bool> given_ = std::vector<bool>(kMaxRecoveryFiles);
  std::vector<bool> tried_ = std::vector<bool>(kMaxRecoveryFiles);  // prompted mode: names read
  int whole_recs_ = 0;
  int bad_recs_ = 0;
};

void DiskCheck::not_whole(int index, const std::string& name, const std::string& why) {
  message(MSG_WARNING, {"cut file #", std::to_string(index), " (", name, ") is not whole: ", why, "."});
  ++bad_cuts_;
  chain_whole_ = false;
}

std::optional<std::string> DiskCheck::judge_cut_file(int index, int fd, const CutFileHeader& h,
                                                     std::uint16_t& own) {
  own = 0;
  if (h.count != kPlaceholderCount) {
    if (h.count < index) return "its header records " + cut_files_text(h.count) + ", fewer than its number";
    if (count_ > 0 && h.count != count_) {
      return "its header records " + cut_files_text(h.count) + ", the set has " + std::to_string(count_);
    }
  }
  const bool last = h.count == index || (count_ > 0 && index == count_);
  if (h.size < 0 || (full_ >= 0 && (last ? h.size > full_ : h.size != full_))) {
    return "its header records " + std::to_string(h.size) + " data bytes, the set puts " +
           (full_ < 0 ? std::string("other") : last ? "at most " + std::to_string(full_) : std::to_string(full_)) +
           " in it";
  }
  std::string why;
  if (!data_crc_of(fd, h.size, buf_, own, why)) return why;
  struct stat st;
  if (!plan_.device && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      st.st_size != static_cast<off_t>(kHeaderBytes) + h.size) {
    return "it holds " + std::to_string(st.st_size - static_cast<off_t>(kHeaderBytes)) +
           " data bytes, its header records " + std::to_string(h.size);
  }
  for (int k = 0; k < starts_.n; ++k) {
    if (crc_continue(starts_.value[k], own, h.size) == h.crc) return std::nullopt;
  }
  if (starts_.n == 0) return std::nullopt;  // judged by its header alone
  return std::string("its data do not give the CRC its header records");
}

void DiskCheck::went_past(int index, const CutFileHeader& h, std::uint16_t own, bool whole) {
  CrcStarts next;
  next.add(h.crc);
  if (!whole && starts_.n > 0) next.add(crc_continue(starts_.value[0], own, h.size));
  starts_ = next;
  if (index == 1 && (h.count != 1 || full_ < 0)) full_ = h.size;
  if (h.count != kPlaceholderCount && h.count >= index && count_ < 0) count_ = h.count;
  total_ += h.size;
  last_crc_ = h.crc;
}

DiskCheck::Taken DiskCheck::take_cut_file(int index) {
  std::optional<RefusedData> refused;
  for (;;) {
    CutFileOpen opened = dorva_open_file(plan_, index, "rb");
    if (opened.prompt_failed) return Taken::kStopped;
    if (opened.lost) {
      not_whole(index, cutfile_name(plan_, index), "its disk was given up as lost");
      starts_ = CrcStarts();
      return Taken::kNotWhole;
    }
    if (!opened.stream.is_open() && !plan_.device && recovery_disk_in_prompted_drive()) {
      recovery_disk_in_drive_ = true;
      return Taken::kRecoveryDisk;
    }
    if (!opened.stream.is_open()) {
      refuse_disk(index, {"can't open chopfile #", std::to_string(index), ": ", opened.name, ": ",
                          opened.not_regular ? "not a regular file" : std::strerror(opened.error)});
      continue;
    }
    const HeaderLook look = dorva_look_for_header(opened.stream);
    if (look.verdict != HeaderVerdict::kHeader) {
      refuse_disk_without_header(index, opened.name, look.verdict);
      continue;
    }
    const CutFileHeader h = header_fields(look.lines);
    if (is_recovery_line(h.recovery_line) && h.name == set_name_) {
      // The recovery disks follow the last cut file: this one and any
      // after it are lost.
      recovery_disk_in_drive_ = true;
      return Taken::kRecoveryDisk;
    }
    if (h.index != index || h.name != set_name_ || is_recovery_line(h.recovery_line)) {
      refuse_disk(index, {"this disk holds ", what_it_holds(h, index, set_name_), "."});
      continue;
    }
    std::uint16_t own = 0;
    const std::optional<std::string> problem = judge_cut_file(index, opened.stream.fd(), h, own);
    const bool data_problem = problem && *problem == "its data do not give the CRC its header records";
    if (data_problem) {
      const RefusedData now{h.crc, h.size, own};
      if (!refused || !(*refused == now)) {
        refused = now;
        refuse_disk(index,
                    {"the data on this disk do not match its header: it is damaged, or cut file #",
                     std::to_string(index), " of another set of ", set_name_, "."},
                    true);
        continue;
      }
    }
    if (problem) not_whole(index, opened.name, *problem);
    went_past(index, h, own, !problem);
    return problem ? Taken::kNotWhole : Taken::kWhole;
  }
}

bool DiskCheck::recovery_disk_in_prompted_drive() const {
  for (int r = 1; r <= kMaxRecoveryFiles; ++r) {
    struct stat st;
    if (::stat(recovery_file_name(cutfile_name(plan_, r)).c_str(), &st) == 0) return true;
  }
  return false;
}

std::string DiskCheck::recovery_file_on_disk() {
  if (plan_.device) return *plan_.device;
  // A disk in prompted mode holds one recovery file under its own number:
  // the first one not read yet.
  for (int r = 1; r <= kMaxRecoveryFiles; ++r) {
    const std::string name = recovery_file_name(cutfile_name(plan_, r));
    struct stat st;
    if (tried_[static_cast<std::size_t>(r - 1)] || ::stat(name.c_str(), &st) != 0) continue;
    tried_[static_cast<std::size_t>(r - 1)] = true;
    return name;
  }
  return std::string();
}

bool DiskCheck::records_this_set(const RecoverySet& set) const {
  if (count_ > 0 && set.cut_files != count_) return false;
  if (full_ >= 0 && set.cut_files > 1 && set.full_bytes != full_) return false;
  return !(chain_whole_ && ended_ && (set.set_bytes != total_ || set.set_crc != last_crc_));
}

void DiskCheck::judge_recovery_file(const std::string& name) {
  const int fd = open_fd(name.c_str(), O_RDONLY | O_NOCTTY);
  if (fd < 0) {
    message(MSG_WARNING, {"can't open ", name, ": ", std::strerror(errno), "; this disk is not counted."});
    return;
  }
  std::string why;
  const std::optional<RecoveryHeader> h = read_recovery_header(fd, &why);
  if (!h) {
    ::close(fd);
    message(MSG_WARNING, {"a recovery disk (", name, ") is not whole: its header does not parse: ", why, "."});
    ++bad_recs_;
    return;
  }
  if (h->name != set_name_) {
    ::close(fd);
    message(MSG_WARNING, {"this disk holds recovery file #", std::to_string(h->index), " of ", h->name,
                          ", not one of ", set_name_, "; it is not counted."});
    return;
  }
  const auto k = static_cast<std::size_t>(std::clamp(h->index, 1, kMaxRecoveryFiles) - 1);
  if (given_[k]) {
    ::close(fd);
    message(MSG_WARNING, {"this disk holds recovery file #", std::to_string(h->index), ", given already."});
    return;
  }
  given_[k] = true;
  if (recovery_count_ < 0) recovery_count_ = h->count;
  const std::string text = "recovery file #" + std::to_string(h->index) + " (" + name + ")";
  if (h->count != recovery_count_) {
    message(MSG_WARNING, {text, " is not whole: its header records ", std::to_string(h->count),
                          " recovery files, the set has ", std::to_string(recovery_count_), "."});
  } else if (!records_this_set(h->set) || (recovery_set_ && !(h->set == *recovery_set_))) {
    message(MSG_WARNING, {text, " is not whole: it records another set than the cut files hold."});
  } else if (const RecoveryFileCheck c = check_recovery_file(fd); !c.header) {
    message(MSG_WARNING, {text, " is not whole: ", c.problem, "."});
  } else {
    if (!recovery_set_) recovery_set_ = h->set;
    ++whole_recs_;
    ::close(fd);
    return;
  }
  ++bad_recs_;
  ::close(fd);
}

void DiskCheck::take_recovery_files() {
  for (;;) {
    if (recovery_count_ >= 0 &&
        std::count(given_.begin(), given_.begin() + recovery_count_, true) == recovery_count_) {
      return;
    }
    if (recovery_disk_in_drive_) {
      recovery_disk_in_drive_ = false;
    } else {
      // A set may have no recovery files: q ends the asking.
      message(MSG_PROMPT, {"insert next recovery disk and press enter, or q to stop."});
      bool stop = false;
      if (waitforenter(&stop) != 0 || stop) break;
    }
    const std::string name = recovery_file_on_disk();
    if (name.empty()) {
      message(MSG_WARNING, {"this disk holds no recovery file."});
      continue;
    }
    judge_recovery_file(name);
  }
  for (int r = 1; r <= recovery_count_; ++r) {
    if (given_[static_cast<std::size_t>(r - 1)]) continue;
    message(MSG_WARNING, {"recovery file #", std::to_string(r), " was not given."});
    ++bad_recs_;
  }
}

int DiskCheck::run() {
  int index = 1;
  for (; index <= kMaxCutFiles && (count_ < 0 || index <= count_); ++index) {
    const Taken taken = take_cut_file(index);
    if (taken == Taken::kStopped) {
      message(MSG_ERROR, {"the check was stopped at the prompt for cut file #", std::to_string(index), "."});
      return kSetToolNoSet;
    }
    if (taken == Taken::kRecoveryDisk) break;
  }
  ended_ = count_ > 0 && index > count_;
  take_recovery_files();
  if (recovery_set_ && count_ < 0) count_ = recovery_set_->cut_files;
  if (count_ < 0) count_ = index - 1;
  // The cut files a recovery disk came in place of, or that were never
  // asked for, are lost.
  for (int i = index; i <= count_; ++i) {
    message(MSG_WARNING, {"cut file #", std::to_string(i), " is missing: no disk was given for it."});
    ++bad_cuts_;
    chain_whole_ = false;
  }
  const bool data_whole = chain_whole_ || (recovery_set_ && bad_cuts_ <= whole_recs_);
  return tell_check_verdict(set_name_, std::max(count_, 1), std::max(recovery_count_, 0), bad_cuts_ + bad_recs_,
                            data_whole,
                            "a stitch rebuilds them; to restore the set, copy its files into one directory and run "
                            "dorva --repair there.");
}

}  // namespace

int check_set_on_disks(const RunPlan& plan, const CutFileHeader& first) { return DiskCheck(plan, first).run(); }
