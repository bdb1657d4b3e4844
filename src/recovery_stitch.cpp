// The stitch's side of recovery files: what the stitch found in each cut
// file, the recovery files gathered beside the set or from disks, and the
// rebuild that tries choices of them until the set's CRCs agree.
#include "recovery_stitch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "member_checks.h"
#include "message.h"
#include "prompt.h"
#include "stream.h"

bool stitch_from_recovery_file(int fd, bool device_mode, std::string& member, CutFileHeader& header) {
  std::string why;
  const std::optional<RecoveryHeader> h = read_recovery_header(fd, &why);
  if (!h) {
    message(MSG_ERROR, {"recovery file ", member, " is damaged: ", why, "."});
    return false;
  }
  header = CutFileHeader();
  header.index = 1;
  header.count = h->set.cut_files;
  header.size = static_cast<int32>(h->set.cut_file_bytes(1));
  header.name = h->name;
  if (!device_mode) member = cut_file_name_of(member);
  return true;
}

// ---------------------------------------------------------------------------
// RecoveryStitch.

namespace {

bool is_dev_null(const struct stat& st) {
  struct stat null;
  return S_ISCHR(st.st_mode) && ::stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) && st.st_rdev == null.st_rdev;
}

// "#3", "#3 and #7", "#1, #3 and #7".
std::string numbers_text(const std::vector<int>& numbers) {
  std::string text;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (i > 0) text += i + 1 == numbers.size() ? " and " : ", ";
    text += '#';
    text += std::to_string(numbers[i]);
  }
  return text;
}

// The recovery header of the regular file `name`, read without waiting in
// the open; nothing when there is none or it is damaged.
std::optional<RecoveryHeader> header_of_regular_file(const std::string& name) {
  const int fd = open_fd(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st;
  std::optional<RecoveryHeader> h;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) h = read_recovery_header(fd);
  ::close(fd);
  return h;
}

// A copy of the recovery data read from disks that leave the drive: in
// memory, or in an unnamed temporary file.
struct SlotSink {
  byte* memory = nullptr;
  int fd = -1;
  std::int64_t base = 0;
};

bool to_slot(void* context, std::int64_t offset, const byte* data, std::size_t n) {
  auto* slot = static_cast<SlotSink*>(context);
  if (slot->memory != nullptr) {
    std::memcpy(slot->memory + slot->base + offset, data, n);
    return true;
  }
  return write_all_at(slot->fd, data, n, static_cast<off_t>(slot->base + offset)) == n;
}

}  // namespace

RecoveryStitch::RecoveryStitch(const RunPlan& plan, std::string set_name)
    : plan_(plan), set_name_(std::move(set_name)) {
  available_ = plan_.disk_mode();
  for (int r = 1; r <= kMaxRecoveryFiles && !available_; ++r) {
    struct stat st;
    available_ = ::lstat(recovery_name(r).c_str(), &st) == 0;
  }
}

bool RecoveryStitch::recovery_disk_instead(int index, const CutFileHeader* h) {
  if (!plan_.disk_mode()) return false;
  std::optional<RecoverySet> set;
  if (h != nullptr) {
    if (h->name == set_name_) set = parse_recovery_line(h->recovery_line);
  } else if (!plan_.device) {
    for (int r = 1; r <= kMaxRecoveryFiles && !set; ++r) {
      const std::optional<RecoveryHeader> rh = header_of_regular_file(recovery_name(r));
      if (rh && rh->name == set_name_) set = rh->set;
    }
  }
  // Also just after the last cut file, when its disk was given up as lost
  // and the loop cannot know that the set ends there.
  if (!set || index > set->cut_files + 1) return false;
  disk_in_drive_ = true;
  return true;
}

RecoveryStitch::~RecoveryStitch() {
  for (int fd : open_fds_) ::close(fd);
  if (spill_fd_ >= 0) ::close(spill_fd_);
}

std::string RecoveryStitch::recovery_name(int number) const {
  if (plan_.device) return *plan_.device;
  return recovery_file_name(cutfile_name(plan_, number));
}

void RecoveryStitch::note(int index, Found found, std::int64_t bytes, const CutFileHeader* h, std::uint16_t data_crc) {
  if (index < 1 || index > kMaxCutFiles) return;
  Member& m = members_[index - 1];
  m.found = found;
  m.noted = true;
  m.bytes = bytes;
  if (h != nullptr && found != Found::kBad) {
    m.count = h->count;
    m.crc = h->crc;
    m.data_crc = data_crc;
    m.name = h->name;
  }
}

namespace {

std::string crc_text(std::uint16_t crc) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(crc));
  return text;
}

}  // namespace

std::string RecoveryStitch::disagreement(const RecoverySet& set, const std::string& name, bool count_disputed) const {
  if (name != set_name_) return "it records another stored name";
  const std::string records = "it records " + cut_files_text(set.cut_files);
  for (int j = 1; j <= kMaxCutFiles; ++j) {
    const Member& m = members_[j - 1];
    if (!m.noted || m.found == Found::kBad) continue;
    const std::string which = "cut file #" + std::to_string(j);
    if (j > set.cut_files) return records + ", and " + which + " of the set was read";
    if (!count_disputed && m.count != kPlaceholderCount && m.count != set.cut_files) {
      return records + ", " + which + " records " + std::to_string(m.count);
    }
    if (m.bytes != set.cut_file_bytes(j)) {
      return "it records " + std::to_string(set.cut_file_bytes(j)) + " data bytes for " + which + ", which holds " +
             std::to_string(m.bytes);
    }
    if (j == set.cut_files && m.crc != set.set_crc) {
      return "it records the set crc " + crc_text(set.set_crc) + ", " + which + " records " + crc_text(m.crc);
    }
  }
  return std::string();
}

