// The cut-file header in process: the writer's bytes against headers built by
// hand, the reader's verdicts, messages and levels for damaged headers, and its
// line array.
#include <gtest/gtest.h>

#include "cutfile_fixture.h"
#include "driver.h"
#include "harness.h"
#include "header.h"
#include "message.h"
#include "options.h"
#include "stderr_capture.h"
#include "test_support.h"

namespace dorva_test {
namespace {

// Fixture for writing a header to a file and reading one back through the real stream code.
// written() and loaded() each replace their own file in dir_, so one test can call them
// repeatedly.
class Header : public ::testing::Test {
 protected:
  void SetUp() override {
    dorva_reset_opts();
    message_title("dorva");
  }
  // The tests assign to globals such as target_opt, which outlive the test; resetting afterwards
  // as well keeps options from leaking into tests outside this fixture.
  void TearDown() override { dorva_reset_opts(); }

  // Writes one header into a fresh file; returns write_header's result and
  // the file's bytes.
  std::pair<int, std::string> written(int index, int count, int32 size, int32 crc, std::string_view name,
                                      const std::string& before = "") {
    Stream s = Stream::open(dir_.at("h.bin").c_str(), "wb");
    EXPECT_TRUE(s.is_open());
    // Puts the stream at a non-zero position when `before` is given, so the header does not start
    // at the beginning of the file.
    EXPECT_EQ(s.write(before.data(), before.size()), before.size());
    int result = write_header(s, index, count, size, crc, chop_plan(name));
    // The stream has to be closed before the file is read back, as buffered bytes might not have
    // reached it yet.
    EXPECT_TRUE(s.close());
    return {result, dir_.read("h.bin")};
  }

  // Reads a header from a file holding `bytes`; returns the reader's result
  // and what it printed.
  std::pair<std::optional<HeaderLines>, std::string> loaded(const std::string& bytes) {
    dir_.write("in.bin", bytes);
    Stream s = Stream::open(dir_.at("in.bin").c_str(), "rb");
    EXPECT_TRUE(s.is_open());
    std::optional<HeaderLines> h;
    // Only the reader call runs under the capture, so the text returned holds its messages and
    // nothing from opening the file. The lambda stores the result through a reference.
    std::string err = captured_stderr([&] { h = dorva_load_header(s); });
    return {h, err};
  }

