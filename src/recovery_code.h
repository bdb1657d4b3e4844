// The coding of recovery files: the coefficient matrix, the parity of a set
// read from its cut files, and the rebuild of missing cut files, all over
// the erasure-code library (ISA-L), the only unit that calls it.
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
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "block_table.h"
#include "crc.h"
#include "recovery_format.h"

// Parity held in memory at most, for a chop or a rebuild: beyond it the
// parity lives in files and is worked on in windows of this size in all.
inline constexpr std::size_t kParityBudget = std::size_t{64} << 20;

// The coefficient of cut file `column` (0 to 98) in recovery file `row`
// (0 to 98): the Cauchy entry 1 / ((99 + row) xor column) in GF(2^8).
std::uint8_t recovery_coefficient(int row, int column);

// The columns of the coefficient matrix: one per possible cut file.
inline constexpr int kCodeColumns = kMaxCutFiles;

// The erasure-code library's tables for the coefficients of recovery files
// 1 to `rows` over cut files 1 to `columns`, as ec_init_tables makes them.
std::vector<unsigned char> coding_tables(int rows, int columns);

// Adds the `n` data bytes `data` of cut file `column` + 1 to the parity of
// recovery files 1 to `rows`, at coding[r] for recovery file r + 1, with
// `tables` = coding_tables(rows, kCodeColumns); in pieces of any length.
void code_update(std::size_t n, int rows, int column, const unsigned char* tables, const byte* data,
                 unsigned char** coding);

// Windows of at most `budget` / `buffers` bytes each, a whole number of
// pages and at least one, and no longer than `limit` when it is positive.
std::size_t window_bytes(std::size_t budget, std::size_t buffers, std::int64_t limit);

// The running CRC after `bytes` more data bytes, continuing from `before`,
// when those bytes have the CRC `crc_from_zero` from a start of 0. The
// CRC is linear, so a run of data can be checked in pieces computed apart.
std::uint16_t crc_continue(std::uint16_t before, std::uint16_t crc_from_zero, std::int64_t bytes);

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

// The CRC-16 from a start of 0 of the `src.bytes` bytes of `src` into
// `crc`; false after a failed read (errno tells why, 0 for an early end).
bool shard_crc(const ShardSource& src, std::uint16_t& crc);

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
// of windows of its own; they start with the cleanup signals blocked
// (signals.h) and are joined before it returns.
RebuildResult rebuild_cut_files(const RecoverySet& set, const std::vector<ShardSource>& cut_files,
                                const std::vector<std::pair<int, ShardSource>>& recovery,
                                const std::vector<ShardTarget>& targets, std::size_t budget = kParityBudget,
                                int threads = 0);

// ---------------------------------------------------------------------------
// Rebuilding by the stripe: the blocks at one offset of every cut file and
// recovery file are a stripe, and each stripe's damaged blocks are rebuilt
// from its own good ones, judged by the block table.

// What is known of a block of a cut file before the rebuild reads it.
enum class BlockState : char { kUnknown, kGood, kBad };

// A cut file as a rebuild by the stripe takes it: where its data can be
// read (a source with neither descriptor nor memory when it is lost; past
// `source.bytes` it reads as zeros), what is known of each of its blocks
// (`known`, one per block of the table; empty: nothing), and whether its
// good blocks are to be written to its target too (`copy`: its data are
// not in place there). When every block of it is known good and the CRC
// of its data was taken as they were read, `crc` holds that CRC (from a
// start of 0): its blocks' CRCs are not taken again.
struct StripeCutFile {
  ShardSource source;
  std::vector<BlockState> known;
  bool copy = false;
  std::optional<std::uint16_t> crc;
};

