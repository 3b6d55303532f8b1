// Network start-up and the socket vocabulary shared by the HTTP server and the source
// connection. On Windows this is Winsock 1.1; on Linux, BSD sockets with the Winsock names
// (SOCKET, INVALID_SOCKET, closesocket) provided here so the rest of the code reads the same.
#pragma once

#include <atomic>
#include <string>

#ifdef _WIN32
#include <winsock.h>
namespace platform {
using socket_length = int;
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
}
#endif

namespace platform {

// Starts the network layer for the process and arranges its clean-up at exit. Windows:
// WSAStartup with version 1.1 (the result is not checked) and WSACleanup through atexit.
// Linux: nothing to start; SIGPIPE is ignored so that a send to a closed peer returns an
// error instead of ending the process.
void start_network();

// Connects a blocking TCP socket to address, waiting at most timeout_ms for the connection to
// be made, and giving up within about 50 ms once give_up is set by another thread. True when
// it is connected; the socket is blocking again either way. A peer that drops connection
// attempts would otherwise hold the caller for the system's time-out, minutes long.
bool connect_within(SOCKET socket, const sockaddr_in& address, int timeout_ms,
                    const std::atomic<bool>& give_up);

// Waits at most timeout_ms until the socket has something to read (data, or the peer's
// close), giving up within about 50 ms once give_up is set. True when it has.
bool readable_within(SOCKET socket, int timeout_ms, const std::atomic<bool>& give_up);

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

// Makes the next close of the connected socket s a reset (SO_LINGER on with a time of 0):
// whatever is still queued for the peer is dropped instead of being delivered after the
// close, and the peer learns at once that the connection is gone.
void reset_on_close(SOCKET s);

// The numeric text of a socket address as accept gave it ("192.0.2.7"; an IPv6 address
// without brackets); empty for a family the system cannot show.
std::string address_text(const sockaddr* address, socket_length length);

// Closes the listening socket s so that every accept on it fails, both those blocked in it
// now and those called later. Linux shuts the socket down first, because closing it alone
// does not wake a thread blocked in accept; Windows wakes them when the socket is closed.
void close_listener(SOCKET s);

}  // namespace platform
