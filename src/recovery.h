// Recovery files: Reed-Solomon parity over the data of a set of cut files,
// with which a stitch rebuilds cut files that are missing or damaged.
//
// The code is systematic over GF(2^8) with the polynomial 0x11D (the field
// of the erasure-code library the program links). The data of cut file j
// (j = 0 for cut file 1) is data shard j, zero-padded to the shard length:
// the data bytes of the set's first cut file, the largest. Recovery file r
// (r = 0 for recovery file 1) holds parity shard r:
//
//   P_r[i] = sum over j of C[r][j] * D_j[i],  C[r][j] = 1 / ((99 + r) xor j)
//
// a Cauchy matrix, sums being XOR. Its coefficients do not depend on how
// many cut files or recovery files a set has, so that a chop of standard
// input can compute parity before it knows how many cut files there will
// be; and every square submatrix of a Cauchy matrix is invertible, so any
// N cut files of a set with N recovery files can be rebuilt.
//
// A recovery file is a 1024-byte header laid out like a cut file's, then
// the parity shard. doc/format.md describes the format for other readers.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "crc.h"
#include "dorva.h"

// Parity held in memory at most, for a chop or a rebuild: beyond it the
// parity lives in files and is worked on in windows of this size in all.
inline constexpr std::size_t kParityBudget = std::size_t{64} << 20;

// The coefficient of cut file `column` (0 to 98) in recovery file `row`
// (0 to 98): the Cauchy entry 1 / ((99 + row) xor column) in GF(2^8).
std::uint8_t recovery_coefficient(int row, int column);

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
};

// The recovery line, the line after the stored name in a recovery file's
// header (a cut file has an empty line there):
//   "recovery: %02d cut files, full %010lld bytes, set %012lld bytes, set crc 0x%04X, header crc 0x%04X"
// with the number of cut files, the data bytes of a full cut file, the data
// bytes of the set, the set's final running CRC, and the CRC-16 (fresh
// start) of the header's bytes before the last four hexadecimal digits, so
// that a damaged field is seen even where it still reads as a value.
inline constexpr std::string_view kRecoveryMarker = "recovery: ";
inline constexpr std::size_t kRecoveryLineBytes = 104;
// The longest stored name that leaves room for the recovery line.
inline constexpr std::size_t kMaxRecoveryStoredName = kMaxStoredName - kRecoveryLineBytes;

// The recovery line of `set` with `header_crc` (without its newline). `set`
// must be possible().
std::string recovery_line(const RecoverySet& set, std::uint16_t header_crc);
// True when a header line marks a recovery file: it begins with the marker.
bool is_recovery_line(std::string_view line);
// The set a recovery line records, and its header CRC in `header_crc` when
// given; nothing unless the line is exactly one that recovery_line() writes
// for a possible() set.
std::optional<RecoverySet> parse_recovery_line(std::string_view line, std::uint16_t* header_crc = nullptr);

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

// The result of checking a whole recovery file.
struct RecoveryFileCheck {
  std::optional<RecoveryHeader> header;  // set when header and data are whole
  std::string problem;                   // why it was refused, when it was
};

// Reads and checks the recovery file open on `fd`: its header at offset 0,
// then its data (header.size bytes from offset 1024) against the header's
// CRC. Each piece of the data is also handed to `sink` (when given) with
// its offset in the data; a sink returning false ends the check with a
// refusal. A damaged recovery file is refused, never partly used.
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

// The start of a stitch named by a recovery file, open on `fd`, whose
// header `header` has a recovery line: checks the whole header, then makes
// `header` the one its set's cut file 1 would have (its count and stored
// name) and, outside device mode, `member` the name of the cut file beside
// it with the same number. False after a level-4 message.
bool stitch_from_recovery_file(int fd, std::string& member, CutFileHeader& header);

// The running CRC after `bytes` more data bytes, continuing from `before`,
// when those bytes have the CRC `crc_from_zero` from a start of 0. The
// CRC is linear, so a run of data can be checked in pieces computed apart.
std::uint16_t crc_continue(std::uint16_t before, std::uint16_t crc_from_zero, std::int64_t bytes);

// ---------------------------------------------------------------------------
// Encoding: parity accumulated as the data of the set arrives (device and
// prompted mode, whose cut files cannot be read again).

class RecoveryEncoder {
 public:
  // Parity for `files` recovery files (1 to 99) of a set whose full cut
  // files hold `full_bytes` data bytes. Parity up to `budget` bytes in all
  // stays in memory; beyond that it needs a temporary file
  // (spill_to_temporary) before the first data.
  RecoveryEncoder(int files, std::int64_t full_bytes, std::size_t budget = kParityBudget);
  ~RecoveryEncoder();
  RecoveryEncoder(const RecoveryEncoder&) = delete;
  RecoveryEncoder& operator=(const RecoveryEncoder&) = delete;

