// The numbers by which a tuning is written everywhere: in the tuner's commands, in the
// settings files and on the pages. One rule each, so the radio, the files and the pages
// never disagree about what a frequency is.
#pragma once

#include <cstdint>

// AM: the kHz value truncated toward zero to a 32-bit integer (594.9 gives 594). FM: the MHz
// value times 100, rounded to the nearest integer, halves away from zero (80.1 gives 8010).
// A value that does not fit in 32 bits, or is not a number, gives 0x80000000, the integer
// that an x86 conversion yields for it. Printed as unsigned 32-bit decimals.
std::uint32_t am_command_number(double kHz);
std::uint32_t fm_command_number(double MHz);
