// Network start-up and the socket vocabulary shared by the HTTP server and the source
// connection. On Windows this is Winsock 1.1; on Linux, BSD sockets with the Winsock names
// (SOCKET, INVALID_SOCKET, closesocket) provided here so the rest of the code reads the same.
#pragma once

#include <atomic>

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

// Bounds each recv and each send on the socket to the given time (SO_RCVTIMEO, SO_SNDTIMEO).
// A call that runs out of time fails as an error would; the connection is then not to be
// trusted any more (Windows leaves it in an undefined state), so callers give it up.
void set_io_timeouts(SOCKET socket, int receive_ms, int send_ms);

// True when the last failed send on this thread failed because its time-out ran out.
bool last_send_timed_out();

// Shuts the sending side of a connected socket: a send blocked in it on another thread
// returns at once with an error, and every later send fails. The socket stays open; closing
// it remains its owner's business.
void shut_down_sending(SOCKET socket);

}  // namespace platform