  int files() const { return files_; }
  std::int64_t full_bytes() const { return full_; }
  // True when every parity shard fits the budget in memory.
  bool in_memory() const { return in_memory_; }
  // True once a read or write of the spill file failed (errno told why).
  bool spill_failed() const { return spill_failed_; }

  // Keeps the parity in one unnamed temporary file in directory `dir`,
  // read and written back a window at a time.
  bool spill_to_temporary(const std::string& dir);

  // Adds `n` data bytes of cut file `index` (1 to 99) at `offset` in its
  // data. Pieces may come in any order, each byte exactly once. False after
  // a failed read or write of a spill file (errno tells why).
  bool add(int index, std::int64_t offset, const byte* data, std::size_t n);
  // Adds the next `n` data bytes of the set, in order: cut file 1 from its
  // start, then cut file 2 after full_bytes bytes, and so on.
  bool append(const byte* data, std::size_t n);
  // The data bytes append() was given.
  std::int64_t appended() const { return appended_; }

  // Codes the data of later append_async() calls on `threads` threads of
  // its own (0: in the caller), when the parity is in memory.
  void use_threads(int threads);
  // append(), but it may return before the data are coded: the caller
  // keeps the `n` bytes as they are until wait() has returned.
  bool append_async(const byte* data, std::size_t n);
  // Returns when the data of every append_async() call are coded.
  void wait();

  // Writes recovery file `number` (1 to files()) of `set` with stored name
  // `name` to the file open on `fd` (a new, empty file or a device), from
  // its start: header and parity data. False after a failed write (errno
  // tells why) or when `set` does not fit the data given.
  bool write_file(int fd, int number, const RecoverySet& set, std::string_view name);

 private:
  bool flush_pending();
  bool update_spilled(int column, std::int64_t offset, const byte* data, std::size_t n);
  bool read_row(int row, std::int64_t offset, byte* buf, std::size_t n);
  bool write_row(int row, std::int64_t offset, const byte* buf, std::size_t n);

  int files_;
  std::int64_t full_;
  std::size_t budget_;
  bool in_memory_;
  std::vector<unsigned char> tables_;       // ec_init_tables for files_ x 99
  // files_ x full_ bytes when in memory, from calloc: pages that no data
  // reaches are never touched.
  struct Free {
    void operator()(unsigned char* p) const;
  };
  std::unique_ptr<unsigned char[], Free> memory_;
  std::vector<int> fds_;                    // spill: descriptor per row
  std::vector<std::int64_t> bases_;         // spill: offset of row r's shard
  int temporary_fd_ = -1;                   // spill_to_temporary's file
  std::int64_t written_ = 0;                // spill: bytes of each row written
  std::size_t window_ = 0;                  // spill: data bytes per update
  std::vector<unsigned char> windows_;      // spill: files_ windows of parity
  std::vector<unsigned char> pending_;      // spill: data waiting for an update
  int pending_column_ = -1;
  std::int64_t pending_offset_ = 0;
  std::int64_t appended_ = 0;
  std::int64_t max_end_ = 0;                // furthest data offset added + 1
  bool spill_failed_ = false;

  // The coding threads: each codes its share of every piece of a job.
  struct Piece {
    int column;
    std::int64_t offset;
    const byte* data;
    std::size_t n;
  };
  void work(std::size_t share);
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::vector<Piece> job_;
  std::uint64_t generation_ = 0;  // counts the jobs handed out
  std::size_t busy_ = 0;          // threads still coding the current job
  bool stop_ = false;
};

// ---------------------------------------------------------------------------
// Rebuilding: the data of missing cut files from the others and the parity.

// Where the data of one shard can be read: `bytes` bytes at `offset` of
// descriptor `fd`, or in `memory`; the rest of the shard reads as zeros.
struct ShardSource {
  int fd = -1;
  std::int64_t offset = 0;
  const byte* memory = nullptr;
  std::int64_t bytes = 0;
  bool want_crc = true;  // for a surviving cut file: whether its CRC is wanted
};

// Where a rebuilt cut file's data goes: `fd` at `offset`, or nowhere when
// `fd` is -1 (the data is then only checked).
struct ShardTarget {
  int fd = -1;
  std::int64_t offset = 0;
};

struct RebuildResult {
  bool ok = false;
  std::string problem;  // why it failed, when it did
  // For every cut file (entry index-1), the CRC-16 of its data from a start
  // of 0, as read (a surviving one whose CRC is wanted; 0 for the others)
  // or as rebuilt (a missing one); see crc_continue().
  std::vector<std::uint16_t> crc_from_zero;
};