bool RecoveryStitch::take(std::vector<Usable>& usable, const RecoveryHeader& h, const std::string& name) const {
  const std::string why = disagreement(h.set, h.name);
  if (!why.empty()) {
    message(MSG_WARNING, {"recovery file ", name, " does not fit the cut files read: ", why, " -- not used."});
    return false;
  }
  // Another file with the same number, set and data CRC holds the same
  // parity; one that differs may be the true one, and stays a choice.
  const bool copy = std::any_of(usable.begin(), usable.end(), [&](const Usable& u) {
    return u.number == h.index && u.header.set == h.set && u.header.crc == h.crc;
  });
  if (copy) message(MSG_WARNING, {"recovery file ", name, " repeats another one -- not used."});
  return !copy;
}

std::string RecoveryStitch::records_more_cut_files(int last, int& count) const {
  if (plan_.disk_mode()) return std::string();
  for (int r = 1; r <= kMaxRecoveryFiles; ++r) {
    const std::string name = recovery_name(r);
    const std::optional<RecoveryHeader> h = header_of_regular_file(name);
    if (h && h->set.cut_files > last && disagreement(h->set, h->name, true).empty()) {
      count = h->set.cut_files;
      return name;
    }
  }
  return std::string();
}

int RecoveryStitch::open_recovery_file(const std::string& name) {
  const int fd = open_fd(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) message(MSG_WARNING, {"can't open recovery file ", name, ": ", std::strerror(errno), " -- not used."});
  return fd;
}

RecoveryStitch::Usable RecoveryStitch::usable_file(const std::string& name, RecoveryHeader header,
                                                   ShardSource source) {
  Usable u;
  u.number = header.index;
  u.name = name;
  u.source = source;
  u.source.bytes = header.size;
  u.header = std::move(header);
  return u;
}

void RecoveryStitch::gather_beside(std::vector<Usable>& usable, std::size_t want) {
  for (; next_beside_ <= kMaxRecoveryFiles && usable.size() < want; ++next_beside_) {
    const std::string name = recovery_name(next_beside_);
    struct stat st;
    if (::stat(name.c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode)) {
      message(MSG_WARNING, {"recovery file ", name, " is not a regular file -- not used."});
      continue;
    }
    const int fd = open_recovery_file(name);
    if (fd < 0) continue;
    RecoveryFileCheck check = check_recovery_file(fd);
    if (!check.header) {
      ::close(fd);
      message(MSG_WARNING, {"recovery file ", name, " is damaged: ", check.problem, " -- not used."});
      continue;
    }
    if (!take(usable, *check.header, name)) {
      ::close(fd);
      continue;
    }
    open_fds_.push_back(fd);
    ShardSource source;
    source.fd = fd;
    source.offset = static_cast<std::int64_t>(kHeaderBytes);
    usable.push_back(usable_file(name, std::move(*check.header), source));
  }
}

std::string RecoveryStitch::recovery_file_on_disk() {
  // A disk in prompted mode holds one recovery file, under its own number:
  // the first one not read yet.
  for (int r = 1; r <= kMaxRecoveryFiles; ++r) {
    struct stat st;
    if (!plan_.device && tried_[static_cast<std::size_t>(r - 1)]) continue;
    if (::stat(recovery_name(r).c_str(), &st) != 0) continue;
    if (!plan_.device) tried_[static_cast<std::size_t>(r - 1)] = true;
    return recovery_name(r);
  }
  return std::string();
}

void RecoveryStitch::gather_from_disks(std::vector<Usable>& usable, std::size_t want, const std::string& spill_dir) {
  while (usable.size() < want && !no_more_disks_) {
    if (disk_in_drive_) {
      disk_in_drive_ = false;
    } else {
      // A set may have no recovery files: q ends the asking.
      message(MSG_PROMPT, {"insert next recovery disk and press enter, or q to stop."});
      bool stop = false;
      if (waitforenter(&stop) != 0 || stop) {
        no_more_disks_ = true;
        return;
      }
    }
    const std::string name = recovery_file_on_disk();
    if (name.empty()) {
      message(MSG_WARNING, {"this disk holds no recovery file."});
      continue;
    }
    const int fd = open_recovery_file(name);
    if (fd < 0) continue;
    // The header first, to know where its data can be kept: the disk leaves
    // the drive.
    std::string why;
    const std::optional<RecoveryHeader> h = read_recovery_header(fd, &why);
    if (h && !take(usable, *h, name)) {
      ::close(fd);
      continue;
    }
    SlotSink slot;
    std::unique_ptr<std::vector<byte>> copy;
    if (h && kept_in_memory_ + static_cast<std::size_t>(h->size) <= kParityBudget) {
      copy = std::make_unique<std::vector<byte>>(std::max<std::size_t>(static_cast<std::size_t>(h->size), 1));
      slot.memory = copy->data();
    } else if (h) {
      if (spill_fd_ < 0) {
        spill_fd_ = open_unnamed_temporary(spill_dir, "recovery");
        if (spill_fd_ < 0) {
          ::close(fd);
          message(MSG_WARNING, {"can't create a temporary file in ", spill_dir,
                                " for the recovery data: ", std::strerror(errno)});
          return;
        }
      }
      slot.fd = spill_fd_;
      slot.base = spilled_;
    }
    RecoveryFileCheck check = h ? check_recovery_file(fd, to_slot, &slot) : RecoveryFileCheck{std::nullopt, why, std::nullopt};
    ::close(fd);
    if (!check.header) {
      message(MSG_WARNING, {"recovery file ", name, " is damaged: ", check.problem, " -- not used."});
      continue;
    }
    ShardSource source;
    if (copy) {
      source.memory = copy->data();
      kept_in_memory_ += copy->size();
      copies_.push_back(std::move(copy));
    } else {
      source.fd = spill_fd_;
      source.offset = spilled_;
      spilled_ += check.header->size;
    }
    usable.push_back(usable_file(name, std::move(*check.header), source));
  }
}

