// The recovery-file format: the set's numbers, the recovery line, the
// header's bytes, its strict reader and the check of a whole file.
#include "recovery_format.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "recovery_internal.h"

using recovery_internal::read_exactly;
using recovery_internal::reason;

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

long long decimal(std::string_view s) {
  long long v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

}  // namespace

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
