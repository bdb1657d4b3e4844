// Fuzz target: the block table reader and the block sums. The reader takes
// only a table that the writer makes again byte for byte (its shape from
// the input, its checksum over a header from the input); the sums of a
// file taken in pieces of any sizes are those of each block taken whole,
// checked against xxHash's own XXH3-128.
//
// Input: two bytes of shape (cut files 1 to 99 and recovery files 1 to 99,
// as each byte mod 99 plus 1, blocks as the input's length allows), a
// control byte whose value picks the piece sizes, then 1024 bytes of
// header (zeros past the input's end) and the table, or, when the control
// byte is odd, data to sum.
#include <xxhash.h>

#include <cstdint>
#include <string>
#include <vector>

#include "block_table.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const int cut_files = 1 + data[0] % 99;
  const int recovery_files = 1 + data[1] % 99;
  const unsigned control = data[2];
  const std::string rest(reinterpret_cast<const char*>(data) + 3, size - 3);

  if ((control & 1) != 0) {
    // Data in blocks of kBlockBytes: small inputs are spread out with
    // zeros to reach past a block, so that pieces straddle the bounds.
    std::string file = rest;
    if ((control & 2) != 0) file.resize(file.size() + static_cast<std::size_t>(kBlockBytes), '\0');
    const std::int64_t blocks = block_count(static_cast<std::int64_t>(file.size())) + 1;
    std::vector<BlockSum> sums(static_cast<std::size_t>(blocks));
    BlockStream stream;
    stream.start(sums.data(), 0);
    const std::size_t step = 1 + (control >> 2) * 4099;
    for (std::size_t at = 0; at < file.size(); at += step) {
      const std::string piece = file.substr(at, step);
      stream.add(reinterpret_cast<const byte*>(piece.data()), piece.size());
    }
    stream.close(blocks);
    for (std::int64_t b = 0; b < blocks; ++b) {
      const std::size_t from = std::min(file.size(), static_cast<std::size_t>(b * kBlockBytes));
      const std::string block = file.substr(from, static_cast<std::size_t>(kBlockBytes));
      const XXH128_hash_t want = XXH3_128bits(block.data(), block.size());
      FUZZ_CHECK(sums[static_cast<std::size_t>(b)].high == want.high64 && sums[static_cast<std::size_t>(b)].low == want.low64);
      FUZZ_CHECK(sums[static_cast<std::size_t>(b)] ==
                 block_sum(reinterpret_cast<const byte*>(block.data()), block.size()));
    }
    return 0;
  }

  std::string header = rest.substr(0, std::min<std::size_t>(rest.size(), 1024));
  header.resize(1024, '\0');
  const std::string text = rest.size() > 1024 ? rest.substr(1024) : std::string();
  const std::int64_t entry = static_cast<std::int64_t>(kBlockSumBytes) * (cut_files + recovery_files);
  const std::int64_t blocks = (static_cast<std::int64_t>(text.size()) - static_cast<std::int64_t>(kBlockSumBytes)) / entry;
  for (std::int64_t b : {blocks, blocks + 1, std::int64_t{0}}) {
    const std::optional<BlockTable> t = parse_table(text, header, cut_files, recovery_files, b);
    if (!t) continue;
    FUZZ_CHECK(static_cast<std::int64_t>(text.size()) == table_bytes(cut_files, recovery_files, b));
    FUZZ_CHECK(t->cut_files == cut_files && t->recovery_files == recovery_files && t->blocks == b);
    FUZZ_CHECK(table_text(*t, header) == text);
    // Under another header it is refused: the checksum covers it.
    std::string other = header;
    other[static_cast<std::size_t>(control) % other.size()] ^= 1;
    FUZZ_CHECK(!parse_table(text, other, cut_files, recovery_files, b));
  }
  return 0;
}
