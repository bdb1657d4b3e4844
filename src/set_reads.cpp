// The reads of a set check, several files at once.
#include "set_reads.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "crc.h"
#include "header.h"
#include "progress.h"
#include "recovery_format.h"
#include "signals.h"
#include "stream.h"

namespace {

// The files of one call and how far their reading has come; shared by the
// readers and the thread that shows the progress line.
struct Shared {
  explicit Shared(std::vector<SetFileRead>& r) : reads(r) {}
  std::vector<SetFileRead>& reads;
  std::atomic<std::size_t> next{0};        // the next file a reader takes
  std::atomic<std::int64_t> done_bytes{0};  // data bytes read so far, all files
  std::mutex mu;
  std::condition_variable cv;
  int readers_left = 0;  // with mu held
};

// Adds the pieces a recovery file's check reads to the progress count.
bool count_piece(void* context, std::int64_t, const byte*, std::size_t n) {
  static_cast<Shared*>(context)->done_bytes.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
  return true;
}

void read_one(SetFileRead& r, std::vector<byte>& buf, Shared& shared) {
  const int fd = open_fd(r.name.c_str(), O_RDONLY | O_NOCTTY);
  if (fd < 0) {
    r.why = std::string("it can't be opened: ") + std::strerror(errno);
    return;
  }
  struct Closed {
    int fd;
    ~Closed() { ::close(fd); }
  } closed{fd};
  if (r.recovery) {
    RecoveryFileCheck c = check_recovery_file(fd, count_piece, &shared);
    r.ok = c.header.has_value();
    if (!r.ok) r.why = std::move(c.problem);
  } else {
    r.ok = data_crc_of(fd, r.bytes, buf, r.own, r.why, &shared.done_bytes);
  }
}

// A reader: takes the next file until none is left, and marks each one it
// read to its end; the calling thread, reading alone, also shows the
// progress line (`show`). A worker that the memory fails (under a limit
// such as ulimit -v) leaves its file to the calling thread.
void reader(Shared& shared, bool show) {
  std::vector<byte> buf(kTransferBytes);
  for (;;) {
    const std::size_t i = shared.next.fetch_add(1);
    if (i >= shared.reads.size()) break;
    SetFileRead& r = shared.reads[i];
    read_one(r, buf, shared);
    r.done = true;
    if (show) progress_update(shared.done_bytes.load(std::memory_order_relaxed), static_cast<int>(i + 1));
  }
}

void worker(Shared& shared) {
  try {
    reader(shared, false);
  } catch (const std::bad_alloc&) {
    // Its file is read again by the calling thread.
  }
  const std::lock_guard lock(shared.mu);
  --shared.readers_left;
  shared.cv.notify_all();
}

int readers_for(std::size_t files) {
  cpu_set_t set;
  const int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return static_cast<int>(std::min<std::size_t>(files, static_cast<std::size_t>(std::clamp(cores, 1, kMaxReaders))));
}

}  // namespace

bool data_crc_of(int fd, std::int64_t bytes, std::vector<byte>& buf, std::uint16_t& crc, std::string& why,
                 std::atomic<std::int64_t>* counted) {
  crc = 0;
  for (std::int64_t at = 0; at < bytes;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(bytes - at, std::ssize(buf)));
    errno = 0;
    const std::size_t got = read_exactly_at(fd, buf.data(), want, static_cast<off_t>(kHeaderBytes + at));
    if (got != want) {
      why = errno != 0 ? std::string("it can't be read: ") + std::strerror(errno) : "it ends early";
      return false;
    }
    CRC_ProcessBlock(crc, buf.data(), static_cast<std::ptrdiff_t>(got));
    at += static_cast<std::int64_t>(got);
    if (counted != nullptr) counted->fetch_add(static_cast<std::int64_t>(got), std::memory_order_relaxed);
  }
  return true;
}

void read_set_files(std::vector<SetFileRead>& reads) {
  Shared shared(reads);
  const int want = readers_for(reads.size());
  std::vector<std::jthread> threads;
  if (want > 1) {
    shared.readers_left = want;
    try {
      for (int i = 0; i < want; ++i) threads.push_back(start_worker([&shared] { worker(shared); }));
    } catch (const std::system_error&) {
      // Fewer threads than asked for (a limit on threads or address
      // space): those started do the work.
    } catch (const std::bad_alloc&) {
    }
    std::unique_lock lock(shared.mu);
    shared.readers_left -= want - static_cast<int>(threads.size());
    while (shared.readers_left > 0) {
      shared.cv.wait_for(lock, std::chrono::milliseconds(200));
      const std::int64_t done = shared.done_bytes.load(std::memory_order_relaxed);
      lock.unlock();
      progress_update(done, static_cast<int>(std::min(shared.next.load(), reads.size())));
      lock.lock();
    }
  }
  threads.clear();  // joined
  // What no worker read to its end (none started, or the memory failed
  // one), read here.
  for (SetFileRead& r : reads) {
    if (r.done) continue;
    r.ok = false;
    r.why.clear();
    std::vector<byte> buf(kTransferBytes);
    read_one(r, buf, shared);
    r.done = true;
    progress_update(shared.done_bytes.load(std::memory_order_relaxed), static_cast<int>(&r - reads.data() + 1));
  }
}
