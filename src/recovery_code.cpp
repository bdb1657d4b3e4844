// The coding of recovery files over the erasure-code library: the Cauchy
// coefficients, the parity of a set read again from its cut files, and the
// rebuild. All arithmetic in GF(2^8) is the library's; this unit only
// chooses the coefficients and cuts the work into windows and threads.
#include "recovery_code.h"

#include <isa-l/erasure_code.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "datapath.h"
#include "signals.h"
#include "stream.h"

namespace {

// x_r = 99 + r: recovery rows and cut-file columns never share a value, so
// no denominator (x_r xor y_j) is zero.
constexpr int kRowBase = 99;
static_assert(kRowBase >= kCodeColumns && kRowBase + kMaxRecoveryFiles - 1 <= 255);

// The erasure-code library counts in int; pieces are handed to it in
// pieces of at most this many bytes.
constexpr std::size_t kMaxCodeBytes = std::size_t{1} << 30;

constexpr std::size_t kPage = 4096;

// The bytes of windows in all that stay in the cache while the library
// codes them: measured on this design's decode (a set of 64 cut files),
// 64 KiB windows coded three to four times as fast as 1 MiB ones.
constexpr std::size_t kCodingCache = std::size_t{4} << 20;

// The window of each cut file that the coding of parity reads at a time,
// adds to the parity of every recovery file and sums while it is in the
// cache. Measured on a chop of 1 GiB into 65 cut files on one core, with
// 2 and with 20 recovery files: one cut file after another in windows of
// 84 to 97 KiB, the chop took four fifths of the time it took with windows
// of every cut file at once, which the library reads 65 places at a time.
constexpr std::size_t kEncodeWindow = std::size_t{96} << 10;


// The CRC-16 state from a start of 0 after `n` bytes.
std::uint16_t crc_from(std::uint16_t state, const byte* data, std::size_t n) {
  CRC_ProcessBlock(state, data, static_cast<std::ptrdiff_t>(n));
  return state;
}
}  // namespace

std::size_t window_bytes(std::size_t budget, std::size_t buffers, std::int64_t limit) {
  std::size_t w = budget / std::max<std::size_t>(buffers, 1) / kPage * kPage;
  w = std::clamp(w, kPage, kMaxCodeBytes);
  if (limit > 0 && static_cast<std::int64_t>(w) > limit) w = static_cast<std::size_t>(limit);
  return w;
}

void code_update(std::size_t n, int rows, int column, const unsigned char* tables, const byte* data,
                 unsigned char** coding) {
  unsigned char* out[kMaxRecoveryFiles];
  for (std::size_t done = 0; done < n;) {
    std::size_t piece = std::min(n - done, kMaxCodeBytes);
    for (int r = 0; r < rows; ++r) out[r] = coding[r] + done;
    // The library's pointers are not const; it only reads the tables and data.
    ec_encode_data_update(static_cast<int>(piece), kCodeColumns, rows, column, const_cast<unsigned char*>(tables),
                          const_cast<byte*>(data + done), out);
    done += piece;
  }
}

std::vector<unsigned char> coding_tables(int rows, int columns) {
  std::vector<unsigned char> matrix(static_cast<std::size_t>(rows) * static_cast<std::size_t>(columns));
  for (int r = 0; r < rows; ++r) {
    for (int j = 0; j < columns; ++j) matrix[static_cast<std::size_t>(r * columns + j)] = recovery_coefficient(r, j);
  }
  std::vector<unsigned char> tables(32 * matrix.size());
  ec_init_tables(columns, rows, matrix.data(), tables.data());
  return tables;
}

std::uint8_t recovery_coefficient(int row, int column) {
  return gf_inv(static_cast<unsigned char>((kRowBase + row) ^ column));
}

namespace {

// A linear map of the CRC register over GF(2), as the images of its 16
// bits: feeding the register zero bytes is one.
struct CrcShift {
  std::uint16_t column[16];
};

std::uint16_t shifted(const CrcShift& m, std::uint16_t v) {
  std::uint16_t r = 0;
  for (int j = 0; j < 16; ++j) {
    if (((v >> j) & 1) != 0) r = static_cast<std::uint16_t>(r ^ m.column[j]);
  }
  return r;
}

// `a` after `b`.
CrcShift after(const CrcShift& a, const CrcShift& b) {
  CrcShift r;
  for (int j = 0; j < 16; ++j) r.column[j] = shifted(a, b.column[j]);
  return r;
}

// The register fed one zero byte: eight steps of one zero bit, each a shift
// that brings in the polynomial when the top bit goes out.
CrcShift one_zero_byte() {
  CrcShift bit;
  for (int j = 0; j < 16; ++j) {
    const auto v = static_cast<std::uint16_t>(1u << j);
    bit.column[j] = static_cast<std::uint16_t>((v << 1) ^ ((v & 0x8000) != 0 ? 0x1021 : 0));
  }
  CrcShift r = bit;
  for (int i = 1; i < 8; ++i) r = after(bit, r);
  return r;
}

}  // namespace

std::uint16_t crc_continue(std::uint16_t before, std::uint16_t crc_from_zero, std::int64_t bytes) {
  // From any state, the CRC of some bytes is the CRC of as many zero bytes
  // from that state, XOR the CRC of the bytes from 0. The zero bytes are
  // fed by squaring the map of one, so a cut file of any size costs some
  // thirty squarings, not a pass over its length.
  static const CrcShift kOneZeroByte = one_zero_byte();
  CrcShift power = kOneZeroByte;
  std::uint16_t state = before;
  for (auto n = static_cast<std::uint64_t>(std::max<std::int64_t>(bytes, 0)); n != 0 && state != 0; n >>= 1) {
    if ((n & 1) != 0) state = shifted(power, state);
    power = after(power, power);
  }
  return static_cast<std::uint16_t>(state ^ crc_from_zero);
}

// ---------------------------------------------------------------------------
// The rebuild.

