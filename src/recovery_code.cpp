// The coding of recovery files over the erasure-code library: the Cauchy
// coefficients, the parity of a set read again from its cut files, and the
// rebuild. All arithmetic in GF(2^8) is the library's; this unit only
// chooses the coefficients and cuts the work into windows and threads.
#include "recovery_code.h"

#include <isa-l/erasure_code.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "recovery_internal.h"

using recovery_internal::read_exactly;
using recovery_internal::reason;
using recovery_internal::write_exactly;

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

std::uint16_t crc_continue(std::uint16_t before, std::uint16_t crc_from_zero, std::int64_t bytes) {
  // From any state, the CRC of some bytes is the CRC of as many zero bytes
  // from that state, XOR the CRC of the bytes from 0.
  static const byte zeros[64 * 1024] = {};
  std::uint16_t state = before;
  while (bytes > 0 && state != 0) {
    std::int64_t n = std::min<std::int64_t>(bytes, static_cast<std::int64_t>(sizeof zeros));
    CRC_ProcessBlock(state, zeros, static_cast<std::ptrdiff_t>(n));
    bytes -= n;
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
  return read_exactly(s.fd, s.offset + at, buf, stored);
}

// The coding of a shard runs over windows of it; each thread takes a run of
// whole windows and keeps, for every shard it produces or reads, the CRC of
// its part, and the first problem it met.
struct WindowRun {
  std::int64_t from = 0, to = 0;
  std::vector<std::uint16_t> crc;
  std::string problem;
  bool out_of_memory = false;  // its buffers could not be had
};

// How many threads code a shard of `windows` windows: `threads`, or when it
// is 0 as many as the machine has (at most 4), never more than the windows.
int coding_threads(int threads, std::int64_t windows) {
  if (threads <= 0) threads = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 4);
  return static_cast<int>(std::clamp<std::int64_t>(threads, 1, std::max<std::int64_t>(windows, 1)));
}

std::int64_t window_count(std::int64_t shard, std::size_t window) {
  return shard == 0 ? 0 : (shard + static_cast<std::int64_t>(window) - 1) / static_cast<std::int64_t>(window);
}

