// The command line through the real binary: options, their reports under the
// mask in force, invalid arguments, the usage text and the driver's roads
// that need no cut files.
#include <gtest/gtest.h>

#include "harness.h"
#include "test_support.h"

namespace dorva_test {
namespace {

const std::string kUsage =
    "dorva:  Version 0.9\n"
    "        Usage: dorva [options] [filename]\n"
    "        Options include:\n"
    "           -cN\ttarget file size in K (for chopping)\n"
    "           -v\tverbose level output\n"
    "           -V\tdebug level output\n"
    "           -q\tquiet output (no warnings)\n"
    "           -Q\tvery quiet output (no messages at all)\n"
    "           -t\ttarget file name (for reconstruction)\n"
    "           \toriginal filename is used otherwise, if available\n"
    "           \tin chop mode, this is stored in the header as\n"
    "           \tthe \"original\" filename.\n"
    "           -d\tDevice mode (see below)\n"
    "           -p\tPrompted mode (see below)\n"
    "           -S\tFile stem (overrides default)\n"
    "           -P\tPath (for cutfiles, overrides current directory default)\n"
    "           -h\tHelp/Version identifies the program and exits\n";

struct ArgCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string err;
};

void PrintTo(const ArgCase& c, std::ostream* os) { *os << c.name; }

class CommandLine : public ::testing::TestWithParam<ArgCase> {};

// Every row ends before anything is read or written: an invalid argument,
// too many file arguments, or the usage text. No file may appear.
TEST_P(CommandLine, ReportsAndStatus) {
  const ArgCase& c = GetParam();
  Scratch dir;
  Result r = run_dorva(dir, c.args);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(dir.files(), std::vector<std::string>{});
}

const std::string kInvalid = "dorva:  aborting.\n";
const std::string kTooMany = line("too many filename arguments.");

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
        ArgCase{"double_dash", {"--"}, 1, line("invalid argument --") + kInvalid},
        ArgCase{"upper_case_c", {"-C5"}, 1, line("invalid argument -C5") + kInvalid},
        ArgCase{"upper_case_d", {"-D"}, 1, line("invalid argument -D") + kInvalid},
        ArgCase{"upper_case_h", {"-H"}, 1, line("invalid argument -H") + kInvalid},
        ArgCase{"upper_case_t", {"-Tx"}, 1, line("invalid argument -Tx") + kInvalid},
        ArgCase{"lower_case_s", {"-sx"}, 1, line("invalid argument -sx") + kInvalid},
        ArgCase{"c_without_digits", {"-c", "720"}, 1, line("invalid argument -c") + kInvalid},
        ArgCase{"c_zero", {"-c0"}, 1, line("invalid argument -c0") + kInvalid},
        ArgCase{"c_negative", {"-c-5"}, 1, line("invalid argument -c-5") + kInvalid},
        ArgCase{"c_letters", {"-cabc"}, 1, line("invalid argument -cabc") + kInvalid},
        ArgCase{"c_one_past_largest", {"-c2097152"}, 1, line("invalid argument -c2097152") + kInvalid},
        ArgCase{"c_huge_does_not_wrap", {"-c4294967297"}, 1, line("invalid argument -c4294967297") + kInvalid},
        ArgCase{"c_wrapping_to_zero_in_16_bits", {"-c65536", "-v", "-x"}, 1,
                line("invalid argument -x") + kInvalid},
        ArgCase{"block_size_reported_under_verbose", {"-v", "-c70000", "-x"}, 1,
                line("block size set to 70000K") + line("invalid argument -x") + kInvalid},
        ArgCase{"block_size_plus_sign_and_junk", {"-v", "-c+5", "-c12abc", "-c  7", "-c2097151", "-x"}, 1,
                line("block size set to 5K") + line("block size set to 12K") + line("block size set to 7K") +
                    line("block size set to 2097151K") + line("invalid argument -x") + kInvalid},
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
        ArgCase{"empty_stem_and_path_end_with_indented_line", {"-v", "-Sab", "-S", "-Pdir", "-P", "-x"}, 1,
                line("file stem set to ab") + "dorva:  file stem set to " + kIndent + "\n" +
                    line("cutfile path set to dir") + "dorva:  cutfile path set to " + kIndent + "\n" +
                    line("invalid argument -x") + kInvalid},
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

TEST(Driver, MissingFileEndsWithStatus3) {
  Scratch dir;
  Result r = run_dorva(dir, {"nosuch.bin"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, line("can't open nosuch.bin for reading."));
  EXPECT_EQ(dir.files(), std::vector<std::string>{});
}

TEST(Driver, DirectoryCannotBeOpenedForReading) {
  Scratch dir;
  Result r = run_dorva(dir, {"."});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, line("can't open . for reading."));
  EXPECT_EQ(dir.files(), std::vector<std::string>{});
}

TEST(Driver, NothingEverGoesToStandardOutput) {
  Scratch dir;
  dir.write("data.bin", random_bytes(5000, 1));
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-V", "-c2", "data.bin"}, {"-V", "dataaa01.dvp"}, {"-V", "-h"}, {"-V", "-x"}}) {
    Result r = run_dorva(dir, args);
    EXPECT_EQ(r.out, "") << args[1];
  }
}

}  // namespace
}  // namespace dorva_test
