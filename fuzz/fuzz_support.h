// What the fuzz targets share: a quiet message channel, a check that stops
// the run with a report, and a model of the cut-file header written from its
// format alone, against which the program's reader and stitcher are compared.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// The program prints every message on stderr, unbuffered: under the fuzzer
// that would drown libFuzzer's own output and cost a system call per piece.
// Messages go to a buffered /dev/null stream instead, so that their code
// still runs. libFuzzer took its own copy of the stderr stream when it
// started, and the sanitizers write their reports to descriptor 2, so both
// are still seen.
inline void send_messages_to_null() {
  static FILE* sink = std::fopen("/dev/null", "w");
  if (sink != nullptr) stderr = sink;
}

// Stops the run with a report (libFuzzer saves the input) when `ok` is false.
#define FUZZ_CHECK(ok)                                                        \
  do {                                                                        \
    if (!(ok)) {                                                              \
      std::fprintf(stdout, "check failed: %s (%s:%d)\n", #ok, __FILE__, __LINE__); \
      std::fflush(stdout);                                                    \
      std::abort();                                                           \
    }                                                                         \
  } while (0)

inline constexpr std::string_view kMagic = "#!/bin/sh\nexec dorva -v \"$0\" \"$@\"\n";
inline constexpr size_t kHeader = 1024;

// CRC-16/CCITT-FALSE bit by bit: polynomial 0x1021, most significant bit
// first, no final XOR. Continues from `crc` (0xFFFF for no data).
inline std::uint16_t crc16(std::string_view data, std::uint16_t crc = 0xFFFF) {
  for (unsigned char c : data) {
    crc = static_cast<std::uint16_t>(crc ^ (c << 8));
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
  }
  return crc;
}

// A text as a C string sees it: up to its first zero byte.
inline std::string_view c_text(std::string_view s) { return s.substr(0, s.find('\0')); }

// Digits of a numeric header line: -1 for any other character or for more
// than 12 digits, else how many (0 for an empty line).
inline int digit_count(std::string_view line) {
  line = c_text(line);
  if (line.size() > 12) return -1;
  for (char c : line) {
    if (c < '0' || c > '9') return -1;
  }
  return static_cast<int>(line.size());
}

// The value of the leading digits of a line, held at INT32_MAX when larger.
inline std::int32_t saturated(std::string_view line) {
  std::int64_t v = 0;
  for (char c : c_text(line)) {
    if (c < '0' || c > '9') break;
    v = v * 10 + (c - '0');
    if (v > INT32_MAX) return INT32_MAX;
  }
  return static_cast<std::int32_t>(v);
}

// A header read from the first 1024 bytes of `bytes`: its first nine lines
// (newlines removed, zero bytes kept), or nothing when the bytes are not a
// valid header.
inline std::optional<std::vector<std::string>> parse_header(std::string_view bytes) {
  if (bytes.size() < kHeader || bytes.substr(0, kMagic.size()) != kMagic) return std::nullopt;
  std::string_view block = bytes.substr(0, kHeader);
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t at = 0; at < block.size() && lines.size() < 9; ++at) {
    if (block[at] == '\n') {
      lines.emplace_back(block.substr(start, at - start));
      start = at + 1;
    }
  }
  if (lines.size() < 9) return std::nullopt;
  for (int line : {2, 3, 4}) {
    if (digit_count(lines[static_cast<size_t>(line)]) <= 0) return std::nullopt;
  }
  if (c_text(lines[5]).empty() || c_text(lines[6]).empty()) return std::nullopt;
  return lines;
}

// The low 16 bits of a CRC line read as a signed 32-bit number whose prefix
// selects the base, saturated at the ends of the range.
inline std::uint16_t crc_line(const std::string& line) {
  long v = std::strtol(line.c_str(), nullptr, 0);
  if (v > INT32_MAX) v = INT32_MAX;
  if (v < INT32_MIN) v = INT32_MIN;
  return static_cast<std::uint16_t>(static_cast<std::uint32_t>(v));
}

}  // namespace fuzz
