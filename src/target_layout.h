// Where a stitch's target holds the data of each cut file of the set. The
// stitch owns the layout: it asks where a cut file's data go before it
// copies them and tells what it wrote there; a rebuild from the recovery
// files asks it to lay the data out for the set a recovery file records,
// asks where each cut file's data lie then, and has it end the target
// where the set ends. Nothing else moves data in the target.
#pragma once

#include <cstdint>
#include <string>

#include "header.h"
#include "naming.h"

class TargetLayout {
 public:
  // The layout of the target open on `fd`, named `target_name` in
  // messages. With `spread` (a target written at offsets, beside recovery
  // files, outside device and prompted mode) every cut file's data go to
  // their place in a set of full cut files as soon as a full cut file's
  // size is known, so that a missing one leaves room for its rebuild;
  // without, one after the other.
  TargetLayout(int fd, std::string target_name, bool spread);

  // Where the data of cut file `index`, whose header is `h`, go: (index-1)
  // x the data bytes of a full cut file, as a usable cut file before it or
  // else `h` itself tells that size; -1 (after the data written last)
  // before that, and without `spread`. Only the cut files' own headers
  // place data: a recovery file may be stale.
  std::int64_t place(int index, const CutFileHeader& h) const;

  // The usable cut file `index`, whose header is `h`: its `bytes` data
  // bytes went to the target from `offset` on.
  void wrote(int index, std::int64_t offset, std::int64_t bytes, const CutFileHeader& h);

  // Where the data of cut file `index` lie in a set whose full cut file
  // holds `full_bytes` data bytes, once arrange() laid them out for it.
  static std::int64_t offset_in_set(int index, std::int64_t full_bytes) {
    return static_cast<std::int64_t>(index - 1) * full_bytes;
  }

  // Moves the data of every usable cut file up to `cut_files` to
  // offset_in_set(). Cut files after a missing or short one may have been
  // written early, or laid out before for another set. False after a
  // level-4 message.
  bool arrange(int cut_files, std::int64_t full_bytes);

  // Ends the target after `set_bytes` bytes. False after a level-4 message.
  bool end_at(std::int64_t set_bytes);

  int fd() const { return fd_; }
  const std::string& target_name() const { return target_name_; }

 private:
  struct Held {
    bool usable = false;
    std::int64_t offset = 0;
    std::int64_t bytes = 0;
  };

  const int fd_;
  const std::string target_name_;
  const bool spread_;
  std::int64_t full_bytes_ = -1;  // the data bytes of a full cut file, once a usable one told
  Held held_[kMaxCutFiles];
};