struct StripeResult {
  bool ok = false;
  std::string problem;  // a failure that is no stripe's: a read or write that failed
  // For every cut file (entry index-1), the blocks that were damaged
  // (read and found to differ from the table, or known to be bad), by
  // number, and whether any of its blocks was written.
  std::vector<std::vector<std::int64_t>> damaged;
  std::vector<bool> written;
  // For every recovery file given (in their order), the blocks read and
  // found to differ from the table.
  std::vector<std::vector<std::int64_t>> recovery_damaged;
  // For every recovery file given: whether a stripe's rebuild with it
  // failed the table where one without it passed (it agrees with a table
  // made up with it, not with the data of the set).
  std::vector<bool> recovery_unfit;
  // The stripes that could not be rebuilt: the block, the cut files
  // (indexes) whose blocks there are damaged or lost, and the recovery
  // blocks there that were good.
  struct Lost {
    std::int64_t block = 0;
    std::vector<int> cut_files;
    int usable = 0;
  };
  std::vector<Lost> lost;
  // For every cut file whose every block was read or rebuilt, the CRC-16
  // from a start of 0 of its data as they are now (see crc_continue()):
  // its `crc` when given.
  std::vector<std::optional<std::uint16_t>> crc_from_zero;
};

// Rebuilds, stripe by stripe, every block of the cut files of `set` that is
// lost or differs from `table`, from the blocks of the same stripe of the
// other cut files and of the recovery files (`recovery`: number and source,
// tried in order; a source may hold less than the shard, the rest reading
// as zeros) that agree with the table; the rebuilt blocks, checked
// against the table, go to their cut file's target (targets[index-1], at
// the block's offset in the cut file's data), with the good blocks of those
// with `copy`. Blocks known good are read only where a stripe needs them,
// and taken as known: their sums are not taken again, nor the CRCs of a
// cut file whose `crc` is given. Works in windows within `budget` on `threads`
// threads (0: one per core the process may run on, up to 8), each on a run of stripes, as
// rebuild_cut_files() does. ok is false when a stripe could not be rebuilt
// (`lost`) or a read or write failed (`problem`).
StripeResult rebuild_stripes(const RecoverySet& set, const BlockTable& table, const std::vector<StripeCutFile>& cut_files,
                             const std::vector<std::pair<int, ShardSource>>& recovery,
                             const std::vector<ShardTarget>& targets, std::size_t budget = kParityBudget,
                             int threads = 0);

// The parity of a set coded ahead of its recovery files' headers: what the
// headers and block tables need besides the parity itself.
struct CodedParity {
  // The CRC-16 of each recovery file's parity from a start of 0.
  std::vector<std::uint16_t> crc_from_zero;
  // The sums of every block of every cut file and recovery file.
  BlockTable table;
};

// Codes the parity of `set` from its cut files, read from `cut_files` (one
// source for each, as in rebuild_cut_files()): the set.shard_bytes() bytes
// of recovery file r+1 go to rows[r], and what their headers need to
// `coded`. The set's CRC is not read. Works in cache-sized windows, one
// cut file's after another, each added to the parity of every recovery
// file as it is read, on `threads` threads (0: one per core the process
// may run on, up to 4), each on a run of windows, started and joined as
// the rebuild's; gives up when `stop` (when given) turns true. False with
// `problem` set after a failed read or write, or a stop.
bool code_parity(const RecoverySet& set, const std::vector<ShardSource>& cut_files, const std::vector<ShardTarget>& rows,
                 CodedParity& coded, std::string& problem, int threads = 0, const std::atomic<bool>* stop = nullptr);

// Writes to the recovery file open on fds[r] its header (recovery file r+1
// of `set`, stored name `name`) and, after its set.shard_bytes() bytes of
// parity, its block table, from what code_parity() gave for them. False
// with `problem` set after a failed write.
bool write_recovery_headers(const RecoverySet& set, const CodedParity& coded, const std::vector<int>& fds,
                            std::string_view name, std::string& problem);

// Writes the recovery files of `set` from its cut files, read again from
// `cut_files`: recovery file r+1 to fds[r] (new, empty files), header,
// parity and block table, with stored name `name`; code_parity() and
// write_recovery_headers() in one. False with `problem` set after a failed
// read or write.
bool write_recovery_files(const RecoverySet& set, const std::vector<ShardSource>& cut_files,
                          const std::vector<int>& fds, std::string_view name, std::string& problem,
                          int threads = 0);
