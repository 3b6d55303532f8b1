/*
 * Reads, checks, orders and words the frequencies of the AM and FM bands. Text typed by a person
 * goes through read_frequency, which trims it, checks its shape, converts it and asks tuner_takes
 * whether the tuner's command can carry it; frequency_fault_text then puts the fault it set into
 * words. read_tuning_text reads the compact form with the band letters in front and checks no
 * range, so a caller that means to tune asks tuner_takes as well. Nothing is kept between calls.
 */
#include "app/preset.h"

#include <algorithm>
#include <cmath>

#include "radio/frequency.h"
#include "text/numbers.h"

bool preset_before(const Preset& a, const Preset& b) {
  // With NaN on the right, a goes first only when it is a number, so two NaNs are equivalent. Left
  // to the less-than alone, a NaN would be equivalent to every number, which breaks the strict
  // weak ordering std::stable_sort requires.
  if (std::isnan(b.frequency)) return !std::isnan(a.frequency);
  return a.frequency < b.frequency;
}

void sort_presets(std::vector<Preset>& presets) {
  std::stable_sort(presets.begin(), presets.end(), preset_before);
}

std::optional<Tuning> read_tuning_text(const std::string& text) {
  const struct {
    const char* letters;
    Band band;
  } bands[] = {{"AM", Band::AM}, {"FM", Band::FM}};
  for (const auto& entry : bands) {
    if (text.compare(0, 2, entry.letters) != 0) continue;
    // For "FM80.70" the second entry matches and "80.70" is read. Band letters with no number
    // after them fall through to nullopt, since no other entry can match.
    if (std::optional<double> frequency = leading_number(text.substr(2))) return Tuning{entry.band, *frequency};
  }
  return std::nullopt;
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// An optional sign, digits with at most one point, nothing else.
bool is_plain_decimal(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  bool digit = false, point = false;
  for (char c : text) {
    if (c >= '0' && c <= '9')
      digit = true;
    else if (c == '.' && !point)
      point = true;
    else
      return false;
  }
  // Empty text, a lone sign or a lone point has no digit and is refused, while "5." and ".5" pass.
  return digit;
}

}  // namespace

std::optional<double> read_frequency(Band band, std::string_view text, FrequencyFault& fault) {
  const std::string_view number = trimmed(text);
  fault = FrequencyFault::None;
  if (number.empty())
    fault = FrequencyFault::Missing;
  else if (!is_plain_decimal(number))
    fault = FrequencyFault::NotANumber;
  if (fault != FrequencyFault::None) return std::nullopt;
  // Plain decimal digits: strtod reads all of them, in any locale's C library the same.
  const double frequency = leading_number(std::string(number)).value_or(0);
  // A text that leading_number gives nothing for arrives here as 0 and is refused too.
  if (!(frequency > 0))
    fault = FrequencyFault::NotAboveZero;
  else if (!tuner_takes({band, frequency}))
    fault = FrequencyFault::BeyondTuner;
  else if (band == Band::AM && frequency != std::trunc(frequency))
    fault = FrequencyFault::NotWholeKHz;
  if (fault != FrequencyFault::None) return std::nullopt;
  return frequency;
}

std::string frequency_fault_text(Band band, std::string_view text, FrequencyFault fault) {
  const bool am = band == Band::AM;
  const std::string quoted = "\"" + std::string(trimmed(text)) + "\"";
  switch (fault) {
    case FrequencyFault::None:
      break;
    case FrequencyFault::Missing:
      return "the frequency is missing";
    case FrequencyFault::NotANumber:
      return "the frequency " + quoted + " is not a number such as " + (am ? "594" : "88.3");
    case FrequencyFault::NotAboveZero:
      return "the frequency " + quoted + " is not above zero";
    case FrequencyFault::BeyondTuner:
      return "the frequency " + quoted + (am ? " is beyond the tuner's 1 to 2147483647 kHz"
                                             : " is beyond the tuner's 0.01 to 21474836.47 MHz");
    case FrequencyFault::NotWholeKHz:
      return "the AM frequency " + quoted + " is not a whole number of kHz";
  }
  return std::string();
}

bool tuner_takes(const Tuning& tuning) {
  constexpr std::uint32_t largest_command_number = 0x7FFFFFFF;
  if (tuning.band == Band::None || !(tuning.frequency > 0)) return false;
  const std::uint32_t command =
      tuning.band == Band::AM ? am_command_number(tuning.frequency) : fm_command_number(tuning.frequency);
  // The command number is judged, not the frequency: a number of 0 is refused even when the
  // frequency is above zero.
  return command != 0 && command <= largest_command_number;
}

std::string tuning_text(const Tuning& tuning) {
  // AM shows the command number, so the text names the whole kHz value that is sent.
  if (tuning.band == Band::AM) return format_text("%ukHz AM", am_command_number(tuning.frequency));
  if (tuning.band == Band::FM) return format_text("%.2fMHz FM", tuning.frequency);
  return std::string();
}

std::string station_title(const Tuning& tuning, const std::string& preset_description) {
  if (tuning.band == Band::None) return "Unnamed Song";
  // The band is tested first: a description passed along while nothing is tuned is not shown.
  if (!preset_description.empty()) return preset_description;
  return tuning_text(tuning);
}
