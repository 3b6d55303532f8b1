/*
 * Supplies the socket calls for Linux: connects and reads with a time limit, time-outs, address
 * conversion, listener set-up and an epoll wait over many sockets. The timed calls share
 * poll_within, which works in short slices so that a give-up flag is noticed. Failures travel in
 * errno, so last_socket_error, last_send_timed_out and accept_found_none must be asked on the same
 * thread, before another call changes it. SocketWait hands back the keys given to watch, and its
 * wake ends a wait through an eventfd.
 */
#include "platform/net.h"

#include "platform/thread.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>

namespace platform {

namespace {

// How often a wait looks at its give-up flag.
constexpr int SLICE_MS = 50;

// Polls the socket for the events until one shows, the time is up or give_up is set.
bool poll_within(SOCKET socket, short events, int timeout_ms, const std::atomic<bool>& give_up) {
  // A fixed end on the steady clock: neither slices, interrupted polls nor a change of the wall
  // clock stretch the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!give_up) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The time is up: one look without waiting, so a time of 0 asks whether it shows now.
    const bool last = left.count() <= 0;
    pollfd ready{socket, events, 0};
    // With 120 ms left the slices are about 50, 50 and 20 ms, then comes the last look with 0.
    int result = poll(&ready, 1, last ? 0 : static_cast<int>(std::min<long long>(left.count(), SLICE_MS)));
    if (result < 0 && errno != EINTR) return false;
    // poll also reports POLLERR and POLLHUP unasked, so true may mean a failure that the caller
    // finds in its next call.
    if (result > 0) return true;
    if (last) return false;
  }
  return false;
}

}  // namespace

void start_network() {
  // A send to a peer that has gone away must fail with EPIPE, not end the station.
  signal(SIGPIPE, SIG_IGN);
  // Each connection takes a descriptor. Raising the soft limit to the hard one needs no privilege,
  // and if it fails the old limit stays in force.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
}

// The socket is made non-blocking so that connect returns at once with EINPROGRESS and the wait
// can be limited. It stays open on failure, for the caller to close.
bool connect_within(SOCKET socket, const sockaddr_in& address, int timeout_ms,
                    const std::atomic<bool>& give_up) {
  int flags = fcntl(socket, F_GETFL);
  if (flags == -1 || fcntl(socket, F_SETFL, flags | O_NONBLOCK) == -1) return false;
  bool connected = ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  int error = connected ? 0 : errno;
  if (!connected && error == EINPROGRESS) {
    // The reason of a failed connect is in SO_ERROR; none there after the wait means that
    // the time ran out.
    const bool ready = poll_within(socket, POLLOUT, timeout_ms, give_up);
    socklen_t length = sizeof error;
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    connected = ready && error == 0;
    // A wait ended by give_up also lands here and is reported as a time-out.
    if (!connected && error == 0) error = ETIMEDOUT;
  }
  fcntl(socket, F_SETFL, flags);
  // The reason stays for last_socket_error, whatever the restore did to errno.
  if (!connected) errno = error;
  return connected;
}

bool readable_within(SOCKET socket, int timeout_ms, const std::atomic<bool>& give_up) {
  return poll_within(socket, POLLIN, timeout_ms, give_up);
}

bool last_send_timed_out() { return errno == EAGAIN || errno == EWOULDBLOCK; }

void shut_down_sending(SOCKET socket) { shutdown(socket, SHUT_WR); }


namespace {
bool set_timeout(SOCKET s, int option, int milliseconds) {
  timeval value{milliseconds / 1000, (milliseconds % 1000) * 1000};
  return setsockopt(s, SOL_SOCKET, option, &value, sizeof value) == 0;
}
}  // namespace

// Both time-outs are tried even when the first fails; the result is true when both were set.
bool set_connection_timeouts(SOCKET s, int receive_ms, int send_ms) {
  bool receive_set = set_timeout(s, SO_RCVTIMEO, receive_ms);
  return set_timeout(s, SO_SNDTIMEO, send_ms) && receive_set;
}

// A time-out of 0 means no limit to the kernel, so 0 or less becomes 1 ms.
bool set_send_timeout(SOCKET s, int send_ms) { return set_timeout(s, SO_SNDTIMEO, send_ms > 0 ? send_ms : 1); }

