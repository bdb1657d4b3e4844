#include "progress.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "message.h"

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

void put(const char* s, int n) {
  if (n > 0 && ::write(STDERR_FILENO, s, static_cast<size_t>(n)) < 0) enabled = false;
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

void progress_update(std::int64_t done, int cutfile, std::int64_t part_done, std::int64_t part_total) {
  if (!enabled) return;
  std::int64_t now = now_ns();
  if (showing && now - last_draw < kRedrawNanoseconds) return;
  last_draw = now;

  char line[256];
  char amount[32], whole[32], rate[32];
  human(amount, sizeof amount, static_cast<double>(done));
  double seconds = static_cast<double>(now - started) / 1e9;
  human(rate, sizeof rate, seconds > 0 ? static_cast<double>(done) / seconds : 0);
  auto percent = [](std::int64_t part, std::int64_t all) {
    return all > 0 ? static_cast<int>(part * 100 / all) : 100;
  };
  int n;
  if (total_bytes >= 0) {
    human(whole, sizeof whole, static_cast<double>(total_bytes));
    n = std::snprintf(line, sizeof line, "\rdorva:  %s: %s of %s (%d%%), cut file %02d, %s/s\x1b[K", label,
                      amount, whole, percent(done, total_bytes), cutfile, rate);
  } else if (part_total >= 0) {
    human(whole, sizeof whole, static_cast<double>(part_total));
    n = std::snprintf(line, sizeof line, "\rdorva:  %s: %s, cut file %02d (%d%% of %s), %s/s\x1b[K", label,
                      amount, cutfile, percent(part_done, part_total), whole, rate);
  } else {
    n = std::snprintf(line, sizeof line, "\rdorva:  %s: %s, cut file %02d, %s/s\x1b[K", label, amount, cutfile,
                      rate);
  }
  put(line, n < static_cast<int>(sizeof line) ? n : static_cast<int>(sizeof line) - 1);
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
