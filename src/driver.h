// The driver: the whole program between main and the engines. It parses the
// command line, works out the run's plan from it, chooses between chopping
// and stitching, and owns the exit status. With the option parser, it is
// the only reader of the option settings.
#pragma once

#include <string_view>

#include "plan.h"

// Parses the options, chops or stitches, and returns the process exit
// status.
int dorva_main(int argc, char** argv);

// The cut-file directory the options give: -P when given (even empty),
// else a non-empty -p, else `fallback`.
std::string_view pathof(std::string_view fallback = ".");

// The plan of a chop of the input named `fname` (the file argument as
// typed, or "dorva.fil" for standard input), from the option settings.
// Prints nothing.
RunPlan chop_plan(std::string_view fname);

// The plan of a stitch of the set to which the cut file `fname` belongs,
// whose members store the name `stored`, from the option settings. Its
// members lie in the directory of `fname` unless -P or -p name another;
// their stem and extension keep the case in which `fname` writes them.
// Prints nothing.
RunPlan stitch_plan(std::string_view fname, std::string_view stored);
