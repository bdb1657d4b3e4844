// The stitch's side of recovery files: the start of a stitch named by a
// recovery file, and RecoveryStitch, which follows what the stitch finds
// in the cut files of a set and rebuilds those that are missing or damaged
// from the recovery files of the set.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "block_table.h"
#include "header.h"
#include "naming.h"
#include "plan.h"
#include "recovery_code.h"
#include "recovery_format.h"
#include "target_layout.h"

// The start of a stitch named by a recovery file, open on `fd`, whose
// header `header` has a recovery line: checks the whole header, then makes
// `header` the one its set's cut file 1 would have (its count and stored
// name) and, outside device mode (`device_mode` false), `member` the name
// of the cut file beside it with the same number. False after a level-4
// message.
bool stitch_from_recovery_file(int fd, bool device_mode, std::string& member, CutFileHeader& header);

// ---------------------------------------------------------------------------
// The stitch's side: cut files rebuilt from the recovery files of their set.

class RecoveryStitch {
 public:
  // For the stitch of the set of `plan`, whose members carry the stored
  // name `set_name`. `plan` must outlive it.
  RecoveryStitch(const RunPlan& plan, std::string set_name);
  ~RecoveryStitch();
  RecoveryStitch(const RecoveryStitch&) = delete;
  RecoveryStitch& operator=(const RecoveryStitch&) = delete;

  // Whether damage can be left to a rebuild: in normal mode when a file
  // stands at a recovery-file name of the set; in device and prompted mode
  // always, for the recovery files are asked for after the last cut file.
  bool available() const { return available_; }

  // What the stitch found in cut file `index`: read whole and its own CRC
  // check passed; read whole, but its check could not be made (nothing
  // tells where its data's CRC starts, after a cut file that could not be
  // used); or not usable (missing, unreadable, short, a wrong member, a
  // header that does not parse or a failed check). For the first two: it
  // held `bytes` data bytes whose CRC from a start of 0 is `data_crc`, and
  // `h` is its header. Where they went is the target layout's to know.
  enum class Found { kWhole, kUnchecked, kBad };
  void note(int index, Found found, std::int64_t bytes = 0, const CutFileHeader* h = nullptr,
            std::uint16_t data_crc = 0);

  // In device and prompted mode: whether the disk given for cut file
  // `index` holds a recovery file of the set instead, either under the
  // device's name (its header `h`) or, in prompted mode, beside the missing
  // cut file (`h` null). The user gives the recovery disks after the last
  // cut file, so that cut file and any after it are missing: the stitch
  // ends its loop, and the rebuild starts with the disk in the drive. Taken
  // for any cut file of the set the recovery file records, and for the one
  // after its last (whose disk may have been given up as lost).
  bool recovery_disk_instead(int index, const CutFileHeader* h);

  // Outside device and prompted mode, after a loop that ended with cut file
  // `last`, which the cut files' headers say is the last: the name of a
  // recovery file beside the set whose header records more cut files than
  // that and fits every cut file read otherwise, with the count it records
  // in `count`; empty when there is none. Reads headers only.
  std::string records_more_cut_files(int last, int& count) const;

  // Outside device and prompted mode, after the last cut file: takes the
  // block table of the first recovery file beside the set whose header and
  // table are whole and whose set fits the cut files read, and holds the
  // sums that the stitch took of each usable cut file's blocks (`sums`)
  // against it, naming every block that differs ("cut file #3: 1 MiB
  // block at 5242880 damaged"). True when one does. Without such a table
  // nothing is checked, and a rebuild takes whole cut files as before.
  bool check_blocks(const CutFileSums& sums);

  // After the last cut file, when the set is damaged: rebuilds the cut
  // files that are not usable from the recovery files of the set, into the
  // target that `target` lays out: it moves the data read to their places
  // for the set a recovery file records, tells where each cut file's data
  // lie and ends the target; the rebuild writes only the data it rebuilt,
  // where the layout puts them. A recovery file is used only when
  // all it records (the stored name, the count, the size of a full cut
  // file and of the set, the set's final CRC) fits every cut file read;
  // one that does not is named with what disagrees. A regular target gets
  // every cut file's data in its place and its length; for /dev/null the
  // rebuilt data are only checked. The rebuilt data are checked against
  // the running CRCs the surviving headers record and the set's final CRC;
  // when a choice of recovery files fails that check, other choices among
  // the usable ones are tried (a recovery file may be forged or damaged
  // past its own CRCs), and those left out are named. True when the set is
  // whole now, each rebuilt cut file named in a level-2 warning; false
  // after messages (with too much damage, how many recovery files it
  // needs), and at once, without a message, outside device and prompted
  // mode when no cut file read was unusable: the damage then lies in the
  // counts the headers record, which no rebuild mends. With a block table
  // (check_blocks()), the set is rebuilt stripe by stripe instead: every
  // block that is lost or differs from the table, from the good blocks of
  // its stripe, each checked against the table; a stripe with more such
  // blocks than good recovery blocks is named with its cut files and
  // offset, and the set is not whole.
  bool rebuild(TargetLayout& target);
  // After a rebuild that made the set whole: how many cut files it rebuilt,
  // and the data bytes of the set.
  int rebuilt() const { return rebuilt_; }
  std::int64_t set_bytes() const { return set_bytes_; }

