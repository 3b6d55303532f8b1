// Network start-up and the socket vocabulary shared by the HTTP server and the source
// connection. On Windows this is Winsock 1.1, with the two Winsock 2 calls named below
// (WSASend, WSAPoll); on Linux, BSD sockets with the Winsock names (SOCKET, INVALID_SOCKET,
// closesocket) provided here so the rest of the code reads the same.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#ifdef _WIN32
#include <winsock.h>
namespace platform {
using socket_length = int;
// Winsock 1.1 knows IPv4 only.
constexpr bool can_listen_on_ipv6 = false;
}
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
using SOCKET = int;
constexpr SOCKET INVALID_SOCKET = -1;
constexpr int SOCKET_ERROR = -1;
inline int closesocket(SOCKET s) { return ::close(s); }
namespace platform {
using socket_length = socklen_t;
constexpr bool can_listen_on_ipv6 = true;
}
#endif

namespace platform {

// Starts the network layer for the process and arranges its clean-up at exit. Windows:
// WSAStartup with version 1.1 (the result is not checked) and WSACleanup through atexit.
// Linux: nothing to start; SIGPIPE is ignored so that a send to a closed peer returns an
// error instead of ending the process, and the soft limit on open descriptors is raised to
// the hard one (RLIMIT_NOFILE), so that the thousands of connections the web server may
// hold do not run the process out of them (Windows has no such limit on sockets).
void start_network();

// Connects a blocking TCP socket to address, waiting at most timeout_ms for the connection to
// be made, and giving up within about 50 ms once give_up is set by another thread. True when
// it is connected; the socket is blocking again either way. On false, last_socket_error
// says why (a connect that ran out of time gives the system's words for a time-out). A peer that drops connection
// attempts would otherwise hold the caller for the system's time-out, minutes long.
bool connect_within(SOCKET socket, const sockaddr_in& address, int timeout_ms,
                    const std::atomic<bool>& give_up);

// Waits at most timeout_ms until the socket has something to read (data, or the peer's
// close), giving up within about 50 ms once give_up is set. True when it has. A time of 0
// looks once without waiting.
bool readable_within(SOCKET socket, int timeout_ms, const std::atomic<bool>& give_up);

// The system's words for the last failed socket call on this thread ("Address already in
// use"): strerror of errno on Linux, the text of WSAGetLastError on Windows (without its
// full stop, as strerror gives none).
std::string last_socket_error();

// True when the last failed send on this thread failed because its time-out ran out.
bool last_send_timed_out();

// Shuts the sending side of a connected socket: a send blocked in it on another thread
// returns at once with an error, and every later send fails. The socket stays open; closing
// it remains its owner's business.
void shut_down_sending(SOCKET socket);

// Gives the connected socket s a receive time-out and a send time-out in milliseconds
// (SO_RCVTIMEO, SO_SNDTIMEO): a recv that waits longer than receive_ms for data, or a send
// that waits longer than send_ms for room, fails. Returns false when the system refused
// either value.
bool set_connection_timeouts(SOCKET s, int receive_ms, int send_ms);

// Gives the connected socket s a new send time-out in milliseconds (SO_SNDTIMEO), at least 1:
// a send that waits longer than send_ms for room fails. Returns false when the system refused
// the value.
bool set_send_timeout(SOCKET s, int send_ms);

// Gives the listening socket s the receive and send time-outs of set_connection_timeouts,
// where the system hands a listener's time-outs on to the connections it accepts (Linux), so
// that no accepted connection needs a call of its own for them. False where it does not
// (Windows) or when the system refused: each accepted connection then needs
// set_connection_timeouts.
bool pass_timeouts_to_accepted(SOCKET s, int receive_ms, int send_ms);

// Makes the listening socket s hand on a new connection only once its first bytes have
// come (Linux: TCP_DEFER_ACCEPT), so that the thread that accepts it finds the request
// there, read by one receive, instead of watching the connection for it. A client that sends nothing is
// handed on all the same about a second after it connected (or at once when it closes).
// Windows: nothing changes. Failure is not reported: the connections are then handed on
// as they come.
void accept_once_data_arrives(SOCKET s);

// The largest backlog this system gives a listening socket: Linux's net.core.somaxconn
// (SOMAXCONN when it cannot be read), Windows' SOMAXCONN of Winsock 2 (the provider's
// own maximum).
int max_listen_backlog();

// Sends first_size bytes of first followed by second_size bytes of second with one gather
// send (sendmsg with two pieces; WSASend with two buffers), as far as the connection takes
// them: the count of bytes sent, which may stop short anywhere, or -1 when the send failed
// (the peer is gone, the send time-out passed without room).
long send_two(SOCKET s, const char* first, std::size_t first_size, const char* second,
              std::size_t second_size);

// Makes the next close of the connected socket s a reset (SO_LINGER on with a time of 0):
// whatever is still queued for the peer is dropped instead of being delivered after the
// close, and the peer learns at once that the connection is gone.
void reset_on_close(SOCKET s);

// The numeric text of a socket address as accept gave it ("192.0.2.7"; an IPv6 address
// without brackets); empty for a family the system cannot show.
std::string address_text(const sockaddr* address, socket_length length);

// The address of IPv4 text in dotted-decimal form: four decimal numbers from 0 to 255 without
// leading zeros, joined by dots ("192.0.2.7"), nothing before or after. False for anything
// else, the shorter forms that inet_addr also takes ("127.1", "0x7f.0.0.1") included.
bool parse_ipv4(const std::string& text, in_addr& address);

// A socket address for a listener: its family and the system's record for it.
struct ListenAddress {
  int family = AF_INET;
  socket_length length = 0;
  alignas(8) unsigned char bytes[32] = {};  // a sockaddr_in, or on Linux a sockaddr_in6

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(bytes); }
};

