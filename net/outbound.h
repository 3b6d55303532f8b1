// Outbound: one connection that the station makes as a client, to a streaming server, its
// status page or an alert receiver, plain TCP or TLS. Every client of the station opens,
// sends and receives through it, so that each wait has its bound in one place: the name
// lookup (on a helper thread, platform/resolver.h), the connect, the TLS handshake, each
// send (the socket's send time-out) and each receive (a deadline given by the caller). Every
// wait ends within about 50 ms once the caller's give-up flag is set.
//
// TLS verification is as platform/tls.h describes it (the trust store and the host name, or
// a pin of the server's key); there is no way to skip it.
//
// Threads: one thread opens, sends, receives and closes; shut_down_sending may come from any
// thread at any time (a send blocked on the connection then returns at once). The owner
// closes: the destructor does too.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "net/socket.h"
#include "platform/resolver.h"
#include "platform/tls.h"

// TLS for a connection: off, or on with the trust store, or on with a pin.
struct TlsPolicy {
  bool on = false;
  std::string pin;  // platform::TLS_PIN_BYTES raw bytes of SHA-256, or empty: the trust store

  bool operator==(const TlsPolicy& other) const { return on == other.on && pin == other.pin; }
};

// A pin as the settings write it: the SHA-256 of the server's public key in base64 (44
// characters with the "=" padding, or 43 without) or in hexadecimal (64 digits, either case).
// The raw platform::TLS_PIN_BYTES bytes, or empty when the text is neither.
std::string tls_pin_from_text(const std::string& text);
// The raw pin as the settings write it: base64 with its padding.
std::string tls_pin_text(const std::string& pin);

// The bounds of one connection's waits, in milliseconds.
struct OutboundTimes {
  int lookup_ms = 5000;
  int connect_ms = 5000;
  int handshake_ms = 5000;  // the whole TLS handshake
  int receive_ms = 5000;    // the socket's receive time-out (a receive's own bound)
  int send_ms = 5000;       // each send
  int send_buffer_bytes = 0;  // the system's send queue; 0 leaves the system's
};

// How an open went.
enum class OutboundFailure {
  None,
  NotResolved,    // the host has no IPv4 address
  LookupTimedOut, // no answer from the name service in time
  NoSocket,       // socket() failed
  NoConnection,   // the connect failed or ran out of time
  Tls,            // the TLS handshake or the verification failed: tls_failure says why
  Cancelled,      // give_up was set
};

// How a receive went.
enum class Received { Data, Closed, TimedOut, Cancelled, Failed };

class Outbound {
 public:
  Outbound() = default;
  ~Outbound() { close(); }
  Outbound(const Outbound&) = delete;
  Outbound& operator=(const Outbound&) = delete;

  // Resolves host (lookup), connects to its port, bounds the socket's sends and receives,
  // and with tls.on makes the TLS handshake for host. Any earlier connection is closed
  // first. On failure nothing stays open.
  OutboundFailure open(const std::string& host, std::uint16_t port, const TlsPolicy& tls, const OutboundTimes& times,
                       const std::atomic<bool>& give_up, const platform::HostLookup& lookup = platform::system_host_lookup);
  // Why the last open's TLS failed, in platform::TlsSession::start's words.
  const std::string& tls_failure() const { return tls_failure_; }
  // The system's words for the last open's failed socket() or connect() (NoSocket,
  // NoConnection: "Connection refused", "Connection timed out"); empty otherwise.
  const std::string& system_failure() const { return system_failure_; }

  // Sends the whole text, one send after another. True when every byte went.
  bool send_all(const std::string& text) { return send_all(text.data(), text.size()); }
  bool send_all(const char* bytes, std::size_t count);
  // One send of at most 1 GiB: the count of bytes that went, or -1 (platform::
  // last_send_timed_out tells a send time-out).
  long send_some(const char* bytes, std::size_t count);

  // Receives what comes first, waiting until the steady clock's deadline_ms (deadline_clock_ms);
  // got is the count of bytes on Data.
  Received receive(char* bytes, std::size_t size, std::int64_t deadline_ms, const std::atomic<bool>& give_up,
                   std::size_t& got);
  // A receive that never waits: Data, Closed, Failed, or TimedOut when nothing has come.
  Received receive_now(char* bytes, std::size_t size, std::size_t& got);

  // From any thread: shuts the sending side (see platform::shut_down_sending).
  void shut_down_sending() const;
  void close();

  bool is_open() const { return !socket_.is_null() && socket_.get() != INVALID_SOCKET; }
  bool encrypted() const { return tls_ != nullptr; }
  // The socket handle; null when there is none.
  const Socket& socket() const { return socket_; }

  // Takes over other's connection (this one closed first); other is left closed.
  void take(Outbound& other);

 private:
  Socket socket_;
  std::unique_ptr<platform::TlsSession> tls_;
  std::string tls_failure_;
  std::string system_failure_;
};

// The steady clock in milliseconds, the clock of receive's deadlines.
std::int64_t deadline_clock_ms();

// A give-up flag that is never set, for the waits that nobody cuts short.
extern const std::atomic<bool> nobody_gives_up;

// The words of a failed open, for the log: "name not resolved", "name lookup timed out",
// "no socket", "no connection", "cancelled", or the TLS failure itself.
std::string outbound_failure_text(OutboundFailure failure, const Outbound& connection);
