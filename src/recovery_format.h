// The recovery-file format: the set a recovery file records, its recovery
// line, its 1024-byte header, the check of a whole recovery file, and the
// names of recovery files beside their cut files. Pure functions of their
// arguments, but for check_recovery_file(), which reads the descriptor it
// is given.
//
// A recovery file is a 1024-byte header laid out like a cut file's, then
// the parity shard (recovery_code.h says how it is computed).
// doc/format.md describes the format for other readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "block_table.h"
#include "crc.h"
#include "header.h"
#include "naming.h"

// What a recovery file records about the set it was made for: everything
// a rebuild needs besides the surviving data.
struct RecoverySet {
  int cut_files = 0;            // the number of cut files, 1 to 99
  std::int64_t full_bytes = 0;  // the data bytes of a full cut file
  std::int64_t set_bytes = 0;   // the data bytes of the whole set
  std::uint16_t set_crc = 0;    // the running CRC after the last cut file

  // The length of every shard: the data bytes of cut file 1, the largest.
  std::int64_t shard_bytes() const;
  // The data bytes of cut file `index` (1 to cut_files): full_bytes for all
  // but the last, the rest of the set for the last.
  std::int64_t cut_file_bytes(int index) const;
  // Whether the numbers can describe a set a chop writes: 1 to 99 cut
  // files, a full cut file of 1 to 2^31-1 bytes, and a set size that
  // leaves the last cut file between 0 and full_bytes bytes (a set of one
  // cut file: between 0 and full_bytes).
  bool possible() const;

  bool operator==(const RecoverySet&) const = default;
};

// The recovery line, the line after the stored name in a recovery file's
// header (a cut file has an empty line there):
//   "recovery: %02d cut files, full %010lld bytes, set %012lld bytes, set crc 0x%04X, blocks of %04d K, header crc 0x%04X"
// with the number of cut files, the data bytes of a full cut file, the data
// bytes of the set, the set's final running CRC, the size of the blocks of
// the block table that follows the parity data (1024 K: kBlockBytes), and
// the CRC-16 (fresh start) of the header's bytes before the last four
// hexadecimal digits, so that a damaged field is seen even where it still
// reads as a value. Recovery files of the older layout, without a table,
// have the same line without its blocks field; they are still read.
struct RecoveryLineField {
  std::string_view before;  // the text before the field
  std::size_t digits;       // its width
  bool hex;                 // upper-case hexadecimal, else decimal
};
inline constexpr RecoveryLineField kRecoveryLineFields[] = {
    {"recovery: ", 2, false},             // the number of cut files
    {" cut files, full ", 10, false},     // the data bytes of a full cut file
    {" bytes, set ", 12, false},          // the data bytes of the set
    {" bytes, set crc 0x", 4, true},      // the set's final running CRC
    {", blocks of ", 4, false},           // the table's block size in K
    {" K, header crc 0x", 4, true},       // the CRC of the header before these digits
};
inline constexpr RecoveryLineField kOldRecoveryLineFields[] = {
    {"recovery: ", 2, false},
    {" cut files, full ", 10, false},
    {" bytes, set ", 12, false},
    {" bytes, set crc 0x", 4, true},
    {", header crc 0x", 4, true},
};
inline constexpr std::size_t kRecoveryLineFieldCount = std::size(kRecoveryLineFields);
inline constexpr std::string_view kRecoveryMarker = kRecoveryLineFields[0].before;
template <std::size_t N>
constexpr std::size_t line_bytes(const RecoveryLineField (&fields)[N]) {
  std::size_t n = 0;
  for (const RecoveryLineField& f : fields) n += f.before.size() + f.digits;
  return n;
}
inline constexpr std::size_t kRecoveryLineBytes = line_bytes(kRecoveryLineFields);
inline constexpr std::size_t kOldRecoveryLineBytes = line_bytes(kOldRecoveryLineFields);
static_assert(kRecoveryLineBytes == 122 && kOldRecoveryLineBytes == 104);
// The longest stored name that leaves room for the recovery line.
inline constexpr std::size_t kMaxRecoveryStoredName = kMaxStoredName - kRecoveryLineBytes;
inline constexpr std::size_t kMaxOldRecoveryStoredName = kMaxStoredName - kOldRecoveryLineBytes;

