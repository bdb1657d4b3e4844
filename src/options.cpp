// The command line: option settings, their parser and the usage text.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "message.h"
#include "naming.h"
#include "options.h"

int32 file_size_blocks = kDefaultBlocks;
const char* target_opt = nullptr;
const char* prompt_opt = nullptr;
const char* device_opt = nullptr;
const char* cutfile_path = nullptr;
const char* file_stem = nullptr;
int recovery_files = 0;
bool force_opt = false;
SetTool set_tool = SetTool::kNone;
bool size_given = false;

void dorva_reset_opts() {
  file_size_blocks = kDefaultBlocks;
  target_opt = prompt_opt = device_opt = cutfile_path = file_stem = nullptr;
  recovery_files = 0;
  force_opt = false;
  set_tool = SetTool::kNone;
  size_given = false;
  message_mask = 6;
}

namespace {

// Reads a -c value: leading white space, one optional sign, decimal
// digits, then at most one unit letter, K (1024 bytes, the default unit), M
// (1024 K) or G (1024 M) in either case, and nothing else. Returns the size
// in K, saturated just past the accepted range so that it never overflows,
// or 0 when the text is not such a size.
long block_count(const char* s) {
  while (std::isspace(static_cast<unsigned char>(*s))) ++s;
  bool negative = false;
  if (*s == '+' || *s == '-') negative = *s++ == '-';
  if (!std::isdigit(static_cast<unsigned char>(*s))) return 0;
  long value = 0;
  for (; std::isdigit(static_cast<unsigned char>(*s)); ++s) {
    if (value <= kMaxBlocks) value = value * 10 + (*s - '0');
  }
  long unit = 1;
  switch (*s) {
    case '\0': break;
    case 'k': case 'K': ++s; break;
    case 'm': case 'M': unit = 1024; ++s; break;
    case 'g': case 'G': unit = 1024 * 1024; ++s; break;
    default: return 0;
  }
  if (*s != '\0') return 0;
  value = value > kMaxBlocks / unit ? kMaxBlocks + 1 : value * unit;
  return negative ? -value : value;
}

// The report of a text option: its value, or "[on]" when it is empty.
std::string_view shown(const char* value) { return *value != '\0' ? value : "[on]"; }

// The usage text, a line each; -h shows it as one message, --help prints it
// on standard output.
constexpr std::string_view kUsageLines[] = {
    "Version " DORVA_VERSION,
    "Usage: dorva [options] [filename]",
    "Options include:",
    "   -cN\ttarget file size in K (for chopping)",
    "   \tN may end in K (the default), M or G: -c100M",
    "   -rN\tadd N recovery files, 1 to 99 (for chopping)",
    "   -v\tverbose level output",
    "   -V\tdebug level output",
    "   -q\tquiet output (no warnings)",
    "   -Q\tvery quiet output (no messages at all)",
    "   -f\tforce: replace an existing file or another set's cut files",
    "   -t\ttarget file name (for reconstruction)",
    "   \toriginal filename is used otherwise, if available",
    "   \tin chop mode, this is stored in the header as",
    "   \tthe \"original\" filename.",
    "   -d\tDevice mode (see below)",
    "   -p\tPrompted mode (see below)",
    "   -S\tFile stem (overrides default)",
    "   -P\tPath (for cutfiles, overrides current directory default)",
    "   -h\tHelp/Version identifies the program and exits",
    "   --list\tlist the set of the cut file or recovery file named",
    "   \tfrom its headers, on standard output",
    "   --check\tcheck every file of the set named, writing nothing:",
    "   \tstatus 0 whole, 5 repairable, 9 beyond its recovery files",
    "   --repair\trebuild in place every file of the set named that",
    "   \tis not whole; -f replaces another set's files there",
    "   --help\tthis text, on standard output",
    "   --version\tthe version, on standard output",
};

// Writes `text` to standard output and ends the process: status 0, or 1
// after an error message when the text could not be written.
[[noreturn]] void print_and_exit(const std::string& text) {
  errno = 0;
  bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  written = std::fflush(stdout) == 0 && written;
  if (!written) {
    message(MSG_ERROR, {"can't write to standard output."});
    message_reason(MSG_ERROR, "standard output", errno != 0 ? errno : EIO);
    std::exit(1);
  }
  std::exit(0);
}

}  // namespace

