#include "platform/resolver.h"

#include <cstring>

namespace platform {

bool system_host_lookup(const std::string& host, in_addr& address) {
  // Winsock keeps the entry per thread until that thread's next call, so it is copied out
  // here, on the thread that asked.
  const hostent* entry = gethostbyname(host.c_str());
  if (!entry || entry->h_addrtype != AF_INET || entry->h_length != sizeof address || !entry->h_addr_list ||
      !entry->h_addr_list[0])
    return false;
  std::memcpy(&address, entry->h_addr_list[0], sizeof address);
  return true;
}

}  // namespace platform