namespace {

bool is_missing(const ShardSource& s) { return s.fd < 0 && s.memory == nullptr; }

// Reads [at, at + n) of a shard whose source holds its first `s.bytes`
// bytes; the rest is zeros.
bool read_shard(const ShardSource& s, std::int64_t at, byte* buf, std::size_t n) {
  std::size_t stored = at < s.bytes ? static_cast<std::size_t>(std::min<std::int64_t>(s.bytes - at, static_cast<std::int64_t>(n))) : 0;
  std::memset(buf + stored, 0, n - stored);
  if (stored == 0) return true;
  if (s.memory != nullptr) {
    std::memcpy(buf, s.memory + at, stored);
    return true;
  }
  return read_exactly_at(s.fd, buf, stored, static_cast<off_t>(s.offset + at)) == stored;
}

}  // namespace

bool shard_crc(const ShardSource& src, std::uint16_t& crc) {
  std::vector<byte> buf(static_cast<std::size_t>(std::clamp<std::int64_t>(src.bytes, 1, kTransferBytes)));
  crc = 0;
  for (std::int64_t at = 0; at < src.bytes;) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::int64_t>(src.bytes - at, static_cast<std::int64_t>(buf.size())));
    if (!read_shard(src, at, buf.data(), n)) return false;
    CRC_ProcessBlock(crc, buf.data(), static_cast<std::ptrdiff_t>(n));
    at += static_cast<std::int64_t>(n);
  }
  return true;
}

