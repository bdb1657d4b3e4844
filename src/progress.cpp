#include "progress.h"

#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "message.h"
#include "stream.h"

namespace {

// Redraw at most this often.
constexpr std::int64_t kRedrawNanoseconds = 200'000'000;

bool enabled = false;
bool showing = false;
const char* label = "";
std::int64_t total_bytes = -1;
std::int64_t started = 0;
std::int64_t last_draw = 0;

std::int64_t now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// A line that cannot be written ends the progress display.
void put(const char* s, int n) {
  if (n > 0 && write_all(STDERR_FILENO, s, static_cast<size_t>(n)) < static_cast<size_t>(n)) enabled = false;
}

// "12.3 MiB" and the like.
int human(char* buf, size_t len, double bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  return std::snprintf(buf, len, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[unit]);
}

}  // namespace

void progress_begin(const char* verb, std::int64_t total) {
  enabled = isatty(STDERR_FILENO) == 1 && (message_mask & MSG_WARNING) != 0;
  if (!enabled) return;
  label = verb;
  total_bytes = total;
  started = now_ns();
  last_draw = 0;
  showing = false;
  message_before_print = progress_erase;
}

int progress_text(char* line, size_t len, const ProgressFigures& f, int columns) {
  if (len == 0) return 0;
  // A line that reaches the last column would wrap on some terminals.
  const size_t room = std::min(len - 1, static_cast<size_t>(std::max(columns - 1, 0)));

  char amount[32], whole[96], cut[64], rate[32], brief[64], total[32], part[32];
  human(amount, sizeof amount, static_cast<double>(f.done));
  human(rate, sizeof rate, f.bytes_per_second);
  auto percent = [](std::int64_t some, std::int64_t all) {
    return all > 0 ? static_cast<int>(std::clamp<std::int64_t>(some * 100 / all, 0, 100)) : 100;
  };

  // The share of the whole run: from its size when known, else from the
  // count of cut files, taking the cut files still to come to be as large
  // as the current one (exact once the last one is reached).
  int share = -1;
  if (f.total >= 0) {
    share = percent(f.done, f.total);
    human(total, sizeof total, static_cast<double>(f.total));
    std::snprintf(whole, sizeof whole, "%s of %s (%d%%)", amount, total, share);
  } else if (f.cutfiles > 0 && f.part_total >= 0) {
    std::int64_t before = f.done - f.part_done;
    share = percent(f.done, before + f.part_total * (f.cutfiles - f.cutfile + 1));
    std::snprintf(whole, sizeof whole, "%s (%d%%)", amount, share);
  } else {
    std::snprintf(whole, sizeof whole, "%s", amount);
  }

  if (f.cutfiles > 0) {
    std::snprintf(cut, sizeof cut, "cut file %02d of %d", f.cutfile, f.cutfiles);
  } else if (f.part_total >= 0) {
    human(part, sizeof part, static_cast<double>(f.part_total));
    std::snprintf(cut, sizeof cut, "cut file %02d (%d%% of %s)", f.cutfile, percent(f.part_done, f.part_total), part);
  } else {
    std::snprintf(cut, sizeof cut, "cut file %02d", f.cutfile);
  }

  if (share >= 0 && f.cutfiles > 0) {
    std::snprintf(brief, sizeof brief, "%d%%, cut file %d of %d", share, f.cutfile, f.cutfiles);
  } else if (share >= 0) {
    std::snprintf(brief, sizeof brief, "%d%%, cut file %d", share, f.cutfile);
  } else {
    std::snprintf(brief, sizeof brief, "%s, cut file %d", amount, f.cutfile);
  }

  // From the richest form to the barest; the first that fits is shown.
  int n = 0;
  for (int form = 0; form < 4; ++form) {
    switch (form) {
      case 0: n = std::snprintf(line, len, "dorva:  %s: %s, %s, %s/s", f.verb, whole, cut, rate); break;
      case 1: n = std::snprintf(line, len, "dorva:  %s: %s, %s", f.verb, whole, cut); break;
      case 2: n = std::snprintf(line, len, "dorva:  %s: %s", f.verb, brief); break;
      default: n = std::snprintf(line, len, "dorva:  %s", brief); break;
    }
    if (n >= 0 && static_cast<size_t>(n) <= room) return n;
  }
  if (n < 0) n = 0;
  size_t shown = std::min(static_cast<size_t>(n), room);
  line[shown] = '\0';
  return static_cast<int>(shown);
}

void progress_update(std::int64_t done, int cutfile, std::int64_t part_done, std::int64_t part_total, int cutfiles) {
  if (!enabled) return;
  std::int64_t now = now_ns();
  if (showing && now - last_draw < kRedrawNanoseconds) return;
  last_draw = now;

  // The width is asked for at every redraw: the window may have changed.
  int columns = 80;
  struct winsize ws;
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) columns = ws.ws_col;

  double seconds = static_cast<double>(now - started) / 1e9;
  ProgressFigures f{label, done, total_bytes, cutfile, cutfiles, part_done, part_total,
                    seconds > 0 ? static_cast<double>(done) / seconds : 0};
  char line[260];
  line[0] = '\r';
  int n = progress_text(line + 1, sizeof line - 4, f, columns);
  if (n <= 0) return;
  std::memcpy(line + 1 + n, "\x1b[K", 3);
  put(line, n + 4);
  showing = true;
}

void progress_erase() {
  if (!showing) return;
  showing = false;
  put("\r\x1b[K", 4);
}

void progress_end() {
  progress_erase();
  enabled = false;
  message_before_print = nullptr;
}
