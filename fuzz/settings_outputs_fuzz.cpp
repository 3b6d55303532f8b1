// "settings/outputs" from any bytes. Every destination read is one that the file can hold,
// so writing the list back and reading it again gives the same list: what the panel writes
// after a change must not lose or alter a destination that the start read.
#include "app/settings.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/settings_home.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string dir = home_with("outputs", data, size);
  const std::vector<OutputSettings> first = read_outputs(dir);
  FUZZ_CHECK(first.size() <= max_outputs);
  for (const OutputSettings& output : first) FUZZ_CHECK(check_output(output).ok());
  write_outputs(dir, first);
  const std::vector<OutputSettings> second = read_outputs(dir);
  FUZZ_CHECK(second == first);
  return 0;
}