namespace {

// The next choice of pick.size() of n things, as increasing positions;
// false after the last.
bool next_choice(std::vector<std::size_t>& pick, std::size_t n) {
  const std::size_t r = pick.size();
  for (std::size_t i = r; i-- > 0;) {
    if (pick[i] < n - r + i) {
      ++pick[i];
      for (std::size_t j = i + 1; j < r; ++j) pick[j] = pick[j - 1] + 1;
      return true;
    }
  }
  return false;
}

// Rebuilds tried with other choices of recovery files, when one fails the
// CRCs: each reads the whole set again, so that a forged recovery file
// costs a bounded number of passes.
constexpr int kMaxRebuildTries = 16;

}  // namespace

// One rebuild: the recovery files gathered for it, the plans they make (one
// for each set they record) and the choices of recovery files tried in
// them, until one makes the set whole or none is left to try.
//
// Each recovery file read joins the plan of its set, and the choices of
// recovery files it makes possible there are tried, as many as the plan has
// cut files to rebuild. A plan with surviving cut files whose own check
// could not be made (the one after each cut file that could not be used,
// which may be damaged too and then spoils a rebuild that reads it) first
// tries without them, then, once there are recovery files enough, with them
// rebuilt too; the choices without them left are tried when no more
// recovery files are to be had. More recovery files are read only while no
// choice worked, so that an intact set of recovery files costs one pass, and
// the CRCs, which judge each try, stay as strong a check as for any stitch.
class RecoveryStitch::Rebuild {
 public:
  // A rebuild into the target laid out by `target`: with `regular`, a
  // regular file open to read and write, which gets every cut file's data
  // in its place; else the rebuilt data are only checked. Recovery data
  // from disks that do not fit in memory go to a temporary file in
  // `spill_dir`.
  Rebuild(RecoveryStitch& stitch, TargetLayout& target, bool regular, std::string spill_dir)
      : stitch_(stitch), target_(target), regular_(regular), spill_dir_(std::move(spill_dir)) {}

  // Gathers the first usable recovery file, after a warning naming the
  // unusable cut files `noted_bad` in device and prompted mode. False after
  // a warning when there is none.
  bool first_file(const std::vector<int>& noted_bad);
  // Tries choices of recovery files, gathering more while none worked.
  // False on a failure that ends the rebuild, after a level-4 message.
  bool search();
  // After search(): whether a choice made the set whole.
  bool won() const { return won_ >= 0; }
  // After search() found no choice: says why, at level 2.
  void report_failure() const;
  // After search() found a choice: puts the set together with it, names
  // the recovery files that did not fit and the cut files rebuilt. With
  // `discard`, a target that is not regular keeps nothing (/dev/null).
  // True when the set is whole; false after messages.
  bool finish(bool discard);

 private:
  // The usable recovery files that record one set (all of them fit the cut
  // files read, but a forged one may record what no cut file read can
  // contradict), with what a rebuild from them needs: the cut files to
  // rebuild, and where the surviving data are read. Outside a regular
  // target they are read again from the cut files.
  struct Plan {
    RecoverySet set;
    std::vector<std::size_t> files;  // into `usable_`
    std::vector<int> lost;           // what cannot be used
    std::vector<int> unchecked;      // surviving cut files whose own check could not be made
    std::vector<ShardSource> kept;
  };
  // A choice of recovery files that failed the CRCs.
  struct Tried {
    std::vector<std::size_t> files;
    int plan;
    bool suspects;
  };

  // Adds usable recovery files until there are `want` of them or no more.
  void gather(std::size_t want);
  // The plan of `set`, made when it is new: the index into plans_, or -1
  // after a warning when a surviving cut file cannot be opened again.
  int plan_of(const RecoverySet& set);
  // The recovery files a choice in plan `p` needs, with or without its
  // suspects rebuilt too.
  static std::size_t need_of(const Plan& p, bool suspects) {
    return std::max<std::size_t>(p.lost.size() + (suspects ? p.unchecked.size() : 0), 1);
  }
  // Tries the choices of plan `pi` (with or without its suspects) that hold
  // the recovery file `newest` (every choice when it is npos) and were not
  // tried before. False on a failure that ends the rebuild.
  bool try_choices(int pi, bool suspects, std::size_t newest);
  // Whether `chosen` holds no two recovery files of one number and was not
  // tried before in the same way.
  bool worth_trying(int pi, bool suspects, const std::vector<std::size_t>& chosen) const;
  // One rebuild of the cut files lost to plan `p`, and with `suspects` also
  // of its surviving cut files whose own check could not be made (written
  // only with `write_suspects`), from the recovery files `chosen`: true when
  // every CRC the set records agrees. The CRCs of the cut files it read or
  // rebuilt are left in last_crcs_, and why it failed in problem_.
  bool attempt(const Plan& p, const std::vector<std::size_t>& chosen, bool suspects, bool write_suspects);
  // The running CRC through every cut file of `set`, from the CRCs a
  // rebuild found, against what the surviving headers and the recovery line
  // record. Through a run of surviving cut files each checked on its own it
  // is what their headers record. `bad` marks the cut files rebuilt.
  bool crcs_agree(const RecoverySet& set, const std::vector<bool>& bad, const std::vector<ShardSource>& sources,
                  const std::vector<std::uint16_t>& crc_from_zero) const;
  // Names the recovery files of a failed choice left out of the one that
  // worked (of another set, or tried in the same way): they did not fit the
  // data.
  void name_unfit_files() const;
  // Of the suspects, those whose rebuilt data differ from what was read
  // (`as_read`) were damaged: named, and returned.
  std::vector<int> damaged_suspects(const std::vector<int>& suspects, const std::vector<std::uint16_t>& as_read) const;

