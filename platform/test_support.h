// Levers at the platform seam for the unit tests. Compiled into the test program only.
#pragma once

namespace platform::testing {

// Makes every further socket() call fail until the returned guard is destroyed
// (Linux: a zero limit on open files; Windows: Winsock shut down and restarted after).
class SocketCreationBlocked {
 public:
  SocketCreationBlocked();
  ~SocketCreationBlocked();
  SocketCreationBlocked(const SocketCreationBlocked&) = delete;
  SocketCreationBlocked& operator=(const SocketCreationBlocked&) = delete;

 private:
  long saved_;
};

// True when the socket number refers to an open socket.
bool socket_is_open(unsigned long long socket_number);

// Puts the process's service status record back as it starts (start-pending, nothing
// reported), so each test of the control handler and the reports begins afresh.
void reset_service_status();

}  // namespace platform::testing
