// The data path for regular files: copies byte ranges of a regular file to
// other files through a mapping of the input, taken in bounded windows. One
// checking thread runs ahead over every window and shows each byte, in
// order, to a consumer (the running CRC, and whatever else needs to see the
// data); writer threads follow it, each writing the windows of its own copy
// from the same mapping once they are checked. The checking thread thereby
// also brings the pages in before a writer needs them, and the writers of
// several copies work at once. Each thread is woken only when it can go on:
// a writer when its copy has a piece more to write, the checking thread when
// a window is free, a waiter when its copy has ended. On one core the
// threads could only take turns: there the checking thread reads each window
// into a buffer instead of mapping it, and writes each piece itself once it
// has shown it; no writer thread runs.
//
// Inputs that cannot be mapped (pipes, devices) are read by the engine
// itself; a WriteBehind then shows each block to the consumer and writes it
// on a thread of its own while the engine reads the next.
//
// Every thread belongs to one DataPath or WriteBehind and is joined before
// it is gone.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "crc.h"

// Sees every data byte that goes through a DataPath once, on its checking
// thread. Calls for one copy come in the order of their offsets, and the
// copies in the order in which they were queued; a copy that fails is not
// shown to the end. A copy of no bytes makes no call.
class DataConsumer {
 public:
  virtual ~DataConsumer() = default;
  // `len` bytes of cut file `cut_file`, starting `offset` bytes into its data.
  virtual void consume(int cut_file, std::int64_t offset, const byte* data, std::size_t len) = 0;
};

// Takes the writes of the copies queued with it in place of pwrite, for an
// output that is more than a file to write (a replacement that skips the
// bytes the file it replaces already holds). Calls for one copy come in
// the order of their offsets, from one thread at a time.
class PieceWriter {
 public:
  virtual ~PieceWriter() = default;
  // As write_all_at(fd, data, n, at): the bytes written, fewer with errno
  // after a failure.
  virtual std::size_t write_at(int fd, const byte* data, std::size_t n, off_t at) = 0;
};

// How one copy ended.
struct CopyOutcome {
  enum class Status {
    kDone,         // every byte checked and written
    kReadFailed,   // the input could not be mapped or read: it shrank (ENODATA),
                   // or the disk could not give it (EIO)
    kWriteFailed,  // a write failed
    kCancelled,    // the data path was cancelled first
  };
  Status status = Status::kCancelled;
  int error = 0;             // the system's error number of a failure
  std::int64_t written = 0;  // bytes written before the copy ended
};

class DataPath {
 public:
  // The size of the windows and how many of them may be mapped at once bound
  // the file pages the process holds: four windows of 4 MiB per writer (48
  // MiB with three writers); on one core, one window read into a buffer. A writer writes each checked piece of
  // `chunk_bytes` while the checking thread goes on, so that it copies from
  // pages still in the cache; larger writes measured slower, and smaller
  // ones too. No write crosses a multiple of the write boundary
  // (to_boundary()) in the output.
  struct Shape {
    std::size_t window_bytes = std::size_t{4} << 20;
    int windows_per_writer = 4;
    std::size_t chunk_bytes = std::size_t{1} << 20;
    // The cores to plan for; 0 for those the process may run on.
    int cores = 0;
  };

  // Starts the checking thread and `writers` writer threads (at least one;
  // none on one core, where the checking thread writes),
  // having taken the address space of every window it may map at once;
  // throws std::system_error when the system gives no thread or not that
  // much address space (under a limit such as `ulimit -v`): the engine then
  // reads instead, as it does an input that cannot be mapped.
  DataPath(DataConsumer& consumer, int writers, Shape shape);
  DataPath(DataConsumer& consumer, int writers) : DataPath(consumer, writers, Shape()) {}
  // Cancels what is still in flight and joins every thread.
  ~DataPath();
  DataPath(const DataPath&) = delete;
  DataPath& operator=(const DataPath&) = delete;

