// ServerEndpoint: the source stream's view of a SHOUTcast (v1) server: its host, base port
// and source password, and the source connection that carries the MP3 data.
//
// The source connection goes to the base port + 1 (in 16 bits): the password line, the
// server's answer ("OK2" then CR or LF), the stream headers, then MP3 data for as long as
// the connection lasts. A song-information request goes to the base port on a connection of
// its own.
//
// Nothing the server or the name service does can hold the station: the host name's lookup
// waits at most RESOLVE_TIMEOUT_MS (on a helper thread, platform/resolver.h), a connect at
// most CONNECT_TIMEOUT_MS, the answer to the password at most ANSWER_TIMEOUT_MS, and each send
// at most SEND_TIMEOUT_MS, and the system queues at most SEND_BUFFER_BYTES of audio for a
// server that does not keep up. A login that fails in any way closes its connection; a send that fails or
// runs out of time marks the connection lost, and from then on audio is dropped until the
// next login (the endpoint's Destination logs in again).
//
// Threads: login (open), send_audio (send) and update_song (send_title) run on the thread of
// the Destination that drives the endpoint (stream/destination.h); abort_sending and close
// also on the owner's threads. While a login may be running, the owner changes host, port
// and password only through configure; login takes a copy of them under the same lock.
// host_lookup and resolve_timeout_ms are set before the first login and not changed while a
// login may run.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "net/outbound.h"
#include "net/socket.h"
#include "stream/destination.h"
#include "stream/source_socket.h"
#include "platform/resolver.h"

// The port of the source connection: the base port + 1, computed in 16 bits (so a base port
// of 65535 gives port 0).
std::uint16_t source_port(std::uint32_t base_port);


// The title as the song request carries it: ISO-8859-1, the character set SHOUTcast v1
// servers read it in, with every byte but the unreserved ASCII ones percent-encoded. The text
// is taken as UTF-8; a character outside Latin-1 (and a byte that is not UTF-8) becomes "?".
std::string song_title_query(const std::string& utf8_title);

// The server's answer to the password, as one receive gave it: accepted when it holds at
// least 4 bytes and begins with "OK2" followed by CR or LF.
bool login_accepted(const char* answer, std::size_t length);

class ServerEndpoint : public Connection {
 public:
  static constexpr int RESOLVE_TIMEOUT_MS = 5000;
  static constexpr int CONNECT_TIMEOUT_MS = SOURCE_CONNECT_TIMEOUT_MS;
  static constexpr int ANSWER_TIMEOUT_MS = SOURCE_ANSWER_TIMEOUT_MS;
  static constexpr int SEND_TIMEOUT_MS = SOURCE_SEND_TIMEOUT_MS;
  // The system's send queue of the source connection: about four seconds of the stream.
  static constexpr int SEND_BUFFER_BYTES = SOURCE_SEND_BUFFER_BYTES;

  ServerEndpoint() = default;
  // A further SHOUTcast v1 server: its address, base port and password.
  explicit ServerEndpoint(const OutputSettings& settings);
  ServerEndpoint(const ServerEndpoint&) = delete;
  ServerEndpoint& operator=(const ServerEndpoint&) = delete;
  ~ServerEndpoint() override { ServerEndpoint::close(); }

  // The Connection: open is login, send is send_audio (false once the connection is lost),
  // send_title is update_song, abort is abort_sending. where is the address as the operator
  // typed it, "host:base port"; the login's lines add "source port N".
  DestinationKind kind() const override { return DestinationKind::Shoutcast1; }
  std::string where() const override;
  std::string login_detail() const override;
  Opened open(const std::atomic<bool>& give_up) override { return login(give_up); }
  bool send(const unsigned char* bytes, std::size_t count) override;
  std::string loss_text() const override { return source_.loss_text(); }
  bool send_title(const std::string& title, const std::atomic<bool>& give_up) override {
    return update_song(title, give_up);
  }
  void abort() override { abort_sending(); }
  bool hung_up() override { return source_.hung_up(); }

  // Sets host, port and password; the next login uses them.
  void configure(const std::string& new_host, std::uint32_t new_port, const std::string& new_password);
  // Whether a server is set (a base port other than 0); any thread.
  bool has_server() const;

