// The transient progress line of a long chop or stitch, shown on standard
// error only when it is a terminal and the message mask shows warnings.
// Nothing of it stays on the screen: it is erased before every message
// (the disk prompt included) and at the end.
#pragma once

#include <cstdint>

// Starts a progress line for a run that moves `total` data bytes (-1 when
// unknown), labelled `verb` ("chopping", "stitching"). Does nothing unless
// standard error is a terminal and warnings are shown.
void progress_begin(const char* verb, std::int64_t total);

// Records that `done` data bytes have been moved so far, the current one
// being cut file `cutfile`, of whose `part_total` declared bytes (-1 when
// not known) `part_done` are moved; redraws at most five times a second.
void progress_update(std::int64_t done, int cutfile, std::int64_t part_done = -1,
                     std::int64_t part_total = -1);

// Erases the line if it is showing; it comes back at the next update.
void progress_erase();

// Erases the line and ends progress reporting.
void progress_end();
