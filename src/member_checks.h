// What a stitch checks of one member of its set on its own, before and
// after its data are copied: the values the running CRC may have at its
// start, whether its header's count is one a chop writes, what a file that
// belongs elsewhere holds, and whether a file's data lead to the CRC its
// header records. Prints nothing but the messages named below.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "crc.h"
#include "datapath.h"
#include "header.h"
#include "plan.h"

// The values that the CRC of the set's data may have at the start of a cut
// file, as the headers read so far tell: the CRC that the previous header
// records and, when the previous cut file failed its check, also the value
// that its own data gives (its CRC line may be what is damaged). Empty after
// a cut file that could not be used: the next one cannot be judged on its
// own, for nothing tells where its data starts.
struct CrcStarts {
  static constexpr int kMax = 3;
  std::uint16_t value[kMax] = {};
  int n = 0;

  // Adds `v` unless it is there already or kMax values are.
  void add(std::uint16_t v) {
    for (int i = 0; i < n; ++i) {
      if (value[i] == v) return;
    }
    if (n < kMax) value[n++] = v;
  }
};

// The CRCs a stitch takes of the data, on the thread that sees it: the
// running CRC of the set, and the current cut file's own from each value its
// start may have that needs a pass of its own (the first `starts` of `own`,
// those marked in `own_pass`).
struct StitchCrcs final : DataConsumer {
  StitchCrcs() { CRC_Init(crc); }
  void consume(int, std::int64_t, const byte* data, std::size_t len) override {
    const auto n = static_cast<std::ptrdiff_t>(len);
    CRC_ProcessBlock(crc, data, n);
    for (int i = 0; i < starts; ++i) {
      if (own_pass[i]) CRC_ProcessBlock(own[i], data, n);
    }
  }
  std::uint16_t crc;
  std::uint16_t own[CrcStarts::kMax] = {};
  bool own_pass[CrcStarts::kMax] = {};
  int starts = 0;
};

// True when the existing file `st` is the named cut file of `plan`, any cut
// file of its set or a recovery file beside one.
bool is_cut_file_of_set(const struct stat& st, const RunPlan& plan);

// A count that no chop writes: 0, or less than the header's own index.
bool impossible_count(const CutFileHeader& h);
// Warns that the header `h` of the file `name` records such a count.
void report_impossible_count(std::string_view name, const CutFileHeader& h);

// What a cut file that belongs elsewhere holds, for a cut file wanted as
// number `wanted` of the set of `set_name`: "cut file #3, not #2", or "cut
// file #3 of OTHER.DAT, not #2 of BIG.DAT".
std::string what_it_holds(const CutFileHeader& h, int wanted, const std::string& set_name);

// "1 cut file", "5 cut files".
std::string cut_files_text(long n);

// Whether the data after the header of the cut file open on `fd`, as many
// bytes as its header `h` declares, lead from one of `starts` to the CRC
// that the header records. A file of another set with the same stored name
// and number does not, nor one whose data are damaged or short. `seen` gets
// the CRC from the first start (0 without one). Reads with pread, through
// `buf` (kTransferBytes), leaving the descriptor's position; true without
// reading for what cannot be read twice (not a regular file or a block
// device), which is judged as it is copied.
bool data_match_header(int fd, const CutFileHeader& h, const CrcStarts& starts, byte* buf, std::uint16_t& seen);

// Whether the file `name` is cut file `index` of the set of `set_name`
// and its data go on from one of the CRC values in `starts`: a regular
// file with a header of the set that calls it `index` and records a count a
// chop writes, whose data match it (data_match_header, through `buf`).
// Prints nothing; the count it records goes to `count`.
bool continues_set(const std::string& name, int index, const std::string& set_name, const CrcStarts& starts,
                   byte* buf, int32& count);

// In device and prompted mode: tells why the disk in the drive is not taken
// for cut file `index`, and how to go on, before the prompt comes again.
// Shown whatever the mask, as the prompt is. With `again`, giving the same
// disk once more takes it as it is.
void refuse_disk(int index, std::initializer_list<std::string_view> why, bool again = false);

// refuse_disk() for a disk whose file `name` holds no cut-file header
// (`verdict` is not kHeader): says whether it holds none or a damaged one.
void refuse_disk_without_header(int index, const std::string& name, HeaderVerdict verdict);
