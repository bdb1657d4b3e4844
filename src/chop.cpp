// The chop engine: one input stream into a numbered set of cut files.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "chop.h"
#include "chop_guard.h"
#include "chopnames.h"
#include "crc.h"
#include "datapath.h"
#include "header.h"
#include "message.h"
#include "naming.h"
#include "plan.h"
#include "progress.h"
#include "recovery_chop.h"
#include "stream.h"

namespace {

// The cut file being written.
struct CutFileOut {
  Stream stream;
  std::string name;      // the name it was opened by
  bool created = false;  // nothing of that name existed before
};

// The size a fresh header records while its cut file is being written: that
// of a full cut file, header included (K x 1024; 2048 with -c1). It is
// always more than the cut file can hold, so a cut file that keeps its fresh
// header is reported short by every stitch, never taken for whole.
int32 fresh_size(const RunPlan& plan) { return plan.full_bytes + static_cast<int32>(kHeaderBytes); }

// Writes the fresh header of cut file `count` at the stream's position:
// the placeholder count, fresh_size() and CRC 0. write_header's result.
int write_fresh_header(Stream& out, int count, const RunPlan& plan) {
  return write_header(out, count, kPlaceholderCount, fresh_size(plan), 0, plan);
}

// Puts the fresh header back at the start of `out`, the cut file `name`, so
// that a cut file whose data may not have reached the medium is not taken
// for whole.
void mark_unfinished(Stream& out, const std::string& name, int count, const RunPlan& plan) {
  if (out.is_open() && out.seek(0) && write_fresh_header(out, count, plan) == 1) return;
  int err = errno;
  message(MSG_ERROR, {"can't mark cut file #", dorva_itos(count), " unfinished; it may pass for whole."});
  message_reason(MSG_ERROR, name, err);
}

// In device and prompted mode the disk may leave the drive at the next
// prompt or after the run: the cut file, and the directory entry of a new
// one, are flushed to the medium first.
bool flush_to_medium(CutFileOut& out) {
  return out.stream.sync() && (!out.created || sync_directory_of(out.name.c_str()));
}

// Gives the open cut file `count` its length and its header with the real
// size and CRC (recording `total` as the count), flushes it in device and
// prompted mode, and closes it. Returns false after a level-4 message,
// having left the cut file with its fresh header (placeholder count and
// size, CRC 0).
bool finish_cut_file(CutFileOut& out, int count, int total, int32 cursize, std::uint16_t crc,
                     const RunPlan& plan) {
  // A cut file written over in place may be longer than its new bytes.
  if (!out.stream.truncate(static_cast<off_t>(kHeaderBytes) + cursize)) {
    int err = errno;
    message(MSG_ERROR, {"error writing chopfile #", dorva_itos(count)});
    message_reason(MSG_ERROR, out.name, err);
    return false;
  }
  if (!out.stream.seek(0) || write_header(out.stream, count, total, cursize, crc, plan) != 1) {
    int err = errno;
    message(MSG_ERROR, {"can't write header for file ", dorva_itos(count)});
    message_reason(MSG_ERROR, out.name, err);
    return false;
  }
  if (plan.disk_mode() && !flush_to_medium(out)) {
    int err = errno;
    message(MSG_ERROR, {"error writing chopfile #", dorva_itos(count)});
    message_reason(MSG_ERROR, out.name, err);
    mark_unfinished(out.stream, out.name, count, plan);
    return false;
  }
  if (!out.stream.close()) {
    int err = errno;
    message(MSG_ERROR, {"error writing chopfile #", dorva_itos(count)});
    message_reason(MSG_ERROR, out.name, err);
    // The descriptor is gone with the failed close: the header is put back
    // through the name.
    Stream again = Stream::open(out.name.c_str(), "r+b");
    mark_unfinished(again, out.name, count, plan);
    (void)again.close();
    return false;
  }
  return true;
}

// A cut file whose fresh header could not be written holds no header that a
// stitch can read, and is no member of the set: a regular file is removed,
// so that the set ends before it.
void discard_cut_file(CutFileOut& out) {
  struct stat st;
  const bool regular = fstat(out.stream.fd(), &st) == 0 && S_ISREG(st.st_mode);
  (void)out.stream.close();
  if (regular) (void)::unlink(out.name.c_str());
}

// Ends a chop that stopped before the end of its input. The cut file being
// written keeps its fresh header, which no stitch takes for whole, and in
// device and prompted mode it is flushed to the disk still in the drive; a
// set that ends before its last cut file records the placeholder count, so
// the cut files after it are missing to a stitch. `left` is the number of
// cut files of the set left in place. Returns -1.
int stop_short(CutFileOut& out, int left, const RunPlan& plan) {
  if (out.stream.is_open()) {
    if (plan.disk_mode()) (void)flush_to_medium(out);
    (void)out.stream.close();
  }
  if (left == 1) {
    message(MSG_ERROR, {"the set is incomplete: cut file #1 holds only part of the input."});
  } else if (left > 1) {
    message(MSG_ERROR, {"the set is incomplete: cut files #1 to #", dorva_itos(left), " hold only part of the input."});
  }
  return -1;
}

void refuse_too_many() {
  message(MSG_ERROR, {"the input needs more than 99 cut files; choose a larger size with -c."});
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

// The input as the reason line of a read error names it.
std::string_view input_name(const Stream& fp, std::string_view fname) {
  return fp.fd() == STDIN_FILENO ? std::string_view("standard input") : fname;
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

constexpr int kNotMapped = 1;

// The chop of the `total` bytes of the regular file `fp` from `at`, whose
// count of `n` cut files of the plan's full_bytes (the last one holds the
// rest, which may be nothing) is known before the first is created. The
// data goes through the data path. Outside device and prompted mode several
// cut files are written at once: each is opened ahead of its turn, its
// messages kept for that turn, so that the messages, the files left and the
// status are those of one cut file after another; the cut files opened
// ahead of one that fails, and made by this run, are removed again. Every
// header records the count when it is written again (in device and
// prompted mode only the last, as there), so there is no count patch.
// Returns what dorva_chop returns, or kNotMapped, having done nothing, when
// the data path cannot be started. A cut file is finished only when `watch`
// finds the input unchanged after its copy.
int chop_mapped(Stream& fp, const RunPlan& plan, off_t at, std::int64_t total, int n, RecoveryChop* recovery,
                ChopNames& names, const InputWatch& watch) {
  const std::string_view fname = plan.name;
  const int32 piece = plan.full_bytes;
  const int writers = plan.disk_mode() ? 1 : std::min(DataPath::writers_for_this_machine(), n);
  auto data_of = [&](int k) -> int32 {
    return k < n ? piece : static_cast<int32>(total - static_cast<std::int64_t>(n - 1) * piece);
  };
  RunningCrc crc;
  std::optional<DataPath> started;
  try {
    started.emplace(crc, writers);
  } catch (const std::system_error&) {
    return kNotMapped;  // no threads to be had: the input is read instead
  }
  DataPath& path = *started;

  // A cut file opened ahead: what it reported meanwhile, and how its
  // opening ended.
  enum class Opened { kOk, kPromptFailed, kNotRegular, kCannotCreate, kRefused, kHeaderFailed, kNoRoom };
  struct Slot {
    CutFileOut out;
    std::string said;
    Opened state = Opened::kOk;
    int error = 0;  // why, when it failed
  };
  std::vector<Slot> slots(static_cast<std::size_t>(n) + 1);
  int opened = 0;
  bool stop_opening = false;

  // Opens cut file `k`, gives it its fresh header and queues its data; when
  // it is not yet its turn, its messages wait for then.
  auto open_cut_file = [&](int k, bool ahead) {
    Slot& slot = slots[static_cast<std::size_t>(k)];
    if (ahead) message_capture = &slot.said;
    const off_t length = static_cast<off_t>(kHeaderBytes) + data_of(k);
    CutFileOpen o = dorva_open_file(plan, k, "wb");
    slot.out = CutFileOut{std::move(o.stream), std::move(o.name), o.created};
    Stream& out = slot.out.stream;
    if (o.prompt_failed) {
      slot.state = Opened::kPromptFailed;
    } else if (o.not_regular) {
      slot.state = Opened::kNotRegular;
    } else if (!out.is_open()) {
      slot.state = Opened::kCannotCreate;
      slot.error = o.error;
    } else if (!slot.out.created && !names.may_write(slot.out.name)) {
      slot.state = Opened::kRefused;  // what stands there is left as it was
    } else if (write_fresh_header(out, k, plan) != 1) {
      slot.state = Opened::kHeaderFailed;
      slot.error = errno;
    } else if (!out.truncate_to_at_most(length) || !out.reserve(0, length)) {
      // Written over in place, a cut file is never longer than its new
      // length, so that one left with its fresh header reads as short.
      // The room for the whole cut file is taken before its data is
      // written, one cut file after another, so that a full disk stops the
      // chop at the cut file where one writer would have stopped.
      slot.state = Opened::kNoRoom;
      slot.error = errno;
    } else {
      path.copy(k, fp.fd(), at + static_cast<off_t>(k - 1) * piece, data_of(k), out.fd(),
                static_cast<off_t>(kHeaderBytes));
    }
    message_capture = nullptr;
    if (slot.state != Opened::kOk) stop_opening = true;
  };

  // Stops the writers, and leaves the files as one cut file after another
  // would have: the cut files opened ahead of cut file `k` and made by this
  // run go again.
  auto give_up = [&](int k, int left) {
    path.cancel();
    for (int j = k + 1; j <= opened; ++j) {
      CutFileOut& ahead = slots[static_cast<std::size_t>(j)].out;
      const bool remove = ahead.created && ahead.stream.is_open();
      (void)ahead.stream.close();
      if (remove) (void)::unlink(ahead.name.c_str());
    }
    return stop_short(slots[static_cast<std::size_t>(k)].out, left, plan);
  };

  std::uint16_t running;
  CRC_Init(running);
  std::int64_t before = 0;  // data bytes of the cut files finished
  progress_begin("chopping", total);
  struct ProgressEnd {
    ~ProgressEnd() { progress_end(); }
  } progress_end_on_return;

  for (int k = 1; k <= n; ++k) {
    while (!stop_opening && opened < std::min(n, k + writers - 1)) {
      ++opened;
      open_cut_file(opened, opened > k);
    }
    Slot& slot = slots[static_cast<std::size_t>(k)];
    message_replay(slot.said);
    switch (slot.state) {
      case Opened::kOk:
        break;
      case Opened::kPromptFailed:
      case Opened::kRefused:
        return give_up(k, k - 1);
      case Opened::kNotRegular:
        refuse_not_regular(slot.out.name);
        return give_up(k, k - 1);
      case Opened::kCannotCreate:
        message(MSG_ERROR, {"can't create new file."});
        message_reason(MSG_ERROR, slot.out.name, slot.error);
        return give_up(k, k - 1);
      case Opened::kHeaderFailed:
        message(MSG_ERROR, {"can't write header for file ", dorva_itos(k)});
        message_reason(MSG_ERROR, slot.out.name, slot.error);
        discard_cut_file(slot.out);
        return give_up(k, k - 1);
      case Opened::kNoRoom:
        message(MSG_ERROR, {"error writing chopfile #", dorva_itos(k)});
        message_reason(MSG_ERROR, slot.out.name, slot.error);
        return give_up(k, k);
    }

    CopyOutcome copied;
    for (;;) {
      std::optional<CopyOutcome> r = path.wait_for(k, std::chrono::milliseconds(50));
      if (r) {
        copied = *r;
        break;
      }
      progress_update(before + path.written(), k);
    }
    if (copied.status == CopyOutcome::Status::kReadFailed) {
      message(MSG_ERROR, {"error reading ", fname, "; aborting chop."});
      message_reason(MSG_ERROR, input_name(fp, fname), copied.error);
      return give_up(k, k);
    }
    if (copied.status != CopyOutcome::Status::kDone) {
      message(MSG_ERROR, {"error writing chopfile #", dorva_itos(k)});
      message_reason(MSG_ERROR, slot.out.name, copied.error);
      return give_up(k, k);
    }
    // The CRC and the copy are both done with the bytes of this cut file,
    // which they read from the mapping at different times: had another
    // program changed the input since the chop began, they may have seen
    // different bytes, or the writers zeros for bytes it cut off. Judged
    // for every cut file before its header is finished, so that every
    // finished header vouches for its own data.
    if (!watch.unchanged(input_name(fp, fname))) return give_up(k, k);
    const int32 size = data_of(k);
    if (size > 0) running = crc.at_end(k);
    before += size;
    progress_update(before, k);
    if (size >= plan.data_limit) message(MSG_VERBOSE, {"file size: ", dorva_itos(size / 1024)});
    const int count = plan.disk_mode() && k < n ? kPlaceholderCount : n;
    if (!finish_cut_file(slot.out, k, count, size, running, plan)) return give_up(k, k);
  }
  // Standard input that is a regular file is left where reading it would
  // have left it.
  (void)lseek(fp.fd(), at + static_cast<off_t>(total), SEEK_SET);
  started.reset();  // its threads and windows are not needed for the recovery files
  if (recovery != nullptr && !recovery->finish(n, total, running)) return -1;
  names.remove_replaced(n, recovery != nullptr ? plan.recovery_files : 0);
  report_chopped(plan, n, total, recovery != nullptr);
  return 0;
}

}  // namespace

int dorva_chop(Stream& fp, const RunPlan& plan) {
  const std::string_view fname = plan.name;
  message(MSG_DEBUG, {"dorva_chop(", fname, ") called."});

  if (!names_are_usable(plan)) return -1;

  // Outside device and prompted mode (where no file may stay open on a disk
  // that leaves the drive) the set is locked against another chop for the
  // whole run, before any of its names is looked at.
  SetLock lock;
  if (!plan.disk_mode() && !lock.take(cutfile_name(plan, 1))) return -1;

  // Work out, before anything is created, whether the set would need more
  // than 99 cut files, and check the names it will write. The size of a
  // regular file tells how many cut files it needs; for inputs of unknown
  // length every cut-file name is checked again just before it is written.
  struct stat input;
  const bool have_input = fstat(fp.fd(), &input) == 0;
  // A regular input that changes before the chop has read all of it fails
  // the chop.
  const InputWatch watch(fp.fd(), have_input ? &input : nullptr);
  off_t input_bytes = -1;  // what is left to read, when the input's size tells it
  off_t input_at = 0;      // where it starts
  int needed_files = 0;    // the cut files it needs
  if (have_input && S_ISREG(input.st_mode)) {
    off_t at = lseek(fp.fd(), 0, SEEK_CUR);
    if (at >= 0) {
      off_t rest = input.st_size > at ? input.st_size - at : 0;
      input_bytes = rest;
      input_at = at;
      off_t needed = rest / plan.full_bytes + 1;
      needed_files = static_cast<int>(std::min<off_t>(needed, kMaxCutFiles + 1));
      if (needed > kMaxCutFiles) {
        refuse_too_many();
        return -1;
      }
    }
  }
  ChopNames names(plan, have_input ? &input : nullptr);
  if (!names.check(needed_files)) return -1;

  // The recovery files, written after the last cut file.
  std::optional<RecoveryChop> recovery;
  if (plan.recovery_files > 0) {
    recovery.emplace(plan);
    if (!recovery->begin(have_input ? &input : nullptr)) return -1;
  }

  // A regular file that tells its length goes through the data path; one
  // whose length is 0 may still hold data (as files under /proc do), and is
  // read to its end like any other input. In device and prompted mode the
  // recovery files are coded from the data as it goes by, which the read
  // path does.
  if (input_bytes > 0 && !(recovery && plan.disk_mode()) && DataPath::can_map(fp.fd(), input_at)) {
    const int r = chop_mapped(fp, plan, input_at, input_bytes, needed_files, recovery ? &*recovery : nullptr, names,
                              watch);
    if (r != kNotMapped) return r;
  }

  // The read path: this thread reads, and a write-behind thread takes the
  // CRC of each block and writes it meanwhile.
  RunningCrc checked;
  std::uint16_t crc;
  CRC_Init(crc);
  int count = 0;
  CutFileOut out;
  int32 cursize = 0;
  std::int64_t done = 0;
  progress_begin("chopping", input_bytes);
  // Ends the progress line on every road out of the engine.
  struct ProgressEnd {
    ~ProgressEnd() { progress_end(); }
  } progress_end_on_return;
  WriteBehind behind(checked);
  // Waits for the blocks of the current cut file to be written; false after
  // a level-4 message when one could not be.
  auto written = [&] {
    const CopyOutcome w = behind.drain();
    if (w.status != CopyOutcome::Status::kDone) {
      message(MSG_ERROR, {"error writing chopfile #", dorva_itos(count)});
      message_reason(MSG_ERROR, out.name, w.error);
      return false;
    }
    if (cursize > 0) crc = checked.at_end(count);
    return true;
  };

  while (!fp.eof()) {
    if (!out.stream.is_open()) {
      ++count;
      // The names that a regular input's length asks for were checked above.
      if (have_input && input_bytes < 0) {
        std::string name = cutfile_name(plan, count);
        if (same_file(name, input)) {
          refuse_overwrite(name);
          return stop_short(out, count - 1, plan);
        }
      }
      CutFileOpen opened = dorva_open_file(plan, count, "wb");
      if (opened.prompt_failed) return stop_short(out, count - 1, plan);
      if (opened.not_regular) {
        refuse_not_regular(opened.name);
        return stop_short(out, count - 1, plan);
      }
      if (!opened.stream.is_open()) {
        message(MSG_ERROR, {"can't create new file."});
        message_reason(MSG_ERROR, opened.name, opened.error);
        return stop_short(out, count - 1, plan);
      }
      // What stands there is left as it was.
      if (!opened.created && !names.may_write(opened.name)) return stop_short(out, count - 1, plan);
      out = CutFileOut{std::move(opened.stream), std::move(opened.name), opened.created};
      if (write_fresh_header(out.stream, count, plan) != 1) {
        int err = errno;
        message(MSG_ERROR, {"can't write header for file ", dorva_itos(count)});
        message_reason(MSG_ERROR, out.name, err);
        discard_cut_file(out);
        return stop_short(out, count - 1, plan);
      }
      // Written over in place, a cut file is never longer than the most it
      // can hold, so that one left with its fresh header reads as short.
      if (!out.stream.truncate_to_at_most(static_cast<off_t>(kHeaderBytes) + plan.full_bytes)) {
        int err = errno;
        message(MSG_ERROR, {"error writing chopfile #", dorva_itos(count)});
        message_reason(MSG_ERROR, out.name, err);
        return stop_short(out, count, plan);
      }
      cursize = 0;
    }

    // A block that could not be written ends the chop before more is read.
    if (behind.failed()) {
      (void)written();
      return stop_short(out, count, plan);
    }
    // Never read past what a full cut file holds.
    size_t want = std::min(kTransferBytes, static_cast<size_t>(plan.full_bytes - cursize));
    byte* block = behind.buffer();
    if (recovery) recovery->wait();  // the buffer is coded before it is read into again
    size_t nbytes = fp.read(block, want);
    const int read_error = errno;
    if (recovery && !recovery->add(block, nbytes)) {
      (void)behind.drain();  // the blocks handed over are written before the cut file is closed
      return stop_short(out, count, plan);
    }
    behind.write(block, nbytes, count, cursize, out.stream.fd());
    cursize += static_cast<int32>(nbytes);
    done += static_cast<std::int64_t>(nbytes);
    // A read error ends the chop wherever it comes, also after part of a
    // request was delivered (kept, for salvage): the set lacks the rest.
    if (fp.error()) {
      if (written()) {
        message(MSG_ERROR, {"error reading ", fname, "; aborting chop."});
        message_reason(MSG_ERROR, input_name(fp, fname), read_error);
      }
      return stop_short(out, count, plan);
    }
    progress_update(done, count);
    // A cut file is complete when its data reach the limit: with -c1, whose
    // limit is 0, after its one read.
    if (cursize < plan.data_limit) continue;
    if (!written() || !watch.unchanged(input_name(fp, fname))) return stop_short(out, count, plan);

    message(MSG_VERBOSE, {"file size: ", dorva_itos(cursize / 1024)});
    // When the read that completed this cut file also met the end of the
    // input (possible only with -c1), it is the last one and records the
    // count, so that every set ends with a cut file whose count is its index.
    const bool last = fp.eof();
    // Any more input, even none before a header-only last cut file, would
    // need cut file 100: cut file 99 is left unfinished.
    if (!last && count == kMaxCutFiles) {
      refuse_too_many();
      return stop_short(out, count, plan);
    }
    if (!finish_cut_file(out, count, last ? count : kPlaceholderCount, cursize, crc, plan)) {
      return stop_short(out, count, plan);
    }
  }
  if (out.stream.is_open() &&
      (!written() || !watch.unchanged(input_name(fp, fname)) ||
       !finish_cut_file(out, count, count, cursize, crc, plan))) {
    return stop_short(out, count, plan);
  }

  // The count patch: the earlier cut files learn the total. In device and
  // prompted mode their disks are gone by now.
  for (int index = 1; !plan.disk_mode() && index < count; ++index) {
    message(MSG_VERBOSE, {"rewriting header for file #", dorva_itos(index)});
    CutFileOpen opened = dorva_open_file(plan, index, "r+b");
    if (opened.not_regular) {
      refuse_not_regular(opened.name);
      return -1;
    }
    if (!opened.stream.is_open()) {
      message(MSG_ERROR, {"can't reopen file #", dorva_itos(index)});
      message_reason(MSG_ERROR, opened.name, opened.error);
      return -1;
    }
    if (!write_count_patch(opened.stream, index, count) || !opened.stream.close()) {
      int err = errno;
      message(MSG_ERROR, {"can't write header for file ", dorva_itos(index)});
      message_reason(MSG_ERROR, opened.name, err);
      return -1;
    }
  }
  if (recovery && !recovery->finish(count, done, crc)) return -1;
  names.remove_replaced(count, recovery ? plan.recovery_files : 0);
  report_chopped(plan, count, done, recovery.has_value());
  return 0;
}
