/*
 * Reads numbers from the start of a text and formats values as text. The readers ignore whatever
 * follows the number and return no value when there is none, which read_integer turns into 0. The
 * formatters go through format_text, which measures the result before writing it.
 */
#include "text/numbers.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// White space of the C locale.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::optional<std::int32_t> leading_integer(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && is_space(text[at])) ++at;
  const bool negative = at < text.size() && text[at] == '-';
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
  if (at >= text.size() || text[at] < '0' || text[at] > '9') return std::nullopt;
  // Unsigned, so that too many digits wrap modulo 2^32 instead of overflowing a signed type:
  // 4294967297 gives 1.
  std::uint32_t value = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at)
    value = value * 10u + static_cast<std::uint32_t>(text[at] - '0');
  if (negative) value = 0u - value;
  return static_cast<std::int32_t>(value);
}

std::int32_t read_integer(std::string_view text) { return leading_integer(text).value_or(0); }

std::optional<double> leading_number(const std::string& text) {
  const char* start = text.c_str();
  char* end = nullptr;
  const double value = std::strtod(start, &end);
  // strtod leaves end at the start when it could convert nothing, which tells "no number" from a
  // real 0.
  if (end == start) return std::nullopt;
  return value;
}

std::string format_text(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  va_list again;
  // The measuring call uses up the first list, so the writing call needs its own copy, made
  // beforehand.
  va_copy(again, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, arguments);
  va_end(arguments);
  std::string text;
  if (length > 0) {
    // One byte more for the terminating zero that vsnprintf writes; the assign below leaves it
    // out.
    std::vector<char> bytes(static_cast<std::size_t>(length) + 1);
    std::vsnprintf(bytes.data(), bytes.size(), format, again);
    text.assign(bytes.data(), static_cast<std::size_t>(length));
  }
  va_end(again);
  return text;
}

std::string number_text(std::uint32_t n) { return format_text("%u", static_cast<unsigned>(n)); }

std::string two_decimals(double value) { return format_text("%.2f", value); }
