// Fuzz target: a set with recovery files, chopped from the input's data by
// the whole program (dorva_main, -c2 and -rN), then harmed as the input
// says, then stitched by the whole program, in a private temporary
// directory. What must hold whatever the harm:
//   - a stitch that ends with status 0 gave back the data byte for byte;
//   - with more cut files damaged than the set has recovery files, it does
//     not end with status 0;
//   - with only the data of cut files harmed (deleted, cut short, a byte
//     changed), when the untouched recovery files suffice for them and the
//     cut file after each, it ends with status 0;
//   - the stitch changes no file of the set and creates only its target.
//
// Input: a control byte (bits 0-1: N = 1 + bits mod 3 recovery files; bit
// 2: name a recovery file rather than a cut file; bit 3: debug output
// instead of none, so that every message is built), then harms of three
// bytes each (which file, what, where) up to the separator "#-cut-#", then
// the data.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "fuzz_workdir.h"

namespace {

constexpr std::string_view kSeparator = "#-cut-#";
constexpr size_t kFull = 1024;  // the data bytes of a full cut file with -c2

std::string file_name(int number, bool recovery) {
  char name[16];
  std::snprintf(name, sizeof name, "inbina%02d.dv%c", number, recovery ? 'r' : 'p');
  return name;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::send_messages_to_null();
  fuzz::WorkDir::make("dorva-fuzz-rebuild");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, size_t size) {
  if (size == 0) return 0;
  const unsigned control = bytes[0];
  const std::string_view rest(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  const size_t cut = rest.find(kSeparator);
  const std::string_view harms = cut == std::string_view::npos ? std::string_view() : rest.substr(0, cut);
  std::string data(cut == std::string_view::npos ? rest : rest.substr(cut + kSeparator.size()));
  // Data that begin like a cut file would be taken for one.
  if (data.substr(0, 2) == "#!") data[0] = 'x';
  const int files = 1 + static_cast<int>((control & 3) % 3);
  const std::string verbosity = (control & 8) != 0 ? "-V" : "-Q";

  // The set.
  fuzz::WorkDir::clear();
  fuzz::write_file(fuzz::WorkDir::at("in.bin"), data);
  FUZZ_CHECK(fuzz::WorkDir::run({verbosity, "-c2", "-r" + std::to_string(files), "in.bin"}) == 0);
  ::unlink(fuzz::WorkDir::at("in.bin").c_str());
  const int count = static_cast<int>(data.size() / kFull) + 1;
  std::map<std::string, std::string> set = fuzz::WorkDir::contents();
  FUZZ_CHECK(set.size() == static_cast<size_t>(count + files));

  // The harms.
  std::set<int> harmed_cut_files;
  std::set<int> surely_damaged;  // harmed so that no stitch may take them for whole
  std::set<int> harmed_recovery_files;
  bool only_data = true;
  for (size_t at = 0; at + 3 <= harms.size(); at += 3) {
    const unsigned which = static_cast<unsigned char>(harms[at]);
    const unsigned what = static_cast<unsigned char>(harms[at + 1]) % 5;
    const unsigned where = static_cast<unsigned char>(harms[at + 2]);
    const bool recovery = (which & 0x80) != 0;
    const int number = 1 + static_cast<int>((which & 0x7F) % static_cast<unsigned>(recovery ? files : count));
    const std::string name = file_name(number, recovery);
    auto it = set.find(name);
    if (it == set.end()) continue;  // deleted already
    // One harm to a cut file's data at most, or a deletion: two changed
    // bytes can escape a CRC-16, as they can in any set.
    if (!recovery && what != 0 && harmed_cut_files.count(number) != 0) continue;
    std::string& file = it->second;
    const size_t data_bytes = file.size() > fuzz::kHeader ? file.size() - fuzz::kHeader : 0;
    switch (what) {
      case 0:  // deleted
        set.erase(it);
        break;
      case 1:  // a data byte changed
        if (data_bytes == 0) continue;
        file[fuzz::kHeader + where * 7 % data_bytes] ^= static_cast<char>(1 + (where & 0x7F));
        break;
      case 2:  // cut short inside the data
        if (data_bytes == 0) continue;
        file.resize(fuzz::kHeader + where % data_bytes);
        break;
      case 3:  // a header byte among the lines changed
        file[where % 160] ^= static_cast<char>(1 + (where & 0x3F));
        if (!recovery) only_data = false;
        break;
      case 4:  // cut inside the header
        file.resize(where % fuzz::kHeader);
        if (!recovery) only_data = false;
        break;
    }
    (recovery ? harmed_recovery_files : harmed_cut_files).insert(number);
    // A changed header byte may fall in the padding, which no reader looks at.
    if (!recovery && what != 3) surely_damaged.insert(number);
  }
  fuzz::WorkDir::clear();
  for (const auto& [name, file] : set) fuzz::write_file(fuzz::WorkDir::at(name), file);

  // The stitch, named by an unharmed member.
  std::string named;
  for (int n = 1; n <= count && named.empty() && (control & 4) == 0; ++n) {
    if (harmed_cut_files.count(n) == 0) named = file_name(n, false);
  }
  for (int n = 1; n <= files && named.empty(); ++n) {
    if (harmed_recovery_files.count(n) == 0) named = file_name(n, true);
  }
  if (named.empty()) return 0;
  const int status = fuzz::WorkDir::run({verbosity, "-tout.bin", named});

  const std::optional<std::string> out = fuzz::read_file(fuzz::WorkDir::at("out.bin"));
  if (status == 0) FUZZ_CHECK(out && *out == data);
  const size_t usable = static_cast<size_t>(files) - harmed_recovery_files.size();
  if (surely_damaged.size() > static_cast<size_t>(files)) FUZZ_CHECK(status != 0);
  // A changed byte right after a cut file that cannot be used escapes that
  // cut file's own check; the rebuild then takes the cut file after each
  // unusable one as lost as well, when the recovery files suffice.
  std::set<int> at_worst = harmed_cut_files;
  for (int n : harmed_cut_files) {
    if (n < count) at_worst.insert(n + 1);
  }
  if (only_data && at_worst.size() <= usable) FUZZ_CHECK(status == 0);
  std::map<std::string, std::string> after = fuzz::WorkDir::contents();
  after.erase("out.bin");
  FUZZ_CHECK(after == set);
  fuzz::WorkDir::clear();
  return 0;
}