  RecoveryStitch& stitch_;
  TargetLayout& target_;
  const bool regular_;
  const std::string spill_dir_;
  std::vector<Usable> usable_;
  std::vector<Plan> plans_;
  std::vector<int> reopened_ = std::vector<int>(kMaxCutFiles, -1);  // cut files opened again, by index-1
  std::vector<std::uint16_t> last_crcs_;
  std::string problem_;
  std::vector<Tried> failed_;
  int tries_ = 0;
  int won_ = -1;  // the plan of the choice that worked
  std::vector<std::size_t> won_files_;
  bool won_suspects_ = false;
};

void RecoveryStitch::Rebuild::gather(std::size_t want) {
  if (stitch_.plan_.disk_mode()) {
    stitch_.gather_from_disks(usable_, want, spill_dir_);
  } else {
    stitch_.gather_beside(usable_, want);
  }
}

bool RecoveryStitch::Rebuild::first_file(const std::vector<int>& noted_bad) {
  if (stitch_.plan_.disk_mode() && !noted_bad.empty()) {
    message(MSG_WARNING, {"cut file", noted_bad.size() == 1 ? " " : "s ", numbers_text(noted_bad),
                          noted_bad.size() == 1 ? " is" : " are", " missing or damaged."});
  }
  gather(1);
  if (!usable_.empty()) return true;
  if (noted_bad.empty()) {
    // A recovery disk came in place of a cut file: that one and any after
    // it are lost.
    int first_lost = 1;
    for (int j = 1; j <= kMaxCutFiles; ++j) {
      if (stitch_.members_[j - 1].noted) first_lost = j + 1;
    }
    message(MSG_WARNING, {"no usable recovery file of the set was found: cut file #", std::to_string(first_lost),
                          " and any after it are lost."});
  } else {
    message(MSG_WARNING, {"no usable recovery file of the set was found: rebuilding ", numbers_text(noted_bad),
                          " needs ", std::to_string(noted_bad.size()), " of them."});
  }
  return false;
}

int RecoveryStitch::Rebuild::plan_of(const RecoverySet& set) {
  for (std::size_t i = 0; i < plans_.size(); ++i) {
    if (plans_[i].set == set) return static_cast<int>(i);
  }
  Plan p;
  p.set = set;
  p.kept.resize(static_cast<std::size_t>(set.cut_files));
  for (int j = 1; j <= set.cut_files; ++j) {
    const Member& m = stitch_.members_[j - 1];
    if (!m.noted || m.found == Found::kBad) {
      p.lost.push_back(j);
      continue;
    }
    if (m.found == Found::kUnchecked) p.unchecked.push_back(j);
    ShardSource& src = p.kept[static_cast<std::size_t>(j - 1)];
    src.bytes = set.cut_file_bytes(j);
    if (regular_) {
      src.fd = target_.fd();
      src.offset = TargetLayout::offset_in_set(j, set.full_bytes);
      continue;
    }
    int& fd = reopened_[static_cast<std::size_t>(j - 1)];
    if (fd < 0) {
      const std::string name = cutfile_name(stitch_.plan_, j);
      fd = open_fd(name.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        message(MSG_WARNING, {"can't open chopfile ", name, " again: ", std::strerror(errno)});
        return -1;
      }
      stitch_.open_fds_.push_back(fd);
    }
    src.fd = fd;
    src.offset = static_cast<std::int64_t>(kHeaderBytes);
  }
  plans_.push_back(std::move(p));
  return static_cast<int>(plans_.size() - 1);
}

bool RecoveryStitch::Rebuild::attempt(const Plan& p, const std::vector<std::size_t>& chosen, bool suspects,
                                      bool write_suspects) {
  const RecoverySet& set = p.set;
  const int k = set.cut_files;
  std::vector<bool> bad(static_cast<std::size_t>(k));
  std::vector<bool> suspect(static_cast<std::size_t>(k));
  for (int j : p.lost) bad[static_cast<std::size_t>(j - 1)] = true;
  if (suspects) {
    for (int j : p.unchecked) bad[static_cast<std::size_t>(j - 1)] = suspect[static_cast<std::size_t>(j - 1)] = true;
  }
  std::vector<ShardSource> sources = p.kept;
  std::vector<ShardTarget> targets(static_cast<std::size_t>(k));
  for (int j = 1; j <= k; ++j) {
    const std::size_t i = static_cast<std::size_t>(j - 1);
    if (bad[i]) sources[i] = ShardSource();
    // The CRCs needed: those of the rebuilt cut files and of the surviving
    // one after each, whose own check could not start from a header.
    sources[i].want_crc = j > 1 && bad[i - 1];
    if (regular_ && bad[i] && (!suspect[i] || write_suspects)) {
      targets[i] = {target_.fd(), TargetLayout::offset_in_set(j, set.full_bytes)};
    }
  }
  std::vector<std::pair<int, ShardSource>> recovery;
  for (std::size_t f : chosen) recovery.emplace_back(usable_[f].number, usable_[f].source);
  const RebuildResult result = rebuild_cut_files(set, sources, recovery, targets);
  if (!result.ok) {
    problem_ = "the recovery files cannot rebuild the set: " + result.problem + ".";
    return false;
  }
  last_crcs_ = result.crc_from_zero;
  if (!crcs_agree(set, bad, sources, result.crc_from_zero)) {
    problem_ = "the rebuilt data do not match the CRCs the set records.";
    return false;
  }
  return true;
}

bool RecoveryStitch::Rebuild::crcs_agree(const RecoverySet& set, const std::vector<bool>& bad,
                                         const std::vector<ShardSource>& sources,
                                         const std::vector<std::uint16_t>& crc_from_zero) const {
  std::uint16_t running;
  CRC_Init(running);
  for (int j = 1; j <= set.cut_files; ++j) {
    const std::size_t i = static_cast<std::size_t>(j - 1);
    if (!bad[i] && !sources[i].want_crc) {
      running = stitch_.members_[j - 1].crc;
      continue;
    }
    running = crc_continue(running, crc_from_zero[i], set.cut_file_bytes(j));
    if (!bad[i] && running != stitch_.members_[j - 1].crc) return false;
  }
  return running == set.set_crc;
}

