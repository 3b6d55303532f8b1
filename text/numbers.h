// The number readers and writers that the settings files and the panel's pages share, so
// that a number reads and prints one way everywhere: integers as atoi reads them, decimals
// as strtod reads them, and the printf forms the files and pages are written in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The integer at the start of text as "%d" and atoi read it: leading white space (of the C
// locale), a sign, digits up to the first other byte (a zero byte included). Nothing when no
// digit follows. The value is taken modulo 2^32, so that every 32-bit number the writers
// print, signed or unsigned, reads back as the same 32 bits.
std::optional<std::int32_t> leading_integer(std::string_view text);
// leading_integer, or 0 without digits, as atoi gives it.
std::int32_t read_integer(std::string_view text);

// The decimal number at the start of text as strtod (and "%lf") read it: leading white
// space, a sign, digits with a point, an exponent, "inf" or "nan"; the text is read as a C
// string, so a zero byte ends it. Nothing when no number begins there.
std::optional<double> leading_number(const std::string& text);

// The text that printf makes of format and its arguments, at its full length.
std::string format_text(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// n as "%u" prints it.
std::string number_text(std::uint32_t n);
// value as "%.2f" prints it.
std::string two_decimals(double value);
