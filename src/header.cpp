// The cut-file header: writer, reader and the check of its numeric lines.
#include <cstdio>
#include <cstring>

#include "dorva.h"
#include "message.h"

std::string_view stored_name(std::string_view filename) {
  if (target_opt != nullptr && *target_opt != '\0') return target_opt;
  size_t cut = filename.find_last_of(kPathSeparators);
  return cut == std::string_view::npos ? filename : filename.substr(cut + 1);
}

int write_header(Stream& fp, int index, int count, int32 size, int32 crc, std::string_view filename) {
  std::string_view name = stripname(filename);
  if (target_opt != nullptr && *target_opt != '\0') name = target_opt;

  // One byte more than the header for snprintf's terminator.
  char block[kHeaderBytes + 1];
  int len = std::snprintf(block, sizeof block, "%s%02d\n%02d\n%010ld\n0x%lX\n%.*s\n\n\n\n\x1a",
                          kHeaderMagic.data(), index, count, static_cast<long>(size),
                          static_cast<unsigned long>(static_cast<std::uint32_t>(crc)),
                          static_cast<int>(name.size()), name.data());
  // The text must leave room for the closing 0x1A at offset 1023.
  if (len < 0 || static_cast<size_t>(len) > kHeaderBytes - 1) return 0;
  std::memset(block + len, '\n', kHeaderBytes - 1 - static_cast<size_t>(len));
  block[kHeaderBytes - 1] = '\x1a';
  return fp.write(block, kHeaderBytes) == kHeaderBytes ? 1 : 0;
}

int dorva_parse_number(const char* s) {
  int digits = 0;
  for (; *s != '\0'; ++s) {
    if (*s < '0' || *s > '9' || ++digits > 12) return -1;
  }
  return digits;
}

int32 header_decimal(const char* s) {
  long long value = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    value = value * 10 + (*s - '0');
    if (value > INT32_MAX) return INT32_MAX;
  }
  return static_cast<int32>(value);
}

const HeaderLines* dorva_load_header(Stream& fp) {
  // One byte beyond the block stays zero, so that every entry, the unsplit
  // rest included, is a terminated text inside the buffer.
  static char hbuf[kHeaderBytes + 1];
  static HeaderLines hstr;

  hstr[10] = nullptr;
  if (fp.read(hbuf, kHeaderBytes) != kHeaderBytes) {
    message(MSG_VERBOSE, {"header too short [", "0", "] header parsing failed", " (this may be normal)."});
    return nullptr;
  }
  if (std::memcmp(hbuf, kHeaderMagic.data(), kHeaderMagic.size()) != 0) {
    message(MSG_VERBOSE, {"magic string not found, parsing failed", " (this may be normal)."});
    return nullptr;
  }

  // Split the first nine lines in place; entry 9 is the unsplit rest.
  hstr[0] = hbuf;
  int lines = 0;
  for (size_t at = 0; at < kHeaderBytes && lines < 9; ++at) {
    if (hbuf[at] == '\n') {
      hbuf[at] = '\0';
      ++lines;
      hstr[static_cast<size_t>(lines)] = hbuf + at + 1;
    }
  }
  if (lines < 9) {
    message(MSG_ERROR, {"not enough lines in header, parsing failed"});
    return nullptr;
  }

  struct NumericLine {
    int line;
    int digits;
    const char* invalid;
    const char* questionable;
  };
  static constexpr NumericLine kNumericLines[] = {
      {2, 2, "invalid header index value, parsing failed", "questionable header index value"},
      {3, 2, "invalid header count value, parsing failed", "questionable header count value"},
      {4, 10, "invalid header size value, parsing failed", "questionable header size value"},
  };
  for (const NumericLine& field : kNumericLines) {
    int digits = dorva_parse_number(hstr[static_cast<size_t>(field.line)]);
    if (digits <= 0) {
      message(MSG_ERROR, {field.invalid});
      return nullptr;
    }
    if (digits != field.digits) message(MSG_WARNING, {field.questionable});
  }
  if (*hstr[5] == '\0' || *hstr[6] == '\0') {
    message(MSG_ERROR, {"invalid filename or crc value in header"});
    return nullptr;
  }
  return &hstr;
}
