// The leveled message channel: everything the program prints goes through
// message(), on the standard error stream, behind the program's title.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <span>
#include <string_view>

// Message levels. Every call of message() passes exactly one of them.
inline constexpr int MSG_VERBOSE = 1;
inline constexpr int MSG_WARNING = 2;
inline constexpr int MSG_ERROR = 4;
inline constexpr int MSG_DEBUG = 8;
inline constexpr int MSG_PROMPT = 16;  // always shown, whatever the mask

// The levels that are shown. Starts at 6 (warnings and errors); the option
// parser overwrites it. message() adds MSG_PROMPT on every call.
extern int16_t message_mask;

// Makes `t` the title printed at the start of every message. `t` is kept by
// reference and must stay valid for the rest of the run. Continuation lines
// are indented by the length of `t` plus 3 (the width of "title:  ").
void message_title(const char* t);

// Prints one message of the given level when the mask shows it: the title,
// ":  ", then the pieces in order, run together on one line, and a newline.
// An empty piece starts a continuation line: a newline and the indentation.
// Control characters in a piece (a name that came from a header, say) are
// shown escaped, as \033 for ESC, never sent raw to the terminal. Write
// failures on the standard error stream are ignored.
void message(int level, std::initializer_list<std::string_view> pieces);

// Prints `lines` as one message of the given level: the first behind the
// title, each further one on a continuation line. The lines are the
// program's own text (tabs and all), put out as they are.
void message_lines(int level, std::span<const std::string_view> lines);

// Writes the decimal text of `n` ("%ld": no leading zeros, "-" for negative
// values) and a terminator into `buf`, truncated to fit in `len` bytes.
void fmtnum(char* buf, size_t len, long n);

// Decimal text of `n` in one static buffer, overwritten by every call: use
// the result as a piece of one message() call only.
const char* dorva_itos(long n);

// The line that follows a failure message which names no file or no reason:
// "path: " and the system's text for the error number `err`, at `level`.
void message_reason(int level, std::string_view path, int err);

// While not null, message() appends what it would print to this string
// instead, for message_replay() to print later: an engine that works ahead
// keeps its messages in the order of the work they report.
extern std::string* message_capture;

// Prints text that message() captured, as message() prints.
void message_replay(std::string_view captured);

// Called by message() just before it writes anything, so that a transient
// status line can be erased first. Null when nothing needs erasing.
extern void (*message_before_print)();
