// Recovery files: the Cauchy matrix, the recovery-file header, the parity
// encoder and the rebuild of missing cut files. All arithmetic in GF(2^8)
// is the erasure-code library's; this file only chooses the coefficients.
#include "recovery.h"

#include <fcntl.h>
#include <isa-l/erasure_code.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>
#include <utility>

#include "chopnames.h"
#include "message.h"

namespace {

// The columns of the coefficient matrix: one per possible cut file.
constexpr int kColumns = kMaxCutFiles;
// x_r = 99 + r: recovery rows and cut-file columns never share a value, so
// no denominator (x_r xor y_j) is zero.
constexpr int kRowBase = 99;
static_assert(kRowBase >= kColumns && kRowBase + kMaxRecoveryFiles - 1 <= 255);

// The erasure-code library counts in int; pieces are handed to it in
// pieces of at most this many bytes.
constexpr std::size_t kMaxCodeBytes = std::size_t{1} << 30;

constexpr std::size_t kPage = 4096;

// The bytes of windows in all that stay in the cache while the library
// codes them: measured on this design's decode (a set of 64 cut files),
// 64 KiB windows coded three to four times as fast as 1 MiB ones.
constexpr std::size_t kCodingCache = std::size_t{4} << 20;

// Windows of at most `per_buffer` bytes, a whole number of pages and at
// least one.
std::size_t window_bytes(std::size_t budget, std::size_t buffers, std::int64_t limit) {
  std::size_t w = budget / std::max<std::size_t>(buffers, 1) / kPage * kPage;
  w = std::clamp(w, kPage, kMaxCodeBytes);
  if (limit > 0 && static_cast<std::int64_t>(w) > limit) w = static_cast<std::size_t>(limit);
  return w;
}

// The system's text for the current errno.
std::string reason() { return std::strerror(errno); }

// Reads exactly `n` bytes at `offset`; false on an error or an early end
// (errno is then 0).
bool read_exactly(int fd, std::int64_t offset, byte* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(offset + static_cast<std::int64_t>(got)));
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r == 0) {
      errno = 0;
      return false;
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

// Reads up to `n` bytes at `offset`, filling what lies past the end of the
// file with zeros; false on an error.
bool read_or_zeros(int fd, std::int64_t offset, byte* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(offset + static_cast<std::int64_t>(got)));
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r == 0) {
      std::memset(buf + got, 0, n - got);
      return true;
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

bool write_exactly(int fd, std::int64_t offset, const byte* buf, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = ::pwrite(fd, buf + done, n - done, static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    if (r > 0) {
      done += static_cast<std::size_t>(r);
    } else if (r == 0) {
      errno = EIO;
      return false;
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

// The CRC-16 state from a start of 0 after `n` bytes.
std::uint16_t crc_from(std::uint16_t state, const byte* data, std::size_t n) {
  CRC_ProcessBlock(state, data, static_cast<std::ptrdiff_t>(n));
  return state;
}

// ec_encode_data_update over pieces the library's int can count.
void code_update(std::size_t n, int rows, int column, unsigned char* tables, const byte* data,
                 unsigned char** coding) {
  unsigned char* out[kMaxRecoveryFiles];
  for (std::size_t done = 0; done < n;) {
    std::size_t piece = std::min(n - done, kMaxCodeBytes);
    for (int r = 0; r < rows; ++r) out[r] = coding[r] + done;
    ec_encode_data_update(static_cast<int>(piece), kColumns, rows, column, tables,
                          const_cast<byte*>(data + done), out);
    done += piece;
  }
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

long long decimal(std::string_view s) {
  long long v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

}  // namespace

std::uint8_t recovery_coefficient(int row, int column) {
  return gf_inv(static_cast<unsigned char>((kRowBase + row) ^ column));
}

// ---------------------------------------------------------------------------
// The set and the recovery line.

std::int64_t RecoverySet::shard_bytes() const { return std::min(full_bytes, set_bytes); }

std::int64_t RecoverySet::cut_file_bytes(int index) const {
  return index < cut_files ? full_bytes : set_bytes - full_bytes * (cut_files - 1);
}

bool RecoverySet::possible() const {
  if (cut_files < 1 || cut_files > kMaxCutFiles) return false;
  if (full_bytes < 1 || full_bytes > INT32_MAX) return false;
  return set_bytes >= full_bytes * (cut_files - 1) && set_bytes <= full_bytes * cut_files;
}

namespace {

// The recovery line up to its last four digits.
std::string recovery_line_head(const RecoverySet& set) {
  char text[kRecoveryLineBytes + 32];
  std::snprintf(text, sizeof text, "recovery: %02d cut files, full %010lld bytes, set %012lld bytes, set crc 0x%04X, header crc 0x",
                set.cut_files, static_cast<long long>(set.full_bytes), static_cast<long long>(set.set_bytes),
                static_cast<unsigned>(set.set_crc));
  return text;
}

std::string hex4(std::uint16_t v) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(v));
  return text;
}

// The value of upper-case hexadecimal digits; -1 for any other text.
long hex_value(std::string_view digits) {
  if (digits.empty()) return -1;
  long value = 0;
  for (char c : digits) {
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

}  // namespace

std::string recovery_line(const RecoverySet& set, std::uint16_t header_crc) {
  return recovery_line_head(set) + hex4(header_crc);
}

bool is_recovery_line(std::string_view line) { return line.substr(0, kRecoveryMarker.size()) == kRecoveryMarker; }

std::optional<RecoverySet> parse_recovery_line(std::string_view line, std::uint16_t* header_crc) {
  // The fields stand at fixed places; the line must be exactly the one
  // written for the values found there.
  if (line.size() != kRecoveryLineBytes || !is_recovery_line(line)) return std::nullopt;
  const std::string_view count = line.substr(10, 2), full = line.substr(29, 10), total = line.substr(51, 12);
  const long crc = hex_value(line.substr(81, 4)), own = hex_value(line.substr(100, 4));
  if (!all_digits(count) || !all_digits(full) || !all_digits(total) || crc < 0 || own < 0) return std::nullopt;
  RecoverySet set;
  set.cut_files = static_cast<int>(decimal(count));
  set.full_bytes = decimal(full);
  set.set_bytes = decimal(total);
  set.set_crc = static_cast<std::uint16_t>(crc);
  if (!set.possible() || recovery_line(set, static_cast<std::uint16_t>(own)) != line) return std::nullopt;
  if (header_crc != nullptr) *header_crc = static_cast<std::uint16_t>(own);
  return set;
}

// ---------------------------------------------------------------------------
// The recovery header.

std::optional<std::string> recovery_header_block(const RecoveryHeader& h) {
  if (h.index < 1 || h.index > h.count || h.count > kMaxRecoveryFiles) return std::nullopt;
  if (!h.set.possible() || h.size != h.set.shard_bytes()) return std::nullopt;
  if (h.name.empty() || h.name.size() > kMaxRecoveryStoredName || h.name.find_first_of(std::string_view("\n\0", 2)) != std::string::npos) {
    return std::nullopt;
  }
  char block[kHeaderBytes + 1];
  int len = std::snprintf(block, sizeof block, "%s%02d\n%02d\n%010lld\n0x%X\n%s\n%s", kHeaderMagic.data(), h.index,
                          h.count, static_cast<long long>(h.size), static_cast<unsigned>(h.crc), h.name.c_str(),
                          recovery_line_head(h.set).c_str());
  if (len < 0 || static_cast<std::size_t>(len) > kHeaderBytes - 1) return std::nullopt;
  std::string bytes(block, static_cast<std::size_t>(len));
  std::uint16_t own;
  CRC_Init(own);
  CRC_ProcessBlock(own, reinterpret_cast<const byte*>(bytes.data()), static_cast<std::ptrdiff_t>(bytes.size()));
  bytes += hex4(own) + "\n\n\n\x1a";
  if (bytes.size() > kHeaderBytes - 1) return std::nullopt;
  bytes.resize(kHeaderBytes - 1, '\n');
  bytes += '\x1a';
  return bytes;
}

std::optional<RecoveryHeader> parse_recovery_header(std::string_view block, std::string* why) {
  auto refuse = [&](const char* text) -> std::optional<RecoveryHeader> {
    if (why != nullptr) *why = text;
    return std::nullopt;
  };
  if (block.size() != kHeaderBytes) return refuse("it is shorter than a header");
  if (block.substr(0, kHeaderMagic.size()) != kHeaderMagic) return refuse("it does not begin with the header magic");
  // The six lines after the magic.
  std::string_view lines[6];
  std::size_t at = kHeaderMagic.size();
  for (std::string_view& line : lines) {
    std::size_t end = block.find('\n', at);
    if (end == std::string_view::npos) return refuse("its header is damaged");
    line = block.substr(at, end - at);
    at = end + 1;
  }
  const std::string_view index = lines[0], count = lines[1], size = lines[2], crc = lines[3], name = lines[4],
                         recovery = lines[5];
  if (!is_recovery_line(recovery)) return refuse("it is not a recovery file");
  const std::optional<RecoverySet> set = parse_recovery_line(recovery);
  if (!set) return refuse("its recovery line is damaged");
  if (index.size() != 2 || count.size() != 2 || size.size() != 10 || !all_digits(index) || !all_digits(count) ||
      !all_digits(size) || crc.size() < 3 || crc.size() > 6 || crc.substr(0, 2) != "0x") {
    return refuse("its header is damaged");
  }
  const long value = hex_value(crc.substr(2));
  if (value < 0) return refuse("its header is damaged");
  RecoveryHeader h;
  h.index = static_cast<int>(decimal(index));
  h.count = static_cast<int>(decimal(count));
  h.size = decimal(size);
  h.crc = static_cast<std::uint16_t>(value);
  h.name = std::string(name);
  h.set = *set;
  // Every byte must be the one the writer puts there.
  const std::optional<std::string> expected = recovery_header_block(h);
  if (!expected || *expected != block) return refuse("its header is damaged");
  return h;
}

RecoveryFileCheck check_recovery_file(int fd, bool (*sink)(void*, std::int64_t, const byte*, std::size_t),
                                      void* context) {
  RecoveryFileCheck check;
  char block[kHeaderBytes];
  if (!read_exactly(fd, 0, reinterpret_cast<byte*>(block), kHeaderBytes)) {
    check.problem = errno != 0 ? "it cannot be read: " + reason() : "it is shorter than a header";
    return check;
  }
  std::optional<RecoveryHeader> h = parse_recovery_header(std::string_view(block, kHeaderBytes), &check.problem);
  if (!h) return check;

  std::vector<byte> buf(std::min<std::int64_t>(std::max<std::int64_t>(h->size, 1), kTransferBytes));
  std::uint16_t crc;
  CRC_Init(crc);
  for (std::int64_t done = 0; done < h->size;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(h->size - done, static_cast<std::int64_t>(buf.size())));
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd, buf.data() + got, n - got, static_cast<off_t>(kHeaderBytes + done + static_cast<std::int64_t>(got)));
      if (r > 0) {
        got += static_cast<std::size_t>(r);
      } else if (r == 0) {
        char text[96];
        std::snprintf(text, sizeof text, "it ends after %lld of its %lld data bytes",
                      static_cast<long long>(done + static_cast<std::int64_t>(got)), static_cast<long long>(h->size));
        check.problem = text;
        return check;
      } else if (errno != EINTR) {
        check.problem = "it cannot be read: " + reason();
        return check;
      }
    }
    CRC_ProcessBlock(crc, buf.data(), static_cast<std::ptrdiff_t>(n));
    if (sink != nullptr && !sink(context, done, buf.data(), n)) {
      check.problem = "its data cannot be kept: " + reason();
      return check;
    }
    done += static_cast<std::int64_t>(n);
  }
  if (crc != h->crc) {
    check.problem = "its data do not match its CRC";
    return check;
  }
  check.header = std::move(h);
  return check;
}

std::string recovery_file_name(std::string_view cut_file_name) {
  std::string name(cut_file_name);
  if (!name.empty() && name.back() == 'p') name.back() = 'r';
  if (!name.empty() && name.back() == 'P') name.back() = 'R';
  return name;
}

std::string cut_file_name_of(std::string_view recovery_file) {
  std::string name(recovery_file);
  if (!name.empty() && name.back() == 'r') name.back() = 'p';
  if (!name.empty() && name.back() == 'R') name.back() = 'P';
  return name;
}

bool stitch_from_recovery_file(int fd, std::string& member, CutFileHeader& header) {
  char block[kHeaderBytes];
  std::string why = "it is shorter than a header";
  std::optional<RecoveryHeader> h;
  if (read_exactly(fd, 0, reinterpret_cast<byte*>(block), kHeaderBytes)) {
    h = parse_recovery_header(std::string_view(block, kHeaderBytes), &why);
  }
  if (!h) {
    message(MSG_ERROR, {"recovery file ", member, " is damaged: ", why, "."});
    return false;
  }
  header = CutFileHeader();
  header.index = 1;
  header.count = h->set.cut_files;
  header.size = static_cast<int32>(h->set.cut_file_bytes(1));
  header.name = h->name;
  if (device_opt == nullptr) member = cut_file_name_of(member);
  return true;
}

std::uint16_t crc_continue(std::uint16_t before, std::uint16_t crc_from_zero, std::int64_t bytes) {
  // From any state, the CRC of some bytes is the CRC of as many zero bytes
  // from that state, XOR the CRC of the bytes from 0.
  static const byte zeros[64 * 1024] = {};
  std::uint16_t state = before;
  while (bytes > 0 && state != 0) {
    std::int64_t n = std::min<std::int64_t>(bytes, static_cast<std::int64_t>(sizeof zeros));
    CRC_ProcessBlock(state, zeros, static_cast<std::ptrdiff_t>(n));
    bytes -= n;
  }
  return static_cast<std::uint16_t>(state ^ crc_from_zero);
}

// ---------------------------------------------------------------------------
// The encoder.

RecoveryEncoder::RecoveryEncoder(int files, std::int64_t full_bytes, std::size_t budget)
    : files_(std::clamp(files, 1, kMaxRecoveryFiles)),
      full_(std::max<std::int64_t>(full_bytes, 0)),
      budget_(budget),
      in_memory_(static_cast<std::int64_t>(files_) * full_ <= static_cast<std::int64_t>(budget)) {
  std::vector<unsigned char> matrix(static_cast<std::size_t>(files_) * kColumns);
  for (int r = 0; r < files_; ++r) {
    for (int j = 0; j < kColumns; ++j) matrix[static_cast<std::size_t>(r * kColumns + j)] = recovery_coefficient(r, j);
  }
  tables_.resize(32 * matrix.size());
  ec_init_tables(kColumns, files_, matrix.data(), tables_.data());
  if (in_memory_) {
    const std::size_t bytes = static_cast<std::size_t>(files_) * static_cast<std::size_t>(full_);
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
      threads_.emplace_back(&RecoveryEncoder::work, this, static_cast<std::size_t>(i));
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
        coding[r] = memory_.get() + static_cast<std::size_t>(r) * static_cast<std::size_t>(full_) +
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
    const int column = static_cast<int>(appended_ / full_);
    const std::int64_t offset = appended_ % full_;
    std::size_t take = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n), full_ - offset));
    if (column >= kColumns) {
      errno = EINVAL;
      return false;
    }
    max_end_ = std::max(max_end_, column * full_ + offset + static_cast<std::int64_t>(take));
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
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    // A file system without unnamed files: a named one, removed at once.
    std::string name = dir + "/.dorva-parity-XXXXXX";
    fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return false;
    ::unlink(name.c_str());
  }
  temporary_fd_ = fd;
  fds_.assign(static_cast<std::size_t>(files_), fd);
  bases_.resize(fds_.size());
  for (int r = 0; r < files_; ++r) bases_[static_cast<std::size_t>(r)] = r * full_;
  window_ = window_bytes(budget_, static_cast<std::size_t>(files_) + 1, full_);
  windows_.resize(window_ * static_cast<std::size_t>(files_));
  pending_.reserve(window_);
  return true;
}