bool RecoveryStitch::Rebuild::worth_trying(int pi, bool suspects, const std::vector<std::size_t>& chosen) const {
  for (std::size_t a = 0; a < chosen.size(); ++a) {
    for (std::size_t b = a + 1; b < chosen.size(); ++b) {
      if (usable_[chosen[a]].number == usable_[chosen[b]].number) return false;
    }
  }
  return std::none_of(failed_.begin(), failed_.end(), [&](const Tried& t) {
    return t.plan == pi && t.suspects == suspects && t.files == chosen;
  });
}

bool RecoveryStitch::Rebuild::try_choices(int pi, bool suspects, std::size_t newest) {
  const Plan& p = plans_[static_cast<std::size_t>(pi)];
  const std::size_t need = need_of(p, suspects);
  if (p.files.size() < need) return true;
  const bool with_newest = newest != std::string::npos;
  const std::size_t from = with_newest ? p.files.size() - 1 : p.files.size();
  std::vector<std::size_t> pick(with_newest ? need - 1 : need);
  for (std::size_t i = 0; i < pick.size(); ++i) pick[i] = i;
  do {
    std::vector<std::size_t> chosen;
    for (std::size_t i : pick) chosen.push_back(p.files[i]);
    if (with_newest) chosen.push_back(newest);
    if (!worth_trying(pi, suspects, chosen)) continue;
    if (tries_ == kMaxRebuildTries) return true;
    ++tries_;
    if (regular_ && !target_.arrange(p.set.cut_files, p.set.full_bytes)) return false;
    if (attempt(p, chosen, suspects, false)) {
      won_ = pi;
      won_files_ = chosen;
      won_suspects_ = suspects;
      return true;
    }
    failed_.push_back({chosen, pi, suspects});
  } while (next_choice(pick, from));
  return true;
}

bool RecoveryStitch::Rebuild::search() {
  std::size_t seen = 0;  // the usable recovery files whose choices were tried
  while (won_ < 0 && tries_ < kMaxRebuildTries) {
    if (seen == usable_.size()) gather(usable_.size() + 1);
    if (seen == usable_.size()) break;
    const std::size_t f = seen++;
    const int pi = plan_of(usable_[f].header.set);
    if (pi < 0) return false;
    Plan& p = plans_[static_cast<std::size_t>(pi)];
    p.files.push_back(f);
    if (p.unchecked.empty()) {
      if (!try_choices(pi, false, f)) return false;
      continue;
    }
    if (p.files.size() == need_of(p, false) && !try_choices(pi, false, f)) return false;
    if (won_ < 0 && !try_choices(pi, true, f)) return false;
  }
  for (std::size_t pi = 0; pi < plans_.size() && won_ < 0 && tries_ < kMaxRebuildTries; ++pi) {
    if (!plans_[pi].unchecked.empty() && !try_choices(static_cast<int>(pi), false, std::string::npos)) return false;
  }
  return true;
}

void RecoveryStitch::Rebuild::report_failure() const {
  if (tries_ > 0) {
    message(MSG_WARNING, {problem_});
    return;
  }
  // Too few recovery files for any plan: told for the one with the most.
  const Plan* most = &plans_.front();
  for (const Plan& p : plans_) {
    if (p.files.size() > most->files.size()) most = &p;
  }
  const std::vector<int>& lost = most->lost;
  message(MSG_WARNING,
          {"cut file", lost.size() == 1 ? " " : "s ", numbers_text(lost), " cannot be rebuilt: that needs ",
           std::to_string(lost.size()), " recovery files of the set, and ", std::to_string(most->files.size()),
           most->files.size() == 1 ? " was" : " were", " found usable."});
}

void RecoveryStitch::Rebuild::name_unfit_files() const {
  std::vector<bool> blamed(usable_.size());
  for (const Tried& t : failed_) {
    if (t.plan == won_ && t.suspects != won_suspects_) continue;
    for (std::size_t f : t.files) {
      if (std::find(won_files_.begin(), won_files_.end(), f) == won_files_.end()) blamed[f] = true;
    }
  }
  for (std::size_t f = 0; f < usable_.size(); ++f) {
    if (!blamed[f]) continue;
    message(MSG_WARNING, {"recovery file ", usable_[f].name, " does not fit the data of the set -- not used."});
  }
}

std::vector<int> RecoveryStitch::Rebuild::damaged_suspects(const std::vector<int>& suspects,
                                                           const std::vector<std::uint16_t>& as_read) const {
  std::vector<int> damaged;
  for (std::size_t s = 0; s < suspects.size(); ++s) {
    const std::size_t i = static_cast<std::size_t>(suspects[s] - 1);
    if (i < last_crcs_.size() && as_read[s] == last_crcs_[i]) continue;
    damaged.push_back(suspects[s]);
    message(MSG_WARNING, {"crc mismatch on file #", std::to_string(suspects[s]), "", "[ this is probably an error ]"});
  }
  return damaged;
}

