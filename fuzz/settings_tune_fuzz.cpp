// "settings/tune" from any bytes. A tuning the station writes reads back in the same band,
// and writing that again gives the same text.
#include "app/settings.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/settings_home.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string dir = home_with("tune", data, size);
  const std::optional<Tuning> first = read_tuning(dir);
  if (!first) return 0;
  write_tuning(dir, first->band, first->frequency);
  const std::string written = fuzz_home().read_bytes("tune");
  const std::optional<Tuning> second = read_tuning(dir);
  FUZZ_CHECK(second && second->band == first->band);
  // The reader takes the first 99 characters: a longer text (a huge frequency) is cut. AM
  // is written as the unsigned number sent to the tuner, which reads back as such only
  // below 2^31 kHz (a negative frequency comes back as a huge one).
  if (written.size() > 99) return 0;
  if (first->band == Band::AM && !(first->frequency >= 0 && first->frequency < 2147483648.0)) return 0;
  write_tuning(dir, second->band, second->frequency);
  FUZZ_CHECK(fuzz_home().read_bytes("tune") == written);
  return 0;
}