bool RecoveryEncoder::read_row(int row, std::int64_t offset, byte* buf, std::size_t n) {
  const std::size_t r = static_cast<std::size_t>(row);
  if (in_memory_) {
    std::memcpy(buf, memory_.get() + r * static_cast<std::size_t>(full_) + static_cast<std::size_t>(offset), n);
    return true;
  }
  // What was never written reads as zeros.
  std::size_t stored = offset < written_ ? static_cast<std::size_t>(std::min<std::int64_t>(written_ - offset, static_cast<std::int64_t>(n))) : 0;
  std::memset(buf + stored, 0, n - stored);
  if (stored == 0 || read_or_zeros(fds_[r], bases_[r] + offset, buf, stored)) return true;
  spill_failed_ = true;
  return false;
}

bool RecoveryEncoder::write_row(int row, std::int64_t offset, const byte* buf, std::size_t n) {
  const std::size_t r = static_cast<std::size_t>(row);
  if (write_exactly(fds_[r], bases_[r] + offset, buf, n)) return true;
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
  if (column < 0 || column >= kColumns || offset < 0 || offset + static_cast<std::int64_t>(n) > full_) {
    errno = EINVAL;
    return false;
  }
  max_end_ = std::max(max_end_, column * full_ + offset + static_cast<std::int64_t>(n));
  if (n == 0) return true;
  if (in_memory_) {
    unsigned char* coding[kMaxRecoveryFiles];
    for (int r = 0; r < files_; ++r) {
      coding[r] = memory_.get() + static_cast<std::size_t>(r) * static_cast<std::size_t>(full_) + static_cast<std::size_t>(offset);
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
  if (full_ <= 0) {
    errno = EINVAL;
    return false;
  }
  while (n > 0) {
    const int index = static_cast<int>(appended_ / full_) + 1;
    const std::int64_t offset = appended_ % full_;
    std::size_t take = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n), full_ - offset));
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
  if (row < 0 || row >= files_ || !set.possible() || set.full_bytes != full_ ||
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
    buf = memory_.get() + static_cast<std::size_t>(row) * static_cast<std::size_t>(full_);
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
  const std::optional<std::string> block = recovery_header_block(h);
  if (!block) {
    errno = EINVAL;
    return false;
  }

  if (!write_exactly(fd, 0, reinterpret_cast<const byte*>(block->data()), kHeaderBytes)) return false;
  if (in_memory_) return write_exactly(fd, kHeaderBytes, buf, static_cast<std::size_t>(size));
  for (std::int64_t at = 0; at < size; at += static_cast<std::int64_t>(chunk)) {
    std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(size - at, static_cast<std::int64_t>(chunk)));
    if (!read_row(row, at, buf, n) || !write_exactly(fd, static_cast<std::int64_t>(kHeaderBytes) + at, buf, n)) {
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// The rebuild.

namespace {

bool is_missing(const ShardSource& s) { return s.fd < 0 && s.memory == nullptr; }

// Reads [at, at + n) of a shard whose source holds its first `s.bytes`
// bytes; the rest is zeros.
bool read_shard(const ShardSource& s, std::int64_t at, byte* buf, std::size_t n) {
  std::size_t stored = at < s.bytes ? static_cast<std::size_t>(std::min<std::int64_t>(s.bytes - at, static_cast<std::int64_t>(n))) : 0;
  std::memset(buf + stored, 0, n - stored);
  if (stored == 0) return true;
  if (s.memory != nullptr) {
    std::memcpy(buf, s.memory + at, stored);
    return true;
  }
  return read_exactly(s.fd, s.offset + at, buf, stored);
}

// The coding of a shard runs over windows of it; each thread takes a run of
// whole windows and keeps, for every shard it produces or reads, the CRC of
// its part, and the first problem it met.
struct WindowRun {
  std::int64_t from = 0, to = 0;
  std::vector<std::uint16_t> crc;
  std::string problem;
  bool out_of_memory = false;  // its buffers could not be had
};

// How many threads code a shard of `windows` windows: `threads`, or when it
// is 0 as many as the machine has (at most 4), never more than the windows.
int coding_threads(int threads, std::int64_t windows) {
  if (threads <= 0) threads = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 4);
  return static_cast<int>(std::clamp<std::int64_t>(threads, 1, std::max<std::int64_t>(windows, 1)));
}

std::int64_t window_count(std::int64_t shard, std::size_t window) {
  return shard == 0 ? 0 : (shard + static_cast<std::int64_t>(window) - 1) / static_cast<std::int64_t>(window);
}

// The shard cut into `threads` runs of whole windows, each with `crcs` CRCs.
std::vector<WindowRun> window_runs(std::int64_t shard, std::size_t window, int threads, std::size_t crcs) {
  std::vector<WindowRun> runs(static_cast<std::size_t>(threads));
  const std::int64_t step = (window_count(shard, window) + threads - 1) / threads * static_cast<std::int64_t>(window);
  for (int t = 0; t < threads; ++t) {
    WindowRun& run = runs[static_cast<std::size_t>(t)];
    run.from = std::min(shard, t * step);
    run.to = std::min(shard, run.from + step);
    run.crc.assign(crcs, 0);
  }
  return runs;
}

// Codes every run with `code`, the first on this thread and the others on
// threads of their own, all joined before it returns; a run for which no
// thread can be had is coded on this thread too, and one that cannot have
// its buffers (under a memory limit) fails with ENOMEM. The first problem a
// run met, or empty.
template <class Code>
std::string code_runs(std::vector<WindowRun>& runs, Code code) {
  // Nothing is allocated in the handler, which may run on a thread of its
  // own: the problem is named once every thread has been joined.
  auto guarded = [&code](WindowRun& run) {
    try {
      code(run);
    } catch (const std::bad_alloc&) {
      run.out_of_memory = true;
    }
  };
  {
    // Nothing is allocated here once a thread runs: an exception would
    // leave it unjoined.
    std::vector<std::thread> pool;
    pool.reserve(runs.size());
    std::vector<std::size_t> here;
    here.reserve(runs.size() + 1);
    here.push_back(0);
    for (std::size_t t = 1; t < runs.size(); ++t) {
      try {
        pool.emplace_back(guarded, std::ref(runs[t]));
      } catch (const std::system_error&) {
        here.push_back(t);
      } catch (const std::bad_alloc&) {
        here.push_back(t);
      }
    }
    for (std::size_t t : here) {
      if (t < runs.size()) guarded(runs[t]);
    }
    for (std::thread& th : pool) th.join();
  }
  // A run whose thread took the room its buffers needed is coded again
  // from its start, on this thread, now that the others are gone: its
  // writes are made again, at the same places, and its CRCs from scratch.
  for (WindowRun& run : runs) {
    if (!run.out_of_memory || !run.problem.empty()) continue;
    run.out_of_memory = false;
    std::fill(run.crc.begin(), run.crc.end(), std::uint16_t{0});
    guarded(run);
  }
  for (const WindowRun& run : runs) {
    if (!run.problem.empty()) return run.problem;
    if (run.out_of_memory) return std::strerror(ENOMEM);
  }
  return "";
}

}  // namespace

RebuildResult rebuild_cut_files(const RecoverySet& set, const std::vector<ShardSource>& cut_files,
                                const std::vector<std::pair<int, ShardSource>>& recovery,
                                const std::vector<ShardTarget>& targets, std::size_t budget, int threads) {
  RebuildResult result;
  auto fail = [&](std::string text) {
    result.ok = false;
    result.problem = std::move(text);
    return result;
  };
  const int k = set.cut_files;
  if (!set.possible() || cut_files.size() != static_cast<std::size_t>(k) || targets.size() != cut_files.size()) {
    return fail("the set's description does not fit the cut files given");
  }
  const std::int64_t shard = set.shard_bytes();

  std::vector<int> missing;
  for (int j = 0; j < k; ++j) {
    const ShardSource& s = cut_files[static_cast<std::size_t>(j)];
    if (is_missing(s)) {
      missing.push_back(j);
    } else if (s.bytes != set.cut_file_bytes(j + 1)) {
      return fail("cut file " + std::to_string(j + 1) + " does not have the size its set records");
    }
  }
  const int m = static_cast<int>(missing.size());
  if (static_cast<int>(recovery.size()) < m) {
    return fail("it needs " + std::to_string(m) + " recovery files and has " + std::to_string(recovery.size()));
  }
  for (int i = 0; i < m; ++i) {
    const auto& [number, source] = recovery[static_cast<std::size_t>(i)];
    if (number < 1 || number > kMaxRecoveryFiles || is_missing(source) || source.bytes != shard) {
      return fail("a recovery file given does not fit the set");
    }
  }

  // The inputs: every surviving cut file, then the first m recovery files.
  // Row i of `b` tells how input i is made from the k data shards; its
  // inverse tells how each data shard is made from the inputs.
  std::vector<const ShardSource*> inputs;
  std::vector<unsigned char> b(static_cast<std::size_t>(k) * static_cast<std::size_t>(k), 0);
  for (int j = 0; j < k; ++j) {
    const ShardSource& s = cut_files[static_cast<std::size_t>(j)];
    if (is_missing(s)) continue;
    b[inputs.size() * static_cast<std::size_t>(k) + static_cast<std::size_t>(j)] = 1;
    inputs.push_back(&s);
  }
  for (int i = 0; i < m; ++i) {
    const auto& [number, source] = recovery[static_cast<std::size_t>(i)];
    for (int j = 0; j < k; ++j) {
      b[inputs.size() * static_cast<std::size_t>(k) + static_cast<std::size_t>(j)] = recovery_coefficient(number - 1, j);
    }
    inputs.push_back(&source);
  }
  std::vector<unsigned char> inverse(b.size());
  if (m > 0 && gf_invert_matrix(b.data(), inverse.data(), k) != 0) {
    return fail("the recovery files given do not determine the missing cut files");
  }
  std::vector<unsigned char> decode(static_cast<std::size_t>(std::max(m, 1)) * static_cast<std::size_t>(k));
  for (int i = 0; i < m; ++i) {
    std::memcpy(decode.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(k),
                inverse.data() + static_cast<std::size_t>(missing[static_cast<std::size_t>(i)]) * static_cast<std::size_t>(k),
                static_cast<std::size_t>(k));
  }
  std::vector<unsigned char> tables(32 * decode.size());
  if (m > 0) ec_init_tables(k, m, decode.data(), tables.data());

  // Windows small enough that all of them, one per input and output, stay
  // in the cache while they are coded (64 KiB each for a set of 64), within
  // the budget; the threads take runs of windows of their own.
  const std::size_t buffers = static_cast<std::size_t>(k + std::max(m, 1));
  const std::size_t window = std::min(window_bytes(kCodingCache, buffers, shard), window_bytes(budget, buffers, shard));
  threads = coding_threads(threads, window_count(shard, window));
  const std::size_t per_thread_budget = budget / static_cast<std::size_t>(threads);
  const std::size_t thread_window = std::min(window, window_bytes(per_thread_budget, buffers, shard));

  // What each thread finds: the CRCs of its run of every cut file.
  std::vector<WindowRun> runs = window_runs(shard, window, threads, static_cast<std::size_t>(k));
  auto code_run = [&](WindowRun& run) {
    std::vector<byte> in_buf(thread_window * static_cast<std::size_t>(k));
    std::vector<byte> out_buf(thread_window * static_cast<std::size_t>(std::max(m, 1)));
    std::vector<unsigned char*> in_ptr(static_cast<std::size_t>(k)), out_ptr(static_cast<std::size_t>(std::max(m, 1)));
    for (int i = 0; i < k; ++i) in_ptr[static_cast<std::size_t>(i)] = in_buf.data() + static_cast<std::size_t>(i) * thread_window;
    for (int i = 0; i < m; ++i) out_ptr[static_cast<std::size_t>(i)] = out_buf.data() + static_cast<std::size_t>(i) * thread_window;
    for (std::int64_t at = run.from; at < run.to; at += static_cast<std::int64_t>(thread_window)) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(run.to - at, static_cast<std::int64_t>(thread_window)));
      for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (!read_shard(*inputs[i], at, in_ptr[i], n)) {
          bool is_cut_file = i + static_cast<std::size_t>(m) < inputs.size();
          run.problem = std::string("a ") + (is_cut_file ? "cut file" : "recovery file") +
                        (errno != 0 ? " cannot be read: " + reason() : " ended early");
          return;
        }
      }
      if (m > 0) ec_encode_data(static_cast<int>(n), k, m, tables.data(), in_ptr.data(), out_ptr.data());

      // The CRCs of the surviving data, and the rebuilt data written out.
      std::size_t input = 0;
      int rebuilt = 0;
      for (int j = 0; j < k; ++j) {
        const std::int64_t bytes = set.cut_file_bytes(j + 1);
        const std::size_t own = at < bytes ? static_cast<std::size_t>(std::min<std::int64_t>(bytes - at, static_cast<std::int64_t>(n))) : 0;
        std::uint16_t& crc = run.crc[static_cast<std::size_t>(j)];
        if (!is_missing(cut_files[static_cast<std::size_t>(j)])) {
          if (cut_files[static_cast<std::size_t>(j)].want_crc) crc = crc_from(crc, in_ptr[input], own);
          ++input;
          continue;
        }
        const byte* data = out_ptr[static_cast<std::size_t>(rebuilt++)];
        // A shard is zero past its cut file's data: anything else there
        // means that the inputs do not belong together.
        if (std::any_of(data + own, data + n, [](byte c) { return c != 0; })) {
          run.problem = "the recovery files do not fit the cut files";
          return;
        }
        crc = crc_from(crc, data, own);
        const ShardTarget& target = targets[static_cast<std::size_t>(j)];
        if (own > 0 && target.fd >= 0 && !write_exactly(target.fd, target.offset + at, data, own)) {
          run.problem = "the rebuilt data cannot be written: " + reason();
          return;
        }
      }
    }
  };
  if (std::string problem = code_runs(runs, code_run); !problem.empty()) return fail(problem);

  // Each cut file's CRC: its runs joined in order.
  result.crc_from_zero.assign(static_cast<std::size_t>(k), 0);
  for (int j = 0; j < k; ++j) {
    const std::int64_t bytes = set.cut_file_bytes(j + 1);
    std::uint16_t& crc = result.crc_from_zero[static_cast<std::size_t>(j)];
    for (const WindowRun& run : runs) {
      const std::int64_t len = std::max<std::int64_t>(0, std::min(bytes, run.to) - run.from);
      crc = crc_continue(crc, run.crc[static_cast<std::size_t>(j)], len);
    }
  }
  result.ok = true;
  return result;
}

