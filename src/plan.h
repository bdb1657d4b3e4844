// What one run's files are: the names of the members of its set, where they
// lie, how much data a cut file holds, the name stored in its headers and
// the file a stitch writes. The driver works it out once, from the parsed
// options and the name it was given (chop_plan and stitch_plan, driver.h),
// and hands it to the engines; naming, the header writer, the checks on a
// chop's names and the recovery files are functions of it, and never read
// the option settings themselves.
#pragma once

#include <optional>
#include <string>

#include "header.h"

struct RunPlan {
  // The name the set belongs to: the input of a chop as it was named
  // ("dorva.fil" for standard input), or the cut file named for a stitch.
  // The debug traces show it.
  std::string name;

  // The set's names. Outside device mode cut file N is
  //   cut_dir + "/" + stem + N as two digits + extension.
  std::string stem;         // six characters (naming.h, stem_of)
  bool stem_given = false;  // the stem is the -S text
  // ".dvp" for a chop; for a stitch, as the named cut file writes it
  // (".DVP" for DOCTAR01.DVP), whose stem then also keeps its case.
  std::string extension;
  // -P when given, else a non-empty -p, else "." for a chop and the
  // directory of the named cut file for a stitch (a cut file run as a
  // script is passed with the path the shell found it by).
  std::string cut_dir;
  // Device mode (-d): the one name under which every file of the set is
  // opened, the -d text or, when that is empty, `name`.
  std::optional<std::string> device;
  bool prompted = false;  // prompted mode (-p)

  // Device and prompted mode: a disk is swapped before every file of the
  // set, and no file stays open across a swap.
  bool disk_mode() const { return device.has_value() || prompted; }

  // What a chop writes. A cut file of K x 1024 bytes (-c K) holds at most
  // data_limit = (K - 1) x 1024 data bytes after its header. full_bytes,
  // the data bytes of a full cut file, is that limit, except with -c1: its
  // limit is 0, and each of its cut files holds one 1024-byte read.
  int32 data_limit = 0;
  int32 full_bytes = 0;
  // The name every header of the set stores: a non-empty -t, else the base
  // name of `name`.
  std::string stored_name;
  int recovery_files = 0;  // -r: 1 to 99, 0 for none

  // What a stitch writes: a non-empty -t, else the name its set stores
  // (target_from_header), which whoever made the set chose.
  std::string target;
  bool target_from_header = false;

  // -f: an existing file, or a member of another set at a name the chop
  // writes, is replaced without asking.
  bool force = false;
};
