// The command line: option settings, their parser and the usage text.
#include <sys/stat.h>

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
DetachedValue detached_value;

void dorva_reset_opts() {
  file_size_blocks = kDefaultBlocks;
  target_opt = prompt_opt = device_opt = cutfile_path = file_stem = nullptr;
  recovery_files = 0;
  force_opt = false;
  set_tool = SetTool::kNone;
  size_given = false;
  detached_value = DetachedValue();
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

// Whether `s` is a -c value in range.
bool is_size(const char* s) {
  const long blocks = block_count(s);
  return blocks >= 1 && blocks <= kMaxBlocks;
}

// A -r value: one or two digits, 1 to 99, and nothing else; 0 otherwise.
int recovery_count(const char* s) {
  const bool digits = std::isdigit(static_cast<unsigned char>(s[0])) &&
                      (s[1] == '\0' || (std::isdigit(static_cast<unsigned char>(s[1])) && s[2] == '\0'));
  const int n = digits ? std::atoi(s) : 0;
  return n <= kMaxRecoveryFiles ? n : 0;
}

// The line after "invalid argument -X" for an option given without the
// value it needs, most likely written apart from it ("-c 100M"): the value
// `next` that followed it, or the `example`, written attached.
std::string attached_hint(char letter, const char* what, const char* example, const char* next) {
  const std::string v = next != nullptr ? next : example;
  const std::string option = std::string("-") + letter;
  return std::string("the ") + what + " is written attached to the option: " + option + v + ", not " + option +
         " " + v + ".";
}

// Reports the invalid argument `arg` with the line `why` after it.
void refuse(const char* arg, std::string_view why) { message(MSG_ERROR, {"invalid argument ", arg, "", why}); }

// A text option given empty at argv[i] and followed by an argument that
// is no option may have been meant to take it as its value: noted for the
// driver, which says so if it is left with too many file arguments. An
// empty -p (prompted mode in the current directory) and -d (device mode
// under the input's name) are common: for them the next argument must be
// what their value names, a directory for -p and a device for -d.
void note_detached(int argc, char** argv, int i) {
  const char* arg = argv[i];
  if (arg[2] != '\0' || i + 1 >= argc || argv[i + 1][0] == '-' || argv[i + 1][0] == '\0') return;
  struct stat st;
  const bool known = ::stat(argv[i + 1], &st) == 0;
  if (arg[1] == 'p' && !(known && S_ISDIR(st.st_mode))) return;
  if (arg[1] == 'd' && !(known && (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode)))) return;
  detached_value.letter = arg[1];
  detached_value.next = argv[i + 1];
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

// What --help adds after the usage text: the modes that it points to, how a
// stitch is started, how values are written, how a set is verified, and
// examples.
constexpr std::string_view kHelpLines[] = {
    "",
    "Values are written attached to their option: -c100M, -tout.bin, -Pdir",
    "(-c 100M is an invalid argument). -- ends the options, so that",
    "dorva -- -odd chops a file named -odd.",
    "",
    "Chopping: dorva FILE writes the cut files STEM01.dvp, STEM02.dvp, ... of",
    "1421K each (the default size, header included) into the current",
    "directory; STEM is the first six letters of FILE. With no file, or -,",
    "standard input is chopped under the name dorva.fil.",
    "",
    "Stitching: name any cut file of a set (dorva STEM02.dvp, or all of them,",
    "dorva STEM*.dvp), or run one with sh (sh STEM01.dvp): the set is read from",
    "cut file 01 on, every size and CRC checked, into the file its headers",
    "name; -tNAME writes it to NAME instead, and -t- to standard output.",
    "",
    "Device mode, -d[NAME]: before each cut file, chopping or stitching, ask",
    "for the next disk and wait for Enter; every cut file is written to (or",
    "read from) the one name NAME, a file on the disk or a device, or the",
    "input's own name when NAME is left out.",
    "Prompted mode, -p[DIR]: the same prompt before each cut file, which keeps",
    "its normal name, in the directory DIR when given (the disk's mount point).",
    "At the prompt, q stops the run; a stitch takes s for a disk that is lost.",
    "",
    "Verifying: dorva --check STEM01.dvp reads every file of the set and",
    "writes nothing (status 0 whole, 5 repairable, 9 beyond its recovery",
    "files); dorva -t/dev/null STEM01.dvp stitches into nothing, status 0",
    "only when its data come out whole. --list shows what the set holds,",
    "from its headers; --repair puts lost and damaged files back from the",
    "recovery files that -rN adds.",
    "",
    "Examples:",
    "  dorva -c100M backup.tar        backup01.dvp, ... of 100 MiB each",
    "  dorva backup02.dvp             rebuild backup.tar from its cut files",
    "  dorva --check backup01.dvp     is every file of the set whole?",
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

// Applies the long option `arg` ("--" and a word): --help and --version
// end the process; --list, --check and --repair choose the set tool, one
// of them however often. False after reporting any other as invalid.
bool take_long_option(const char* arg) {
  if (std::strcmp(arg, "--help") == 0) {
    std::string text;
    for (std::string_view l : kUsageLines) (text += l) += '\n';
    for (std::string_view l : kHelpLines) (text += l) += '\n';
    print_and_exit(text);
  }
  if (std::strcmp(arg, "--version") == 0) print_and_exit("dorva " DORVA_VERSION "\n");
  const SetTool tool = std::strcmp(arg, "--list") == 0    ? SetTool::kList
                       : std::strcmp(arg, "--check") == 0  ? SetTool::kCheck
                       : std::strcmp(arg, "--repair") == 0 ? SetTool::kRepair
                                                           : SetTool::kNone;
  if (tool == SetTool::kNone || (set_tool != SetTool::kNone && set_tool != tool)) {
    message(MSG_ERROR, {"invalid argument ", arg});
    return false;
  }
  set_tool = tool;
  message(MSG_VERBOSE, {arg + 2, " mode selected."});
  return true;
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
    const char* value = arg + 2;
    if (std::strcmp(arg, "--") == 0) {
      // The end of the options: what follows are file arguments, even
      // those that begin with "-".
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      break;
    }
    if (arg[1] == '-') {
      if (!take_long_option(arg)) return -1;
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      continue;
    }
    switch (arg[1]) {
      case 'c': {
        long blocks = block_count(value);
        if (blocks < 1 || blocks > kMaxBlocks) {
          const char* next = i + 1 < argc && is_size(argv[i + 1]) ? argv[i + 1] : nullptr;
          refuse(arg, *value == '\0' ? attached_hint('c', "size", "100M", next)
                                     : "a size is digits with an optional K, M or G, from 1K to 2097151K: -c100M.");
          return -1;
        }
        file_size_blocks = static_cast<int32>(blocks);
        size_given = true;
        message(MSG_VERBOSE, {"block size set to ", dorva_itos(file_size_blocks), "K"});
        break;
      }
      case 'r': {
        const int files = recovery_count(value);
        if (files < 1 || files > kMaxRecoveryFiles) {
          const char* next = i + 1 < argc && recovery_count(argv[i + 1]) > 0 ? argv[i + 1] : nullptr;
          refuse(arg, *value == '\0' ? attached_hint('r', "number", "2", next)
                                     : "the number of recovery files is 1 to 99: -r2.");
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
        note_detached(argc, argv, i);
        message(MSG_VERBOSE, {"target option set to ", shown(value)});
        break;
      case 'd':
        device_opt = value;
        note_detached(argc, argv, i);
        message(MSG_VERBOSE, {"device option set to ", shown(value)});
        break;
      case 'p':
        prompt_opt = value;
        note_detached(argc, argv, i);
        message(MSG_VERBOSE, {"prompt option set to ", shown(value)});
        break;
      case 'S':
        file_stem = value;
        note_detached(argc, argv, i);
        message(MSG_VERBOSE, {"file stem set to ", value});
        break;
      case 'P':
        // An empty -P would put the cut files in the root directory; it is
        // most likely "-P dir" with a blank that does not belong.
        if (*value == '\0') {
          const char* next = i + 1 < argc && argv[i + 1][0] != '-' && argv[i + 1][0] != '\0' ? argv[i + 1] : nullptr;
          refuse(arg, attached_hint('P', "directory", "dir", next));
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
