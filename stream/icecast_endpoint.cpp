#include "stream/icecast_endpoint.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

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

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// How a response head was read.
enum class Read { Head, Closed, TimedOut, Cancelled, NotHttp };

// Reads until `buffer` holds a whole response head (ended by an empty line) or the deadline
// passes. The bytes after the head stay in buffer; head_end is where they begin.
Read read_head(SOCKET socket, std::string& buffer, std::size_t& head_end, std::int64_t deadline_ms,
               const std::atomic<bool>& give_up) {
  for (;;) {
    std::size_t crlf = buffer.find("\r\n\r\n");
    std::size_t lf = buffer.find("\n\n");
    if (crlf != std::string::npos || lf != std::string::npos) {
      head_end = std::min(crlf == std::string::npos ? std::string::npos : crlf + 4,
                          lf == std::string::npos ? std::string::npos : lf + 2);
      return Read::Head;
    }
    if (buffer.size() > MOST_HEAD_BYTES) return Read::NotHttp;
    const std::int64_t left = deadline_ms - now_ms();
    if (left <= 0) return Read::TimedOut;
    if (!platform::readable_within(socket, static_cast<int>(left), give_up))
      return give_up ? Read::Cancelled : Read::TimedOut;
    char chunk[4096];
    long got = static_cast<long>(::recv(socket, chunk, sizeof chunk, 0));
    if (got <= 0) return Read::Closed;
    buffer.append(chunk, static_cast<std::size_t>(got));
  }
}

// The status code of a response head ("HTTP/1.1 403 Forbidden"); 0 when it is not one.
int status_of(const std::string& head) {
  if (head.compare(0, 5, "HTTP/") != 0) return 0;
  std::size_t space = head.find(' ');
  if (space == std::string::npos || space + 4 > head.size()) return 0;
  int code = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    if (head[i] < '0' || head[i] > '9') return 0;
    code = code * 10 + (head[i] - '0');
  }
  if (space + 4 < head.size() && head[space + 4] != ' ' && head[space + 4] != '\r' && head[space + 4] != '\n')
    return 0;
  return code;
}

// The value of Content-Length in a head, or -1.
long content_length(const std::string& head) {
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  std::size_t at = lower.find("\ncontent-length:");
  if (at == std::string::npos) return -1;
  at += std::strlen("\ncontent-length:");
  while (at < lower.size() && lower[at] == ' ') ++at;
  long value = 0;
  bool any = false;
  while (at < lower.size() && lower[at] >= '0' && lower[at] <= '9' && value < 1000000) {
    value = value * 10 + (lower[at++] - '0');
    any = true;
  }
  return any ? value : -1;
}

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

std::string IcecastEndpoint::failure_text() const {
  std::lock_guard<std::mutex> lock(text_mutex_);
  return failure_text_;
}

bool IcecastEndpoint::fail(const std::string& text, bool by_server, Socket& connection) {
  {
    std::lock_guard<std::mutex> lock(text_mutex_);
    failure_text_ = text;
  }
  refused_ = by_server;
  connection.close();
  return false;
}

std::string IcecastEndpoint::resolve_failure(platform::Resolution resolution) const {
  switch (resolution) {
    case platform::Resolution::Resolved: return "";
    case platform::Resolution::NotFound: return "name not resolved";
    case platform::Resolution::TimedOut: return "name lookup timed out";
    case platform::Resolution::GaveUp: return "cancelled";
  }
  return "name not resolved";
}

std::string IcecastEndpoint::login_request(bool with_source) const {
  const std::string host = without_controls(settings_.address) + ":" + std::to_string(settings_.port & 0xFFFF);
  const std::string user = settings_.user.empty() ? std::string("source") : settings_.user;
  std::string request = with_source ? "SOURCE " + mount_path(settings_.mount) + " HTTP/1.0\r\n"
                                    : "PUT " + mount_path(settings_.mount) + " HTTP/1.1\r\n";
  request += "Host: " + host + "\r\n";
  request += "Authorization: Basic " + base64(user + ":" + settings_.password) + "\r\n";
  request += "User-Agent: " + user_agent() + "\r\n";
  request += "Content-Type: audio/mpeg\r\n";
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
  request += "ice-audio-info: ice-samplerate=44100;ice-bitrate=128;ice-channels=2\r\n";
  request += "\r\n";
  return request;
}

