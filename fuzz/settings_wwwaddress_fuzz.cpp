// "settings/wwwaddress" from any bytes: an address that the server can listen on, nothing
// (every interface), or a reason, never an address and a reason at once.
#include "app/settings.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/settings_home.h"
#include "platform/net.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const WebAddress web = read_web_address(home_with("wwwaddress", data, size));
  FUZZ_CHECK(web.address.empty() || web.problem.empty());
  platform::ListenAddress address;
  std::string reason;
  FUZZ_CHECK(platform::make_listen_address(web.address, 8080, address, reason));
  return 0;
}