// Rebuilds the missing cut files of `set`. `cut_files` has an entry per cut
// file: a source for each surviving one (holding exactly its
// set.cut_file_bytes() bytes), and a source with neither descriptor nor
// memory for each missing one. `recovery` gives recovery files by their
// number (1 to 99) and source (set.shard_bytes() bytes each); the first
// as many as there are missing cut files are used. The data of missing cut
// file i is written to targets[i-1]. Works in windows within `budget`, on
// `threads` threads (0: as many as the cores allow, up to 4), each on a run
// of windows of its own.
RebuildResult rebuild_cut_files(const RecoverySet& set, const std::vector<ShardSource>& cut_files,
                                const std::vector<std::pair<int, ShardSource>>& recovery,
                                const std::vector<ShardTarget>& targets, std::size_t budget = kParityBudget,
                                int threads = 0);

// Writes the recovery files of `set` from its cut files, read again from
// `cut_files` (one source for each, as in rebuild_cut_files()): recovery
// file r+1 to fds[r] (new, empty files), header and parity, with stored name
// `name`. Works in cache-sized windows on `threads` threads (0: as the cores
// allow, up to 4). False with `problem` set after a failed read or write.
bool write_recovery_files(const RecoverySet& set, const std::vector<ShardSource>& cut_files,
                          const std::vector<int>& fds, std::string_view name, std::string& problem,
                          int threads = 0);

// ---------------------------------------------------------------------------
// The chop's side: the recovery files of a set, written after its last cut
// file.

class RecoveryChop {
 public:
  // For the chop of `fname` into cut files of `full_bytes` data bytes (a
  // full cut file), with `files` recovery files (1 to 99).
  RecoveryChop(std::string_view fname, int files, std::int64_t full_bytes);
  ~RecoveryChop();
  RecoveryChop(const RecoveryChop&) = delete;
  RecoveryChop& operator=(const RecoveryChop&) = delete;

  // Before the first cut file is created. Refuses a stored name that leaves
  // no room for the recovery line, and recovery-file names that stand for
  // the input `input` (when given) or for something that is not a regular
  // file. In device and prompted mode the parity is kept as the data go by
  // (the cut files leave with their disks): in memory within the budget,
  // beyond it in an unnamed temporary file in the directory TMPDIR names
  // (/tmp when it is unset or empty). False after a level-4 message.
  bool begin(const struct stat* input);
  // The next `n` data bytes of the set, in order, which may still be read
  // after add() returned: the caller keeps them as they are until wait().
  // False after a level-4 message.
  bool add(const byte* data, std::size_t n);
  // Returns when the data given to add() are no longer read.
  void wait();
  // After the last cut file of a set of `count` cut files, `total` data
  // bytes and final running CRC `crc`: writes the recovery files. In normal
  // mode they are computed from the cut files, read again; in device and
  // prompted mode each is written to a further disk, asked for as the cut
  // files are, and flushed to it. False after a level-4 message.
  bool finish(int count, std::int64_t total, std::uint16_t crc);

 private:
  std::string name_of(int number) const;
  bool write_beside(const RecoverySet& set, const std::string& stored);
  // Reports at level 4 that the spill file failed (errno tells why).
  void report_spill_failure() const;

  std::string fname_;
  int files_;
  std::int64_t full_;
  std::optional<RecoveryEncoder> encoder_;  // device and prompted mode
  std::string spill_dir_;                   // where the encoder's spill file is
};

// ---------------------------------------------------------------------------
// The stitch's side: cut files rebuilt from the recovery files of their set.

class RecoveryStitch {
 public:
  // For the stitch of the set of the named cut file `fname`, whose members
  // lie in `dir` (outside device mode) and carry the stored name
  // `set_name`.
  RecoveryStitch(std::string_view fname, std::string_view dir, std::string set_name);
  ~RecoveryStitch();
  RecoveryStitch(const RecoveryStitch&) = delete;
  RecoveryStitch& operator=(const RecoveryStitch&) = delete;

  // Whether damage can be left to a rebuild: in normal mode when a file
  // stands at a recovery-file name of the set; in device and prompted mode
  // always, for the recovery files are asked for after the last cut file.
  bool available() const { return available_; }

  // What the stitch found in cut file `index`: read whole and its own CRC
  // check passed; read whole, but its check could not be made (nothing
  // tells where its data's CRC starts, after a cut file that could not be
  // used); or not usable (missing, unreadable, short, a wrong member, a
  // header that does not parse or a failed check). For the first two: the
  // `bytes` data bytes went to the target from `offset` on, and `h` is its
  // header.
  enum class Found { kWhole, kUnchecked, kBad };
  void note(int index, Found found, std::int64_t offset = 0, std::int64_t bytes = 0,
            const CutFileHeader* h = nullptr);

