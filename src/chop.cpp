// The chop engine: one input stream into a numbered set of cut files. It
// runs in stages: the checks on its names and its input; then one of two
// roads for the data, a regular file of known length through the data path
// (MappedChop) and anything else read block by block (ReadChop), both
// writing their cut files through CutFileWriter; then the end of the set
// (the recovery files, the removal of what is left of the set it replaced,
// the summary).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "chop.h"
#include "chop_guard.h"
#include "chopnames.h"
#include "crc.h"
#include "cutfile_writer.h"
#include "datapath.h"
#include "header.h"
#include "message.h"
#include "naming.h"
#include "options.h"  // kMaxBlocks, the largest size a chop can be given
#include "plan.h"
#include "progress.h"
#include "recovery_chop.h"
#include "stream.h"

namespace {

// Ends a chop that stopped before the end of its input. The cut file being
// written keeps its fresh header, which no stitch takes for whole, and in
// device and prompted mode it is flushed to the disk still in the drive; a
// set that ends before its last cut file records the placeholder count, so
// the cut files after it are missing to a stitch. `left` is the number of
// cut files of the set left in place. Returns -1.
int stop_short(CutFileWriter& out, int left) {
  out.stop();
  if (left == 1) {
    message(MSG_ERROR, {"the set is incomplete: cut file #1 holds only part of the input."});
  } else if (left > 1) {
    message(MSG_ERROR, {"the set is incomplete: cut files #1 to #", dorva_itos(left), " hold only part of the input."});
  }
  return -1;
}

// Refuses an input that needs more than 99 cut files. Of an input of
// `bytes` (-1 when its length is not known) it names the smallest size that
// fits it in 99, or says that no size does.
void refuse_too_many(off_t bytes) {
  message(MSG_ERROR, {"the input needs more than 99 cut files; choose a larger size with -c."});
  if (bytes < 0) return;
  // n bytes make n / limit + 1 cut files (a full last one is followed by
  // one without data), which is 99 or fewer when limit > n / 99.
  const std::int64_t limit = static_cast<std::int64_t>(bytes) / kMaxCutFiles + 1;
  const std::int64_t blocks = (limit + 1023) / 1024 + 1;
  if (blocks > kMaxBlocks) {
    const std::int64_t most = std::int64_t{kMaxCutFiles} * (kMaxBlocks - 1) * 1024 - 1;
    message(MSG_ERROR, {"no size can: 99 cut files of the largest, -c", std::to_string(kMaxBlocks), "K, hold at most ",
                        std::to_string(most), " bytes."});
    return;
  }
  std::string text = "-c" + std::to_string(blocks) + "K is the smallest size that fits it in 99 cut files";
  const std::int64_t whole_m = (blocks + 1023) / 1024;
  if (blocks > 1024 && whole_m * 1024 <= kMaxBlocks) text += "; in whole M, -c" + std::to_string(whole_m) + "M";
  message(MSG_ERROR, {text, "."});
}

// What makes the names of a chop unusable, reported at level 4 before
// anything is created: a stored name that a header line cannot carry, and
// a -S stem whose cut-file names the name check of a stitch refuses.
bool names_are_usable(const RunPlan& plan) {
  const std::string_view stored = plan.stored_name;
  if (stored.size() > kMaxStoredName) {
    message(MSG_ERROR, {"the name to store in the header is longer than 960 bytes; give a shorter one with -t."});
    return false;
  }
  if (stored.find('\n') != std::string_view::npos) {
    message(MSG_ERROR, {"the name to store in the header holds a newline; give another with -t."});
    return false;
  }
  if (stored.empty()) {
    message(MSG_ERROR, {"the name to store in the header is empty; give one with -t."});
    return false;
  }
  if (plan.stem_given && !plan.device) {
    if (!std::all_of(plan.stem.begin(), plan.stem.end(), is_letter)) {
      message(MSG_ERROR, {"the stem ", plan.stem, " given with -S holds a character that is not a letter; ",
                          "its cut files could not be stitched."});
      return false;
    }
  }
  return true;
}

// The summary of a chop that ran to its end, at verbose level. A recovery
// file holds at most the data bytes of a full cut file.
void report_chopped(const RunPlan& plan, int count, std::int64_t done, bool recovery) {
  const int files = plan.recovery_files;
  char summary[240];
  int len = std::snprintf(summary, sizeof summary, " into %d cut file%s, %lld bytes in all (%lld bytes of data)", count,
                          count == 1 ? "" : "s",
                          static_cast<long long>(count) * static_cast<long long>(kHeaderBytes) + done,
                          static_cast<long long>(done));
  if (recovery && len > 0 && static_cast<size_t>(len) < sizeof summary) {
    len += std::snprintf(summary + len, sizeof summary - static_cast<size_t>(len), ", and %d recovery file%s of %lld bytes",
                         files, files == 1 ? "" : "s",
                         static_cast<long long>(kHeaderBytes) + std::min<long long>(plan.full_bytes, done));
  }
  if (len > 0 && static_cast<size_t>(len) + 1 < sizeof summary) std::strcat(summary, ".");
  message(MSG_VERBOSE, {"chopped ", plan.name, summary});
}

// The count patch: cut files 1 to `count` - 1 of the set of `plan`, each
// written with the placeholder count, learn the count. False after a
// level-4 message.
bool patch_counts(const RunPlan& plan, int count) {
  for (int index = 1; index < count; ++index) {
    message(MSG_VERBOSE, {"rewriting header for file #", dorva_itos(index)});
    CutFileOpen opened = dorva_open_file(plan, index, "r+b");
    if (opened.not_regular) {
      refuse_not_regular(opened.name);
      return false;
    }
    if (!opened.stream.is_open()) {
      message(MSG_ERROR, {"can't reopen file #", dorva_itos(index)});
      message_reason(MSG_ERROR, opened.name, opened.error);
      return false;
    }
    if (!write_count_patch(opened.stream, index, count) || !opened.stream.close()) {
      int err = errno;
      message(MSG_ERROR, {"can't write header for file ", dorva_itos(index)});
      message_reason(MSG_ERROR, opened.name, err);
      return false;
    }
  }
  return true;
}

// The running CRC of a chop, kept on the thread that sees the data: the
// value at the end of each cut file's data is what that cut file's header
// records.
class RunningCrc final : public DataConsumer {
 public:
  RunningCrc() { CRC_Init(crc_); }
  void consume(int cut_file, std::int64_t, const byte* data, std::size_t len) override {
    CRC_ProcessBlock(crc_, data, static_cast<std::ptrdiff_t>(len));
    at_end_[static_cast<std::size_t>(cut_file)] = crc_;
  }
  // Read only once the data of `cut_file` is written.
  std::uint16_t at_end(int cut_file) const { return at_end_[static_cast<std::size_t>(cut_file)]; }

