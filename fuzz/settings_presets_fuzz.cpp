// "settings/presets" from any bytes. What the station writes from the presets it read, it
// reads back as the same presets (so the file it writes again is the same), as long as each
// line it wrote fits the reader's line length.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>

#include "app/settings.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/settings_home.h"

namespace {

bool lines_fit(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line))
    if (line.size() + 1 > 999) return false;
  return true;
}

bool same_frequency(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

bool same(const std::vector<Preset>& a, const std::vector<Preset>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const Preset& x, const Preset& y) {
           return same_frequency(x.frequency, y.frequency) && x.description == y.description;
         });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string dir = home_with("presets", data, size);
  const PresetEntries first = read_presets(dir);
  write_presets(dir, first.am, first.fm);
  const std::string written = fuzz_home().read_bytes("presets");
  const PresetEntries second = read_presets(dir);
  if (!lines_fit(written)) return 0;
  // AM frequencies come back as they were read; FM ones as their two decimals.
  FUZZ_CHECK(same(second.am, first.am));
  FUZZ_CHECK(second.fm.size() == first.fm.size());
  write_presets(dir, second.am, second.fm);
  FUZZ_CHECK(fuzz_home().read_bytes("presets") == written);
  const PresetEntries third = read_presets(dir);
  FUZZ_CHECK(same(third.am, second.am) && same(third.fm, second.fm));
  return 0;
}