  Scratch dir_;
};

TEST_F(Header, WriterMatchesTheFormat) {
  struct Case {
    const char* name;
    int index, count;
    int32 size;
    int32 crc;
    std::string filename;
    const char* target;  // -t, or null
    std::string stored;
  };
  // 2 + 958 = 960 characters, the limit when the CRC is 0xFFFF: 34 bytes of magic, 3 of index, 3
  // of count, 11 of size, 7 of CRC, 960 of name, 4 newlines and 0x1A make 1023.
  const std::string long_target = "t/" + std::string(958, 'n');
  // `stored` is the name expected in the header: the part of `filename` after its last slash, or a
  // non-empty target exactly as given, directory included. largest_size is 2097151 * 1024, the
  // greatest multiple of 1024 that fits in 32 signed bits.
  const Case cases[] = {
      // A fresh header: placeholder count, the full cut-file size, CRC 0.
      {"fresh", 1, 99, 1421 * 1024, 0, "BIG.DAT1", nullptr, "BIG.DAT1"},
      {"four_crc_digits", 2, 3, 736256, 0xBEEF, "BIG.DAT", nullptr, "BIG.DAT"},
      {"crc_without_leading_zeros", 3, 3, 527488, 0x00A1, "BIG.DAT", nullptr, "BIG.DAT"},
      {"crc_start_value", 1, 1, 0, 0xFFFF, "dorva.fil", nullptr, "dorva.fil"},
      {"largest_size", 99, 99, 2147482624, 0x1000, "x", nullptr, "x"},
      {"base_name_stored", 1, 1, 5, 0x1, "dir/x.bin", nullptr, "x.bin"},
      // Backslash and colon are part of the name.
      {"base_name_after_the_last_slash", 1, 1, 5, 0x1, "a:b\\c/d\\x:y.bin", nullptr, "d\\x:y.bin"},
      {"target_with_directory", 1, 1, 5, 0x1, "dir/x.bin", "out/y.bin", "out/y.bin"},
      {"empty_target", 1, 1, 5, 0x1, "dir/x.bin", "", "x.bin"},
      // The longest name that fits: the text fills 1023 bytes exactly.
      {"name_of_960", 1, 1, 0, 0xFFFF, std::string(960, 'n'), nullptr, std::string(960, 'n')},
      {"target_of_960", 1, 1, 0, 0xFFFF, "x", long_target.c_str(), long_target},
  };
  for (const Case& c : cases) {
    // Has to be set before written(), because the stored name depends on it. It is assigned for
    // every case, so a target from one row does not carry over to the next.
    target_opt = c.target;
    auto [result, bytes] = written(c.index, c.count, c.size, c.crc, c.filename);
    EXPECT_EQ(result, 1) << c.name;
    // Fatal, unlike the result check above: comparing content makes sense only for a complete
    // 1024-byte block.
    ASSERT_EQ(bytes.size(), 1024u) << c.name;
    EXPECT_TRUE(same_bytes(bytes, expected_header(c.index, c.count, static_cast<unsigned long>(c.size),
                                                  static_cast<unsigned>(c.crc), c.stored)))
        << c.name;
  }
}

TEST_F(Header, FreshHeaderLayout) {
  // An eight-character name: a 68-byte text, then newlines to 1022.
  auto [result, bytes] = written(1, 99, 1421 * 1024, 0, "BIG.DAT1");
  ASSERT_EQ(result, 1);
  ASSERT_EQ(bytes.size(), 1024u);
  // The bytes are spelled out here instead of coming from expected_header(), which makes this an
  // independent check of the layout. The lengths add up as 34 for the magic, then 3, 3, 11, 4 and
  // 9 for the five fields, 3 newlines and 0x1A, 68 in all; 1421 * 1024 gives 1455104.
  EXPECT_EQ(bytes.substr(0, 68), kMagic + "01\n99\n0001455104\n0x0\nBIG.DAT1\n\n\n\n\x1a");
  // 68 + 955 = 1023, so the padding ends just before the closing 0x1A, the last byte of the block.
  EXPECT_EQ(bytes.substr(68, 955), std::string(955, '\n'));
  EXPECT_EQ(bytes.substr(1023), "\x1a");
}

// With three bytes ahead of it the header covers offsets 3 to 1026. A writer that sought to the
// start, or padded up to file offset 1024, would fail here.
TEST_F(Header, WriterWritesAtTheCurrentPosition) {
  auto [result, bytes] = written(1, 1, 3, 0x12, "x", "abc");
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(same_bytes(bytes, "abc" + expected_header(1, 1, 3, 0x12, "x")));
}

TEST_F(Header, NameTooLongForTheTextIsNotWritten) {
  // One character more than name_of_960 above: the text would need 1024 bytes and leave no room
  // for the closing 0x1A.
  auto [result, bytes] = written(1, 1, 0, 0xFFFF, std::string(961, 'n'));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(bytes, "");  // no partial header
}

// ---------------------------------------------------------------------------
// The reader.

struct ReadCase {
  // Also becomes the suffix of the generated test name, so it has to be unique and made of
  // letters, digits and underscores.
  const char* name;
  std::string bytes;
  bool accepted;
  int level;  // level of the messages, 0 when there are none
  std::string err;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of ReadCase. A
// failing row is then shown by name instead of as a dump of the object.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

// A header whose lines after the magic are as given, the others valid.
std::string with_index(const std::string& s) { return header_block(s, "03", "0000000100", "0x1234", "x.bin"); }
std::string with_count(const std::string& s) { return header_block("01", s, "0000000100", "0x1234", "x.bin"); }
std::string with_size(const std::string& s) { return header_block("01", "03", s, "0x1234", "x.bin"); }
std::string with_crc(const std::string& s) { return header_block("01", "03", "0000000100", s, "x.bin"); }
std::string with_name(const std::string& s) { return header_block("01", "03", "0000000100", "0x1234", s); }

const std::string kValid = expected_header(1, 3, 100, 0x1234, "x.bin");
const std::string kShort = line("header too short [0] header parsing failed (this may be normal).");
const std::string kNoMagic = line("magic string not found, parsing failed (this may be normal).");
const std::string kFewLines = line("not enough lines in header, parsing failed");
const std::string kBadIndex = line("invalid header index value, parsing failed");
const std::string kBadCount = line("invalid header count value, parsing failed");
const std::string kBadSize = line("invalid header size value, parsing failed");
const std::string kOddIndex = line("questionable header index value");
const std::string kOddCount = line("questionable header count value");
const std::string kOddSize = line("questionable header size value");
const std::string kBadNameOrCrc = line("invalid filename or crc value in header");

// Works on its own copy, so kValid stays intact for the other rows. `at` must lie inside the
// string.
std::string with_byte(std::string s, size_t at, char c) {
  s[at] = c;
  return s;
}

// The magic, then `newlines` lines of a valid header's content at most, then
// filler without newlines up to 1024 bytes.
std::string with_newlines(int newlines) {
  // Nine newlines end complete lines here: two in the magic, five after the fields and two for
  // empty lines.
  std::string text = kMagic + "01\n03\n0000000100\n0x1234\nx.bin\n\n\n";
  int have = 9;
  while (have > newlines) {
    // Cuts from the last newline to the end. For 8 only the final newline goes; for 2 the text
    // shrinks to the magic followed by "01", with no newline after it.
    text.erase(text.rfind('\n'));
    --have;
  }
  // Filling up to 1024 bytes gets the block past the length check, so the number of newlines alone
  // decides. With nine, the filler lands in the unsplit rest of the block.
  return text + std::string(1024 - text.size(), 'x');
}

// Inherits the file helpers from Header and adds the parameter, so each row runs with a fresh
// fixture and scratch directory.
class HeaderReader : public Header, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(HeaderReader, VerdictAndMessages) {
  const ReadCase& c = GetParam();
  // Switches on the bits for levels 1, 2, 4 and 8, so every message the rows expect is visible
  // during the first read.
  message_mask = 15;
  auto [h, err] = loaded(c.bytes);
  EXPECT_EQ(h.has_value(), c.accepted);
  EXPECT_EQ(err, c.err);
  // Zero also marks the row questionable_then_invalid: it prints one message at level 2 and one at
  // level 4, so hiding a single level would not silence it.
  if (c.level != 0) {
    // Every message of the case is at its level: hidden without that bit.
    message_mask = static_cast<int16_t>(15 & ~c.level);
    EXPECT_EQ(loaded(c.bytes).second, "");
  }
}

// The magic fills offsets 0 to 33, so the rows that alter bytes 20 and 33 damage its middle and
// its last byte. In the zero-byte rows the length is passed explicitly, because a string built
// from the literal alone would end at the zero. Their literals are split because "\01" would be
// read as a single octal escape. The checks see only what precedes the zero: "0\0" "1" counts as
// one digit and warns, while a field starting with a zero byte counts as empty.
INSTANTIATE_TEST_SUITE_P(
    Reader, HeaderReader,
    ::testing::Values(
        ReadCase{"valid", kValid + "data", true, 0, ""},
        ReadCase{"header_alone", kValid, true, 0, ""},
        // Ordinary input: level 1, "this may be normal".
        ReadCase{"empty_file", "", false, 1, kShort},
        ReadCase{"one_byte_short", kValid.substr(0, 1023), false, 1, kShort},
        ReadCase{"magic_in_other_case", header_block("01", "03", "0000000100", "0x1234", "x.bin",
                                                     "#!/bin/SH\nexec dorva -v \"$0\" \"$@\"\n"),
                 false, 1, kNoMagic},
        ReadCase{"magic_with_crlf", header_block("01", "03", "0000000100", "0x1234", "x.bin",
                                                 "#!/bin/sh\r\nexec dorva -v \"$0\" \"$@\"\r\n"),
                 false, 1, kNoMagic},
        ReadCase{"zero_byte_in_magic", with_byte(kValid, 20, '\0'), false, 1, kNoMagic},
        ReadCase{"last_magic_byte_differs", with_byte(kValid, 33, ' '), false, 1, kNoMagic},
        ReadCase{"random_data", random_bytes(2048, 1), false, 1, kNoMagic},
        // The magic, but a damaged header: level 4.
        ReadCase{"eight_newlines", with_newlines(8), false, 4, kFewLines},
        ReadCase{"nine_newlines_are_enough", with_newlines(9), true, 0, ""},
        ReadCase{"magic_alone", with_newlines(2), false, 4, kFewLines},
        // Index: two digits pass, 1 or 3 to 12 digits warn (level 2) and
        // are accepted, anything else is invalid.
        ReadCase{"index_one_digit", with_index("1"), true, 2, kOddIndex},
        ReadCase{"index_three_digits", with_index("001"), true, 2, kOddIndex},
        ReadCase{"index_twelve_digits", with_index("123456789012"), true, 2, kOddIndex},
        ReadCase{"index_thirteen_digits", with_index("1234567890123"), false, 4, kBadIndex},
        ReadCase{"index_empty", with_index(""), false, 4, kBadIndex},
        ReadCase{"index_blank", with_index(" "), false, 4, kBadIndex},
        ReadCase{"index_leading_blank", with_index(" 1"), false, 4, kBadIndex},
        ReadCase{"index_trailing_blank", with_index("01 "), false, 4, kBadIndex},
        ReadCase{"index_plus_sign", with_index("+1"), false, 4, kBadIndex},
        ReadCase{"index_minus_sign", with_index("-1"), false, 4, kBadIndex},
        ReadCase{"index_letter", with_index("1a"), false, 4, kBadIndex},
        ReadCase{"index_carriage_return", with_index("01\r"), false, 4, kBadIndex},
        ReadCase{"count_one_digit", with_count("3"), true, 2, kOddCount},
        ReadCase{"count_twelve_digits", with_count("000000000003"), true, 2, kOddCount},
        ReadCase{"count_thirteen_digits", with_count("0000000000003"), false, 4, kBadCount},
        ReadCase{"count_empty", with_count(""), false, 4, kBadCount},
        ReadCase{"count_blank_inside", with_count("9 9"), false, 4, kBadCount},
        ReadCase{"count_hex_digit", with_count("0f"), false, 4, kBadCount},
        // Size: exactly ten digits pass silently.
        ReadCase{"size_one_digit", with_size("0"), true, 2, kOddSize},
        ReadCase{"size_nine_digits", with_size("000000100"), true, 2, kOddSize},
        ReadCase{"size_eleven_digits", with_size("00000000100"), true, 2, kOddSize},
        ReadCase{"size_twelve_digits", with_size("000000000100"), true, 2, kOddSize},
        ReadCase{"size_thirteen_digits", with_size("0000000000100"), false, 4, kBadSize},
        ReadCase{"size_empty", with_size(""), false, 4, kBadSize},
        ReadCase{"size_sign", with_size("-000000100"), false, 4, kBadSize},
        ReadCase{"size_letter", with_size("00000x0100"), false, 4, kBadSize},
        // Every questionable field warns, in line order.
        ReadCase{"all_questionable", header_block("1", "3", "100", "0x1234", "x.bin"), true, 2,
                 kOddIndex + kOddCount + kOddSize},
        // The first invalid field ends the parse.
        ReadCase{"questionable_then_invalid", header_block("1", "", "", "0x1234", "x.bin"), false, 0,
                 kOddIndex + kBadCount},
        // CRC and name lines: any text passes, empty does not.
        ReadCase{"crc_empty", with_crc(""), false, 4, kBadNameOrCrc},
        ReadCase{"crc_without_prefix", with_crc("1234"), true, 0, ""},
        ReadCase{"crc_any_text", with_crc("zz"), true, 0, ""},
        ReadCase{"name_empty", with_name(""), false, 4, kBadNameOrCrc},
        ReadCase{"crc_and_name_empty", header_block("01", "03", "0000000100", "", ""), false, 4, kBadNameOrCrc},
        // A zero byte ends a line's text for the checks.
        ReadCase{"zero_byte_in_index", with_index(std::string("0\0" "1", 3)), true, 2, kOddIndex},
        ReadCase{"zero_byte_starts_count", with_count(std::string("\0" "03", 3)), false, 4, kBadCount},
        ReadCase{"zero_byte_in_size", with_size(std::string("00000\0" "00100", 11)), true, 2, kOddSize},
        ReadCase{"zero_byte_starts_crc", with_crc(std::string("\0" "0x1234", 7)), false, 4, kBadNameOrCrc},
        ReadCase{"zero_byte_starts_name", with_name(std::string("\0" "x.bin", 6)), false, 4, kBadNameOrCrc},
        ReadCase{"zero_byte_in_name", with_name(std::string("x\0" ".bin", 6)), true, 0, ""}),
    [](const ::testing::TestParamInfo<ReadCase>& row) { return std::string(row.param.name); });

TEST_F(Header, LinesOfAValidHeader) {
  dir_.write("in.bin", expected_header(2, 3, 736256, 0xBEEF, "BIG.DAT") + "DATA");
  Stream s = Stream::open(dir_.at("in.bin").c_str(), "rb");
  const std::optional<HeaderLines> h = dorva_load_header(s);
  ASSERT_TRUE(h.has_value());
  const char* lines[] = {"#!/bin/sh", "exec dorva -v \"$0\" \"$@\"", "02", "03", "0000736256", "0xBEEF",
                         "BIG.DAT", "", ""};
  // The first nine entries are the lines without their newlines, the two lines of the magic
  // included; the two empty ones at the end are real entries.
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ((*h)[i], lines[i]) << i;
  // The last entry is the unsplit rest of the block after the ninth
  // newline: the third empty line's newline, 0x1A (the text is 70 bytes),
  // the padding up to 1022, 0x1A.
  EXPECT_EQ((*h)[kRestLine], "\n\x1a" + std::string(1023 - 70, '\n') + "\x1a");
  // The stream stands right after the header.
  char next[8];
  // Eight bytes are requested but four remain, so a stream left short of or beyond offset 1024
  // would give another count or other text.
  EXPECT_EQ(s.read(next, sizeof next), 4u);
  EXPECT_EQ(std::string(next, 4), "DATA");
}

TEST_F(Header, FieldsOfAValidHeader) {
  struct Case {
    const char* name;
    std::string header;
    // size_text is expected to keep the digits as they stand in the header, leading zeros
    // included: 736256 goes with "0000736256". recovery_line is expected to be empty in all rows.
    CutFileHeader fields;
  };
  const Case cases[] = {
      {"ordinary", expected_header(2, 3, 736256, 0xBEEF, "BIG.DAT"), {2, 3, 736256, 0xBEEF, "BIG.DAT", "0000736256", ""}},
      {"placeholder_count", expected_header(7, 99, 0, 0x0, "x"), {7, 99, 0, 0x0, "x", "0000000000", ""}},
      {"largest_size", expected_header(1, 1, INT32_MAX, 0xFFFF, "a b"),
       {1, 1, INT32_MAX, 0xFFFF, "a b", "2147483647", ""}},
  };
  for (const Case& c : cases) {
    dir_.write("in.bin", c.header);
    Stream s = Stream::open(dir_.at("in.bin").c_str(), "rb");
    const std::optional<CutFileHeader> h = read_header(s);
    // Stops the test on a rejected header, since the checks below dereference `h`.
    ASSERT_TRUE(h.has_value()) << c.name;
    EXPECT_EQ(h->index, c.fields.index) << c.name;
    EXPECT_EQ(h->count, c.fields.count) << c.name;
    EXPECT_EQ(h->size, c.fields.size) << c.name;
    EXPECT_EQ(h->crc, c.fields.crc) << c.name;
    EXPECT_EQ(h->name, c.fields.name) << c.name;
    EXPECT_EQ(h->size_text, c.fields.size_text) << c.name;
    EXPECT_EQ(h->recovery_line, c.fields.recovery_line) << c.name;
  }
}

TEST_F(Header, CountPatchRewritesOnlyTheIndexAndCount) {
  // The patch of an existing header leaves every byte after the count
  // digits as it was, and reads back as the new count.
  const std::string before = expected_header(4, 99, 1234, 0xABC, "some name.bin") + "data";
  dir_.write("p.bin", before);
  // Opens for update without truncating; "wb" would empty the file before the patch.
  Stream s = Stream::open(dir_.at("p.bin").c_str(), "r+b");
  ASSERT_TRUE(s.is_open());
  // The index is passed again as 4 because the patch rewrites it along with the count. The count
  // digits sit at offsets 37 and 38, after the 34-byte magic and "04\n", and change from 99 to 12.
  ASSERT_TRUE(write_count_patch(s, 4, 12));
  ASSERT_TRUE(s.close());
  const std::string after = dir_.read("p.bin");
  EXPECT_EQ(after, expected_header(4, 12, 1234, 0xABC, "some name.bin") + "data");
  // Compares the part past the patch directly with the original bytes, so this check does not
  // depend on expected_header().
  EXPECT_EQ(after.substr(kCountPatchBytes), before.substr(kCountPatchBytes));
}

TEST_F(Header, StreamStandsAfterTheBlockWhateverTheVerdict) {
  // 1024 bytes of 'x' fail at the magic, the first check after the length. The whole block must be
  // consumed even so, leaving the five bytes of "after".
  dir_.write("in.bin", std::string(1024, 'x') + "after");
  Stream s = Stream::open(dir_.at("in.bin").c_str(), "rb");
  EXPECT_FALSE(dorva_load_header(s).has_value());
  char next[8];
  EXPECT_EQ(s.read(next, sizeof next), 5u);
  EXPECT_EQ(std::string(next, 5), "after");
}

TEST_F(Header, EarlierResultSurvivesALaterRead) {
  dir_.write("a.bin", expected_header(1, 2, 10, 0x1, "first.bin"));
  dir_.write("b.bin", expected_header(2, 2, 20, 0x2, "second.bin"));
  Stream a = Stream::open(dir_.at("a.bin").c_str(), "rb");
  Stream b = Stream::open(dir_.at("b.bin").c_str(), "rb");
  const std::optional<HeaderLines> first = dorva_load_header(a);
  ASSERT_TRUE(first.has_value());
  // Read while `first` is still in use. If the reader handed out lines from a shared buffer, the
  // checks on `first` would now find the second file's values.
  const std::optional<HeaderLines> second = dorva_load_header(b);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ((*first)[kIndexLine], "01");
  EXPECT_EQ((*first)[kSizeLine], "0000000010");
  EXPECT_EQ((*first)[kNameLine], "first.bin");
  EXPECT_EQ((*second)[kNameLine], "second.bin");
}

TEST_F(Header, WrittenHeaderReadsBack) {
  // Headers of every size setting parse alike; the reader checks no option.
  for (int32 blocks : {1, 100, 1421, kMaxBlocks}) {
    auto [result, bytes] = written(5, 99, blocks * 1024, 0, "dir/name.ext");
    ASSERT_EQ(result, 1);
    // Set after the header was written and before it is read, so a reader that compared the size
    // with this option would see a value the writer did not have.
    file_size_blocks = blocks;
    // The appended bytes make the input look like a cut file with data behind its header; they
    // must not disturb the parse.
    auto [h, err] = loaded(bytes + "tail");
    ASSERT_TRUE(h.has_value()) << blocks;
    EXPECT_EQ(err, "");
    // Turns the lines already read into typed fields without going back to the stream. The name
    // comes back without "dir/", as the writer stored only the base name.
    const CutFileHeader fields = header_fields(*h);
    EXPECT_EQ(fields.size, blocks * 1024);
    EXPECT_EQ(fields.name, "name.ext");
  }
}

// The result is the number of digits, not the value: "99" gives 2. Empty text gives 0 and is thus
// distinct from -1, which stands for any non-digit, signs and blanks included, and for more than
// 12 digits. The letters in "ff" and "0x1" show that hexadecimal is not accepted.
TEST(ParseNumber, DigitCount) {
  struct Case {
    const char* text;
    int result;
  };
  const Case cases[] = {{"", 0},           {"0", 1},  {"99", 2},  {"123456789012", 12}, {"1234567890123", -1},
                        {"12a", -1},       {" 1", -1}, {"1 ", -1}, {"+1", -1},           {"-1", -1},
                        {"ff", -1},        {"0x1", -1}};
  for (const Case& c : cases) EXPECT_EQ(dorva_parse_number(c.text), c.result) << '"' << c.text << '"';
}

}  // namespace
}  // namespace dorva_test
