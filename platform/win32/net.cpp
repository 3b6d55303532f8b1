#include "platform/net.h"

#include "platform/win32/socket_poll.h"
#include "platform/win32/system_error.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace platform {

namespace {

void cleanup_network() { WSACleanup(); }

// How often a wait looks at its give-up flag.
constexpr int SLICE_MS = 50;

// Selects the socket until it is ready (readable, or writable for a connect), fails, the time
// is up or give_up is set. Winsock reports a failed connect in the exception set.
bool select_within(SOCKET socket, bool for_connect, int timeout_ms, const std::atomic<bool>& give_up) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!give_up) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The time is up: one look without waiting, so a time of 0 asks whether it is ready now.
    const bool last = left.count() <= 0;
    long slice = last ? 0 : static_cast<long>(std::min<long long>(left.count(), SLICE_MS));
    fd_set ready;
    fd_set failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(socket, &ready);
    FD_SET(socket, &failed);
    timeval limit{0, slice * 1000};
    int result = for_connect ? select(0, nullptr, &ready, &failed, &limit)
                             : select(0, &ready, nullptr, &failed, &limit);
    if (result < 0) return false;
    if (result > 0) return FD_ISSET(socket, &ready) && (!for_connect || !FD_ISSET(socket, &failed));
    if (last) return false;
  }
  return false;
}

}  // namespace

void start_network() {
  WSADATA data;
  WSAStartup(0x0101, &data);
  std::atexit(cleanup_network);
}

bool connect_within(SOCKET socket, const sockaddr_in& address, int timeout_ms,
                    const std::atomic<bool>& give_up) {
  u_long non_blocking = 1;
  if (ioctlsocket(socket, FIONBIO, &non_blocking) != 0) return false;
  bool connected = ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  int error = connected ? 0 : WSAGetLastError();
  if (!connected && error == WSAEWOULDBLOCK) {
    // A failed connect comes back from the wait as not ready, with its reason in SO_ERROR;
    // none there means that the time ran out.
    const bool ready = select_within(socket, true, timeout_ms, give_up);
    int length = sizeof error;
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0)
      error = WSAGetLastError();
    connected = ready && error == 0;
    if (!connected && error == 0) error = WSAETIMEDOUT;
  }
  u_long blocking = 0;
  ioctlsocket(socket, FIONBIO, &blocking);
  // The reason stays for last_socket_error, whatever the restore did to the error word.
  if (!connected) WSASetLastError(error);
  return connected;
}

bool readable_within(SOCKET socket, int timeout_ms, const std::atomic<bool>& give_up) {
  return select_within(socket, false, timeout_ms, give_up);
}

bool last_send_timed_out() { return WSAGetLastError() == WSAETIMEDOUT; }

// SD_SEND of Winsock 2; the winsock.h of version 1.1 names no constant for it.
void shut_down_sending(SOCKET socket) { shutdown(socket, 1); }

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

bool set_send_timeout(SOCKET s, int send_ms) { return set_timeout(s, SO_SNDTIMEO, send_ms > 0 ? send_ms : 1); }

// Whether an accepted socket keeps its listener's time-outs is not something Winsock
// promises, so each connection is given its own.
bool pass_timeouts_to_accepted(SOCKET, int, int) { return false; }

// Winsock has no such option; connections are handed on as they come.
void accept_once_data_arrives(SOCKET) {}

// SOMAXCONN of Winsock 2 (winsock.h of version 1.1 says 5): the provider picks its largest
// backlog.
int max_listen_backlog() { return 0x7fffffff; }