namespace {

// The coding of a shard runs over windows of it; each thread takes a run of
// whole windows and keeps, for every shard it produces or reads, the CRC of
// its part, and the first problem it met.
struct WindowRun {
  std::int64_t from = 0, to = 0;
  std::vector<std::uint16_t> crc;
  std::string problem;
  bool out_of_memory = false;  // its buffers could not be had
  // Forgets what a try of the run found, for another from its start.
  void restart() { std::fill(crc.begin(), crc.end(), std::uint16_t{0}); }
};

// How many threads code a shard of `windows` windows: `threads`, or when it
// is 0 one per core the process may run on (at most 4: on one core more
// threads would only take turns, each pushing the others' windows out of
// the cache), never more than the windows.
int coding_threads(int threads, std::int64_t windows) {
  if (threads <= 0) threads = std::clamp(DataPath::usable_cores(), 1, 4);
  return static_cast<int>(std::clamp<std::int64_t>(threads, 1, std::max<std::int64_t>(windows, 1)));
}

std::int64_t window_count(std::int64_t shard, std::size_t window) {
  return shard == 0 ? 0 : (shard + static_cast<std::int64_t>(window) - 1) / static_cast<std::int64_t>(window);
}

// The shard cut into `threads` runs of whole windows, each with `crcs` CRCs;
// with `align`, each run but the last a whole number of `align` bytes.
std::vector<WindowRun> window_runs(std::int64_t shard, std::size_t window, int threads, std::size_t crcs,
                                   std::int64_t align = 0) {
  std::vector<WindowRun> runs(static_cast<std::size_t>(threads));
  std::int64_t step = (window_count(shard, window) + threads - 1) / threads * static_cast<std::int64_t>(window);
  // Whole units of `align` shared out as evenly as the windows would be.
  if (align > 0) step = ((shard + align - 1) / align + threads - 1) / threads * align;
  for (int t = 0; t < threads; ++t) {
    WindowRun& run = runs[static_cast<std::size_t>(t)];
    run.from = std::min(shard, t * step);
    run.to = std::min(shard, run.from + step);
    run.crc.assign(crcs, 0);
  }
  return runs;
}

// Codes every run with `code`, the first on this thread and the others on
// threads of their own, all joined before it returns; a run for which no
// thread can be had is coded on this thread too, and one that cannot have
// its buffers (under a memory limit) fails with ENOMEM. The first problem a
// run met, or empty.
template <class Run, class Code>
std::string code_runs(std::vector<Run>& runs, Code code) {
  // Nothing is allocated in the handler, which may run on a thread of its
  // own: the problem is named once every thread has been joined.
  auto guarded = [&code](Run& run) {
    try {
      code(run);
    } catch (const std::bad_alloc&) {
      run.out_of_memory = true;
    }
  };
  {
    // Nothing is allocated here once a thread runs: an exception would
    // leave it unjoined.
    std::vector<std::thread> pool;
    pool.reserve(runs.size());
    std::vector<std::size_t> here;
    here.reserve(runs.size() + 1);
    here.push_back(0);
    for (std::size_t t = 1; t < runs.size(); ++t) {
      try {
        pool.push_back(start_worker<std::thread>(guarded, std::ref(runs[t])));
      } catch (const std::system_error&) {
        here.push_back(t);
      } catch (const std::bad_alloc&) {
        here.push_back(t);
      }
    }
    for (std::size_t t : here) {
      if (t < runs.size()) guarded(runs[t]);
    }
    for (std::thread& th : pool) th.join();
  }
  // A run whose thread took the room its buffers needed is coded again
  // from its start, on this thread, now that the others are gone: its
  // writes are made again, at the same places, and its CRCs from scratch.
  for (Run& run : runs) {
    if (!run.out_of_memory || !run.problem.empty()) continue;
    run.out_of_memory = false;
    run.restart();
    guarded(run);
  }
  for (const Run& run : runs) {
    if (!run.problem.empty()) return run.problem;
    if (run.out_of_memory) return std::strerror(ENOMEM);
  }
  return "";
}

// The buffers of one thread's windows: `inputs` windows that are read into
// and `outputs` windows that the library codes into, with the pointers it
// takes.
struct WindowBuffers {
  WindowBuffers(std::size_t window, std::size_t inputs, std::size_t outputs)
      : in(window * inputs), out(window * outputs), in_ptr(inputs), out_ptr(outputs) {
    for (std::size_t i = 0; i < inputs; ++i) in_ptr[i] = in.data() + i * window;
    for (std::size_t i = 0; i < outputs; ++i) out_ptr[i] = out.data() + i * window;
  }
  std::vector<byte> in, out;
  std::vector<unsigned char*> in_ptr, out_ptr;
};

// What a rebuild decodes: its inputs (every surviving cut file, then the
// first as many recovery files as cut files are missing), the missing cut
// files (by index-1), and the library's tables that make the missing data
// shards from the inputs.
struct Decoding {
  std::vector<const ShardSource*> inputs;
  std::vector<int> missing;
  std::vector<unsigned char> tables;
};

// Checks what a rebuild is given and notes the missing cut files in `d`;
// why it cannot be rebuilt, or empty.
std::string check_rebuild(const RecoverySet& set, const std::vector<ShardSource>& cut_files,
                          const std::vector<std::pair<int, ShardSource>>& recovery,
                          const std::vector<ShardTarget>& targets, Decoding& d) {
  const int k = set.cut_files;
  if (!set.possible() || cut_files.size() != static_cast<std::size_t>(k) || targets.size() != cut_files.size()) {
    return "the set's description does not fit the cut files given";
  }
  for (int j = 0; j < k; ++j) {
    const ShardSource& s = cut_files[static_cast<std::size_t>(j)];
    if (is_missing(s)) {
      d.missing.push_back(j);
    } else if (s.bytes != set.cut_file_bytes(j + 1)) {
      return "cut file " + std::to_string(j + 1) + " does not have the size its set records";
    }
  }
  const std::size_t m = d.missing.size();
  if (recovery.size() < m) {
    return "it needs " + std::to_string(m) + " recovery files and has " + std::to_string(recovery.size());
  }
  for (std::size_t i = 0; i < m; ++i) {
    const auto& [number, source] = recovery[i];
    if (number < 1 || number > kMaxRecoveryFiles || is_missing(source) || source.bytes != set.shard_bytes()) {
      return "a recovery file given does not fit the set";
    }
  }
  return std::string();
}

// The inputs of `d` and its tables. Row i of `b` tells how input i is made
// from the k data shards; its inverse tells how each data shard is made
// from the inputs. False when the recovery files do not determine the
// missing cut files.
bool decoding_tables(const RecoverySet& set, const std::vector<ShardSource>& cut_files,
                     const std::vector<std::pair<int, ShardSource>>& recovery, Decoding& d) {
  const int k = set.cut_files;
  const int m = static_cast<int>(d.missing.size());
  const std::size_t width = static_cast<std::size_t>(k);
  std::vector<unsigned char> b(width * width, 0);
  for (int j = 0; j < k; ++j) {
    const ShardSource& s = cut_files[static_cast<std::size_t>(j)];
    if (is_missing(s)) continue;
    b[d.inputs.size() * width + static_cast<std::size_t>(j)] = 1;
    d.inputs.push_back(&s);
  }
  for (int i = 0; i < m; ++i) {
    const auto& [number, source] = recovery[static_cast<std::size_t>(i)];
    for (int j = 0; j < k; ++j) {
      b[d.inputs.size() * width + static_cast<std::size_t>(j)] = recovery_coefficient(number - 1, j);
    }
    d.inputs.push_back(&source);
  }
  std::vector<unsigned char> inverse(b.size());
  if (m > 0 && gf_invert_matrix(b.data(), inverse.data(), k) != 0) return false;
  std::vector<unsigned char> decode(static_cast<std::size_t>(std::max(m, 1)) * width);
  for (int i = 0; i < m; ++i) {
    std::memcpy(decode.data() + static_cast<std::size_t>(i) * width,
                inverse.data() + static_cast<std::size_t>(d.missing[static_cast<std::size_t>(i)]) * width, width);
  }
  d.tables.assign(32 * decode.size(), 0);
  if (m > 0) ec_init_tables(k, m, decode.data(), d.tables.data());
  return true;
}

// One decoded window of `n` bytes at `at`: the CRCs of its surviving data
// and of its rebuilt data into `run`, the rebuilt data checked and written
// to their targets. False with run.problem set.
bool keep_window(const RecoverySet& set, const std::vector<ShardSource>& cut_files,
                 const std::vector<ShardTarget>& targets, const WindowBuffers& buf, std::int64_t at, std::size_t n,
                 WindowRun& run) {
  std::size_t input = 0;
  int rebuilt = 0;
  for (int j = 0; j < set.cut_files; ++j) {
    const std::int64_t bytes = set.cut_file_bytes(j + 1);
    const std::size_t own = at < bytes ? static_cast<std::size_t>(std::min<std::int64_t>(bytes - at, static_cast<std::int64_t>(n))) : 0;
    std::uint16_t& crc = run.crc[static_cast<std::size_t>(j)];
    if (!is_missing(cut_files[static_cast<std::size_t>(j)])) {
      if (cut_files[static_cast<std::size_t>(j)].want_crc) crc = crc_from(crc, buf.in_ptr[input], own);
      ++input;
      continue;
    }
    const byte* data = buf.out_ptr[static_cast<std::size_t>(rebuilt++)];
    // A shard is zero past its cut file's data: anything else there means
    // that the inputs do not belong together.
    if (std::any_of(data + own, data + n, [](byte c) { return c != 0; })) {
      run.problem = "the recovery files do not fit the cut files";
      return false;
    }
    crc = crc_from(crc, data, own);
    const ShardTarget& target = targets[static_cast<std::size_t>(j)];
    if (own > 0 && target.fd >= 0 && write_all_at(target.fd, data, own, static_cast<off_t>(target.offset + at)) != own) {
      run.problem = "the rebuilt data cannot be written: " + std::string(std::strerror(errno));
      return false;
    }
  }
  return true;
}

// Decodes the windows of `run`, `window` bytes at a time.
void decode_run(Decoding& d, const RecoverySet& set, const std::vector<ShardSource>& cut_files,
                const std::vector<ShardTarget>& targets, std::size_t window, WindowRun& run) {
  const int k = set.cut_files;
  const int m = static_cast<int>(d.missing.size());
  WindowBuffers buf(window, static_cast<std::size_t>(k), static_cast<std::size_t>(std::max(m, 1)));
  for (std::int64_t at = run.from; at < run.to; at += static_cast<std::int64_t>(window)) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(run.to - at, static_cast<std::int64_t>(window)));
    for (std::size_t i = 0; i < d.inputs.size(); ++i) {
      if (!read_shard(*d.inputs[i], at, buf.in_ptr[i], n)) {
        bool is_cut_file = i + static_cast<std::size_t>(m) < d.inputs.size();
        run.problem = std::string("a ") + (is_cut_file ? "cut file" : "recovery file") +
                      (errno != 0 ? " cannot be read: " + std::string(std::strerror(errno)) : " ended early");
        return;
      }
    }
    if (m > 0) ec_encode_data(static_cast<int>(n), k, m, d.tables.data(), buf.in_ptr.data(), buf.out_ptr.data());
    if (!keep_window(set, cut_files, targets, buf, at, n, run)) return;
  }
}

