// "settings/presets" from any bytes. What the station writes from the presets it read, it
// reads back as the same presets (so the file it writes again is the same), and every line
// that did not read comes back as it stood.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "app/settings.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/settings_home.h"

namespace {

bool same_frequency(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

bool same(const std::vector<Preset>& a, const std::vector<Preset>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const Preset& x, const Preset& y) {
           return same_frequency(x.frequency, y.frequency) && x.description == y.description;
         });
}

bool same_lines(const std::vector<UnreadableLine>& a, const std::vector<UnreadableLine>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const UnreadableLine& x, const UnreadableLine& y) {
           return x.text == y.text;
         });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string dir = home_with("presets", data, size);
  const PresetEntries first = read_presets(dir);
  // Past the read bound the file is cut, and its last line with it.
  if (size > settings_read_limit) return 0;
  write_presets(dir, first.am, first.fm, first.unreadable);
  const std::string written = fuzz_home().read_bytes("presets");
  const PresetEntries second = read_presets(dir);
  // AM frequencies come back as they were read; FM ones as their two decimals.
  FUZZ_CHECK(same(second.am, first.am));
  FUZZ_CHECK(second.fm.size() == first.fm.size());
  FUZZ_CHECK(same_lines(second.unreadable, first.unreadable));
  write_presets(dir, second.am, second.fm, second.unreadable);
  FUZZ_CHECK(fuzz_home().read_bytes("presets") == written);
  const PresetEntries third = read_presets(dir);
  FUZZ_CHECK(same(third.am, second.am) && same(third.fm, second.fm));
  return 0;
}
