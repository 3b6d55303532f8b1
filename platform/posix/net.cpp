#include "platform/net.h"

#include <signal.h>

namespace platform {

void start_network() {
  // A send to a peer that has gone away must fail with EPIPE, not end the station.
  signal(SIGPIPE, SIG_IGN);
}

}  // namespace platform
