#include "signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

CleanupSignalsBlocked::CleanupSignalsBlocked() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kCleanupSignals) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, &old_);
}

CleanupSignalsBlocked::~CleanupSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

void SignalHandoff::install(void (*handler)(int)) {
  for (size_t i = 0; i < kCleanupSignals.size(); ++i) {
    sigaction(kCleanupSignals[i], nullptr, &before_[i]);
    caught_[i] = before_[i].sa_handler != SIG_IGN;
    if (!caught_[i]) continue;
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sigaction(kCleanupSignals[i], &sa, nullptr);
  }
}

void SignalHandoff::restore() {
  for (size_t i = 0; i < kCleanupSignals.size(); ++i) {
    if (caught_[i]) sigaction(kCleanupSignals[i], &before_[i], nullptr);
    caught_[i] = false;
  }
}

void SignalHandoff::hand_on(int sig) const {
  for (size_t i = 0; i < kCleanupSignals.size(); ++i) {
    if (kCleanupSignals[i] == sig) sigaction(sig, &before_[i], nullptr);
  }
  std::raise(sig);
}

namespace {

// The registry. The handler may use nothing but async-signal-safe calls: each
// file is its directory as a descriptor, its name in a fixed buffer, and a
// flag that says whether it is registered. Entries change only on the thread
// that runs the engine, with the cleanup signals blocked.
// A repair holds a temporary for every cut file and recovery file of a set
// at once: 99 of each, and a few besides.
constexpr int kSlots = 2 * 99 + 4;
constexpr size_t kMaxName = 255;

struct Slot {
  int dir = -1;
  char name[kMaxName + 1] = {};
  bool used = false;                     // held by a RemovedOnSignal
  volatile std::sig_atomic_t live = 0;   // the handler removes it
};
Slot slots[kSlots];
int registered = 0;
SignalHandoff removal_handoff;

// Removes every registered file, then lets the signal do what it did before
// (end the process, as a rule).
extern "C" void remove_files_and_hand_on(int sig) {
  for (Slot& slot : slots) {
    if (slot.live != 0) ::unlinkat(slot.dir, slot.name, 0);
    slot.live = 0;
  }
  removal_handoff.hand_on(sig);
}

}  // namespace

bool RemovedOnSignal::arm(int dir, const char* name) {
  release();
  const size_t len = std::strlen(name);
  if (len > kMaxName) {
    errno = ENAMETOOLONG;
    return false;
  }
  const CleanupSignalsBlocked blocked;
  for (int i = 0; i < kSlots; ++i) {
    Slot& slot = slots[i];
    if (slot.used) continue;
    slot.used = true;
    std::memcpy(slot.name, name, len + 1);
    slot.dir = dir;
    if (registered++ == 0) removal_handoff.install(remove_files_and_hand_on);
    slot.live = 1;
    slot_ = i;
    return true;
  }
  errno = EMFILE;
  return false;
}

void RemovedOnSignal::release() {
  if (slot_ < 0) return;
  const CleanupSignalsBlocked blocked;
  // A signal may have removed it already, and the process ends with that
  // signal as soon as the signals are unblocked.
  slots[slot_].live = 0;
  slots[slot_].used = false;
  slot_ = -1;
  if (--registered == 0) removal_handoff.restore();
}