  // In device and prompted mode: whether the disk given for cut file
  // `index` holds a recovery file of the set instead, either under the
  // device's name (its header `h`) or, in prompted mode, beside the missing
  // cut file (`h` null). The user gives the recovery disks after the last
  // cut file, so that cut file and any after it are missing: the stitch
  // ends its loop, and the rebuild starts with the disk in the drive. Taken
  // for any cut file of the set the recovery file records, and for the one
  // after its last (whose disk may have been given up as lost).
  bool recovery_disk_instead(int index, const CutFileHeader* h);

  // Where in the target the data of cut file `index`, whose header is `h`,
  // go, so that cut files missing before it leave room for their rebuild:
  // (index-1) x the data bytes of a full cut file, as a usable cut file
  // before the last or else `h` itself tells that size; -1 (after the data
  // written last) before, and in device and prompted mode. Only the cut
  // files' own headers place data: a recovery file may be stale.
  std::int64_t place(int index, const CutFileHeader& h);

  // Outside device and prompted mode, after a loop that ended with cut file
  // `last`, which the cut files' headers say is the last: the name of a
  // recovery file beside the set whose header records more cut files than
  // that and fits every cut file read otherwise, with the count it records
  // in `count`; empty when there is none. Reads headers only.
  std::string records_more_cut_files(int last, int& count) const;

  // After the last cut file, when the set is damaged: rebuilds the cut
  // files that are not usable from the recovery files of the set, into the
  // target `out` named `target_name`. A recovery file is used only when
  // all it records (the stored name, the count, the size of a full cut
  // file and of the set, the set's final CRC) fits every cut file read;
  // one that does not is named with what disagrees. A regular target gets
  // every cut file's data in its place and its length; for /dev/null the
  // rebuilt data are only checked. The rebuilt data are checked against
  // the running CRCs the surviving headers record and the set's final CRC;
  // when a choice of recovery files fails that check, other choices among
  // the usable ones are tried (a recovery file may be forged or damaged
  // past its own CRCs), and those left out are named. True when the set is
  // whole now, each rebuilt cut file named in a level-2 warning; false
  // after messages (with too much damage, how many recovery files it
  // needs), and at once, without a message, outside device and prompted
  // mode when no cut file read was unusable: the damage then lies in the
  // counts the headers record, which no rebuild mends.
  bool rebuild(Stream& out, const std::string& target_name);
  // After a rebuild that made the set whole: how many cut files it rebuilt,
  // and the data bytes of the set.
  int rebuilt() const { return rebuilt_; }
  std::int64_t set_bytes() const { return set_bytes_; }

 private:
  struct Member {
    Found found = Found::kBad;
    bool noted = false;
    std::int64_t offset = 0;
    std::int64_t bytes = 0;
    std::int32_t count = 0;
    std::uint16_t crc = 0;
    std::string name;
  };
  struct Usable {
    int number = 0;
    RecoveryHeader header;
    ShardSource source;
    std::string name;
  };

  std::string recovery_name(int number) const;
  // What in `set` and `name`, recorded by a recovery file, disagrees with
  // the cut files read ("it records 5 cut files, cut file #1 records 7");
  // empty when nothing does. With `count_disputed` the count is left out of
  // the comparison.
  std::string disagreement(const RecoverySet& set, const std::string& name, bool count_disputed = false) const;
  // Whether a whole recovery file `h` found at `name` can join `usable`:
  // it fits the cut files read and is no copy of one there already;
  // reported when not.
  bool take(std::vector<Usable>& usable, const RecoveryHeader& h, const std::string& name) const;
  // Moves the data of every usable cut file in a regular target `fd` to
  // its place in `set`. False after a level-4 message.
  bool put_in_place(int fd, const RecoverySet& set, const std::string& target_name);
  // Adds usable recovery files until there are `want` of them or no more:
  // those beside the cut files, or from the disks asked for.
  void gather_beside(std::vector<Usable>& usable, std::size_t want);
  void gather_from_disks(std::vector<Usable>& usable, std::size_t want, const std::string& spill_dir);

  std::string fname_;
  std::string dir_;
  std::string set_name_;
  bool disk_mode_;
  bool available_ = false;
  std::int64_t full_ = -1;      // the data bytes of a full cut file, once a usable one told
  bool disk_in_drive_ = false;  // a recovery disk is in the drive already
  bool no_more_disks_ = false;  // the user ended the asking for recovery disks
  int rebuilt_ = 0;
  std::int64_t set_bytes_ = 0;
  Member members_[kMaxCutFiles];
  std::vector<int> open_fds_;
  int next_beside_ = 1;  // the next recovery-file number to look for beside the cut files
  // Recovery data from disks: copies in memory within the budget, the
  // rest in an unnamed temporary file.
  std::vector<std::unique_ptr<std::vector<byte>>> copies_;
  std::size_t kept_in_memory_ = 0;
  int spill_fd_ = -1;
  std::int64_t spilled_ = 0;
  std::vector<bool> tried_ = std::vector<bool>(kMaxRecoveryFiles);  // prompted mode: names read
};