bool write_recovery_files(const RecoverySet& set, const std::vector<ShardSource>& cut_files,
                          const std::vector<int>& fds, std::string_view name, std::string& problem, int threads) {
  const int k = set.cut_files;
  const int files = static_cast<int>(fds.size());
  if (!set.possible() || cut_files.size() != static_cast<std::size_t>(k) || files < 1 || files > kMaxRecoveryFiles) {
    problem = "the set's description does not fit the cut files given";
    return false;
  }
  const std::int64_t shard = set.shard_bytes();
  std::vector<unsigned char> matrix(static_cast<std::size_t>(files) * static_cast<std::size_t>(k));
  for (int r = 0; r < files; ++r) {
    for (int j = 0; j < k; ++j) matrix[static_cast<std::size_t>(r * k + j)] = recovery_coefficient(r, j);
  }
  std::vector<unsigned char> tables(32 * matrix.size());
  ec_init_tables(k, files, matrix.data(), tables.data());

  // As the rebuild does: cache-sized windows, runs of them on threads.
  const std::size_t buffers = static_cast<std::size_t>(k + files);
  const std::size_t window = window_bytes(kCodingCache, buffers, shard);
  threads = coding_threads(threads, window_count(shard, window));
  std::vector<WindowRun> runs = window_runs(shard, window, threads, static_cast<std::size_t>(files));
  auto code_run = [&](WindowRun& run) {
    std::vector<byte> in_buf(window * static_cast<std::size_t>(k));
    std::vector<byte> out_buf(window * static_cast<std::size_t>(files));
    std::vector<unsigned char*> in_ptr(static_cast<std::size_t>(k)), out_ptr(static_cast<std::size_t>(files));
    for (int i = 0; i < k; ++i) in_ptr[static_cast<std::size_t>(i)] = in_buf.data() + static_cast<std::size_t>(i) * window;
    for (int i = 0; i < files; ++i) out_ptr[static_cast<std::size_t>(i)] = out_buf.data() + static_cast<std::size_t>(i) * window;
    for (std::int64_t at = run.from; at < run.to; at += static_cast<std::int64_t>(window)) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(run.to - at, static_cast<std::int64_t>(window)));
      for (int j = 0; j < k; ++j) {
        if (!read_shard(cut_files[static_cast<std::size_t>(j)], at, in_ptr[static_cast<std::size_t>(j)], n)) {
          run.problem = "cut file #" + std::to_string(j + 1) + (errno != 0 ? " cannot be read: " + reason() : " ended early");
          return;
        }
      }
      ec_encode_data(static_cast<int>(n), k, files, tables.data(), in_ptr.data(), out_ptr.data());
      for (int r = 0; r < files; ++r) {
        const byte* data = out_ptr[static_cast<std::size_t>(r)];
        run.crc[static_cast<std::size_t>(r)] = crc_from(run.crc[static_cast<std::size_t>(r)], data, n);
        if (!write_exactly(fds[static_cast<std::size_t>(r)], static_cast<std::int64_t>(kHeaderBytes) + at, data, n)) {
          run.problem = "recovery file #" + std::to_string(r + 1) + " cannot be written: " + reason();
          return;
        }
      }
    }
  };
  problem = code_runs(runs, code_run);
  if (!problem.empty()) return false;

  // The headers, with each file's CRC: its runs joined, from a fresh start.
  for (int r = 0; r < files; ++r) {
    std::uint16_t crc = 0;
    for (const WindowRun& run : runs) crc = crc_continue(crc, run.crc[static_cast<std::size_t>(r)], run.to - run.from);
    std::uint16_t fresh;
    CRC_Init(fresh);
    RecoveryHeader h;
    h.index = r + 1;
    h.count = files;
    h.size = shard;
    h.crc = crc_continue(fresh, crc, shard);
    h.name = std::string(name);
    h.set = set;
    const std::optional<std::string> block = recovery_header_block(h);
    if (!block) {
      problem = "the recovery header cannot be written for this set";
      return false;
    }
    if (!write_exactly(fds[static_cast<std::size_t>(r)], 0, reinterpret_cast<const byte*>(block->data()), kHeaderBytes)) {
      problem = "recovery file #" + std::to_string(r + 1) + " cannot be written: " + reason();
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// The chop's side.

namespace {

bool disk_mode() { return device_opt != nullptr || prompt_opt != nullptr; }

// Flushes a file written to a removable medium. A file that cannot be
// flushed (/dev/null) has nothing to lose.
bool sync_file(int fd) { return ::fsync(fd) == 0 || errno == EINVAL; }

// Flushes the directory entry of a newly created file.
bool sync_directory(const std::string& name) {
  const size_t slash = name.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = sync_file(fd);
  ::close(fd);
  return ok;
}

// The name a device-mode run writes and reads every file under.
std::string device_name(std::string_view fname) {
  return *device_opt != '\0' ? std::string(device_opt) : std::string(fname);
}

}  // namespace

RecoveryChop::RecoveryChop(std::string_view fname, int files, std::int64_t full_bytes)
    : fname_(fname), files_(std::clamp(files, 1, kMaxRecoveryFiles)), full_(full_bytes) {}

RecoveryChop::~RecoveryChop() = default;

std::string RecoveryChop::name_of(int number) const {
  if (device_opt != nullptr) return device_name(fname_);
  return recovery_file_name(cutfile_name(fname_, number, "."));
}

bool RecoveryChop::begin(const struct stat* input) {
  if (stored_name(fname_).size() > kMaxRecoveryStoredName) {
    message(MSG_ERROR, {"the name to store in the header is longer than ", std::to_string(kMaxRecoveryStoredName),
                        " bytes, which leaves no room for the recovery line; give a shorter one with -t."});
    return false;
  }
  if (device_opt == nullptr) {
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
  if (!disk_mode()) return true;
  // The cut files leave with their disks: the parity grows as the data go
  // by, in memory within the budget, beyond it in an unnamed temporary file
  // in the directory that TMPDIR names (/tmp by default).
  encoder_.emplace(files_, full_);
  const char* tmpdir = std::getenv("TMPDIR");
  spill_dir_ = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : P_tmpdir;
  if (!encoder_->in_memory() && !encoder_->spill_to_temporary(spill_dir_)) {
    message(MSG_ERROR, {"can't create a temporary file in ", spill_dir_, " for the recovery data: ", reason()});
    return false;
  }
  // Coding runs beside the copy of the data, on a thread for every
  // recovery file as the cores allow.
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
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
    message(MSG_ERROR, {"can't keep the recovery data: ", reason()});
  }
  return false;
}

void RecoveryChop::report_spill_failure() const {
  const std::string why = reason();
  char room[64];
  std::snprintf(room, sizeof room, "%lld", static_cast<long long>(files_) * static_cast<long long>(full_));
  message(MSG_ERROR, {"can't keep the recovery data in a temporary file in ", spill_dir_, ": ", why, "", "it needs ",
                      room, " bytes; set TMPDIR to a directory with room for them."});
}

bool RecoveryChop::finish(int count, std::int64_t total, std::uint16_t crc) {
  RecoverySet set;
  set.cut_files = count;
  set.full_bytes = full_;
  set.set_bytes = total;
  set.set_crc = crc;
  const std::string stored(stored_name(fname_));
  if (!disk_mode()) return write_beside(set, stored);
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
      if (!chop_may_write(fname_, name, nullptr)) return false;
      message(MSG_VERBOSE, {"opening file: ", name});
      struct stat st;
      created = ::lstat(name.c_str(), &st) != 0;
      fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (fd >= 0) break;
      message(MSG_PROMPT, {"can't create recovery file #", number, ": ", name, ": ", reason(), "",
                           "insert another disk for it, or press q to stop."});
    }
    // Flushed to the disk before it may leave the drive.
    bool ok = encoder_->write_file(fd, r, set, stored) && sync_file(fd) && (!created || sync_directory(name));
    const int saved = errno;
    const bool closed = ::close(fd) == 0 || errno == EINTR;
    if (!ok || !closed) {
      errno = ok ? errno : saved;
      if (!ok && encoder_->spill_failed()) {
        report_spill_failure();
      } else {
        message(MSG_ERROR, {"error writing recovery file ", name, ": ", reason()});
      }
      // A recovery file that this run made and could not finish is no
      // member of the set.
      if (created) (void)::unlink(name.c_str());
      return false;
    }
  }
  return true;
}

