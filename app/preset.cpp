#include "app/preset.h"

#include <algorithm>
#include <cmath>

bool preset_before(const Preset& a, const Preset& b) {
  if (std::isnan(b.frequency)) return !std::isnan(a.frequency);
  return a.frequency < b.frequency;
}

void sort_presets(std::vector<Preset>& presets) {
  std::stable_sort(presets.begin(), presets.end(), preset_before);
}
