// The station's log: one line per event, for an operator who wants to know what the station
// did while nobody watched. Lines go to standard error with a UTC timestamp in front
// ("2026-12-22T03:15:02Z login to 10.0.0.5:8000 (source port 8001) succeeded"); when standard error is the
// systemd journal (JOURNAL_STREAM names it) the timestamp is left off, since the journal adds
// its own. Under the Windows service manager standard error goes nowhere, so the run sequence
// sends the lines to a file instead (log_to_file). No line ever carries a password.
//
// Every control character of a line but the tab (0x00 to 0x1F, and DEL) is written as a
// space, so that text from outside can neither split a line nor reach a terminal or the
// journal as an escape sequence. Any thread may log; each line is written whole.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace eventlog {

// Writes one line built as printf builds it; a line end is added.
void log_event(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// From now on the lines go, with their timestamps, to dir/velvaronix.log instead of standard
// error (dir is created when missing). The file is opened for append; once it passes
// rotate_bytes it is renamed to velvaronix.log.1 (replacing the older one) and started anew.
// False when the file cannot be opened: the lines then keep going to standard error.
constexpr std::size_t ROTATE_BYTES = 1024 * 1024;
bool log_to_file(const std::string& dir, std::size_t rotate_bytes = ROTATE_BYTES);

// Back to standard error, closing the file (for the tests).
void log_to_standard_error();

// text with each control character but the tab (0x00 to 0x1F other than 0x09, and 0x7F)
// replaced by a space; every other byte is kept. log_event writes each line so.
std::string printable_line(std::string_view text);

// The UTC time of now as "YYYY-MM-DDTHH:MM:SSZ".
std::string utc_timestamp();

}  // namespace eventlog
