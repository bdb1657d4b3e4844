// The block table: XXH3-128 checksums of blocks, taken whole or as the
// data come, and the table's bytes with the checksum that guards them.
#include "block_table.h"

#include <xxhash.h>

#include <algorithm>
#include <new>
#include <utility>

#include "block_sum_ops.h"

namespace {

// The xxHash library's own functions.
void* library_create() { return XXH3_createState(); }
void library_release(void* s) { XXH3_freeState(static_cast<XXH3_state_t*>(s)); }
void library_reset(void* s) { XXH3_128bits_reset(static_cast<XXH3_state_t*>(s)); }
void library_update(void* s, const void* data, std::size_t n) {
  XXH3_128bits_update(static_cast<XXH3_state_t*>(s), data, n);
}
SumParts library_digest(const void* s) {
  const XXH128_hash_t h = XXH3_128bits_digest(static_cast<const XXH3_state_t*>(s));
  return {h.high64, h.low64};
}
SumParts library_once(const void* data, std::size_t n) {
  const XXH128_hash_t h = XXH3_128bits(data, n);
  return {h.high64, h.low64};
}
// Filled by position, so the order must follow the fields of SumOps; release and reset have the
// same type, and swapping them would still compile.
const SumOps kLibrarySumOps = {library_create, library_release, library_reset,
                               library_update, library_digest, library_once};

// The functions for this CPU, chosen once.
const SumOps& ops() {
  // The choice stays fixed for the process, so a state is created, fed and released through one
  // and the same table.
  static const SumOps& chosen = [] () -> const SumOps& {
#if defined(DORVA_XXH3_AVX2)
    // Tested only under the macro, since kAvx2SumOps is not defined in every build.
    if (__builtin_cpu_supports("avx2")) return kAvx2SumOps;
#endif
    return kLibrarySumOps;
  }();
  return chosen;
}

BlockSum from_parts(SumParts p) { return BlockSum{p.high, p.low}; }

}  // namespace

const SumOps& chosen_sum_ops() { return ops(); }

// Owns one xxHash streaming state. When the constructor throws, the destructor does not run, so
// release never gets that null.
struct BlockStream::State {
  State() : xxh(ops().create()) {
    if (xxh == nullptr) throw std::bad_alloc();
    ops().reset(xxh);
  }
  ~State() { ops().release(xxh); }
  void* xxh;
};

namespace {

BlockSum from_hash(XXH128_hash_t h) { return BlockSum{h.high64, h.low64}; }

// Shifting, rather than copying memory, makes the bytes the same on any host: a high of
// 0x0102030405060708 goes out as 01, 02, up to 08.
void put_sum(std::string& out, const BlockSum& s) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((s.high >> (8 * i)) & 0xFF));
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((s.low >> (8 * i)) & 0xFF));
}

// Reverses put_sum and needs at least 16 bytes in `in`. The cast to unsigned char keeps a byte of
// 0x80 or more from being sign-extended over the bits already read.
BlockSum get_sum(std::string_view in) {
  BlockSum s;
  for (int i = 0; i < 8; ++i) s.high = s.high << 8 | static_cast<unsigned char>(in[static_cast<std::size_t>(i)]);
  for (int i = 8; i < 16; ++i) s.low = s.low << 8 | static_cast<unsigned char>(in[static_cast<std::size_t>(i)]);
  return s;
}

// The checksum that closes a table: of the header, then of the entries.
BlockSum table_sum(std::string_view header, std::string_view entries) {
  // Streaming sums the two pieces as if they were joined, without copying them together.
  XXH3_state_t* xxh = XXH3_createState();
  if (xxh == nullptr) throw std::bad_alloc();
  XXH3_128bits_reset(xxh);
  XXH3_128bits_update(xxh, header.data(), header.size());
  XXH3_128bits_update(xxh, entries.data(), entries.size());
  const BlockSum s = from_hash(XXH3_128bits_digest(xxh));
  XXH3_freeState(xxh);
  return s;
}

}  // namespace

// Gives the same sum as a BlockStream fed the same bytes in pieces.
BlockSum block_sum(const byte* data, std::size_t n) { return from_parts(ops().once(data, n)); }

// Rounds up: 1048576 bytes take 1 block, 1048577 take 2.
std::int64_t block_count(std::int64_t shard_bytes) {
  return shard_bytes <= 0 ? 0 : (shard_bytes + kBlockBytes - 1) / kBlockBytes;
}

// For a file of 1572864 bytes, block 0 holds 1048576, block 1 holds 524288, and block 2 comes out
// negative and is clamped to 0.
std::int64_t block_length(std::int64_t file_bytes, std::int64_t b) {
  return std::clamp<std::int64_t>(file_bytes - b * kBlockBytes, 0, kBlockBytes);
}

// These members are defined here because unique_ptr needs the complete State to destroy it.
BlockStream::BlockStream() : state_(std::make_unique<State>()) {}
BlockStream::~BlockStream() = default;
BlockStream::BlockStream(BlockStream&&) noexcept = default;
BlockStream& BlockStream::operator=(BlockStream&&) noexcept = default;

// The reset drops whatever an unfinished block had gathered. `out` must outlive the stream's use
// and have room for each block completed or closed.
void BlockStream::start(BlockSum* out, std::int64_t first) {
  out_ = out;
  block_ = first;
  position_ = first * kBlockBytes;
  ops().reset(state_->xxh);
}

