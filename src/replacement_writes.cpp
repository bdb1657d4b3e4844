// The writes of a replacement that skip what the existing file already
// holds.
#include "replacement_writes.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "block_sum_ops.h"
#include "signals.h"
#include "stream.h"

namespace {

// Bytes read from the existing file at a time, to compare or to copy: as
// the data path's writes, which stay in the processor's cache between the
// read, the sum and the write.
constexpr std::size_t kStepBytes = std::size_t{512} << 10;

// The XXH3-128 of the block sums, built for this CPU.
const SumOps& sum() { return chosen_sum_ops(); }

bool same_sum(SumParts a, SumParts b) { return a.high == b.high && a.low == b.low; }

using Failure = ReplacementWrites::Failure;

struct Copied {
  Failure failure = Failure::kNone;
  int error = 0;
};

// Reads `n` bytes of `fd` at `at` into `buf` and adds them to the sum
// `state`; the failure otherwise.
Copied read_step(int fd, byte* buf, std::size_t n, off_t at, void* state) {
  if (read_exactly_at(fd, buf, n, at) != n) {
    // An existing file that ends first is shorter now.
    return errno == 0 ? Copied{Failure::kChanged, 0} : Copied{Failure::kReadFailed, errno};
  }
  sum().update(state, buf, n);
  return Copied{};
}

// Copies the first `len` bytes of `from` to `to`, adding them to the sum
// `state` as they are read, in steps of kStepBytes. One thread reads each
// step and sums it while this one writes the step before, a few steps
// behind, through buffers of its own (`first` among them); on one core, or
// when no thread or memory can be had, this thread reads and writes each
// step in turn, through `first`.
Copied copy_range(int from, int to, off_t len, void* state, byte* first) {
  constexpr int kSlots = 3;
  const std::int64_t steps = (len + static_cast<off_t>(kStepBytes) - 1) / static_cast<off_t>(kStepBytes);
  auto step_at = [&](std::int64_t i) { return static_cast<off_t>(i) * static_cast<off_t>(kStepBytes); };
  auto step_len = [&](std::int64_t i) {
    return static_cast<std::size_t>(std::min<off_t>(len - step_at(i), static_cast<off_t>(kStepBytes)));
  };
  auto write_step = [&](const byte* buf, std::int64_t i) {
    return write_all_at(to, buf, step_len(i), step_at(i)) == step_len(i) ? Copied{}
                                                                         : Copied{Failure::kWriteFailed, errno};
  };
  std::unique_ptr<byte[]> more(DataPath::usable_cores() > 1 ? new (std::nothrow) byte[2 * kStepBytes] : nullptr);
  std::mutex mu;
  std::condition_variable cv;
  std::int64_t read = 0, written = 0;  // steps done by each side
  bool reader_ended = false, writer_ended = false;
  Copied read_outcome;
  std::jthread reader;
  if (more != nullptr) {
    try {
      reader = start_worker([&] {
        byte* const slots[kSlots] = {first, more.get(), more.get() + kStepBytes};
        for (std::int64_t i = 0; i < steps; ++i) {
          {
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return i - written < kSlots || writer_ended; });
            if (writer_ended) break;
          }
          const Copied r = read_step(from, slots[i % kSlots], step_len(i), step_at(i), state);
          std::lock_guard lock(mu);
          if (r.failure != Failure::kNone) {
            read_outcome = r;
            break;
          }
          read = i + 1;
          cv.notify_one();
        }
        std::lock_guard lock(mu);
        reader_ended = true;
        cv.notify_one();
      });
    } catch (const std::system_error&) {
      more.reset();
    } catch (const std::bad_alloc&) {
      more.reset();
    }
  }
  if (more == nullptr) {
    for (std::int64_t i = 0; i < steps; ++i) {
      Copied r = read_step(from, first, step_len(i), step_at(i), state);
      if (r.failure == Failure::kNone) r = write_step(first, i);
      if (r.failure != Failure::kNone) return r;
    }
    return Copied{};
  }
  byte* const slots[kSlots] = {first, more.get(), more.get() + kStepBytes};
  Copied outcome;
  for (std::int64_t i = 0; i < steps; ++i) {
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return read > i || reader_ended; });
      if (read <= i) break;  // the reader failed
    }
    outcome = write_step(slots[i % kSlots], i);
    std::lock_guard lock(mu);
    if (outcome.failure != Failure::kNone) {
      writer_ended = true;
    } else {
      written = i + 1;
    }
    cv.notify_one();
    if (writer_ended) break;
  }
  reader.join();
  return outcome.failure != Failure::kNone ? outcome : read_outcome;
}

}  // namespace

ReplacementWrites::~ReplacementWrites() {
  if (hash_ != nullptr) sum().release(hash_);
  if (old_fd_ >= 0) ::close(old_fd_);
}

bool ReplacementWrites::start(int old_fd, int temp_fd) {
  std::lock_guard lock(mu_);
  old_fd_ = old_fd;
  temp_fd_ = temp_fd;
  if (old_fd < 0 || fstat(old_fd, &old_) != 0 || !S_ISREG(old_.st_mode)) return false;
  hash_ = sum().create();
  buf_.reset(new (std::nothrow) byte[kStepBytes]);
  if (hash_ == nullptr || buf_ == nullptr) return false;
  sum().reset(hash_);
  comparing_ = true;
  end_ = known_ = 0;
  return true;
}

