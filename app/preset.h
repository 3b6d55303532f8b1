// The band of a tuning, the preset stations, and their order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class Band { None = 0, AM = 1, FM = 2 };

// A preset station: frequency in kHz for AM and MHz for FM, and a description.
struct Preset {
  double frequency = 0;
  std::string description;
};

// A tuning: a band and its frequency (kHz for AM, MHz for FM).
struct Tuning {
  Band band = Band::None;
  double frequency = 0;
};

// A tuning as the pages and the log show it: "594kHz AM" (the AM rule's number), "80.70MHz
// FM"; empty for Band::None.
std::string tuning_text(const Tuning& tuning);

// The stream's title for a tuning: the tuned preset's description when it has one, else the
// tuning as the panel shows it ("88.30MHz FM", "1008kHz AM"), and "Unnamed Song" while nothing
// is tuned.
std::string station_title(const Tuning& tuning, const std::string& preset_description);

// A tuning as "AM%lf" and then "FM%lf" read it, the way the tune file and the preset forms
// write it ("AM594", "FM80.70"): the upper-case band letters, then optional white space and a
// decimal number; what follows the number is ignored. Nothing for any other text.
std::optional<Tuning> read_tuning_text(const std::string& text);

// Whether the tuner's command can carry the tuning: a band, a frequency above zero, and a
// command number (radio/frequency.h) from 1 to 2^31 - 1.
bool tuner_takes(const Tuning& tuning);

// Why the text of a frequency does not read (read_frequency), in the order it is checked.
enum class FrequencyFault {
  None,
  Missing,       // nothing but white space
  NotANumber,    // "88,3", "abc", "1e2", "inf", "88.3x"
  NotAboveZero,  // "0", "-5"
  BeyondTuner,   // above zero, but no number the tuner's command carries
  NotWholeKHz,   // an AM frequency with a fraction: "594.9"
};

// A frequency of band as a person writes one: in the panel's frequency field and in the
// presets file alike, so that the two never read the same text differently. A decimal
// number (an optional sign, digits with at most one point; white space around it and nothing
// else: no comma, no exponent, no "inf" or "nan"), above zero, within the tuner's command
// (tuner_takes), and for AM a whole number of kHz, since the tuner's AM command has no
// fraction. The frequency, or nothing with fault saying why. REQUIRES: band is AM or FM.
std::optional<double> read_frequency(Band band, std::string_view text, FrequencyFault& fault);
// Why the text does not read, in words for the log (no full stop): "the frequency \"88,3\"
// is not a number such as 88.3".
std::string frequency_fault_text(Band band, std::string_view text, FrequencyFault fault);

// Preset order: ascending frequency compared with less-than; the description plays no part.
// A frequency that is not a number (a hand-edited file can hold one) sorts after every other,
// so that the order stays a proper one for sorting.
bool preset_before(const Preset& a, const Preset& b);
// Puts a list into preset order, as after reading the presets file and after each insertion.
// Presets of equal frequency keep their relative order.
void sort_presets(std::vector<Preset>& presets);