// Cuts the piece at block boundaries. At position 1048000, 2000 bytes split into 576 that complete
// block 0 and 1424 that begin block 1.
void BlockStream::add(const byte* data, std::size_t n) {
  while (n > 0) {
    const std::int64_t room = (block_ + 1) * kBlockBytes - position_;
    const std::size_t take = static_cast<std::size_t>(std::min<std::int64_t>(room, static_cast<std::int64_t>(n)));
    ops().update(state_->xxh, data, take);
    data += take;
    n -= take;
    position_ += static_cast<std::int64_t>(take);
    if (position_ == (block_ + 1) * kBlockBytes) {
      out_[block_++] = from_parts(ops().digest(state_->xxh));
      ops().reset(state_->xxh);
    }
  }
}

// The first pass sums the block in progress; later passes digest a freshly reset state, so a block
// past the data gets the checksum of no bytes, not a zero sum.
void BlockStream::close(std::int64_t end) {
  while (block_ < end) {
    out_[block_++] = from_parts(ops().digest(state_->xxh));
    ops().reset(state_->xxh);
  }
  position_ = block_ * kBlockBytes;
}

BlockTable BlockTable::of(int cut_files, int recovery_files, std::int64_t blocks) {
  BlockTable t;
  t.cut_files = cut_files;
  t.recovery_files = recovery_files;
  t.blocks = blocks;
  t.sums.assign(static_cast<std::size_t>(cut_files + recovery_files) * static_cast<std::size_t>(blocks), BlockSum());
  return t;
}

// The added 1 is the closing checksum: 3 cut files and 1 recovery file of 2 blocks take (4 x 2 +
// 1) x 16 = 144 bytes.
std::int64_t table_bytes(int cut_files, int recovery_files, std::int64_t blocks) {
  return (static_cast<std::int64_t>(cut_files + recovery_files) * blocks + 1) * static_cast<std::int64_t>(kBlockSumBytes);
}

std::string table_text(const BlockTable& table, std::string_view header) {
  std::string text;
  text.reserve(static_cast<std::size_t>(table_bytes(table.cut_files, table.recovery_files, table.blocks)));
  for (const BlockSum& s : table.sums) put_sum(text, s);
  // The sum is computed before put_sum appends to `text`, so it covers the entries alone.
  put_sum(text, table_sum(header, text));
  return text;
}

std::optional<BlockTable> parse_table(std::string_view text, std::string_view header, int cut_files,
                                      int recovery_files, std::int64_t blocks) {
  if (cut_files < 0 || recovery_files < 0 || blocks < 0 ||
      static_cast<std::int64_t>(text.size()) != table_bytes(cut_files, recovery_files, blocks)) {
    return std::nullopt;
  }
  // Even a shape without blocks takes 16 bytes, so the length check above leaves a closing
  // checksum to split off.
  const std::string_view entries = text.substr(0, text.size() - kBlockSumBytes);
  // Since the header is summed too, a table placed behind a different header is refused.
  if (get_sum(text.substr(entries.size())) != table_sum(header, entries)) return std::nullopt;
  BlockTable t = BlockTable::of(cut_files, recovery_files, blocks);
  for (std::size_t i = 0; i < t.sums.size(); ++i) t.sums[i] = get_sum(entries.substr(i * kBlockSumBytes, kBlockSumBytes));
  return t;
}

CutFileSums::CutFileSums() : files_(99) {}

void CutFileSums::begin(int index, std::int64_t bytes) {
  if (index < 1 || index > static_cast<int>(files_.size())) return;
  File& f = files_[static_cast<std::size_t>(index - 1)];
  f.sums.assign(static_cast<std::size_t>(block_count(bytes)), BlockSum());
  // Must follow the assign, which may move the storage the stream writes into.
  f.stream.start(f.sums.data(), 0);
  f.bytes = bytes;
  f.whole = false;
  f.broken = false;
}

void CutFileSums::add(int index, std::int64_t offset, const byte* data, std::size_t n) {
  if (index < 1 || index > static_cast<int>(files_.size())) return;
  File& f = files_[static_cast<std::size_t>(index - 1)];
  // One bad piece spoils the file until the next begin(). The length test also keeps the stream
  // from writing past `sums`, which was sized for `bytes`.
  if (f.broken || offset != f.stream.position() || offset + static_cast<std::int64_t>(n) > f.bytes) {
    f.broken = true;
    return;
  }
  f.stream.add(data, n);
}

void CutFileSums::end(int index, std::int64_t bytes) {
  if (index < 1 || index > static_cast<int>(files_.size())) return;
  File& f = files_[static_cast<std::size_t>(index - 1)];
  // Judged before close(), which moves the position on to a block boundary. A file of 0 bytes
  // counts as whole, with no sums.
  f.whole = !f.broken && bytes == f.bytes && f.stream.position() == bytes;
  if (f.whole) f.stream.close(static_cast<std::int64_t>(f.sums.size()));
  f.broken = true;  // nothing more until the next begin()
}

// The pointer refers to the stored vector, whose contents the next begin() for this index
// overwrites.
const std::vector<BlockSum>* CutFileSums::of(int index) const {
  if (index < 1 || index > static_cast<int>(files_.size())) return nullptr;
  const File& f = files_[static_cast<std::size_t>(index - 1)];
  return f.whole ? &f.sums : nullptr;
}
