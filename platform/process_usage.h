// What the running process uses of the machine, as monitoring publishes it (the process_*
// series of the metrics page). One implementation per system; any thread may ask, and
// asking never waits on anything but the system's own bookkeeping.
#pragma once

#include <cstdint>

namespace platform {

// A figure the system could not tell is negative.
struct ProcessUsage {
  double start_time_seconds = -1;   // when the process started, seconds since 1970 (UTC)
  double cpu_seconds = -1;          // user and system time spent so far
  std::int64_t resident_bytes = -1;  // memory in RAM now
  std::int64_t virtual_bytes = -1;   // address space reserved (Windows: private bytes committed)
  std::int64_t open_fds = -1;        // open descriptors (Windows: open handles)
  std::int64_t max_fds = -1;         // the most descriptors the process may open (Linux only)
};

// Linux: /proc/self/stat (CPU time and start, with the boot time of /proc/stat),
// /proc/self/statm (memory), the entries of /proc/self/fd and the RLIMIT_NOFILE soft limit.
// Windows: GetProcessTimes, GetProcessMemoryInfo (working set, private usage) and
// GetProcessHandleCount; there is no descriptor limit to tell, and a private usage or a
// handle count of 0 (what wine answers) is unknown.
ProcessUsage process_usage();

}  // namespace platform