// The shard cut into `threads` runs of whole windows, each with `crcs` CRCs.
std::vector<WindowRun> window_runs(std::int64_t shard, std::size_t window, int threads, std::size_t crcs) {
  std::vector<WindowRun> runs(static_cast<std::size_t>(threads));
  const std::int64_t step = (window_count(shard, window) + threads - 1) / threads * static_cast<std::int64_t>(window);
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
template <class Code>
std::string code_runs(std::vector<WindowRun>& runs, Code code) {
  // Nothing is allocated in the handler, which may run on a thread of its
  // own: the problem is named once every thread has been joined.
  auto guarded = [&code](WindowRun& run) {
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
        pool.emplace_back(guarded, std::ref(runs[t]));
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
  for (WindowRun& run : runs) {
    if (!run.out_of_memory || !run.problem.empty()) continue;
    run.out_of_memory = false;
    std::fill(run.crc.begin(), run.crc.end(), std::uint16_t{0});
    guarded(run);
  }
  for (const WindowRun& run : runs) {
    if (!run.problem.empty()) return run.problem;
    if (run.out_of_memory) return std::strerror(ENOMEM);
  }
  return "";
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
  const int k = set.cut_files;
  if (!set.possible() || cut_files.size() != static_cast<std::size_t>(k) || targets.size() != cut_files.size()) {
    return fail("the set's description does not fit the cut files given");
  }
  const std::int64_t shard = set.shard_bytes();

  std::vector<int> missing;
  for (int j = 0; j < k; ++j) {
    const ShardSource& s = cut_files[static_cast<std::size_t>(j)];
    if (is_missing(s)) {
      missing.push_back(j);
    } else if (s.bytes != set.cut_file_bytes(j + 1)) {
      return fail("cut file " + std::to_string(j + 1) + " does not have the size its set records");
    }
  }
  const int m = static_cast<int>(missing.size());
  if (static_cast<int>(recovery.size()) < m) {
    return fail("it needs " + std::to_string(m) + " recovery files and has " + std::to_string(recovery.size()));
  }
  for (int i = 0; i < m; ++i) {
    const auto& [number, source] = recovery[static_cast<std::size_t>(i)];
    if (number < 1 || number > kMaxRecoveryFiles || is_missing(source) || source.bytes != shard) {
      return fail("a recovery file given does not fit the set");
    }
  }

  // The inputs: every surviving cut file, then the first m recovery files.
  // Row i of `b` tells how input i is made from the k data shards; its
  // inverse tells how each data shard is made from the inputs.
  std::vector<const ShardSource*> inputs;
  std::vector<unsigned char> b(static_cast<std::size_t>(k) * static_cast<std::size_t>(k), 0);
  for (int j = 0; j < k; ++j) {
    const ShardSource& s = cut_files[static_cast<std::size_t>(j)];
    if (is_missing(s)) continue;
    b[inputs.size() * static_cast<std::size_t>(k) + static_cast<std::size_t>(j)] = 1;
    inputs.push_back(&s);
  }
  for (int i = 0; i < m; ++i) {
    const auto& [number, source] = recovery[static_cast<std::size_t>(i)];
    for (int j = 0; j < k; ++j) {
      b[inputs.size() * static_cast<std::size_t>(k) + static_cast<std::size_t>(j)] = recovery_coefficient(number - 1, j);
    }
    inputs.push_back(&source);
  }
  std::vector<unsigned char> inverse(b.size());
  if (m > 0 && gf_invert_matrix(b.data(), inverse.data(), k) != 0) {
    return fail("the recovery files given do not determine the missing cut files");
  }
  std::vector<unsigned char> decode(static_cast<std::size_t>(std::max(m, 1)) * static_cast<std::size_t>(k));
  for (int i = 0; i < m; ++i) {
    std::memcpy(decode.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(k),
                inverse.data() + static_cast<std::size_t>(missing[static_cast<std::size_t>(i)]) * static_cast<std::size_t>(k),
                static_cast<std::size_t>(k));
  }
  std::vector<unsigned char> tables(32 * decode.size());
  if (m > 0) ec_init_tables(k, m, decode.data(), tables.data());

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
  auto code_run = [&](WindowRun& run) {
    std::vector<byte> in_buf(thread_window * static_cast<std::size_t>(k));
    std::vector<byte> out_buf(thread_window * static_cast<std::size_t>(std::max(m, 1)));
    std::vector<unsigned char*> in_ptr(static_cast<std::size_t>(k)), out_ptr(static_cast<std::size_t>(std::max(m, 1)));
    for (int i = 0; i < k; ++i) in_ptr[static_cast<std::size_t>(i)] = in_buf.data() + static_cast<std::size_t>(i) * thread_window;
    for (int i = 0; i < m; ++i) out_ptr[static_cast<std::size_t>(i)] = out_buf.data() + static_cast<std::size_t>(i) * thread_window;
    for (std::int64_t at = run.from; at < run.to; at += static_cast<std::int64_t>(thread_window)) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(run.to - at, static_cast<std::int64_t>(thread_window)));
      for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (!read_shard(*inputs[i], at, in_ptr[i], n)) {
          bool is_cut_file = i + static_cast<std::size_t>(m) < inputs.size();
          run.problem = std::string("a ") + (is_cut_file ? "cut file" : "recovery file") +
                        (errno != 0 ? " cannot be read: " + reason() : " ended early");
          return;
        }
      }
      if (m > 0) ec_encode_data(static_cast<int>(n), k, m, tables.data(), in_ptr.data(), out_ptr.data());

      // The CRCs of the surviving data, and the rebuilt data written out.
      std::size_t input = 0;
      int rebuilt = 0;
      for (int j = 0; j < k; ++j) {
        const std::int64_t bytes = set.cut_file_bytes(j + 1);
        const std::size_t own = at < bytes ? static_cast<std::size_t>(std::min<std::int64_t>(bytes - at, static_cast<std::int64_t>(n))) : 0;
        std::uint16_t& crc = run.crc[static_cast<std::size_t>(j)];
        if (!is_missing(cut_files[static_cast<std::size_t>(j)])) {
          if (cut_files[static_cast<std::size_t>(j)].want_crc) crc = crc_from(crc, in_ptr[input], own);
          ++input;
          continue;
        }
        const byte* data = out_ptr[static_cast<std::size_t>(rebuilt++)];
        // A shard is zero past its cut file's data: anything else there
        // means that the inputs do not belong together.
        if (std::any_of(data + own, data + n, [](byte c) { return c != 0; })) {
          run.problem = "the recovery files do not fit the cut files";
          return;
        }
        crc = crc_from(crc, data, own);
        const ShardTarget& target = targets[static_cast<std::size_t>(j)];
        if (own > 0 && target.fd >= 0 && !write_exactly(target.fd, target.offset + at, data, own)) {
          run.problem = "the rebuilt data cannot be written: " + reason();
          return;
        }
      }
    }
  };
  if (std::string problem = code_runs(runs, code_run); !problem.empty()) return fail(problem);

  // Each cut file's CRC: its runs joined in order.
  result.crc_from_zero.assign(static_cast<std::size_t>(k), 0);
  for (int j = 0; j < k; ++j) {
    const std::int64_t bytes = set.cut_file_bytes(j + 1);
    std::uint16_t& crc = result.crc_from_zero[static_cast<std::size_t>(j)];
    for (const WindowRun& run : runs) {
      const std::int64_t len = std::max<std::int64_t>(0, std::min(bytes, run.to) - run.from);
      crc = crc_continue(crc, run.crc[static_cast<std::size_t>(j)], len);
    }
  }
  result.ok = true;
  return result;
}

