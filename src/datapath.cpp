#include "datapath.h"

#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <new>
#include <system_error>

#include "signals.h"
#include "stream.h"

namespace {

// ---------------------------------------------------------------------------
// The fault guard. Touching a mapped page that lies beyond the end of its
// file (the input shrank while it was being copied) or that cannot be read
// from the disk raises SIGBUS. While a window is mapped, its range is
// registered here; a SIGBUS inside it puts zero pages over the rest of the
// window, so that the access completes, and marks the window, whose copy
// then fails as a read error. A SIGBUS anywhere else gets the action that was
// in force before.

const std::uintptr_t kPage = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));

constexpr int kGuardSlots = 64;

// Writes of the output do not cross a multiple of this (or of the piece
// size, when smaller). Pieces aligned to 1 MiB and more, whose pages the
// system takes from its largest free blocks, measured slower now and then
// on a virtual machine whose host takes those blocks back.
constexpr std::size_t kWriteBoundary = std::size_t{512} << 10;

struct GuardSlot {
  std::atomic<std::uintptr_t> begin{0};
  std::atomic<std::uintptr_t> end{0};
  // 0, or the error the fault stands for: ENODATA for a page beyond the end
  // of the file, EIO for one the disk could not give.
  std::atomic<int> faulted{0};
};
GuardSlot guard_slots[kGuardSlots];

std::mutex guard_mu;
int guard_users = 0;
struct sigaction previous_sigbus;

extern "C" void on_sigbus(int sig, siginfo_t* info, void* context) {
  const auto addr = reinterpret_cast<std::uintptr_t>(info->si_addr);
  for (GuardSlot& slot : guard_slots) {
    const std::uintptr_t begin = slot.begin.load(std::memory_order_acquire);
    const std::uintptr_t end = slot.end.load(std::memory_order_acquire);
    if (begin == 0 || addr < begin || addr >= end) continue;
    const std::uintptr_t from = addr & ~(kPage - 1);
    void* p = mmap(reinterpret_cast<void*>(from), end - from, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
                   -1, 0);
    if (p == MAP_FAILED) break;
    slot.faulted.store(info->si_code == BUS_ADRERR ? ENODATA : EIO, std::memory_order_release);
    return;
  }
  // Not ours: the fault happens again under the action in force before.
  sigaction(sig, &previous_sigbus, nullptr);
  (void)context;
}

void guard_start() {
  std::lock_guard lock(guard_mu);
  if (guard_users++ > 0) return;
  struct sigaction sa {};
  sa.sa_sigaction = on_sigbus;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGBUS, &sa, &previous_sigbus);
}

void guard_stop() {
  std::lock_guard lock(guard_mu);
  if (--guard_users > 0) return;
  sigaction(SIGBUS, &previous_sigbus, nullptr);
}

// Registers [begin, begin + len); the slot, or -1 when none is free (the
// window is then not guarded, which only a fault would show).
int guard_add(const void* begin, std::size_t len) {
  const auto b = reinterpret_cast<std::uintptr_t>(begin);
  for (int i = 0; i < kGuardSlots; ++i) {
    std::uintptr_t expected = 0;
    if (guard_slots[i].begin.load(std::memory_order_relaxed) != 0) continue;
    guard_slots[i].faulted.store(0, std::memory_order_relaxed);
    guard_slots[i].end.store(b + len, std::memory_order_relaxed);
    if (guard_slots[i].begin.compare_exchange_strong(expected, b, std::memory_order_acq_rel)) return i;
  }
  return -1;
}

// 0, or the error that a fault in the window stands for.
int guard_fault(int slot) {
  return slot >= 0 ? guard_slots[slot].faulted.load(std::memory_order_acquire) : 0;
}

void guard_remove(int slot) {
  if (slot < 0) return;
  guard_slots[slot].begin.store(0, std::memory_order_release);
  guard_slots[slot].end.store(0, std::memory_order_release);
}

}  // namespace

