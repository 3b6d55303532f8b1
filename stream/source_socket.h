// The connection side of a source to a streaming server, as the SHOUTcast v1 and the
// Icecast2 endpoints both use it: the bounds of a source connection (net/outbound.h makes
// it), the percent-encoding of request texts, and SourceConnection, the established
// connection that carries the MP3 data.
//
// Nothing a server does can hold the station: a connect waits at most
// SOURCE_CONNECT_TIMEOUT_MS, a receive at most SOURCE_ANSWER_TIMEOUT_MS, a send at most
// SOURCE_SEND_TIMEOUT_MS, and the system queues at most SOURCE_SEND_BUFFER_BYTES of audio for
// a server that does not keep up.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "net/outbound.h"
#include "net/socket.h"
#include "platform/thread.h"

constexpr int SOURCE_CONNECT_TIMEOUT_MS = 5000;
constexpr int SOURCE_ANSWER_TIMEOUT_MS = 5000;
constexpr int SOURCE_SEND_TIMEOUT_MS = 3000;
// The system's send queue of a source connection: about four seconds of the stream.
constexpr int SOURCE_SEND_BUFFER_BYTES = 64 * 1024;

// The bounds of a source connection and of the requests beside it: the lookup within
// lookup_ms, the connect within SOURCE_CONNECT_TIMEOUT_MS, the TLS handshake and each receive
// within SOURCE_ANSWER_TIMEOUT_MS, each send within SOURCE_SEND_TIMEOUT_MS, and a send queue
// of SOURCE_SEND_BUFFER_BYTES.
OutboundTimes source_times(int lookup_ms);

// An ASCII letter, digit, "-", ".", "_" or "~".
bool is_unreserved(unsigned char byte);

// Every byte for which keep is false as "%" and two upper-case hexadecimal digits.
template <typename Keep>
std::string percent_encode(const std::string& text, Keep keep) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    unsigned char code = static_cast<unsigned char>(c);
    if (keep(code)) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(hex[code >> 4]);
      out.push_back(hex[code & 0xF]);
    }
  }
  return out;
}

// The established source connection: a connection (plain or TLS) that a login has made and
// the server has accepted, which from then on only carries audio.
//
// Threads: adopt, send and close run on the thread that drives the endpoint; abort may run
// on any thread, at any time, also while a send is blocked.
class SourceConnection {
 public:
  SourceConnection() = default;
  SourceConnection(const SourceConnection&) = delete;
  SourceConnection& operator=(const SourceConnection&) = delete;
  ~SourceConnection() { close(); }

  // Takes over the logged-in connection (the caller has closed any earlier one with close):
  // the connection is live, with no loss text; logged_in is left closed.
  void adopt(Outbound& logged_in);
  // Sends the bytes, each send bounded by the connection's send time-out. A server that has
  // closed the connection is noticed before the bytes go (anything it sent is read and
  // dropped). A send that fails or runs out of time marks the connection lost and drops the
  // rest; without a live connection nothing is sent. True when the connection is still live
  // and every byte went.
  bool send(const unsigned char* bytes, std::size_t count);
  // Marks the connection lost ("aborted", unless it was lost already) and shuts its sending
  // side, so that a send blocked on it returns at once. The socket stays until close.
  void abort();
  // Closes the socket, if any, once no send is running on it.
  void close();
  // A look that never waits: true when the server has closed the connection or it failed
  // (the connection is then lost, "the server closed the connection"). Bytes the server sent
  // are read and dropped, as send does (a late part of its answer to the login). False
  // without a live connection. The sending thread's, like send.
  bool hung_up();

  // True from adopt until the connection is lost or closed.
  bool connected() const { return connected_; }
  // Why the connection was lost: "send failed", "send timed out", "aborted", or empty.
  const char* loss_text() const { return loss_text_; }
  // Bytes sent, over every connection adopted.
  std::uint64_t bytes_sent() const { return bytes_sent_; }
  // The socket; null when there is none.
  const Socket& socket() const { return connection_.socket(); }
  // Whether the live connection is TLS.
  bool encrypted() const { return encrypted_; }

 private:
  // Reads and drops what the server sent; true when it closed the connection or it failed.
  bool drain();
  // Lowers in_send_ and tells a close that waits for it.
  void leave_send();

  std::mutex socket_mutex_;  // guards replacing connection_ against abort; never held in sends
  Outbound connection_;
  std::atomic<bool> encrypted_{false};
  std::atomic<bool> connected_{false};
  std::atomic<bool> in_send_{false};
  platform::AutoResetEvent send_left_;  // set as a send (or a look for a hang-up) ends, for close
  std::atomic<const char*> loss_text_{""};
  std::atomic<std::uint64_t> bytes_sent_{0};
};
