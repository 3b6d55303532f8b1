#include "platform/net.h"

#include <cstdlib>

namespace platform {

namespace {
void cleanup_network() { WSACleanup(); }
}  // namespace

void start_network() {
  WSADATA data;
  WSAStartup(0x0101, &data);
  std::atexit(cleanup_network);
}

namespace {
bool set_timeout(SOCKET s, int option, int milliseconds) {
  DWORD value = static_cast<DWORD>(milliseconds);
  return setsockopt(s, SOL_SOCKET, option, reinterpret_cast<const char*>(&value), sizeof value) == 0;
}
}  // namespace

bool set_connection_timeouts(SOCKET s, int receive_ms, int send_ms) {
  bool receive_set = set_timeout(s, SO_RCVTIMEO, receive_ms);
  return set_timeout(s, SO_SNDTIMEO, send_ms) && receive_set;
}

void close_listener(SOCKET s) { closesocket(s); }

}  // namespace platform
