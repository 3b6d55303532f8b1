// "settings/wwwport" from any bytes: a number, or 8080 when the file gives no number.
#include "app/settings.h"
#include "fuzz/settings_home.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  read_web_port(home_with("wwwport", data, size));
  return 0;
}
