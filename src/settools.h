// The set tools: a look at a set of cut files and recovery files as it lies
// on disk, without stitching it. --list tells what the headers of the set
// record, reading nothing but headers; --check reads the whole set and
// tells whether every file of it is whole, writing nothing at all;
// --repair puts back in place every file of it that is not whole.
//
// A set is found from any one of its members (a cut file or a recovery
// file) named on the command line: the name its headers store, and the
// number of cut files and recovery files most of its headers agree on. No
// single header is trusted for the others: a file at a name of the set is
// of the set only when its header stores the set's name and calls it by
// that number, and a recovery file only when its whole header passes its
// own check and records the set the cut files describe.
#pragma once

#include <string>

#include "plan.h"

// The statuses of a check, also the process exit statuses.
inline constexpr int kCheckWhole = 0;       // every cut file and recovery file is whole
inline constexpr int kCheckRepairable = 5;  // the data are whole or can be rebuilt whole, but not every file is
inline constexpr int kCheckBeyond = 9;      // the data cannot be rebuilt whole

// The status when the named file is no member of a set (reported).
inline constexpr int kSetToolNoSet = 8;

// --list of the set to which the file `name` belongs: the set's stored
// name, its size, the number of its cut files, the data bytes of a full cut
// file and the number of recovery files on standard output, then a line per
// cut file and recovery file with its number, name, recorded size and CRC
// and whether it is present, missing, has a header that does not parse or
// belongs to another set. Reads headers only. `plan_of` makes the plan of
// a stitch of the cut file it is given whose members store `stored`
// (stitch_plan, driver.h). The exit status: 0 once the headers were read,
// kSetToolNoSet when `name` is no member of a set, 1 when standard output
// cannot be written.
int list_set(const char* name, RunPlan (*plan_of)(std::string_view member, std::string_view stored));

// --check of the set to which the file `name` belongs: reads every cut file
// and recovery file of it and writes nothing. Tells each file that is not
// whole (a warning, level 2), then the verdict (level 4, so that -q keeps
// it). In device and prompted mode (`disks`; `device` for device mode,
// where `name` may be a block device, as the plans `plan_of` makes then
// are) the set is read from the disks given at the prompt
// (check_set_on_disks, disk_check.h). The exit status: kCheckWhole, kCheckRepairable or kCheckBeyond;
// kSetToolNoSet when `name` is no member of a set or the check was stopped
// at a disk prompt.
int check_set(const char* name, RunPlan (*plan_of)(std::string_view member, std::string_view stored), bool disks,
              bool device);

// Tells the verdict of a check at level 4, so that -q keeps it, of the set
// of `stored` with `cut_files` and `recovery_files`, `not_whole` of whose
// files are not whole; `data_whole` when its data are whole or can be
// rebuilt whole, and then `hint` (what would restore the set) on a line of
// its own. Returns the status: kCheckWhole, kCheckRepairable or kCheckBeyond.
int tell_check_verdict(const std::string& stored, int cut_files, int recovery_files, int not_whole,
                       bool data_whole, const std::string& hint);

// --repair of the set to which the file `name` belongs: checks it as
// check_set does; then, when its data are whole or can be rebuilt whole,
// rebuilds every cut file and recovery file that is not whole, each into a
// temporary beside it that is checked before it is renamed into place, so
// that the set's files are again what the chop wrote; then checks the set
// again. A member of another set at a name to write is not replaced
// without `force`, nor is anything but a regular file; the run then writes
// nothing. The exit status: kCheckWhole when the set is whole afterwards
// (also when it was already); kCheckBeyond when it cannot be made whole,
// with nothing written or removed; kSetToolNoSet when something was in
// the way, a file could not be written (nothing put in place) or `name` is
// no member of a set.
int repair_set(const char* name, RunPlan (*plan_of)(std::string_view member, std::string_view stored),
               bool force);
