// The band of a tuning, the preset stations, and their order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class Band { None = 0, AM = 1, FM = 2 };

// A preset station: frequency in kHz for AM and MHz for FM, and a description.
struct Preset {
  double frequency = 0;
  std::string description;
};

// Preset order: ascending frequency compared with less-than; the description plays no part.
// A frequency that is not a number (a hand-edited file can hold one) sorts after every other,
// so that the order stays a proper one for sorting.
bool preset_before(const Preset& a, const Preset& b);
// Puts a list into preset order, as after reading the presets file and after each insertion.
// Presets of equal frequency keep their relative order.
void sort_presets(std::vector<Preset>& presets);