bool RecoveryStitch::Rebuild::finish(bool discard) {
  const Plan& p = plans_[static_cast<std::size_t>(won_)];
  const RecoverySet& set = p.set;
  std::vector<int> suspects;
  if (won_suspects_) suspects = p.unchecked;
  // The suspects' data as they were read, before the rebuild replaces them.
  std::vector<std::uint16_t> as_read(suspects.size());
  for (std::size_t s = 0; s < suspects.size(); ++s) {
    if (!shard_crc(p.kept[static_cast<std::size_t>(suspects[s] - 1)], as_read[s])) {
      message(MSG_ERROR, {"can't read the data of cut file #", std::to_string(suspects[s]),
                          " again: ", std::strerror(errno)});
      return false;
    }
  }
  if (won_suspects_ && regular_ && !attempt(p, won_files_, true, true)) {
    message(MSG_WARNING, {problem_});
    return false;
  }
  name_unfit_files();
  if (regular_ && !target_.end_at(set.set_bytes)) return false;
  const std::vector<int> damaged = damaged_suspects(suspects, as_read);
  if (!regular_ && !discard) {
    message(MSG_WARNING, {"the set can be rebuilt, but not into ", target_.target_name(),
                          ", which is not a regular file: stitch it to a file with -t."});
    return false;
  }
  std::vector<int> rebuilt = p.lost;
  rebuilt.insert(rebuilt.end(), damaged.begin(), damaged.end());
  std::sort(rebuilt.begin(), rebuilt.end());
  for (int j : rebuilt) message(MSG_WARNING, {"cut file #", std::to_string(j), " rebuilt from the recovery files."});
  stitch_.rebuilt_ = static_cast<int>(rebuilt.size());
  stitch_.set_bytes_ = set.set_bytes;
  return true;
}

