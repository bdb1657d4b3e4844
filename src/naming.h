// Cut-file names: how a name gives its stem and extension, and the name of
// every member of the set of a run's plan (plan.h); opening a cut file
// (after the disk prompt in device and prompted mode); and the checks of a
// name given on the command line.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "stream.h"

struct RunPlan;

// Largest cut-file number: index and count are two-digit fields.
inline constexpr int kMaxCutFiles = 99;
// A set has at most 99 recovery files (their index and count are two digits).
inline constexpr int kMaxRecoveryFiles = 99;

// base_name(p) (stream.h): the part of `p` after its last "/" (all of `p`
// when it has none); a view into `p`. Reports the result at level 8 when it
// differs.
std::string_view stripname(std::string_view p);

// True for the ASCII letters A to Z and a to z.
bool is_letter(char c);

// The six-character stem of the cut files of the set of `p`: the text
// `given` (-S) when there is one, exactly as it is, cut or padded with "a" to
// six; else the first six letters of p's base name, lower-cased unless
// `keep_case`, padded with "a". Prints nothing.
std::string stem_of(std::string_view p, const char* given, bool keep_case);

// The extension of the cut file `fname` as it is written (".DVP" for
// "DOCTAR01.DVP"); ".dvp" when its name does not end in one.
std::string_view extension_of(std::string_view fname);

// The stem of `plan`, in a static buffer valid until the next call. Reports
// at level 8 how the stem was found: the call with the name the set belongs
// to, then the -S stem or the base name of that name (stripname).
const char* getstem(const RunPlan& plan);

// Name of cut file `count` of the set of `plan` ("%s/%6s%02d%s" of its
// directory, stem, the number and its extension), or in device mode the
// device's name. Prints nothing.
std::string cutfile_name(const RunPlan& plan, int count);

// What dorva_open_file gives back: the stream (not open when the open
// failed; the caller reports that, with `name` and the error number
// `error`), and whether the disk prompt could not be answered (reported) or
// was answered with q, either of which ends the run.
struct CutFileOpen {
  Stream stream;
  bool prompt_failed = false;
  // A stitch's disk prompt was answered with s: the disk of this cut file
  // is lost. Nothing was opened.
  bool lost = false;
  std::string name;          // the name opened, or that would have been
  bool created = false;      // nothing of that name existed before the open
  bool not_regular = false;  // the name holds a FIFO, socket or device (not
                             // in device mode), which is not opened to write;
                             // to read, nor is a directory
  int error = 0;             // why the open failed (errno), when it did
};

// Opens cut file `count` of the set of `plan`, named by cutfile_name(), with
// `mode`. In device and prompted mode it first asks for the next disk and
// waits for Enter (q stops the run; a stitch also takes s, `lost`); there a
// cut file to be written that cannot be created is reported at the prompt
// level and asked for again, on another disk, so that the caller sees no
// such failure. Outside device mode a name to be written that holds
// anything but a regular file or a directory is not opened
// (`not_regular`); a directory fails to open. With "rb" (stitching),
// outside device mode anything but a regular file or a block device at that
// name counts as a file that cannot be opened, so that a FIFO never blocks
// the run. With "wb" a cut file that is there already is written over in
// place ("wb in place"): the caller sets its final length.
CutFileOpen dorva_open_file(const RunPlan& plan, int count, const char* mode);

// 0 when the part of `fn` after its last "/" is a cut-file name (six
// letters, two digits, ".dvp" in any case), or always in device mode
// (`device_mode`); -1 after a level-4 message otherwise.
int dorva_parse_filename(std::string_view fn, bool device_mode);

// Whether the part of `fn` after its last "/" is named like a cut file or
// a recovery file, in any case: six letters, two digits and ".dvp" or
// ".dvr", also with what a browser, a file manager or a downloader adds to
// a copy ("x01 (1).dvp", "x01(1).dvp", "x01-1.dvp", "x01 - Copy.dvp",
// "Copy of x01.dvp", "x01.dvp.1", "x01.dvp.part").
enum class NameForm { kNone, kCutFile, kRecoveryFile };
NameForm member_name_form(std::string_view fn);

// True when `name` exists and is the file `st` describes (device and inode).
bool same_file(const std::string& name, const struct stat& st);
