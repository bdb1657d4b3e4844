// The chop's side of recovery files: the encoder that keeps parity as the
// data of a set go by (device and prompted mode, whose cut files leave
// with their disks), and RecoveryChop, which writes the recovery files of
// a set after its last cut file.
#pragma once

#include <sys/stat.h>

#include <atomic>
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

#include "chop_guard.h"
#include "crc.h"
#include "plan.h"
#include "recovery_code.h"
#include "recovery_format.h"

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
  std::int64_t full_bytes() const { return full_bytes_; }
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
  // its own (0: in the caller), when the parity is in memory; as many as
  // the system gives start, with the cleanup signals blocked (signals.h),
  // and are joined by the destructor.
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
  std::int64_t full_bytes_;
  std::size_t budget_;
  bool in_memory_;
  std::vector<unsigned char> tables_;       // ec_init_tables for files_ x 99
  // files_ x full_bytes_ bytes when in memory, from calloc: pages that no data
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

  // The coding threads: each codes its share of every piece of a job into
  // memory_, reading files_, full_bytes_, tables_ and threads_ (all fixed while
  // they run) and the fields below under mutex_; nothing else. The caller's
  // thread hands out the jobs and waits for them.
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
// The chop's side: the recovery files of a set, written after its last cut
// file.

class RecoveryChop {
 public:
  // For the chop of `plan`, whose full cut files hold plan.full_bytes data
  // bytes, with plan.recovery_files recovery files (1 to 99). `plan` must
  // outlive it.
  explicit RecoveryChop(const RunPlan& plan);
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
  // In normal mode, for a regular input of `count` cut files and `total`
  // data bytes whose data start at `at` of `input_fd` (the chop's input,
  // mapped by the data path): codes the parity from the input itself, on
  // threads of its own while the cut files are written, into an unnamed
  // temporary file beside them for each recovery file. When the coding went
  // well and `watch` finds the input unchanged, finish() gives each of them
  // its recovery file's name where nothing has it, and copies it into the
  // file that has it otherwise; in every other case it codes them from the
  // cut files, as without this.
  // It starts only with cores to spare beside the data path's, no limit on
  // the address space, and room on the disk for the parity twice besides
  // the set. Says nothing; true when
  // the coding started. `input_fd` stays open, and `watch` alive, until
  // finish() or the destructor, which stops the coding.
  bool code_ahead(int input_fd, off_t at, int count, std::int64_t total, const InputWatch& watch);
  // After the last cut file of a set of `count` cut files, `total` data
  // bytes and final running CRC `crc`: writes the recovery files. In normal
  // mode their parity is what code_ahead() coded, or else it is computed
  // from the cut files, read again; in device and prompted mode each is
  // written to a further disk, asked for as the cut files are, and flushed
  // to it. False after a level-4 message.
  bool finish(int count, std::int64_t total, std::uint16_t crc);

 private:
  class UnfinishedFiles;
  std::string name_of(int number) const;
  bool write_beside(const RecoverySet& set, const std::string& stored);
  // Creates (truncates) the recovery files, open on `fds`, each held by
  // `made` until it is kept; false after a level-4 message. With the parity
  // coded ahead, a recovery file whose name nothing has is its temporary
  // file, given the name (take_ahead_file()).
  bool create_files(std::vector<int>& fds, UnfinishedFiles& made);
  // Recovery file `number`, named `name`, for the parity coded ahead, held
  // by `made`: its temporary file itself, given the name, where nothing
  // has that name; otherwise a file created (truncated) as without the
  // parity coded ahead, into which write_ahead() copies it. The
  // descriptor, open for writing, or -1 with errno.
  int take_ahead_file(int number, const std::string& name, UnfinishedFiles& made);
  // Closes the temporary files that became recovery files; false after a
  // level-4 message.
  bool close_named();
  // The parity coded ahead, when it is that of `set` and can be used.
  bool ahead_fits(const RecoverySet& set);
  // Writes the recovery files from the parity coded ahead.
  bool write_ahead(const RecoverySet& set, const std::string& stored, const std::vector<int>& fds,
                   std::string& problem);
  // Stops the coding ahead, and waits for its thread.
  void stop_ahead();
  // code_ahead(), which may throw std::bad_alloc.
  bool start_ahead(int input_fd, off_t at, int count, std::int64_t total, const InputWatch& watch);
  // Reports at level 4 that the spill file failed (errno tells why).
  void report_spill_failure() const;

  const RunPlan& plan_;
  int files_;
  std::int64_t full_bytes_;
  std::optional<RecoveryEncoder> encoder_;  // device and prompted mode
  std::string spill_dir_;                   // where the encoder's spill file is

  // The coding ahead: its thread fills the temporary files and the fields
  // below, which the chop's thread reads only once it has joined it.
  struct Ahead {
    ~Ahead();
    // A temporary file for each recovery file, laid out as that file: its
    // parity after the room of the header. Unnamed files that may be given
    // a name (`named`) when the parity is theirs; closed with it.
    std::vector<int> row_fds;
    bool linkable = false;    // made with O_TMPFILE: they may be named
    std::vector<bool> named;  // row r became recovery file r+1 itself
    const InputWatch* watch = nullptr;
    RecoverySet set;     // without its CRC
    std::vector<ShardSource> sources;
    CodedParity coded;
    std::string problem;
    bool ok = false;
    std::atomic<bool> stop{false};
    std::thread thread;
  };
  std::unique_ptr<Ahead> ahead_;
};