// The address for listening on port at text. Empty text is every IPv4 interface; otherwise
// text is one numeric address: IPv4 as parse_ipv4 takes it, or (where can_listen_on_ipv6)
// IPv6 in the form inet_pton takes, without brackets or a zone. False for anything else, with
// the reason for the log (which quotes the text).
bool make_listen_address(const std::string& text, std::uint16_t port, ListenAddress& address,
                         std::string& reason);

// Readies a new listening socket of the family before it is bound: an IPv6 socket takes IPv6
// connections alone (IPV6_V6ONLY), so an IPv6 address never stands for IPv4 ones as well.
// False when the system refused.
bool prepare_listener(SOCKET s, int family);

// The port that the bound socket s has (the system's choice after a bind to port 0); 0 when
// it cannot be told.
std::uint16_t local_port(SOCKET s);

// Makes the listening socket s non-blocking, so that an accept that finds no connection (a
// client that reset its connection after it was announced) fails at once instead of waiting
// for the next one. Connections it accepts are blocking on Linux (accept does not pass the
// mode on) and non-blocking on Windows (they take the listener's): make_accepted_blocking
// makes them blocking on both. False when the system refused.
bool make_non_blocking(SOCKET s);
// Makes a connection accepted from a listener that make_non_blocking prepared blocking again,
// so that its sends wait for room within its send time-out. Linux: it is blocking already.
void make_accepted_blocking(SOCKET s);
// True when the last failed accept on this thread failed only because no connection was
// waiting on the non-blocking listener.
bool accept_found_none();

// What receive_now gives besides a count of bytes.
constexpr long receive_closed = 0;     // the peer closed its sending side
constexpr long receive_nothing = -1;   // nothing has come yet
constexpr long receive_failed = -2;    // the connection failed (a reset)

// Receives at most size bytes of what has come on the connected socket s, without waiting:
// their count, or one of the results above. Linux: recv with MSG_DONTWAIT, so the socket
// stays blocking for its other users; Windows: the socket must be non-blocking (accepted from
// a listener that make_non_blocking prepared).
long receive_now(SOCKET s, char* buffer, std::size_t size);

// One thread's wait for many sockets at once: it tells which of the watched sockets have
// something to read (data, a connection to accept, the peer's close, a failure), each by the
// key it was watched with. Linux: an epoll instance, level-triggered, with an eventfd for
// wake. Windows: WSAPoll over the watched sockets (Winsock 2), which nothing but a socket
// ends early, so a wait there lasts at most 100 ms at a time and a wake is seen within that.
//
// REQUIRES: watch, forget and wait are called by the one thread that owns the wait; wake may
// be called from any thread. A socket is forgotten before it is closed.
class SocketWait {
 public:
  SocketWait();
  ~SocketWait();
  SocketWait(const SocketWait&) = delete;
  SocketWait& operator=(const SocketWait&) = delete;

  // False when the system could not give the wait what it needs (no descriptors left); then
  // nothing can be watched.
  bool usable() const;
  // Starts watching s for something to read; key (not null) is what wait gives for it. False
  // when the system refused.
  bool watch(SOCKET s, void* key);
  // Stops watching s.
  void forget(SOCKET s);
  // Waits at most timeout_ms (0: looks once) until a watched socket has something to read or
  // wake was called, and gives the keys of at most capacity such sockets: their count, 0
  // after the time or a wake.
  int wait(int timeout_ms, void** keys, int capacity);
  // Ends the current or the next wait early.
  void wake();

 private:
  struct State;
  State* state_;
};

// Closes the listening socket s so that every accept on it fails, both those blocked in it
// now and those called later. Linux shuts the socket down first, because closing it alone
// does not wake a thread blocked in accept; Windows wakes them when the socket is closed.
void close_listener(SOCKET s);

}  // namespace platform
