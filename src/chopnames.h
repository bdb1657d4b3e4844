// The names a chop writes: what is checked on them before the first cut file
// is opened, and the members of the set the chop replaced that it removes
// once it has finished. A chop writes over nothing but its own set (the cut
// files and recovery files that store the same name) unless -f is given,
// and leaves no member of the set it replaced that its new set does not
// write over.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "plan.h"

// The level-4 refusals of cut file `name`: it is the input, or it holds
// anything but a regular file.
void refuse_overwrite(const std::string& name);
void refuse_not_regular(const std::string& name);

// A cut file or recovery file found at a name, as its header tells.
struct SetMember {
  bool recovery = false;  // a recovery file (its header whole), else a cut file
  int index = 0;          // its number in its set
  std::string stored;     // the name its set stores
};

// The member of a set that the file `name` is: a regular file or a block
// device whose header is a valid cut-file header, or a whole recovery-file
// header. Nothing for anything else (no file, a damaged header, data).
// Prints nothing.
std::optional<SetMember> read_set_member(const std::string& name);

// Whether the chop of `plan` may write cut file or recovery file `name`
// now: false after a level-4 message when `name` is the input `input`
// (when given), or holds a member of another set than the one of the plan's
// stored name (allowed with the plan's -f). For the names that can only be looked at
// when their turn comes: in device and prompted mode, after the disk prompt.
bool chop_may_write(const RunPlan& plan, const std::string& name, const struct stat* input);

class ChopNames {
 public:
  // For the chop of `plan` of the input `input` (null when it cannot be
  // told). `plan` must outlive it.
  ChopNames(const RunPlan& plan, const struct stat* input);

  // Before the first cut file is opened, every check the chop can make on
  // its names: those of cut files 1 to `cut_files` (the number a regular
  // input's length asks for; 0 when the length is not known, and only cut
  // file 1 is sure to be written) and of the plan's recovery files. Refuses
  // with a level-4 message and false a cut-file name that is the input; and
  // outside device mode a name that holds anything but a regular file, or
  // outside device and prompted mode (where the disk changes at each
  // prompt) a member of another set. The recovery files' names are also
  // checked by RecoveryChop::begin(). Notes, outside device and prompted
  // mode, the members of the set this chop replaces that stand at the
  // names of all 99 cut files and recovery files.
  bool check(int cut_files);

  // chop_may_write() for this chop's input, for a name that check() has
  // not looked at already.
  bool may_write(const std::string& name) const;

  // After a chop that finished with `cut_files` cut files and
  // `recovery_files` recovery files: removes the members of the set it
  // replaced that check() noted beyond those numbers and that are still
  // there as they were (the same file, still that member), each named at
  // verbose level. A member that cannot be removed is named in a warning.
  void remove_replaced(int cut_files, int recovery_files);

 private:
  struct Noted {
    std::string name;
    bool recovery;
    int number;
    dev_t dev;
    ino_t ino;
  };
  const RunPlan& plan_;
  std::optional<struct stat> input_;
  std::vector<Noted> replaced_;
  std::set<std::string> checked_;  // the cut-file names check() looked at
};