std::string last_socket_error() {
  // The system's sentence without its full stop, since the words go in the middle of a line
  // ("bind() failed: Access denied; web port ...").
  std::string text = system_error_text(static_cast<unsigned long>(WSAGetLastError()));
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

std::string address_text(const sockaddr* address, socket_length length) {
  // Winsock 1.1 knows IPv4 only.
  if (address->sa_family != AF_INET || length < static_cast<socket_length>(sizeof(sockaddr_in))) return std::string();
  const char* text = inet_ntoa(reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
  return text ? std::string(text) : std::string();
}

bool make_listen_address(const std::string& text, std::uint16_t port, ListenAddress& address,
                         std::string& reason) {
  address = ListenAddress();
  sockaddr_in ipv4{};
  ipv4.sin_family = AF_INET;
  ipv4.sin_port = htons(port);
  if (text.empty()) {
    ipv4.sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (!parse_ipv4(text, ipv4.sin_addr)) {
    // Winsock 1.1 cannot listen on IPv6; a colon is what sets IPv6 text apart.
    if (text.find(':') != std::string::npos)
      reason = "\"" + text + "\" is no IPv4 address (the Windows build listens on IPv4 only)";
    else
      reason = "\"" + text + "\" is no IPv4 address";
    return false;
  }
  address.family = AF_INET;
  address.length = sizeof ipv4;
  std::memcpy(address.bytes, &ipv4, sizeof ipv4);
  return true;
}

bool prepare_listener(SOCKET, int family) { return family == AF_INET; }

std::uint16_t local_port(SOCKET s) {
  sockaddr_in address{};
  int length = sizeof address;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sin_family != AF_INET)
    return 0;
  return ntohs(address.sin_port);
}

bool make_non_blocking(SOCKET s) {
  u_long non_blocking = 1;
  return ioctlsocket(s, FIONBIO, &non_blocking) == 0;
}

void make_accepted_blocking(SOCKET s) {
  u_long blocking = 0;
  ioctlsocket(s, FIONBIO, &blocking);
}

bool accept_found_none() { return WSAGetLastError() == WSAEWOULDBLOCK; }

long receive_now(SOCKET s, char* buffer, std::size_t size) {
  const int got = ::recv(s, buffer, static_cast<int>(std::min<std::size_t>(size, 0x7fffffff)), 0);
  if (got != SOCKET_ERROR) return got;
  return WSAGetLastError() == WSAEWOULDBLOCK ? receive_nothing : receive_failed;
}

namespace {
// The longest single WSAPoll: a wake is seen within it.
constexpr int POLL_SLICE_MS = 100;
}  // namespace

struct SocketWait::State {
  std::vector<PollEntry> entries;
  std::vector<void*> keys;                         // the key of each entry
  std::unordered_map<SOCKET, std::size_t> places;  // each watched socket's entry
  std::size_t next = 0;                            // where the next look at the results begins
  std::atomic<bool> woken{false};
};

SocketWait::SocketWait() : state_(new State) {}
SocketWait::~SocketWait() { delete state_; }
bool SocketWait::usable() const { return true; }

bool SocketWait::watch(SOCKET s, void* key) {
  if (state_->places.count(s)) return false;
  state_->places[s] = state_->entries.size();
  state_->entries.push_back(PollEntry{s, 0, 0});
  state_->keys.push_back(key);
  return true;
}

void SocketWait::forget(SOCKET s) {
  auto found = state_->places.find(s);
  if (found == state_->places.end()) return;
  // The last entry takes the place of the one that goes.
  const std::size_t place = found->second;
  state_->places.erase(found);
  if (place + 1 != state_->entries.size()) {
    state_->entries[place] = state_->entries.back();
    state_->keys[place] = state_->keys.back();
    state_->places[static_cast<SOCKET>(state_->entries[place].socket)] = place;
  }
  state_->entries.pop_back();
  state_->keys.pop_back();
}

int SocketWait::wait(int timeout_ms, void** keys, int capacity) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
  for (;;) {
    if (state_->woken.exchange(false)) return 0;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int slice = static_cast<int>(std::max<long long>(0, std::min<long long>(left.count(), POLL_SLICE_MS)));
    const std::size_t count = state_->entries.size();
    int ready = 0;
    if (count == 0)
      Sleep(static_cast<DWORD>(slice));
    else
      ready = poll_readable(state_->entries.data(), static_cast<unsigned long>(count), slice);
    if (ready > 0) {
      // The results are looked at from where the last look stopped, so that no socket waits
      // behind others when more are ready than capacity.
      int given = 0;
      std::size_t start = state_->next < count ? state_->next : 0;
      for (std::size_t n = 0; n < count && given < capacity; ++n) {
        const std::size_t i = (start + n) % count;
        if (state_->entries[i].revents == 0) continue;
        keys[given++] = state_->keys[i];
        state_->next = i + 1;
      }
      return given;
    }
    if (ready < 0 && slice > 0) Sleep(static_cast<DWORD>(slice));
    if (slice == 0 || left.count() <= slice) return 0;
  }
}

void SocketWait::wake() { state_->woken = true; }

void close_listener(SOCKET s) { closesocket(s); }

}  // namespace platform
