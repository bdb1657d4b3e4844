// The transient progress line of a long chop or stitch, shown on standard
// error only when it is a terminal and the message mask shows warnings.
// Nothing of it stays on the screen: it is erased before every message
// (the disk prompt included) and at the end.
#pragma once

#include <cstddef>
#include <cstdint>

// Starts a progress line for a run that moves `total` data bytes (-1 when
// unknown), labelled `verb` ("chopping", "stitching"). Does nothing unless
// standard error is a terminal and warnings are shown.
void progress_begin(const char* verb, std::int64_t total);

// Records that `done` data bytes have been moved so far, the current one
// being cut file `cutfile` of a set of `cutfiles` (-1 when not known), of
// whose `part_total` declared bytes (-1 when not known) `part_done` are
// moved; redraws at most five times a second. The line is cut to the
// terminal's width, so that it never wraps.
void progress_update(std::int64_t done, int cutfile, std::int64_t part_done = -1,
                     std::int64_t part_total = -1, int cutfiles = -1);

// The progress line for these figures, as wide as fits in `columns` - 1
// characters, into `line` (of `len` bytes): the richest form that fits, or
// the shortest cut to fit. Returns its length.
struct ProgressFigures {
  const char* verb;            // "chopping", "stitching"
  std::int64_t done;           // data bytes moved
  std::int64_t total;          // data bytes of the whole run, -1 when not known
  int cutfile;                 // the current cut file
  int cutfiles;                // cut files in the set, -1 when not known
  std::int64_t part_done;      // bytes of the current cut file moved
  std::int64_t part_total;     // its declared bytes, -1 when not known
  double bytes_per_second;
};
int progress_text(char* line, size_t len, const ProgressFigures& f, int columns);

// Erases the line if it is showing; it comes back at the next update.
void progress_erase();

// Erases the line and ends progress reporting.
void progress_end();