  // Connects to the source port and logs in. Ok when the server accepted the password and
  // the stream headers were sent; the connection is then the endpoint's until it is lost or
  // closed (the song request is the destination's next step). A failure says why in words:
  // "no server", "no socket", "no connection", "name not resolved", "name lookup timed out",
  // "no answer", "cancelled", or "refused" (the one refusal). Port 0 makes no socket. A
  // failed socket() logs "socket() failed: " and the system's words; a host that does not
  // resolve (or not in time) and a failed connect() log "connect() failed: " and the reason
  // ("Connection refused", "name not resolved"). Any failure
  // closes the connection it made. Every wait ends within about 50 ms once give_up is set;
  // a lookup still running then is left to itself (platform::resolve_ipv4).
  Opened login(const std::atomic<bool>& give_up);
  // login with nobody to give up.
  Opened login();
  // Sends one song-information request with the title (song_title_query) to the base port
  // on a connection of its own and closes it without reading the answer. True when the whole
  // request went out.
  bool update_song(const std::string& title, const std::atomic<bool>& give_up);
  bool update_song(const std::string& title = "Unnamed Song");
  // Sends the bytes on the source connection. A server that has closed the connection is
  // noticed before the bytes go. A send that fails or runs out of time marks the connection
  // lost and drops the rest; without a live connection the bytes are dropped.
  void send_audio(const unsigned char* bytes, std::size_t count) { source_.send(bytes, count); }
  // Marks the connection lost and shuts its sending side, so that a send blocked in the
  // capture callback returns at once. The socket stays until close.
  void abort_sending() { source_.abort(); }
  // Closes the source connection, if any, once no send is running on it.
  void close() override { source_.close(); }

  // True from a successful login until the connection is lost or closed.
  bool connected() const { return source_.connected(); }
  // Why the connection was lost: "send failed", "send timed out", "aborted", or empty.
  const char* loss_reason() const { return source_.loss_text(); }
  // Bytes of audio sent, over every connection.
  std::uint64_t bytes_sent() const { return source_.bytes_sent(); }

  // How host names are looked up, and how long a lookup may take; the tests put a lookup of
  // their own here.
  platform::HostLookup host_lookup = platform::system_host_lookup;
  int resolve_timeout_ms = RESOLVE_TIMEOUT_MS;

  // The source connection. It comes before socket, which refers into it.
 private:
  SourceConnection source_;

 public:
  const Socket& socket = source_.socket();  // the source connection's; null when there is none
  std::string host;
  std::uint32_t port = 0;  // the base port; its low 16 bits are the TCP port; 0: none
  std::string password;

 private:
  // Why a login failed.
  enum class LoginFailure {
    None,          // it succeeded
    NoServer,      // port 0: no server configured
    NoSocket,      // socket() failed
    NoConnection,  // the connect failed or ran out of time
    NameNotResolved,  // the host name has no IPv4 address
    LookupTimedOut,   // the host name's lookup gave no answer in time
    NoAnswer,      // the password or the headers could not be sent, or no answer came in time
    Refused,       // the answer was not "OK2" followed by CR or LF, or the server closed the
                   // connection instead (a wrong password, a server that takes no source now)
    Cancelled,     // the owner stopped the stream during the login
  };
  static const char* failure_words(LoginFailure failure);

  struct Server {
    std::string host;
    std::uint32_t port;
    std::string password;
  };
  Server server() const;
  // Closes the login's connection; the failure in words.
  static Opened fail(LoginFailure failure, Outbound& connection);
  // Opens connection to the host's port with the source bounds: LoginFailure::None, or
  // NameNotResolved, LookupTimedOut, NoSocket, NoConnection or Cancelled.
  // reason: the failure in words for the log line (the system's words for a failed socket()
  // or connect()).
  LoginFailure connect(const std::string& to_host, std::uint16_t to_port, const std::atomic<bool>& give_up,
                       Outbound& connection, std::string& reason) const;

  mutable std::mutex settings_mutex_;  // guards host, port and password against configure
};
