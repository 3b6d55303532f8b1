// platform::send_two for Windows. WSASend is a Winsock 2 call: this file alone includes
// winsock2.h (which cannot share a translation unit with the winsock.h of the rest) and
// names the same SOCKET type, an unsigned integer as wide as a pointer.
#include <winsock2.h>

#include <climits>
#include <cstddef>

namespace platform {

long send_two(SOCKET s, const char* first, std::size_t first_size, const char* second,
              std::size_t second_size);

long send_two(SOCKET s, const char* first, std::size_t first_size, const char* second,
              std::size_t second_size) {
  // Each piece's length is a u_long; a larger answer goes out over further sends.
  if (first_size > LONG_MAX) first_size = LONG_MAX;
  if (second_size > LONG_MAX - first_size) second_size = LONG_MAX - first_size;
  WSABUF pieces[2];
  pieces[0].len = static_cast<u_long>(first_size);
  pieces[0].buf = const_cast<char*>(first);
  pieces[1].len = static_cast<u_long>(second_size);
  pieces[1].buf = const_cast<char*>(second);
  DWORD sent = 0;
  if (WSASend(s, pieces, 2, &sent, 0, nullptr, nullptr) != 0) return -1;
  return static_cast<long>(sent);
}

}  // namespace platform
