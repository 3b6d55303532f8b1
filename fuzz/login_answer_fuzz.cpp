// The SHOUTcast server's answer to the password, as one receive gives it, of any length and
// content: accepted only for "OK2" and CR or LF, and judged by those four bytes alone.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_check.h"
#include "stream/server_endpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* answer = reinterpret_cast<const char*>(data);
  const bool accepted = login_accepted(answer, size);
  FUZZ_CHECK(!accepted || (size >= 4 && answer[0] == 'O' && answer[1] == 'K' && answer[2] == '2'));
  if (size >= 4) FUZZ_CHECK(login_accepted(answer, 4) == accepted);
  return 0;
}
