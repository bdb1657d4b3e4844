// --check of a set in device and prompted mode, whose cut files and
// recovery files lie on disks that come into the drive one at a time: the
// disk of each cut file asked for in turn as a stitch asks for it, then the
// recovery disks, each file judged as the check of a set in one directory
// judges it. Nothing is written.
#pragma once

#include "header.h"
#include "plan.h"

// Checks the set of `plan` (device or prompted mode), whose cut file 1 has
// the header `first` as far as the named file tells (its stored name). Asks
// for the disk of each cut file in turn: a disk that holds no cut file of
// that number of the set is refused with what it holds and asked for again,
// one whose data do not lead to the CRC its header records is refused once
// and taken as it is when given again, s gives a disk up as lost, and the
// first recovery disk given in place of a cut file ends the cut files. Then
// asks for the recovery disks until every recovery file of the set was given
// or q ends the asking (at once for a set without any). Tells each file
// that is not whole (level 2), then the verdict (level 4). Whether the data
// can be rebuilt is told from the counts, the disks not being in the drive
// together: whole recovery files of the set the cut files hold, at least as
// many as the cut files that are not whole. Returns kCheckWhole,
// kCheckRepairable or kCheckBeyond (settools.h); kSetToolNoSet after q at a
// cut file's prompt or the end of the terminal's input there (reported).
int check_set_on_disks(const RunPlan& plan, const CutFileHeader& first);
