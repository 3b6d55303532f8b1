#include "platform/test_support.h"

#include <winsock.h>

#include <atomic>

#include "platform/win32/service_status.h"

namespace platform::testing {

// Without Winsock started, socket() fails with WSANOTINITIALISED.
SocketCreationBlocked::SocketCreationBlocked() : saved_(0) {
  while (WSACleanup() == 0) ++saved_;
}

SocketCreationBlocked::~SocketCreationBlocked() {
  WSADATA data;
  for (long i = 0; i < saved_; ++i) WSAStartup(0x0101, &data);
}

bool socket_is_open(unsigned long long socket_number) {
  int type = 0;
  int length = sizeof type;
  return getsockopt(static_cast<SOCKET>(socket_number), SOL_SOCKET, SO_TYPE,
                    reinterpret_cast<char*>(&type), &length) == 0;
}

void reset_service_status() {
  std::atomic_ref<DWORD>(service_status.dwCurrentState).store(SERVICE_START_PENDING);
  service_status.dwWin32ExitCode = 0;
  service_status.dwServiceSpecificExitCode = 0;
  service_status.dwCheckPoint = 0;
  service_status.dwWaitHint = 0;
}

// No file system of a test's own can be made small on Windows without an administrator's
// tools: the tests that need one are skipped.
SmallDisk::SmallDisk(bool) : why_not_("no small disk of the test's own on Windows") {}

SmallDisk::~SmallDisk() = default;

TunerStandIn::TunerStandIn() : path_("NUL") {}

TunerStandIn::~TunerStandIn() = default;

}  // namespace platform::testing
