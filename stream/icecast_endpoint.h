// IcecastEndpoint: the connection to one Icecast2 mount. The station logs in as the mount's
// source with HTTP and then sends MP3 data (or Ogg/Opus pages, for a mount set to opus) on
// the same connection for as long as it lasts.
//
// The login is `PUT /mount HTTP/1.1` with Basic credentials, the stream's content type, the
// optional ice-* headers and `Expect: 100-continue` (the content type audio/mpeg, or
// audio/ogg for Opus); the server accepts it with
// "100 Continue" or a 2xx answer. A server that answers 405, 400 or 501 to PUT predates it
// (before 2.4): the same login goes out again at once as `SOURCE /mount HTTP/1.0`, and this
// endpoint keeps using SOURCE from then on. The title goes out as
// `GET /admin/metadata?mount=..&mode=updinfo&song=..&charset=UTF-8` with the same
// credentials, on a connection of its own; an Ogg mount takes no such update (the server
// reads the title from the stream's tags), so an Opus mount's title is never sent so.
//
// Nothing the server or the name service does can hold the destination's thread: every wait
// is bounded as in ServerEndpoint (lookup, connect, answer, send), and the system queues at
// most SEND_BUFFER_BYTES for a server that does not keep up.
//
// What goes into the request is made safe here, since the settings come from a file and the
// panel: header values lose every control character (no CR or LF can start a header of its
// own), and the mount is percent-encoded wherever a path or a query value needs it. The
// password is never part of a text that this endpoint gives out.
//
// Threads: every call comes from the destination's thread, except abort, which any thread
// may call. host_lookup and resolve_timeout_ms are set before the first open.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "net/outbound.h"
#include "platform/resolver.h"
#include "stream/destination.h"
#include "stream/server_endpoint.h"
#include "stream/source_socket.h"

class IcecastEndpoint : public Connection {
 public:
  static constexpr int RESOLVE_TIMEOUT_MS = ServerEndpoint::RESOLVE_TIMEOUT_MS;
  static constexpr int CONNECT_TIMEOUT_MS = ServerEndpoint::CONNECT_TIMEOUT_MS;
  // The whole answer to a login or a title request must come within this time.
  static constexpr int ANSWER_TIMEOUT_MS = ServerEndpoint::ANSWER_TIMEOUT_MS;
  static constexpr int SEND_TIMEOUT_MS = ServerEndpoint::SEND_TIMEOUT_MS;
  static constexpr int SEND_BUFFER_BYTES = ServerEndpoint::SEND_BUFFER_BYTES;
  // The most of a server's refusal text that goes into the failure text.
  static constexpr std::size_t MOST_SERVER_TEXT = 160;

  explicit IcecastEndpoint(const OutputSettings& settings);
  IcecastEndpoint(const IcecastEndpoint&) = delete;
  IcecastEndpoint& operator=(const IcecastEndpoint&) = delete;
  ~IcecastEndpoint() override { close(); }

  DestinationKind kind() const override { return DestinationKind::Icecast2; }
  // "address:port/mount", without control characters.
  std::string where() const override;

  // Resolves, connects (with TLS when the settings say tls) and logs in. A failure is one
  // of: "no server" (port 0), "mount does not begin with /" (a refusal), "no socket", "name
  // not resolved", "name lookup timed out", "no connection", "no answer", "cancelled"; a TLS
  // failure in platform::TlsSession::start's words ("certificate not trusted", "name
  // mismatch: certificate is for X", "pin mismatch", ...), which counts as a refusal; or,
  // when the server refused: a TLS answer to a plain login ("refused: the server answered
  // in TLS (the destination needs tls)"), "wrong user or password" (401), "mount in use or
  // too many sources" with the server's text (403), "mount in use" (409), "content type
  // refused" (400 or 415), "refused (HTTP n)" for any other answer, and "refused" for a
  // close or an answer that is not HTTP.
  Opened open(const std::atomic<bool>& give_up) override;

  // Sends the bytes on the source connection, each send bounded by SEND_TIMEOUT_MS. A server
  // that has closed the connection is noticed before the bytes go. loss_text: "send failed",
  // "send timed out" or "aborted".
  bool send(const unsigned char* bytes, std::size_t count) override;
  std::string loss_text() const override { return source_.loss_text(); }

  // The metadata request with the title (UTF-8 bytes, percent-encoded). True on a 2xx answer.
  bool send_title(const std::string& title, const std::atomic<bool>& give_up) override;

  void abort() override;
  void close() override;
  // The source connection's look for a server that hung up.
  bool hung_up() override { return source_.hung_up(); }

  bool encrypted() const override { return settings_.tls.on; }
  Codec codec() const override { return settings_.codec; }

  // Whether logins go out as SOURCE, since the server refused PUT.
  bool uses_source_method() const { return use_source_; }

  // How host names are looked up, and how long a lookup may take; the tests put a lookup of
  // their own here.
  platform::HostLookup host_lookup = platform::system_host_lookup;
  int resolve_timeout_ms = RESOLVE_TIMEOUT_MS;

 private:
  enum class Outcome { Accepted, Failed, PutRefused };
  // Keeps the failure for open to give (by_server: a refusal) and closes the connection;
  // false.
  bool fail(const std::string& text, bool by_server, Outbound& connection);
  Opened last_failure() const;
  // Opens connection (TLS when the settings ask for it); on false the failure is set.
  bool connect(const std::atomic<bool>& give_up, Outbound& connection);
  // One login on a new connection with the given method; PutRefused asks for SOURCE.
  Outcome log_in(bool with_source, const std::atomic<bool>& give_up, Outbound& connection);
  std::string login_request(bool with_source) const;

  const OutputSettings settings_;

  // The failure of the login under way (the destination's thread alone).
  std::string failure_text_;
  bool refused_ = false;
  bool use_source_ = false;

  SourceConnection source_;
};
