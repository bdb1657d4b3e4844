// Fuzz target: stitching a small set of cut files whose headers and data
// come from the input, through the whole program (dorva_main), in a private
// temporary directory. The outcome (exit status, target bytes, the files
// left) is compared with a model written from the cut-file format.
//
// Input: one control byte, then one to three cut files separated by
// kSeparator. Control bits:
//   0-1  which cut file is named on the command line (modulo their number)
//   2    number the cut files 1, 3, 4 instead of 1, 2, 3 (a gap in the set)
//   3    debug output (-V) instead of none (-Q), so that every message is built
//   4    give as target (-t) the name of cut file 1, which must be refused
//   5    compact cut files: each holds its header text up to and including
//        the first 0x1A byte, padded here with newlines and closed with 0x1A
//        at offset 1023 as the chop pads it, then its data (a text of more
//        than 1023 bytes is taken as it stands). Mutations then land on the
//        lines that matter rather than on the padding.
// The target is always given with -t and lies in the temporary directory;
// cut-file names are derived there, so nothing is read or written outside it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "fuzz_workdir.h"
#include "recovery_format.h"

namespace {

constexpr std::string_view kSeparator = "#-cut-#";
constexpr const char* kTarget = "out.bin";

std::string cut_name(int number) {
  char name[16];
  std::snprintf(name, sizeof name, "fuzzaa%02d.dvp", number);
  return name;
}

struct Outcome {
  bool unknown = false;  // a whole recovery file named: not modelled here (fuzz_rebuild is)
  int status = 0;
  std::optional<std::string> target;  // the target's bytes, when it exists
  std::map<int, std::string> files;   // the cut files afterwards
};

// What a run must leave: the set `files` (number to bytes), cut file
// `named` given on the command line, `target` given with -t.
Outcome model(const std::map<int, std::string>& files, int named, const std::string& target) {
  Outcome o;
  o.files = files;
  const std::string& named_bytes = files.at(named);
  const auto header = fuzz::parse_header(named_bytes);
  if (!header) {
    // A file named like a cut file that holds no valid header (one that
    // begins with the magic but does not parse, or any other bytes) looks
    // like a damaged cut file: it is neither stitched nor chopped (status
    // 8), and nothing is written.
    o.status = 8;
    return o;
  }
  // A named file whose line after the name marks a recovery file stitches
  // the set it records when its header is whole, and is refused (status 8)
  // when not.
  auto recovery_line = [](const std::vector<std::string>& h) {
    return fuzz::c_text(h[7]).substr(0, 10) == "recovery: ";
  };
  if (recovery_line(*header)) {
    if (parse_recovery_header(std::string_view(named_bytes).substr(0, fuzz::kHeader))) {
      o.unknown = true;
    } else {
      o.status = 8;
    }
    return o;
  }
  if (target == cut_name(1)) {
    o.status = 8;
    return o;
  }

  std::string out;
  std::uint16_t crc = 0xFFFF;
  bool damaged = false;
  // A count of 0, or one below the header's own index, is written by no
  // chop: it bounds nothing and the set is damaged.
  auto impossible = [](const std::vector<std::string>& h) {
    const std::int32_t n = fuzz::saturated(h[3]);
    return n == 0 || n < fuzz::saturated(h[2]);
  };
  const std::string_view set_name = fuzz::c_text((*header)[6]);
  std::int32_t count = 99;
  // A set that ends before the largest count a header records (99 stands
  // for a count not yet known) is not whole.
  std::int32_t claimed = 0;
  if (impossible(*header)) {
    damaged = true;
  } else {
    count = fuzz::saturated((*header)[3]);
    claimed = count == 99 ? 0 : count;
  }
  int last = 0;
  // The values the running CRC may have at the start of the next cut file:
  // what the previous header records and, when that cut file failed its
  // check, what its data gave from each earlier start (at most three).
  // Empty after a cut file that could not be used.
  std::vector<std::uint16_t> starts = {crc};
  auto add_start = [](std::vector<std::uint16_t>& to, std::uint16_t v) {
    if (std::find(to.begin(), to.end(), v) == to.end() && to.size() < 3) to.push_back(v);
  };
  int last_read = 0;
  std::int32_t last_read_size = 0;
  std::int32_t largest_before_last = 0;
  for (int index = 1; index <= std::min<std::int32_t>(count, 99); ++index) {
    last = index;
    auto it = files.find(index);
    if (it == files.end()) {
      damaged = true;
      starts.clear();
      continue;
    }
    const auto h = fuzz::parse_header(it->second);
    if (!h) {
      o.status = 8;
      o.target = out;
      return o;
    }
    // A cut file of another place or another set, or a recovery file, is
    // not joined.
    if (fuzz::saturated((*h)[2]) != index || fuzz::c_text((*h)[6]) != set_name || recovery_line(*h)) {
      damaged = true;
      starts.clear();
      continue;
    }
    if (impossible(*h)) {
      damaged = true;
    } else {
      count = fuzz::saturated((*h)[3]);
      if (count != 99) claimed = std::max(claimed, count);
    }
    const std::uint16_t hcrc = fuzz::crc_line(std::string(fuzz::c_text((*h)[5])));
    const std::int32_t size = fuzz::saturated((*h)[4]);
    const size_t there = it->second.size() - fuzz::kHeader;
    const std::string data = it->second.substr(fuzz::kHeader, std::min<size_t>(there, static_cast<size_t>(size)));
    crc = fuzz::crc16(data, crc);
    out += data;
    if (size > 0 && data.size() != static_cast<size_t>(size)) damaged = true;
    if (hcrc != crc) damaged = true;
    bool own_ok = hcrc == crc;
    std::vector<std::uint16_t> own;
    for (std::uint16_t start : starts) {
      own.push_back(fuzz::crc16(data, start));
      own_ok = own_ok || own.back() == hcrc;
    }
    std::vector<std::uint16_t> next = {hcrc};
    if (!own_ok) {
      for (std::uint16_t v : own) add_start(next, v);
    }
    starts = next;
    largest_before_last = std::max(largest_before_last, last_read_size);
    last_read = index;
    last_read_size = size;
  }
  // A count that ended the set on one header's word, with no header
  // recording more: the number after it is looked at. A member of the set
  // there, whose data go on from a value the running CRC may have, says
  // that count is damaged. A last cut file smaller than an earlier one ends
  // the set, as a chop fills every cut file but the last.
  if (claimed <= last && last == count && last == last_read && last < 99 && !starts.empty() &&
      last_read_size >= largest_before_last) {
    auto it = files.find(last + 1);
    const auto h = it == files.end() ? std::nullopt : fuzz::parse_header(it->second);
    if (h && fuzz::saturated((*h)[2]) == last + 1 && fuzz::c_text((*h)[6]) == set_name && !recovery_line(*h) &&
        !impossible(*h)) {
      const std::int32_t size = std::max<std::int32_t>(fuzz::saturated((*h)[4]), 0);
      const size_t there = it->second.size() - fuzz::kHeader;
      if (there >= static_cast<size_t>(size)) {
        const std::string data = it->second.substr(fuzz::kHeader, static_cast<size_t>(size));
        const std::uint16_t hcrc = fuzz::crc_line(std::string(fuzz::c_text((*h)[5])));
        for (std::uint16_t start : starts) {
          if (fuzz::crc16(data, start) == hcrc) damaged = true;
        }
      }
    }
  }
  if (claimed > last) damaged = true;
  o.status = damaged ? 9 : 0;
  o.target = out;
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::send_messages_to_null();
  fuzz::WorkDir::make("dorva-fuzz-stitch");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const unsigned control = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::vector<std::string> pieces;
  size_t start = 0;
  while (pieces.size() < 2) {
    size_t at = rest.find(kSeparator, start);
    if (at == std::string_view::npos) break;
    pieces.emplace_back(rest.substr(start, at - start));
    start = at + kSeparator.size();
  }
  pieces.emplace_back(rest.substr(start));

  std::map<int, std::string> files;
  const bool gap = (control & 4) != 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const int number = static_cast<int>(i) + (gap && i > 0 ? 2 : 1);
    files[number] = (control & 32) != 0 ? fuzz::expand_compact(pieces[i]) : pieces[i];
  }
  const int named = std::next(files.begin(), static_cast<long>((control & 3) % files.size()))->first;
  const std::string target = (control & 16) != 0 ? cut_name(1) : std::string(kTarget);

  fuzz::WorkDir::clear();
  for (const auto& [number, bytes] : files) fuzz::write_file(fuzz::WorkDir::at(cut_name(number)), bytes);

  const int status = fuzz::WorkDir::run({(control & 8) != 0 ? "-V" : "-Q", "-t" + target, cut_name(named)});

  const Outcome want = model(files, named, target);
  if (want.unknown) {
    fuzz::WorkDir::clear();
    return 0;
  }
  FUZZ_CHECK(status == want.status);

  std::set<std::string> expected_entries;
  for (const auto& [number, bytes] : want.files) {
    expected_entries.insert(cut_name(number));
    FUZZ_CHECK(fuzz::read_file(fuzz::WorkDir::at(cut_name(number))) == bytes);
  }
  if (want.target) {
    expected_entries.insert(target);
    FUZZ_CHECK(fuzz::read_file(fuzz::WorkDir::at(target)) == *want.target);
  }
  FUZZ_CHECK(fuzz::WorkDir::names() == expected_entries);
  fuzz::WorkDir::clear();
  return 0;
}
