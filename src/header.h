// The cut-file header: its layout, the writer, the count patch and the reader
// that tells a cut file from ordinary input. A header is 1024 bytes of text:
//   "#!/bin/sh\nexec dorva -v \"$0\" \"$@\"\n"   the header magic, 34 bytes
//   "%02d\n"    index of this cut file, 1 to 99
//   "%02d\n"    count of cut files in the set; 99 while not yet known
//   "%010ld\n"  data bytes that follow the header
//   "0x%lX\n"   running CRC-16 of the set's data through this cut file
//   "%s\n\n\n\n" name of the file to rebuild, then three empty lines
//   0x1A, newlines up to offset 1022, 0x1A at offset 1023.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "stream.h"

// The header's numbers are signed 32-bit values.
using int32 = std::int32_t;

struct RunPlan;

inline constexpr size_t kHeaderBytes = 1024;
inline constexpr std::string_view kHeaderMagic = "#!/bin/sh\nexec dorva -v \"$0\" \"$@\"\n";
// The count patch rewrites the magic, the index line and the count digits.
inline constexpr size_t kCountPatchBytes = 39;
// Longest stored name that always fits in the header text.
inline constexpr size_t kMaxStoredName = 960;
// The count recorded while the total is not known yet.
inline constexpr int kPlaceholderCount = 99;

static_assert(kHeaderMagic.size() == 34);
static_assert(kCountPatchBytes == kHeaderMagic.size() + 5);

// Positions of the header's lines, numbered from 0 as the reader splits them.
enum HeaderLine : size_t {
  kMagicLine1 = 0,  // "#!/bin/sh"
  kMagicLine2 = 1,  // the exec line
  kIndexLine = 2,   // "%02d": this cut file's number
  kCountLine = 3,   // "%02d": the number of cut files, 99 while unknown
  kSizeLine = 4,    // "%010ld": data bytes after the header
  kCrcLine = 5,     // "0x%lX": running CRC-16 through this cut file
  kNameLine = 6,    // the stored name
  kRecoveryLine = 7,  // empty; in a recovery file, its recovery line
  kRestLine = 9,    // the unsplit rest of the block after the ninth newline
};
inline constexpr size_t kHeaderLineCount = 10;

// The lines of a header as the reader splits them: entries 0 to 8 are its
// first nine lines without their newlines, entry kRestLine the rest of the
// block; each runs to its first zero byte, if it holds one. A value of its
// own: later reads do not change it.
using HeaderLines = std::array<std::string, kHeaderLineCount>;

// What a header records, taken from its lines.
struct CutFileHeader {
  int32 index = 0;        // the index line's value, saturated to int32
  int32 count = 0;        // the count line's value, saturated to int32
  int32 size = 0;         // the size line's value, saturated to int32
  std::uint16_t crc = 0;  // the CRC line's value (crc_line_value)
  std::string name;       // the stored name
  std::string size_text;  // the size line as written, for messages
  // The line after the name: empty in a cut file, the recovery line in a
  // recovery file (recovery_format.h).
  std::string recovery_line;
};

// The 1024 bytes of a header as write_header lays them out, with the line
// `after_name` in place of the empty line after the name (a recovery file's
// recovery line). Nothing when the text leaves no room for the closing
// 0x1A at offset 1023.
std::optional<std::string> header_block(int index, int count, int32 size, int32 crc, std::string_view name,
                                        std::string_view after_name);

// A block split into lines as the reader splits a header: views into the
// block of its first nine lines without their newlines, and of the rest of
// the block after the ninth newline (kRestLine). `complete` counts the lines
// found, up to nine; those after them are empty.
struct HeaderSplit {
  std::array<std::string_view, kHeaderLineCount> lines;
  size_t complete = 0;
};
HeaderSplit split_header(std::string_view block);

// Writes the 1024-byte header of a cut file of the set of `plan`, storing
// its stored name, at the stream's current position. Reports at level 8
// the base name of the name the set belongs to (stripname), as every header
// written does. Returns 1 when all of it was written, 0 otherwise (the
// caller reports it).
int write_header(Stream& fp, int index, int count, int32 size, int32 crc, const RunPlan& plan);

// The count patch: overwrites the start of the header of an existing cut
// file (the magic, the index line and the count digits, kCountPatchBytes
// in all, laid out exactly as write_header lays them out) so that it records
// `count`. Returns false when the write failed (the caller reports it).
bool write_count_patch(Stream& fp, int index, int count);

// What the reader found at the start of a stream.
enum class HeaderVerdict {
  kHeader,    // a header that parses: a cut file
  kNone,      // no header magic, or too short to hold it: ordinary input
  kCutShort,  // the magic, but the input ends before 1024 bytes
  kDamaged,   // the magic and 1024 bytes, but the lines do not parse
};

// The reader's verdict, and the header's lines when it is kHeader.
struct HeaderLook {
  HeaderVerdict verdict = HeaderVerdict::kNone;
  HeaderLines lines;
};

// Reads 1024 bytes from the current position and splits them into lines.
// Reports why a header is refused: at level 1 when the input is too short
// or lacks the magic, at level 4 when it begins with the magic but does not
// parse. In a header it accepts, the index, count and size lines are digits
// only and the CRC and name lines are not empty.
HeaderLook dorva_look_for_header(Stream& fp);

// dorva_look_for_header, giving the lines of a header only.
std::optional<HeaderLines> dorva_load_header(Stream& fp);

// The fields of a header that dorva_load_header accepted.
CutFileHeader header_fields(const HeaderLines& lines);

// dorva_load_header, then header_fields.
std::optional<CutFileHeader> read_header(Stream& fp);

// -1 when `s` holds a character that is not a decimal digit or more than 12
// digits; otherwise its number of digits, 0 to 12.
int dorva_parse_number(std::string_view s);

// The decimal value of a header's digit line, saturated to the int32 range.
int32 header_decimal(std::string_view s);

// The value a CRC line records: the low 16 bits of the line read as a signed
// 32-bit number whose prefix chooses the base ("0x" hexadecimal, "0" octal,
// else decimal); out-of-range values saturate, text without a number gives 0.
std::uint16_t crc_line_value(const std::string& s);
