// Expected cut files, worked out from the cut-file format with plain string
// building and the bitwise CRC of test_support.h, so that the tests never
// compare the program's output with something the program itself produced.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "test_support.h"

namespace dorva_test {

inline const std::string kMagic = "#!/bin/sh\nexec dorva -v \"$0\" \"$@\"\n";

// `n` in decimal, with leading zeros up to `width` digits.
inline std::string zero_padded(unsigned long n, size_t width) {
  std::string digits = std::to_string(n);
  return digits.size() < width ? std::string(width - digits.size(), '0') + digits : digits;
}

namespace fixture_detail {
inline std::string hex_with(unsigned n, const char* digit) {
  std::string digits;
  do {
    digits.insert(digits.begin(), digit[n % 16]);
    n /= 16;
  } while (n != 0);
  return "0x" + digits;
}
}  // namespace fixture_detail

// "0x" and `n` in upper-case hexadecimal without leading zeros, as a header
// records a CRC.
inline std::string hex_upper(unsigned n) { return fixture_detail::hex_with(n, "0123456789ABCDEF"); }
// "0x" and `n` in lower-case hexadecimal without leading zeros, as the debug
// report shows a CRC.
inline std::string hex_lower(unsigned n) { return fixture_detail::hex_with(n, "0123456789abcdef"); }

// A 1024-byte header block from the raw texts of its five lines after the
// magic: the lines, three empty lines, 0x1A, newlines up to offset 1022 and
// 0x1A at offset 1023. The texts may hold anything, so that damaged headers
// can be built too, down to the magic and the line end (`newline` ends every
// line after the magic, the three empty ones included). A text of more than
// 1024 bytes is cut at 1024, so that its last byte need not be 0x1A.
inline std::string header_block(const std::string& index, const std::string& count, const std::string& size,
                                const std::string& crc, const std::string& name,
                                const std::string& magic = kMagic, const std::string& newline = "\n") {
  const std::string& n = newline;
  std::string text = magic + index + n + count + n + size + n + crc + n + name + n + n + n + n + "\x1a";
  if (text.size() >= 1024) return text.substr(0, 1024);
  text.resize(1023, '\n');
  return text + '\x1a';
}

// The lines of one cut-file header as raw texts, so that a test can change
// any of them, with any width or content, before the block is built.
struct HeaderFields {
  std::string index, count, size, crc, name;
  std::string magic = kMagic;
  std::string newline = "\n";

  // The 1024 header bytes, as header_block() builds them.
  std::string bytes() const { return header_block(index, count, size, crc, name, magic, newline); }
};

// One cut file: its header lines and its data slice.
struct CutFile {
  HeaderFields header;
  std::string data;

  // The whole cut file, header and data.
  std::string bytes() const { return header.bytes() + data; }
};

// The header lines the chop writes for cut file `index`.
inline HeaderFields expected_fields(int index, int count, unsigned long size, unsigned crc,
                                    const std::string& name) {
  HeaderFields h;
  h.index = zero_padded(static_cast<unsigned long>(index), 2);
  h.count = zero_padded(static_cast<unsigned long>(count), 2);
  h.size = zero_padded(size, 10);
  h.crc = hex_upper(crc);
  h.name = name;
  return h;
}

// The header the chop writes for cut file `index`.
inline std::string expected_header(int index, int count, unsigned long size, unsigned crc,
                                   const std::string& name) {
  return expected_fields(index, count, size, crc, name).bytes();
}

// The cut files of `data` when the data slices have the given sizes (which
// must add up to the data): each header records its own number, the
// count (the number of slices; with `earlier_count_known` false, as in
// device and prompted mode, 99 in every header but the last), the size of its
// slice and the CRC of all data through the end of its slice. Entry i is cut
// file i+1.
inline std::vector<CutFile> expected_set(const std::string& data, const std::vector<size_t>& sizes,
                                         const std::string& stored_name, bool earlier_count_known = true) {
  std::vector<CutFile> files;
  size_t at = 0;
  std::uint16_t crc = 0xFFFF;
  const int total = static_cast<int>(sizes.size());
  for (int i = 0; i < total; ++i) {
    size_t n = sizes[static_cast<size_t>(i)];
    std::string slice = data.substr(at, n);
    crc = crc16_bitwise(slice, crc);
    int count = (earlier_count_known || i + 1 == total) ? total : 99;
    files.push_back({expected_fields(i + 1, count, n, crc, stored_name), slice});
    at += n;
  }
  EXPECT_EQ(at, data.size()) << "the slice sizes of the case do not add up to its data";
  return files;
}

// Name of cut file `n` with `stem`: the stem, two digits, ".dvp".
inline std::string cut_name(const std::string& stem, int n) {
  return stem + zero_padded(static_cast<unsigned long>(n), 2) + ".dvp";
}

// Printable form of a header's text (up to its first 0x1A), for messages.
inline std::string shown_header(const std::string& bytes) {
  std::string shown;
  for (size_t i = 0; i < bytes.size() && i < 1024; ++i) {
    char c = bytes[i];
    if (c == '\x1a') break;
    if (c == '\n') {
      shown += "\\n";
    } else if (c >= 0x20 && c < 0x7f) {
      shown += c;
    } else {
      unsigned char u = static_cast<unsigned char>(c);
      shown += std::string("\\x") + "0123456789abcdef"[u >> 4] + "0123456789abcdef"[u & 15];
    }
  }
  return shown.size() > 200 ? shown.substr(0, 200) + "..." : shown;
}

// Byte-for-byte comparison that reports the first difference and both
// headers instead of printing megabytes.
inline ::testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  return ::testing::AssertionFailure() << "sizes " << actual.size() << " and " << expected.size()
                                       << ", first difference at offset " << at << "\n  actual header:   "
                                       << shown_header(actual) << "\n  expected header: " << shown_header(expected);
}

}  // namespace dorva_test
