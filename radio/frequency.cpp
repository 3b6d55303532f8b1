/*
 * Turns frequencies into command numbers through one range-checked truncation.
 */
#include "radio/frequency.h"

#include <cmath>

namespace {

std::int32_t truncate_to_int32(double value) {
  // NaN fails both comparisons, so the negated test catches it too.
  if (!(value > -2147483649.0 && value < 2147483648.0)) return INT32_MIN;
  return static_cast<std::int32_t>(value);
}

}  // namespace

std::uint32_t am_command_number(double kHz) { return static_cast<std::uint32_t>(truncate_to_int32(kHz)); }

std::uint32_t fm_command_number(double MHz) {
  return static_cast<std::uint32_t>(truncate_to_int32(std::round(MHz * 100)));
}
