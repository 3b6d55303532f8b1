#include "stream/source_socket.h"


#include "platform/thread.h"

OutboundTimes source_times(int lookup_ms) {
  OutboundTimes times;
  times.lookup_ms = lookup_ms;
  times.connect_ms = SOURCE_CONNECT_TIMEOUT_MS;
  times.handshake_ms = SOURCE_ANSWER_TIMEOUT_MS;
  times.receive_ms = SOURCE_ANSWER_TIMEOUT_MS;
  times.send_ms = SOURCE_SEND_TIMEOUT_MS;
  // A live source must not queue the past: with the system's growing send buffer a server
  // that stops reading would collect minutes of audio (megabytes) before a send blocks.
  times.send_buffer_bytes = SOURCE_SEND_BUFFER_BYTES;
  return times;
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '_' || c == '~';
}

void SourceConnection::adopt(Outbound& logged_in) {
  {
    std::lock_guard<std::mutex> lock(socket_mutex_);
    connection_.take(logged_in);
    encrypted_ = connection_.encrypted();
  }
  loss_text_ = "";
  connected_ = true;
}

void SourceConnection::leave_send() {
  in_send_ = false;
  send_left_.set();
}

bool SourceConnection::send(const unsigned char* bytes, std::size_t count) {
  // in_send_ is raised before connected_ is looked at, and close lowers connected_ before it
  // looks at in_send_, so the two never both miss each other: a send never runs on a socket
  // being closed.
  in_send_ = true;
  if (!connected_) {
    leave_send();
    return false;
  }
  // A server says nothing on a source connection once it has accepted it, except what may
  // have followed its answer to the login (and, over TLS, its session tickets); that is read
  // and dropped here.
  if (drain() && connected_.exchange(false)) loss_text_ = "send failed";
  const char* data = reinterpret_cast<const char*>(bytes);
  std::size_t sent = 0;
  while (sent < count && connected_) {
    long result = connection_.send_some(data + sent, count - sent);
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
  leave_send();
  return whole;
}

bool SourceConnection::hung_up() {
  in_send_ = true;
  if (!connected_) {
    leave_send();
    return false;
  }
  const bool gone = drain();
  if (gone && connected_.exchange(false)) loss_text_ = "the server closed the connection";
  leave_send();
  return gone;
}

bool SourceConnection::drain() {
  for (;;) {
    char chunk[1024];
    std::size_t got = 0;
    const Received received = connection_.receive_now(chunk, sizeof chunk, got);
    if (received == Received::TimedOut) return false;
    if (received != Received::Data) return true;
  }
}

void SourceConnection::abort() {
  std::lock_guard<std::mutex> lock(socket_mutex_);
  if (connected_.exchange(false)) loss_text_ = "aborted";
  connection_.shut_down_sending();
}

void SourceConnection::close() {
  // A send still blocked returns at once once the sending side is shut; it then leaves the
  // socket alone.
  abort();
  while (in_send_) send_left_.wait(1000);
  std::lock_guard<std::mutex> lock(socket_mutex_);
  connection_.close();
  encrypted_ = false;
}