bool pass_timeouts_to_accepted(SOCKET s, int receive_ms, int send_ms) {
  // Linux copies the listener's socket, its time-outs included, into each connection it
  // accepts.
  return set_connection_timeouts(s, receive_ms, send_ms);
}

void accept_once_data_arrives(SOCKET s) {
  // The seconds (rounded to SYN-ACK retransmissions) a silent connection is held back.
  const int seconds = 1;
  setsockopt(s, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
}

// The kernel silently cuts a longer backlog to this value. SOMAXCONN stands in when the file is
// missing or holds no positive number.
int max_listen_backlog() {
  int most = 0;
  if (std::FILE* file = std::fopen("/proc/sys/net/core/somaxconn", "r")) {
    if (std::fscanf(file, "%d", &most) != 1) most = 0;
    std::fclose(file);
  }
  return most > 0 ? most : SOMAXCONN;
}

// Both pieces go out in one call without being joined first. The send may be partial, counted
// across the two: with a first piece of 10 bytes, a result of 14 means 4 bytes of the second have
// gone.
long send_two(SOCKET s, const char* first, std::size_t first_size, const char* second,
              std::size_t second_size) {
  iovec pieces[2] = {{const_cast<char*>(first), first_size}, {const_cast<char*>(second), second_size}};
  msghdr message{};
  message.msg_iov = pieces;
  message.msg_iovlen = 2;
  const ssize_t sent = ::sendmsg(s, &message, MSG_NOSIGNAL);
  return sent < 0 ? -1 : static_cast<long>(sent);
}

std::string last_socket_error() { return std::strerror(errno); }

std::string address_text(const sockaddr* address, socket_length length) {
  if (address->sa_family == AF_INET && length >= static_cast<socket_length>(sizeof(sockaddr_in))) {
    // Every request's peer: four numbers written out here, not through getnameinfo.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
    std::string text;
    for (int i = 0; i < 4; ++i) {
      if (i) text += '.';
      const unsigned b = bytes[i];
      if (b >= 100) text += static_cast<char>('0' + b / 100);
      // Tests the whole number, not the digit, so an inner zero is kept: 105 gives 1, 0, 5.
      if (b >= 10) text += static_cast<char>('0' + b / 10 % 10);
      text += static_cast<char>('0' + b % 10);
    }
    return text;
  }
  char text[NI_MAXHOST];
  // NI_NUMERICHOST keeps this from asking a name server; a failure gives an empty text.
  if (getnameinfo(address, length, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) return std::string();
  return text;
}

bool make_listen_address(const std::string& text, std::uint16_t port, ListenAddress& address,
                         std::string& reason) {
  address = ListenAddress();
  sockaddr_in ipv4{};
  ipv4.sin_family = AF_INET;
  ipv4.sin_port = htons(port);
  if (text.empty() || parse_ipv4(text, ipv4.sin_addr)) {
    if (text.empty()) ipv4.sin_addr.s_addr = htonl(INADDR_ANY);
    address.family = AF_INET;
    address.length = sizeof ipv4;
    std::memcpy(address.bytes, &ipv4, sizeof ipv4);
    return true;
  }
  sockaddr_in6 ipv6{};
  ipv6.sin6_family = AF_INET6;
  ipv6.sin6_port = htons(port);
  // inet_pton stops at the first NUL, so a text with more behind one would pass without the find.
  if (inet_pton(AF_INET6, text.c_str(), &ipv6.sin6_addr) == 1 && text.find('\0') == std::string::npos) {
    address.family = AF_INET6;
    address.length = sizeof ipv6;
    std::memcpy(address.bytes, &ipv6, sizeof ipv6);
    return true;
  }
  reason = "\"" + text + "\" is no IPv4 or IPv6 address";
  return false;
}

// Must run before bind. Without IPV6_V6ONLY a listener on :: could take IPv4 clients too, as
// mapped addresses.
bool prepare_listener(SOCKET s, int family) {
  if (family != AF_INET6) return true;
  const int only = 1;
  return setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only) == 0;
}

std::uint16_t local_port(SOCKET s) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  return 0;
}

bool make_non_blocking(SOCKET s) {
  const int flags = fcntl(s, F_GETFL);
  return flags != -1 && fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0;
}

