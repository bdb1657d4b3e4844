// The command line: the option settings, written only by their parser, and
// the usage text. Only the parser and the driver read the settings; the
// driver hands what a run needs to the engines as values.
#pragma once

#include "header.h"

// A text option is null until given, and an option given with nothing behind its
// letter is present and empty. A mode is on as soon as its text is present;
// a text is used as a value only when it is non-empty.

// Cut-file size in units of 1024 bytes, header included (-c).
extern int32 file_size_blocks;
inline constexpr int32 kDefaultBlocks = 1421;
// The largest -c value: K x 1024 must fit the header's signed 32-bit size.
inline constexpr int32 kMaxBlocks = 2097151;

extern const char* target_opt;    // -t: name to record (chop) or to write (stitch)
extern const char* prompt_opt;    // -p: prompted mode; non-empty: cut-file directory
extern const char* device_opt;    // -d: device mode; non-empty: the one cut-file name
extern const char* cutfile_path;  // -P: cut-file directory, never empty
extern const char* file_stem;     // -S: source of the six-letter stem, even when empty
// -r: the number of recovery files a chop adds, 1 to 99; 0 for none.
extern int recovery_files;
// -f: an existing file that a stitch would replace, or cut files of another
// set that a chop would write over, are replaced without asking.
extern bool force_opt;

// --list, --check, --repair: a look at the set of the file argument (and
// its repair) instead of a chop or a stitch. At most one of them.
enum class SetTool { kNone, kList, kCheck, kRepair };
extern SetTool set_tool;
// -c was given (a set tool refuses it).
extern bool size_given;

// A text option (-t, -d, -p, -S) given empty and followed by an argument
// that is no option, as in "-t out.bin": its letter and that argument, for
// the hint that values are written attached when the driver is left with
// too many file arguments. The last such option; letter 0 when none.
struct DetachedValue {
  char letter = 0;
  const char* next = nullptr;
};
extern DetachedValue detached_value;

// Applies every option argument of argv[1..argc-1] from left to right,
// reporting each under the mask in force, and removes it, lowering `argc`;
// the file arguments stay in order at positions 1 onward. "--" ends the
// options: every argument after it is a file argument. Returns 0, or -1
// after reporting "invalid argument ". Does not return for -h.
int dorva_parse_opts(int& argc, char** argv);

// Prints the version and usage text (level 4) and ends the process with 0.
[[noreturn]] void usage();

// Restores every option setting and the message mask to their start values.
void dorva_reset_opts();