[[noreturn]] void usage() {
  message_lines(MSG_ERROR, kUsageLines);
  std::exit(0);
}

int dorva_parse_opts(int& argc, char** argv) {
  int i = 1;
  while (i < argc) {
    const char* arg = argv[i];
    if (arg[0] != '-' || arg[1] == '\0') {  // a file argument, or "-" for standard input
      ++i;
      continue;
    }
    if (std::strcmp(arg, "--help") == 0) {
      std::string text;
      for (std::string_view l : kUsageLines) (text += l) += '\n';
      print_and_exit(text);
    }
    if (std::strcmp(arg, "--version") == 0) print_and_exit("dorva " DORVA_VERSION "\n");
    const char* value = arg + 2;
    if (arg[1] == '-') {
      const SetTool tool = std::strcmp(arg, "--list") == 0    ? SetTool::kList
                           : std::strcmp(arg, "--check") == 0  ? SetTool::kCheck
                           : std::strcmp(arg, "--repair") == 0 ? SetTool::kRepair
                                                               : SetTool::kNone;
      if (tool == SetTool::kNone || (set_tool != SetTool::kNone && set_tool != tool)) {
        message(MSG_ERROR, {"invalid argument ", arg});
        return -1;
      }
      set_tool = tool;
      message(MSG_VERBOSE, {arg + 2, " mode selected."});
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      continue;
    }
    switch (arg[1]) {
      case 'c': {
        long blocks = block_count(value);
        if (blocks < 1 || blocks > kMaxBlocks) {
          message(MSG_ERROR, {"invalid argument ", arg});
          return -1;
        }
        file_size_blocks = static_cast<int32>(blocks);
        size_given = true;
        message(MSG_VERBOSE, {"block size set to ", dorva_itos(file_size_blocks), "K"});
        break;
      }
      case 'r': {
        // One or two digits, 1 to 99, and nothing else.
        const bool digits = std::isdigit(static_cast<unsigned char>(value[0])) &&
                            (value[1] == '\0' || (std::isdigit(static_cast<unsigned char>(value[1])) && value[2] == '\0'));
        const int files = digits ? std::atoi(value) : 0;
        if (files < 1 || files > kMaxRecoveryFiles) {
          message(MSG_ERROR, {"invalid argument ", arg});
          return -1;
        }
        recovery_files = files;
        message(MSG_VERBOSE, {"recovery files set to ", dorva_itos(files)});
        break;
      }
      case 'v':
        message_mask = 7;
        break;
      case 'V':
        message_mask = 15;
        message(MSG_VERBOSE, {"very verbose mode selected."});
        break;
      case 'q':
        message_mask = 4;
        break;
      case 'Q':
        message_mask = 0;
        break;
      case 'f':
        if (*value != '\0') {
          message(MSG_ERROR, {"invalid argument ", arg});
          return -1;
        }
        force_opt = true;
        message(MSG_VERBOSE, {"force option set."});
        break;
      case 't':
        target_opt = value;
        message(MSG_VERBOSE, {"target option set to ", shown(value)});
        break;
      case 'd':
        device_opt = value;
        message(MSG_VERBOSE, {"device option set to ", shown(value)});
        break;
      case 'p':
        prompt_opt = value;
        message(MSG_VERBOSE, {"prompt option set to ", shown(value)});
        break;
      case 'S':
        file_stem = value;
        message(MSG_VERBOSE, {"file stem set to ", value});
        break;
      case 'P':
        // An empty -P would put the cut files in the root directory; it is
        // most likely "-P dir" with a blank that does not belong.
        if (*value == '\0') {
          message(MSG_ERROR, {"invalid argument ", arg, "",
                              "the directory is written attached to the option: -Pdir, not -P dir."});
          return -1;
        }
        cutfile_path = value;
        message(MSG_VERBOSE, {"cutfile path set to ", value});
        break;
      case 'h':
        usage();
      default:
        message(MSG_ERROR, {"invalid argument ", arg});
        return -1;
    }
    for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
    --argc;
  }
  return 0;
}
