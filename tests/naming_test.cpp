// Cut-file naming in process: base names, stems, the cut-file directory and
// name, and the check of a cut-file name given for stitching.
#include <gtest/gtest.h>

#include "driver.h"
#include "message.h"
#include "naming.h"
#include "options.h"
#include "stderr_capture.h"

namespace dorva_test {
namespace {

class Naming : public ::testing::Test {
 protected:
  void SetUp() override {
    dorva_reset_opts();
    message_title("dorva");
  }
  void TearDown() override { dorva_reset_opts(); }
};

TEST_F(Naming, Stripname) {
  struct Case {
    std::string_view name;
    std::string_view base;
    std::string debug;  // the level-8 report, when the name has a separator
  };
  const Case cases[] = {
      // Only "/" ends a directory part: backslash and colon are ordinary
      // characters of a file name.
      {"dir/sub\\file.ext", "sub\\file.ext", "dorva:  filename stripped to: sub\\file.ext\n"},
      {"a:x.bin", "a:x.bin", ""},
      {"backup-2024-01-01T10:00:00.tar", "backup-2024-01-01T10:00:00.tar", ""},
      {"c:\\dir/y", "y", "dorva:  filename stripped to: y\n"},
      {"plain.bin", "plain.bin", ""},
      {"", "", ""},
      // A trailing separator leaves an empty base name: the report's last
      // piece is empty and starts an indented line.
      {"dir/", "", "dorva:  filename stripped to: \n        \n"},
  };
  message_mask = 15;
  for (const Case& c : cases) {
    std::string_view base;
    EXPECT_EQ(captured_stderr([&] { base = stripname(c.name); }), c.debug) << c.name;
    EXPECT_EQ(base, c.base) << c.name;
    // A view into the name itself.
    EXPECT_EQ(base.data() + base.size(), c.name.data() + c.name.size()) << c.name;
  }
}

TEST_F(Naming, Getstem) {
  struct Case {
    const char* name;
    const char* stem_option;  // -S, or null
    const char* stem;
  };
  const Case cases[] = {
      {"Report-7.TXT", nullptr, "report"},
      {"ab1", nullptr, "abaaaa"},
      {"x.1", nullptr, "xaaaaa"},
      {"a1b2c3d4e5f6g7", nullptr, "abcdef"},
      {"BIG.DAT", nullptr, "bigdat"},
      {"dorva.fil", nullptr, "dorvaf"},
      // Only the base name counts, and a name without letters gives all "a".
      {"letters/1.x", nullptr, "xaaaaa"},
      {"backup-2024-01-01T10:00:00.tar", nullptr, "backup"},
      {"a:b\\c", nullptr, "abcaaa"},
      {"dir/", nullptr, "aaaaaa"},
      {"", nullptr, "aaaaaa"},
      {"2024-01-01", nullptr, "aaaaaa"},
      // Bytes of 0x80 and above are not letters.
      {"\xc3\x9c" "ber.txt", nullptr, "bertxt"},
      // -S is taken as given: case kept, no filtering, cut or padded to six.
      {"input.bin", "Ab", "Abaaaa"},
      {"input.bin", "Qwertyuiop", "Qwerty"},
      {"input.bin", "", "aaaaaa"},
      {"input.bin", "1-2", "1-2aaa"},
  };
  for (const Case& c : cases) {
    file_stem = c.stem_option;
    EXPECT_STREQ(getstem(chop_plan(c.name)), c.stem)
        << c.name << " -S" << (c.stem_option ? c.stem_option : "(none)");
  }
}

TEST_F(Naming, GetstemReports) {
  message_mask = 15;
  EXPECT_EQ(captured_stderr([] { getstem(chop_plan("sub/in.bin")); }),
            "dorva:  getstem(sub/in.bin) called.\n"
            "dorva:  filename stripped to: in.bin\n");
  file_stem = "Ab";
  EXPECT_EQ(captured_stderr([] { getstem(chop_plan("sub/in.bin")); }),
            "dorva:  getstem(sub/in.bin) called.\n"
            "dorva:  stem overridden to: Abaaaa\n");
  // Nothing at the default mask.
  message_mask = 6;
  EXPECT_EQ(captured_stderr([] { getstem(chop_plan("sub/in.bin")); }), "");
}

TEST_F(Naming, GetstemResultIsOverwrittenByTheNextCall) {
  const char* first = getstem(chop_plan("alpha.bin"));
  EXPECT_STREQ(first, "alphab");
  getstem(chop_plan("omega.bin"));
  EXPECT_STREQ(first, "omegab");
}

TEST_F(Naming, DirectoryAndCutFileName) {
  struct Case {
    const char* name;
    const char* path;    // -P
    const char* prompt;  // -p
    const char* device;  // -d
    const char* stem;    // -S
    std::string_view fname;
    int number;
    std::string cut_file;
  };
  const Case cases[] = {
      {"current_directory", nullptr, nullptr, nullptr, nullptr, "BIG.DAT", 1, "./bigdat01.dvp"},
      {"two_digits", nullptr, nullptr, nullptr, nullptr, "BIG.DAT", 12, "./bigdat12.dvp"},
      {"last_number", nullptr, nullptr, nullptr, nullptr, "BIG.DAT", 99, "./bigdat99.dvp"},
      {"stdin_name", nullptr, nullptr, nullptr, nullptr, "dorva.fil", 3, "./dorvaf03.dvp"},
      {"stem_option", nullptr, nullptr, nullptr, "Ab", "BIG.DAT", 2, "./Abaaaa02.dvp"},
      {"path", "cut", nullptr, nullptr, nullptr, "xxxxxx.bin", 1, "cut/xxxxxx01.dvp"},
      // The option parser refuses an empty -P; given one all the same, the
      // directory is taken as it is.
      {"empty_path", "", nullptr, nullptr, nullptr, "xxxxxx.bin", 1, "/xxxxxx01.dvp"},
      {"path_wins_over_prompt", "cut", "disk", nullptr, nullptr, "xxxxxx.bin", 1, "cut/xxxxxx01.dvp"},
      {"empty_path_wins_over_prompt", "", "disk", nullptr, nullptr, "xxxxxx.bin", 1, "/xxxxxx01.dvp"},
      {"prompt_directory", nullptr, "disk", nullptr, nullptr, "xxxxxx.bin", 4, "disk/xxxxxx04.dvp"},
      {"empty_prompt_is_current_directory", nullptr, "", nullptr, nullptr, "xxxxxx.bin", 4,
       "./xxxxxx04.dvp"},
      // Device mode: the one device name, or the name as passed, for every
      // number.
      {"device_name", nullptr, nullptr, "/dev/fd0", nullptr, "sub/in.bin", 7, "/dev/fd0"},
      {"empty_device_name", nullptr, nullptr, "", nullptr, "sub/in.bin", 7, "sub/in.bin"},
      {"device_wins_over_path", "cut", nullptr, "", "Ab", "sub/in.bin", 1, "sub/in.bin"},
  };
  for (const Case& c : cases) {
    dorva_reset_opts();
    cutfile_path = c.path;
    prompt_opt = c.prompt;
    device_opt = c.device;
    file_stem = c.stem;
    if (c.device == nullptr) {
      EXPECT_EQ(pathof(), c.path ? c.path : (c.prompt && *c.prompt ? c.prompt : ".")) << c.name;
    }
    EXPECT_EQ(captured_stderr([&] { EXPECT_EQ(cutfile_name(chop_plan(c.fname), c.number), c.cut_file) << c.name; }),
              "")
        << c.name;
  }
}

// A stitch looks for the other members of a set with the stem and the
// extension as the named cut file writes them.
TEST_F(Naming, MemberName) {
  struct Case {
    const char* name;
    const char* path;    // -P
    const char* device;  // -d
    const char* stem;    // -S
    std::string_view fname;
    int number;
    std::string member;
  };
  const Case cases[] = {
      {"lower_case", nullptr, nullptr, nullptr, "doctar01.dvp", 12, "./doctar12.dvp"},
      {"upper_case", nullptr, nullptr, nullptr, "DOCTAR01.DVP", 12, "./DOCTAR12.DVP"},
      {"mixed_case", nullptr, nullptr, nullptr, "DocTar07.dVp", 3, "./DocTar03.dVp"},
      {"directory_of_the_named_file", nullptr, nullptr, nullptr, "/media/usb/DOCTAR01.DVP", 2,
       "/media/usb/DOCTAR02.DVP"},
      {"path_option", "cut", nullptr, nullptr, "usb/DOCTAR01.DVP", 2, "cut/DOCTAR02.DVP"},
      // The stem option is used as given; the extension stays as written.
      {"stem_option", nullptr, nullptr, "photos", "DOCTAR01.DVP", 2, "./photos02.DVP"},
      {"device", nullptr, "/dev/fd0", nullptr, "DOCTAR01.DVP", 2, "/dev/fd0"},
      // A name that is no cut-file name (device mode does not check it).
      {"not_a_cut_file_name", nullptr, nullptr, nullptr, "Big.Dat", 2, "./BigDat02.dvp"},
  };
  for (const Case& c : cases) {
    dorva_reset_opts();
    cutfile_path = c.path;
    device_opt = c.device;
    file_stem = c.stem;
    EXPECT_EQ(captured_stderr([&] {
                EXPECT_EQ(cutfile_name(stitch_plan(c.fname, "BIG.DAT"), c.number), c.member) << c.name;
              }),
              "")
        << c.name;
  }
}

TEST_F(Naming, ParseFilename) {
  struct Case {
    std::string_view name;
    const char* device;  // -d, or null
    int result;
    std::string err;
  };
  const std::string kNonNumeric = "dorva:  non-numeric filename index.\n";
  auto invalid = [](std::string_view n) {
    return "dorva:  invalid filename " + std::string(n) + ", can't proceed.\n";
  };
  const Case cases[] = {
      {"abcdef01.dvp", nullptr, 0, ""},
      {"ABCDEF07.DVP", nullptr, 0, ""},
      {"AbCdEf99.dVp", nullptr, 0, ""},
      {"abcdef00.dvp", nullptr, 0, ""},
      // Judged after the last "/", as a shell passes a cut file it runs.
      {"./abcdef01.dvp", nullptr, 0, ""},
      {"/x/abcdef01.dvp", nullptr, 0, ""},
      {"abcde101.dvp", nullptr, -1, invalid("abcde101.dvp")},
      {"dir/abcde101.dvp", nullptr, -1, invalid("dir/abcde101.dvp")},
      {"abcdefx1.dvp", nullptr, -1, kNonNumeric},
      {"abcdef1x.dvp", nullptr, -1, kNonNumeric},
      {"abcdef01.dvq", nullptr, -1, invalid("abcdef01.dvq")},
      {"abcdef01_dvp", nullptr, -1, invalid("abcdef01_dvp")},
      {"abcdef1.dvp", nullptr, -1, invalid("abcdef1.dvp")},
      {"abcdef001.dvp", nullptr, -1, invalid("abcdef001.dvp")},
      // An empty name is an empty piece: the rest goes on an indented line.
      {"", nullptr, -1, "dorva:  invalid filename \n        , can't proceed.\n"},
      {"abc\xe9" "ef01.dvp", nullptr, -1, invalid("abc\xe9" "ef01.dvp")},
      // Only "/" separates here.
      {"x\\abcdef01.dvp", nullptr, -1, invalid("x\\abcdef01.dvp")},
      {"abcdef01.dvp/", nullptr, -1, invalid("abcdef01.dvp/")},
      // The extension is checked before the letters and digits.
      {"abcdefxx.txt", nullptr, -1, invalid("abcdefxx.txt")},
      // Device mode accepts any name.
      {"anything at all", "", 0, ""},
      {"abcde101.dvp", "/dev/fd0", 0, ""},
  };
  for (const Case& c : cases) {
    int result = 0;
    EXPECT_EQ(captured_stderr([&] { result = dorva_parse_filename(c.name, c.device != nullptr); }), c.err)
        << c.name;
    EXPECT_EQ(result, c.result) << c.name;
  }
}

// The names a member of a set goes by, also as a copy of one: the driver
// never chops a file of such a name that holds no valid header.
TEST_F(Naming, MemberNameForm) {
  struct Case {
    const char* name;
    NameForm form;
  };
  constexpr NameForm kCut = NameForm::kCutFile, kRecovery = NameForm::kRecoveryFile, kNone = NameForm::kNone;
  const Case cases[] = {
      {"photos01.dvp", kCut}, {"PHOTOS99.DVP", kCut}, {"photos01.DvR", kRecovery}, {"../usb/photos03.dvp", kCut},
      // Browsers, file managers, downloaders.
      {"photos01 (1).dvp", kCut}, {"photos01(1).dvp", kCut}, {"photos01-1.dvp", kCut}, {"photos01_2.dvr", kRecovery},
      {"photos01 - Copy.dvp", kCut}, {"photos01 - Copy (2).dvp", kCut}, {"photos01 copy 2.dvp", kCut},
      {"photos01 (another copy).dvp", kCut}, {"Copy of photos01.dvp", kCut}, {"copy (3) of photos01.dvr", kRecovery},
      {"photos01.dvp.1", kCut}, {"photos01.dvp.12", kCut}, {"photos01.dvp~", kCut}, {"photos01.dvp.part", kCut},
      {"photos01.DVR.crdownload", kRecovery},
      // Other names.
      {"photos.tar", kNone}, {"photo01.dvp", kNone}, {"photos1.dvp", kNone}, {"photo5s01.dvp", kNone},
      {"photos01.dvpx", kNone}, {"photos01.dvp.bak", kNone}, {"photos01.dvp.", kNone}, {"photos01.tar.dvp", kNone},
      {"photos01x.dvp", kNone}, {"photos01 (1).txt", kNone}, {"Copy of photos.tar", kNone},
      {"Copy (x) of photos01.dvp", kNone}, {"photos01.dvp/", kNone}, {"", kNone}, {"dvp", kNone},
  };
  for (const Case& c : cases) EXPECT_EQ(member_name_form(c.name), c.form) << c.name;
}

}  // namespace
}  // namespace dorva_test
