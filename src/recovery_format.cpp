// The recovery-file format: the set's numbers, the recovery line, the
// header's bytes, its strict reader and the check of a whole file.
#include "recovery_format.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "stream.h"

namespace {

// Empty text is refused here, because decimal() would read it as 0. Signs and spaces are refused
// too.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Expects text that all_digits() has accepted and makes no overflow check of its own. The widest
// field in the tables has 12 digits, which fits a long long easily.
long long decimal(std::string_view s) {
  long long v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

}  // namespace

// ---------------------------------------------------------------------------
// The set and the recovery line.

std::int64_t RecoverySet::shard_bytes() const { return std::min(full_bytes, set_bytes); }

// With full_bytes 1000, set_bytes 2500 and 3 cut files, files 1 and 2 hold 1000 bytes and file 3
// holds 2500 - 1000 * 2 = 500.
std::int64_t RecoverySet::cut_file_bytes(int index) const {
  return index < cut_files ? full_bytes : set_bytes - full_bytes * (cut_files - 1);
}

// The two range checks come first, which keeps the products in the last line small: at most 99 *
// (2^31 - 1), a 12-digit number that also fits the width of the set field. For 3 cut files of 1000
// bytes the set may hold 2000 to 3000 bytes.
bool RecoverySet::possible() const {
  if (cut_files < 1 || cut_files > kMaxCutFiles) return false;
  if (full_bytes < 1 || full_bytes > INT32_MAX) return false;
  return set_bytes >= full_bytes * (cut_files - 1) && set_bytes <= full_bytes * cut_files;
}

namespace {

// The values of a recovery line's fields, in their order.
using LineValues = std::array<long long, kRecoveryLineFieldCount>;

// The block size the table's field records, in K.
constexpr long long kBlockField = kBlockBytes / 1024;

// The digits of field `f` with the value `v`.
std::string field_text(const RecoveryLineField& f, long long v) {
  // The width given to snprintf is a minimum, not a limit: a value with more digits than its field
  // makes the text longer and moves everything after it. Any long long still fits in the 32 bytes.
  char text[32];
  if (f.hex) {
    std::snprintf(text, sizeof text, "%0*llX", static_cast<int>(f.digits), static_cast<unsigned long long>(v));
  } else {
    std::snprintf(text, sizeof text, "%0*lld", static_cast<int>(f.digits), v);
  }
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

// N is deduced from both arrays, so a list of values whose length differs from the table of fields
// does not compile.
template <std::size_t N>
std::string line_of(const RecoveryLineField (&fields)[N], const long long (&values)[N]) {
  std::string line;
  for (std::size_t i = 0; i < N; ++i) {
    line += fields[i].before;
    line += field_text(fields[i], values[i]);
  }
  return line;
}

// The values of `line` read with `fields`; false when a field holds
// anything but its digits.
template <std::size_t N>
bool read_fields(const RecoveryLineField (&fields)[N], std::string_view line, long long (&values)[N]) {
  // The text between the fields is skipped, not compared; parse_recovery_line() checks it
  // afterwards by writing the line again. The line must already have the full length of its
  // layout, since substr() throws when it starts past the end.
  std::size_t at = 0;
  for (std::size_t i = 0; i < N; ++i) {
    const RecoveryLineField& f = fields[i];
    at += f.before.size();
    const std::string_view digits = line.substr(at, f.digits);
    at += f.digits;
    // A field that is not made of its own kind of digits gives -1, which no valid field can hold,
    // so one test below serves both number bases.
    values[i] = f.hex ? hex_value(digits) : all_digits(digits) ? decimal(digits) : -1;
    if (values[i] < 0) return false;
  }
  return true;
}

}  // namespace

std::string recovery_line(const RecoverySet& set, std::uint16_t header_crc, bool old_layout) {
  if (old_layout) {
    // The order must follow the field table, as values and fields are paired by position only.
    const long long values[] = {set.cut_files, set.full_bytes, set.set_bytes, set.set_crc, header_crc};
    return line_of(kOldRecoveryLineFields, values);
  }
  const long long values[] = {set.cut_files, set.full_bytes, set.set_bytes, set.set_crc, kBlockField, header_crc};
  return line_of(kRecoveryLineFields, values);
}

// substr() stops at the end of a short line, so a line shorter than the marker, even an empty one,
// simply compares unequal.
bool is_recovery_line(std::string_view line) { return line.substr(0, kRecoveryMarker.size()) == kRecoveryMarker; }

std::optional<RecoverySet> parse_recovery_line(std::string_view line, std::uint16_t* header_crc, bool* old_layout) {
  // The fields stand where the layout puts them; the line must be exactly
  // the one written for the values found there.
  if (!is_recovery_line(line)) return std::nullopt;
  // The length alone picks the layout: 104 bytes for the older one, 122 for the one with a blocks
  // field. Any other length is refused before a field is read.
  const bool old = line.size() == kOldRecoveryLineBytes;
  if (!old && line.size() != kRecoveryLineBytes) return std::nullopt;
  long long values[kRecoveryLineFieldCount] = {};
  if (old) {
    long long five[kRecoveryLineFieldCount - 1];
    if (!read_fields(kOldRecoveryLineFields, line, five)) return std::nullopt;
    // Puts the five values into the six-field order: the first four keep their places and the
    // header CRC moves from position 4 to 5, so the code below reads both layouts alike.
    std::copy(five, five + 4, values);
    values[4] = kBlockField;
    values[5] = five[4];
  } else if (!read_fields(kRecoveryLineFields, line, values) || values[4] != kBlockField) {
    return std::nullopt;
  }
  RecoverySet set;
  set.cut_files = static_cast<int>(values[0]);
  set.full_bytes = values[1];
  set.set_bytes = values[2];
  set.set_crc = static_cast<std::uint16_t>(values[3]);
  const std::uint16_t own = static_cast<std::uint16_t>(values[5]);
  // Writing the line again from the values and comparing catches changes in the fixed text, which
  // read_fields() steps over. possible() must be asked first, as recovery_line() requires it.
  if (!set.possible() || recovery_line(set, own, old) != line) return std::nullopt;
  // Written only once the line is accepted; after a refusal the caller's variables are as they
  // were.
  if (header_crc != nullptr) *header_crc = own;
  if (old_layout != nullptr) *old_layout = old;
  return set;
}

// ---------------------------------------------------------------------------
// The recovery header.

std::optional<std::string> recovery_header_block(const RecoveryHeader& h) {
  if (h.index < 1 || h.index > h.count || h.count > kMaxRecoveryFiles) return std::nullopt;
  // possible() limits full_bytes to 2^31 - 1 and a shard is never longer than that, so the cast of
  // the size to int32 below loses nothing.
  if (!h.set.possible() || h.size != h.set.shard_bytes()) return std::nullopt;
  const std::size_t longest = h.old_layout ? kMaxOldRecoveryStoredName : kMaxRecoveryStoredName;
  // The length 2 is given because a plain C string would end at the NUL and leave it out of the
  // search. A newline in the name would move the recovery line away from its place in the header.
  if (h.name.empty() || h.name.size() > longest || h.name.find_first_of(std::string_view("\n\0", 2)) != std::string::npos) {
    return std::nullopt;
  }
  // A cut file's header with the recovery line after the name; the line's
  // own CRC, of every byte of the block before its digits, is put in last.
  std::optional<std::string> block =
      header_block(h.index, h.count, static_cast<int32>(h.size), h.crc, h.name, recovery_line(h.set, 0, h.old_layout));
  if (!block) return std::nullopt;
  const RecoveryLineField& own_field = kRecoveryLineFields[kRecoveryLineFieldCount - 1];
  // The lines are views into the block, so subtracting the pointers gives the line's offset in it.
  const std::size_t line_at = static_cast<std::size_t>(split_header(*block).lines[kRecoveryLine].data() - block->data());
  const std::size_t line_bytes = h.old_layout ? kOldRecoveryLineBytes : kRecoveryLineBytes;
  // The digits are the last thing on the line, so they begin 118 bytes into a 122-byte line, or
  // 100 into a 104-byte one. Both layouts end in a field of the same width and base, so one field
  // entry serves for both.
  const std::size_t digits_at = line_at + line_bytes - own_field.digits;
  std::uint16_t own;
  CRC_Init(own);
  // The sum stops just before the digits, so the zero CRC written there at first has no effect on
  // it.
  CRC_ProcessBlock(own, reinterpret_cast<const byte*>(block->data()), static_cast<std::ptrdiff_t>(digits_at));
  // A 16-bit value always takes exactly four hexadecimal digits, so the block keeps its length and
  // nothing after the digits moves.
  block->replace(digits_at, own_field.digits, field_text(own_field, own));
  return block;
}

std::optional<RecoveryHeader> parse_recovery_header(std::string_view block, std::string* why) {
  auto refuse = [&](const char* text) -> std::optional<RecoveryHeader> {
    if (why != nullptr) *why = text;
    return std::nullopt;
  };
  if (block.size() != kHeaderBytes) return refuse("it is shorter than a header");
  if (block.substr(0, kHeaderMagic.size()) != kHeaderMagic) return refuse("it does not begin with the header magic");
  const HeaderSplit split = split_header(block);
  // The recovery line must be complete before it is looked at; the lines read further down all
  // stand before it.
  if (split.complete <= kRecoveryLine) return refuse("its header is damaged");
  const std::string_view recovery = split.lines[kRecoveryLine];
  if (!is_recovery_line(recovery)) return refuse("it is not a recovery file");
  bool old_layout = false;
  // The recorded header CRC is not asked for, because the comparison of whole blocks below covers
  // it.
  const std::optional<RecoverySet> set = parse_recovery_line(recovery, nullptr, &old_layout);
  if (!set) return refuse("its recovery line is damaged");
  // The fields as a cut file's reader takes them; the block must then be
  // the one the writer makes of them, byte for byte.
  RecoveryHeader h;
  h.index = header_decimal(split.lines[kIndexLine]);
  h.count = header_decimal(split.lines[kCountLine]);
  h.size = header_decimal(split.lines[kSizeLine]);
  h.crc = crc_line_value(std::string(split.lines[kCrcLine]));
  h.name = std::string(split.lines[kNameLine]);
  h.set = *set;
  h.old_layout = old_layout;
  // The writer computes the header CRC afresh, so this comparison also proves the recorded one.
  // Field values out of range need no test of their own: the writer returns nothing for them.
  const std::optional<std::string> expected = recovery_header_block(h);
  if (!expected || *expected != block) return refuse("its header is damaged");
  return h;
}

std::optional<RecoveryHeader> read_recovery_header(int fd, std::string* why) {
  char block[kHeaderBytes];
  if (read_exactly_at(fd, block, kHeaderBytes, 0) != kHeaderBytes) {
    if (why != nullptr) *why = "it is shorter than a header";
    return std::nullopt;
  }
  return parse_recovery_header(std::string_view(block, kHeaderBytes), why);
}

std::optional<BlockTable> read_block_table(int fd, const RecoveryHeader& h, std::string* why) {
  auto refuse = [&](const char* text) -> std::optional<BlockTable> {
    if (why != nullptr) *why = text;
    return std::nullopt;
  };
  if (h.old_layout) return refuse("it has no block table");
  // The table is checked together with the header's bytes, which are made again from the fields
  // instead of being read a second time.
  const std::optional<std::string> header = recovery_header_block(h);
  if (!header) return refuse("its header is damaged");
  std::string text(static_cast<std::size_t>(h.table_size()), '\0');
  // The table starts right after the data: with 5000 data bytes, at offset 1024 + 5000 = 6024.
  const off_t at = static_cast<off_t>(static_cast<std::int64_t>(kHeaderBytes) + h.size);
  // Cleared so that after a short read a nonzero errno means a failed read, and zero means the
  // file ended.
  errno = 0;
  if (read_exactly_at(fd, text.data(), text.size(), at) != text.size()) {
    if (errno != 0) {
      if (why != nullptr) *why = "its block table cannot be read: " + std::string(std::strerror(errno));
      return std::nullopt;
    }
    return refuse("it ends inside its block table");
  }
  std::optional<BlockTable> table = parse_table(text, *header, h.set.cut_files, h.count, h.blocks());
  if (!table) return refuse("its block table is damaged");
  return table;
}

RecoveryFileCheck check_recovery_file(int fd, bool (*sink)(void*, std::int64_t, const byte*, std::size_t),
                                      void* context) {
  RecoveryFileCheck check;
  char block[kHeaderBytes];
  if (read_exactly_at(fd, block, kHeaderBytes, 0) != kHeaderBytes) {
    check.unreadable = errno != 0;
    check.problem = errno != 0 ? "it cannot be read: " + std::string(std::strerror(errno)) : "it is shorter than a header";
    return check;
  }
  std::optional<RecoveryHeader> h = parse_recovery_header(std::string_view(block, kHeaderBytes), &check.problem);
  if (!h) return check;

  // The data's own blocks are summed as they go by, for the table.
  std::vector<BlockSum> own(static_cast<std::size_t>(h->old_layout ? 0 : h->blocks()));
  // The sums are written straight into `own`, so that vector must keep its size until close().
  BlockStream sums;
  sums.start(own.data(), 0);
  // At least one byte, so that a shard of size 0 still has a buffer, though the loop then never
  // runs; otherwise no more than kTransferBytes at a time.
  std::vector<byte> buf(std::min<std::int64_t>(std::max<std::int64_t>(h->size, 1), kTransferBytes));
  std::uint16_t crc;
  CRC_Init(crc);
  for (std::int64_t done = 0; done < h->size;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(h->size - done, static_cast<std::int64_t>(buf.size())));
    const std::size_t got = read_exactly_at(fd, buf.data(), n, static_cast<off_t>(kHeaderBytes + done));
    if (got < n && errno == 0) {
      char text[96];
      std::snprintf(text, sizeof text, "it ends after %lld of its %lld data bytes",
                    static_cast<long long>(done + static_cast<std::int64_t>(got)), static_cast<long long>(h->size));
      check.problem = text;
      return check;
    }
    if (got < n) {
      check.unreadable = true;
      check.problem = "it cannot be read: " + std::string(std::strerror(errno));
      return check;
    }
    CRC_ProcessBlock(crc, buf.data(), static_cast<std::ptrdiff_t>(n));
    if (!h->old_layout) sums.add(buf.data(), n);
    // The sink gets each piece before the data CRC has been judged, so what it kept counts only if
    // the returned check has its header set.
    if (sink != nullptr && !sink(context, done, buf.data(), n)) {
      check.unreadable = true;
      check.problem = "its data cannot be kept: " + std::string(std::strerror(errno));
      return check;
    }
    done += static_cast<std::int64_t>(n);
  }
  // With no data bytes the CRC is still at its starting value, and the header must record just
  // that.
  if (crc != h->crc) {
    check.problem = "its data do not match its CRC";
    return check;
  }
  if (!h->old_layout) {
    // Ends the sums after the last piece; `own` is complete only from here on, for the comparison
    // with the table.
    sums.close(h->blocks());
    check.table = read_block_table(fd, *h, &check.problem);
    if (!check.table) return check;
    // The table can be whole in itself and still record other data, so the sums taken from the
    // data are compared with its entries for this file's index.
    if (!std::equal(own.begin(), own.end(), check.table->recovery_file(h->index))) {
      // Dropped so that a refused check hands out neither a header nor a table.
      check.table.reset();
      check.problem = "its data do not match its block table";
      return check;
    }
  }
  // Set last, as callers take a header that is present to mean that every check passed.
  check.header = std::move(h);
  return check;
}

std::string recovery_file_name(std::string_view cut_file_name) {
  std::string name(cut_file_name);
  // Only the last character is looked at, and a name ending in anything but p or P comes back
  // unchanged. The second test cannot undo the first, since it looks for the other case.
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
