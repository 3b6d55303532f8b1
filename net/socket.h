// Socket: a copyable handle to one TCP socket, used by the web server and the source
// connection alike. Holders share a record with a reference count; releasing a handle never
// closes the socket, only close does, and it closes it for every holder. In this program the
// holder that created or accepted a socket closes it.
//
// REQUIRES: the copies and releases of one record are made on one thread at a time (the
// count is a plain integer). Each accepted connection belongs to one thread at a time: the
// web server's thread while it reads the request, then, handed over under the queue's lock
// with no copy left behind, the connection thread that answers it.
#pragma once

#include <cstdint>

#include "platform/net.h"

struct SocketRecord {
  std::uint32_t reference_count = 1;
  SOCKET socket = INVALID_SOCKET;
};

class Socket {
 public:
  Socket() = default;
  Socket(const Socket& other);
  Socket& operator=(const Socket& other);
  ~Socket();

  // Points this handle at a new record (releasing the old one without closing its socket)
  // and opens a TCP socket of the address family in it. Returns false when socket() failed;
  // the handle then holds a record with INVALID_SOCKET.
  bool create(int family = AF_INET);
  // Accepts a connection on this listening socket. The result holds INVALID_SOCKET when
  // accept failed.
  Socket accept(sockaddr* address, platform::socket_length* length) const;
  // Closes the socket if there is one, then releases the record; the handle becomes null.
  void close();

  // The socket number, INVALID_SOCKET for a null handle.
  SOCKET get() const { return record_ ? record_->socket : INVALID_SOCKET; }
  bool is_null() const { return record_ == nullptr; }
  const SocketRecord* record() const { return record_; }

 private:
  void release();
  SocketRecord* record_ = nullptr;
};
