// The stitch engine: a set of cut files back into the file they were cut
// from, every cut file's size and running CRC checked, the damaged ones
// rebuilt from the set's recovery files where they can be.
#pragma once

#include <cstddef>

#include "header.h"
#include "plan.h"

// Bytes to request next from a cut file that declares `size` data bytes, of
// which `nowsize` are copied: the smaller of the rest and kTransferBytes.
std::size_t toread(int32 size, int32 nowsize);

// Rebuilds the target of the set of `plan`, to which the cut file the plan
// names belongs; `header` is that file's parsed header. Returns 0 when every cut file was
// whole and matched its header, 1 when the loop ran to its end but the
// result failed a check (reported), -1 after an abort (reported).
int dorva_stitch(const RunPlan& plan, const CutFileHeader& header);