bool RecoveryStitch::rebuild(TargetLayout& target) {
  const int fd = target.fd();
  const std::string& target_name = target.target_name();
  // The cut files that could not be used, as far as the stitch looked.
  std::vector<int> noted_bad;
  for (int j = 1; j <= kMaxCutFiles; ++j) {
    if (members_[j - 1].noted && members_[j - 1].found == Found::kBad) noted_bad.push_back(j);
  }
  // Outside device and prompted mode the loop noted every cut file it
  // looked for: with none unusable and every block as the table has it,
  // the damage lies in the counts the headers record, and no rebuild
  // mends that.
  if (!plan_.disk_mode() && noted_bad.empty() && !blocks_damaged_) return false;

  struct stat target_st;
  const bool have_target = fstat(fd, &target_st) == 0;
  const bool regular = have_target && S_ISREG(target_st.st_mode) && (fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDWR;
  const bool discard = !regular && have_target && is_dev_null(target_st);
  if (!regular && plan_.disk_mode()) {
    message(MSG_WARNING, {"the cut files cannot be rebuilt into ", target_name,
                          ", which is not a regular file: the surviving data are not kept; stitch them to a file "
                          "with -t."});
    return false;
  }

  for (std::size_t c = 0; c < candidates_.size(); ++c) {
    const bool last = c + 1 == candidates_.size();
    if (c > 0) judge_blocks(c, false);
    const Stripes done = rebuild_by_stripe(target, regular, discard, last);
    if (done != Stripes::kLost || last) return done == Stripes::kWhole;
  }
  Rebuild search(*this, target, regular, directory_of(target_name));
  if (!search.first_file(noted_bad) || !search.search()) return false;
  if (!search.won()) {
    search.report_failure();
    return false;
  }
  return search.finish(discard);
}

// ---------------------------------------------------------------------------
// The block table: every block checked, and the rebuild by the stripe.

namespace {

// "1 MiB block at 5242880", "1 MiB blocks at 0 to 3145728", "100-byte
// block at 5242880": blocks `first` to `last` of a cut file of `bytes`
// data bytes, by their offsets in its data.
std::string blocks_text(std::int64_t bytes, std::int64_t first, std::int64_t last) {
  const std::int64_t length = block_length(bytes, first);
  std::string size = length == kBlockBytes ? "1 MiB" : std::to_string(length) + "-byte";
  if (first == last) return size + " block at " + std::to_string(first * kBlockBytes);
  return size + " blocks at " + std::to_string(first * kBlockBytes) + " to " + std::to_string(last * kBlockBytes);
}

// Names the damaged blocks `blocks` (in order) of `file` ("cut file #3"),
// of `bytes` data bytes, runs of them together.
void report_blocks(const std::string& file, std::int64_t bytes, const std::vector<std::int64_t>& blocks) {
  for (std::size_t i = 0; i < blocks.size();) {
    std::size_t end = i + 1;
    while (end < blocks.size() && blocks[end] == blocks[end - 1] + 1 && block_length(bytes, blocks[end]) == kBlockBytes) ++end;
    message(MSG_WARNING, {file, ": ", blocks_text(bytes, blocks[i], blocks[end - 1]), " damaged."});
    i = end;
  }
}

}  // namespace

bool RecoveryStitch::check_blocks(const CutFileSums& sums) {
  if (plan_.disk_mode()) return false;
  // Every table that a whole recovery file of the set holds: they agree
  // unless one is forged or of another chop, and each is tried in turn
  // when a rebuild with the one before fails.
  for (int r = 1; r <= kMaxRecoveryFiles; ++r) {
    const std::string name = recovery_name(r);
    const std::optional<RecoveryHeader> h = header_of_regular_file(name);
    if (!h || h->old_layout || !disagreement(h->set, h->name).empty()) continue;
    const int fd = open_fd(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    // The header read again with the table: the file may have changed.
    std::optional<RecoveryHeader> again = read_recovery_header(fd);
    std::optional<BlockTable> table;
    if (again && again->set == h->set && again->count == h->count) table = read_block_table(fd, *again);
    ::close(fd);
    if (!table) continue;
    const bool known = std::any_of(candidates_.begin(), candidates_.end(), [&](const auto& c) {
      return c.first == again->set && c.second == *table;
    });
    if (!known) candidates_.emplace_back(again->set, std::move(*table));
  }
  if (candidates_.empty()) return false;
  sums_ = &sums;
  return judge_blocks(0, true);
}

bool RecoveryStitch::judge_blocks(std::size_t candidate, bool report) {
  table_ = candidates_[candidate].second;
  table_set_ = candidates_[candidate].first;
  blocks_damaged_ = false;
  const int k = table_set_.cut_files;
  known_.assign(static_cast<std::size_t>(k), {});
  const BlockSum nothing = block_sum(nullptr, 0);
  for (int j = 1; j <= k; ++j) {
    const Member& m = members_[j - 1];
    const std::vector<BlockSum>* mine = sums_->of(j);
    if (!m.noted || m.found == Found::kBad || mine == nullptr) continue;
    std::vector<BlockState>& known = known_[static_cast<std::size_t>(j - 1)];
    known.assign(static_cast<std::size_t>(table_->blocks), BlockState::kGood);
    std::vector<std::int64_t> damaged;
    for (std::int64_t b = 0; b < table_->blocks; ++b) {
      const BlockSum& sum = b < static_cast<std::int64_t>(mine->size()) ? (*mine)[static_cast<std::size_t>(b)] : nothing;
      if (sum == table_->cut_file(j)[b]) continue;
      known[static_cast<std::size_t>(b)] = BlockState::kBad;
      damaged.push_back(b);
    }
    if (report) report_blocks("cut file #" + std::to_string(j), table_set_.cut_file_bytes(j), damaged);
    blocks_damaged_ = blocks_damaged_ || !damaged.empty();
  }
  return blocks_damaged_;
}

std::vector<std::pair<int, ShardSource>> RecoveryStitch::stripe_recovery_files(std::vector<std::string>& names,
                                                                               std::vector<std::string>& unused) {
  // Every recovery file beside the set whose header is whole and records
  // this set; its blocks are judged by the table as they are read.
  std::vector<std::pair<int, ShardSource>> recovery;
  std::vector<std::pair<int, std::uint16_t>> crcs;  // the number and data CRC of each taken
  for (int r = 1; r <= kMaxRecoveryFiles; ++r) {
    const std::string name = recovery_name(r);
    struct stat st;
    if (::stat(name.c_str(), &st) != 0) continue;
    const int fd = open_recovery_file(name);
    if (fd < 0) continue;
    open_fds_.push_back(fd);
    std::string why;
    const std::optional<RecoveryHeader> h = S_ISREG(st.st_mode) ? read_recovery_header(fd, &why) : std::nullopt;
    if (!h) {
      unused.push_back("recovery file " + name + " is damaged: " + (S_ISREG(st.st_mode) ? why : "it is not a regular file") +
                       " -- not used.");
      continue;
    }
    const std::string unfit = disagreement(h->set, h->name);
    if (!unfit.empty() || h->set != table_set_ || h->count != table_->recovery_files) {
      unused.push_back("recovery file " + name + " does not fit the cut files read: " +
                       (unfit.empty() ? std::string("it belongs to another chop of the set") : unfit) + " -- not used.");
      continue;
    }
    // Another file with the same number and data CRC holds the same
    // parity; one that differs may be the true one, and stays a choice.
    const bool copy = std::any_of(crcs.begin(), crcs.end(), [&](const auto& c) {
      return c.first == h->index && c.second == h->crc;
    });
    if (copy) {
      unused.push_back("recovery file " + name + " repeats another one -- not used.");
      continue;
    }
    crcs.emplace_back(h->index, h->crc);
    // A file cut short gives what it holds; its blocks past that are
    // judged as the rest, by the table.
    const std::int64_t held = std::clamp<std::int64_t>(static_cast<std::int64_t>(st.st_size) - static_cast<std::int64_t>(kHeaderBytes), 0, h->size);
    recovery.emplace_back(h->index, ShardSource{fd, static_cast<std::int64_t>(kHeaderBytes), nullptr, held});
    names.push_back(name);
  }
  return recovery;
}

void RecoveryStitch::report_lost_stripes(const std::vector<StripeResult::Lost>& lost, int files) const {
  // Whole cut files lost in every stripe are told as before: by the
  // recovery files they need.
  const bool whole = static_cast<std::int64_t>(lost.size()) == table_->blocks &&
                     std::all_of(lost.begin(), lost.end(), [&](const StripeResult::Lost& l) {
                       return l.cut_files == lost.front().cut_files && l.usable == lost.front().usable;
                     });
  if (whole) {
    const std::vector<int>& c = lost.front().cut_files;
    const int usable = std::min(lost.front().usable, files);
    message(MSG_WARNING, {"cut file", c.size() == 1 ? " " : "s ", numbers_text(c), " cannot be rebuilt: that needs ",
                          std::to_string(c.size()), " recovery files of the set, and ", std::to_string(usable),
                          usable == 1 ? " was" : " were", " found usable."});
    return;
  }
  for (const StripeResult::Lost& l : lost) {
    const std::int64_t bytes = block_length(table_set_.shard_bytes(), l.block);
    message(MSG_WARNING, {"the ", bytes == kBlockBytes ? "1 MiB" : std::to_string(bytes) + "-byte", " blocks at ",
                          std::to_string(l.block * kBlockBytes), " of cut file", l.cut_files.size() == 1 ? " " : "s ",
                          numbers_text(l.cut_files), " cannot be rebuilt: that needs ",
                          std::to_string(l.cut_files.size()), " good recovery blocks there, and ",
                          std::to_string(l.usable), l.usable == 1 ? " was" : " were", " found."});
  }
}

bool RecoveryStitch::stripe_crcs_agree(const StripeResult& result) const {
  const RecoverySet& set = table_set_;
  std::uint16_t init;
  CRC_Init(init);
  std::optional<std::uint16_t> running = init;  // through the cut file before, when known
  for (int j = 1; j <= set.cut_files; ++j) {
    const Member& m = members_[j - 1];
    const std::optional<std::uint16_t>& own = result.crc_from_zero[static_cast<std::size_t>(j - 1)];
    std::optional<std::uint16_t> through;
    if (running && own) through = crc_continue(*running, *own, set.cut_file_bytes(j));
    if (m.noted && m.found == Found::kWhole) {
      // Its header's CRC held from a known start: its data must give it.
      if (through && *through != m.crc) return false;
      running = m.crc;
    } else if (m.noted && m.found == Found::kUnchecked) {
      // Its CRC line may be what is damaged: its data tell, when seen.
      running = through ? through : std::optional<std::uint16_t>(m.crc);
    } else {
      running = through;
    }
  }
  return !running || *running == set.set_crc;
}

StripeCutFile RecoveryStitch::stripe_source(int index, TargetLayout& target, bool regular) {
  StripeCutFile c;
  const Member& m = members_[index - 1];
  const std::int64_t bytes = table_set_.cut_file_bytes(index);
  const bool usable = m.noted && m.found != Found::kBad;
  if (usable && regular) {
    c.source = {target.fd(), TargetLayout::offset_in_set(index, table_set_.full_bytes), nullptr, bytes};
    // Every block as the table has it: its data stay as the stitch read
    // them, whose CRC it took then.
    const auto& known = known_[static_cast<std::size_t>(index - 1)];
    if (!known.empty() && std::all_of(known.begin(), known.end(), [](BlockState s) { return s == BlockState::kGood; })) {
      c.crc = m.data_crc;
    }
    c.known = known_[static_cast<std::size_t>(index - 1)];
    return c;
  }
  // A cut file that could not be used may still hold good blocks: read
  // from the file itself, each block judged by the table.
  const std::string name = cutfile_name(plan_, index);
  const int fd = open_fd(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return c;
  open_fds_.push_back(fd);
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(kHeaderBytes)) return c;
  const std::int64_t held = static_cast<std::int64_t>(st.st_size) - static_cast<std::int64_t>(kHeaderBytes);
  c.source = {fd, static_cast<std::int64_t>(kHeaderBytes), nullptr, std::min(held, bytes)};
  if (usable) c.known = known_[static_cast<std::size_t>(index - 1)];
  c.copy = !usable;
  return c;
}

RecoveryStitch::Stripes RecoveryStitch::rebuild_by_stripe(TargetLayout& target, bool regular, bool discard, bool last) {
  const RecoverySet& set = table_set_;
  const int k = set.cut_files;
  if (regular && !target.arrange(k, set.full_bytes)) return Stripes::kFailed;
  std::vector<StripeCutFile> cut_files;
  std::vector<ShardTarget> targets(static_cast<std::size_t>(k));
  for (int j = 1; j <= k; ++j) {
    cut_files.push_back(stripe_source(j, target, regular));
    if (regular) targets[static_cast<std::size_t>(j - 1)] = {target.fd(), TargetLayout::offset_in_set(j, set.full_bytes)};
  }
  // Recovery files that cannot be used are named when the rebuild needed
  // them: stale ones of an earlier chop may lie beside a set.
  std::vector<std::string> names, unused;
  const std::vector<std::pair<int, ShardSource>> recovery = stripe_recovery_files(names, unused);
  const StripeResult result = rebuild_stripes(set, *table_, cut_files, recovery, targets);
  if (!result.problem.empty()) {
    message(MSG_WARNING, {"the recovery files cannot rebuild the set: ", result.problem, "."});
    return Stripes::kFailed;
  }
  // A table that fails may be a forged one: another is tried then, and
  // only the last one's failure is told.
  if (!result.lost.empty() && !last) return Stripes::kLost;
  // The damaged blocks of the cut files that could not be used, and those
  // found since the check; then those of the recovery files.
  for (int j = 1; j <= k; ++j) {
    std::vector<std::int64_t> found;
    for (std::int64_t b : result.damaged[static_cast<std::size_t>(j - 1)]) {
      const auto& known = known_[static_cast<std::size_t>(j - 1)];
      if (known.empty() || known[static_cast<std::size_t>(b)] != BlockState::kBad) found.push_back(b);
    }
    std::sort(found.begin(), found.end());
    report_blocks("cut file #" + std::to_string(j), set.cut_file_bytes(j), found);
  }
  for (std::size_t r = 0; r < recovery.size(); ++r) {
    std::vector<std::int64_t> found = result.recovery_damaged[r];
    std::sort(found.begin(), found.end());
    report_blocks("recovery file " + names[r], set.shard_bytes(), found);
    if (result.recovery_unfit[r]) {
      message(MSG_WARNING, {"recovery file ", names[r], " does not fit the data of the set -- not used."});
    }
  }
  if (!result.lost.empty()) {
    for (const std::string& text : unused) message(MSG_WARNING, {text});
    report_lost_stripes(result.lost, static_cast<int>(recovery.size()));
    return Stripes::kLost;
  }
  // The CRC-16s stay a check of their own: where the rebuild saw every
  // byte of a cut file, the running CRC must come out as the headers and
  // the set record (a table may be forged together with its file).
  if (!stripe_crcs_agree(result)) {
    if (!last) return Stripes::kLost;
    message(MSG_WARNING, {"the rebuilt data do not match the CRCs the set records."});
    return Stripes::kLost;
  }
  if (regular && !target.end_at(set.set_bytes)) return Stripes::kFailed;
  if (!regular && !discard) {
    message(MSG_WARNING, {"the set can be rebuilt, but not into ", target.target_name(),
                          ", which is not a regular file: stitch it to a file with -t."});
    return Stripes::kFailed;
  }
  int rebuilt = 0;
  for (int j = 1; j <= k; ++j) {
    const StripeCutFile& c = cut_files[static_cast<std::size_t>(j - 1)];
    const bool lost = c.source.fd < 0;
    if (!lost && !c.copy && result.damaged[static_cast<std::size_t>(j - 1)].empty()) continue;
    message(MSG_WARNING, {"cut file #", std::to_string(j), " rebuilt from the recovery files."});
    ++rebuilt;
  }
  rebuilt_ = rebuilt;
  set_bytes_ = set.set_bytes;
  return Stripes::kWhole;
}
