#include "stream/icecast_endpoint.h"

#include <sodium.h>

#include <algorithm>
#include <vector>

#include "net/http_client.h"
#include "text/encoding.h"

namespace {

// The most of a response head that is read; a longer one is not an answer of a server.
constexpr std::size_t MOST_HEAD_BYTES = 16 * 1024;
// How long a refusal's text may take after its head.
constexpr int SERVER_TEXT_WAIT_MS = 1000;

// The mount as the path of the request line: the characters a path segment takes as they
// are ("/" included), everything else (space, "%", "?", "#", control characters, bytes
// beyond ASCII) encoded.
std::string mount_path(const std::string& mount) {
  return percent_encode(mount, [](unsigned char byte) {
    return is_unreserved(byte) || byte == '/' || byte == ':' || byte == '@' || byte == '!' || byte == '$' ||
           byte == '&' || byte == '\'' || byte == '(' || byte == ')' || byte == '*' || byte == '+' ||
           byte == ',' || byte == ';' || byte == '=';
  });
}

// A value of the metadata request's query: only the unreserved characters and "/" as they are.
std::string query_value(const std::string& text) {
  return percent_encode(text, [](unsigned char byte) { return is_unreserved(byte) || byte == '/'; });
}

bool is_control(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

// Text for a header line or the log: every control character a space.
std::string without_controls(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (is_control(static_cast<unsigned char>(c))) c = ' ';
  return out;
}

// An ice-* header value from UTF-8 text. Icecast2 reads these values as ISO-8859-1 (a UTF-8
// "Café" shows as "CafÃ©" on its pages), so each character goes out as its Latin-1 byte; one
// beyond Latin-1, or a byte that is not UTF-8, becomes "?", and a control character (C0, DEL
// or C1) a space.
std::string header_value(const std::string& text) {
  std::string out = quillon::encoding::latin1_from_utf8(text);
  for (char& c : out) {
    const unsigned char code = static_cast<unsigned char>(c);
    if (code < 0x20 || (code >= 0x7F && code < 0xA0)) c = ' ';
  }
  return out;
}

std::string base64(const std::string& text) {
  std::vector<char> encoded(sodium_base64_ENCODED_LEN(text.size(), sodium_base64_VARIANT_ORIGINAL));
  sodium_bin2base64(encoded.data(), encoded.size(), reinterpret_cast<const unsigned char*>(text.data()),
                    text.size(), sodium_base64_VARIANT_ORIGINAL);
  return std::string(encoded.data());
}

std::string user_agent() { return std::string("velvaRoNix/") + VELVARONIX_VERSION; }

// The server's text of a refusal, for the failure text: one line of printable text, at most
// IcecastEndpoint::MOST_SERVER_TEXT bytes (cut on a character's boundary), and never the
// password, should the server repeat it.
std::string server_text(std::string body, const std::string& password) {
  if (!password.empty()) {
    for (std::size_t at = body.find(password); at != std::string::npos; at = body.find(password, at))
      body.replace(at, password.size(), "");
  }
  std::string out;
  for (char c : body) {
    char shown = is_control(static_cast<unsigned char>(c)) ? ' ' : c;
    if (shown == ' ' && (out.empty() || out.back() == ' ')) continue;
    out.push_back(shown);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  if (out.size() > IcecastEndpoint::MOST_SERVER_TEXT) {
    std::size_t cut = IcecastEndpoint::MOST_SERVER_TEXT;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

}  // namespace

IcecastEndpoint::IcecastEndpoint(const OutputSettings& settings) : settings_(settings) {}

std::string IcecastEndpoint::where() const {
  return without_controls(settings_.address) + ":" + std::to_string(settings_.port) + without_controls(settings_.mount);
}

Opened IcecastEndpoint::last_failure() const {
  return refused_ ? Opened::refusal(failure_text_) : Opened::failure(failure_text_);
}

bool IcecastEndpoint::fail(const std::string& text, bool by_server, Outbound& connection) {
  failure_text_ = text;
  refused_ = by_server;
  connection.close();
  return false;
}

std::string IcecastEndpoint::login_request(bool with_source) const {
  const std::string host = without_controls(settings_.address) + ":" + std::to_string(settings_.port & 0xFFFF);
  const std::string user = settings_.user.empty() ? std::string("source") : settings_.user;
  std::string request = with_source ? "SOURCE " + mount_path(settings_.mount) + " HTTP/1.0\r\n"
                                    : "PUT " + mount_path(settings_.mount) + " HTTP/1.1\r\n";
  request += "Host: " + host + "\r\n";
  request += "Authorization: Basic " + base64(user + ":" + settings_.password) + "\r\n";
  request += "User-Agent: " + user_agent() + "\r\n";
  const bool opus = settings_.codec == Codec::Opus;
  request += opus ? "Content-Type: audio/ogg\r\n" : "Content-Type: audio/mpeg\r\n";
  if (!with_source) request += "Expect: 100-continue\r\n";
  request += "ice-public: 0\r\n";
  const std::pair<const char*, const std::string*> optional[] = {
      {"ice-name", &settings_.name},
      {"ice-description", &settings_.description},
      {"ice-url", &settings_.url},
      {"ice-genre", &settings_.genre},
  };
  for (const auto& [name, value] : optional)
    if (!value->empty()) request += std::string(name) + ": " + header_value(*value) + "\r\n";
  request += opus ? "ice-audio-info: ice-samplerate=48000;ice-bitrate=" + std::to_string(settings_.kbps) +
                        ";ice-channels=2\r\n"
                  : std::string("ice-audio-info: ice-samplerate=44100;ice-bitrate=128;ice-channels=2\r\n");
  request += "\r\n";
  return request;
}

Opened IcecastEndpoint::open(const std::atomic<bool>& give_up) {
  close();
  // The connection becomes the endpoint's only once the server has accepted the source, so a
  // refused or half-made connection never carries audio, and abort never meets a socket
  // being set up.
  Outbound connection;
  if ((settings_.port & 0xFFFF) == 0) {
    fail("no server", false, connection);
    return last_failure();
  }
  if (settings_.mount.empty() || settings_.mount[0] != '/') {
    fail("mount does not begin with /", true, connection);
    return last_failure();
  }

  Outcome outcome = log_in(use_source_, give_up, connection);
  if (outcome == Outcome::PutRefused) {
    use_source_ = true;
    outcome = log_in(true, give_up, connection);
  }
  if (outcome != Outcome::Accepted) return last_failure();

  failure_text_.clear();
  refused_ = false;
  source_.adopt(connection);
  return {};
}

bool IcecastEndpoint::connect(const std::atomic<bool>& give_up, Outbound& connection) {
  const OutboundFailure failure =
      connection.open(settings_.address, static_cast<std::uint16_t>(settings_.port), settings_.tls,
                      source_times(resolve_timeout_ms), give_up, host_lookup);
  if (failure == OutboundFailure::None) return true;
  // A certificate that does not verify is the server's refusal as far as the back-off goes.
  fail(give_up ? std::string("cancelled") : outbound_failure_text(failure, connection),
       failure == OutboundFailure::Tls && !give_up, connection);
  return false;
}

IcecastEndpoint::Outcome IcecastEndpoint::log_in(bool with_source, const std::atomic<bool>& give_up,
                                                 Outbound& connection) {
  connection.close();
  if (!connect(give_up, connection)) return Outcome::Failed;
  // A server that drops the connection at once refuses it.
  if (!connection.send_all(login_request(with_source))) {
    fail("refused", true, connection);
    return Outcome::Failed;
  }

  const std::int64_t deadline = deadline_clock_ms() + ANSWER_TIMEOUT_MS;
  std::string buffer;
  std::size_t head_end = 0;
  int status = 0;
  // Informational answers other than 100 Continue come before the real one.
  for (;;) {
    const HttpRead read = read_http_head(connection, buffer, head_end, MOST_HEAD_BYTES, deadline, give_up);
    if (read == HttpRead::Cancelled) {
      fail("cancelled", false, connection);
      return Outcome::Failed;
    }
    if (read == HttpRead::TimedOut) {
      fail("no answer", false, connection);
      return Outcome::Failed;
    }
    if (read == HttpRead::Tls) {
      fail("refused: the server answered in TLS (the destination needs tls)", true, connection);
      return Outcome::Failed;
    }
    if (read != HttpRead::Done || (status = http_status(buffer.substr(0, head_end))) == 0) {
      fail("refused", true, connection);
      return Outcome::Failed;
    }
    if (status < 100 || status >= 200 || status == 100) break;
    buffer.erase(0, head_end);
  }
  if (status == 100) {
    // The server may have sent its final answer right behind (Icecast 2.4 sends "200 OK"); a
    // refusal there counts. Anything later is read and dropped by the sends.
    std::string rest = buffer.substr(head_end);
    std::size_t rest_end = rest.find("\r\n\r\n");
    int final_status = rest_end == std::string::npos ? 0 : http_status(rest.substr(0, rest_end + 4));
    if (final_status == 0 || (final_status >= 200 && final_status < 300)) return Outcome::Accepted;
    buffer = rest;
    head_end = rest_end + 4;
    status = final_status;
  }
  if (status >= 200 && status < 300) return Outcome::Accepted;

  if (!with_source && (status == 405 || status == 400 || status == 501)) {
    connection.close();
    return Outcome::PutRefused;
  }
  std::string text;
  switch (status) {
    case 401: text = "wrong user or password"; break;
    case 409: text = "mount in use"; break;
    case 400:
    case 415: text = "content type refused"; break;
    case 403: {
      // The server says which of the two it is in its text ("Mountpoint in use", "too many
      // sources connected"), which follows the head; what came in time is enough.
      const std::string head = buffer.substr(0, head_end);
      std::string body = buffer.substr(head_end);
      const long long expected = http_content_length(head);
      read_http_body(connection, body, expected < 0 ? -1 : std::min<long long>(expected, MOST_HEAD_BYTES),
                     MOST_HEAD_BYTES, std::min(deadline, deadline_clock_ms() + SERVER_TEXT_WAIT_MS), give_up);
      if (body.size() > MOST_HEAD_BYTES) body.resize(MOST_HEAD_BYTES);
      const std::string said = server_text(body, settings_.password);
      text = "mount in use or too many sources";
      if (!said.empty()) text += ": " + said;
      break;
    }
    default: text = "refused (HTTP " + std::to_string(status) + ")"; break;
  }
  fail(text, true, connection);
  return Outcome::Failed;
}

bool IcecastEndpoint::send(const unsigned char* bytes, std::size_t count) { return source_.send(bytes, count); }

bool IcecastEndpoint::send_title(const std::string& title, const std::atomic<bool>& give_up) {
  if ((settings_.port & 0xFFFF) == 0 || settings_.mount.empty() || settings_.mount[0] != '/') return false;
  Outbound request_connection;
  if (request_connection.open(settings_.address, static_cast<std::uint16_t>(settings_.port), settings_.tls,
                              source_times(resolve_timeout_ms), give_up, host_lookup) != OutboundFailure::None)
    return false;
  const std::string user = settings_.user.empty() ? std::string("source") : settings_.user;
  const std::string request =
      "GET /admin/metadata?mount=" + query_value(settings_.mount) + "&mode=updinfo&song=" + query_value(title) +
      "&charset=UTF-8 HTTP/1.0\r\n"
      "Host: " + without_controls(settings_.address) + ":" + std::to_string(settings_.port & 0xFFFF) + "\r\n"
      "Authorization: Basic " + base64(user + ":" + settings_.password) + "\r\n"
      "User-Agent: " + user_agent() + "\r\n"
      "\r\n";
  bool done = false;
  if (request_connection.send_all(request)) {
    std::string buffer;
    std::size_t head_end = 0;
    if (read_http_head(request_connection, buffer, head_end, MOST_HEAD_BYTES, deadline_clock_ms() + ANSWER_TIMEOUT_MS,
                       give_up) == HttpRead::Done) {
      const int status = http_status(buffer.substr(0, head_end));
      done = status >= 200 && status < 300;
    }
  }
  request_connection.close();
  return done;
}

void IcecastEndpoint::abort() { source_.abort(); }

void IcecastEndpoint::close() { source_.close(); }
