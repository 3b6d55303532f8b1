// The WSAPoll call behind platform::SocketWait on Windows, declared without any Winsock
// header, since its one caller includes winsock.h and its implementation winsock2.h.
#pragma once

#include <cstdint>

namespace platform {

// One watched socket, laid out as WSAPOLLFD: the socket, the events asked for and those
// that came.
struct PollEntry {
  std::uintptr_t socket;
  short events;
  short revents;
};

// WSAPoll over count entries (at least one), each asked whether it has something to read
// (a connection to accept, data, the peer's close); waits at most timeout_ms. Gives WSAPoll's
// result: the number of entries whose revents is not 0 (readable, closed, failed or not a
// socket), 0 after the time, -1 on a failure.
int poll_readable(PollEntry* entries, unsigned long count, int timeout_ms);

}  // namespace platform
