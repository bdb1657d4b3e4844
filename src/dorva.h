// dorva: chops a file into numbered cut files (a 1024-byte text header plus a
// slice of the data each) and stitches a set of cut files back together,
// checking every piece's byte count and a running CRC-16.
//
// This header declares the program's own operations: the option settings and
// their parser, cut-file naming and opening, the cut-file header, the chop
// and stitch engines, and the driver that chooses between them.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "compat.h"

using int32 = std::int32_t;

// ---------------------------------------------------------------------------
// Option settings (options.cpp). Written only by dorva_parse_opts; a text
// option is null until given, and an option given with nothing behind its
// letter is present and empty. A mode is on as soon as its text is present;
// a text is used as a value only when it is non-empty.

// Cut-file size in units of 1024 bytes, header included (-c).
extern int32 file_size_blocks;
inline constexpr int32 kDefaultBlocks = 1421;
// The largest -c value: K x 1024 must fit the header's signed 32-bit size.
inline constexpr int32 kMaxBlocks = 2097151;

extern const char* target_opt;    // -t: name to record (chop) or to write (stitch)
extern const char* prompt_opt;    // -p: prompted mode; non-empty: cut-file directory
extern const char* device_opt;    // -d: device mode; non-empty: the one cut-file name
extern const char* cutfile_path;  // -P: cut-file directory, never empty
extern const char* file_stem;     // -S: source of the six-letter stem, even when empty
// -r: the number of recovery files a chop adds, 1 to 99; 0 for none.
extern int recovery_files;
// -f: an existing file that a stitch would replace, or cut files of another
// set that a chop would write over, are replaced without asking.
extern bool force_opt;
// A set has at most 99 recovery files (their index and count are two digits).
inline constexpr int kMaxRecoveryFiles = 99;

// Applies every option argument of argv[1..argc-1] from left to right,
// reporting each under the mask in force, and removes it, lowering `argc`;
// the file arguments stay in order at positions 1 onward. Returns 0, or -1
// after reporting "invalid argument ". Does not return for -h.
int dorva_parse_opts(int& argc, char** argv);

// Prints the version and usage text (level 4) and ends the process with 0.
[[noreturn]] void usage();

// Restores every option setting and the message mask to their start values.
void dorva_reset_opts();

// Decimal text of `n` in one static buffer, overwritten by every call: use
// the result as a piece of one message() call only.
const char* dorva_itos(long n);

// ---------------------------------------------------------------------------
// Cut-file naming and opening (naming.cpp).

// Largest cut-file number: index and count are two-digit fields.
inline constexpr int kMaxCutFiles = 99;

// The characters that end a directory part of a name. Backslash and colon
// are ordinary characters in a file name here.
inline constexpr std::string_view kPathSeparators = "/";

// The part of `p` after its last "/" (all of `p` when it has none); a view
// into `p`. Reports the result at level 8 when it differs.
std::string_view stripname(std::string_view p);

// stripname without the report.
std::string_view base_name(std::string_view p);

// True for the ASCII letters A to Z and a to z.
bool is_letter(char c);

// The cut-file directory: -P when given, else a non-empty -p,
// else `fallback`.
std::string_view pathof(std::string_view fallback = ".");

// The six-character stem of the cut files of `p`, in a static buffer valid
// until the next call: the -S text when given (cut or padded with "a" to
// six), else the first six letters of p's base name, lower-cased, padded
// with "a".
const char* getstem(std::string_view p);

// The stem getstem() gives `p`, into `stem` (seven bytes), without the
// reports.
void stem_of(std::string_view p, char* stem);

// Name of cut file `count` of the set of `fname` in directory `dir`
// ("%s/%6s%02d.dvp"), or the device name in device mode. Prints nothing.
std::string cutfile_name(std::string_view fname, int count, std::string_view dir);

// Name of cut file `count` of the set to which the cut file `fname` belongs,
// as a stitch looks for it: as cutfile_name(), but with the stem's letters
// and the extension as `fname` writes them (DOCTAR01.DVP: DOCTAR02.DVP).
// Prints nothing.
std::string member_name(std::string_view fname, int count, std::string_view dir);

// Waits at the controlling terminal (never standard input) until Enter:
// single keys, echoed, terminal settings restored on every road, an
// interrupt included. Returns 0, or -1 after a level-4 message when there is
// no terminal or its input ended. With `stop` given, the key q (either case)
// also ends the wait, and sets *stop; with `lost` given, so does the key s,
// setting *lost.
int waitforenter(bool* stop = nullptr, bool* lost = nullptr);

// Asks `question` (shown at prompt level) at the controlling terminal,
// never standard input, and reads the answer in single keys, echoed, until
// Enter; the terminal settings are restored on every road, an interrupt
// included. True when the first key that is not a blank is y or Y; false
// for any other answer, for none, and when the terminal's input ends.
// Nothing when there is no terminal to ask at: the question is then not
// shown.
std::optional<bool> ask_yes(std::initializer_list<std::string_view> question);

