// The block table of a recovery file: a 128-bit checksum (XXH3-128) of
// every block of the data of every file of a set, cut files and recovery
// files, so that damage a CRC-16 cannot see is found, and found block by
// block. A block is kBlockBytes bytes of a file's data from a multiple of
// kBlockBytes; the last block of a file holds the rest, and a block past a
// file's end holds nothing. Every file of a set has the same number of
// blocks: as many as its shard length takes.
//
// The table follows a recovery file's parity data: the checksums of the
// blocks of cut file 1, of cut file 2, ... of the last cut file, then of
// recovery file 1 to the last, each 16 bytes (the high 64 bits, then the
// low, most significant byte first), and last the checksum of the
// recovery file's 1024-byte header followed by the entries before it.
// doc/format.md describes it for other readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crc.h"

// The data bytes of a block: large enough that the table stays small (16
// bytes a MiB), small enough that one damaged byte costs a MiB of
// redundancy, not a cut file's worth.
inline constexpr std::int64_t kBlockBytes = std::int64_t{1} << 20;

// A block's checksum.
struct BlockSum {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  bool operator==(const BlockSum&) const = default;
};
inline constexpr std::size_t kBlockSumBytes = 16;

// The checksum of `n` bytes.
BlockSum block_sum(const byte* data, std::size_t n);

// The blocks of each file of a set whose shard length is `shard_bytes`.
std::int64_t block_count(std::int64_t shard_bytes);

// The bytes that a file of `file_bytes` data bytes holds in block `b`.
std::int64_t block_length(std::int64_t file_bytes, std::int64_t b);

// The checksums of consecutive blocks of one file, taken from its data as
// they come in order: each block's checksum goes to out[b] once its last
// byte has come (or at close()).
class BlockStream {
 public:
  BlockStream();
  ~BlockStream();
  BlockStream(const BlockStream&) = delete;
  BlockStream& operator=(const BlockStream&) = delete;
  BlockStream(BlockStream&&) noexcept;
  BlockStream& operator=(BlockStream&&) noexcept;

  // Starts at block `first` (the data from first x kBlockBytes on), the
  // checksums going to `out` (indexed by block number).
  void start(BlockSum* out, std::int64_t first);
  // The next `n` data bytes.
  void add(const byte* data, std::size_t n);
  // Ends the data: the block begun, and every block after it up to block
  // `end` (not included), get their checksums (of no bytes, past the data).
  void close(std::int64_t end);
  // The data bytes added since start(), from the start of block `first`.
  std::int64_t position() const { return position_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  BlockSum* out_ = nullptr;
  std::int64_t position_ = 0;  // from the start of the file's data
  std::int64_t block_ = 0;     // the block being summed
};

// The table of a set of `cut_files` cut files and `recovery_files`
// recovery files with `blocks` blocks each.
struct BlockTable {
  int cut_files = 0;
  int recovery_files = 0;
  std::int64_t blocks = 0;
  std::vector<BlockSum> sums;  // (cut_files + recovery_files) x blocks

  // An empty table of that shape; every sum zero.
  static BlockTable of(int cut_files, int recovery_files, std::int64_t blocks);
  // The sums of cut file `index` (1 to cut_files), or of recovery file
  // `number` (1 to recovery_files), block by block.
  BlockSum* cut_file(int index) { return sums.data() + static_cast<std::size_t>(index - 1) * static_cast<std::size_t>(blocks); }
  const BlockSum* cut_file(int index) const {
    return sums.data() + static_cast<std::size_t>(index - 1) * static_cast<std::size_t>(blocks);
  }
  BlockSum* recovery_file(int number) { return cut_file(cut_files + number); }
  const BlockSum* recovery_file(int number) const { return cut_file(cut_files + number); }
  bool operator==(const BlockTable&) const = default;
};

// The bytes of a table of that shape, its own checksum included.
std::int64_t table_bytes(int cut_files, int recovery_files, std::int64_t blocks);

// The bytes of `table` as it follows the data of the recovery file whose
// header is the 1024 bytes `header`.
std::string table_text(const BlockTable& table, std::string_view header);

// Reads a table of the shape given from `text`, which must be exactly
// table_bytes() long and end with the checksum of `header` and the
// entries; nothing when it does not.
std::optional<BlockTable> parse_table(std::string_view text, std::string_view header, int cut_files,
                                      int recovery_files, std::int64_t blocks);

// The sums of the blocks of each cut file of a set (1 to 99) as a stitch
// copies their data, in order: begin() before a cut file's data, add() as
// they go by, end() after them.
class CutFileSums {
 public:
  CutFileSums();
  // Cut file `index` is about to be copied, `bytes` data bytes.
  void begin(int index, std::int64_t bytes);
  // `n` data bytes of cut file `index` at `offset` into its data.
  void add(int index, std::int64_t offset, const byte* data, std::size_t n);
  // Its copy ended after `bytes` data bytes.
  void end(int index, std::int64_t bytes);
  // The sums of cut file `index`, one per block of its data, when its
  // data came whole and in order; null when they did not.
  const std::vector<BlockSum>* of(int index) const;

 private:
  struct File {
    std::vector<BlockSum> sums;
    BlockStream stream;
    std::int64_t bytes = 0;  // as begun
    bool whole = false;      // ended after `bytes`, every byte in order
    bool broken = true;      // a piece came out of order, or it was not begun
  };
  std::vector<File> files_;
};
