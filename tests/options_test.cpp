// The command line through the real binary: options, their reports under the
// mask in force, invalid arguments, the usage text and the driver's roads
// that need no cut files.
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"
#include "test_support.h"

namespace dorva_test {
namespace {

// The usage text, a line each.
const std::vector<std::string> kUsageLines = {
    "Version 0.9",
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

// As -h shows it: one message on standard error.
std::string usage_message() {
  std::string text = "dorva:  ";
  // The whole text is one message, so the title stands only before the first line. The others get
  // 8 blanks, the width of "dorva:  ", and a longer title would need more.
  for (size_t i = 0; i < kUsageLines.size(); ++i) text += (i == 0 ? "" : "        ") + kUsageLines[i] + "\n";
  return text;
}

// What --help prints after the usage text.
const std::vector<std::string> kHelpLines = {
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

// As --help prints it: the usage text and what follows it, plain lines on
// standard output.
std::string help_text() {
  std::string text;
  for (const std::string& l : kUsageLines) text += l + "\n";
  for (const std::string& l : kHelpLines) text += l + "\n";
  return text;
}

// Built once, before main. Objects in one source file are initialised from top to bottom, so this
// has to stay below kUsageLines, or it would be made from an empty list.
const std::string kUsage = usage_message();

// A row of the command line table. The name becomes the last part of the test's name, so it must
// be unique and hold only letters, digits and underscores, or GoogleTest refuses to register it.
// The err text is compared whole, so a row lists every message of its run in order.
struct ArgCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string err;
};

// GoogleTest finds this through the argument's namespace, so it must stay in the same one as
// ArgCase. Without it a failed row would be shown as a dump of the struct's bytes.
void PrintTo(const ArgCase& c, std::ostream* os) { *os << c.name; }

// Holds no state of its own: each row makes a new scratch directory and starts a new process, so
// no option or mask carries over from one row to the next.
class CommandLine : public ::testing::TestWithParam<ArgCase> {};

// Every row ends before anything is read or written: an invalid argument,
// too many file arguments, or the usage text. No file may appear.
TEST_P(CommandLine, ReportsAndStatus) {
  const ArgCase& c = GetParam();
  Scratch dir;
  // The real program runs, so the option scan, the message mask and the exit status are tested
  // together, and only what it prints, returns and leaves in the directory can be checked.
  Result r = run_dorva(dir, c.args);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(dir.files(), std::vector<std::string>{});
}

// The message that ends a run after an invalid argument. It is a second message with its own
// title, after the one that names the argument and any hint line below it.
const std::string kInvalid = "dorva:  aborting.\n";
// One message of two lines: the second has the indentation and no title. Rows where an option
// seems to be parted from its value expect another second line in its place.
const std::string kTooMany = std::string("dorva:  too many filename arguments.") + kIndent +
                             "name one cut file of a set to stitch it, or one file to chop.\n";
// The line after an invalid -c size, and after an option whose value was
// written apart from it.
const std::string kSizes =
    "        a size is digits with an optional K, M or G, from 1K to 2097151K: -c100M.\n";
// Gives the hint as a continuation line, to be put between the message that names the bad argument
// and kInvalid. With "size", "-c" and "720" it reads "the size is written attached to the option:
// -c720, not -c 720." behind 8 blanks.
std::string attached(const std::string& what, const std::string& option, const std::string& value) {
  return "        the " + what + " is written attached to the option: " + option + value + ", not " + option + " " +
         value + ".\n";
}

// Arguments are taken from left to right, and the first invalid one ends the scan. Many rows
// therefore end in -x, a sure error that stops the run after the reports of interest and before
// any file is opened. A report depends on the mask at its own place: in "-c720 -v -x" the size
// goes unreported because -v comes after it, while "-v -c70000 -x" shows it. Rows with two file
// arguments stop later, when the scan is done, so the debug dump can still come before their
// error.
INSTANTIATE_TEST_SUITE_P(
    Options, CommandLine,
    ::testing::Values(
        ArgCase{"help", {"-h"}, 0, kUsage},
        ArgCase{"help_with_trailing_text", {"-hello"}, 0, kUsage},
        ArgCase{"help_ends_scan_before_bad_argument", {"-h", "-x", "a", "b"}, 0, kUsage},
        ArgCase{"quiet_still_shows_usage", {"-q", "-h"}, 0, kUsage},
        ArgCase{"very_quiet_hides_usage", {"-Q", "-h"}, 0, ""},
        ArgCase{"bad_argument_before_help", {"-x", "-h"}, 1, line("invalid argument -x") + kInvalid},
        ArgCase{"very_quiet_hides_errors", {"-Q", "-x"}, 1, ""},
        ArgCase{"double_dash_ends_the_options", {"--", "-x", "-h"}, 1, kTooMany},
        ArgCase{"double_dash_twice", {"-v", "--", "--", "-c5"}, 1, kTooMany},
        ArgCase{"upper_case_c", {"-C5"}, 1, line("invalid argument -C5") + kInvalid},
        ArgCase{"upper_case_d", {"-D"}, 1, line("invalid argument -D") + kInvalid},
        ArgCase{"upper_case_h", {"-H"}, 1, line("invalid argument -H") + kInvalid},
        ArgCase{"upper_case_t", {"-Tx"}, 1, line("invalid argument -Tx") + kInvalid},
        ArgCase{"lower_case_s", {"-sx"}, 1, line("invalid argument -sx") + kInvalid},
        // A value written apart from its option: the hint shows the value
        // attached, the one given when it is such a value.
        ArgCase{"c_without_digits", {"-c", "720"}, 1,
                line("invalid argument -c") + attached("size", "-c", "720") + kInvalid},
        ArgCase{"c_apart_from_a_size_with_unit", {"-c", "100M", "big.bin"}, 1,
                line("invalid argument -c") + attached("size", "-c", "100M") + kInvalid},
        ArgCase{"c_apart_from_what_is_no_size", {"-c", "big.bin"}, 1,
                line("invalid argument -c") + attached("size", "-c", "100M") + kInvalid},
        ArgCase{"c_last", {"-c"}, 1, line("invalid argument -c") + attached("size", "-c", "100M") + kInvalid},
        ArgCase{"r_apart", {"-r", "3"}, 1, line("invalid argument -r") + attached("number", "-r", "3") + kInvalid},
        ArgCase{"r_apart_from_what_is_no_count", {"-r", "300"}, 1,
                line("invalid argument -r") + attached("number", "-r", "2") + kInvalid},
        ArgCase{"r_out_of_range", {"-r100"}, 1,
                line("invalid argument -r100") + "        the number of recovery files is 1 to 99: -r2.\n" + kInvalid},
        ArgCase{"r_zero", {"-r0"}, 1,
                line("invalid argument -r0") + "        the number of recovery files is 1 to 99: -r2.\n" + kInvalid},
        ArgCase{"c_zero", {"-c0"}, 1, line("invalid argument -c0") + kSizes + kInvalid},
        ArgCase{"c_negative", {"-c-5"}, 1, line("invalid argument -c-5") + kSizes + kInvalid},
        ArgCase{"c_letters", {"-cabc"}, 1, line("invalid argument -cabc") + kSizes + kInvalid},
        ArgCase{"c_one_past_largest", {"-c2097152"}, 1, line("invalid argument -c2097152") + kSizes + kInvalid},
        ArgCase{"c_huge_does_not_wrap", {"-c4294967297"}, 1, line("invalid argument -c4294967297") + kSizes + kInvalid},
        ArgCase{"c_wrapping_to_zero_in_16_bits", {"-c65536", "-v", "-x"}, 1,
                line("invalid argument -x") + kInvalid},
        ArgCase{"block_size_reported_under_verbose", {"-v", "-c70000", "-x"}, 1,
                line("block size set to 70000K") + line("invalid argument -x") + kInvalid},
        ArgCase{"block_size_plus_sign_and_blanks", {"-v", "-c+5", "-c  7", "-c2097151", "-x"}, 1,
                line("block size set to 5K") + line("block size set to 7K") + line("block size set to 2097151K") +
                    line("invalid argument -x") + kInvalid},
        ArgCase{"block_size_trailing_junk_stops_the_scan", {"-v", "-c12abc", "-c7", "-x"}, 1,
                line("invalid argument -c12abc") + kSizes + kInvalid},
        ArgCase{"report_only_under_mask_in_force", {"-c720", "-v", "-x"}, 1, line("invalid argument -x") + kInvalid},
        ArgCase{"very_verbose_reports_itself", {"-V", "-x"}, 1,
                line("very verbose mode selected.") + line("invalid argument -x") + kInvalid},
        ArgCase{"last_mask_option_wins", {"-V", "-q", "-tname", "-x"}, 1,
                line("very verbose mode selected.") + line("invalid argument -x") + kInvalid},
        ArgCase{"text_option_reports", {"-v", "-tout.bin", "-t", "-d/dev/fd0", "-d", "-pdir", "-p", "-x"}, 1,
                line("target option set to out.bin") + line("target option set to [on]") +
                    line("device option set to /dev/fd0") + line("device option set to [on]") +
                    line("prompt option set to dir") + line("prompt option set to [on]") +
                    line("invalid argument -x") + kInvalid},
        ArgCase{"empty_stem_ends_with_indented_line", {"-v", "-Sab", "-S", "-Pdir", "-x"}, 1,
                line("file stem set to ab") + "dorva:  file stem set to " + kIndent + "\n" +
                    line("cutfile path set to dir") + line("invalid argument -x") + kInvalid},
        // "-P dir" out of habit: an empty -P would mean the root directory.
        ArgCase{"empty_path_is_invalid", {"-v", "-Pdir", "-P", "dir", "file"}, 1,
                line("cutfile path set to dir") + line("invalid argument -P") + attached("directory", "-P", "dir") +
                    kInvalid},
        ArgCase{"empty_path_before_another_directory", {"-P", "out"}, 1,
                line("invalid argument -P") + attached("directory", "-P", "out") + kInvalid},
        ArgCase{"empty_path_before_an_option", {"-P", "-v"}, 1,
                line("invalid argument -P") + attached("directory", "-P", "dir") + kInvalid},
        // A text option given empty may stand for itself: the hint comes
        // only when the driver is left with too many file arguments.
        ArgCase{"target_apart", {"-t", "out.bin", "a"}, 1,
                std::string("dorva:  too many filename arguments.") + kIndent +
                    "the value is written attached to the option: -tout.bin, not -t out.bin.\n"},
        ArgCase{"device_apart", {"a", "-d", "/dev/null"}, 1,
                std::string("dorva:  too many filename arguments.") + kIndent +
                    "the value is written attached to the option: -d/dev/null, not -d /dev/null.\n"},
        // -p and -d alone are common: only a directory or a device after
        // them is taken for their value.
        ArgCase{"prompted_mode_before_files", {"-p", "a", "b"}, 1, kTooMany},
        ArgCase{"device_mode_before_files", {"-d", "a", "b"}, 1, kTooMany},
        ArgCase{"stem_apart", {"-S", "abc", "a"}, 1,
                std::string("dorva:  too many filename arguments.") + kIndent +
                    "the value is written attached to the option: -Sabc, not -S abc.\n"},
        ArgCase{"prompt_dir_apart", {"-p", "/", "a"}, 1,
                std::string("dorva:  too many filename arguments.") + kIndent +
                    "the value is written attached to the option: -p/, not -p /.\n"},
        ArgCase{"force_reports_under_verbose", {"-v", "-f", "-x"}, 1,
                line("force option set.") + line("invalid argument -x") + kInvalid},
        ArgCase{"force_takes_no_value", {"-fx"}, 1, line("invalid argument -fx") + kInvalid},
        ArgCase{"two_files", {"a", "b"}, 1, kTooMany},
        ArgCase{"stdin_dash_and_file", {"-", "b"}, 1, kTooMany},
        ArgCase{"debug_dump_lists_file_arguments", {"a", "-V", "b"}, 1,
                line("very verbose mode selected.") + line("sizeof(int32) = 4") +
                    line("sizeof(unsigned short) = 2") + line("argv[1] = a") + line("argv[2] = b") + kTooMany},
        ArgCase{"empty_argument_is_a_file_argument", {"", "-V", "b"}, 1,
                line("very verbose mode selected.") + line("sizeof(int32) = 4") +
                    line("sizeof(unsigned short) = 2") + "dorva:  argv[1] = " + kIndent + "\n" + line("argv[2] = b") +
                    kTooMany}),
    [](const ::testing::TestParamInfo<ArgCase>& row) { return std::string(row.param.name); });

// -c sizes: a number with an optional unit, K (the default), M or G, in
// either case; anything else after the digits is an invalid argument; the
// limits are 1 K to 2097151 K, whatever unit they are written in.
struct SizeCase {
  // Passed on exactly as written, so it may begin with a blank or a plus sign, or be empty.
  const char* text;  // behind "-c"
  // Zero can stand for "refused" because no valid size is 0: the smallest is 1 K.
  long blocks;       // the size in K; 0 when the argument is invalid
};

// Shows the argument itself in a failure, as these rows have no name field.
void PrintTo(const SizeCase& c, std::ostream* os) { *os << "-c" << c.text; }

// The rows run as suite Options/BlockSize, apart from the plain TEST further down, which runs as
// BlockSize. GoogleTest wants one fixture class for each suite, and the prefix keeps the two from
// clashing.
class BlockSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(BlockSize, ReportedOrRefused) {
  const SizeCase& c = GetParam();
  Scratch dir;
  const std::string arg = std::string("-c") + c.text;
  // The -x after it ends the run either way, before anything is read.
  Result r = run_dorva(dir, {"-v", arg, "-x"});
  EXPECT_EQ(r.status, 1);
  // An accepted size is checked by its value in K and not just by the lack of an error, so a unit
  // that was read but not applied would fail here: "100M" must give 102400K.
  if (c.blocks != 0) {
    EXPECT_EQ(r.err, line("block size set to " + std::to_string(c.blocks) + "K") + line("invalid argument -x") +
                         kInvalid);
  } else {
    // A bare -c gets the hint about attached values, all other bad sizes the line on the format.
    // The argument after the bare -c is -x, which is no size, so the hint shows its own example,
    // 100M, and not what was given.
    EXPECT_EQ(r.err, line("invalid argument " + arg) + (*c.text == '\0' ? attached("size", "-c", "100M") : kSizes) +
                         kInvalid);
  }
  EXPECT_EQ(dir.files(), std::vector<std::string>{});
}

// The limits are tried from both sides and in several units: 2047M is 2047 * 1024 = 2096128 K and
// passes, while 2048M is 2097152 K, one more than the largest. The very large numbers guard
// against overflow: 4294967297 is 2 to the power of 32, plus 1, so it would be taken for a valid 1
// K if it were cut to 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Options, BlockSize,
    ::testing::Values(SizeCase{"1440", 1440}, SizeCase{"1440k", 1440}, SizeCase{"1440K", 1440},
                      SizeCase{"100M", 102400}, SizeCase{"100m", 102400}, SizeCase{"1M", 1024},
                      SizeCase{"1G", 1048576}, SizeCase{"1g", 1048576}, SizeCase{"1", 1}, SizeCase{"1k", 1},
                      SizeCase{"2097151", 2097151}, SizeCase{"2097151K", 2097151}, SizeCase{"2047M", 2096128},
                      SizeCase{"+2M", 2048}, SizeCase{" 3k", 3},
                      // Beyond the limits, in any unit.
                      SizeCase{"0", 0}, SizeCase{"0K", 0}, SizeCase{"0M", 0}, SizeCase{"-1M", 0},
                      SizeCase{"2097152", 0}, SizeCase{"2097152K", 0}, SizeCase{"2048M", 0}, SizeCase{"2G", 0},
                      SizeCase{"4194304G", 0}, SizeCase{"4294967297", 0}, SizeCase{"4294967296M", 0},
                      // Text that is not a number with a unit.
                      SizeCase{"12abc", 0}, SizeCase{"1MB", 0}, SizeCase{"100MiB", 0}, SizeCase{"1.5G", 0}, SizeCase{"1KK", 0}, SizeCase{"1 ", 0},
                      SizeCase{"1 M", 0}, SizeCase{"1.5M", 0}, SizeCase{"M", 0}, SizeCase{"1T", 0},
                      SizeCase{"1M5", 0}, SizeCase{"0x10", 0}, SizeCase{"", 0}),
    [](const ::testing::TestParamInfo<SizeCase>& row) {
      // Makes a test name out of the size text, as GoogleTest accepts only letters, digits and
      // underscores there. Blanks and signs are spelled out so that a row can still be recognised:
      // " 3k", at index 14, becomes "c__blank_3k_14".
      std::string name;
      for (const char* p = row.param.text; *p != '\0'; ++p) {
        const char c = *p;
        // The ranges are written out because isalnum depends on the locale. Each branch builds a
        // std::string, since the branches of a conditional need a common type.
        name += (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ? std::string(1, c)
                : c == ' '                                                                 ? std::string("_blank_")
                : c == '+'                                                                 ? std::string("plus")
                : c == '-'                                                                 ? std::string("minus")
                                                                                           : std::string("_");
      }
      // The index keeps names apart whose texts come out alike, and the "c_" in front gives the
      // empty text a name as well.
      return "c_" + name + "_" + std::to_string(row.index);
    });

// The unit is applied: -c2M makes cut files of 2 MiB, header included.
TEST(BlockSize, UnitGivesTheCutFileSize) {
  // Four spellings of one size, so all of them must give the same two files. Each gets its own
  // directory, or the files of one run would be in the way of the next.
  for (const char* arg : {"-c2M", "-c2m", "-c2048K", "-c2048"}) {
    Scratch dir;
    // With no file argument the 3 MiB come from standard input, hence the stem "dorvaf", from the
    // name dorva.fil.
    Result r = run_dorva(dir, {arg}, random_bytes(3 << 20, 5));
    EXPECT_EQ(r.status, 0) << arg << ": " << r.err;
    // An ASSERT, as the reads below need both files. The parentheses round the list are needed
    // too: without them the macro would take the comma inside the braces for the end of its
    // argument.
    ASSERT_EQ(dir.files(), (std::vector<std::string>{"dorvaf01.dvp", "dorvaf02.dvp"})) << arg;
    EXPECT_EQ(dir.read("dorvaf01.dvp").size(), 2u << 20) << arg;
    // Every cut file spends 1024 bytes on its header. The first holds 2 MiB - 1024 of data, which
    // leaves 1 MiB + 1024 for the second; with its own header that is 1 MiB + 2048, or 1050624
    // bytes.
    EXPECT_EQ(dir.read("dorvaf02.dvp").size(), (3u << 20) - (2u << 20) + 2 * 1024) << arg;
  }
}

// --help and --version print on standard output, whatever the message
// mask, and end the run with status 0 where they stand; any other argument
// that begins with "--" is invalid.
struct LongCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  // What goes to standard output, kept apart from err so that a text sent to the wrong stream
  // fails the row.
  std::string out;
  std::string err;
};

void PrintTo(const LongCase& c, std::ostream* os) { *os << c.name; }

// Without state, like CommandLine. It has a table of its own because the rows there all expect
// standard output to be empty.
class LongOption : public ::testing::TestWithParam<LongCase> {};

TEST_P(LongOption, OutputAndStatus) {
  const LongCase& c = GetParam();
  Scratch dir;
  Result r = run_dorva(dir, c.args);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(dir.files(), std::vector<std::string>{});
}

// Long options must match in full: "--helpme" and "--vers" are refused, whereas "-hello" counts as
// -h. Options before --help have already taken effect, so "-v -c100 --help" reports the size on
// standard error and then prints the help. Since --version ends the run during the scan, the three
// file arguments around it are never counted as too many.
INSTANTIATE_TEST_SUITE_P(
    Options, LongOption,
    ::testing::Values(
        LongCase{"help", {"--help"}, 0, help_text(), ""},
        LongCase{"help_when_very_quiet", {"-Q", "--help"}, 0, help_text(), ""},
        LongCase{"help_ends_the_scan", {"--help", "-x", "a", "b"}, 0, help_text(), ""},
        LongCase{"help_after_options", {"-v", "-c100", "--help"}, 0, help_text(), line("block size set to 100K")},
        LongCase{"version", {"--version"}, 0, "dorva 0.9\n", ""},
        LongCase{"version_with_files", {"a", "--version", "b", "c"}, 0, "dorva 0.9\n", ""},
        LongCase{"bad_argument_before_help", {"-x", "--help"}, 1, "", line("invalid argument -x") + kInvalid},
        LongCase{"help_with_more_letters", {"--helpme"}, 1, "", line("invalid argument --helpme") + kInvalid},
        LongCase{"version_abbreviated", {"--vers"}, 1, "", line("invalid argument --vers") + kInvalid},
        LongCase{"other_long_option", {"--verbose"}, 1, "", line("invalid argument --verbose") + kInvalid},
        LongCase{"upper_case", {"--HELP"}, 1, "", line("invalid argument --HELP") + kInvalid}),
    [](const ::testing::TestParamInfo<LongCase>& row) { return std::string(row.param.name); });

// Output that cannot be written fails the run, as it does for any tool.
TEST(LongOption, StandardOutputThatCannotBeWrittenFails) {
  // The device /dev/full is not on every system. Where it can't be written to, the shell's
  // redirection would fail before the program started, so the test is skipped.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  Scratch dir;
  for (const char* option : {"--help", "--version"}) {
    Command cmd;
    cmd.program = "/bin/sh";
    // With sh -c, the words after the script become $0 and $1: here the program and the option.
    // The exec puts the program in the shell's place, so the status and the error text are the
    // program's own.
    cmd.args = {"-c", "exec \"$0\" \"$1\" >/dev/full", dorva_binary(), option};
    Result r = run(dir, cmd);
    // Every write to /dev/full fails with ENOSPC. A text as short as the version line can wait in
    // an output buffer until it is flushed, so success must not be reported before that has been
    // done.
    EXPECT_EQ(r.status, 1) << option;
    EXPECT_EQ(r.err, line("can't write to standard output.") + line("standard output: No space left on device"))
        << option;
  }
}

// With no file argument and a terminal as standard input, nothing is
// created and nothing waits for typed data; "-" still reads the terminal.
TEST(Driver, TerminalOnStandardInputIsRefusedUnlessAskedFor) {
  // None of these sets names a file, and options alone don't count as asking for the terminal.
  // With -q the refusal still shows, because that option hides warnings but not errors.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"-c2"}, {"-p"}, {"-q"}}) {
    Scratch dir;
    Command cmd;
    cmd.args = args;
    cmd.tty = true;
    cmd.stdin_kind = StdinKind::kTerminal;
    // A program that did wait for typed data would hang here, so the time limit turns that fault
    // into a failed test.
    cmd.timeout_seconds = 10;
    Result r = run(dir, cmd);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, line("standard input is a terminal: name a file to chop, or pipe the data in.") +
                         line("aborted."));
    EXPECT_EQ(dir.files(), std::vector<std::string>{});
  }

