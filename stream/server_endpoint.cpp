#include "stream/server_endpoint.h"

#include <cstdio>

#include "log/event_log.h"
#include "text/encoding.h"

namespace {

constexpr unsigned BIT_RATE = 128;
constexpr std::size_t ANSWER_SIZE = 1000;

// Every byte other than an ASCII letter, digit, "-", ".", "_" and "~" as "%" and two
// upper-case hexadecimal digits.
std::string percent_encode(const std::string& text) { return ::percent_encode(text, is_unreserved); }

}  // namespace

std::string song_title_query(const std::string& utf8_title) {
  return percent_encode(quillon::encoding::latin1_from_utf8(utf8_title));
}

ServerEndpoint::ServerEndpoint(const OutputSettings& settings)
    : host(settings.address), port(settings.port), password(settings.password) {}

bool login_accepted(const char* answer, std::size_t length) {
  return length >= 4 && answer[0] == 'O' && answer[1] == 'K' && answer[2] == '2' &&
         (answer[3] == '\r' || answer[3] == '\n');
}

std::uint16_t source_port(std::uint32_t base_port) { return static_cast<std::uint16_t>(base_port + 1); }

const char* ServerEndpoint::failure_words(LoginFailure failure) {
  switch (failure) {
    case LoginFailure::None: return "succeeded";
    case LoginFailure::NoServer: return "no server";
    case LoginFailure::NoSocket: return "no socket";
    case LoginFailure::NoConnection: return "no connection";
    case LoginFailure::NameNotResolved: return "name not resolved";
    case LoginFailure::LookupTimedOut: return "name lookup timed out";
    case LoginFailure::NoAnswer: return "no answer";
    case LoginFailure::Refused: return "refused";
    case LoginFailure::Cancelled: return "cancelled";
  }
  return "unknown";
}

Opened ServerEndpoint::fail(LoginFailure failure, Outbound& connection) {
  connection.close();
  return failure == LoginFailure::Refused ? Opened::refusal(failure_words(failure))
                                          : Opened::failure(failure_words(failure));
}

void ServerEndpoint::configure(const std::string& new_host, std::uint32_t new_port,
                               const std::string& new_password) {
  std::lock_guard<std::mutex> lock(settings_mutex_);
  host = new_host;
  port = new_port;
  password = new_password;
}

ServerEndpoint::Server ServerEndpoint::server() const {
  std::lock_guard<std::mutex> lock(settings_mutex_);
  return Server{host, port, password};
}

ServerEndpoint::LoginFailure ServerEndpoint::connect(const std::string& to_host, std::uint16_t to_port,
                                     const std::atomic<bool>& give_up, Outbound& connection,
                                     std::string& reason) const {
  // The v1 source protocol is plain TCP.
  const OutboundFailure failure =
      connection.open(to_host, to_port, TlsPolicy{}, source_times(resolve_timeout_ms), give_up, host_lookup);
  reason = connection.system_failure().empty() ? outbound_failure_text(failure, connection)
                                                : connection.system_failure();
  switch (failure) {
    case OutboundFailure::None: return LoginFailure::None;
    case OutboundFailure::NotResolved: return LoginFailure::NameNotResolved;
    case OutboundFailure::LookupTimedOut: return LoginFailure::LookupTimedOut;
    case OutboundFailure::NoSocket: return LoginFailure::NoSocket;
    case OutboundFailure::NoConnection:
    case OutboundFailure::Tls: return LoginFailure::NoConnection;
    case OutboundFailure::Cancelled: return LoginFailure::Cancelled;
  }
  return LoginFailure::NoConnection;
}

bool ServerEndpoint::has_server() const { return server().port != 0; }

std::string ServerEndpoint::where() const {
  const Server to = server();
  return to.host + ":" + std::to_string(to.port);
}

std::string ServerEndpoint::login_detail() const {
  return "source port " + std::to_string(source_port(server().port));
}

