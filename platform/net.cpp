// What both systems share of the net facility: the strict reading of IPv4 text, so that an
// address means the same in both builds, and the calls that are the same on both.
#include "platform/net.h"

namespace platform {

bool parse_ipv4(const std::string& text, in_addr& address) {
  std::uint32_t value = 0;
  std::size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (at >= text.size() || text[at] != '.') return false;
      ++at;
    }
    const std::size_t first = at;
    std::uint32_t number = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - first < 3)
      number = number * 10 + static_cast<std::uint32_t>(text[at++] - '0');
    const std::size_t digits = at - first;
    if (digits == 0 || number > 255 || (digits > 1 && text[first] == '0')) return false;
    value = value << 8 | number;
  }
  if (at != text.size()) return false;
  address.s_addr = htonl(value);
  return true;
}

void reset_on_close(SOCKET s) {
  linger value{};
  value.l_onoff = 1;
  value.l_linger = 0;
  setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&value), sizeof value);
}

}  // namespace platform