DataPath::DataPath(DataConsumer& consumer, int writers, Shape shape) : consumer_(consumer), shape_(shape) {
  writers = std::max(writers, 1);
  writes_itself_ = (shape_.cores > 0 ? shape_.cores : usable_cores()) == 1;
  // The checking thread that writes is done with each window before it
  // takes the next.
  max_windows_ = writes_itself_ ? 1 : std::max(1, shape_.windows_per_writer * writers);
  // The room of every window that may be mapped at once, taken now.
  piece_bytes_ = (shape_.window_bytes + kPage - 1) / kPage * kPage;
  pieces_.reserve(static_cast<std::size_t>(max_windows_));
  // On one core the windows are read into buffers of the room: there
  // mapping them cost more (the faults that bring the pages in, and the
  // unmapping) than the copy that reading makes, which several cores hide.
  reads_ = writes_itself_;
  void* room = mmap(nullptr, piece_bytes_ * static_cast<std::size_t>(max_windows_),
                    reads_ ? PROT_READ | PROT_WRITE : PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | (reads_ ? 0 : MAP_NORESERVE),
                    -1, 0);
  if (room == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "no room for the windows");
  for (int i = 0; i < max_windows_; ++i) pieces_.push_back(static_cast<byte*>(room) + i * piece_bytes_);
  guard_start();
  threads_.reserve(static_cast<std::size_t>(writers) + 1);
  try {
    // The cleanup signals are taken by the thread that runs the engine,
    // never by one of these.
    threads_.push_back(start_worker([this](std::stop_token stop) { check_loop(stop); }));
    for (int i = 0; i < writers && !writes_itself_; ++i) {
      threads_.push_back(start_worker([this](std::stop_token stop) { write_loop(stop); }));
    }
  } catch (...) {
    // The threads that did start are stopped and joined.
    cancel();
    guard_stop();
    for (void* piece : pieces_) munmap(piece, piece_bytes_);
    try {
      throw;
    } catch (const std::bad_alloc&) {
      // No memory for a thread's state: as when no thread can be had.
      throw std::system_error(ENOMEM, std::generic_category(), "no memory for the threads");
    }
  }
}

DataPath::~DataPath() {
  cancel();
  guard_stop();
  for (void* piece : pieces_) munmap(piece, piece_bytes_);
}

const byte* DataPath::map_window(int fd, off_t at, std::size_t len, bool& reserved) {
  void* piece = nullptr;
  {
    std::lock_guard lock(pieces_mu_);
    if (!pieces_.empty()) {
      piece = pieces_.back();
      pieces_.pop_back();
    }
  }
  // The window goes where the piece was (the address is a hint: nothing
  // else is ever mapped over).
  if (piece != nullptr) munmap(piece, piece_bytes_);
  void* map = mmap(piece, len, PROT_READ, MAP_SHARED, fd, at);
  reserved = piece != nullptr;
  if (map == MAP_FAILED) {
    const int error = errno;
    if (reserved) reserve_piece(piece);
    reserved = false;
    errno = error;
    return nullptr;
  }
  return static_cast<const byte*>(map);
}

void DataPath::reserve_piece(void* near) {
  void* p = mmap(near, piece_bytes_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  // Room taken by something else meanwhile: later windows map without.
  if (p == MAP_FAILED) return;
  std::lock_guard lock(pieces_mu_);
  pieces_.push_back(p);
}

bool DataPath::can_map(int fd, off_t at) {
  const off_t page = static_cast<off_t>(kPage);
  void* p = mmap(nullptr, kPage, PROT_READ, MAP_SHARED, fd, at - at % page);
  if (p == MAP_FAILED) return false;
  munmap(p, kPage);
  return true;
}

int DataPath::usable_cores() {
  cpu_set_t set;
  return sched_getaffinity(0, sizeof set, &set) == 0 ? std::max(CPU_COUNT(&set), 1) : 1;
}

int DataPath::writers_for_this_machine() { return std::clamp(usable_cores() - 1, 1, 3); }

void DataPath::copy(int cut_file, int in_fd, off_t in_offset, std::int64_t bytes, int out_fd, off_t out_offset,
                    PieceWriter* writer) {
  auto job = std::make_unique<Job>();
  job->cut_file = cut_file;
  job->in_fd = in_fd;
  job->in_offset = in_offset;
  job->bytes = bytes;
  job->out_fd = out_fd;
  job->out_offset = out_offset;
  job->writer = writer;
  {
    std::lock_guard lock(mu_);
    if (cancelled_) {
      job->produced = job->finished = true;
    }
    jobs_.push_back(std::move(job));
  }
  check_cv_.notify_one();
  take_cv_.notify_one();
}

DataPath::Job* DataPath::find(int cut_file) {
  for (auto it = jobs_.rbegin(); it != jobs_.rend(); ++it) {
    if ((*it)->cut_file == cut_file) return it->get();
  }
  return nullptr;
}

CopyOutcome DataPath::wait(int cut_file) {
  std::unique_lock lock(mu_);
  Job* job = find(cut_file);
  if (job == nullptr) return CopyOutcome{};
  done_cv_.wait(lock, [&] { return job->finished || cancelled_; });
  return job->finished ? job->outcome : CopyOutcome{CopyOutcome::Status::kCancelled, 0, job->outcome.written};
}

std::optional<CopyOutcome> DataPath::wait_for(int cut_file, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  Job* job = find(cut_file);
  if (job == nullptr) return CopyOutcome{};
  if (!done_cv_.wait_for(lock, timeout, [&] { return job->finished || cancelled_; })) return std::nullopt;
  return job->finished ? job->outcome : CopyOutcome{CopyOutcome::Status::kCancelled, 0, job->outcome.written};
}

void DataPath::cancel() {
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
  }
  for (std::jthread& t : threads_) t.request_stop();
  done_cv_.notify_all();
  for (std::jthread& t : threads_) {
    if (t.joinable()) t.join();
  }
  // Every thread has ended: what is still mapped can go.
  std::lock_guard lock(mu_);
  for (auto& job : jobs_) {
    for (Window& w : job->windows) release(w);
    job->windows.clear();
  }
  mapped_ = 0;
}