  Scratch dir;
  Command cmd;
  cmd.args = {"-"};
  cmd.tty = true;
  cmd.stdin_kind = StdinKind::kTerminal;
  // The \x04 is Ctrl-D, which a terminal in its normal line mode takes as end of file only at the
  // start of a line. That is why it comes after the newline; behind a half-typed line it would
  // just hand over what had been typed.
  cmd.tty_input = "typed\n\x04";
  cmd.timeout_seconds = 10;
  Result r = run(dir, cmd);
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(dir.files(), std::vector<std::string>{"dorvaf01.dvp"});
  // The first 1024 bytes are the header. What is left must be the 6 bytes typed, without the
  // Ctrl-D, which the terminal itself consumes.
  EXPECT_EQ(dir.read("dorvaf01.dvp").substr(1024), "typed\n");
}

TEST(Driver, MissingFileEndsWithStatus3) {
  Scratch dir;
  Result r = run_dorva(dir, {"nosuch.bin"});
  EXPECT_EQ(r.status, 3);
  // Two messages: the first tells what was being tried, the second gives the system's reason for
  // that name. The reason is the C library's text for ENOENT, so it depends on an untranslated
  // locale.
  EXPECT_EQ(r.err, line("can't open nosuch.bin for reading.") + line("nosuch.bin: No such file or directory"));
  EXPECT_EQ(dir.files(), std::vector<std::string>{});
}

