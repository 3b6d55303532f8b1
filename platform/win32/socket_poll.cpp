// platform::poll_readable for Windows. WSAPoll is a Winsock 2 call: this file alone, with
// gather_send.cpp, includes winsock2.h (which cannot share a translation unit with the
// winsock.h of the rest).
#include <winsock2.h>

#include <cstddef>

#include "platform/win32/socket_poll.h"

namespace platform {

static_assert(sizeof(PollEntry) == sizeof(WSAPOLLFD) && offsetof(PollEntry, events) == offsetof(WSAPOLLFD, events) &&
                  offsetof(PollEntry, revents) == offsetof(WSAPOLLFD, revents) && sizeof(SOCKET) == sizeof(std::uintptr_t),
              "PollEntry is laid out as WSAPOLLFD");

int poll_readable(PollEntry* entries, unsigned long count, int timeout_ms) {
  for (unsigned long i = 0; i < count; ++i) {
    entries[i].events = POLLRDNORM;
    entries[i].revents = 0;
  }
  return WSAPoll(reinterpret_cast<WSAPOLLFD*>(entries), count, timeout_ms);
}

}  // namespace platform