void DataPath::fail(Job& job, CopyOutcome::Status status, int error) {
  if (job.failed) return;
  job.failed = true;
  job.outcome.status = status;
  job.outcome.error = error;
}

void DataPath::release(Window& w) {
  guard_remove(w.guard);
  w.guard = -1;
  if (reads_) {
    if (w.map != nullptr) {
      std::lock_guard lock(pieces_mu_);
      pieces_.push_back(const_cast<byte*>(w.map));
    }
  } else if (w.map != nullptr) {
    munmap(const_cast<byte*>(w.map), w.map_len);
    if (w.reserved) reserve_piece(const_cast<byte*>(w.map));
  }
  w.map = nullptr;
  w.reserved = false;
}

void DataPath::finish(Job& job) {
  if (!job.failed) job.outcome.status = CopyOutcome::Status::kDone;
  job.finished = true;
  done_cv_.notify_all();
}

void DataPath::check_loop(std::stop_token stop) {
  for (std::size_t next = 0;; ++next) {
    Job* job;
    {
      std::unique_lock lock(mu_);
      if (!check_cv_.wait(lock, stop, [&] { return next < jobs_.size(); })) return;
      job = jobs_[next].get();
      if (job->produced) continue;  // queued after a cancel
    }
    if (!check_job(*job, stop)) return;
    std::lock_guard lock(mu_);
    job->produced = true;
    if (writes_itself_) {
      finish(*job);
    } else if (job->writer_waits) {
      job->more.notify_one();
    }
  }
}

bool DataPath::check_job(Job& job, std::stop_token& stop) {
  for (std::int64_t done = 0; done < job.bytes;) {
    {
      std::unique_lock lock(mu_);
      auto free = [&] { return mapped_ < max_windows_ || job.failed; };
      if (!free()) {
        check_waits_ = true;
        const bool woken = check_cv_.wait(lock, stop, free);
        check_waits_ = false;
        if (!woken) return false;
      }
      if (job.failed) return true;
      ++mapped_;
    }
    Window* w = next_window(job, done);
    if (w == nullptr) return true;
    const std::size_t len = w->len;  // `w` may be gone once checked
    if (!check_window(job, *w, stop)) return !stop.stop_requested();
    done += static_cast<std::int64_t>(len);
    const off_t end = job.in_offset + static_cast<off_t>(done);
    if (writes_itself_) {
      std::unique_lock lock(mu_);
      drop_front(job, lock);
    }
    // A mapping shows the bytes after the end of the file in its last page
    // as zeros: an input that is shorter than the copy has failed it.
    struct stat st;
    if (done == job.bytes && (fstat(job.in_fd, &st) != 0 || st.st_size < end)) {
      std::lock_guard lock(mu_);
      fail(job, CopyOutcome::Status::kReadFailed, ENODATA);
    }
  }
  return true;
}

