// The console of a command word: reading a secret from standard input.
#pragma once

#include <optional>
#include <string>

namespace platform {

// True when standard input is a terminal (Linux: a tty; Windows: a console).
bool input_is_terminal();

// One line of standard input without its line end (LF, or CR LF). On a terminal the typing
// is not shown, only the line end: echo is turned off, then prompt is written to standard
// error (so nothing typed after the prompt is lost to the switch), and echo is restored
// after the read (Linux: also when a signal ends the process during the read). A Windows
// console line is read as UTF-16 and given as UTF-8. Otherwise no prompt is written and the
// bytes are given as they came. Nothing when the input ends before any byte of a line came,
// or the read fails.
std::optional<std::string> read_hidden_line(const char* prompt);

}  // namespace platform
