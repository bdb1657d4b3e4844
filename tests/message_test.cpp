// The message channel's layout, levels and mask, captured from stderr.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "message.h"
#include "options.h"
#include "stderr_capture.h"

namespace {

using dorva_test::captured_stderr;

// Feeds pieces, lines and error numbers to the message functions and compares the text that
// captured_stderr returns for the lambda it runs. The title and the mask are global state, so
// SetUp resets the options and sets the title again before each test. One test leaves another
// title behind, which would change the indentation, and two end with the mask at 0, where an error
// prints nothing. The number conversions need neither, so their test does without the fixture.
class Message : public ::testing::Test {
 protected:
  void SetUp() override {
    dorva_reset_opts();
    message_title("dorva");
  }
  void TearDown() override { dorva_reset_opts(); }
};

// An empty piece ends the line, and the next text starts under the first one: 5 letters of title
// and the 3 characters of ":  " make 8 blanks. Two empty pieces in a row leave a line of blanks
// alone.
TEST_F(Message, Layout) {
  struct Case {
    // The braces in the table initialise this member directly, so its array of views lives as long
    // as the table. Assigning a braced list to it later would leave it dangling.
    std::initializer_list<std::string_view> pieces;
    std::string shown;
  };
  const Case cases[] = {
      {{}, "dorva:  \n"},
      {{"a", "b", "c"}, "dorva:  abc\n"},
      {{"can't open chopfile #", "3", " -- skipping.", "", "[this is probably an error.]"},
       "dorva:  can't open chopfile #3 -- skipping.\n        [this is probably an error.]\n"},
      {{"ends empty", ""}, "dorva:  ends empty\n        \n"},
      {{"a", "", "", "b"}, "dorva:  a\n        \n        b\n"},
      // Control characters in a piece never reach the terminal raw.
      {{"tab\tand\nnewline"}, "dorva:  tab\\011and\\012newline\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(captured_stderr([&] { message(MSG_ERROR, c.pieces); }), c.shown);
  }
}

// A name from a header may hold anything: the controls of C0, DEL and C1
// (raw or in UTF-8) are shown as a backslash and three octal digits, and
// the rest, UTF-8 text and stray high bytes included, as it is.
TEST_F(Message, ControlCharactersAreShownEscaped) {
  struct Case {
    std::string piece;
    std::string shown;
  };
  const Case cases[] = {
      {"plain.txt", "plain.txt"},
      {"\033]0;owned\007x", "\\033]0;owned\\007x"},
      {"\033[2J\033[H", "\\033[2J\\033[H"},
      {"a\rb\bc", "a\\015b\\010c"},
      {std::string("nul\0in", 6), "nul\\000in"},
      {"del\x7f", "del\\177"},
      {"csi\x9b" "31m", "csi\\23331m"},
      {"utf8 csi \xc2\x9b" "31m", "utf8 csi \\302\\23331m"},
      {"caf\xc3\xa9 \xc4\x81 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xc4\x81 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"latin1 \xe9t\xe9", "latin1 \xe9t\xe9"},
      {"cut \xe2\x82", "cut \xe2\\202"},
      {"back\\slash", "back\\slash"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(captured_stderr([&] { message(MSG_ERROR, {"name ", c.piece, "."}); }), "dorva:  name " + c.shown + ".\n")
        << c.piece;
  }
}

// Each level but the prompt has its bit: 1 verbose, 2 warning, 4 error, 8 debug. Mask 6 is 2 + 4,
// hence "-WE-P"; a prompt shows even at 0.
TEST_F(Message, MaskDecidesWhatIsShown) {
  struct Case {
    int16_t mask;
    const char* shown_levels;  // of verbose, warning, error, debug, prompt
  };
  const Case cases[] = {{6, "-WE-P"}, {7, "VWE-P"}, {15, "VWEDP"}, {4, "--E-P"}, {0, "----P"}};
  const int levels[] = {MSG_VERBOSE, MSG_WARNING, MSG_ERROR, MSG_DEBUG, MSG_PROMPT};
  for (const Case& c : cases) {
    std::string shown;
    // The index joins levels, the letters "VWEDP" and the columns of shown_levels, so all three
    // must keep one order.
    for (int i = 0; i < 5; ++i) {
      message_mask = c.mask;
      bool printed = !captured_stderr([&] { message(levels[i], {"x"}); }).empty();
      shown += printed ? "VWEDP"[i] : '-';
    }
    EXPECT_EQ(shown, c.shown_levels) << "mask " << c.mask;
  }
}

TEST_F(Message, IndentationFollowsTheTitle) {
  message_title("");
  EXPECT_EQ(captured_stderr([] { message(MSG_ERROR, {"a", "", "b"}); }), ":  a\n   b\n");
  message_title("longer-title");
  EXPECT_EQ(captured_stderr([] { message(MSG_ERROR, {"a", "", "b"}); }), "longer-title:  a\n               b\n");
}

TEST_F(Message, LinesAndReasons) {
  const std::string_view lines[] = {"first", "   -x\tsecond"};
  // Unlike a piece given to message(), a line keeps its tab raw; its own 3 blanks follow the 8 of
  // the indentation.
  EXPECT_EQ(captured_stderr([&] { message_lines(MSG_ERROR, lines); }), "dorva:  first\n           -x\tsecond\n");
  EXPECT_EQ(captured_stderr([] { message_reason(MSG_ERROR, "./a01.dvp", ENOSPC); }),
            "dorva:  ./a01.dvp: No space left on device\n");
  EXPECT_EQ(captured_stderr([] { message_reason(MSG_ERROR, "x", 0); }), "dorva:  x: the system gave no reason\n");
  // Both at the level given, under the mask.
  message_mask = 0;
  EXPECT_EQ(captured_stderr([&] {
              message_lines(MSG_ERROR, lines);
              message_reason(MSG_ERROR, "x", EIO);
            }),
            "");
}

TEST(NumberText, Decimal) {
  struct Case {
    long n;
    const char* text;
  };
  const Case cases[] = {{0, "0"}, {7, "7"}, {-32768, "-32768"}, {70000, "70000"}, {2147483647L, "2147483647"}};
  for (const Case& c : cases) EXPECT_STREQ(dorva_itos(c.n), c.text);
  // Room for three digits and the terminating null: a longer number loses its last digits, not its
  // first.
  char small[4];
  fmtnum(small, sizeof small, 123456);
  EXPECT_STREQ(small, "123");
}

}  // namespace