  // Queues a copy of `bytes` bytes of the regular file `in_fd` from
  // `in_offset` to `out_fd` at `out_offset` (pwrite: no file position is
  // used or changed), as cut file `cut_file`; through `writer` instead,
  // when one is given. Returns at once. The descriptors (and the writer)
  // must stay until the copy has been waited for, or the data path
  // cancelled.
  void copy(int cut_file, int in_fd, off_t in_offset, std::int64_t bytes, int out_fd, off_t out_offset,
            PieceWriter* writer = nullptr);

  // Waits until the copy queued as `cut_file` has ended; the latest copy of
  // that number when there are several.
  CopyOutcome wait(int cut_file);
  // wait(), giving up after `timeout`.
  std::optional<CopyOutcome> wait_for(int cut_file, std::chrono::milliseconds timeout);

  // Bytes written so far by all copies, for a progress line.
  std::int64_t written() const { return written_.load(std::memory_order_relaxed); }

  // Stops every thread, abandoning the copies in flight, and returns once
  // all of them have ended; afterwards no thread of the data path uses any
  // descriptor. Copies queued later are not started.
  void cancel();

  // Whether `fd` can be mapped at `at`: not every file system maps (some
  // network and user-space ones do not), and such a file is read instead.
  static bool can_map(int fd, off_t at);

  // The cores the process may run on (sched_getaffinity), at least one.
  static int usable_cores();

  // The writer threads that pay on this machine: one per core the process
  // may run on besides the checking thread's, at most three (more writers
  // gain nothing measurable: the checking thread sets the pace), at least
  // one.
  static int writers_for_this_machine();

 private:
  struct Window {
    const byte* map = nullptr;  // the mapping, from a page boundary
    std::size_t map_len = 0;
    const byte* data = nullptr;  // the first byte of the copy in it
    std::size_t len = 0;         // bytes of the copy in it
    std::int64_t offset = 0;     // offset of `data` within the copy
    std::size_t checked = 0;     // bytes the checking thread has passed
    std::size_t written = 0;     // bytes written
    bool check_done = false;     // the checking thread is done with it
    int guard = -1;              // its slot in the fault guard
    bool reserved = false;       // it took the place of a reserved piece
    int read_error = 0;          // read into a buffer: why it holds less than asked
  };
  struct Job {
    int cut_file;
    int in_fd;
    off_t in_offset;
    std::int64_t bytes;
    int out_fd;
    off_t out_offset;
    PieceWriter* writer;  // null: pwrite
    std::deque<Window> windows;  // mapped and not yet released, in order
    bool produced = false;       // the checking thread is done with the copy
    bool finished = false;       // the writer is done: `outcome` is final
    bool failed = false;
    CopyOutcome outcome;
    std::condition_variable_any more;  // its writer: more is checked
    bool writer_waits = false;         // its writer waits on `more`
  };

  void check_loop(std::stop_token stop);
  // Checks (and on one core writes) the copy; false when stopped.
  bool check_job(Job& job, std::stop_token& stop);
  // Maps the window of `job` that starts `done` bytes into the copy and
  // queues it; null when the copy failed.
  Window* next_window(Job& job, std::int64_t done);
  // Shows the window to the consumer piece by piece, and on one core writes
  // each piece; false when the copy failed or the data path stopped.
  bool check_window(Job& job, Window& w, std::stop_token& stop);
  void write_loop(std::stop_token stop);
  // Writes the window's checked bytes as they come; false when stopped.
  bool write_job(Job& job, std::stop_token& stop);
  // Writes `len` bytes of the copy's data from `from` bytes into window `w`
  // and counts them; a failure fails the copy. Without mu_ held.
  void write_piece(Job& job, const Window& w, std::size_t from, std::size_t len);
  // The bytes from `from` bytes into window `w` to the next multiple of
  // the write boundary (datapath.cpp) in the output, which no write
  // crosses: the page cache then makes the pages of each write in whole
  // large pieces, which costs it less than the ragged pieces of writes
  // that start wherever the data of a cut file happen to fall in the
  // target.
  std::size_t to_boundary(const Job& job, const Window& w, std::size_t from) const;
  // The window at the front of the copy is done with: it goes. With mu_
  // held in `lock`, which it unlocks and locks again.
  void drop_front(Job& job, std::unique_lock<std::mutex>& lock);
  // The copy has ended: its outcome is final. With mu_ held.
  void finish(Job& job);
  void fail(Job& job, CopyOutcome::Status status, int error);  // with mu_ held
  Job* find(int cut_file);                                     // with mu_ held
  // Maps `len` bytes of `fd` from `at` (a page boundary) for a window, in
  // the room of a reserved piece when one is left; MAP_FAILED with errno.
  const byte* map_window(int fd, off_t at, std::size_t len, bool& reserved);
  // Reserves a piece again, at `near` when that room is free.
  void reserve_piece(void* near);
  void release(Window& w);

