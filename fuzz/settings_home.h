// The settings fuzz targets' station home: one temporary home for the whole run, whose
// settings file is rewritten with each input before the reader under test reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/temp_home.h"

inline TempHome& fuzz_home() {
  static TempHome home;  // removed at exit
  return home;
}

// Writes the input as the settings file and gives the home's directory.
inline std::string home_with(const char* name, const std::uint8_t* data, std::size_t size) {
  TempHome& home = fuzz_home();
  home.write(name, std::string(reinterpret_cast<const char*>(data), size));
  return home.dir();
}