// The CRC of each of `count` shards of `bytes(i)` bytes from a start of 0:
// their runs' CRCs joined in order.
template <class Bytes>
std::vector<std::uint16_t> joined_crcs(const std::vector<WindowRun>& runs, int count, Bytes bytes) {
  std::vector<std::uint16_t> crcs(static_cast<std::size_t>(count), 0);
  for (int i = 0; i < count; ++i) {
    const std::int64_t length = bytes(i);
    for (const WindowRun& run : runs) {
      const std::int64_t len = std::max<std::int64_t>(0, std::min(length, run.to) - run.from);
      crcs[static_cast<std::size_t>(i)] = crc_continue(crcs[static_cast<std::size_t>(i)], run.crc[static_cast<std::size_t>(i)], len);
    }
  }
  return crcs;
}

}  // namespace

RebuildResult rebuild_cut_files(const RecoverySet& set, const std::vector<ShardSource>& cut_files,
                                const std::vector<std::pair<int, ShardSource>>& recovery,
                                const std::vector<ShardTarget>& targets, std::size_t budget, int threads) {
  RebuildResult result;
  auto fail = [&](std::string text) {
    result.ok = false;
    result.problem = std::move(text);
    return result;
  };
  Decoding d;
  if (std::string problem = check_rebuild(set, cut_files, recovery, targets, d); !problem.empty()) return fail(problem);
  if (!decoding_tables(set, cut_files, recovery, d)) {
    return fail("the recovery files given do not determine the missing cut files");
  }
  const int k = set.cut_files;
  const int m = static_cast<int>(d.missing.size());
  const std::int64_t shard = set.shard_bytes();

  // Windows small enough that all of them, one per input and output, stay
  // in the cache while they are coded (64 KiB each for a set of 64), within
  // the budget; the threads take runs of windows of their own.
  const std::size_t buffers = static_cast<std::size_t>(k + std::max(m, 1));
  const std::size_t window = std::min(window_bytes(kCodingCache, buffers, shard), window_bytes(budget, buffers, shard));
  threads = coding_threads(threads, window_count(shard, window));
  const std::size_t per_thread_budget = budget / static_cast<std::size_t>(threads);
  const std::size_t thread_window = std::min(window, window_bytes(per_thread_budget, buffers, shard));

  // What each thread finds: the CRCs of its run of every cut file.
  std::vector<WindowRun> runs = window_runs(shard, window, threads, static_cast<std::size_t>(k));
  auto code_run = [&](WindowRun& run) { decode_run(d, set, cut_files, targets, thread_window, run); };
  if (std::string problem = code_runs(runs, code_run); !problem.empty()) return fail(problem);
  result.crc_from_zero = joined_crcs(runs, k, [&](int j) { return set.cut_file_bytes(j + 1); });
  result.ok = true;
  return result;
}

namespace {

// The threads of a rebuild by the stripe: one per core the process may run
// on, at most 8. Its reads of the other cut files are the most of its
// work; measured on a set of 64 cut files, 8 threads took three quarters
// of the time of 4, and more gained nothing.
int stripe_threads() { return std::min(DataPath::usable_cores(), 8); }

// One thread's run of stripes, [from, to) in blocks, and what it found.
struct StripeRun {
  std::int64_t from = 0, to = 0;
  std::vector<std::vector<std::int64_t>> damaged;
  std::vector<bool> written;
  std::vector<std::vector<std::int64_t>> recovery_damaged;
  std::vector<bool> recovery_unfit;
  std::vector<StripeResult::Lost> lost;
  // For every cut file, the CRC-16 from 0 of each block of its data that a
  // pass read or rebuilt, once the stripe was done; `seen` marks them.
  std::vector<std::vector<std::uint16_t>> block_crc;
  std::vector<std::vector<bool>> seen;
  std::string problem;
  bool out_of_memory = false;
  void restart() {
    for (auto& v : seen) std::fill(v.begin(), v.end(), false);
    for (auto& d : damaged) d.clear();
    for (auto& d : recovery_damaged) d.clear();
    std::fill(recovery_unfit.begin(), recovery_unfit.end(), false);
    std::fill(written.begin(), written.end(), false);
    lost.clear();
  }
};

// The work of one stripe: which cut files it takes as lost, which
// recovery files it reads, and the sums of what went by.
class StripeWork {
 public:
  StripeWork(const RecoverySet& set, const BlockTable& table, const std::vector<StripeCutFile>& cut_files,
             const std::vector<std::pair<int, ShardSource>>& recovery, const std::vector<ShardTarget>& targets,
             std::size_t window, std::size_t outputs)
      : set_(set), table_(table), cut_files_(cut_files), recovery_(recovery), targets_(targets), window_(window),
        k_(set.cut_files), buf_(window, static_cast<std::size_t>(k_), outputs),
        streams_(static_cast<std::size_t>(2 * k_)) {}

  // Rebuilds stripe `b` into `run`; false after a failed read or write.
  bool stripe(std::int64_t b, StripeRun& run);

 private:
  // The blocks that differ from the table, the stripe read with `lost`
  // taken as lost and `chosen` recovery files: `inputs` cut files read,
  // their sums and the outputs' into `sums`.
  bool pass(std::int64_t b, const std::vector<int>& lost, const std::vector<std::size_t>& chosen,
            const std::vector<int>& inputs, std::vector<BlockSum>& sums, bool& zeros_ok, StripeRun& run);
  const std::vector<unsigned char>& tables_for(const std::vector<int>& lost, const std::vector<std::size_t>& chosen);
  bool has_repeated_number(const std::vector<std::size_t>& chosen) const;
  // Whether block `b` of cut file `j` (index-1) is known good and in
  // place: its sum was taken as the stitch read it, and is not taken again.
  bool trusted(int j, std::int64_t b) const {
    const StripeCutFile& c = cut_files_[static_cast<std::size_t>(j)];
    return !c.copy && !c.known.empty() && c.known[static_cast<std::size_t>(b)] == BlockState::kGood;
  }
  // Whether the CRC of block `b` of cut file `j` is taken: not of a cut
  // file whose CRC is given (every block of which is trusted).
  bool wants_crc(int j, std::int64_t b) const {
    return !cut_files_[static_cast<std::size_t>(j)].crc || !trusted(j, b);
  }
  static void note_crc(StripeRun& run, int j, std::int64_t b, std::uint16_t crc) {
    run.block_crc[static_cast<std::size_t>(j)][static_cast<std::size_t>(b)] = crc;
    run.seen[static_cast<std::size_t>(j)][static_cast<std::size_t>(b)] = true;
  }