  DataConsumer& consumer_;
  const Shape shape_;
  int max_windows_ = 1;
  bool writes_itself_ = false;  // one core: the checking thread writes
  bool reads_ = false;          // windows are read into buffers, not mapped
  std::mutex mu_;
  std::condition_variable_any check_cv_;  // the checking thread: a copy queued, a window free
  bool check_waits_ = false;              // it waits for a window
  std::condition_variable_any take_cv_;   // idle writers: a copy queued
  std::condition_variable_any done_cv_;   // wait(): a copy ended
  std::vector<std::unique_ptr<Job>> jobs_;
  std::size_t next_write_ = 0;  // the next job a writer takes
  int mapped_ = 0;              // windows mapped and not yet released
  bool cancelled_ = false;
  std::atomic<std::int64_t> written_{0};
  // The address space of the windows, taken when the data path starts as
  // pieces of PROT_NONE reservation, one per window that may be mapped at
  // once. A window is mapped where a piece was unmapped just before, and a
  // piece is reserved again when the window goes, so that mapping a window
  // needs no more address space than the process had at the start.
  std::mutex pieces_mu_;
  std::vector<void*> pieces_;  // reserved and free, each piece_bytes_ long
  std::size_t piece_bytes_ = 0;
  std::stop_source stop_;
  std::vector<std::jthread> threads_;
};

// The read path's second thread: the engine reads a block into one of a few
// buffers and hands it over; this thread shows it to the consumer and writes
// it, in the order handed over, while the engine reads the next block. The
// engine itself never waits in a read for this thread, so it can stop at
// any time. On one core the two threads would only take turns, handing each
// block over: there every block is shown and written as it is handed over.
// One WriteBehind at a time: the buffers are the program's own.
class WriteBehind {
 public:
  explicit WriteBehind(DataConsumer& consumer);
  // Waits for the blocks handed over to be written (their outcome is lost)
  // and joins the thread.
  ~WriteBehind();
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // Bytes in a buffer.
  static constexpr std::size_t kBlockBytes = std::size_t{1} << 20;

  // A buffer that is free to read into; waits until one is.
  byte* buffer();
  // Hands over the `len` bytes in `buf` (from buffer()): bytes of cut file
  // `cut_file` that start `offset` bytes into its data, to be written to
  // `fd` at its position. A block handed over after a failure is dropped.
  void write(byte* buf, std::size_t len, int cut_file, std::int64_t offset, int fd);
  // Waits until every block handed over is written or dropped. kDone, or
  // the first failure since the last drain (kWriteFailed) and the bytes
  // written before it; `written` counts the bytes written since then.
  CopyOutcome drain();
  // Whether a block handed over since the last drain could not be written.
  bool failed();

 private:
  struct Block {
    byte* buf;
    std::size_t len;
    int cut_file;
    std::int64_t offset;
    int fd;
  };
  void run(std::stop_token stop);
  void process_next();  // writes the first block of the queue

  static constexpr int kBuffers = 4;
  alignas(4096) static byte buffers_[kBuffers][kBlockBytes];

  DataConsumer& consumer_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Block> queue_;
  std::vector<byte*> free_;
  bool busy_ = false;  // the thread holds a block
  bool inline_ = false;  // no thread could be started
  CopyOutcome outcome_{CopyOutcome::Status::kDone, 0, 0};
  std::jthread thread_;
};