bool RecoveryChop::write_beside(const RecoverySet& set, const std::string& stored) {
  // The parity from the cut files as they were written, read again (from
  // the page cache, as a rule): in cache-sized windows on several threads
  // this costs less than keeping parity up to date as the data go by.
  std::vector<ShardSource> cut_files(static_cast<std::size_t>(set.cut_files));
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
  for (int j = 1; j <= set.cut_files; ++j) {
    const std::string name = cutfile_name(fname_, j, ".");
    ShardSource& src = cut_files[static_cast<std::size_t>(j - 1)];
    src.fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (src.fd < 0) {
      message(MSG_ERROR, {"can't open chopfile ", name, " again for the recovery files: ", reason()});
      return false;
    }
    src.offset = static_cast<std::int64_t>(kHeaderBytes);
    src.bytes = set.cut_file_bytes(j);
  }
  for (int r = 1; r <= files_; ++r) {
    const std::string name = name_of(r);
    message(MSG_VERBOSE, {"opening file: ", name});
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      message(MSG_ERROR, {"can't create recovery file ", name, ": ", reason()});
      return false;
    }
    fds.push_back(fd);
  }
  std::string problem;
  if (!write_recovery_files(set, cut_files, fds, stored, problem)) {
    message(MSG_ERROR, {"can't write the recovery files: ", problem});
    return false;
  }
  for (std::size_t r = 0; r < fds.size(); ++r) {
    const int fd = std::exchange(fds[r], -1);
    if (::close(fd) != 0 && errno != EINTR) {
      message(MSG_ERROR, {"error writing recovery file ", name_of(static_cast<int>(r) + 1), ": ", reason()});
      return false;
    }
  }
  fds.clear();
  return true;
}