Opened ServerEndpoint::login() { return login(nobody_gives_up); }

Opened ServerEndpoint::login(const std::atomic<bool>& give_up) {
  close();
  // The connection is made on a connection of the login's own and becomes the endpoint's only
  // once the server has accepted the source, so a refused or half-made connection never
  // carries audio, and abort_sending never meets a socket being set up.
  Outbound connection;
  const Server to = server();
  if (to.port == 0) return fail(LoginFailure::NoServer, connection);
  std::string reason;
  const LoginFailure unreached = connect(to.host, source_port(to.port), give_up, connection, reason);
  if (unreached == LoginFailure::NoSocket) {
    eventlog::log_event("socket() failed: %s", reason.c_str());
    return fail(LoginFailure::NoSocket, connection);
  }
  if (unreached != LoginFailure::None) {
    if (give_up || unreached == LoginFailure::Cancelled) return fail(LoginFailure::Cancelled, connection);
    // A host that does not resolve counts as a failed connect, its reason in words.
    eventlog::log_event("connect() failed: %s", reason.c_str());
    return fail(unreached, connection);
  }
  // The texts are composed at their full length, so a long password cannot overrun
  // anything; it goes out whole.
  // A server that drops the connection at once refuses it, whether the drop comes before the
  // password is out or after.
  if (!connection.send_all(to.password + "\n")) return fail(LoginFailure::Refused, connection);

  // One read of the answer, once it has begun to arrive.
  char answer[ANSWER_SIZE];
  std::size_t received = 0;
  switch (connection.receive(answer, sizeof answer, deadline_clock_ms() + ANSWER_TIMEOUT_MS, give_up, received)) {
    case Received::Data: break;
    case Received::Cancelled: return fail(LoginFailure::Cancelled, connection);
    case Received::TimedOut: return fail(give_up ? LoginFailure::Cancelled : LoginFailure::NoAnswer, connection);
    // A server that closes or resets the connection on the password (as a wrong password
    // makes some do) refuses as surely as one that answers with an error text.
    case Received::Closed:
    case Received::Failed: return fail(LoginFailure::Refused, connection);
  }
  if (!login_accepted(answer, received)) return fail(LoginFailure::Refused, connection);

  char headers[200];
  std::snprintf(headers, sizeof headers,
                "icy-name:Unnamed Server\nicy-genre:\nicy-url:\nicy-aim:\nicy-irc:\nicy-br:%u\n"
                "content-type:audio/mpeg\n\n",
                BIT_RATE);
  if (!connection.send_all(headers)) return fail(LoginFailure::NoAnswer, connection);

  source_.adopt(connection);
  return {};
}

bool ServerEndpoint::update_song(const std::string& title) { return update_song(title, nobody_gives_up); }

bool ServerEndpoint::update_song(const std::string& title, const std::atomic<bool>& give_up) {
  const Server to = server();
  Outbound request_connection;
  std::string reason;
  const LoginFailure unreached =
      connect(to.host, static_cast<std::uint16_t>(to.port), give_up, request_connection, reason);
  if (unreached == LoginFailure::NoSocket) {
    eventlog::log_event("socket() failed: %s", reason.c_str());
    return false;
  }
  if (unreached != LoginFailure::None) {
    if (unreached != LoginFailure::Cancelled && !give_up) eventlog::log_event("connect() failed: %s", reason.c_str());
    return false;
  }
  const std::string request = "GET /admin.cgi?pass=" + percent_encode(to.password) +
                              "&mode=updinfo&song=" + song_title_query(title) + "&url= HTTP/1.0\r\n"
                              "User-Agent: Kestrune(Mozilla Compatible)\r\n"
                              "\r\n";
  const bool sent = request_connection.send_all(request);
  request_connection.close();
  return sent;
}

bool ServerEndpoint::send(const unsigned char* bytes, std::size_t count) { return source_.send(bytes, count); }