DataPath::Window* DataPath::next_window(Job& job, std::int64_t done) {
  // The window: from the page that holds the next byte, at most
  // window_bytes of the copy.
  const off_t at = job.in_offset + static_cast<off_t>(done);
  const std::size_t lead = reads_ ? 0 : static_cast<std::size_t>(at % static_cast<off_t>(kPage));
  std::size_t len = static_cast<std::size_t>(
      std::min<std::int64_t>(static_cast<std::int64_t>(shape_.window_bytes - lead), job.bytes - done));
  bool reserved = false;
  int read_error = 0;
  const byte* map;
  if (reads_) {
    // A buffer is free for each window that may be in flight. An input
    // that ends early has shrunk.
    byte* buffer;
    {
      std::lock_guard lock(pieces_mu_);
      buffer = static_cast<byte*>(pieces_.back());
      pieces_.pop_back();
    }
    const std::size_t got = read_exactly_at(job.in_fd, buffer, len, at);
    if (got < len) {
      read_error = errno != 0 ? errno : ENODATA;
      len = got;
    }
    map = buffer;
  } else {
    map = map_window(job.in_fd, at - static_cast<off_t>(lead), lead + len, reserved);
  }
  const int error = errno;
  std::lock_guard lock(mu_);
  if (map == nullptr) {
    --mapped_;
    fail(job, CopyOutcome::Status::kReadFailed, error);
    return nullptr;
  }
  Window fresh;
  fresh.map = map;
  fresh.map_len = lead + len;
  fresh.reserved = reserved;
  fresh.data = fresh.map + lead;
  fresh.len = len;
  fresh.offset = done;
  fresh.read_error = read_error;
  if (!reads_) fresh.guard = guard_add(map, lead + len);
  try {
    job.windows.push_back(fresh);
  } catch (const std::bad_alloc&) {
    // No memory for its place in the queue (under a memory limit).
    release(fresh);
    --mapped_;
    fail(job, CopyOutcome::Status::kReadFailed, ENOMEM);
    return nullptr;
  }
  return &job.windows.back();
}

bool DataPath::check_window(Job& job, Window& w, std::stop_token& stop) {
  // A writer starts on a copy once its first piece is checked: pieces of a
  // small copy are smaller, so that the two threads still overlap.
  const std::size_t chunk =
      std::min(shape_.chunk_bytes, std::max(std::size_t{64} << 10, static_cast<std::size_t>(job.bytes / 8)));
  // Once the window is checked to its end a writer may let it go: what is
  // needed of it after that is read first.
  const std::size_t len = w.len;
  const int read_error = w.read_error;
  for (std::size_t at = 0; at < len || (len == 0 && read_error != 0);) {
    if (stop.stop_requested()) return false;
    const std::size_t n = std::min(writes_itself_ ? to_boundary(job, w, at) : chunk, len - at);
    int fault = 0;
    if (n > 0) {
      consumer_.consume(job.cut_file, w.offset + static_cast<std::int64_t>(at), w.data + at, n);
      fault = guard_fault(w.guard);
      if (fault == 0 && writes_itself_) write_piece(job, w, at, n);
    }
    std::unique_lock lock(mu_);
    if (fault != 0) fail(job, CopyOutcome::Status::kReadFailed, fault);
    if (!job.failed) {
      at += n;
      w.checked = at;
      if (writes_itself_) w.written = at;
      // A buffer that holds less than was asked ends the copy after what
      // it holds.
      if (at == len && read_error != 0) fail(job, CopyOutcome::Status::kReadFailed, read_error);
    }
    if (job.failed || at == len) w.check_done = true;
    if (job.writer_waits) job.more.notify_one();
    if (job.failed) {
      if (writes_itself_) drop_front(job, lock);
      return false;
    }
  }
  return true;
}

void DataPath::write_loop(std::stop_token stop) {
  for (;;) {
    Job* job;
    {
      std::unique_lock lock(mu_);
      if (!take_cv_.wait(lock, stop, [&] { return next_write_ < jobs_.size(); })) return;
      job = jobs_[next_write_++].get();
      if (job->finished) continue;  // queued after a cancel
    }
    if (!write_job(*job, stop)) return;
    std::lock_guard lock(mu_);
    finish(*job);
  }
}

std::size_t DataPath::to_boundary(const Job& job, const Window& w, std::size_t from) const {
  const auto chunk = static_cast<off_t>(std::min(shape_.chunk_bytes, kWriteBoundary));
  const off_t at = job.out_offset + static_cast<off_t>(w.offset + static_cast<std::int64_t>(from));
  return static_cast<std::size_t>(chunk - at % chunk);
}