// What dorva_open_file gives back: the stream (not open when the open
// failed; the caller reports that, with `name` and the error number
// `error`), and whether the disk prompt could not be answered (reported) or
// was answered with q, either of which ends the run.
struct CutFileOpen {
  Stream stream;
  bool prompt_failed = false;
  // A stitch's disk prompt was answered with s: the disk of this cut file
  // is lost. Nothing was opened.
  bool lost = false;
  std::string name;          // the name opened, or that would have been
  bool created = false;      // nothing of that name existed before the open
  bool not_regular = false;  // the name holds a FIFO, socket or device (not
                             // in device mode), which is not opened to write;
                             // to read, nor is a directory
  int error = 0;             // why the open failed (errno), when it did
};

// Opens cut file `count` of the set of `fname` with `mode`, looking in `dir`
// unless -P or -p name the directory. In device and prompted mode it first
// asks for the next disk and waits for Enter (q stops the run; a stitch also
// takes s, `lost`); there a cut file to be written that cannot be created is
// reported at the prompt level and asked for again, on another disk, so
// that the caller sees no such failure. Outside device mode a name to
// be written that holds anything but a regular file or a directory is not
// opened (`not_regular`); a directory fails to open. With "rb" (stitching)
// the name is member_name()'s, and outside device mode anything but a
// regular file or a block device at that name counts as a file that cannot
// be opened, so that a FIFO never blocks the run. With "wb" a cut file that
// is there already is written over in place ("wb in place"): the caller
// sets its final length.
CutFileOpen dorva_open_file(std::string_view fname, int count, const char* mode,
                            std::string_view dir = ".");

// 0 when the part of `fn` after its last "/" is a cut-file name (six
// letters, two digits, ".dvp" in any case), or always in device mode; -1
// after a level-4 message otherwise.
int dorva_parse_filename(std::string_view fn);

// Whether the part of `fn` after its last "/" is named like a cut file or
// a recovery file, in any case: six letters, two digits and ".dvp" or
// ".dvr", also with what a browser, a file manager or a downloader adds to
// a copy ("x01 (1).dvp", "x01(1).dvp", "x01-1.dvp", "x01 - Copy.dvp",
// "Copy of x01.dvp", "x01.dvp.1", "x01.dvp.part").
enum class NameForm { kNone, kCutFile, kRecoveryFile };
NameForm member_name_form(std::string_view fn);

// True when `name` exists and is the file `st` describes (device and inode).
bool same_file(const std::string& name, const struct stat& st);

// ---------------------------------------------------------------------------
// The cut-file header (header.cpp). 1024 bytes of text:
//   "#!/bin/sh\nexec dorva -v \"$0\" \"$@\"\n"   the header magic, 34 bytes
//   "%02d\n"    index of this cut file, 1 to 99
//   "%02d\n"    count of cut files in the set; 99 while not yet known
//   "%010ld\n"  data bytes that follow the header
//   "0x%lX\n"   running CRC-16 of the set's data through this cut file
//   "%s\n\n\n\n" name of the file to rebuild, then three empty lines
//   0x1A, newlines up to offset 1022, 0x1A at offset 1023.

inline constexpr size_t kHeaderBytes = 1024;
inline constexpr std::string_view kHeaderMagic = "#!/bin/sh\nexec dorva -v \"$0\" \"$@\"\n";
// The count patch rewrites the magic, the index line and the count digits.
inline constexpr size_t kCountPatchBytes = 39;
// Longest stored name that always fits in the header text.
inline constexpr size_t kMaxStoredName = 960;
// The count recorded while the total is not known yet.
inline constexpr int kPlaceholderCount = 99;

static_assert(kHeaderMagic.size() == 34);
static_assert(kCountPatchBytes == kHeaderMagic.size() + 5);

// Positions of the header's lines, numbered from 0 as the reader splits them.
enum HeaderLine : size_t {
  kMagicLine1 = 0,  // "#!/bin/sh"
  kMagicLine2 = 1,  // the exec line
  kIndexLine = 2,   // "%02d": this cut file's number
  kCountLine = 3,   // "%02d": the number of cut files, 99 while unknown
  kSizeLine = 4,    // "%010ld": data bytes after the header
  kCrcLine = 5,     // "0x%lX": running CRC-16 through this cut file
  kNameLine = 6,    // the stored name
  kRecoveryLine = 7,  // empty; in a recovery file, its recovery line
  kRestLine = 9,    // the unsplit rest of the block after the ninth newline
};
inline constexpr size_t kHeaderLineCount = 10;

// The lines of a header as the reader splits them: entries 0 to 8 are its
// first nine lines without their newlines, entry kRestLine the rest of the
// block; each runs to its first zero byte, if it holds one. A value of its
// own: later reads do not change it.
using HeaderLines = std::array<std::string, kHeaderLineCount>;

