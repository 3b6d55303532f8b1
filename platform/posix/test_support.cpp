#include "platform/test_support.h"

#include <fcntl.h>
#include <sys/resource.h>

#include "platform/posix/service_status.h"
#include "platform/service.h"

namespace platform::testing {

SocketCreationBlocked::SocketCreationBlocked() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  saved_ = static_cast<long>(limit.rlim_cur);
  limit.rlim_cur = 0;
  setrlimit(RLIMIT_NOFILE, &limit);
}

SocketCreationBlocked::~SocketCreationBlocked() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = static_cast<rlim_t>(saved_);
  setrlimit(RLIMIT_NOFILE, &limit);
}

bool socket_is_open(unsigned long long socket_number) {
  return fcntl(static_cast<int>(socket_number), F_GETFD) != -1;
}

void reset_service_status() { current_service_state.store(service_state::start_pending); }

}  // namespace platform::testing