  const RecoverySet& set_;
  const BlockTable& table_;
  const std::vector<StripeCutFile>& cut_files_;
  const std::vector<std::pair<int, ShardSource>>& recovery_;
  const std::vector<ShardTarget>& targets_;
  const std::size_t window_;
  const int k_;
  WindowBuffers buf_;
  std::vector<BlockStream> streams_;
  std::vector<std::uint16_t> crcs_;  // the CRC-16 from 0 of what each stream took, in the last pass
  std::vector<std::pair<std::vector<int>, std::vector<unsigned char>>> cache_;  // decoding tables by choice
};

const std::vector<unsigned char>& StripeWork::tables_for(const std::vector<int>& lost,
                                                         const std::vector<std::size_t>& chosen) {
  std::vector<int> key = lost;
  key.push_back(-1);
  for (std::size_t r : chosen) key.push_back(static_cast<int>(r));
  for (const auto& [k, t] : cache_) {
    if (k == key) return t;
  }
  // The rebuild's decoding, for this stripe's choice.
  std::vector<ShardSource> sources(static_cast<std::size_t>(k_));
  for (int j = 0; j < k_; ++j) sources[static_cast<std::size_t>(j)].memory = reinterpret_cast<const byte*>("");
  for (int j : lost) sources[static_cast<std::size_t>(j)] = ShardSource();
  std::vector<std::pair<int, ShardSource>> rec;
  for (std::size_t r : chosen) rec.push_back(recovery_[r]);
  Decoding d;
  for (int j : lost) d.missing.push_back(j);
  decoding_tables(set_, sources, rec, d);
  cache_.emplace_back(std::move(key), std::move(d.tables));
  return cache_.back().second;
}

bool StripeWork::pass(std::int64_t b, const std::vector<int>& lost, const std::vector<std::size_t>& chosen,
                      const std::vector<int>& inputs, std::vector<BlockSum>& sums, bool& zeros_ok, StripeRun& run) {
  const std::int64_t at = b * kBlockBytes;
  const std::int64_t len = block_length(set_.shard_bytes(), b);
  const std::size_t m = lost.size();
  const std::size_t ins = lost.empty() ? inputs.size() : static_cast<std::size_t>(k_);
  for (std::size_t i = 0; i < ins + m; ++i) streams_[i].start(&sums[i], 0);
  crcs_.assign(ins + m, 0);
  const std::vector<unsigned char>* tables = m > 0 ? &tables_for(lost, chosen) : nullptr;
  zeros_ok = true;
  for (std::int64_t w = 0; w < len; w += static_cast<std::int64_t>(window_)) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(len - w, static_cast<std::int64_t>(window_)));
    // The inputs: the cut files read, then (to decode) the recovery blocks.
    for (std::size_t i = 0; i < ins; ++i) {
      const bool is_cut = i < inputs.size();
      const ShardSource& src = is_cut ? cut_files_[static_cast<std::size_t>(inputs[i])].source : recovery_[chosen[i - inputs.size()]].second;
      if (!read_shard(src, at + w, buf_.in_ptr[i], n)) {
        run.problem = std::string(is_cut ? "a cut file" : "a recovery file") +
                      (errno != 0 ? " cannot be read: " + std::string(std::strerror(errno)) : " ended early");
        return false;
      }
      if (!is_cut) {
        streams_[i].add(buf_.in_ptr[i], n);
        continue;
      }
      const int j = inputs[i];
      const std::size_t own = static_cast<std::size_t>(std::clamp<std::int64_t>(set_.cut_file_bytes(j + 1) - at - w, 0, static_cast<std::int64_t>(n)));
      if (!trusted(j, b)) streams_[i].add(buf_.in_ptr[i], own);
      if (wants_crc(j, b)) CRC_ProcessBlock(crcs_[i], buf_.in_ptr[i], static_cast<std::ptrdiff_t>(own));
      const ShardTarget& t = targets_[static_cast<std::size_t>(j)];
      if (cut_files_[static_cast<std::size_t>(j)].copy && t.fd >= 0 && own > 0 &&
          write_all_at(t.fd, buf_.in_ptr[i], own, static_cast<off_t>(t.offset + at + w)) != own) {
        run.problem = "the rebuilt data cannot be written: " + std::string(std::strerror(errno));
        return false;
      }
      if (own > 0) run.written[static_cast<std::size_t>(j)] = run.written[static_cast<std::size_t>(j)] || cut_files_[static_cast<std::size_t>(j)].copy;
    }
    if (m == 0) continue;
    ec_encode_data(static_cast<int>(n), k_, static_cast<int>(m), const_cast<unsigned char*>(tables->data()),
                   buf_.in_ptr.data(), buf_.out_ptr.data());
    for (std::size_t o = 0; o < m; ++o) {
      const int j = lost[o];
      const byte* data = buf_.out_ptr[o];
      const std::size_t own = static_cast<std::size_t>(std::clamp<std::int64_t>(set_.cut_file_bytes(j + 1) - at - w, 0, static_cast<std::int64_t>(n)));
      streams_[ins + o].add(data, own);
      CRC_ProcessBlock(crcs_[ins + o], data, static_cast<std::ptrdiff_t>(own));
      zeros_ok = zeros_ok && std::all_of(data + own, data + n, [](byte c) { return c == 0; });
      const ShardTarget& t = targets_[static_cast<std::size_t>(j)];
      if (t.fd >= 0 && own > 0 && write_all_at(t.fd, data, own, static_cast<off_t>(t.offset + at + w)) != own) {
        run.problem = "the rebuilt data cannot be written: " + std::string(std::strerror(errno));
        return false;
      }
      if (own > 0) run.written[static_cast<std::size_t>(j)] = true;
    }
  }
  for (std::size_t i = 0; i < ins + m; ++i) streams_[i].close(1);
  return true;
}