// ---------------------------------------------------------------------------
// The stitch's side.

namespace {

// Moves `n` bytes of `fd` from `from` to `to`, the two ranges possibly
// overlapping.
bool move_bytes(int fd, std::int64_t from, std::int64_t to, std::int64_t n) {
  if (from == to || n <= 0) return true;
  std::vector<byte> buf(static_cast<std::size_t>(std::min<std::int64_t>(n, kTransferBytes)));
  const std::int64_t step = static_cast<std::int64_t>(buf.size());
  if (to < from) {
    for (std::int64_t at = 0; at < n; at += step) {
      std::size_t len = static_cast<std::size_t>(std::min(step, n - at));
      if (!read_exactly(fd, from + at, buf.data(), len) || !write_exactly(fd, to + at, buf.data(), len)) return false;
    }
  } else {
    for (std::int64_t end = n; end > 0; end -= step) {
      std::int64_t at = std::max<std::int64_t>(0, end - step);
      std::size_t len = static_cast<std::size_t>(end - at);
      if (!read_exactly(fd, from + at, buf.data(), len) || !write_exactly(fd, to + at, buf.data(), len)) return false;
    }
  }
  return true;
}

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

bool same_set(const RecoverySet& a, const RecoverySet& b) {
  return a.cut_files == b.cut_files && a.full_bytes == b.full_bytes && a.set_bytes == b.set_bytes &&
         a.set_crc == b.set_crc;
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
  return write_exactly(slot->fd, slot->base + offset, data, n);
}

}  // namespace

