/*
 * Copies count up one shared record and releases count it down, the last one deleting the record
 * but leaving the socket to an explicit close.
 */
#include "net/socket.h"

Socket::Socket(const Socket& other) : record_(other.record_) {
  if (record_) ++record_->reference_count;
}

Socket& Socket::operator=(const Socket& other) {
  if (other.record_) ++other.record_->reference_count;
  release();
  record_ = other.record_;
  return *this;
}

Socket::~Socket() { release(); }

void Socket::release() {
  if (!record_) return;
  if (record_->reference_count <= 1)
    delete record_;
  else
    --record_->reference_count;
  record_ = nullptr;
}

bool Socket::create(int family) {
  // Other holders of the old record keep it and its socket.
  release();
  record_ = new SocketRecord;
  record_->socket = ::socket(family, SOCK_STREAM, 0);
  return record_->socket != INVALID_SOCKET;
}

Socket Socket::accept(sockaddr* address, platform::socket_length* length) const {
  Socket accepted;
  // The record is made before the outcome is known, so failure shows in get(), not in is_null().
  accepted.record_ = new SocketRecord;
  accepted.record_->socket = ::accept(get(), address, length);
  return accepted;
}

void Socket::close() {
  if (record_ && record_->socket != INVALID_SOCKET) closesocket(record_->socket);
  release();
}
