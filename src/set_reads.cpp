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
#include <optional>
#include <new>
#include <system_error>
#include <thread>

#include "crc.h"
#include "datapath.h"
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
    r.unreadable = true;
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
    r.unreadable = c.unreadable;
  } else {
    r.ok = data_crc_of(fd, r.bytes, buf, r.own, r.why, &shared.done_bytes, &r.sums);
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

int cores_for_this_process() {
  cpu_set_t set;
  return sched_getaffinity(0, sizeof set, &set) == 0 ? std::max(CPU_COUNT(&set), 1) : 1;
}

int readers_for(std::size_t files) {
  return static_cast<int>(std::min<std::size_t>(files, static_cast<std::size_t>(std::min(cores_for_this_process(), kMaxReaders))));
}

// The data CRC of each cut file the data path shows, from a start of 0, by
// its place in the reads; on the data path's checking thread.
// With room for them in a read's `sums`, the sums of its blocks too, the
// data coming in order from offset 0.
class OwnCrcs final : public DataConsumer {
 public:
  OwnCrcs(std::vector<SetFileRead>& reads, std::atomic<std::int64_t>& done)
      : reads_(reads), crc_(reads.size(), 0), streams_(reads.size()), done_(done) {
    for (std::size_t i = 0; i < reads.size(); ++i) streams_[i].start(reads[i].sums.data(), 0);
  }
  void consume(int file, std::int64_t, const byte* data, std::size_t len) override {
    const auto i = static_cast<std::size_t>(file);
    CRC_ProcessBlock(crc_[i], data, static_cast<std::ptrdiff_t>(len));
    if (!reads_[i].sums.empty()) streams_[i].add(data, len);
    done_.fetch_add(static_cast<std::int64_t>(len), std::memory_order_relaxed);
  }
  std::uint16_t crc(std::size_t file) const { return crc_[file]; }
  // After the data of read `file` came whole: its last block's sum.
  void close(std::size_t file) {
    if (!reads_[file].sums.empty()) streams_[file].close(std::ssize(reads_[file].sums));
  }

 private:
  std::vector<SetFileRead>& reads_;
  std::vector<std::uint16_t> crc_;
  std::vector<BlockStream> streams_;
  std::atomic<std::int64_t>& done_;
};

// On one core a read's copy out of the page cache costs about as much as
// the CRC itself: the cut files that can be mapped are then read through
// the data path's mapping (datapath.h) into /dev/null, their CRCs taken by
// its checking thread, as a stitch into /dev/null reads them. Marks what it
// read; leaves the rest (and everything, when the data path cannot start)
// to the caller.
void read_mapped(Shared& shared) {
  std::vector<SetFileRead>& reads = shared.reads;
  struct Fds {
    std::vector<int> fd;
    ~Fds() {
      for (int f : fd) {
        if (f >= 0) ::close(f);
      }
    }
  } fds;
  fds.fd.assign(reads.size() + 1, -1);
  const int null_fd = fds.fd.back() = open_fd("/dev/null", O_WRONLY);
  if (null_fd < 0) return;
  OwnCrcs crcs(reads, shared.done_bytes);
  std::optional<DataPath> path;
  try {
    path.emplace(crcs, 1);
  } catch (const std::system_error&) {
    return;  // no thread or address space for it: read as on several cores
  }
  std::vector<bool> queued(reads.size());
  for (std::size_t i = 0; i < reads.size(); ++i) {
    SetFileRead& r = reads[i];
    if (r.recovery || r.bytes <= 0) continue;
    const int fd = fds.fd[i] = open_fd(r.name.c_str(), O_RDONLY | O_NOCTTY);
    if (fd < 0 || !DataPath::can_map(fd, static_cast<off_t>(kHeaderBytes))) continue;
    path->copy(static_cast<int>(i), fd, static_cast<off_t>(kHeaderBytes), r.bytes, null_fd, 0);
    queued[i] = true;
  }
  for (std::size_t i = 0; i < reads.size(); ++i) {
    if (!queued[i]) continue;
    std::optional<CopyOutcome> outcome;
    while (!(outcome = path->wait_for(static_cast<int>(i), std::chrono::milliseconds(200)))) {
      progress_update(shared.done_bytes.load(std::memory_order_relaxed), static_cast<int>(i + 1));
    }
    SetFileRead& r = reads[i];
    if (outcome->status == CopyOutcome::Status::kDone) {
      r.ok = true;
      r.own = crcs.crc(i);
      crcs.close(i);
    } else if (outcome->status == CopyOutcome::Status::kReadFailed) {
      r.why = outcome->error == ENODATA ? std::string("it ends early")
                                        : std::string("it can't be read: ") + std::strerror(outcome->error);
    } else {
      continue;  // read again by the caller
    }
    r.done = true;
  }
}

}  // namespace

bool data_crc_of(int fd, std::int64_t bytes, std::vector<byte>& buf, std::uint16_t& crc, std::string& why,
                 std::atomic<std::int64_t>* counted, std::vector<BlockSum>* sums) {
  crc = 0;
  const bool summed = sums != nullptr && !sums->empty();
  BlockStream stream;
  if (summed) stream.start(sums->data(), 0);
  for (std::int64_t at = 0; at < bytes;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(bytes - at, std::ssize(buf)));
    errno = 0;
    const std::size_t got = read_exactly_at(fd, buf.data(), want, static_cast<off_t>(kHeaderBytes + at));
    if (got != want) {
      why = errno != 0 ? std::string("it can't be read: ") + std::strerror(errno) : "it ends early";
      return false;
    }
    CRC_ProcessBlock(crc, buf.data(), static_cast<std::ptrdiff_t>(got));
    if (summed) stream.add(buf.data(), got);
    at += static_cast<std::int64_t>(got);
    if (counted != nullptr) counted->fetch_add(static_cast<std::int64_t>(got), std::memory_order_relaxed);
  }
  if (summed) stream.close(std::ssize(*sums));
  return true;
}

void read_set_files(std::vector<SetFileRead>& reads) {
  Shared shared(reads);
  const int want = readers_for(reads.size());
  std::vector<std::jthread> threads;
  if (cores_for_this_process() == 1) read_mapped(shared);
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
