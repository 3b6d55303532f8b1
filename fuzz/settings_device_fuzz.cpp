// "settings/device" from any bytes; what the station writes from what it read reads back the
// same.
#include "app/settings.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/settings_home.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string dir = home_with("device", data, size);
  const DeviceSettings first = read_device_settings(dir);
  if (!first.capture_index || !first.control_port) return 0;
  write_device_settings(dir, *first.capture_index, *first.control_port);
  const DeviceSettings second = read_device_settings(dir);
  FUZZ_CHECK(second.capture_index == first.capture_index);
  FUZZ_CHECK(second.control_port == first.control_port);
  return 0;
}