// The first choice of `m` of `good` (in their order) that is not among
// `tried`; empty when every one was tried, or kMaxStripeTries were.
std::vector<std::size_t> first_untried(const std::vector<std::size_t>& good, std::size_t m,
                                       const std::vector<std::vector<std::size_t>>& tried) {
  constexpr std::size_t kMaxStripeTries = 16;
  if (m == 0) return {};
  if (good.size() < m || tried.size() >= kMaxStripeTries) return {};
  std::vector<std::size_t> pick(m);
  for (std::size_t i = 0; i < m; ++i) pick[i] = i;
  for (;;) {
    std::vector<std::size_t> chosen;
    for (std::size_t i : pick) chosen.push_back(good[i]);
    if (std::find(tried.begin(), tried.end(), chosen) == tried.end()) return chosen;
    // The next combination in order.
    std::size_t i = m;
    while (i > 0 && pick[i - 1] == good.size() - m + (i - 1)) --i;
    if (i == 0) return {};
    ++pick[i - 1];
    for (std::size_t j = i; j < m; ++j) pick[j] = pick[j - 1] + 1;
  }
}

bool StripeWork::has_repeated_number(const std::vector<std::size_t>& chosen) const {
  for (std::size_t a = 0; a < chosen.size(); ++a) {
    for (std::size_t c = a + 1; c < chosen.size(); ++c) {
      if (recovery_[chosen[a]].first == recovery_[chosen[c]].first) return true;
    }
  }
  return false;
}

bool StripeWork::stripe(std::int64_t b, StripeRun& run) {
  std::vector<bool> bad(static_cast<std::size_t>(k_)), recovery_bad(recovery_.size());
  std::vector<std::vector<std::size_t>> tried;
  for (int j = 0; j < k_; ++j) {
    const StripeCutFile& c = cut_files_[static_cast<std::size_t>(j)];
    const bool missing = c.source.fd < 0 && c.source.memory == nullptr;
    bad[static_cast<std::size_t>(j)] = missing || (!c.known.empty() && c.known[static_cast<std::size_t>(b)] == BlockState::kBad);
  }
  // Each pass that finds a block it read to differ from the table takes
  // that block as lost too and goes again: at most as many passes as
  // there are blocks in the stripe.
  for (;;) {
    std::vector<int> lost, inputs;
    for (int j = 0; j < k_; ++j) {
      const StripeCutFile& c = cut_files_[static_cast<std::size_t>(j)];
      if (bad[static_cast<std::size_t>(j)]) {
        lost.push_back(j);
      } else if (c.copy || c.known.empty() || c.known[static_cast<std::size_t>(b)] != BlockState::kGood) {
        inputs.push_back(j);
      }
    }
    if (!lost.empty()) {
      inputs.clear();
      for (int j = 0; j < k_; ++j) {
        if (!bad[static_cast<std::size_t>(j)]) inputs.push_back(j);
      }
    }
    if (lost.empty() && inputs.empty()) return true;
    std::vector<std::size_t> good;
    for (std::size_t r = 0; r < recovery_.size(); ++r) {
      if (!recovery_bad[r]) good.push_back(r);
    }
    std::vector<std::size_t> chosen = first_untried(good, lost.size(), tried);
    // Two recovery files of one number are no choice: one of them is not
    // what it says.
    if (has_repeated_number(chosen)) {
      tried.push_back(chosen);
      continue;
    }
    if (good.size() < lost.size() || (chosen.empty() && !lost.empty())) {
      StripeResult::Lost l;
      l.block = b;
      for (int j : lost) l.cut_files.push_back(j + 1);
      l.usable = static_cast<int>(good.size() < lost.size() ? good.size() : 0);
      run.lost.push_back(std::move(l));
      return true;
    }
    std::vector<BlockSum> sums(inputs.size() + 2 * lost.size());
    bool zeros_ok = true;
    if (!pass(b, lost, chosen, inputs, sums, zeros_ok, run)) return false;
    bool again = false;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      const int j = inputs[i];
      if (trusted(j, b) || sums[i] == table_.cut_file(j + 1)[b]) continue;
      bad[static_cast<std::size_t>(j)] = again = true;
    }
    for (std::size_t c = 0; c < chosen.size(); ++c) {
      if (sums[inputs.size() + c] == table_.recovery_file(recovery_[chosen[c]].first)[b]) continue;
      recovery_bad[chosen[c]] = again = true;
      run.recovery_damaged[chosen[c]].push_back(b);
    }
    if (again) continue;
    const std::size_t outs = lost.empty() ? inputs.size() : static_cast<std::size_t>(k_);
    bool fits = zeros_ok;
    for (std::size_t o = 0; o < lost.size(); ++o) fits = fits && sums[outs + o] == table_.cut_file(lost[o] + 1)[b];
    if (!fits) {
      // Blocks that agree with the table and do not make what it records:
      // one of the recovery files agrees with a table forged with it.
      // Other choices of them are tried.
      tried.push_back(chosen);
      continue;
    }
    for (const auto& t : tried) {
      for (std::size_t r : t) {
        if (std::find(chosen.begin(), chosen.end(), r) == chosen.end()) run.recovery_unfit[r] = true;
      }
    }
    // The CRCs of the blocks of this stripe that went by, now known right.
    for (std::size_t i = 0; i < inputs.size(); ++i) note_crc(run, inputs[i], b, crcs_[i]);
    for (std::size_t o = 0; o < lost.size(); ++o) note_crc(run, lost[o], b, crcs_[outs + o]);
    for (int j : lost) {
      const StripeCutFile& c = cut_files_[static_cast<std::size_t>(j)];
      if (c.source.fd >= 0 || c.source.memory != nullptr) run.damaged[static_cast<std::size_t>(j)].push_back(b);
    }
    return true;
  }
}

}  // namespace

