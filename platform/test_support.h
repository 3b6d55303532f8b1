// Levers at the platform seam for the unit tests. Compiled into the test program only.
#pragma once

#include <string>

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

// A small file system of the test's own, for a disk that fills up or refuses writes
// (Linux: a 64 KiB tmpfs mounted on a fresh directory, which takes root; Windows: none).
// Unmounted, and its directory removed, when the object goes.
class SmallDisk {
 public:
  explicit SmallDisk(bool read_only);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  // Where it is mounted; empty when none could be made, and why_not then says why.
  const std::string& path() const { return path_; }
  const std::string& why_not() const { return why_not_; }

 private:
  std::string path_;
  std::string why_not_;
};

// A serial port that takes whatever is written to it, for tests that need the tuner port
// open but do not read what it gets (Linux: a pseudo-terminal, whose master the object
// holds; Windows: the NUL device, a character device that takes every write). A few hundred
// commands fit before an unread pseudo-terminal fills.
class TunerStandIn {
 public:
  TunerStandIn();
  ~TunerStandIn();
  TunerStandIn(const TunerStandIn&) = delete;
  TunerStandIn& operator=(const TunerStandIn&) = delete;

  // The port's path for the station; empty when none could be made.
  const std::string& path() const { return path_; }

 private:
  int master_ = -1;
  std::string path_;
};

}  // namespace platform::testing