bool write_recovery_files(const RecoverySet& set, const std::vector<ShardSource>& cut_files,
                          const std::vector<int>& fds, std::string_view name, std::string& problem, int threads) {
  const int k = set.cut_files;
  const int files = static_cast<int>(fds.size());
  if (!set.possible() || cut_files.size() != static_cast<std::size_t>(k) || files < 1 || files > kMaxRecoveryFiles) {
    problem = "the set's description does not fit the cut files given";
    return false;
  }
  const std::int64_t shard = set.shard_bytes();
  std::vector<unsigned char> tables = coding_tables(files, k);

  // As the rebuild does: cache-sized windows, runs of them on threads.
  const std::size_t buffers = static_cast<std::size_t>(k + files);
  const std::size_t window = window_bytes(kCodingCache, buffers, shard);
  threads = coding_threads(threads, window_count(shard, window));
  std::vector<WindowRun> runs = window_runs(shard, window, threads, static_cast<std::size_t>(files));
  auto code_run = [&](WindowRun& run) {
    std::vector<byte> in_buf(window * static_cast<std::size_t>(k));
    std::vector<byte> out_buf(window * static_cast<std::size_t>(files));
    std::vector<unsigned char*> in_ptr(static_cast<std::size_t>(k)), out_ptr(static_cast<std::size_t>(files));
    for (int i = 0; i < k; ++i) in_ptr[static_cast<std::size_t>(i)] = in_buf.data() + static_cast<std::size_t>(i) * window;
    for (int i = 0; i < files; ++i) out_ptr[static_cast<std::size_t>(i)] = out_buf.data() + static_cast<std::size_t>(i) * window;
    for (std::int64_t at = run.from; at < run.to; at += static_cast<std::int64_t>(window)) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(run.to - at, static_cast<std::int64_t>(window)));
      for (int j = 0; j < k; ++j) {
        if (!read_shard(cut_files[static_cast<std::size_t>(j)], at, in_ptr[static_cast<std::size_t>(j)], n)) {
          run.problem = "cut file #" + std::to_string(j + 1) + (errno != 0 ? " cannot be read: " + reason() : " ended early");
          return;
        }
      }
      ec_encode_data(static_cast<int>(n), k, files, tables.data(), in_ptr.data(), out_ptr.data());
      for (int r = 0; r < files; ++r) {
        const byte* data = out_ptr[static_cast<std::size_t>(r)];
        run.crc[static_cast<std::size_t>(r)] = crc_from(run.crc[static_cast<std::size_t>(r)], data, n);
        if (!write_exactly(fds[static_cast<std::size_t>(r)], static_cast<std::int64_t>(kHeaderBytes) + at, data, n)) {
          run.problem = "recovery file #" + std::to_string(r + 1) + " cannot be written: " + reason();
          return;
        }
      }
    }
  };
  problem = code_runs(runs, code_run);
  if (!problem.empty()) return false;

  // The headers, with each file's CRC: its runs joined, from a fresh start.
  for (int r = 0; r < files; ++r) {
    std::uint16_t crc = 0;
    for (const WindowRun& run : runs) crc = crc_continue(crc, run.crc[static_cast<std::size_t>(r)], run.to - run.from);
    std::uint16_t fresh;
    CRC_Init(fresh);
    RecoveryHeader h;
    h.index = r + 1;
    h.count = files;
    h.size = shard;
    h.crc = crc_continue(fresh, crc, shard);
    h.name = std::string(name);
    h.set = set;
    const std::optional<std::string> block = recovery_header_block(h);
    if (!block) {
      problem = "the recovery header cannot be written for this set";
      return false;
    }
    if (!write_exactly(fds[static_cast<std::size_t>(r)], 0, reinterpret_cast<const byte*>(block->data()), kHeaderBytes)) {
      problem = "recovery file #" + std::to_string(r + 1) + " cannot be written: " + reason();
      return false;
    }
  }
  return true;
}

