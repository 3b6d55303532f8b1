/*
 * Orders presets by frequency, reads a band and frequency from text, checks what the tuner can be
 * sent, and words a tuning for logs and titles, all without shared state.
 */
#include "app/preset.h"

#include <algorithm>
#include <cmath>

#include "radio/frequency.h"
#include "text/numbers.h"

bool preset_before(const Preset& a, const Preset& b) {
  // NaN sorts after each number and two NaNs count as equal, which keeps the strict weak ordering
  // std::stable_sort requires; a bare < would break it.
  if (std::isnan(b.frequency)) return !std::isnan(a.frequency);
  return a.frequency < b.frequency;
}

void sort_presets(std::vector<Preset>& presets) {
  // Stable, so presets of equal frequency keep their relative order.
  std::stable_sort(presets.begin(), presets.end(), preset_before);
}

std::optional<Tuning> read_tuning_text(const std::string& text) {
  const struct {
    const char* letters;
    Band band;
  } bands[] = {{"AM", Band::AM}, {"FM", Band::FM}};
  for (const auto& entry : bands) {
    if (text.compare(0, 2, entry.letters) != 0) continue;
    if (std::optional<double> frequency = leading_number(text.substr(2))) return Tuning{entry.band, *frequency};
  }
  return std::nullopt;
}

bool tuner_takes(const Tuning& tuning) {
  constexpr std::uint32_t largest_command_number = 0x7FFFFFFF;
  // The negated comparison also refuses NaN, before the conversion to an unsigned command number.
  if (tuning.band == Band::None || !(tuning.frequency > 0)) return false;
  const std::uint32_t command =
      tuning.band == Band::AM ? am_command_number(tuning.frequency) : fm_command_number(tuning.frequency);
  return command != 0 && command <= largest_command_number;
}

std::string tuning_text(const Tuning& tuning) {
  if (tuning.band == Band::AM) return format_text("%ukHz AM", am_command_number(tuning.frequency));
  if (tuning.band == Band::FM) return format_text("%.2fMHz FM", tuning.frequency);
  return std::string();
}

std::string station_title(const Tuning& tuning, const std::string& preset_description) {
  // Without a band even a given description is ignored.
  if (tuning.band == Band::None) return "Unnamed Song";
  if (!preset_description.empty()) return preset_description;
  return tuning_text(tuning);
}
