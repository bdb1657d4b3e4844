// What the test files share: the program's messages as it lays them out, the
// disk prompt, a bit-at-a-time model of the CRC written from its definition,
// and small text helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "harness.h"

namespace dorva_test {

// One message line as the program prints it, and the start of a
// continuation line.
inline std::string line(const std::string& text) { return "dorva:  " + text + "\n"; }

// What a stitch that needed its recovery files says of the set it read,
// `rebuilt` of whose cut files it rebuilt: the set on disk is not whole.
// `named` is the cut file the stitch was given (empty in device and
// prompted mode, where no repair is offered).
inline std::string set_not_whole(int rebuilt, const std::string& named) {
  std::string text = "the set itself is not whole: " +
                     (rebuilt == 1 ? std::string("a cut file") : std::to_string(rebuilt) + " cut files") +
                     " of it had to be rebuilt from its recovery files";
  if (named.empty()) return line(text + ".");
  return line(text + "; dorva --repair " + named + " would restore " + (rebuilt == 1 ? "it." : "them."));
}
inline constexpr const char* kIndent = "\n        ";
// The warning before a chop of the input `shown` that begins with the
// member `first` ("cut file #1 of x.bin") of a set.
inline std::string members_warning(const std::string& shown, const std::string& first) {
  return "dorva:  " + shown + " holds cut files (it begins with " + first + "); it is chopped as data.\n" +
         "        to stitch their set instead, name one of them: dorva STEM01.dvp.\n";
}
// The disk prompt of device and prompted mode, and the driver's last word
// after a failure.
inline const std::string kPrompt = line("insert next disk and press enter.");
// The prompt for the recovery disks after the last cut file of a damaged set.
inline const std::string kRecoveryPrompt = "insert next recovery disk and press enter, or q to stop.";
inline const std::string kAborted = line("aborted.");

// CRC-16/CCITT-FALSE, one bit at a time: polynomial 0x1021, register
// starting at 0xFFFF, most significant bit first, no final XOR. `crc`
// continues an earlier run. It shares nothing with the program's code.
inline std::uint16_t crc16_bitwise(std::string_view data, std::uint16_t crc = 0xFFFF) {
  for (unsigned char c : data) {
    crc = static_cast<std::uint16_t>(crc ^ (c << 8));
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
  }
  return crc;
}

// How many times `what` occurs in `text`, without overlaps.
inline size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// `s` with every "{scratch}" replaced by the scratch directory's path.
inline std::string expand(std::string s, const Scratch& dir) {
  const std::string key = "{scratch}";
  for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), dir.path());
  return s;
}

inline std::vector<std::string> expand(const std::vector<std::string>& v, const Scratch& dir) {
  std::vector<std::string> out;
  for (const std::string& s : v) out.push_back(expand(s, dir));
  return out;
}

}  // namespace dorva_test
