// The signals after which the program cleans up before it ends (SIGINT,
// SIGTERM, SIGHUP, SIGQUIT), and everything that touches them: the files
// they remove, the handlers that hand them on to the action in place before,
// and the one way a worker thread starts, with them blocked, so that they are
// always taken by the thread that runs the engine, never by a worker.
#pragma once

#include <signal.h>

#include <array>
#include <cstddef>
#include <thread>
#include <utility>

// The cleanup signals.
inline constexpr std::array<int, 4> kCleanupSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Blocks the cleanup signals on the calling thread while it lives, then puts
// the thread's mask back as it was. A file registered for removal is
// created, renamed and removed under it, so that a signal never finds the
// file and its entry apart; a thread started under it keeps the signals
// blocked. May be nested.
class CleanupSignalsBlocked {
 public:
  CleanupSignalsBlocked();
  ~CleanupSignalsBlocked();
  CleanupSignalsBlocked(const CleanupSignalsBlocked&) = delete;
  CleanupSignalsBlocked& operator=(const CleanupSignalsBlocked&) = delete;

 private:
  sigset_t old_;
};

// Starts a worker thread (a std::jthread, or a `Thread`) that runs
// f(args...) with the cleanup signals blocked, which it keeps. Throws what
// the thread's constructor throws: std::system_error when the system gives
// no thread, std::bad_alloc when there is no memory for its state. The
// caller's mask is as it was either way.
template <class Thread = std::jthread, class F, class... Args>
Thread start_worker(F&& f, Args&&... args) {
  const CleanupSignalsBlocked blocked;
  return Thread(std::forward<F>(f), std::forward<Args>(args)...);
}

// A handler of ours for the cleanup signals, and the actions that were in
// place before it, to which it hands each signal on: the default action (the
// process ends), or another handler of ours that was installed first (and
// hands it on in its turn). Handlers are installed and put back in the
// reverse order, on the thread that runs the engine.
class SignalHandoff {
 public:
  // Installs `handler` for each cleanup signal that is not ignored (one
  // that is, as under nohup, ends nothing and stays ignored), keeping the
  // action in place before.
  void install(void (*handler)(int));
  // Puts back the actions that install() found.
  void restore();
  // For the handler: puts back the action in place before for `sig` and
  // raises `sig` again, which is delivered under it as soon as the handler
  // returns. Async-signal-safe.
  void hand_on(int sig) const;

 private:
  struct sigaction before_[kCleanupSignals.size()] = {};
  bool caught_[kCleanupSignals.size()] = {};
};

// A file that the cleanup signals remove before they end the process: a name
// in a directory open as a descriptor. While any is registered, each cleanup
// signal that is not ignored is caught by a handler that only unlinks the
// registered files and hands the signal on (SignalHandoff). Only SIGKILL or
// a crash leaves such a file behind. A file is registered once it has been
// created, and let go before it is renamed, removed or kept, each step under
// CleanupSignalsBlocked together with what it registers.
class RemovedOnSignal {
 public:
  RemovedOnSignal() = default;
  // Lets go of a file still registered (it is not removed).
  ~RemovedOnSignal() { release(); }
  RemovedOnSignal(const RemovedOnSignal&) = delete;
  RemovedOnSignal& operator=(const RemovedOnSignal&) = delete;

  // Registers the file `name` (one directory entry) in the directory open
  // on `dir`, which must stay open while it is registered. False with errno
  // when the name is too long for an entry (ENAMETOOLONG) or too many files
  // are registered at once (EMFILE); nothing is registered then.
  bool arm(int dir, const char* name);
  // Lets go of the file, which a signal then leaves as it is. Nothing when
  // none is registered.
  void release();

 private:
  int slot_ = -1;
};
