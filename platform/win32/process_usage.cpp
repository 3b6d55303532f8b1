#include "platform/process_usage.h"

#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

namespace platform {

namespace {

// A FILETIME in its 100-nanosecond units.
double hundred_ns(const FILETIME& time) {
  ULARGE_INTEGER value;
  value.LowPart = time.dwLowDateTime;
  value.HighPart = time.dwHighDateTime;
  return static_cast<double>(value.QuadPart);
}

// 1601-01-01 (the FILETIME epoch) to 1970-01-01, in 100-nanosecond units.
constexpr double UNIX_EPOCH_FILETIME = 116444736000000000.0;

}  // namespace

ProcessUsage process_usage() {
  ProcessUsage usage;
  const HANDLE self = GetCurrentProcess();
  FILETIME created{}, exited{}, kernel{}, user{};
  if (GetProcessTimes(self, &created, &exited, &kernel, &user)) {
    usage.start_time_seconds = (hundred_ns(created) - UNIX_EPOCH_FILETIME) / 1e7;
    usage.cpu_seconds = (hundred_ns(kernel) + hundred_ns(user)) / 1e7;
  }
  PROCESS_MEMORY_COUNTERS_EX memory{};
  memory.cb = sizeof memory;
  // A running process always has private bytes and handles: a count of 0 is a system that
  // keeps none (wine answers 0 for both), so the figure is unknown rather than zero.
  if (GetProcessMemoryInfo(self, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory), sizeof memory)) {
    usage.resident_bytes = static_cast<std::int64_t>(memory.WorkingSetSize);
    if (memory.PrivateUsage > 0) usage.virtual_bytes = static_cast<std::int64_t>(memory.PrivateUsage);
  }
  DWORD handles = 0;
  if (GetProcessHandleCount(self, &handles) && handles > 0) usage.open_fds = handles;
  return usage;
}

}  // namespace platform