StripeResult rebuild_stripes(const RecoverySet& set, const BlockTable& table, const std::vector<StripeCutFile>& cut_files,
                             const std::vector<std::pair<int, ShardSource>>& recovery,
                             const std::vector<ShardTarget>& targets, std::size_t budget, int threads) {
  StripeResult result;
  const int k = set.cut_files;
  const std::int64_t blocks = block_count(set.shard_bytes());
  if (!set.possible() || cut_files.size() != static_cast<std::size_t>(k) || targets.size() != cut_files.size() ||
      table.cut_files != k || table.blocks != blocks) {
    result.problem = "the set's description does not fit the cut files given";
    return result;
  }
  for (const auto& [number, source] : recovery) {
    if (number < 1 || number > table.recovery_files || source.bytes < 0 || source.bytes > set.shard_bytes()) {
      result.problem = "a recovery file given does not fit the set";
      return result;
    }
  }
  // Windows for every cut file and as many outputs, in the cache, within
  // the budget; the threads take runs of stripes of their own. A stripe
  // rebuilds no more blocks than there are recovery files: only that many
  // outputs are kept.
  const std::size_t buffers = static_cast<std::size_t>(2 * k);
  const std::size_t outputs = std::clamp<std::size_t>(recovery.size(), 1, static_cast<std::size_t>(k));
  threads = coding_threads(threads > 0 ? threads : stripe_threads(), blocks);
  const std::size_t window = std::min(window_bytes(kCodingCache, buffers, kBlockBytes),
                                      window_bytes(budget / static_cast<std::size_t>(threads), buffers, kBlockBytes));
  std::vector<StripeRun> runs(static_cast<std::size_t>(threads));
  const std::int64_t step = (blocks + threads - 1) / threads;
  for (int t = 0; t < threads; ++t) {
    StripeRun& run = runs[static_cast<std::size_t>(t)];
    run.from = std::min(blocks, t * step);
    run.to = std::min(blocks, run.from + step);
    run.damaged.resize(static_cast<std::size_t>(k));
    run.written.assign(static_cast<std::size_t>(k), false);
    run.recovery_damaged.resize(recovery.size());
    run.recovery_unfit.assign(recovery.size(), false);
    run.block_crc.assign(static_cast<std::size_t>(k), std::vector<std::uint16_t>(static_cast<std::size_t>(blocks)));
    run.seen.assign(static_cast<std::size_t>(k), std::vector<bool>(static_cast<std::size_t>(blocks)));
  }
  auto code_run = [&](StripeRun& run) {
    StripeWork work(set, table, cut_files, recovery, targets, window, outputs);
    for (std::int64_t b = run.from; b < run.to; ++b) {
      if (!work.stripe(b, run)) return;
    }
  };
  result.problem = code_runs(runs, code_run);
  result.damaged.resize(static_cast<std::size_t>(k));
  result.written.assign(static_cast<std::size_t>(k), false);
  result.recovery_damaged.resize(recovery.size());
  result.recovery_unfit.assign(recovery.size(), false);
  for (const StripeRun& run : runs) {
    for (std::size_t r = 0; r < recovery.size(); ++r) {
      if (run.recovery_unfit[r]) result.recovery_unfit[r] = true;
      auto& into = result.recovery_damaged[r];
      into.insert(into.end(), run.recovery_damaged[r].begin(), run.recovery_damaged[r].end());
    }
    for (int j = 0; j < k; ++j) {
      const auto& d = run.damaged[static_cast<std::size_t>(j)];
      result.damaged[static_cast<std::size_t>(j)].insert(result.damaged[static_cast<std::size_t>(j)].end(), d.begin(), d.end());
      if (run.written[static_cast<std::size_t>(j)]) result.written[static_cast<std::size_t>(j)] = true;
    }
    result.lost.insert(result.lost.end(), run.lost.begin(), run.lost.end());
  }
  // A cut file every block of which went by has its CRC: its blocks'
  // joined in order (each run holds its own blocks).
  // Going on through a whole block of zeros is linear in the CRC's state:
  // worked out once for each of its 16 bits, it costs 16 XORs a block.
  std::uint16_t past_block[16];
  for (int bit = 0; bit < 16; ++bit) past_block[bit] = crc_continue(static_cast<std::uint16_t>(1u << bit), 0, kBlockBytes);
  auto continued = [&](std::uint16_t state, std::uint16_t crc0, std::int64_t bytes) {
    if (bytes != kBlockBytes) return crc_continue(state, crc0, bytes);
    std::uint16_t out = crc0;
    for (int bit = 0; bit < 16; ++bit) {
      if ((state >> bit) & 1) out = static_cast<std::uint16_t>(out ^ past_block[bit]);
    }
    return out;
  };
  result.crc_from_zero.assign(static_cast<std::size_t>(k), std::nullopt);
  for (int j = 0; j < k; ++j) {
    std::uint16_t crc = 0;
    bool whole = true;
    for (std::int64_t b = 0; b < blocks && whole; ++b) {
      const StripeRun& run = runs[static_cast<std::size_t>(std::min<std::int64_t>(b / std::max<std::int64_t>(step, 1), threads - 1))];
      whole = run.seen[static_cast<std::size_t>(j)][static_cast<std::size_t>(b)];
      crc = continued(crc, run.block_crc[static_cast<std::size_t>(j)][static_cast<std::size_t>(b)],
                      block_length(set.cut_file_bytes(j + 1), b));
    }
    // One whose CRC is given: its blocks' were not taken.
    const std::optional<std::uint16_t>& given = cut_files[static_cast<std::size_t>(j)].crc;
    if (whole) result.crc_from_zero[static_cast<std::size_t>(j)] = given ? *given : crc;
  }
  result.ok = result.problem.empty() && result.lost.empty();
  return result;
}

