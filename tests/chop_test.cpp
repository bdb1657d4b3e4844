// Chopping through the real binary: whole cut files compared byte for byte
// with sets worked out from the format, for a table of input sizes and cut-file
// sizes, through every input road; the names and stored names that the options
// give; the verbose reports; damaged cut files, which are never chopped; and
// inputs that are not examined for a header.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <tuple>

#include "cutfile_fixture.h"
#include "harness.h"
#include "test_support.h"

namespace dorva_test {
namespace {

// Data bytes of a full cut file at the default size of 1421K.
constexpr size_t kLimit = 1420 * 1024;

TEST(Fixture, BitwiseCrcGivesTheCheckValue) {
  EXPECT_EQ(crc16_bitwise("123456789"), 0x29B1);
  EXPECT_EQ(crc16_bitwise(""), 0xFFFF);
  // Continuing a run equals one run over the joined data.
  EXPECT_EQ(crc16_bitwise("6789", crc16_bitwise("12345")), 0x29B1);
}

TEST(Fixture, HeaderOfTheWorkedLayout) {
  // Four CRC digits and an eight-character name: a 71-byte text.
  std::string h = expected_header(2, 3, 736256, 0xBEEF, "BIG.DAT1");
  ASSERT_EQ(h.size(), 1024u);
  EXPECT_EQ(h.substr(0, 71), kMagic + "02\n03\n0000736256\n0xBEEF\nBIG.DAT1\n\n\n\n\x1a");
  EXPECT_EQ(h.substr(71, 952), std::string(952, '\n'));
  EXPECT_EQ(h[1023], '\x1a');
}

// Expects the cut files of `expected` (cut file 1 first) under the names
// stem01.dvp, stem02.dvp, ... in `subdir` of the scratch directory.
void expect_cut_files(const Scratch& dir, const std::string& subdir, const std::string& stem,
                      const std::vector<CutFile>& expected) {
  for (size_t i = 0; i < expected.size(); ++i) {
    std::string name = (subdir.empty() ? "" : subdir + "/") + cut_name(stem, static_cast<int>(i + 1));
    if (!dir.exists(name)) {
      ADD_FAILURE() << name << " is missing";
      continue;
    }
    EXPECT_TRUE(same_bytes(dir.read(name), expected[i].bytes())) << name;
  }
}

// ---------------------------------------------------------------------------
// Sizes: the data slices that every input size and cut-file size gives.

struct SizeCase {
  const char* name;
  std::vector<std::string> options;
  size_t bytes;
  std::vector<size_t> slices;  // data bytes of cut file 1, 2, ...
  std::string file = "input.bin";
  std::string stem = "inputb";
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

enum class Road { kNamedFile, kStdinFile, kStdinPipe };

const char* road_name(Road r) {
  switch (r) {
    case Road::kNamedFile:
      return "named_file";
    case Road::kStdinFile:
      return "stdin_file";
    case Road::kStdinPipe:
      return "stdin_pipe_dash";
  }
  return "";
}

class ChopSet : public ::testing::TestWithParam<std::tuple<SizeCase, Road>> {};

TEST_P(ChopSet, CutFilesMatchTheFormat) {
  const auto& [c, road] = GetParam();
  Scratch dir;
  const std::string data = random_bytes(c.bytes, static_cast<unsigned>(c.bytes) + 17);
  Command cmd;
  cmd.args = c.options;
  std::string stem = "dorvaf";
  std::string stored = "dorva.fil";
  std::vector<std::string> listing;
  if (road == Road::kNamedFile) {
    dir.write(c.file, data);
    cmd.args.push_back(c.file);
    stem = c.stem;
    stored = c.file;
    listing.push_back(c.file);
  } else {
    cmd.stdin_data = data;
    cmd.stdin_kind = road == Road::kStdinPipe ? StdinKind::kPipe : StdinKind::kFile;
    // A lone "-" names standard input as well as no file argument does.
    if (road == Road::kStdinPipe) cmd.args.push_back("-");
  }

  Result r = run(dir, cmd);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");

  const std::vector<CutFile> expected = expected_set(data, c.slices, stored);
  for (size_t i = 0; i < expected.size(); ++i) listing.push_back(cut_name(stem, static_cast<int>(i + 1)));
  std::sort(listing.begin(), listing.end());
  EXPECT_EQ(dir.files(), listing);
  expect_cut_files(dir, "", stem, expected);
  if (road == Road::kNamedFile) {
    EXPECT_TRUE(same_bytes(dir.read(c.file), data)) << "the input changed";
  }
}

const SizeCase kSizeCases[] = {
    // An empty input is one header-only cut file with the CRC of no data.
    {"empty", {}, 0, {0}},
    {"one_byte", {}, 1, {1}},
    {"limit_minus_one", {}, kLimit - 1, {kLimit - 1}},
    // Ending on a cut-file boundary costs a header-only last cut file.
    {"exactly_the_limit", {}, kLimit, {kLimit, 0}},
    {"three_limits_and_100", {}, 3 * kLimit + 100, {kLimit, kLimit, kLimit, 100}},
    // With -c1 every cut file holds one 1024-byte read, and the one whose
    // read met the end of the input records the count.
    {"c1_empty", {"-c1"}, 0, {0}},
    {"c1_1000", {"-c1"}, 1000, {1000}},
    {"c1_2048", {"-c1"}, 2048, {1024, 1024, 0}},
    {"c1_2500", {"-c1"}, 2500, {1024, 1024, 452}},
    {"c2_5_blocks_and_300", {"-c2"}, 5 * 1024 + 300, {1024, 1024, 1024, 1024, 1024, 300}},
    {"c2_3_blocks", {"-c2"}, 3 * 1024, {1024, 1024, 1024, 0}},
    // Data limits that are not a multiple of the 1 MiB transfer size.
    {"c1026_limit_of_1025_blocks", {"-c1026"}, 2 * 1025 * 1024 + 1, {1025 * 1024, 1025 * 1024, 1}},
    {"c2050_limit_just_over_2_mib", {"-c2050"}, 2049 * 1024 + 1024 * 1024, {2049 * 1024, 1024 * 1024}},
    // dorva -c720 BIG.DAT with 2,000,000 bytes.
    {"worked_example", {"-c720"}, 2000000, {736256, 736256, 527488}, "BIG.DAT", "bigdat"},
};

INSTANTIATE_TEST_SUITE_P(Sizes, ChopSet,
                         ::testing::Combine(::testing::ValuesIn(kSizeCases),
                                            ::testing::Values(Road::kNamedFile, Road::kStdinFile,
                                                              Road::kStdinPipe)),
                         [](const ::testing::TestParamInfo<std::tuple<SizeCase, Road>>& row) {
                           return std::string(std::get<0>(row.param).name) + "_" +
                                  road_name(std::get<1>(row.param));
                         });

TEST(ChopSet, WorkedExampleNamesAndHeaders) {
  // The worked example spelled out: names, sizes, count 3 everywhere.
  Scratch dir;
  dir.write("BIG.DAT", random_bytes(2000000, 720));
  Result r = run_dorva(dir, {"-c720", "BIG.DAT"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(dir.files(), (std::vector<std::string>{"BIG.DAT", "bigdat01.dvp", "bigdat02.dvp", "bigdat03.dvp"}));
  const char* sizes[] = {"0000736256", "0000736256", "0000527488"};
  for (int i = 0; i < 3; ++i) {
    std::string f = dir.read(cut_name("bigdat", i + 1));
    ASSERT_GE(f.size(), 1024u);
    EXPECT_EQ(f.substr(34, 17), "0" + std::to_string(i + 1) + "\n03\n" + sizes[i] + "\n");
    EXPECT_NE(f.find("\nBIG.DAT\n\n\n\n\x1a"), std::string::npos);
  }
}

// ---------------------------------------------------------------------------
// Names: where the options put the cut files and what the headers store.

struct NamingCase {
  const char* name;
  std::vector<std::string> options;
  std::string input;   // relative path of the named input; empty: standard input
  std::string subdir;  // where the cut files go, relative to the scratch directory
  std::string stem;
  std::string stored;
};

void PrintTo(const NamingCase& c, std::ostream* os) { *os << c.name; }

class ChopNaming : public ::testing::TestWithParam<NamingCase> {};

TEST_P(ChopNaming, NamesAndStoredName) {
  const NamingCase& c = GetParam();
  Scratch dir;
  const std::string data = random_bytes(2500, 25);
  if (!c.subdir.empty()) mkdir(dir.at(c.subdir).c_str(), 0755);
  if (size_t slash = c.input.find('/'); slash != std::string::npos) {
    mkdir(dir.at(c.input.substr(0, slash)).c_str(), 0755);
  }
  Command cmd;
  cmd.args = c.options;
  cmd.args.push_back("-c2");
  if (c.input.empty()) {
    cmd.stdin_data = data;
  } else {
    dir.write(c.input, data);
    cmd.args.push_back(c.input);
  }
  Result r = run(dir, cmd);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");

  const std::vector<CutFile> expected = expected_set(data, {1024, 1024, 452}, c.stored);
  std::vector<std::string> cut_names;
  for (int i = 1; i <= 3; ++i) cut_names.push_back(cut_name(c.stem, i));
  std::vector<std::string> top = c.subdir.empty() ? cut_names : std::vector<std::string>{c.subdir};
  if (!c.input.empty()) top.push_back(c.input.substr(0, c.input.find('/')));
  std::sort(top.begin(), top.end());
  top.erase(std::unique(top.begin(), top.end()), top.end());
  EXPECT_EQ(dir.files(), top);
  if (!c.subdir.empty()) {
    std::vector<std::string> inside = cut_names;
    if (c.input.starts_with(c.subdir + "/")) inside.push_back(c.input.substr(c.subdir.size() + 1));
    std::sort(inside.begin(), inside.end());
    EXPECT_EQ(list_dir(dir.at(c.subdir)), inside);
  }
  expect_cut_files(dir, c.subdir, c.stem, expected);
  if (!c.input.empty()) {
    EXPECT_TRUE(same_bytes(dir.read(c.input), data)) << "the input changed";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Options, ChopNaming,
    ::testing::Values(
        // -t is stored as given, directory part included.
        NamingCase{"target_with_directory", {"-tout/y.bin"}, "input.bin", "", "inputb", "out/y.bin"},
        NamingCase{"empty_target_stores_base_name", {"-t"}, "input.bin", "", "inputb", "input.bin"},
        NamingCase{"stdin_with_target", {"-tname.dat"}, "", "", "dorvaf", "name.dat"},
        // The stem comes from the base name; the cut files go to the
        // current directory, not to the input's.
        NamingCase{"input_in_subdirectory", {}, "sub/Report-7.TXT", "", "report", "Report-7.TXT"},
        NamingCase{"stem_option_keeps_case", {"-SAb"}, "input.bin", "", "Abaaaa", "input.bin"},
        NamingCase{"long_stem_option_cut_to_six", {"-SQwertyuiop"}, "input.bin", "", "Qwerty", "input.bin"},
        NamingCase{"empty_stem_option", {"-S"}, "input.bin", "", "aaaaaa", "input.bin"},
        NamingCase{"stdin_with_stem_option", {"-Sxyz"}, "", "", "xyzaaa", "dorva.fil"},
        NamingCase{"path_option", {"-Pout"}, "input.bin", "out", "inputb", "input.bin"},
        NamingCase{"path_option_with_input_there", {"-Pout"}, "out/input.bin", "out", "inputb", "input.bin"},
        NamingCase{"path_option_with_trailing_slash", {"-Pout/"}, "input.bin", "out", "inputb", "input.bin"}),
    [](const ::testing::TestParamInfo<NamingCase>& row) { return std::string(row.param.name); });

TEST(ChopNaming, PromptedModeWithDirectoryWritesThere) {
  // -pDIR asks before every cut file, writes into DIR, and leaves the
  // placeholder count in every header but the last.
  Scratch dir;
  mkdir(dir.at("disk").c_str(), 0755);
  const std::string data = random_bytes(2500, 26);
  dir.write("input.bin", data);
  Command cmd;
  cmd.args = {"-pdisk", "-c2", "input.bin"};
  cmd.tty = true;
  for (int i = 0; i < 3; ++i) cmd.answers.push_back({"insert next disk and press enter.\n", "\r"});
  Result r = run(dir, cmd);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.answered, 3);
  EXPECT_EQ(dir.files(), (std::vector<std::string>{"disk", "input.bin"}));
  EXPECT_EQ(list_dir(dir.at("disk")),
            (std::vector<std::string>{"inputb01.dvp", "inputb02.dvp", "inputb03.dvp"}));
  expect_cut_files(dir, "disk", "inputb", expected_set(data, {1024, 1024, 452}, "input.bin", false));
}

// ---------------------------------------------------------------------------
// Reports: the exact verbose and debug lines of a run.

struct ReportCase {
  const char* name;
  std::vector<std::string> args;
  size_t bytes;
  bool from_stdin;
  std::string err;
  StdinKind stdin_kind = StdinKind::kFile;
};

void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

class ChopReports : public ::testing::TestWithParam<ReportCase> {};

// The closing summary of a chop under -v.
std::string chopped(const std::string& name, int cut_files, size_t data) {
  return line("chopped " + name + " into " + std::to_string(cut_files) + (cut_files == 1 ? " cut file, " : " cut files, ") +
              std::to_string(cut_files * 1024 + data) + " bytes in all (" + std::to_string(data) + " bytes of data).");
}

TEST_P(ChopReports, ExactLines) {
  const ReportCase& c = GetParam();
  Scratch dir;
  mkdir(dir.at("sub").c_str(), 0755);
  const std::string data = random_bytes(c.bytes, 3);
  Command cmd;
  cmd.args = c.args;
  if (c.from_stdin) {
    cmd.stdin_data = data;
    cmd.stdin_kind = c.stdin_kind;
  } else {
    dir.write(c.args.back(), data);
  }
  Result r = run(dir, cmd);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(
    Verbose, ChopReports,
    ::testing::Values(
        // A named input is first asked for a header; standard input never.
        // The length of a regular file tells the count before the first cut
        // file, so every header records it at once, with no count patch.
        ReportCase{"named_exactly_the_limit",
                   {"-v", "input.bin"},
                   kLimit,
                   false,
                   line("magic string not found, parsing failed (this may be normal).") +
                       line("opening file: ./inputb01.dvp") + line("file size: 1420") +
                       line("opening file: ./inputb02.dvp") + chopped("input.bin", 2, kLimit)},
        // Several cut files are written at once; their lines come one cut
        // file after another all the same.
        ReportCase{"named_four_cut_files",
                   {"-v", "-c2", "input.bin"},
                   3500,
                   false,
                   line("block size set to 2K") +
                       line("magic string not found, parsing failed (this may be normal).") +
                       line("opening file: ./inputb01.dvp") + line("file size: 1") +
                       line("opening file: ./inputb02.dvp") + line("file size: 1") +
                       line("opening file: ./inputb03.dvp") + line("file size: 1") +
                       line("opening file: ./inputb04.dvp") + chopped("input.bin", 4, 3500)},
        ReportCase{"named_limit_minus_one",
                   {"-v", "input.bin"},
                   kLimit - 1,
                   false,
                   line("magic string not found, parsing failed (this may be normal).") +
                       line("opening file: ./inputb01.dvp") + chopped("input.bin", 1, kLimit - 1)},
        ReportCase{"named_short_file", {"-v", "input.bin"}, 1, false,
                   line("header too short [0] header parsing failed (this may be normal).") +
                       line("opening file: ./inputb01.dvp") + chopped("input.bin", 1, 1)},
        // A pipe tells no length: the earlier cut files learn the count at
        // the end.
        ReportCase{"stdin_pipe_c1_2048",
                   {"-v", "-c1"},
                   2048,
                   true,
                   line("block size set to 1K") + line("opening file: ./dorvaf01.dvp") + line("file size: 1") +
                       line("opening file: ./dorvaf02.dvp") + line("file size: 1") +
                       line("opening file: ./dorvaf03.dvp") + line("file size: 0") +
                       line("rewriting header for file #1") + line("opening file: ./dorvaf01.dvp") +
                       line("rewriting header for file #2") + line("opening file: ./dorvaf02.dvp") +
                       chopped("dorva.fil", 3, 2048),
                   StdinKind::kPipe},
        ReportCase{"stdin_file_c1_2048",
                   {"-v", "-c1"},
                   2048,
                   true,
                   line("block size set to 1K") + line("opening file: ./dorvaf01.dvp") + line("file size: 1") +
                       line("opening file: ./dorvaf02.dvp") + line("file size: 1") +
                       line("opening file: ./dorvaf03.dvp") + line("file size: 0") + chopped("dorva.fil", 3, 2048)},
        ReportCase{"debug_trace",
                   {"-V", "sub/in.bin"},
                   1,
                   false,
                   line("very verbose mode selected.") + line("sizeof(int32) = 4") +
                       line("sizeof(unsigned short) = 2") + line("argv[1] = sub/in.bin") +
                       line("header too short [0] header parsing failed (this may be normal).") +
                       line("dorva_chop(sub/in.bin) called.") + line("dorva_open_file(sub/in.bin, 1, wb) called.") +
                       line("getstem(sub/in.bin) called.") + line("filename stripped to: in.bin") +
                       line("opening file: ./inbina01.dvp") +
                       // The fresh header and the final header.
                       line("filename stripped to: in.bin") + line("filename stripped to: in.bin") +
                       chopped("sub/in.bin", 1, 1)}),
    [](const ::testing::TestParamInfo<ReportCase>& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------
// A named file that begins with the header magic but whose header does not
// parse is a damaged cut file. Chopped as data, it would make cut files of
// the names of its own set and write over the healthy members; it is refused
// instead, and nothing is created.

struct DamagedCase {
  const char* name;
  // Makes the damaged copy from the healthy cut file.
  std::function<std::string(const std::string&)> damage;
  std::string reader;  // what the header reader says first (level 4)
  bool cut_short;      // the copy ends inside its header
};

void PrintTo(const DamagedCase& c, std::ostream* os) { *os << c.name; }

class ChopDamagedCutFile : public ::testing::TestWithParam<DamagedCase> {};

// A healthy set doctar01.dvp to doctar03.dvp in the current directory, and a
// broken copy of cut file 2 on a disk mounted at usb/, as a copy that went
// wrong leaves it.
TEST_P(ChopDamagedCutFile, IsRefusedAndNothingChanges) {
  const DamagedCase& c = GetParam();
  Scratch dir;
  ASSERT_EQ(mkdir(dir.at("usb").c_str(), 0755), 0);
  const std::vector<CutFile> set = expected_set(random_bytes(2500, 4), {1024, 1024, 452}, "doc.tar");
  for (int i = 1; i <= 3; ++i) dir.write(cut_name("doctar", i), set[static_cast<size_t>(i - 1)].bytes());
  dir.write("usb/doctar02.dvp", c.damage(set[1].bytes()));
  const auto before = dir.contents();
  const auto on_disk = read_file(dir.at("usb/doctar02.dvp"));

  Result r = run_dorva(dir, {"usb/doctar02.dvp"});
  EXPECT_EQ(r.status, 8);
  const std::string what = c.cut_short ? "it ends inside its header" : "its header does not parse";
  EXPECT_EQ(r.err, c.reader + line("usb/doctar02.dvp is a damaged cut file: " + what + "; nothing was written.") +
                       "        to chop it as data, give it on standard input.\n" + line("aborted."));
  EXPECT_EQ(dir.contents(), before);
  EXPECT_EQ(list_dir(dir.at("usb")), std::vector<std::string>{"doctar02.dvp"});
  EXPECT_EQ(read_file(dir.at("usb/doctar02.dvp")), on_disk);
}

// The copy with the header line `line` (numbered from 0) replaced.
std::function<std::string(const std::string&)> with_line(size_t line, std::string text) {
  return [line, text](const std::string& bytes) {
    std::string header = bytes.substr(0, 1024);
    size_t start = 0;
    for (size_t i = 0; i < line; ++i) start = header.find('\n', start) + 1;
    header.replace(start, header.find('\n', start) - start, text);
    header.resize(1023, '\n');
    return header + '\x1a' + bytes.substr(1024);
  };
}

std::function<std::string(const std::string&)> first_bytes(size_t n) {
  return [n](const std::string& bytes) { return bytes.substr(0, n); };
}

INSTANTIATE_TEST_SUITE_P(
    Driver, ChopDamagedCutFile,
    ::testing::Values(
        DamagedCase{"letter_in_the_count", with_line(3, "0a"), line("invalid header count value, parsing failed"),
                    false},
        DamagedCase{"empty_index", with_line(2, ""), line("invalid header index value, parsing failed"), false},
        DamagedCase{"sign_in_the_size", with_line(4, "+000001024"), line("invalid header size value, parsing failed"),
                    false},
        DamagedCase{"empty_name", with_line(6, ""), line("invalid filename or crc value in header"), false},
        DamagedCase{"newlines_lost",
                    [](const std::string& bytes) {
                      std::string b = bytes;
                      std::replace(b.begin() + static_cast<long>(kMagic.size()), b.begin() + 1024, '\n', ' ');
                      return b;
                    },
                    line("not enough lines in header, parsing failed"), false},
        // A broken copy: the file ends inside the header, after the magic.
        DamagedCase{"cut_short_inside_the_header", first_bytes(500), "", true},
        DamagedCase{"one_byte_short_of_a_header", first_bytes(1023), "", true},
        DamagedCase{"the_magic_alone", first_bytes(kMagic.size()), "", true}),
    [](const ::testing::TestParamInfo<DamagedCase>& row) { return std::string(row.param.name); });

// A file that begins with less than the whole magic is ordinary input, as
// a shell script is.
TEST(ChopDamagedCutFile, ShorterThanTheMagicIsOrdinaryInput) {
  Scratch dir;
  const std::string data = kMagic.substr(0, kMagic.size() - 1);
  dir.write("script.sh", data);
  Result r = run_dorva(dir, {"script.sh"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  expect_cut_files(dir, "", "script", expected_set(data, {data.size()}, "script.sh"));
}

// ---------------------------------------------------------------------------
// A named input that cannot be repositioned is chopped whole, under its name
// as typed, and never taken for a cut file, even when it begins with a valid
// header.

struct UnseekableCase {
  const char* name;
  bool fifo;  // a FIFO in the scratch directory; else /dev/stdin on a pipe
  bool begins_with_header;
};

void PrintTo(const UnseekableCase& c, std::ostream* os) { *os << c.name; }

class ChopUnseekable : public ::testing::TestWithParam<UnseekableCase> {};

TEST_P(ChopUnseekable, ChoppedWhole) {
  const UnseekableCase& c = GetParam();
  Scratch dir;
  std::string payload = random_bytes(1500, 5);
  std::string data = c.begins_with_header
                         ? expected_header(1, 1, payload.size(), crc16_bitwise(payload), "inner.bin") + payload
                         : random_bytes(2524, 6);
  Command cmd;
  std::vector<std::string> listing;
  std::string stem, stored;
  if (c.fifo) {
    ASSERT_EQ(mkfifo(dir.at("fifo").c_str(), 0644), 0);
    dir.write("src.bin", data);
    cmd.program = "/bin/sh";
    cmd.args = {"-c", "cat src.bin > fifo & exec \"$0\" -c2 fifo", dorva_binary()};
    listing = {"fifo", "src.bin"};
    stem = "fifoaa";
    stored = "fifo";
  } else {
    cmd.args = {"-c2", "/dev/stdin"};
    cmd.stdin_data = data;
    cmd.stdin_kind = StdinKind::kPipe;
    stem = "stdina";
    stored = "stdin";
  }
  Result r = run(dir, cmd);
  EXPECT_EQ(r.status, 0);
  // Chopped all the same, with a word on how a set is stitched.
  EXPECT_EQ(r.err, c.begins_with_header ? members_warning(c.fifo ? "fifo" : "/dev/stdin", "cut file #1 of inner.bin")
                                        : "");
  for (int i = 1; i <= 3; ++i) listing.push_back(cut_name(stem, i));
  std::sort(listing.begin(), listing.end());
  EXPECT_EQ(dir.files(), listing);
  expect_cut_files(dir, "", stem, expected_set(data, {1024, 1024, 476}, stored));
}

INSTANTIATE_TEST_SUITE_P(Driver, ChopUnseekable,
                         ::testing::Values(UnseekableCase{"fifo_with_header", true, true},
                                           UnseekableCase{"fifo_plain", true, false},
                                           UnseekableCase{"dev_stdin_pipe_with_header", false, true},
                                           UnseekableCase{"dev_stdin_pipe_plain", false, false}),
                         [](const ::testing::TestParamInfo<UnseekableCase>& row) {
                           return std::string(row.param.name);
                         });

}  // namespace
}  // namespace dorva_test
