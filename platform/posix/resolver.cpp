/*
 * Looks up a host name's IPv4 address through getaddrinfo, blocking the caller until it returns.
 */
#include "platform/resolver.h"

#include <netdb.h>

namespace platform {

// The first IPv4 entry wins; on false, address keeps its old value.
bool system_host_lookup(const std::string& host, in_addr& address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
  bool resolved = false;
  for (const addrinfo* entry = found; entry && !resolved; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET || entry->ai_addrlen < sizeof(sockaddr_in)) continue;
    address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
    resolved = true;
  }
  // The copy in address outlives the list freed here.
  freeaddrinfo(found);
  return resolved;
}

}  // namespace platform