 private:
  struct Member {
    Found found = Found::kBad;
    bool noted = false;
    std::int64_t bytes = 0;
    std::int32_t count = 0;
    std::uint16_t crc = 0;
    std::uint16_t data_crc = 0;  // of its data from a start of 0, as read
    std::string name;
  };
  struct Usable {
    int number = 0;
    RecoveryHeader header;
    ShardSource source;
    std::string name;
  };

  class Rebuild;  // one rebuild's search for recovery files that make the set whole

  std::string recovery_name(int number) const;
  // rebuild() with the block table; `regular` and `discard` as Rebuild's.
  // Stripes it could not rebuild are told only when it is the `last` table
  // to try.
  enum class Stripes { kWhole, kLost, kFailed };
  Stripes rebuild_by_stripe(TargetLayout& target, bool regular, bool discard, bool last);
  // Takes the table of candidate `candidate` and judges the sums of the
  // usable cut files by it, naming the damaged blocks with `report`; true
  // when one is.
  bool judge_blocks(std::size_t candidate, bool report);
  // Where rebuild_by_stripe() reads cut file `index` of the table's set,
  // and what is known of its blocks; a lost one has no source.
  StripeCutFile stripe_source(int index, TargetLayout& target, bool regular);
  // The recovery files beside the set whose headers are whole and record
  // the table's set, one of each number, with their names in `names`;
  // what is wrong with the others in `unused`.
  std::vector<std::pair<int, ShardSource>> stripe_recovery_files(std::vector<std::string>& names,
                                                                 std::vector<std::string>& unused);
  // Whether the running CRC through each cut file whose data the rebuild
  // `result` saw whole gives what a header whose check held records, and
  // the set's CRC at the end, where it can be told.
  bool stripe_crcs_agree(const StripeResult& result) const;
  // Names the stripes a rebuild by the stripe could not rebuild, with
  // `files` recovery files.
  void report_lost_stripes(const std::vector<StripeResult::Lost>& lost, int files) const;
  // What in `set` and `name`, recorded by a recovery file, disagrees with
  // the cut files read ("it records 5 cut files, cut file #1 records 7");
  // empty when nothing does. With `count_disputed` the count is left out of
  // the comparison.
  std::string disagreement(const RecoverySet& set, const std::string& name, bool count_disputed = false) const;
  // Whether a whole recovery file `h` found at `name` can join `usable`:
  // it fits the cut files read and is no copy of one there already;
  // reported when not.
  bool take(std::vector<Usable>& usable, const RecoveryHeader& h, const std::string& name) const;
  // The recovery file `name` opened to read; -1 after a warning.
  static int open_recovery_file(const std::string& name);
  // The recovery file `name` with the whole header `header`, whose data
  // `source` holds (its size taken from the header).
  static Usable usable_file(const std::string& name, RecoveryHeader header, ShardSource source);
  // Adds usable recovery files until there are `want` of them or no more:
  // those beside the cut files, or from the disks asked for.
  void gather_beside(std::vector<Usable>& usable, std::size_t want);
  void gather_from_disks(std::vector<Usable>& usable, std::size_t want, const std::string& spill_dir);
  // In device and prompted mode: the name of the recovery file on the disk
  // in the drive, the first not read yet in prompted mode; empty when there
  // is none.
  std::string recovery_file_on_disk();

  const RunPlan& plan_;
  std::string set_name_;
  bool available_ = false;
  bool disk_in_drive_ = false;  // a recovery disk is in the drive already
  bool no_more_disks_ = false;  // the user ended the asking for recovery disks
  int rebuilt_ = 0;
  std::int64_t set_bytes_ = 0;
  Member members_[kMaxCutFiles];
  std::vector<int> open_fds_;
  int next_beside_ = 1;  // the next recovery-file number to look for beside the cut files
  // Recovery data from disks: copies in memory within the budget, the
  // rest in an unnamed temporary file.
  std::vector<std::unique_ptr<std::vector<byte>>> copies_;
  std::size_t kept_in_memory_ = 0;
  int spill_fd_ = -1;
  std::int64_t spilled_ = 0;
  std::vector<bool> tried_ = std::vector<bool>(kMaxRecoveryFiles);  // prompted mode: names read
  // The block table (check_blocks()), the set it is of, and what the sums
  // of the usable cut files told of each of their blocks (by index-1).
  std::vector<std::pair<RecoverySet, BlockTable>> candidates_;  // every table found, in order
  const CutFileSums* sums_ = nullptr;
  std::optional<BlockTable> table_;
  RecoverySet table_set_;
  std::vector<std::vector<BlockState>> known_;
  bool blocks_damaged_ = false;
};
