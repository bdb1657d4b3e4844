// Several file arguments that are the members of one set, as a shell gives
// them for "dorva photos*.dvp": which of them a stitch (or a set tool) is
// to be named by, so that the set is read as if that one was named alone.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "plan.h"

// The plan of the stitch of the set of the cut file `fname` whose members
// store the name `stored` (the driver's stitch_plan).
using StitchPlanOf = RunPlan (*)(std::string_view fname, std::string_view stored);

// When every name of `names` is a cut file or a recovery file of one and
// the same set, the one to name for that set: the first cut file whose
// header parses, else the first recovery file whose header parses. A name
// belongs to the set when it is a regular file standing where the set
// (its plan from `plan_of`) has its member of the number in the name, a
// cut file at a cut-file name and a recovery file at a recovery-file name,
// and, when its header parses, that header stores the set's name; a member
// whose header is damaged belongs too, for the stitch deals with it.
// Nothing when any name does not belong, or when no header parses. Outside
// device and prompted mode only. Reads headers alone; prints nothing.
std::optional<std::string> one_set_member(std::span<char* const> names, StitchPlanOf plan_of);
