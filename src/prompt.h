// The questions the program asks at the controlling terminal, never on
// standard input (which may be the data being chopped): the disk prompt's
// wait for Enter and the yes-or-no question before a file is replaced. The
// terminal is read in single keys, echoed, and its settings are restored on
// every road, a signal that ends the process included.
#pragma once

#include <initializer_list>
#include <optional>
#include <string_view>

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