RecoveryStitch::RecoveryStitch(std::string_view fname, std::string_view dir, std::string set_name)
    : fname_(fname), dir_(dir), set_name_(std::move(set_name)), disk_mode_(disk_mode()) {
  available_ = disk_mode_;
  for (int r = 1; r <= kMaxRecoveryFiles && !available_; ++r) {
    struct stat st;
    available_ = ::lstat(recovery_name(r).c_str(), &st) == 0;
  }
}

bool RecoveryStitch::recovery_disk_instead(int index, const CutFileHeader* h) {
  if (!disk_mode_) return false;
  std::optional<RecoverySet> set;
  if (h != nullptr) {
    if (h->name == set_name_) set = parse_recovery_line(h->recovery_line);
  } else if (device_opt == nullptr) {
    for (int r = 1; r <= kMaxRecoveryFiles && !set; ++r) {
      int fd = ::open(recovery_name(r).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
      if (fd < 0) continue;
      char block[kHeaderBytes];
      struct stat st;
      if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && read_exactly(fd, 0, reinterpret_cast<byte*>(block), kHeaderBytes)) {
        std::optional<RecoveryHeader> rh = parse_recovery_header(std::string_view(block, kHeaderBytes));
        if (rh && rh->name == set_name_) set = rh->set;
      }
      ::close(fd);
    }
  }
  // Also just after the last cut file, when its disk was given up as lost
  // and the loop cannot know that the set ends there.
  if (!set || index > set->cut_files + 1) return false;
  disk_in_drive_ = true;
  return true;
}

std::int64_t RecoveryStitch::place(int index, const CutFileHeader& h) {
  // In device and prompted mode the set may have no recovery files, and the
  // target is then what it always was: the cut files' data one after the
  // other. A rebuild moves them to their places.
  if (disk_mode_) return -1;
  // Every cut file but the last holds a full cut file's data: as many bytes
  // as a usable cut file before this one held, or else as this one's own
  // header declares. A header that proved damaged places nothing after it,
  // so the usable cut files never overlap.
  std::int64_t full = full_;
  if (full < 0 && h.index == index && (h.count == kPlaceholderCount || h.index < h.count) && h.size > 0) {
    full = h.size;
  }
  return full < 0 ? -1 : static_cast<std::int64_t>(index - 1) * full;
}

RecoveryStitch::~RecoveryStitch() {
  for (int fd : open_fds_) ::close(fd);
  if (spill_fd_ >= 0) ::close(spill_fd_);
}

std::string RecoveryStitch::recovery_name(int number) const {
  if (device_opt != nullptr) return device_name(fname_);
  return recovery_file_name(member_name(fname_, number, dir_));
}

void RecoveryStitch::note(int index, Found found, std::int64_t offset, std::int64_t bytes, const CutFileHeader* h) {
  if (index < 1 || index > kMaxCutFiles) return;
  Member& m = members_[index - 1];
  m.found = found;
  m.noted = true;
  m.offset = offset;
  m.bytes = bytes;
  if (h != nullptr && found != Found::kBad) {
    m.count = h->count;
    m.crc = h->crc;
    m.name = h->name;
    if (full_ < 0 && (h->count == kPlaceholderCount || index < h->count) && bytes > 0) full_ = bytes;
  }
}

namespace {

std::string crc_text(std::uint16_t crc) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(crc));
  return text;
}

std::string cut_files_text(long n) { return std::to_string(n) + (n == 1 ? " cut file" : " cut files"); }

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
    return u.number == h.index && same_set(u.header.set, h.set) && u.header.crc == h.crc;
  });
  if (copy) message(MSG_WARNING, {"recovery file ", name, " repeats another one -- not used."});
  return !copy;
}

std::string RecoveryStitch::records_more_cut_files(int last, int& count) const {
  if (disk_mode_) return std::string();
  for (int r = 1; r <= kMaxRecoveryFiles; ++r) {
    const std::string name = recovery_name(r);
    int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st;
    char block[kHeaderBytes];
    std::optional<RecoveryHeader> h;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        read_exactly(fd, 0, reinterpret_cast<byte*>(block), kHeaderBytes)) {
      h = parse_recovery_header(std::string_view(block, kHeaderBytes));
    }
    ::close(fd);
    if (h && h->set.cut_files > last && disagreement(h->set, h->name, true).empty()) {
      count = h->set.cut_files;
      return name;
    }
  }
  return std::string();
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
    int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      message(MSG_WARNING, {"can't open recovery file ", name, ": ", reason(), " -- not used."});
      continue;
    }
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
    Usable u;
    u.number = check.header->index;
    u.name = name;
    u.source.fd = fd;
    u.source.offset = static_cast<std::int64_t>(kHeaderBytes);
    u.source.bytes = check.header->size;
    u.header = std::move(*check.header);
    usable.push_back(std::move(u));
  }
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
    // A disk in prompted mode holds one recovery file, under its own
    // number: the first one not read yet.
    std::string name;
    for (int r = 1; r <= kMaxRecoveryFiles && name.empty(); ++r) {
      struct stat st;
      if (device_opt == nullptr && tried_[static_cast<std::size_t>(r - 1)]) continue;
      if (::stat(recovery_name(r).c_str(), &st) != 0) continue;
      name = recovery_name(r);
      if (device_opt == nullptr) tried_[static_cast<std::size_t>(r - 1)] = true;
    }
    if (name.empty()) {
      message(MSG_WARNING, {"this disk holds no recovery file."});
      continue;
    }
    int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      message(MSG_WARNING, {"can't open recovery file ", name, ": ", reason(), " -- not used."});
      continue;
    }
    // The header first, to know where its data can be kept: the disk leaves
    // the drive.
    char block[kHeaderBytes];
    std::string why = "it is shorter than a header";
    std::optional<RecoveryHeader> h;
    if (read_exactly(fd, 0, reinterpret_cast<byte*>(block), kHeaderBytes)) {
      h = parse_recovery_header(std::string_view(block, kHeaderBytes), &why);
    }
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
        spill_fd_ = ::open(spill_dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (spill_fd_ < 0) {
          std::string templ = spill_dir + "/.dorva-recovery-XXXXXX";
          spill_fd_ = mkostemp(templ.data(), O_CLOEXEC);
          if (spill_fd_ >= 0) ::unlink(templ.c_str());
        }
        if (spill_fd_ < 0) {
          ::close(fd);
          message(MSG_WARNING, {"can't create a temporary file in ", spill_dir, " for the recovery data: ", reason()});
          return;
        }
      }
      slot.fd = spill_fd_;
      slot.base = spilled_;
    }
    RecoveryFileCheck check = h ? check_recovery_file(fd, to_slot, &slot) : RecoveryFileCheck{std::nullopt, why};
    ::close(fd);
    if (!check.header) {
      message(MSG_WARNING, {"recovery file ", name, " is damaged: ", check.problem, " -- not used."});
      continue;
    }
    Usable u;
    u.number = check.header->index;
    u.name = name;
    if (copy) {
      u.source.memory = copy->data();
      kept_in_memory_ += copy->size();
      copies_.push_back(std::move(copy));
    } else {
      u.source.fd = spill_fd_;
      u.source.offset = spilled_;
      spilled_ += check.header->size;
    }
    u.source.bytes = check.header->size;
    u.header = std::move(*check.header);
    usable.push_back(std::move(u));
  }
}

