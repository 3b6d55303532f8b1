// TLS as a client on a connected TCP socket: the handshake with the server's certificate
// verified, then encrypted sends and receives. Linux: OpenSSL, TLS 1.2 and later, with the
// system's trust store (OpenSSL's default paths, which SSL_CERT_FILE and SSL_CERT_DIR can
// point elsewhere). Windows: Schannel, TLS 1.2, with the system's certificate store and its
// chain engine, so that both follow the system's updates. Where the library cannot be set
// up, start refuses with TLS_UNAVAILABLE_TEXT; nothing ever falls back to plain text.
//
// Verification is one of two, never neither: without a pin, the certificate chain must lead
// to an authority of the trust store and the certificate must be for the host name (or the
// IPv4 address) that was asked for; with a pin, only a certificate whose public key (its
// DER SubjectPublicKeyInfo) has that SHA-256 is accepted, whoever signed it and whatever name
// it bears (a pin is how an operator trusts a server's own, self-signed key).
//
// Threads: one session belongs to one thread at a time, except that any thread may shut the
// socket's sending side under it (platform::shut_down_sending): a send blocked in it then
// fails, and so does every later one.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "platform/net.h"

namespace platform {

// The words of a system on which TLS cannot be set up.
constexpr const char* TLS_UNAVAILABLE_TEXT = "TLS is not available in this build";

// Whether TLS can be spoken here (the library is set up).
bool tls_available();

// The bytes of a SHA-256 of a public key.
constexpr std::size_t TLS_PIN_BYTES = 32;

// What TlsSession::receive_now gives when nothing has come.
constexpr long TLS_NOTHING_YET = -2;

class TlsSession {
 public:
  TlsSession();
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // The handshake on the connected, blocking socket s (which stays the caller's: the session
  // never closes it). host is the server's name as the settings give it, sent as the server
  // name (SNI) unless it is an IPv4 address. pin: TLS_PIN_BYTES raw bytes, or empty for the
  // trust store. Waits at most timeout_ms, and gives up within about 50 ms once give_up is
  // set. False with why in words: "certificate not trusted", "name mismatch: certificate is
  // for NAMES", "pin mismatch", "certificate expired", "no TLS answer in time", "cancelled",
  // "the server closed the connection during the TLS handshake", "TLS handshake failed: ..."
  // (the library's reason), or TLS_UNAVAILABLE_TEXT. The socket is blocking again either way.
  bool start(SOCKET s, const std::string& host, const std::string& pin, int timeout_ms,
             const std::atomic<bool>& give_up, std::string& why);

  // Like ::send on the socket: the count of bytes that went (all of them, in records), or -1
  // when the send failed; platform::last_send_timed_out tells a send time-out then.
  long send(const char* bytes, std::size_t count);
  // Like ::recv: bytes received (> 0), 0 when the server closed the connection, -1 when it
  // failed or the socket's receive time-out passed.
  long receive(char* bytes, std::size_t size);
  // A receive that never waits: as receive, or TLS_NOTHING_YET when nothing has come (a
  // record that has only begun to arrive included). A server's messages after the handshake
  // that carry no data (TLS 1.3 session tickets) are taken in on the way.
  long receive_now(char* bytes, std::size_t size);
  // True when received bytes are already decrypted and waiting, so that a receive returns
  // them without reading the socket (the socket may then look idle).
  bool has_buffered() const;
  // Ends the session without a word to the server (the socket is closed by its owner).
  void end();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform
