// The chop's side of recovery files: the encoder, which keeps parity in
// memory or in a spill file as the data go by, and RecoveryChop, which
// writes the recovery files of a set beside its cut files or to disks.
#include "recovery_chop.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>
#include <utility>

#include "chopnames.h"
#include "datapath.h"
#include "message.h"
#include "prompt.h"
#include "signals.h"
#include "stream.h"

// ---------------------------------------------------------------------------
// The encoder.

RecoveryEncoder::RecoveryEncoder(int files, std::int64_t full_bytes, std::size_t budget)
    : files_(std::clamp(files, 1, kMaxRecoveryFiles)),
      full_bytes_(std::max<std::int64_t>(full_bytes, 0)),
      budget_(budget),
      in_memory_(static_cast<std::int64_t>(files_) * full_bytes_ <= static_cast<std::int64_t>(budget)) {
  tables_ = coding_tables(files_, kCodeColumns);
  if (in_memory_) {
    const std::size_t bytes = static_cast<std::size_t>(files_) * static_cast<std::size_t>(full_bytes_);
    memory_.reset(static_cast<unsigned char*>(std::calloc(std::max<std::size_t>(bytes, 1), 1)));
    if (!memory_) throw std::bad_alloc();
  }
}

void RecoveryEncoder::Free::operator()(unsigned char* p) const { std::free(p); }

RecoveryEncoder::~RecoveryEncoder() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
  if (temporary_fd_ >= 0) ::close(temporary_fd_);
}

void RecoveryEncoder::use_threads(int threads) {
  if (!in_memory_ || !threads_.empty()) return;
  threads_.reserve(static_cast<std::size_t>(std::max(threads, 0)));
  for (int i = 0; i < threads; ++i) {
    try {
      threads_.push_back(start_worker<std::thread>(&RecoveryEncoder::work, this, static_cast<std::size_t>(i)));
    } catch (const std::system_error&) {
      break;  // the threads that started share the work
    } catch (const std::bad_alloc&) {
      break;
    }
  }
}

void RecoveryEncoder::work(std::size_t share) {
  std::uint64_t seen = 0;
  for (;;) {
    std::vector<Piece> job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
      job = job_;
    }
    // This thread's share of each piece: a run of whole cache lines.
    const std::size_t shares = threads_.size();
    for (const Piece& p : job) {
      const std::size_t step = (p.n / shares + 63) / 64 * 64;
      const std::size_t from = std::min(p.n, share * step);
      const std::size_t to = share + 1 == shares ? p.n : std::min(p.n, from + step);
      if (to <= from) continue;
      unsigned char* coding[kMaxRecoveryFiles];
      for (int r = 0; r < files_; ++r) {
        coding[r] = memory_.get() + static_cast<std::size_t>(r) * static_cast<std::size_t>(full_bytes_) +
                    static_cast<std::size_t>(p.offset) + from;
      }
      code_update(to - from, files_, p.column, tables_.data(), p.data + from, coding);
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (--busy_ == 0) done_.notify_all();
    }
  }
}

bool RecoveryEncoder::append_async(const byte* data, std::size_t n) {
  if (threads_.empty()) return append(data, n);
  // One piece of one cut file at a time: the threads share out its parity
  // bytes, and the pieces of two cut files would meet in the same bytes.
  while (n > 0) {
    wait();
    const int column = static_cast<int>(appended_ / full_bytes_);
    const std::int64_t offset = appended_ % full_bytes_;
    std::size_t take = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n), full_bytes_ - offset));
    if (column >= kCodeColumns) {
      errno = EINVAL;
      return false;
    }
    max_end_ = std::max(max_end_, column * full_bytes_ + offset + static_cast<std::int64_t>(take));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job_ = {{column, offset, data, take}};
      busy_ = threads_.size();
      ++generation_;
    }
    wake_.notify_all();
    data += take;
    n -= take;
    appended_ += static_cast<std::int64_t>(take);
  }
  return true;
}

void RecoveryEncoder::wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [&] { return busy_ == 0; });
}

bool RecoveryEncoder::spill_to_temporary(const std::string& dir) {
  if (in_memory_) {
    errno = EINVAL;
    return false;
  }
  const int fd = open_unnamed_temporary(dir, "parity");
  if (fd < 0) return false;
  temporary_fd_ = fd;
  fds_.assign(static_cast<std::size_t>(files_), fd);
  bases_.resize(fds_.size());
  for (int r = 0; r < files_; ++r) bases_[static_cast<std::size_t>(r)] = r * full_bytes_;
  window_ = window_bytes(budget_, static_cast<std::size_t>(files_) + 1, full_bytes_);
  windows_.resize(window_ * static_cast<std::size_t>(files_));
  pending_.reserve(window_);
  return true;
}

bool RecoveryEncoder::read_row(int row, std::int64_t offset, byte* buf, std::size_t n) {
  const std::size_t r = static_cast<std::size_t>(row);
  if (in_memory_) {
    std::memcpy(buf, memory_.get() + r * static_cast<std::size_t>(full_bytes_) + static_cast<std::size_t>(offset), n);
    return true;
  }
  // What was never written, or lies past the end of the file, reads as
  // zeros.
  const std::size_t stored = offset < written_ ? static_cast<std::size_t>(std::min<std::int64_t>(written_ - offset, static_cast<std::int64_t>(n))) : 0;
  const std::size_t got = stored == 0 ? 0 : read_exactly_at(fds_[r], buf, stored, static_cast<off_t>(bases_[r] + offset));
  if (got < stored && errno != 0) {
    spill_failed_ = true;
    return false;
  }
  std::memset(buf + got, 0, n - got);
  return true;
}

bool RecoveryEncoder::write_row(int row, std::int64_t offset, const byte* buf, std::size_t n) {
  const std::size_t r = static_cast<std::size_t>(row);
  if (write_all_at(fds_[r], buf, n, static_cast<off_t>(bases_[r] + offset)) == n) return true;
  spill_failed_ = true;
  return false;
}

bool RecoveryEncoder::update_spilled(int column, std::int64_t offset, const byte* data, std::size_t n) {
  unsigned char* coding[kMaxRecoveryFiles];
  for (int r = 0; r < files_; ++r) {
    coding[r] = windows_.data() + static_cast<std::size_t>(r) * window_;
    if (!read_row(r, offset, coding[r], n)) return false;
  }
  code_update(n, files_, column, tables_.data(), data, coding);
  for (int r = 0; r < files_; ++r) {
    if (!write_row(r, offset, coding[r], n)) return false;
  }
  written_ = std::max(written_, offset + static_cast<std::int64_t>(n));
  return true;
}

bool RecoveryEncoder::flush_pending() {
  if (pending_.empty()) return true;
  bool ok = update_spilled(pending_column_, pending_offset_, pending_.data(), pending_.size());
  pending_.clear();
  return ok;
}

bool RecoveryEncoder::add(int index, std::int64_t offset, const byte* data, std::size_t n) {
  wait();
  const int column = index - 1;
  if (column < 0 || column >= kCodeColumns || offset < 0 || offset + static_cast<std::int64_t>(n) > full_bytes_) {
    errno = EINVAL;
    return false;
  }
  max_end_ = std::max(max_end_, column * full_bytes_ + offset + static_cast<std::int64_t>(n));
  if (n == 0) return true;
  if (in_memory_) {
    unsigned char* coding[kMaxRecoveryFiles];
    for (int r = 0; r < files_; ++r) {
      coding[r] = memory_.get() + static_cast<std::size_t>(r) * static_cast<std::size_t>(full_bytes_) + static_cast<std::size_t>(offset);
    }
    code_update(n, files_, column, tables_.data(), data, coding);
    return true;
  }
  if (fds_.empty()) {
    errno = EINVAL;
    return false;
  }
  // Spilled parity is read and written back a window at a time, so data
  // is gathered into runs of a window before it is coded.
  while (n > 0) {
    const bool continues = !pending_.empty() && pending_column_ == column &&
                           pending_offset_ + static_cast<std::int64_t>(pending_.size()) == offset;
    if (!continues || pending_.size() == window_) {
      if (!flush_pending()) return false;
      pending_column_ = column;
      pending_offset_ = offset;
    }
    std::size_t take = std::min(n, window_ - pending_.size());
    pending_.insert(pending_.end(), data, data + take);
    data += take;
    offset += static_cast<std::int64_t>(take);
    n -= take;
  }
  return true;
}

bool RecoveryEncoder::append(const byte* data, std::size_t n) {
  if (full_bytes_ <= 0) {
    errno = EINVAL;
    return false;
  }
  while (n > 0) {
    const int index = static_cast<int>(appended_ / full_bytes_) + 1;
    const std::int64_t offset = appended_ % full_bytes_;
    std::size_t take = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n), full_bytes_ - offset));
    if (!add(index, offset, data, take)) return false;
    data += take;
    n -= take;
    appended_ += static_cast<std::int64_t>(take);
  }
  return true;
}

bool RecoveryEncoder::write_file(int fd, int number, const RecoverySet& set, std::string_view name) {
  wait();
  const int row = number - 1;
  if (row < 0 || row >= files_ || !set.possible() || set.full_bytes != full_bytes_ ||
      max_end_ > set.set_bytes) {
    errno = EINVAL;
    return false;
  }
  if (!flush_pending()) return false;
  const std::int64_t size = set.shard_bytes();

  // The CRC of the parity first: the header goes before the data.
  std::vector<byte> own;
  byte* buf;
  std::size_t chunk;
  if (in_memory_) {
    buf = memory_.get() + static_cast<std::size_t>(row) * static_cast<std::size_t>(full_bytes_);
    chunk = static_cast<std::size_t>(size);
  } else {
    buf = windows_.data();
    chunk = window_;
  }
  std::uint16_t crc;
  CRC_Init(crc);
  if (in_memory_) {
    CRC_ProcessBlock(crc, buf, static_cast<std::ptrdiff_t>(size));
  } else {
    for (std::int64_t at = 0; at < size; at += static_cast<std::int64_t>(chunk)) {
      std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(size - at, static_cast<std::int64_t>(chunk)));
      if (!read_row(row, at, buf, n)) return false;
      CRC_ProcessBlock(crc, buf, static_cast<std::ptrdiff_t>(n));
    }
  }

  RecoveryHeader h;
  h.index = number;
  h.count = files_;
  h.size = size;
  h.crc = crc;
  h.name = std::string(name);
  h.set = set;
  h.old_layout = true;
  const std::optional<std::string> block = recovery_header_block(h);
  if (!block) {
    errno = EINVAL;
    return false;
  }

  if (write_all_at(fd, block->data(), kHeaderBytes, 0) != kHeaderBytes) return false;
  if (in_memory_) return write_all_at(fd, buf, static_cast<std::size_t>(size), kHeaderBytes) == static_cast<std::size_t>(size);
  for (std::int64_t at = 0; at < size; at += static_cast<std::int64_t>(chunk)) {
    std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(size - at, static_cast<std::int64_t>(chunk)));
    if (!read_row(row, at, buf, n) || write_all_at(fd, buf, n, static_cast<off_t>(kHeaderBytes + at)) != n) {
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// The chop's side.

RecoveryChop::RecoveryChop(const RunPlan& plan)
    : plan_(plan),
      files_(std::clamp(plan.recovery_files, 1, kMaxRecoveryFiles)),
      full_bytes_(plan.full_bytes) {}

RecoveryChop::~RecoveryChop() { stop_ahead(); }

std::string RecoveryChop::name_of(int number) const {
  if (plan_.device) return *plan_.device;
  return recovery_file_name(cutfile_name(plan_, number));
}

bool RecoveryChop::begin(const struct stat* input) {
  if (plan_.stored_name.size() > kMaxRecoveryStoredName) {
    message(MSG_ERROR, {"the name to store in the header is longer than ", std::to_string(kMaxRecoveryStoredName),
                        " bytes, which leaves no room for the recovery line; give a shorter one with -t."});
    return false;
  }
  if (!plan_.device) {
    for (int r = 1; r <= files_; ++r) {
      const std::string name = name_of(r);
      if (input != nullptr && same_file(name, *input)) {
        message(MSG_ERROR, {"recovery file ", name, " is the input being chopped; refusing to overwrite it."});
        return false;
      }
      struct stat st;
      if (::stat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        message(MSG_ERROR, {"recovery file ", name, " is not a regular file; refusing to write to it."});
        return false;
      }
    }
  }
  if (!plan_.disk_mode()) return true;
  // The cut files leave with their disks: the parity grows as the data go
  // by, in memory within the budget, beyond it in an unnamed temporary file
  // in the directory that TMPDIR names (/tmp by default).
  encoder_.emplace(files_, full_bytes_);
  const char* tmpdir = std::getenv("TMPDIR");
  spill_dir_ = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : P_tmpdir;
  if (!encoder_->in_memory() && !encoder_->spill_to_temporary(spill_dir_)) {
    message(MSG_ERROR, {"can't create a temporary file in ", spill_dir_, " for the recovery data: ", std::strerror(errno)});
    return false;
  }
  // Coding runs beside the copy of the data, on a thread for every
  // recovery file as the cores the process may run on allow.
  const int cores = DataPath::usable_cores();
  encoder_->use_threads(std::clamp(files_, 0, std::min(8, std::max(cores - 1, 0))));
  return true;
}

void RecoveryChop::wait() {
  if (encoder_) encoder_->wait();
}

bool RecoveryChop::add(const byte* data, std::size_t n) {
  if (!encoder_ || encoder_->append_async(data, n)) return true;
  if (encoder_->spill_failed()) {
    report_spill_failure();
  } else {
    message(MSG_ERROR, {"can't keep the recovery data: ", std::strerror(errno)});
  }
  return false;
}

void RecoveryChop::report_spill_failure() const {
  const std::string why = std::strerror(errno);
  char room[64];
  std::snprintf(room, sizeof room, "%lld", static_cast<long long>(files_) * static_cast<long long>(full_bytes_));
  message(MSG_ERROR, {"can't keep the recovery data in a temporary file in ", spill_dir_, ": ", why, "", "it needs ",
                      room, " bytes; set TMPDIR to a directory with room for them."});
}

bool RecoveryChop::finish(int count, std::int64_t total, std::uint16_t crc) {
  RecoverySet set;
  set.cut_files = count;
  set.full_bytes = full_bytes_;
  set.set_bytes = total;
  set.set_crc = crc;
  const std::string& stored = plan_.stored_name;
  if (!plan_.disk_mode()) return write_beside(set, stored);
  for (int r = 1; r <= files_; ++r) {
    const std::string name = name_of(r);
    const std::string number = std::to_string(r);
    // As for a cut file: q or the end of the console's input stops the
    // chop, and a file that cannot be created is asked for again.
    bool created;
    int fd;
    for (;;) {
      message(MSG_PROMPT, {"insert next disk for recovery file #", number, " and press enter."});
      bool stop = false;
      if (waitforenter(&stop) != 0 || stop) {
        const std::string last = std::to_string(files_);
        message(MSG_ERROR, {"the set's cut files are complete, but ",
                            r == files_ ? "recovery file #" + number + " was"
                                        : "recovery files #" + number + " to #" + last + " were",
                            " not written."});
        return false;
      }
      // What the disk holds there is looked at now that it is in the drive.
      if (!chop_may_write(plan_, name, nullptr)) return false;
      message(MSG_VERBOSE, {"opening file: ", name});
      struct stat st;
      created = ::lstat(name.c_str(), &st) != 0;
      fd = open_fd(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC);
      if (fd >= 0) break;
      message(MSG_PROMPT, {"can't create recovery file #", number, ": ", name, ": ", std::strerror(errno), "",
                           "insert another disk for it, or press q to stop."});
    }
    // Flushed to the disk before it may leave the drive.
    bool ok = encoder_->write_file(fd, r, set, stored) && sync_file(fd) && (!created || sync_directory_of(name));
    const int saved = errno;
    const bool closed = ::close(fd) == 0 || errno == EINTR;
    if (!ok || !closed) {
      errno = ok ? errno : saved;
      if (!ok && encoder_->spill_failed()) {
        report_spill_failure();
      } else {
        message(MSG_ERROR, {"error writing recovery file ", name, ": ", std::strerror(errno)});
      }
      // A recovery file that this run made and could not finish is no
      // member of the set.
      if (created) (void)::unlink(name.c_str());
      return false;
    }
  }
  return true;
}

bool RecoveryChop::code_ahead(int input_fd, off_t at, int count, std::int64_t total, const InputWatch& watch) {
  try {
    return start_ahead(input_fd, at, count, total, watch);
  } catch (const std::bad_alloc&) {
    return false;  // coded from the cut files at the end
  }
}

RecoveryChop::Ahead::~Ahead() {
  // A temporary, read back before it goes, or one that became a recovery
  // file and was closed, checked, before: this close loses nothing.
  for (int fd : row_fds) {
    if (fd >= 0) (void)::close(fd);
  }
}

bool RecoveryChop::start_ahead(int input_fd, off_t at, int count, std::int64_t total, const InputWatch& watch) {
  // The coding needs cores of its own beside the data path's checking
  // thread and writers; with fewer it would only slow the copy down.
  const int coders = DataPath::usable_cores() - 1 - DataPath::writers_for_this_machine();
  if (plan_.disk_mode() || ahead_ || coders < 2) return false;
  // Under a limit on the address space (ulimit -v) the threads and buffers
  // of the coding, taken while the data path maps its windows, could leave
  // a window no room: there the parity waits for the cut files, as the
  // rest of the program's memory then does.
  struct rlimit space;
  if (::getrlimit(RLIMIT_AS, &space) != 0 || space.rlim_cur != RLIM_INFINITY) return false;
  auto a = std::make_unique<Ahead>();
  a->set.cut_files = count;
  a->set.full_bytes = full_bytes_;
  a->set.set_bytes = total;
  if (!a->set.possible()) return false;
  // The temporary file holds the parity until the recovery files take it
  // again: where the disk has not room for both besides the cut files,
  // the parity is coded after them, as it always was, so that it never
  // takes the room of a cut file.
  const std::string dir = directory_of(name_of(1));
  const long double parity = static_cast<long double>(files_) * static_cast<long double>(a->set.shard_bytes());
  const long double needed = static_cast<long double>(total) + static_cast<long double>(count) * kHeaderBytes +
                             2 * parity + (std::int64_t{64} << 20);
  struct statvfs fs;
  if (::statvfs(dir.c_str(), &fs) != 0 ||
      static_cast<long double>(fs.f_bavail) * static_cast<long double>(fs.f_frsize) < needed) {
    return false;
  }
  // One unnamed file for each recovery file, made as a recovery file is
  // (mode 0666 less the umask), so that it can become that file; where the
  // file system makes none, a temporary one whose parity is copied.
  a->linkable = true;
  for (int r = 0; r < files_; ++r) {
    int fd = open_fd(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0) {
      a->linkable = false;
      fd = open_unnamed_temporary(dir, "parity");
    }
    if (fd < 0) return false;
    a->row_fds.push_back(fd);
  }
  a->named.assign(a->row_fds.size(), false);
  for (int j = 1; j <= count; ++j) {
    ShardSource src;
    src.fd = input_fd;
    src.offset = static_cast<std::int64_t>(at) + static_cast<std::int64_t>(j - 1) * full_bytes_;
    src.bytes = a->set.cut_file_bytes(j);
    a->sources.push_back(src);
  }
  a->watch = &watch;
  Ahead* p = a.get();
  const int threads = std::min(coders, 4);
  auto code = [p, threads, files = files_] {
    std::vector<ShardTarget> rows;
    for (int r = 0; r < files; ++r) {
      rows.push_back(ShardTarget{p->row_fds[static_cast<std::size_t>(r)], static_cast<std::int64_t>(kHeaderBytes)});
    }
    try {
      p->ok = code_parity(p->set, p->sources, rows, p->coded, p->problem, threads, &p->stop);
    } catch (const std::bad_alloc&) {
      p->ok = false;  // coded from the cut files instead
    }
  };
  try {
    a->thread = start_worker<std::thread>(code);
  } catch (const std::system_error&) {
    return false;  // no thread to be had
  }
  ahead_ = std::move(a);
  return true;
}

void RecoveryChop::stop_ahead() {
  if (!ahead_) return;
  ahead_->stop.store(true, std::memory_order_relaxed);
  if (ahead_->thread.joinable()) ahead_->thread.join();
  ahead_.reset();
}

bool RecoveryChop::ahead_fits(const RecoverySet& set) {
  if (!ahead_) return false;
  if (ahead_->thread.joinable()) ahead_->thread.join();
  // The parity was read from the input, the cut files' data from the same
  // pages at other times: it is theirs only when nobody changed the input
  // in between, which the watch tells as it tells it for the cut files.
  const RecoverySet& coded = ahead_->set;
  return ahead_->ok && coded.cut_files == set.cut_files && coded.full_bytes == set.full_bytes &&
         coded.set_bytes == set.set_bytes && ahead_->watch->same();
}

namespace {

// Copies the `bytes` bytes at `from` of `in` to `out` at `to`; empty, or
// what failed.
std::string copy_row(int in, std::int64_t from, int out, std::int64_t to, std::int64_t bytes, int number) {
  std::vector<byte> buf(static_cast<std::size_t>(std::clamp<std::int64_t>(bytes, 1, kTransferBytes)));
  for (std::int64_t at = 0; at < bytes;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(bytes - at, static_cast<std::int64_t>(buf.size())));
    if (read_exactly_at(in, buf.data(), n, static_cast<off_t>(from + at)) != n) {
      return "the recovery data cannot be read again: " + std::string(std::strerror(errno != 0 ? errno : EIO));
    }
    if (write_all_at(out, buf.data(), n, static_cast<off_t>(to + at)) != n) {
      return "recovery file #" + std::to_string(number) + " cannot be written: " + std::string(std::strerror(errno));
    }
    at += static_cast<std::int64_t>(n);
  }
  return "";
}

}  // namespace

bool RecoveryChop::write_ahead(const RecoverySet& set, const std::string& stored, const std::vector<int>& fds,
                               std::string& problem) {
  // The parity of the recovery files that are not their temporary files
  // is copied into them, each on a thread of its own where one can be
  // had: the copies into different files run at once.
  const std::int64_t shard = set.shard_bytes();
  std::vector<std::string> problems(fds.size());
  std::vector<std::size_t> copies;
  for (std::size_t r = 0; r < fds.size(); ++r) {
    if (!ahead_->named[r]) copies.push_back(r);
  }
  auto copy = [&](std::size_t r) {
    try {
      const auto at = static_cast<std::int64_t>(kHeaderBytes);
      problems[r] = copy_row(ahead_->row_fds[r], at, fds[r], at, shard, static_cast<int>(r) + 1);
    } catch (const std::bad_alloc&) {
      problems[r] = std::strerror(ENOMEM);
    }
  };
  if (!copies.empty()) {
    std::vector<std::thread> pool;
    pool.reserve(copies.size());
    std::size_t c = 1;
    for (; c < copies.size(); ++c) {
      try {
        pool.push_back(start_worker<std::thread>(copy, copies[c]));
      } catch (const std::system_error&) {
        break;
      }
    }
    copy(copies[0]);
    for (std::thread& t : pool) t.join();
    for (; c < copies.size(); ++c) copy(copies[c]);  // those no thread took
  }
  for (const std::string& p : problems) {
    if (!p.empty()) {
      problem = p;
      return false;
    }
  }
  return write_recovery_headers(set, ahead_->coded, fds, stored, problem);
}

// The recovery files a chop writes beside its cut files, from their
// creation until every one of them is written and closed: removed on every
// other road, and by a cleanup signal meanwhile, so that a chop that fails
// or is ended there leaves no half-written file at a name of the set. (An
// earlier chop's recovery file at such a name was emptied by the creation.)
class RecoveryChop::UnfinishedFiles {
 public:
  UnfinishedFiles() = default;
  ~UnfinishedFiles() { let_go(true); }
  UnfinishedFiles(const UnfinishedFiles&) = delete;
  UnfinishedFiles& operator=(const UnfinishedFiles&) = delete;

  // Creates (truncates) `name` for writing, and holds it; -1 with errno.
  int create(const std::string& name) {
    const CleanupSignalsBlocked blocked;
    const int fd = open_fd(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return -1;
    hold(name);
    return fd;
  }
  // Gives the unnamed file open on `unnamed` the name `name`, which nothing
  // has, and holds it: `linked` tells whether it took the name. Its header
  // and block table are written through the name, as into a file created
  // here. The name opened for writing, or -1 with errno: when it did not
  // take the name, or the name could not be opened again, or is another
  // file's by then (EEXIST).
  int link(int unnamed, const std::string& name, bool& linked) {
    const CleanupSignalsBlocked blocked;
    linked = false;
    const std::string self = "/proc/self/fd/" + std::to_string(unnamed);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) != 0) return -1;
    linked = true;
    hold(name);
    const int fd = open_fd(name.c_str(), O_WRONLY | O_CLOEXEC);
    struct stat named, mine;
    if (fd >= 0 && ::fstat(fd, &named) == 0 && ::fstat(unnamed, &mine) == 0 && named.st_dev == mine.st_dev &&
        named.st_ino == mine.st_ino) {
      return fd;
    }
    const int error = fd >= 0 ? EEXIST : errno;
    if (fd >= 0) {
      // Another file took the name meanwhile: it is not ours to remove.
      ::close(fd);
      files_.back().removal->release();
      files_.pop_back();
    }
    errno = error;
    return -1;
  }
  // Every one is written and closed: they stay.
  void keep() { let_go(false); }

 private:
  // `name`, just made ours, is removed on every road but keep(), and by a
  // cleanup signal (with the signals blocked).
  void hold(const std::string& name) {
    if (dir_ < 0) dir_ = open_fd(directory_of(name).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    files_.push_back(File{name, std::string(base_name(name)), std::make_unique<RemovedOnSignal>()});
    // Without its directory, or a free entry, only a signal leaves it.
    if (dir_ >= 0) (void)files_.back().removal->arm(dir_, files_.back().base.c_str());
  }
  void let_go(bool remove) {
    const CleanupSignalsBlocked blocked;
    for (File& f : files_) {
      f.removal->release();
      if (remove) (void)::unlink(f.name.c_str());
    }
    files_.clear();
    if (dir_ >= 0) (void)::close(dir_);  // held only to name the files
    dir_ = -1;
  }

  struct File {
    std::string name;
    std::string base;  // its entry in dir_
    std::unique_ptr<RemovedOnSignal> removal;
  };
  int dir_ = -1;
  std::vector<File> files_;
};

bool RecoveryChop::create_files(std::vector<int>& fds, UnfinishedFiles& made) {
  for (int r = 1; r <= files_; ++r) {
    const std::string name = name_of(r);
    message(MSG_VERBOSE, {"opening file: ", name});
    int fd = ahead_ ? take_ahead_file(r, name, made) : made.create(name);
    if (fd < 0) {
      message(MSG_ERROR, {"can't create recovery file ", name, ": ", std::strerror(errno)});
      return false;
    }
    fds.push_back(fd);
  }
  return true;
}

int RecoveryChop::take_ahead_file(int number, const std::string& name, UnfinishedFiles& made) {
  const auto r = static_cast<std::size_t>(number - 1);
  struct stat st;
  if (ahead_->linkable && ::lstat(name.c_str(), &st) != 0 && errno == ENOENT) {
    bool linked = false;
    const int fd = made.link(ahead_->row_fds[r], name, linked);
    if (linked) {
      ahead_->named[r] = fd >= 0;
      return fd;
    }
  }
  // A file has the name, or took it meanwhile.
  return made.create(name);
}

bool RecoveryChop::close_named() {
  if (!ahead_) return true;
  for (std::size_t r = 0; r < ahead_->row_fds.size(); ++r) {
    if (!ahead_->named[r]) continue;
    const int fd = std::exchange(ahead_->row_fds[r], -1);
    if (::close(fd) != 0 && errno != EINTR) {
      message(MSG_ERROR, {"error writing recovery file ", name_of(static_cast<int>(r) + 1), ": ", std::strerror(errno)});
      return false;
    }
  }
  return true;
}

bool RecoveryChop::write_beside(const RecoverySet& set, const std::string& stored) {
  // The parity coded ahead from the input; otherwise from the cut files as
  // they were written, read again (from the page cache, as a rule).
  const bool ahead = ahead_fits(set);
  if (!ahead) stop_ahead();
  std::vector<ShardSource> cut_files(ahead ? 0 : static_cast<std::size_t>(set.cut_files));
  UnfinishedFiles made;  // after the descriptors' close below
  std::vector<int> fds;
  struct Close {
    std::vector<int>& fds;
    std::vector<ShardSource>& cut_files;
    ~Close() {
      for (int fd : fds) {
        if (fd >= 0) ::close(fd);
      }
      for (const ShardSource& s : cut_files) {
        if (s.fd >= 0) ::close(s.fd);
      }
    }
  } close_all{fds, cut_files};
  for (std::size_t i = 0; i < cut_files.size(); ++i) {
    const int j = static_cast<int>(i) + 1;
    const std::string name = cutfile_name(plan_, j);
    ShardSource& src = cut_files[i];
    src.fd = open_fd(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (src.fd < 0) {
      message(MSG_ERROR, {"can't open chopfile ", name, " again for the recovery files: ", std::strerror(errno)});
      return false;
    }
    src.offset = static_cast<std::int64_t>(kHeaderBytes);
    src.bytes = set.cut_file_bytes(j);
  }
  if (!create_files(fds, made)) return false;
  std::string problem;
  const bool written =
      ahead ? write_ahead(set, stored, fds, problem) : write_recovery_files(set, cut_files, fds, stored, problem);
  if (!written) {
    stop_ahead();
    message(MSG_ERROR, {"can't write the recovery files: ", problem});
    return false;
  }
  const bool closed = close_named();
  stop_ahead();
  if (!closed) return false;
  for (std::size_t r = 0; r < fds.size(); ++r) {
    const int fd = std::exchange(fds[r], -1);
    if (::close(fd) != 0 && errno != EINTR) {
      message(MSG_ERROR, {"error writing recovery file ", name_of(static_cast<int>(r) + 1), ": ", std::strerror(errno)});
      return false;
    }
  }
  fds.clear();
  made.keep();
  return true;
}