bool RecoveryStitch::put_in_place(int fd, const RecoverySet& set, const std::string& target_name) {
  // Cut files after a missing or short one may have been written early, or
  // placed for another choice of recovery files. Those moved towards the
  // start go first, from the first on, then those moved towards the end,
  // from the last back, so that none is overwritten before it moved.
  const int k = set.cut_files;
  auto place = [&](int j) { return static_cast<std::int64_t>(j - 1) * set.full_bytes; };
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 1; i <= k; ++i) {
      const int j = pass == 0 ? i : k + 1 - i;
      Member& m = members_[j - 1];
      if (!m.noted || m.found == Found::kBad || m.offset == place(j)) continue;
      if ((m.offset > place(j)) != (pass == 0)) continue;
      if (!move_bytes(fd, m.offset, place(j), m.bytes)) {
        message(MSG_ERROR,
                {"can't move the data of cut file #", std::to_string(j), " in ", target_name, ": ", reason()});
        return false;
      }
      m.offset = place(j);
    }
  }
  return true;
}

namespace {

// The CRC-16 from a start of 0 of the data of `src`; false after a failed
// read.
bool crc_of_source(const ShardSource& src, std::uint16_t& crc) {
  std::vector<byte> buf(static_cast<std::size_t>(std::clamp<std::int64_t>(src.bytes, 1, kTransferBytes)));
  crc = 0;
  for (std::int64_t at = 0; at < src.bytes;) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::int64_t>(src.bytes - at, static_cast<std::int64_t>(buf.size())));
    if (src.memory != nullptr) {
      std::memcpy(buf.data(), src.memory + at, n);
    } else if (!read_exactly(src.fd, src.offset + at, buf.data(), n)) {
      return false;
    }
    CRC_ProcessBlock(crc, buf.data(), static_cast<std::ptrdiff_t>(n));
    at += static_cast<std::int64_t>(n);
  }
  return true;
}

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