 private:
  std::uint16_t crc_;
  std::array<std::uint16_t, kMaxCutFiles + 1> at_end_{};
};

// Ends the progress line on every road out of a stage that began it.
struct ProgressEnd {
  ~ProgressEnd() { progress_end(); }
};

// What the chop knows of its input before it reads any of it.
struct Input {
  bool described = false;  // fstat told what it is
  struct stat st {};
  off_t bytes = -1;        // what is left to read, when the input's size tells it
  off_t at = 0;            // where that starts
  int cut_files = 0;       // the cut files that needs; 0 when not known

  const struct stat* stat_or_null() const { return described ? &st : nullptr; }
};

// The input `fp` as far as it can be told without reading it. The size of
// a regular file tells how many cut files it needs: false after a level-4
// message when that is more than 99.
bool describe_input(const Stream& fp, const RunPlan& plan, Input& input) {
  input.described = fstat(fp.fd(), &input.st) == 0;
  if (!input.described || !S_ISREG(input.st.st_mode)) return true;
  const off_t at = lseek(fp.fd(), 0, SEEK_CUR);
  if (at < 0) return true;
  const off_t rest = input.st.st_size > at ? input.st.st_size - at : 0;
  input.bytes = rest;
  input.at = at;
  const off_t needed = rest / plan.full_bytes + 1;
  input.cut_files = static_cast<int>(std::min<off_t>(needed, kMaxCutFiles + 1));
  if (needed > kMaxCutFiles) {
    refuse_too_many(rest);
    return false;
  }
  return true;
}

// What both roads of a chop work with, for the whole of it.
struct Chop {
  Stream& fp;
  const RunPlan& plan;
  const Input& input;
  ChopNames& names;
  const InputWatch& watch;
  RecoveryChop* recovery;  // null when the plan has no recovery files

