// "settings/scserver" from any bytes. The start writes the server it read back to the file,
// cleaned as the station cleans it, so a second start must read the same server: a setting
// that changed from one start to the next would be lost for good.
#include "app/settings.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/settings_home.h"
#include "text/clean_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string dir = home_with("scserver", data, size);
  const std::optional<ServerSettings> first = read_server_settings(dir);
  if (!first) return 0;
  const std::string address = clean_text(first->address, FieldEnd::Tab);
  const std::string password = clean_text(first->password, FieldEnd::Line);
  write_server_settings(dir, address, static_cast<std::uint32_t>(first->port), password);
  const std::optional<ServerSettings> second = read_server_settings(dir);
  FUZZ_CHECK(second.has_value());
  FUZZ_CHECK(second->address == address);
  FUZZ_CHECK(second->port == first->port);
  FUZZ_CHECK(second->password == password);
  return 0;
}