bool RecoveryStitch::rebuild(Stream& out, const std::string& target_name) {
  // The cut files that could not be used, as far as the stitch looked.
  std::vector<int> noted_bad;
  for (int j = 1; j <= kMaxCutFiles; ++j) {
    if (members_[j - 1].noted && members_[j - 1].found == Found::kBad) noted_bad.push_back(j);
  }
  // Outside device and prompted mode the loop noted every cut file it
  // looked for: with none unusable, the damage lies in the counts the
  // headers record, and no rebuild mends that.
  if (!disk_mode_ && noted_bad.empty()) return false;

  struct stat target_st;
  const bool have_target = fstat(out.fd(), &target_st) == 0;
  const bool regular = have_target && S_ISREG(target_st.st_mode) && (fcntl(out.fd(), F_GETFL) & O_ACCMODE) == O_RDWR;
  const bool discard = !regular && have_target && is_dev_null(target_st);
  if (!regular && disk_mode_) {
    message(MSG_WARNING, {"the cut files cannot be rebuilt into ", target_name,
                          ", which is not a regular file: the surviving data are not kept; stitch them to a file "
                          "with -t."});
    return false;
  }

  const size_t slash = target_name.rfind('/');
  const std::string spill_dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target_name.substr(0, slash);
  std::vector<Usable> usable;
  auto gather = [&](std::size_t want) {
    if (disk_mode_) {
      gather_from_disks(usable, want, spill_dir);
    } else {
      gather_beside(usable, want);
    }
  };
  if (disk_mode_ && !noted_bad.empty()) {
    message(MSG_WARNING, {"cut file", noted_bad.size() == 1 ? " " : "s ", numbers_text(noted_bad),
                          noted_bad.size() == 1 ? " is" : " are", " missing or damaged."});
  }
  gather(1);
  if (usable.empty()) {
    if (noted_bad.empty()) {
      // A recovery disk came in place of a cut file: that one and any after
      // it are lost.
      int first_lost = 1;
      for (int j = 1; j <= kMaxCutFiles; ++j) {
        if (members_[j - 1].noted) first_lost = j + 1;
      }
      message(MSG_WARNING, {"no usable recovery file of the set was found: cut file #", std::to_string(first_lost),
                            " and any after it are lost."});
    } else {
      message(MSG_WARNING, {"no usable recovery file of the set was found: rebuilding ", numbers_text(noted_bad),
                            " needs ", std::to_string(noted_bad.size()), " of them."});
    }
    return false;
  }

  // The usable recovery files by the set they record (all of them fit the
  // cut files read, but a forged one may record what no cut file read can
  // contradict), with what a rebuild from them needs: the cut files to
  // rebuild, and where the surviving data are read. Outside a regular
  // target they are read again from the cut files.
  struct Plan {
    RecoverySet set;
    std::vector<std::size_t> files;  // into `usable`
    std::vector<int> lost;           // what cannot be used
    std::vector<int> unchecked;      // surviving cut files whose own check could not be made
    std::vector<ShardSource> kept;
  };
  std::vector<Plan> plans;
  std::vector<int> reopened(kMaxCutFiles, -1);
  auto plan_of = [&](const RecoverySet& set) -> int {
    for (std::size_t i = 0; i < plans.size(); ++i) {
      if (same_set(plans[i].set, set)) return static_cast<int>(i);
    }
    Plan p;
    p.set = set;
    p.kept.resize(static_cast<std::size_t>(set.cut_files));
    for (int j = 1; j <= set.cut_files; ++j) {
      const Member& m = members_[j - 1];
      if (!m.noted || m.found == Found::kBad) {
        p.lost.push_back(j);
        continue;
      }
      if (m.found == Found::kUnchecked) p.unchecked.push_back(j);
      ShardSource& src = p.kept[static_cast<std::size_t>(j - 1)];
      src.bytes = set.cut_file_bytes(j);
      if (regular) {
        src.fd = out.fd();
        src.offset = static_cast<std::int64_t>(j - 1) * set.full_bytes;
        continue;
      }
      int& fd = reopened[static_cast<std::size_t>(j - 1)];
      if (fd < 0) {
        const std::string name = member_name(fname_, j, dir_);
        fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
          message(MSG_WARNING, {"can't open chopfile ", name, " again: ", reason()});
          return -1;
        }
        open_fds_.push_back(fd);
      }
      src.fd = fd;
      src.offset = static_cast<std::int64_t>(kHeaderBytes);
    }
    plans.push_back(std::move(p));
    return static_cast<int>(plans.size() - 1);
  };

  // One rebuild of the cut files lost to plan `p`, and with `suspects` also
  // of its surviving cut files whose own check could not be made (written
  // only with `write_suspects`), from the recovery files `chosen`: true when
  // every CRC the set records agrees. The CRCs of the cut files it read or
  // rebuilt are left in `last_crcs`.
  std::vector<std::uint16_t> last_crcs;
  std::string problem;
  auto attempt = [&](const Plan& p, const std::vector<std::size_t>& chosen, bool suspects, bool write_suspects) {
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
      if (regular && bad[i] && (!suspect[i] || write_suspects)) {
        targets[i] = {out.fd(), static_cast<std::int64_t>(j - 1) * set.full_bytes};
      }
    }
    std::vector<std::pair<int, ShardSource>> recovery;
    for (std::size_t f : chosen) recovery.emplace_back(usable[f].number, usable[f].source);
    const RebuildResult result = rebuild_cut_files(set, sources, recovery, targets);
    if (!result.ok) {
      problem = "the recovery files cannot rebuild the set: " + result.problem + ".";
      return false;
    }
    last_crcs = result.crc_from_zero;
    // The running CRC through every cut file, against what the surviving
    // headers and the recovery line record. Through a run of surviving cut
    // files each checked on its own it is what their headers record.
    std::uint16_t running;
    CRC_Init(running);
    for (int j = 1; j <= k; ++j) {
      const std::size_t i = static_cast<std::size_t>(j - 1);
      if (!bad[i] && !sources[i].want_crc) {
        running = members_[j - 1].crc;
        continue;
      }
      running = crc_continue(running, result.crc_from_zero[i], set.cut_file_bytes(j));
      if (!bad[i] && running != members_[j - 1].crc) {
        problem = "the rebuilt data do not match the CRCs the set records.";
        return false;
      }
    }
    if (running != set.set_crc) {
      problem = "the rebuilt data do not match the CRCs the set records.";
      return false;
    }
    return true;
  };

  // Each recovery file read joins the plan of its set, and the choices of
  // recovery files it makes possible there are tried, as many as the plan
  // has cut files to rebuild. A plan with surviving cut files whose own
  // check could not be made (the one after each cut file that could not be
  // used, which may be damaged too and then spoils a rebuild that reads it)
  // first tries without them, then, once there are recovery files enough,
  // with them rebuilt too; the choices without them left are tried when no
  // more recovery files are to be had. More recovery files are read only
  // while no choice worked, so that an intact set of recovery files costs
  // one pass, and the CRCs, which judge each try, stay as strong a check as
  // for any stitch.
  struct Tried {
    std::vector<std::size_t> files;
    int plan;
    bool suspects;
  };
  std::vector<Tried> failed;
  int tries = 0;
  int won = -1;
  std::vector<std::size_t> won_files;
  bool won_suspects = false;
  auto need_of = [](const Plan& p, bool suspects) {
    return std::max<std::size_t>(p.lost.size() + (suspects ? p.unchecked.size() : 0), 1);
  };
  // Tries the choices of plan `pi` (with or without its suspects) that hold
  // the recovery file `newest` (every choice when it is npos) and were not
  // tried before. False on a failure that ends the rebuild.
  auto try_choices = [&](int pi, bool suspects, std::size_t newest) {
    const Plan& p = plans[static_cast<std::size_t>(pi)];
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
      bool skip = false;
      for (std::size_t a = 0; a < chosen.size(); ++a) {
        for (std::size_t b = a + 1; b < chosen.size(); ++b) {
          skip = skip || usable[chosen[a]].number == usable[chosen[b]].number;
        }
      }
      for (const Tried& t : failed) skip = skip || (t.plan == pi && t.suspects == suspects && t.files == chosen);
      if (skip) continue;
      if (tries == kMaxRebuildTries) return true;
      ++tries;
      if (regular && !put_in_place(out.fd(), p.set, target_name)) return false;
      if (attempt(p, chosen, suspects, false)) {
        won = pi;
        won_files = chosen;
        won_suspects = suspects;
        return true;
      }
      failed.push_back({chosen, pi, suspects});
    } while (next_choice(pick, from));
    return true;
  };
  std::size_t seen = 0;  // the usable recovery files whose choices were tried
  while (won < 0 && tries < kMaxRebuildTries) {
    if (seen == usable.size()) gather(usable.size() + 1);
    if (seen == usable.size()) break;
    const std::size_t f = seen++;
    const int pi = plan_of(usable[f].header.set);
    if (pi < 0) return false;
    Plan& p = plans[static_cast<std::size_t>(pi)];
    p.files.push_back(f);
    if (p.unchecked.empty()) {
      if (!try_choices(pi, false, f)) return false;
      continue;
    }
    if (p.files.size() == need_of(p, false) && !try_choices(pi, false, f)) return false;
    if (won < 0 && !try_choices(pi, true, f)) return false;
  }
  for (std::size_t pi = 0; pi < plans.size() && won < 0 && tries < kMaxRebuildTries; ++pi) {
    if (!plans[pi].unchecked.empty() && !try_choices(static_cast<int>(pi), false, std::string::npos)) return false;
  }
  if (won < 0) {
    if (tries > 0) {
      message(MSG_WARNING, {problem});
      return false;
    }
    // Too few recovery files for any plan: told for the one with the most.
    const Plan* most = &plans.front();
    for (const Plan& p : plans) {
      if (p.files.size() > most->files.size()) most = &p;
    }
    const std::vector<int>& lost = most->lost;
    message(MSG_WARNING,
            {"cut file", lost.size() == 1 ? " " : "s ", numbers_text(lost), " cannot be rebuilt: that needs ",
             std::to_string(lost.size()), " recovery files of the set, and ", std::to_string(most->files.size()),
             most->files.size() == 1 ? " was" : " were", " found usable."});
    return false;
  }
  const Plan& p = plans[static_cast<std::size_t>(won)];
  const RecoverySet& set = p.set;
  std::vector<int> suspects;
  if (won_suspects) suspects = p.unchecked;
  // The suspects' data as they were read, before the rebuild replaces them.
  std::vector<std::uint16_t> as_read(suspects.size());
  for (std::size_t s = 0; s < suspects.size(); ++s) {
    if (!crc_of_source(p.kept[static_cast<std::size_t>(suspects[s] - 1)], as_read[s])) {
      message(MSG_ERROR, {"can't read the data of cut file #", std::to_string(suspects[s]), " again: ", reason()});
      return false;
    }
  }
  if (won_suspects && regular && !attempt(p, won_files, true, true)) {
    message(MSG_WARNING, {problem});
    return false;
  }
  // The recovery files of a failed choice left out of the one that worked
  // (of another set, or tried in the same way) did not fit the data.
  std::vector<bool> blamed(usable.size());
  for (const Tried& t : failed) {
    if (t.plan == won && t.suspects != won_suspects) continue;
    for (std::size_t f : t.files) {
      if (std::find(won_files.begin(), won_files.end(), f) == won_files.end()) blamed[f] = true;
    }
  }
  for (std::size_t f = 0; f < usable.size(); ++f) {
    if (!blamed[f]) continue;
    message(MSG_WARNING, {"recovery file ", usable[f].name, " does not fit the data of the set -- not used."});
  }
  if (regular && ::ftruncate(out.fd(), static_cast<off_t>(set.set_bytes)) != 0) {
    message(MSG_ERROR, {"can't set the length of ", target_name, ": ", reason()});
    return false;
  }
  // Of the suspects, those whose rebuilt data differ from what was read
  // were damaged.
  std::vector<int> damaged;
  for (std::size_t s = 0; s < suspects.size(); ++s) {
    const std::size_t i = static_cast<std::size_t>(suspects[s] - 1);
    if (i < last_crcs.size() && as_read[s] == last_crcs[i]) continue;
    damaged.push_back(suspects[s]);
    message(MSG_WARNING, {"crc mismatch on file #", std::to_string(suspects[s]), "", "[ this is probably an error ]"});
  }
  if (!regular && !discard) {
    message(MSG_WARNING, {"the set can be rebuilt, but not into ", target_name,
                          ", which is not a regular file: stitch it to a file with -t."});
    return false;
  }
  std::vector<int> rebuilt = p.lost;
  rebuilt.insert(rebuilt.end(), damaged.begin(), damaged.end());
  std::sort(rebuilt.begin(), rebuilt.end());
  for (int j : rebuilt) message(MSG_WARNING, {"cut file #", std::to_string(j), " rebuilt from the recovery files."});
  rebuilt_ = static_cast<int>(rebuilt.size());
  set_bytes_ = set.set_bytes;
  return true;
}
