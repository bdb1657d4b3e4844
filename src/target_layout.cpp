// Where a stitch's target holds the data of each cut file of the set.
#include "target_layout.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "crc.h"
#include "message.h"
#include "stream.h"

namespace {

// Copies `len` bytes of `fd` at `from` to `to` through `buf`.
bool copy_within(int fd, std::int64_t from, std::int64_t to, byte* buf, std::size_t len) {
  return read_exactly_at(fd, buf, len, static_cast<off_t>(from)) == len &&
         write_all_at(fd, buf, len, static_cast<off_t>(to)) == len;
}

// Moves `n` bytes of `fd` from `from` to `to`, the two ranges possibly
// overlapping.
bool move_bytes(int fd, std::int64_t from, std::int64_t to, std::int64_t n) {
  if (from == to || n <= 0) return true;
  std::vector<byte> buf(static_cast<std::size_t>(std::min<std::int64_t>(n, kTransferBytes)));
  const std::int64_t step = static_cast<std::int64_t>(buf.size());
  if (to < from) {
    for (std::int64_t at = 0; at < n; at += step) {
      std::size_t len = static_cast<std::size_t>(std::min(step, n - at));
      if (!copy_within(fd, from + at, to + at, buf.data(), len)) return false;
    }
  } else {
    for (std::int64_t end = n; end > 0; end -= step) {
      std::int64_t at = std::max<std::int64_t>(0, end - step);
      std::size_t len = static_cast<std::size_t>(end - at);
      if (!copy_within(fd, from + at, to + at, buf.data(), len)) return false;
    }
  }
  return true;
}

// Whether the header `h` of cut file `index` says that a cut file after it
// follows, so that it holds a full cut file's data.
bool before_the_last(int index, const CutFileHeader& h) {
  return h.count == kPlaceholderCount || index < h.count;
}

}  // namespace

TargetLayout::TargetLayout(int fd, std::string target_name, bool spread)
    : fd_(fd), target_name_(std::move(target_name)), spread_(spread) {}

std::int64_t TargetLayout::place(int index, const CutFileHeader& h) const {
  // In device and prompted mode the set may have no recovery files, and the
  // target is then what it always was: the cut files' data one after the
  // other. A rebuild moves them to their places.
  if (!spread_) return -1;
  // Every cut file but the last holds a full cut file's data: as many bytes
  // as a usable cut file before this one held, or else as this one's own
  // header declares. A header that proved damaged places nothing after it,
  // so the usable cut files never overlap.
  std::int64_t full = full_bytes_;
  if (full < 0 && h.index == index && before_the_last(index, h) && h.size > 0) full = h.size;
  return full < 0 ? -1 : offset_in_set(index, full);
}

void TargetLayout::wrote(int index, std::int64_t offset, std::int64_t bytes, const CutFileHeader& h) {
  if (index < 1 || index > kMaxCutFiles) return;
  held_[index - 1] = {true, offset, bytes};
  if (full_bytes_ < 0 && before_the_last(index, h) && bytes > 0) full_bytes_ = bytes;
}

bool TargetLayout::arrange(int cut_files, std::int64_t full_bytes) {
  // Those moved towards the start go first, from the first on, then those
  // moved towards the end, from the last back, so that none is overwritten
  // before it moved.
  const int k = std::min(cut_files, kMaxCutFiles);
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 1; i <= k; ++i) {
      const int j = pass == 0 ? i : k + 1 - i;
      Held& m = held_[j - 1];
      const std::int64_t to = offset_in_set(j, full_bytes);
      if (!m.usable || m.offset == to) continue;
      if ((m.offset > to) != (pass == 0)) continue;
      if (!move_bytes(fd_, m.offset, to, m.bytes)) {
        message(MSG_ERROR, {"can't move the data of cut file #", std::to_string(j), " in ", target_name_, ": ",
                            std::strerror(errno)});
        return false;
      }
      m.offset = to;
    }
  }
  return true;
}

bool TargetLayout::end_at(std::int64_t set_bytes) {
  if (::ftruncate(fd_, static_cast<off_t>(set_bytes)) != 0) {
    message(MSG_ERROR, {"can't set the length of ", target_name_, ": ", std::strerror(errno)});
    return false;
  }
  return true;
}