bool IcecastEndpoint::open(const std::atomic<bool>& give_up) {
  close();
  // The connection becomes the endpoint's only once the server has accepted the source, so a
  // refused or half-made connection never carries audio, and abort never meets a socket
  // being set up.
  Socket connection;
  if ((settings_.port & 0xFFFF) == 0) return fail("no server", false, connection);
  if (settings_.mount.empty() || settings_.mount[0] != '/')
    return fail("mount does not begin with /", true, connection);

  sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(settings_.port));
  const platform::Resolution resolution =
      platform::resolve_ipv4(settings_.address, resolve_timeout_ms, give_up, address.sin_addr, host_lookup);
  if (resolution != platform::Resolution::Resolved)
    return fail(give_up ? "cancelled" : resolve_failure(resolution), false, connection);

  Outcome outcome = log_in(address, use_source_, give_up, connection);
  if (outcome == Outcome::PutRefused) {
    use_source_ = true;
    outcome = log_in(address, true, give_up, connection);
  }
  if (outcome != Outcome::Accepted) return false;

  {
    std::lock_guard<std::mutex> lock(text_mutex_);
    failure_text_.clear();
  }
  refused_ = false;
  source_.adopt(connection);
  return true;
}

IcecastEndpoint::Outcome IcecastEndpoint::log_in(const sockaddr_in& address, bool with_source,
                                                 const std::atomic<bool>& give_up, Socket& connection) {
  connection.close();
  if (!connection.create()) {
    fail("no socket", false, connection);
    return Outcome::Failed;
  }
  if (!connect_source(connection, address, give_up)) {
    fail(give_up ? "cancelled" : "no connection", false, connection);
    return Outcome::Failed;
  }
  // A server that drops the connection at once refuses it.
  if (!send_whole(connection.get(), login_request(with_source))) {
    fail("refused", true, connection);
    return Outcome::Failed;
  }

  const std::int64_t deadline = now_ms() + ANSWER_TIMEOUT_MS;
  std::string buffer;
  std::size_t head_end = 0;
  int status = 0;
  // Informational answers other than 100 Continue come before the real one.
  for (;;) {
    Read read = read_head(connection.get(), buffer, head_end, deadline, give_up);
    if (read == Read::Cancelled) {
      fail("cancelled", false, connection);
      return Outcome::Failed;
    }
    if (read == Read::TimedOut) {
      fail("no answer", false, connection);
      return Outcome::Failed;
    }
    if (read != Read::Head || (status = status_of(buffer.substr(0, head_end))) == 0) {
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
    int final_status = rest_end == std::string::npos ? 0 : status_of(rest.substr(0, rest_end + 4));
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
      // sources connected"), which follows the head.
      const std::string head = buffer.substr(0, head_end);
      std::string body = buffer.substr(head_end);
      const long expected = content_length(head);
      const std::int64_t text_deadline = std::min(deadline, now_ms() + SERVER_TEXT_WAIT_MS);
      while ((expected < 0 || body.size() < static_cast<std::size_t>(expected)) && body.size() < MOST_HEAD_BYTES) {
        const std::int64_t left = text_deadline - now_ms();
        if (left <= 0 || !platform::readable_within(connection.get(), static_cast<int>(left), give_up)) break;
        char chunk[1024];
        long got = static_cast<long>(::recv(connection.get(), chunk, sizeof chunk, 0));
        if (got <= 0) break;
        body.append(chunk, static_cast<std::size_t>(got));
      }
      if (expected >= 0 && body.size() > static_cast<std::size_t>(expected)) body.resize(static_cast<std::size_t>(expected));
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
  sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(settings_.port));
  if (platform::resolve_ipv4(settings_.address, resolve_timeout_ms, give_up, address.sin_addr, host_lookup) !=
      platform::Resolution::Resolved)
    return false;
  Socket request_socket;
  bool done = false;
  if (request_socket.create() && connect_source(request_socket, address, give_up)) {
    const std::string user = settings_.user.empty() ? std::string("source") : settings_.user;
    const std::string request =
        "GET /admin/metadata?mount=" + query_value(settings_.mount) + "&mode=updinfo&song=" + query_value(title) +
        "&charset=UTF-8 HTTP/1.0\r\n"
        "Host: " + without_controls(settings_.address) + ":" + std::to_string(settings_.port & 0xFFFF) + "\r\n"
        "Authorization: Basic " + base64(user + ":" + settings_.password) + "\r\n"
        "User-Agent: " + user_agent() + "\r\n"
        "\r\n";
    if (send_whole(request_socket.get(), request)) {
      std::string buffer;
      std::size_t head_end = 0;
      if (read_head(request_socket.get(), buffer, head_end, now_ms() + ANSWER_TIMEOUT_MS, give_up) == Read::Head) {
        const int status = status_of(buffer.substr(0, head_end));
        done = status >= 200 && status < 300;
      }
    }
  }
  request_socket.close();
  return done;
}

void IcecastEndpoint::abort() { source_.abort(); }

void IcecastEndpoint::close() { source_.close(); }