// What a header records, taken from its lines.
struct CutFileHeader {
  int32 index = 0;        // the index line's value, saturated to int32
  int32 count = 0;        // the count line's value, saturated to int32
  int32 size = 0;         // the size line's value, saturated to int32
  std::uint16_t crc = 0;  // the CRC line's value (crc_line_value)
  std::string name;       // the stored name
  std::string size_text;  // the size line as written, for messages
  // The line after the name: empty in a cut file, the recovery line in a
  // recovery file (recovery_format.h).
  std::string recovery_line;
};

// The name write_header stores: a non-empty -t, else the base name of
// `filename`. Prints nothing.
std::string_view stored_name(std::string_view filename);

// Writes the 1024-byte header at the stream's current position. Returns 1
// when all of it was written, 0 otherwise (the caller reports it).
int write_header(Stream& fp, int index, int count, int32 size, int32 crc,
                 std::string_view filename);

// The count patch: overwrites the start of the header of an existing cut
// file (the magic, the index line and the count digits, kCountPatchBytes
// in all, laid out exactly as write_header lays them out) so that it records
// `count`. Returns false when the write failed (the caller reports it).
bool write_count_patch(Stream& fp, int index, int count);

// What the reader found at the start of a stream.
enum class HeaderVerdict {
  kHeader,    // a header that parses: a cut file
  kNone,      // no header magic, or too short to hold it: ordinary input
  kCutShort,  // the magic, but the input ends before 1024 bytes
  kDamaged,   // the magic and 1024 bytes, but the lines do not parse
};

// The reader's verdict, and the header's lines when it is kHeader.
struct HeaderLook {
  HeaderVerdict verdict = HeaderVerdict::kNone;
  HeaderLines lines;
};

// Reads 1024 bytes from the current position and splits them into lines.
// Reports why a header is refused: at level 1 when the input is too short
// or lacks the magic, at level 4 when it begins with the magic but does not
// parse. In a header it accepts, the index, count and size lines are digits
// only and the CRC and name lines are not empty.
HeaderLook dorva_look_for_header(Stream& fp);

// dorva_look_for_header, giving the lines of a header only.
std::optional<HeaderLines> dorva_load_header(Stream& fp);

// The fields of a header that dorva_load_header accepted.
CutFileHeader header_fields(const HeaderLines& lines);

// dorva_load_header, then header_fields.
std::optional<CutFileHeader> read_header(Stream& fp);

// -1 when `s` holds a character that is not a decimal digit or more than 12
// digits; otherwise its number of digits, 0 to 12.
int dorva_parse_number(std::string_view s);

// The decimal value of a header's digit line, saturated to the int32 range.
int32 header_decimal(std::string_view s);

// The value a CRC line records: the low 16 bits of the line read as a signed
// 32-bit number whose prefix chooses the base ("0x" hexadecimal, "0" octal,
// else decimal); out-of-range values saturate, text without a number gives 0.
std::uint16_t crc_line_value(const std::string& s);

// ---------------------------------------------------------------------------
// The engines (chop.cpp, stitch.cpp) and the driver (driver.cpp).

// Bytes moved per read or write: 1 MiB. Large enough that the cost of a
// system call vanishes next to the copy and the CRC (1 KiB blocks spend
// about 0.4 s of CPU per GiB in calls alone); measured against 256 KiB and
// 512 KiB blocks with bench/bench.sh, 1 MiB was as fast or faster. The two
// engines' buffers are the program's only large memory.
inline constexpr size_t kTransferBytes = 1024 * 1024;

// Splits `fp`, read once from its current position to its end, into the
// cut files of the set of `fname`. Returns 0 when the set is complete, -1
// after a level-4 message. Refuses, before opening a cut file, to go beyond
// 99 cut files and to write over the input, anything but a regular file or
// (without -f) a member of another set (chopnames.h). Once the set is
// complete, removes what is left of the set it replaced. Outside device and
// prompted mode it refuses a set that another chop holds locked, and holds
// the lock itself until it returns. A regular input that changes while it
// is read fails the chop, which leaves the set incomplete.
int dorva_chop(Stream& fp, std::string_view fname);

// Bytes to request next from a cut file that declares `size` data bytes, of
// which `nowsize` are copied: the smaller of the rest and kTransferBytes.
std::size_t toread(int32 size, int32 nowsize);

// Rebuilds the target of the set to which the cut file `fname` belongs;
// `header` is that file's parsed header. Returns 0 when every cut file was
// whole and matched its header, 1 when the loop ran to its end but the
// result failed a check (reported), -1 after an abort (reported).
int dorva_stitch(std::string_view fname, const CutFileHeader& header);

// The whole program: parses the options, chops or stitches, and returns the
// process exit status.
int dorva_main(int argc, char** argv);
