// The cut-file header: writer, reader and the check of its numeric lines.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "header.h"
#include "message.h"
#include "naming.h"
#include "plan.h"
#include "stream.h"

namespace {

// Formats the header text into `block` (kHeaderBytes + 1 bytes, one for
// snprintf's terminator), with `after_name` as the line after the name;
// returns its length, or -1 when it does not leave room for the closing
// 0x1A at offset 1023.
int format_header_text(char* block, int index, int count, int32 size, int32 crc, std::string_view name,
                       std::string_view after_name = "") {
  int len = std::snprintf(block, kHeaderBytes + 1, "%s%02d\n%02d\n%010ld\n0x%lX\n%.*s\n%.*s\n\n\n\x1a",
                          kHeaderMagic.data(), index, count, static_cast<long>(size),
                          static_cast<unsigned long>(static_cast<std::uint32_t>(crc)),
                          static_cast<int>(name.size()), name.data(), static_cast<int>(after_name.size()),
                          after_name.data());
  if (len < 0 || static_cast<size_t>(len) > kHeaderBytes - 1) return -1;
  return len;
}

// The header text in `block` padded to kHeaderBytes: newlines after its
// `len` bytes, 0x1A at offset 1023.
void pad_header(char* block, int len) {
  std::memset(block + len, '\n', kHeaderBytes - 1 - static_cast<size_t>(len));
  block[kHeaderBytes - 1] = '\x1a';
}

}  // namespace

int write_header(Stream& fp, int index, int count, int32 size, int32 crc, const RunPlan& plan) {
  (void)stripname(plan.name);  // for its report
  char block[kHeaderBytes + 1];
  int len = format_header_text(block, index, count, size, crc, plan.stored_name);
  if (len < 0) return 0;
  pad_header(block, len);
  return fp.write(block, kHeaderBytes) == kHeaderBytes ? 1 : 0;
}

std::optional<std::string> header_block(int index, int count, int32 size, int32 crc, std::string_view name,
                                        std::string_view after_name) {
  char block[kHeaderBytes + 1];
  int len = format_header_text(block, index, count, size, crc, name, after_name);
  if (len < 0) return std::nullopt;
  pad_header(block, len);
  return std::string(block, kHeaderBytes);
}

HeaderSplit split_header(std::string_view block) {
  HeaderSplit split;
  size_t start = 0;
  for (size_t at = 0; at < block.size() && split.complete < kRestLine; ++at) {
    if (block[at] == '\n') {
      split.lines[split.complete++] = block.substr(start, at - start);
      start = at + 1;
    }
  }
  if (split.complete == kRestLine) split.lines[kRestLine] = block.substr(start);
  return split;
}

bool write_count_patch(Stream& fp, int index, int count) {
  // Everything up to the count digits has a fixed place whatever follows it.
  char block[kHeaderBytes + 1];
  if (format_header_text(block, index, count, 0, 0, "") < static_cast<int>(kCountPatchBytes)) return false;
  return fp.write_at(block, kCountPatchBytes, 0);
}

int dorva_parse_number(std::string_view s) {
  int digits = 0;
  for (char c : s) {
    if (c < '0' || c > '9' || ++digits > 12) return -1;
  }
  return digits;
}

int32 header_decimal(std::string_view s) {
  long long value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
    if (value > INT32_MAX) return INT32_MAX;
  }
  return static_cast<int32>(value);
}

std::uint16_t crc_line_value(const std::string& s) {
  long value = std::strtol(s.c_str(), nullptr, 0);
  value = std::clamp<long>(value, INT32_MIN, INT32_MAX);
  return static_cast<std::uint16_t>(static_cast<std::uint32_t>(value));
}

HeaderLook dorva_look_for_header(Stream& fp) {
  HeaderLook look;
  char hbuf[kHeaderBytes];
  const size_t got = fp.read(hbuf, kHeaderBytes);
  const bool magic = got >= kHeaderMagic.size() && std::memcmp(hbuf, kHeaderMagic.data(), kHeaderMagic.size()) == 0;
  if (got != kHeaderBytes) {
    message(MSG_VERBOSE, {"header too short [", "0", "] header parsing failed", " (this may be normal)."});
    // A file that begins with the magic and ends inside its header is a
    // cut file cut short, not ordinary input.
    look.verdict = magic ? HeaderVerdict::kCutShort : HeaderVerdict::kNone;
    return look;
  }
  if (!magic) {
    message(MSG_VERBOSE, {"magic string not found, parsing failed", " (this may be normal)."});
    return look;
  }
  // From here on the file is a cut file: what does not parse is damage.
  look.verdict = HeaderVerdict::kDamaged;

  // The first nine lines, then the unsplit rest; each entry as far as its
  // first zero byte.
  HeaderLines& lines = look.lines;
  const HeaderSplit split = split_header(std::string_view(hbuf, kHeaderBytes));
  for (size_t i = 0; i < kHeaderLineCount; ++i) {
    const std::string_view piece = split.lines[i];
    lines[i] = std::string(piece.substr(0, piece.find('\0')));
  }
  if (split.complete < kRestLine) {
    message(MSG_ERROR, {"not enough lines in header, parsing failed"});
    return look;
  }

  struct NumericLine {
    HeaderLine line;
    int digits;
    const char* invalid;
    const char* questionable;
  };
  static constexpr NumericLine kNumericLines[] = {
      {kIndexLine, 2, "invalid header index value, parsing failed", "questionable header index value"},
      {kCountLine, 2, "invalid header count value, parsing failed", "questionable header count value"},
      {kSizeLine, 10, "invalid header size value, parsing failed", "questionable header size value"},
  };
  for (const NumericLine& field : kNumericLines) {
    int digits = dorva_parse_number(lines[field.line]);
    if (digits <= 0) {
      message(MSG_ERROR, {field.invalid});
      return look;
    }
    if (digits != field.digits) message(MSG_WARNING, {field.questionable});
  }
  if (lines[kCrcLine].empty() || lines[kNameLine].empty()) {
    message(MSG_ERROR, {"invalid filename or crc value in header"});
    return look;
  }
  look.verdict = HeaderVerdict::kHeader;
  return look;
}

std::optional<HeaderLines> dorva_load_header(Stream& fp) {
  HeaderLook look = dorva_look_for_header(fp);
  if (look.verdict != HeaderVerdict::kHeader) return std::nullopt;
  return std::move(look.lines);
}

CutFileHeader header_fields(const HeaderLines& lines) {
  CutFileHeader h;
  h.index = header_decimal(lines[kIndexLine]);
  h.count = header_decimal(lines[kCountLine]);
  h.size = header_decimal(lines[kSizeLine]);
  h.crc = crc_line_value(lines[kCrcLine]);
  h.name = lines[kNameLine];
  h.size_text = lines[kSizeLine];
  h.recovery_line = lines[kRecoveryLine];
  return h;
}

std::optional<CutFileHeader> read_header(Stream& fp) {
  std::optional<HeaderLines> lines = dorva_load_header(fp);
  if (!lines) return std::nullopt;
  return header_fields(*lines);
}