// On Linux an accepted socket does not inherit O_NONBLOCK from its listener, so there is nothing
// to undo.
void make_accepted_blocking(SOCKET) {}

bool accept_found_none() { return errno == EAGAIN || errno == EWOULDBLOCK; }

// MSG_DONTWAIT affects this one call and leaves the socket's mode alone. A result of 0 for a
// non-empty buffer means the peer has finished sending, which differs from receive_nothing: try
// again later.
long receive_now(SOCKET s, char* buffer, std::size_t size) {
  const ssize_t got = ::recv(s, buffer, size, MSG_DONTWAIT);
  if (got >= 0) return static_cast<long>(got);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return receive_nothing;
  return receive_failed;
}

struct SocketWait::State {
  int epoll = -1;
  int wake = -1;  // an eventfd, watched with its own address as the key
};

// Ends with both descriptors open or both -1, which is why the other methods can go by one of
// them.
SocketWait::SocketWait() : state_(new State) {
  state_->epoll = epoll_create1(EPOLL_CLOEXEC);
  state_->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event watch{};
  watch.events = EPOLLIN;
  watch.data.ptr = &state_->wake;
  if (state_->epoll >= 0 && state_->wake >= 0 && epoll_ctl(state_->epoll, EPOLL_CTL_ADD, state_->wake, &watch) == 0)
    return;
  if (state_->epoll >= 0) ::close(state_->epoll);
  if (state_->wake >= 0) ::close(state_->wake);
  state_->epoll = state_->wake = -1;
}

SocketWait::~SocketWait() {
  if (state_->epoll >= 0) ::close(state_->epoll);
  if (state_->wake >= 0) ::close(state_->wake);
  delete state_;
}

bool SocketWait::usable() const { return state_->epoll >= 0; }

// The watch is level-triggered: a socket with unread data shows up in each wait until it is read
// or forgotten. Adding the same socket twice fails.
bool SocketWait::watch(SOCKET s, void* key) {
  epoll_event watch{};
  watch.events = EPOLLIN;
  watch.data.ptr = key;
  return state_->epoll >= 0 && epoll_ctl(state_->epoll, EPOLL_CTL_ADD, s, &watch) == 0;
}

// Call it before closing the socket, as the number may be given to a new one afterwards.
void SocketWait::forget(SOCKET s) {
  epoll_event ignored{};
  if (state_->epoll >= 0) epoll_ctl(state_->epoll, EPOLL_CTL_DEL, s, &ignored);
}

// Returns how many keys were stored; 0 can mean time up, a wake or an interrupted wait. At most 64
// events are taken at once, and the rest stay ready for the next call. Without epoll it sleeps, so
// a caller's loop does not spin.
int SocketWait::wait(int timeout_ms, void** keys, int capacity) {
  if (state_->epoll < 0) {
    sleep_ms(static_cast<unsigned>(std::max(timeout_ms, 0)));
    return 0;
  }
  epoll_event events[64];
  const int ready = epoll_wait(state_->epoll, events, std::min(capacity, 64), timeout_ms);
  int count = 0;
  for (int i = 0; i < ready; ++i) {
    if (events[i].data.ptr == &state_->wake) {
      // Drains the counter; the wait itself ends here with what else is ready.
      std::uint64_t wakes;
      // Reading sets the counter back to 0, so several wakes before a wait count as one. Left
      // unread, it would end every later wait at once.
      const ssize_t drained = ::read(state_->wake, &wakes, sizeof wakes);
      static_cast<void>(drained);
      continue;
    }
    keys[count++] = events[i].data.ptr;
  }
  return count;
}

// The counter keeps a wake that comes before the wait, so it is not lost.
void SocketWait::wake() {
  // A write that fails finds the counter full: a wake is pending anyway.
  const std::uint64_t one = 1;
  if (state_->wake >= 0) {
    const ssize_t written = ::write(state_->wake, &one, sizeof one);
    static_cast<void>(written);
  }
}

void close_listener(SOCKET s) {
  // On Linux the shutdown ends an accept that is blocked in another thread; close alone would
  // leave it waiting.
  shutdown(s, SHUT_RDWR);
  closesocket(s);
}

}  // namespace platform
