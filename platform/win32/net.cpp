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

}  // namespace platform
