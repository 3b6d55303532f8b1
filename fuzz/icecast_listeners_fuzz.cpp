// An Icecast2 server's status-json.xsl answer, of any length and content: read without a
// crash, a hang or a leak, and every count found a whole number from 0 to 2^30.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "stream/listener_poll.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  if (const auto counts = icecast_listeners(json))
    for (const auto& [mount, listeners] : *counts) FUZZ_CHECK(listeners >= 0 && listeners <= (1 << 30));
  return 0;
}