  // The input as the reason line of a read error names it.
  std::string_view input_name() const {
    return fp.fd() == STDIN_FILENO ? std::string_view("standard input") : std::string_view(plan.name);
  }

  // Reports at level 4 that reading the input failed for `error`.
  void report_read_error(int error) const {
    message(MSG_ERROR, {"error reading ", plan.name, "; aborting chop."});
    message_reason(MSG_ERROR, input_name(), error);
  }

  // The end of a chop whose `count` cut files, of `done` data bytes and
  // final running CRC `crc`, are all finished: the recovery files, the
  // removal of what is left of the set it replaced, and the summary.
  // Returns what dorva_chop returns.
  int finish_set(int count, std::int64_t done, std::uint16_t crc) const {
    if (recovery != nullptr && !recovery->finish(count, done, crc)) return -1;
    names.remove_replaced(count, recovery != nullptr ? plan.recovery_files : 0);
    report_chopped(plan, count, done, recovery != nullptr);
    return 0;
  }
};

// The chop of a regular file whose count of cut files is known before the
// first is created: `n` cut files of the plan's full_bytes each, the last
// holding the rest (which may be nothing). The data goes through the data
// path. Outside device and prompted mode several cut files are written at
// once: each is opened ahead of its turn, its messages kept for that turn,
// so that the messages, the files left and the status are those of one cut
// file after another; the cut files opened ahead of one that fails, and
// made by this run, are removed again. Every header records the count when
// it is written again (in device and prompted mode only the last, as
// there), so there is no count patch. A cut file is finished only when the
// watch finds the input unchanged after its copy.
class MappedChop {
 public:
  explicit MappedChop(const Chop& chop)
      : chop_(chop),
        plan_(chop.plan),
        total_(chop.input.bytes),
        n_(chop.input.cut_files),
        writers_(plan_.disk_mode() ? 1 : std::min(DataPath::writers_for_this_machine(), n_)),
        slots_(static_cast<std::size_t>(n_) + 1) {}

