// Fuzz target: the option parser on arbitrary argument vectors (the input
// split at zero bytes), then the cut-file naming that the parsed options
// steer. Arguments beginning with "-h", and --help and --version, are left
// out: they end the process (also after "--", where they would be files).
// The parser's results are compared with a model of the option table.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "driver.h"
#include "fuzz_support.h"
#include "message.h"
#include "naming.h"
#include "options.h"

namespace {

// The most arguments taken from one input.
constexpr size_t kMaxArgs = 64;

// What the parser should leave behind.
struct Expected {
  int result = 0;
  int32 blocks = kDefaultBlocks;
  int mask = 6;
  const char* target = nullptr;
  const char* prompt = nullptr;
  const char* device = nullptr;
  const char* path = nullptr;
  const char* stem = nullptr;
  int recovery = 0;
  SetTool tool = SetTool::kNone;
  std::vector<char*> files;
};

// A -c value: blanks, one sign, digits, at most one unit letter (K, M, G in
// either case) and nothing more; the size in K, or -1 when it is not such a
// text or out of range.
long block_value(const char* s) {
  while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
  bool negative = false;
  if (*s == '+' || *s == '-') negative = *s++ == '-';
  if (*s < '0' || *s > '9') return -1;
  long v = 0;
  bool too_large = false;
  for (; *s >= '0' && *s <= '9'; ++s) {
    if (!too_large) v = v * 10 + (*s - '0');
    if (v > kMaxBlocks) too_large = true;
  }
  long unit = 1;
  if (*s != '\0') {
    const std::string_view units = "kKmMgG";
    const size_t at = units.find(*s);
    if (at == std::string_view::npos || s[1] != '\0') return -1;
    unit = at < 2 ? 1 : at < 4 ? 1024 : 1024 * 1024;
  }
  if (too_large || negative || v < 1 || v > kMaxBlocks / unit) return -1;
  return v * unit;
}

Expected model(const std::vector<char*>& args) {
  Expected e;
  for (size_t i = 0; i < args.size(); ++i) {
    char* arg = args[i];
    if (arg[0] != '-' || arg[1] == '\0') {
      e.files.push_back(arg);
      continue;
    }
    // "--" ends the options: the rest are file arguments.
    if (std::string_view(arg) == "--") {
      e.files.insert(e.files.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      return e;
    }
    const char* value = arg + 2;
    if (arg[1] == '-') {
      // --list, --check and --repair, one of them however often; any other
      // long argument is invalid.
      const std::string_view name(arg);
      const SetTool tool = name == "--list"     ? SetTool::kList
                           : name == "--check"  ? SetTool::kCheck
                           : name == "--repair" ? SetTool::kRepair
                                                : SetTool::kNone;
      if (tool == SetTool::kNone || (e.tool != SetTool::kNone && e.tool != tool)) {
        e.result = -1;
        return e;
      }
      e.tool = tool;
      continue;
    }
    switch (arg[1]) {
      case 'c': {
        long v = block_value(value);
        if (v < 0) {
          e.result = -1;
          return e;
        }
        e.blocks = static_cast<int32>(v);
        break;
      }
      case 'r': {
        // One or two digits, 1 to 99.
        const std::string_view digits(value);
        const bool ok = (digits.size() == 1 || digits.size() == 2) &&
                        digits.find_first_not_of("0123456789") == std::string_view::npos;
        const int n = ok ? std::stoi(std::string(digits)) : 0;
        if (n < 1 || n > 99) {
          e.result = -1;
          return e;
        }
        e.recovery = n;
        break;
      }
      case 'v': e.mask = 7; break;
      case 'V': e.mask = 15; break;
      case 'q': e.mask = 4; break;
      case 'Q': e.mask = 0; break;
      case 't': e.target = value; break;
      case 'p': e.prompt = value; break;
      case 'd': e.device = value; break;
      case 'P':
        // An empty -P is refused: the directory is written attached.
        if (*value == '\0') {
          e.result = -1;
          return e;
        }
        e.path = value;
        break;
      case 'f':
        if (*value != '\0') {
          e.result = -1;
          return e;
        }
        break;
      case 'S': e.stem = value; break;
      default:
        e.result = -1;
        return e;
    }
  }
  return e;
}

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

// The stem and the name of cut file `n` of `fname`, as the options make them.
void check_naming(const char* fname) {
  const RunPlan plan = chop_plan(fname);
  const std::string stem = getstem(plan);
  FUZZ_CHECK(stem.size() == 6);
  if (file_stem == nullptr) {
    for (char c : stem) FUZZ_CHECK(is_lower(c));
  } else {
    const size_t given = std::strlen(file_stem);
    for (size_t i = 0; i < stem.size(); ++i) FUZZ_CHECK(stem[i] == (i < given ? file_stem[i] : 'a'));
  }
  for (int n : {1, 9, 10, 99}) {
    const std::string name = cutfile_name(plan, n);
    if (device_opt != nullptr) {
      FUZZ_CHECK(name == (*device_opt != '\0' ? std::string(device_opt) : std::string(fname)));
      continue;
    }
    char number[8];
    std::snprintf(number, sizeof number, "%02d", n);
    FUZZ_CHECK(name == std::string(pathof(".")) + "/" + stem + number + ".dvp");
  }
  // The base name is what follows the last "/", the only separator.
  const std::string_view base = stripname(fname);
  const std::string_view whole(fname);
  const size_t last_slash = whole.rfind('/');
  FUZZ_CHECK(base == (last_slash == std::string_view::npos ? whole : whole.substr(last_slash + 1)));

  // The name check judges the part after the last "/".
  std::string_view after = fname;
  if (size_t slash = after.rfind('/'); slash != std::string_view::npos) after.remove_prefix(slash + 1);
  bool good = after.size() == 12;
  for (size_t i = 0; good && i < 12; ++i) {
    const unsigned char c = static_cast<unsigned char>(after[i]);
    if (i < 6) good = std::isalpha(c) != 0;
    else if (i < 8) good = std::isdigit(c) != 0;
    // ".dvp" for a cut file, ".dvr" for a recovery file.
    else good = std::tolower(c) == ".dvp"[i - 8] || (i == 11 && std::tolower(c) == 'r');
  }
  FUZZ_CHECK(dorva_parse_filename(fname, device_opt != nullptr) == (device_opt != nullptr || good ? 0 : -1));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::send_messages_to_null();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::vector<std::string> store{"dorva"};
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  while (start <= bytes.size() && store.size() <= kMaxArgs) {
    size_t end = bytes.find('\0', start);
    if (end == std::string::npos) end = bytes.size();
    std::string arg = bytes.substr(start, end - start);
    if (arg.rfind("-h", 0) != 0 && arg != "--help" && arg != "--version") store.push_back(std::move(arg));
    start = end + 1;
  }

  std::vector<char*> argv;
  for (std::string& s : store) argv.push_back(s.data());
  argv.push_back(nullptr);
  const std::vector<char*> args(argv.begin() + 1, argv.end() - 1);
  const Expected e = model(args);

  dorva_reset_opts();
  int argc = static_cast<int>(store.size());
  const int result = dorva_parse_opts(argc, argv.data());
  FUZZ_CHECK(result == e.result);
  if (result != 0) return 0;

  FUZZ_CHECK(argc == static_cast<int>(e.files.size()) + 1);
  for (size_t i = 0; i < e.files.size(); ++i) FUZZ_CHECK(argv[i + 1] == e.files[i]);
  FUZZ_CHECK(file_size_blocks == e.blocks);
  FUZZ_CHECK(set_tool == e.tool);
  FUZZ_CHECK((message_mask & 15) == e.mask);
  FUZZ_CHECK(target_opt == e.target && prompt_opt == e.prompt && device_opt == e.device);
  FUZZ_CHECK(cutfile_path == e.path && file_stem == e.stem);
  FUZZ_CHECK(recovery_files == e.recovery);

  check_naming("dorva.fil");
  for (const char* f : e.files) check_naming(f);
  return 0;
}
