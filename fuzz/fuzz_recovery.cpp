// Fuzz target: the recovery-file reader on arbitrary bytes, read from an
// in-memory file. A file it accepts is checked against the format with
// the model's CRC: the header it parsed writes back to the same 1024 bytes,
// the header CRC covers the text before its digits, the data are as long as
// the header says and have its CRC, the set it records is one a chop can
// write, and (but in the older layout) the block table after the data
// writes back to the same bytes, with this file's entries the XXH3-128 of
// its blocks.
//
// Input: one control byte, then the file. Control bit 0: a compact file,
// whose header text runs up to and including its first 0x1A byte and is
// padded here with newlines to 1023 bytes and closed with 0x1A, as the
// writer pads it, so that mutations land on the lines rather than the
// padding.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include <xxhash.h>

#include "block_table.h"
#include "fuzz_support.h"
#include "fuzz_workdir.h"
#include "recovery_format.h"

namespace {

int memfd = -1;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::send_messages_to_null();
  memfd = memfd_create("dorva-fuzz-recovery", MFD_CLOEXEC);
  if (memfd < 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string bytes = (data[0] & 1) ? fuzz::expand_compact(input) : std::string(input);
  if (ftruncate(memfd, 0) != 0) std::abort();
  if (!bytes.empty() && pwrite(memfd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    std::abort();
  }

  const RecoveryFileCheck check = check_recovery_file(memfd);
  FUZZ_CHECK(check.header.has_value() == check.problem.empty());

  const std::string_view block = std::string_view(bytes).substr(0, std::min(bytes.size(), fuzz::kHeader));
  std::string why;
  const std::optional<RecoveryHeader> parsed = parse_recovery_header(block, &why);
  FUZZ_CHECK(parsed.has_value() == why.empty());
  // The whole-file check refuses at least what the header reader refuses.
  if (!parsed) FUZZ_CHECK(!check.header);
  if (!check.header) return 0;

  const RecoveryHeader& h = *check.header;
  FUZZ_CHECK(parsed->index == h.index && parsed->count == h.count && parsed->size == h.size &&
             parsed->crc == h.crc && parsed->name == h.name);
  FUZZ_CHECK(1 <= h.index && h.index <= h.count && h.count <= kMaxRecoveryFiles);
  FUZZ_CHECK(h.set.possible());
  FUZZ_CHECK(h.size == h.set.shard_bytes());
  FUZZ_CHECK(!h.name.empty() && h.name.find('\n') == std::string::npos);

  // The header, byte for byte.
  const std::optional<std::string> again = recovery_header_block(h);
  FUZZ_CHECK(again && *again == block);
  FUZZ_CHECK(block.substr(0, fuzz::kMagic.size()) == fuzz::kMagic);
  FUZZ_CHECK(block[fuzz::kHeader - 1] == '\x1a');
  const size_t digits = block.find(", header crc 0x") + 15;
  FUZZ_CHECK(digits > 15);
  char own[8];
  std::snprintf(own, sizeof own, "%04X", static_cast<unsigned>(fuzz::crc16(block.substr(0, digits))));
  FUZZ_CHECK(block.substr(digits, 4) == own);

  // The data.
  FUZZ_CHECK(bytes.size() >= fuzz::kHeader + static_cast<size_t>(h.size));
  const std::string_view parity = std::string_view(bytes).substr(fuzz::kHeader, static_cast<size_t>(h.size));
  FUZZ_CHECK(fuzz::crc16(parity) == h.crc);

  // The block table.
  FUZZ_CHECK(check.table.has_value() == !h.old_layout);
  if (h.old_layout) return 0;
  const size_t at = fuzz::kHeader + static_cast<size_t>(h.size);
  const size_t table = static_cast<size_t>(h.table_size());
  FUZZ_CHECK(bytes.size() >= at + table);
  FUZZ_CHECK(table_text(*check.table, block) == std::string_view(bytes).substr(at, table));
  const size_t mib = size_t{1} << 20;
  for (std::int64_t b = 0; b < check.table->blocks; ++b) {
    const std::string_view piece = parity.substr(std::min(parity.size(), static_cast<size_t>(b) * mib), mib);
    const XXH128_hash_t sum = XXH3_128bits(piece.data(), piece.size());
    const BlockSum& own_sum = check.table->recovery_file(h.index)[b];
    FUZZ_CHECK(own_sum.high == sum.high64 && own_sum.low == sum.low64);
  }
  return 0;
}