  // Starts the data path's threads: false, having done nothing, when there
  // are none to be had (the input is read instead).
  bool start() {
    // The parity is coded from the input while the cut files are written;
    // the coding's buffers then take the room of some of the windows.
    DataPath::Shape shape;
    if (chop_.recovery != nullptr &&
        chop_.recovery->code_ahead(chop_.fp.fd(), chop_.input.at, n_, total_, chop_.watch)) {
      shape.windows_per_writer = 3;
    }
    try {
      path_.emplace(crc_, writers_, shape);
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  // After start(): returns what dorva_chop returns.
  int run();

 private:
  // A cut file opened ahead: what it reported meanwhile.
  struct Slot {
    CutFileWriter out;
    std::string said;
  };

  Slot& slot(int k) { return slots_[static_cast<std::size_t>(k)]; }
  // The data bytes of cut file `k`.
  int32 data_bytes_of(int k) const {
    return k < n_ ? plan_.full_bytes
                  : static_cast<int32>(total_ - static_cast<std::int64_t>(n_ - 1) * plan_.full_bytes);
  }
  void open_cut_file(int k, bool ahead);
  bool copied(int k);
  bool finish_cut_file(int k);
  int give_up(int k, int left);

  const Chop& chop_;
  const RunPlan& plan_;
  const std::int64_t total_;
  const int n_;
  const int writers_;
  std::vector<Slot> slots_;
  int opened_ = 0;  // the cut files opened so far
  bool stop_opening_ = false;
  std::uint16_t running_ = 0;  // the running CRC at the end of the last cut file finished
  std::int64_t before_ = 0;    // data bytes of the cut files finished
  RunningCrc crc_;
  std::optional<DataPath> path_;  // last, so that its threads stop first
};

int MappedChop::run() {
  CRC_Init(running_);
  progress_begin("chopping", total_);
  ProgressEnd progress_end_on_return;
  for (int k = 1; k <= n_; ++k) {
    while (!stop_opening_ && opened_ < std::min(n_, k + writers_ - 1)) {
      ++opened_;
      open_cut_file(opened_, opened_ > k);
    }
    message_replay(slot(k).said);
    if (slot(k).out.open_failed()) return give_up(k, slot(k).out.report_failure());
    if (!copied(k)) return give_up(k, k);
    // The CRC and the copy are both done with the bytes of this cut file,
    // which they read from the mapping at different times: had another
    // program changed the input since the chop began, they may have seen
    // different bytes, or the writers zeros for bytes it cut off. Judged
    // for every cut file before its header is finished, so that every
    // finished header vouches for its own data.
    if (!chop_.watch.unchanged(chop_.input_name())) return give_up(k, k);
    if (!finish_cut_file(k)) return give_up(k, k);
  }
  // Standard input that is a regular file is left where reading it would
  // have left it.
  (void)lseek(chop_.fp.fd(), chop_.input.at + static_cast<off_t>(total_), SEEK_SET);
  path_.reset();  // its threads and windows are not needed for the recovery files
  return chop_.finish_set(n_, total_, running_);
}

// Opens cut file `k` and queues its data; when it is not yet its turn
// (`ahead`), its messages wait for then. A cut file that cannot be opened
// stops the opening of more.
void MappedChop::open_cut_file(int k, bool ahead) {
  Slot& s = slot(k);
  if (ahead) message_capture = &s.said;
  // The room for the whole cut file is taken before its data is written,
  // one cut file after another, so that a full disk stops the chop at the
  // cut file where one writer would have stopped.
  const off_t length = static_cast<off_t>(kHeaderBytes) + data_bytes_of(k);
  if (s.out.open(plan_, k, length, /*reserve=*/true, chop_.names)) {
    path_->copy(k, chop_.fp.fd(), chop_.input.at + static_cast<off_t>(k - 1) * plan_.full_bytes, data_bytes_of(k),
                s.out.fd(), static_cast<off_t>(kHeaderBytes));
  } else {
    stop_opening_ = true;
  }
  message_capture = nullptr;
}

// Waits for the copy of cut file `k`, keeping the progress line up to date
// meanwhile. False after a level-4 message when it failed.
bool MappedChop::copied(int k) {
  CopyOutcome copy;
  for (;;) {
    std::optional<CopyOutcome> r = path_->wait_for(k, std::chrono::milliseconds(50));
    if (r) {
      copy = *r;
      break;
    }
    progress_update(before_ + path_->written(), k);
  }
  if (copy.status == CopyOutcome::Status::kReadFailed) {
    chop_.report_read_error(copy.error);
    return false;
  }
  if (copy.status != CopyOutcome::Status::kDone) {
    slot(k).out.report_write_error(copy.error);
    return false;
  }
  return true;
}

// Gives cut file `k`, copied, its header; false after a level-4 message.
bool MappedChop::finish_cut_file(int k) {
  const int32 data_bytes = data_bytes_of(k);
  if (data_bytes > 0) running_ = crc_.at_end(k);
  before_ += data_bytes;
  progress_update(before_, k);
  if (data_bytes >= plan_.data_limit) message(MSG_VERBOSE, {"file size: ", dorva_itos(data_bytes / 1024)});
  const int count = plan_.disk_mode() && k < n_ ? kPlaceholderCount : n_;
  return slot(k).out.finish(count, data_bytes, running_);
}

// Stops the writers, and leaves the files as one cut file after another
// would have: the cut files opened ahead of cut file `k` and made by this
// run go again. `left` is the number of cut files of the set left in
// place. Returns -1.
int MappedChop::give_up(int k, int left) {
  path_->cancel();
  for (int j = k + 1; j <= opened_; ++j) slot(j).out.withdraw();
  return stop_short(slot(k).out, left);
}

// A pipe holds 64 KiB unless asked for more: each read then takes what the
// writer managed to put in it since the last, some 40 KiB, and the two
// processes wake each other for every piece. A pipe of a block's size lets
// the writer run ahead by a whole block. Where the system refuses (a limit
// below it), the pipe stays as it is.
void widen_pipe(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  (void)fcntl(fd, F_SETPIPE_SZ, static_cast<int>(kTransferBytes));
}

// The chop of any other input, to its end: this thread reads, and a
// write-behind thread takes the CRC of each block and writes it meanwhile.
// The names that a regular input's length asks for were checked before;
// for an input of unknown length each cut-file name is checked for being
// the input just before it is written. The earlier cut files learn the
// count at the end (the count patch), but in device and prompted mode,
// where their disks are gone by then, only the last records it.
class ReadChop {
 public:
  explicit ReadChop(const Chop& chop) : chop_(chop), plan_(chop.plan), behind_(checked_) {
    CRC_Init(crc_);
    widen_pipe(chop.fp.fd());
  }

  // Returns what dorva_chop returns.
  int run();

 private:
  bool open_next();
  bool read_block();
  bool end_cut_file(bool last);
  bool blocks_written();
  // Ends the chop short, with `left` cut files of the set in place: false.
  bool fail(int left) {
    (void)stop_short(out_, left);
    return false;
  }

  const Chop& chop_;
  const RunPlan& plan_;
  RunningCrc checked_;
  std::uint16_t crc_;        // the running CRC at the end of the data of the cut file being written
  int count_ = 0;            // the cut files opened so far
  CutFileWriter out_;        // the one being written
  int32 data_bytes_ = 0;     // the data bytes given to it so far
  std::int64_t done_ = 0;    // the data bytes read so far
  WriteBehind behind_;       // after out_, so that its thread stops first
};

int ReadChop::run() {
  progress_begin("chopping", chop_.input.bytes);
  ProgressEnd progress_end_on_return;
  while (!chop_.fp.eof()) {
    if (!out_.is_open() && !open_next()) return -1;
    if (!read_block()) return -1;
    // A cut file is complete when its data reach the limit: with -c1, whose
    // limit is 0, after its one read. When the read that completed it also
    // met the end of the input (possible only with -c1), it is the last one
    // and records the count, so that every set ends with a cut file whose
    // count is its index.
    if (data_bytes_ >= plan_.data_limit && !end_cut_file(chop_.fp.eof())) return -1;
  }
  if (out_.is_open() && !end_cut_file(true)) return -1;
  if (!plan_.disk_mode() && !patch_counts(plan_, count_)) return -1;
  return chop_.finish_set(count_, done_, crc_);
}

// Opens the next cut file; false after its failure was reported.
bool ReadChop::open_next() {
  ++count_;
  if (chop_.input.described && chop_.input.bytes < 0) {
    std::string name = cutfile_name(plan_, count_);
    if (same_file(name, chop_.input.st)) {
      refuse_overwrite(name);
      return fail(count_ - 1);
    }
  }
  data_bytes_ = 0;
  const off_t most = static_cast<off_t>(kHeaderBytes) + plan_.full_bytes;
  if (!out_.open(plan_, count_, most, /*reserve=*/false, chop_.names)) return fail(out_.report_failure());
  // Every cut file but the last is full: its room is taken as the file
  // road takes it, but where the disk has less, a last cut file that fits
  // is still written.
  out_.reserve_if_room(most);
  return true;
}

// Reads the next block of the cut file being written, and hands it to the
// recovery coder and the writer. False when the chop ends short.
bool ReadChop::read_block() {
  // A block that could not be written ends the chop before more is read.
  if (behind_.failed()) {
    (void)blocks_written();
    return fail(count_);
  }
  // Never read past what a full cut file holds.
  const size_t want = std::min(kTransferBytes, static_cast<size_t>(plan_.full_bytes - data_bytes_));
  byte* block = behind_.buffer();
  RecoveryChop* recovery = chop_.recovery;
  if (recovery != nullptr) recovery->wait();  // the buffer is coded before it is read into again
  const size_t nbytes = chop_.fp.read(block, want);
  const int read_error = errno;
  if (recovery != nullptr && !recovery->add(block, nbytes)) {
    (void)behind_.drain();  // the blocks handed over are written before the cut file is closed
    return fail(count_);
  }
  behind_.write(block, nbytes, count_, data_bytes_, out_.fd());
  data_bytes_ += static_cast<int32>(nbytes);
  done_ += static_cast<std::int64_t>(nbytes);
  // A read error ends the chop wherever it comes, also after part of a
  // request was delivered (kept, for salvage): the set lacks the rest.
  if (chop_.fp.error()) {
    if (blocks_written()) chop_.report_read_error(read_error);
    return fail(count_);
  }
  progress_update(done_, count_);
  return true;
}

// Finishes the cut file being written, which recorded the count when it is
// the `last`. False when the chop ends short.
bool ReadChop::end_cut_file(bool last) {
  if (!blocks_written() || !chop_.watch.unchanged(chop_.input_name())) return fail(count_);
  // The size of a cut file that ends at the end of the input is told only
  // when it is full.
  if (data_bytes_ >= plan_.data_limit) message(MSG_VERBOSE, {"file size: ", dorva_itos(data_bytes_ / 1024)});
  // Any more input, even none before a header-only last cut file, would
  // need cut file 100: cut file 99 is left unfinished.
  if (!last && count_ == kMaxCutFiles) {
    refuse_too_many(-1);
    return fail(count_);
  }
  if (!out_.finish(last ? count_ : kPlaceholderCount, data_bytes_, crc_)) return fail(count_);
  return true;
}

// Waits for the blocks of the cut file being written to be written; false
// after a level-4 message when one could not be.
bool ReadChop::blocks_written() {
  const CopyOutcome w = behind_.drain();
  if (w.status != CopyOutcome::Status::kDone) {
    out_.report_write_error(w.error);
    return false;
  }
  if (data_bytes_ > 0) crc_ = checked_.at_end(count_);
  return true;
}

}  // namespace

int dorva_chop(Stream& fp, const RunPlan& plan) {
  message(MSG_DEBUG, {"dorva_chop(", plan.name, ") called."});
  if (!names_are_usable(plan)) return -1;

  // Outside device and prompted mode (where no file may stay open on a disk
  // that leaves the drive) the set is locked against another chop for the
  // whole run, before any of its names is looked at.
  SetLock lock;
  if (!plan.disk_mode() && !lock.take(cutfile_name(plan, 1))) return -1;

  // Work out, before anything is created, whether the set would need more
  // than 99 cut files, and check the names it will write; for inputs of
  // unknown length every cut-file name is checked again just before it is
  // written.
  Input input;
  if (!describe_input(fp, plan, input)) return -1;
  // A regular input that changes before the chop has read all of it fails
  // the chop.
  const InputWatch watch(fp.fd(), input.stat_or_null());
  ChopNames names(plan, input.stat_or_null());
  if (!names.check(input.cut_files)) return -1;

  // The recovery files, written after the last cut file.
  std::optional<RecoveryChop> recovery;
  if (plan.recovery_files > 0) {
    recovery.emplace(plan);
    if (!recovery->begin(input.stat_or_null())) return -1;
  }
  const Chop chop{fp, plan, input, names, watch, recovery ? &*recovery : nullptr};

  // A regular file that tells its length goes through the data path; one
  // whose length is 0 may still hold data (as files under /proc do), and is
  // read to its end like any other input. In device and prompted mode the
  // recovery files are coded from the data as it goes by, which the read
  // path does.
  if (input.bytes > 0 && !(recovery && plan.disk_mode()) && DataPath::can_map(fp.fd(), input.at)) {
    MappedChop mapped(chop);
    if (mapped.start()) return mapped.run();
  }
  return ReadChop(chop).run();
}