bool ReplacementWrites::comparing() const {
  std::lock_guard lock(mu_);
  return comparing_;
}

off_t ReplacementWrites::compared() const {
  std::lock_guard lock(mu_);
  return comparing_ ? end_ : -1;
}

ReplacementWrites::Failure ReplacementWrites::failure() const {
  std::lock_guard lock(mu_);
  return failure_;
}

int ReplacementWrites::error() const {
  std::lock_guard lock(mu_);
  return error_;
}

void ReplacementWrites::fail(Failure why, int err) {
  if (failure_ == Failure::kNone) {
    failure_ = why;
    error_ = err;
  }
  errno = why == Failure::kWriteFailed ? err : EIO;
}

std::size_t ReplacementWrites::compare(const byte* data, std::size_t n, off_t at) {
  std::size_t same = 0;
  while (same < n) {
    const std::size_t step = std::min(n - same, kStepBytes);
    const off_t from = at + static_cast<off_t>(same);
    // An existing file that ends first (or cannot be read) holds other
    // bytes than the rebuild.
    if (read_exactly_at(old_fd_, buf_.get(), step, from) != step || std::memcmp(buf_.get(), data + same, step) != 0) {
      break;
    }
    sum().update(hash_, data + same, step);
    same += step;
    end_ += static_cast<off_t>(step);
  }
  return same;
}

std::size_t ReplacementWrites::write_at(int fd, const byte* data, std::size_t n, off_t at) {
  std::lock_guard lock(mu_);
  std::size_t same = 0;
  if (comparing_) {
    if (fd == temp_fd_ && at == end_) same = compare(data, n, at);
    if (same == n) return n;
    if (!copy_compared()) return same;
  }
  // A write that comes before the end of what was copied writes over it.
  const off_t from = at + static_cast<off_t>(same);
  if (fd == temp_fd_ && from < known_) known_ = from;
  return same + write_all_at(fd, data + same, n - same, from);
}

bool ReplacementWrites::holds(const byte* data, std::size_t n, off_t at) const {
  std::lock_guard lock(mu_);
  if (!comparing_ || n > kStepBytes) return false;
  return read_exactly_at(old_fd_, buf_.get(), n, at) == n && std::memcmp(buf_.get(), data, n) == 0;
}

bool ReplacementWrites::reserve(off_t from, off_t len) {
  std::lock_guard lock(mu_);
  if (!comparing_) return false;
  room_end_ = std::max(room_end_, from + len);
  return true;
}

bool ReplacementWrites::diverge() {
  std::lock_guard lock(mu_);
  // What comes next may write anywhere: nothing is known to be alike.
  const bool copied = !comparing_ || copy_compared();
  known_ = 0;
  return copied && failure_ == Failure::kNone;
}

bool ReplacementWrites::copy_compared() {
  comparing_ = false;
  // Room for the copy first, and for the rest of the data the caller said
  // would come (reserve()), as the stitch gives its data; where there is
  // none the writes find that out.
  const off_t room = std::max(end_, room_end_);
  if (room > 0) {
    while (::fallocate(temp_fd_, FALLOC_FL_KEEP_SIZE, 0, room) != 0 && errno == EINTR) {
    }
  }
  if (end_ == 0) return true;
  void* again = sum().create();
  if (again == nullptr) {
    fail(Failure::kReadFailed, ENOMEM);
    return false;
  }
  sum().reset(again);
  const Copied copied = copy_range(old_fd_, temp_fd_, end_, again, buf_.get());
  bool ok = copied.failure == Failure::kNone;
  if (!ok) fail(copied.failure, copied.error);
  // The copy is what was compared only when the whole of it hashes alike;
  // a file that changed on the way fails here, and its copy is given up.
  if (ok && !same_sum(sum().digest(again), sum().digest(hash_))) {
    fail(Failure::kChanged, 0);
    ok = false;
  }
  sum().release(again);
  if (ok) known_ = end_;
  return ok;
}

bool ReplacementWrites::unchanged(const struct stat& now) const {
  return now.st_dev == old_.st_dev && now.st_ino == old_.st_ino && now.st_size == old_.st_size &&
         now.st_mtim.tv_sec == old_.st_mtim.tv_sec && now.st_mtim.tv_nsec == old_.st_mtim.tv_nsec &&
         now.st_ctim.tv_sec == old_.st_ctim.tv_sec && now.st_ctim.tv_nsec == old_.st_ctim.tv_nsec;
}

ReplacementWrites::Verdict ReplacementWrites::verdict(const struct stat& now) const {
  std::lock_guard lock(mu_);
  if (!comparing_ || !unchanged(now)) return Verdict::kUnknown;
  return now.st_size == end_ ? Verdict::kSame : Verdict::kDiffers;
}

off_t ReplacementWrites::known_same(const struct stat& now) const {
  std::lock_guard lock(mu_);
  return !comparing_ && failure_ == Failure::kNone && unchanged(now) ? known_ : 0;
}