TEST(Driver, DirectoryCannotBeOpenedForReading) {
  Scratch dir;
  // On Linux a directory can be opened read-only, and only reading from it fails, with EISDIR. The
  // program must notice this before it creates a cut file, and report it with the same status and
  // wording as a file that can't be opened.
  Result r = run_dorva(dir, {"."});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, line("can't open . for reading.") + line(".: Is a directory"));
  EXPECT_EQ(dir.files(), std::vector<std::string>{});
}

// This is about the message channel: --help and --version do print on standard output and have
// their own table.
TEST(Driver, NothingEverGoesToStandardOutput) {
  Scratch dir;
  // With -c2 a cut file has 2048 - 1024 = 1024 bytes for data, so these 5000 bytes take five files
  // and the chop has several steps to report on.
  dir.write("data.bin", random_bytes(5000, 1));
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-V", "-c2", "data.bin"}, {"-V", "dataaa01.dvp"}, {"-V", "-h"}, {"-V", "-x"}}) {
    // Every row begins with -V, which lets all levels through, so a message of any level that
    // strayed to standard output would be seen. For the same reason a failure is labelled with the
    // second argument, the first one that differs.
    Result r = run_dorva(dir, args);
    EXPECT_EQ(r.out, "") << args[1];
  }
}

}  // namespace
}  // namespace dorva_test
