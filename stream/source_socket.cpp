#include "stream/source_socket.h"

#include <algorithm>

#include "platform/thread.h"

namespace {

// One send call takes at most this much, so the count fits the int of Winsock's send.
constexpr std::size_t MOST_PER_SEND = 1 << 30;

}  // namespace

const std::atomic<bool> nobody_gives_up{false};

long send_some(SOCKET socket, const char* bytes, std::size_t count) {
  return static_cast<long>(::send(socket, bytes, static_cast<int>(std::min(count, MOST_PER_SEND)), 0));
}

bool send_whole(SOCKET socket, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    long result = send_some(socket, text.data() + sent, text.size() - sent);
    if (result < 1) return false;
    sent += static_cast<std::size_t>(result);
  }
  return true;
}

bool connect_source(const Socket& socket, const sockaddr_in& address, const std::atomic<bool>& give_up) {
  if (!platform::connect_within(socket.get(), address, SOURCE_CONNECT_TIMEOUT_MS, give_up)) return false;
  platform::set_connection_timeouts(socket.get(), SOURCE_ANSWER_TIMEOUT_MS, SOURCE_SEND_TIMEOUT_MS);
  // A live source must not queue the past: with the system's growing send buffer a server
  // that stops reading would collect minutes of audio (megabytes) before a send blocks.
  int queue = SOURCE_SEND_BUFFER_BYTES;
  setsockopt(socket.get(), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&queue), sizeof queue);
  return true;
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '_' || c == '~';
}

void SourceConnection::adopt(const Socket& logged_in) {
  {
    std::lock_guard<std::mutex> lock(socket_mutex_);
    socket_ = logged_in;
  }
  loss_text_ = "";
  connected_ = true;
}

bool SourceConnection::send(const unsigned char* bytes, std::size_t count) {
  // in_send_ is raised before connected_ is looked at, and close lowers connected_ before it
  // looks at in_send_, so the two never both miss each other: a send never runs on a socket
  // being closed.
  in_send_ = true;
  if (!connected_) {
    in_send_ = false;
    return false;
  }
  const SOCKET s = socket_.get();
  // A server says nothing on a source connection once it has accepted it, except what may
  // have followed its answer to the login; that is read and dropped here. A close shows as
  // readable with nothing to read.
  while (platform::readable_within(s, 0, nobody_gives_up)) {
    char chunk[1024];
    long got = static_cast<long>(::recv(s, chunk, sizeof chunk, 0));
    if (got <= 0) {
      if (connected_.exchange(false)) loss_text_ = "send failed";
      break;
    }
  }
  const char* data = reinterpret_cast<const char*>(bytes);
  std::size_t sent = 0;
  while (sent < count && connected_) {
    long result = send_some(s, data + sent, count - sent);
    if (result < 1) {
      // An abort meanwhile has said why already.
      const char* why = platform::last_send_timed_out() ? "send timed out" : "send failed";
      if (connected_.exchange(false)) loss_text_ = why;
      break;
    }
    sent += static_cast<std::size_t>(result);
    bytes_sent_ += static_cast<std::uint64_t>(result);
  }
  const bool whole = connected_ && sent == count;
  in_send_ = false;
  return whole;
}

bool SourceConnection::hung_up() {
  in_send_ = true;
  if (!connected_) {
    in_send_ = false;
    return false;
  }
  const SOCKET s = socket_.get();
  bool gone = false;
  while (platform::readable_within(s, 0, nobody_gives_up)) {
    char chunk[1024];
    long got = static_cast<long>(::recv(s, chunk, sizeof chunk, 0));
    if (got <= 0) {
      gone = true;
      if (connected_.exchange(false)) loss_text_ = "the server closed the connection";
      break;
    }
  }
  in_send_ = false;
  return gone;
}

void SourceConnection::abort() {
  std::lock_guard<std::mutex> lock(socket_mutex_);
  if (connected_.exchange(false)) loss_text_ = "aborted";
  if (!socket_.is_null() && socket_.get() != INVALID_SOCKET) platform::shut_down_sending(socket_.get());
}

void SourceConnection::close() {
  // A send still blocked returns at once once the sending side is shut; it then leaves the
  // socket alone.
  abort();
  while (in_send_) platform::sleep_ms(1);
  std::lock_guard<std::mutex> lock(socket_mutex_);
  socket_.close();
}
