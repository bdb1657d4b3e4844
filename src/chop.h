// The chop engine: one input stream into a numbered set of cut files, and
// the recovery files of the set when they are asked for.
#pragma once

#include "plan.h"
#include "stream.h"

// Splits `fp`, read once from its current position to its end, into the
// cut files of the set of `plan`, and its recovery files when the plan has
// them. Returns 0 when the set is complete, -1 after a level-4 message.
// Refuses, before opening a cut file, to go beyond 99 cut files and to
// write over the input, anything but a regular file or (without -f) a
// member of another set (chopnames.h). Once the set is complete, removes
// what is left of the set it replaced. Outside device and prompted mode it
// refuses a set that another chop holds locked, and holds the lock itself
// until it returns. A regular input that changes while it is read fails the
// chop, which leaves the set incomplete.
int dorva_chop(Stream& fp, const RunPlan& plan);