// The recovery line of `set` with `header_crc` (without its newline), of
// the layout with a block table unless `old_layout`. `set` must be
// possible().
std::string recovery_line(const RecoverySet& set, std::uint16_t header_crc, bool old_layout = false);
// True when a header line marks a recovery file: it begins with the marker.
bool is_recovery_line(std::string_view line);
// The set a recovery line records, its header CRC in `header_crc` and
// whether it is of the older layout in `old_layout`, when given; nothing
// unless the line is exactly one that recovery_line() writes for a
// possible() set.
std::optional<RecoverySet> parse_recovery_line(std::string_view line, std::uint16_t* header_crc = nullptr,
                                               bool* old_layout = nullptr);

// A recovery file's header. Its lines are a cut file's: the header magic;
// the index of this recovery file (1 to count, "%02d"); the number of
// recovery files (count, "%02d"); the data bytes that follow ("%010ld", the
// set's shard length); the CRC-16 of those bytes with a fresh start
// ("0x%lX"); the stored name; then the recovery line (whose header CRC
// covers every byte before its own digits), two empty lines,
// 0x1A, newlines up to offset 1022 and 0x1A at offset 1023.
struct RecoveryHeader {
  int index = 0;
  int count = 0;
  std::int64_t size = 0;
  std::uint16_t crc = 0;
  std::string name;
  RecoverySet set;
  bool old_layout = false;  // no block table after the data

  // The blocks of each file of the set, and the bytes of the table after
  // the data (0 in the older layout).
  std::int64_t blocks() const { return block_count(set.shard_bytes()); }
  std::int64_t table_size() const { return old_layout ? 0 : table_bytes(set.cut_files, count, blocks()); }
};

// The 1024 bytes of `h`'s header; nothing when h cannot be written (its
// fields out of range, an empty name, or a name holding a newline or too
// long to leave room for the recovery line).
std::optional<std::string> recovery_header_block(const RecoveryHeader& h);

// Reads a recovery header from a 1024-byte block. Strict: the block must
// be exactly what recovery_header_block() makes of the fields it records,
// so that any changed byte of a header is seen. On refusal `why` (if
// given) says what is wrong.
std::optional<RecoveryHeader> parse_recovery_header(std::string_view block, std::string* why = nullptr);

// Reads the recovery header at offset 0 of the file open on `fd`, as
// parse_recovery_header() does; a file that cannot give 1024 bytes there
// is "shorter than a header".
std::optional<RecoveryHeader> read_recovery_header(int fd, std::string* why = nullptr);

// Reads the block table of the recovery file open on `fd`, whose header
// (read from it) is `h`: the table_size() bytes after its data, which
// must close with the checksum of its header and entries. Nothing, with
// `why` (if given) saying why, for a file of the older layout or a table
// that is short or damaged.
std::optional<BlockTable> read_block_table(int fd, const RecoveryHeader& h, std::string* why = nullptr);

// The result of checking a whole recovery file.
struct RecoveryFileCheck {
  std::optional<RecoveryHeader> header;  // set when header, data and table are whole
  std::string problem;                   // why it was refused, when it was
  std::optional<BlockTable> table;       // its block table, when whole
  // The refusal is a read that failed (or a sink that refused), not what
  // the file holds: nothing is known of its data past that point.
  bool unreadable = false;
};

// Reads and checks the recovery file open on `fd`: its header at offset 0,
// then its data (header.size bytes from offset 1024) against the header's
// CRC, then its block table (but in the older layout), which must be whole
// and record the checksums of this file's own blocks. Each piece of the
// data is also handed to `sink` (when given) with its offset in the data; a
// sink returning false ends the check with a refusal.
RecoveryFileCheck check_recovery_file(
    int fd, bool (*sink)(void* context, std::int64_t offset, const byte* data, std::size_t n) = nullptr,
    void* context = nullptr);

// The name of the recovery file beside a cut file: the cut file's name
// with its extension's last letter "p" made "r" in the same case
// ("stem05.dvp" gives "stem05.dvr", "STEM05.DVP" gives "STEM05.DVR").
std::string recovery_file_name(std::string_view cut_file_name);

// The name of the cut file beside a recovery file, recovery_file_name()
// undone ("stem05.dvr" gives "stem05.dvp"); other names as they are.
std::string cut_file_name_of(std::string_view recovery_file);