namespace {

// Encodes the windows of `run`, `window` bytes at a time, into the parity
// of the recovery files at `rows`, and sums the blocks of the run (which
// starts at a block) of every cut file and recovery file into `table`.
// Gives up before a window once `stop` (when given) is true.
void encode_run(const RecoverySet& set, const std::vector<ShardSource>& cut_files, const std::vector<ShardTarget>& rows,
                std::vector<unsigned char>& tables, std::size_t window, BlockTable& table, WindowRun& run,
                const std::atomic<bool>* stop) {
  const int k = set.cut_files;
  const int files = static_cast<int>(rows.size());
  if (run.from >= run.to) return;  // no blocks of its own
  WindowBuffers buf(window, 1, static_cast<std::size_t>(files));
  std::vector<BlockStream> sums(static_cast<std::size_t>(k + files));
  for (int f = 0; f < k + files; ++f) sums[static_cast<std::size_t>(f)].start(table.cut_file(f + 1), run.from / kBlockBytes);
  for (std::int64_t at = run.from; at < run.to; at += static_cast<std::int64_t>(window)) {
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
      run.problem = "the coding was stopped";
      return;
    }
    const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(run.to - at, static_cast<std::int64_t>(window)));
    for (int r = 0; r < files; ++r) std::memset(buf.out_ptr[static_cast<std::size_t>(r)], 0, n);
    // One cut file after another: each window of data is added to the
    // parity and summed while it is in the cache, just read; past a cut
    // file's data the shard is zeros, which add nothing.
    for (int j = 0; j < k; ++j) {
      const std::int64_t own = std::clamp<std::int64_t>(set.cut_file_bytes(j + 1) - at, 0, static_cast<std::int64_t>(n));
      if (own == 0) continue;
      const auto len = static_cast<std::size_t>(own);
      if (!read_shard(cut_files[static_cast<std::size_t>(j)], at, buf.in_ptr[0], len)) {
        run.problem = "cut file #" + std::to_string(j + 1) + (errno != 0 ? " cannot be read: " + std::string(std::strerror(errno)) : " ended early");
        return;
      }
      ec_encode_data_update(static_cast<int>(len), k, files, j, tables.data(), buf.in_ptr[0], buf.out_ptr.data());
      sums[static_cast<std::size_t>(j)].add(buf.in_ptr[0], len);
    }
    for (int r = 0; r < files; ++r) {
      const byte* data = buf.out_ptr[static_cast<std::size_t>(r)];
      sums[static_cast<std::size_t>(k + r)].add(data, n);
      run.crc[static_cast<std::size_t>(r)] = crc_from(run.crc[static_cast<std::size_t>(r)], data, n);
      const ShardTarget& row = rows[static_cast<std::size_t>(r)];
      if (write_all_at(row.fd, data, n, static_cast<off_t>(row.offset + at)) != n) {
        run.problem = "recovery file #" + std::to_string(r + 1) + " cannot be written: " + std::string(std::strerror(errno));
        return;
      }
    }
  }
  for (BlockStream& s : sums) s.close(block_count(run.to));
}

}  // namespace

bool write_recovery_headers(const RecoverySet& set, const CodedParity& coded, const std::vector<int>& fds,
                            std::string_view name, std::string& problem) {
  const std::vector<std::uint16_t>& crcs = coded.crc_from_zero;
  const BlockTable& table = coded.table;
  const int files = static_cast<int>(fds.size());
  if (crcs.size() != fds.size() || table.recovery_files != files || table.cut_files != set.cut_files) {
    problem = "the set's description does not fit the parity coded";
    return false;
  }
  for (int r = 0; r < files; ++r) {
    std::uint16_t fresh;
    CRC_Init(fresh);
    RecoveryHeader h;
    h.index = r + 1;
    h.count = files;
    h.size = set.shard_bytes();
    h.crc = crc_continue(fresh, crcs[static_cast<std::size_t>(r)], h.size);
    h.name = std::string(name);
    h.set = set;
    const std::optional<std::string> block = recovery_header_block(h);
    if (!block) {
      problem = "the recovery header cannot be written for this set";
      return false;
    }
    const std::string text = table_text(table, *block);
    const int fd = fds[static_cast<std::size_t>(r)];
    if (write_all_at(fd, block->data(), kHeaderBytes, 0) != kHeaderBytes ||
        write_all_at(fd, text.data(), text.size(), static_cast<off_t>(static_cast<std::int64_t>(kHeaderBytes) + h.size)) !=
            text.size()) {
      problem = "recovery file #" + std::to_string(r + 1) + " cannot be written: " + std::string(std::strerror(errno));
      return false;
    }
  }
  return true;
}

bool code_parity(const RecoverySet& set, const std::vector<ShardSource>& cut_files, const std::vector<ShardTarget>& rows,
                 CodedParity& coded, std::string& problem, int threads, const std::atomic<bool>* stop) {
  const int k = set.cut_files;
  const int files = static_cast<int>(rows.size());
  if (!set.possible() || cut_files.size() != static_cast<std::size_t>(k) || files < 1 || files > kMaxRecoveryFiles) {
    problem = "the set's description does not fit the cut files given";
    return false;
  }
  const std::int64_t shard = set.shard_bytes();
  std::vector<unsigned char> tables = coding_tables(files, k);

  // Windows of kEncodeWindow bytes, fewer where the parity of so many
  // recovery files would not stay in the cache; runs of them on threads.
  const std::size_t window =
      std::min(window_bytes(kCodingCache, static_cast<std::size_t>(1 + files), shard), window_bytes(kEncodeWindow, 1, shard));
  // Each run starts at a block, whose sum it takes whole.
  threads = coding_threads(threads, block_count(shard));
  std::vector<WindowRun> runs = window_runs(shard, window, threads, static_cast<std::size_t>(files), kBlockBytes);
  coded.table = BlockTable::of(k, files, block_count(shard));
  auto code_run = [&](WindowRun& run) { encode_run(set, cut_files, rows, tables, window, coded.table, run, stop); };
  problem = code_runs(runs, code_run);
  if (!problem.empty()) return false;
  // Each file's CRC: its runs joined.
  coded.crc_from_zero = joined_crcs(runs, files, [&](int) { return shard; });
  return true;
}

bool write_recovery_files(const RecoverySet& set, const std::vector<ShardSource>& cut_files,
                          const std::vector<int>& fds, std::string_view name, std::string& problem, int threads) {
  std::vector<ShardTarget> rows;
  for (int fd : fds) rows.push_back(ShardTarget{fd, static_cast<std::int64_t>(kHeaderBytes)});
  CodedParity coded;
  return code_parity(set, cut_files, rows, coded, problem, threads) &&
         write_recovery_headers(set, coded, fds, name, problem);
}
