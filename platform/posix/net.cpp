#include "platform/net.h"

#include <signal.h>
#include <sys/time.h>

namespace platform {

void start_network() {
  // A send to a peer that has gone away must fail with EPIPE, not end the station.
  signal(SIGPIPE, SIG_IGN);
}

namespace {
bool set_timeout(SOCKET s, int option, int milliseconds) {
  timeval value{milliseconds / 1000, (milliseconds % 1000) * 1000};
  return setsockopt(s, SOL_SOCKET, option, &value, sizeof value) == 0;
}
}  // namespace

bool set_connection_timeouts(SOCKET s, int receive_ms, int send_ms) {
  bool receive_set = set_timeout(s, SO_RCVTIMEO, receive_ms);
  return set_timeout(s, SO_SNDTIMEO, send_ms) && receive_set;
}

void close_listener(SOCKET s) {
  shutdown(s, SHUT_RDWR);
  closesocket(s);
}

}  // namespace platform
