// The band of a tuning and the preset stations.
#pragma once

#include <string>

enum class Band { None = 0, AM = 1, FM = 2 };

// A preset station: frequency in kHz for AM and MHz for FM, and a description.
struct Preset {
  double frequency = 0;
  std::string description;
};