void DataPath::write_piece(Job& job, const Window& w, std::size_t from, std::size_t len) {
  const off_t at = job.out_offset + static_cast<off_t>(w.offset + static_cast<std::int64_t>(from));
  const std::size_t wrote = job.writer == nullptr ? write_all_at(job.out_fd, w.data + from, len, at)
                                                 : job.writer->write_at(job.out_fd, w.data + from, len, at);
  const int error = wrote == len ? 0 : errno;
  written_.fetch_add(static_cast<std::int64_t>(wrote), std::memory_order_relaxed);
  std::lock_guard lock(mu_);
  job.outcome.written += static_cast<std::int64_t>(wrote);
  if (error == 0) {
    // written in full
  } else if (error == EFAULT) {
    // The source pages went away under the write: the input shrank.
    fail(job, CopyOutcome::Status::kReadFailed, ENODATA);
  } else {
    fail(job, CopyOutcome::Status::kWriteFailed, error);
  }
}

void DataPath::drop_front(Job& job, std::unique_lock<std::mutex>& lock) {
  Window& w = job.windows.front();
  lock.unlock();
  release(w);
  lock.lock();
  job.windows.pop_front();
  --mapped_;
  if (check_waits_) check_cv_.notify_one();
}

bool DataPath::write_job(Job& job, std::stop_token& stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    auto ready = [&] {
      if (job.windows.empty()) return job.produced;
      const Window& w = job.windows.front();
      return w.checked > w.written || w.check_done;
    };
    if (!ready()) {
      job.writer_waits = true;
      const bool woken = job.more.wait(lock, stop, ready);
      job.writer_waits = false;
      if (!woken) return false;
    }
    if (job.windows.empty()) return true;
    Window& w = job.windows.front();
    const std::size_t from = w.written;
    const std::size_t to = std::min(w.checked, from + to_boundary(job, w, from));
    if (!job.failed && to > from) {
      lock.unlock();
      write_piece(job, w, from, to - from);
      lock.lock();
    }
    w.written = to;
    if (w.check_done && (w.written == w.len || job.failed)) drop_front(job, lock);
  }
}

alignas(4096) byte WriteBehind::buffers_[WriteBehind::kBuffers][WriteBehind::kBlockBytes];

WriteBehind::WriteBehind(DataConsumer& consumer) : consumer_(consumer) {
  for (auto& b : buffers_) free_.push_back(b);
  if (DataPath::usable_cores() == 1) {
    inline_ = true;
    return;
  }
  try {
    thread_ = start_worker([this](std::stop_token stop) { run(stop); });
  } catch (const std::system_error&) {
    // No thread to be had: every block is written when it is handed over.
    inline_ = true;
  } catch (const std::bad_alloc&) {
    inline_ = true;
  }
}

WriteBehind::~WriteBehind() {
  (void)drain();
  thread_.request_stop();
  cv_.notify_all();
}

byte* WriteBehind::buffer() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !free_.empty(); });
  byte* b = free_.back();
  free_.pop_back();
  return b;
}

void WriteBehind::write(byte* buf, std::size_t len, int cut_file, std::int64_t offset, int fd) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(Block{buf, len, cut_file, offset, fd});
  }
  cv_.notify_all();
  if (inline_) process_next();
}

CopyOutcome WriteBehind::drain() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return queue_.empty() && !busy_; });
  CopyOutcome r = outcome_;
  outcome_ = CopyOutcome{CopyOutcome::Status::kDone, 0, 0};
  return r;
}

bool WriteBehind::failed() {
  std::lock_guard lock(mu_);
  return outcome_.status != CopyOutcome::Status::kDone;
}

void WriteBehind::run(std::stop_token stop) {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait(lock, stop, [&] { return !queue_.empty(); })) return;
    }
    process_next();
  }
}

void WriteBehind::process_next() {
  Block b;
  bool failed;
  {
    std::lock_guard lock(mu_);
    b = queue_.front();
    queue_.pop_front();
    busy_ = true;
    failed = outcome_.status != CopyOutcome::Status::kDone;
  }
  std::size_t done = 0;
  int error = 0;
  if (!failed && b.len > 0) {
    consumer_.consume(b.cut_file, b.offset, b.buf, b.len);
    done = write_all(b.fd, b.buf, b.len);
    if (done < b.len) error = errno;
  }
  {
    std::lock_guard lock(mu_);
    outcome_.written += static_cast<std::int64_t>(done);
    if (error != 0 && outcome_.status == CopyOutcome::Status::kDone) {
      outcome_.status = CopyOutcome::Status::kWriteFailed;
      outcome_.error = error;
    }
    free_.push_back(b.buf);
    busy_ = false;
  }
  cv_.notify_all();
}
