/*
 * Turns a count of seconds since 1970 into text by splitting it into a calendar day and the time
 * within that day, then appending each field with its zeros in front.
 */
#include "text/utc_time.h"

#include <chrono>

namespace {

// The number in decimal with at least width digits, zeros in front (a minus sign before them).
void append_padded(std::string& text, long long number, std::size_t width) {
  if (number < 0) text += '-';
  const std::string digits = std::to_string(number < 0 ? -number : number);
  if (digits.size() < width) text.append(width - digits.size(), '0');
  text += digits;
}

}  // namespace

std::string utc_time_text(std::int64_t unix_seconds) {
  using namespace std::chrono;
  const sys_seconds at{seconds(unix_seconds)};
  // floor goes to the earlier day, so -1 falls on 1969-12-31 and leaves 23:59:59, where a cut
  // toward zero would leave a negative time.
  const auto day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss<seconds> time{at - day};
  std::string text;
  append_padded(text, static_cast<int>(date.year()), 4);
  text += '-';
  append_padded(text, static_cast<unsigned>(date.month()), 2);
  text += '-';
  append_padded(text, static_cast<unsigned>(date.day()), 2);
  text += 'T';
  append_padded(text, time.hours().count(), 2);
  text += ':';
  append_padded(text, time.minutes().count(), 2);
  text += ':';
  append_padded(text, time.seconds().count(), 2);
  text += 'Z';
  return text;
}
