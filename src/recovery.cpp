// Recovery files: the Cauchy matrix, the recovery-file header, the parity
// encoder and the rebuild of missing cut files. All arithmetic in GF(2^8)
// is the erasure-code library's; this file only chooses the coefficients.
#include "recovery.h"

#include <fcntl.h>
#include <isa-l/erasure_code.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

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
  if (temporary_fd_ >= 0) ::close(temporary_fd_);
}

bool RecoveryEncoder::spill_to_files(const std::vector<int>& fds) {
  if (in_memory_ || fds.size() != static_cast<std::size_t>(files_)) {
    errno = EINVAL;
    return false;
  }
  fds_ = fds;
  bases_.assign(fds.size(), static_cast<std::int64_t>(kHeaderBytes));
  window_ = window_bytes(budget_, static_cast<std::size_t>(files_) + 1, full_);
  windows_.resize(window_ * static_cast<std::size_t>(files_));
  pending_.reserve(window_);
  return true;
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
  return stored == 0 || read_or_zeros(fds_[r], bases_[r] + offset, buf, stored);
}

bool RecoveryEncoder::write_row(int row, std::int64_t offset, const byte* buf, std::size_t n) {
  const std::size_t r = static_cast<std::size_t>(row);
  return write_exactly(fds_[r], bases_[r] + offset, buf, n);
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

  const bool in_place = !in_memory_ && temporary_fd_ < 0;
  if (in_place) {
    // The parity already lies behind the header's place in this very file.
    if (fd != fds_[static_cast<std::size_t>(row)]) {
      errno = EINVAL;
      return false;
    }
    return write_exactly(fd, 0, reinterpret_cast<const byte*>(block->data()), kHeaderBytes) &&
           ::ftruncate(fd, static_cast<off_t>(kHeaderBytes + static_cast<std::size_t>(size))) == 0;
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

}  // namespace

RebuildResult rebuild_cut_files(const RecoverySet& set, const std::vector<ShardSource>& cut_files,
                                const std::vector<std::pair<int, ShardSource>>& recovery,
                                const std::vector<ShardTarget>& targets, std::size_t budget) {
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

  const std::size_t window = window_bytes(budget, static_cast<std::size_t>(k + m), shard);
  std::vector<byte> in_buf(window * static_cast<std::size_t>(k));
  std::vector<byte> out_buf(window * static_cast<std::size_t>(std::max(m, 1)));
  std::vector<unsigned char*> in_ptr(static_cast<std::size_t>(k)), out_ptr(static_cast<std::size_t>(std::max(m, 1)));
  for (int i = 0; i < k; ++i) in_ptr[static_cast<std::size_t>(i)] = in_buf.data() + static_cast<std::size_t>(i) * window;
  for (int i = 0; i < m; ++i) out_ptr[static_cast<std::size_t>(i)] = out_buf.data() + static_cast<std::size_t>(i) * window;

  result.crc_from_zero.assign(static_cast<std::size_t>(k), 0);
  for (std::int64_t at = 0; at < shard; at += static_cast<std::int64_t>(window)) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(shard - at, static_cast<std::int64_t>(window)));
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      if (!read_shard(*inputs[i], at, in_ptr[i], n)) {
        bool is_cut_file = i + static_cast<std::size_t>(m) < inputs.size();
        return fail(std::string("a ") + (is_cut_file ? "cut file" : "recovery file") +
                    (errno != 0 ? " cannot be read: " + reason() : " ended early"));
      }
    }
    if (m > 0) ec_encode_data(static_cast<int>(n), k, m, tables.data(), in_ptr.data(), out_ptr.data());

    // The CRCs of the surviving data, and the rebuilt data written out.
    std::size_t input = 0;
    int rebuilt = 0;
    for (int j = 0; j < k; ++j) {
      const std::int64_t bytes = set.cut_file_bytes(j + 1);
      const std::size_t own = at < bytes ? static_cast<std::size_t>(std::min<std::int64_t>(bytes - at, static_cast<std::int64_t>(n))) : 0;
      std::uint16_t& crc = result.crc_from_zero[static_cast<std::size_t>(j)];
      if (!is_missing(cut_files[static_cast<std::size_t>(j)])) {
        crc = crc_from(crc, in_ptr[input++], own);
        continue;
      }
      const byte* data = out_ptr[static_cast<std::size_t>(rebuilt++)];
      // A shard is zero past its cut file's data: anything else there
      // means that the inputs do not belong together.
      if (std::any_of(data + own, data + n, [](byte c) { return c != 0; })) {
        return fail("the recovery files do not fit the cut files");
      }
      crc = crc_from(crc, data, own);
      const ShardTarget& t = targets[static_cast<std::size_t>(j)];
      if (own > 0 && t.fd >= 0 && !write_exactly(t.fd, t.offset + at, data, own)) {
        return fail("the rebuilt data cannot be written: " + reason());
      }
    }
  }
  result.ok = true;
  return result;
}
