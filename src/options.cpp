// The command line: option settings, their parser and the usage text.
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "dorva.h"
#include "message.h"

int32 file_size_blocks = kDefaultBlocks;
const char* target_opt = nullptr;
const char* prompt_opt = nullptr;
const char* device_opt = nullptr;
const char* cutfile_path = nullptr;
const char* file_stem = nullptr;

void dorva_reset_opts() {
  file_size_blocks = kDefaultBlocks;
  target_opt = prompt_opt = device_opt = cutfile_path = file_stem = nullptr;
  message_mask = 6;
}

const char* dorva_itos(long n) {
  static char buf[257];
  buf[256] = '\0';
  fmtnum(buf, 256, n);
  return buf;
}

namespace {

// Reads a -c value as atoi does (leading white space, one optional sign,
// decimal digits up to the first other character) without ever
// overflowing: values beyond the accepted range saturate just past it.
// Returns 0 when there are no digits.
long block_count(const char* s) {
  while (std::isspace(static_cast<unsigned char>(*s))) ++s;
  bool negative = false;
  if (*s == '+' || *s == '-') negative = *s++ == '-';
  long value = 0;
  for (; std::isdigit(static_cast<unsigned char>(*s)); ++s) {
    if (value <= kMaxBlocks) value = value * 10 + (*s - '0');
  }
  return negative ? -value : value;
}

// The report of a text option: its value, or "[on]" when it is empty.
std::string_view shown(const char* value) { return *value != '\0' ? value : "[on]"; }

}  // namespace

[[noreturn]] void usage() {
  message(MSG_ERROR, {"Version ", DORVA_VERSION, "",
                      "Usage: dorva [options] [filename]", "",
                      "Options include:", "",
                      "   -cN\ttarget file size in K (for chopping)", "",
                      "   -v\tverbose level output", "",
                      "   -V\tdebug level output", "",
                      "   -q\tquiet output (no warnings)", "",
                      "   -Q\tvery quiet output (no messages at all)", "",
                      "   -t\ttarget file name (for reconstruction)", "",
                      "   \toriginal filename is used otherwise, if available", "",
                      "   \tin chop mode, this is stored in the header as", "",
                      "   \tthe \"original\" filename.", "",
                      "   -d\tDevice mode (see below)", "",
                      "   -p\tPrompted mode (see below)", "",
                      "   -S\tFile stem (overrides default)", "",
                      "   -P\tPath (for cutfiles, overrides current directory default)", "",
                      "   -h\tHelp/Version identifies the program and exits"});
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
    switch (arg[1]) {
      case 'c': {
        long blocks = block_count(value);
        if (blocks < 1 || blocks > kMaxBlocks) {
          message(MSG_ERROR, {"invalid argument ", arg});
          return -1;
        }
        file_size_blocks = static_cast<int32>(blocks);
        message(MSG_VERBOSE, {"block size set to ", dorva_itos(file_size_blocks), "K"});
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
