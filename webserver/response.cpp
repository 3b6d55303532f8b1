#include "webserver/response.h"

#include <algorithm>
#include <climits>

#include "platform/clock.h"
#include "platform/net.h"

namespace httpserver {

const HTTP_Status status_table[status_count] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Moved Temporarily"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Time-out"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request-URI Too Large"},
    {415, "Unsupported Media Type"},
    {429, "Too Many Requests"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Time-out"},
    {505, "HTTP Version not supported"},
};

// Scans the table linearly. The pointer given back refers to static storage, so it stays valid for
// the whole program and is never freed.
const HTTP_Status* find_status(std::int32_t code) {
  for (const HTTP_Status& entry : status_table)
    if (entry.code == code) return &entry;
  return nullptr;
}

void add_content_type(HTTP_Response& response, const std::string& type) {
  response.headers.push_back("Content-Type: " + type);
}

const HTTP_Status* redirect(HTTP_Response& response, const std::string& location) {
  response.headers.push_back("Location: " + location);
  return find_status(303);
}

namespace {

// Compares ASCII letters without regard to case, since header names are case-insensitive. The
// colon is part of the match, so "Content-Types: x" is not taken for it.
bool is_content_type_line(const std::string& line) {
  static const char name[] = "content-type:";
  if (line.size() < sizeof name - 1) return false;
  for (std::size_t i = 0; i < sizeof name - 1; ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != name[i]) return false;
  }
  return true;
}

}  // namespace

void apply_error_body(const HTTP_Status& status, HTTP_Response& response) {
  if (status.code < 400 || !response.body.empty()) return;
  response.body = std::to_string(static_cast<unsigned>(status.code)) + " " + status.reason;
  // Erasing has to come before adding, or the new line would be removed too.
  std::erase_if(response.headers, is_content_type_line);
  add_content_type(response, "text/plain");
}

namespace {

// The most that one send offers the system when a limit applies. A blocking send on Windows
// returns only once all it was given is taken (or its time-out passes), so the limit's deadline
// is looked at between sends: a client that takes a large file slowly is let go within about
// one piece of the connection's time limit, not only once the whole file has gone out.
constexpr std::size_t LIMITED_PIECE_BYTES = 256 * 1024;

// Readies the connection for one more send within limit: false once its deadline has come.
// in_effect is the send time-out the connection has now (0: not known), kept up to date.
bool ready_to_send(const Socket& connection, const SendLimit* limit, int& in_effect) {
  if (!limit) return true;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      limit->deadline - platform::steady_now());
  if (left.count() <= 0) return false;
  const int wait_ms = std::max(1, static_cast<int>(std::min<long long>(left.count(), limit->timeout_ms)));
  if (wait_ms == in_effect) return true;
  if (!platform::set_send_timeout(connection.get(), wait_ms)) return false;
  in_effect = wait_ms;
  return true;
}

}  // namespace

bool send_all(const Socket& connection, const char* bytes, std::size_t size, const SendLimit* limit) {
  int in_effect = limit ? limit->in_effect_ms : 0;
  while (size > 0) {
    if (!ready_to_send(connection, limit, in_effect)) return false;
    const int piece = static_cast<int>(std::min<std::size_t>(size, limit ? LIMITED_PIECE_BYTES : INT_MAX));
    const long sent = static_cast<long>(::send(connection.get(), bytes, piece, 0));
    if (sent <= 0) return false;
    bytes += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

std::string head_text(const HTTP_Status& status, const HTTP_Response& response) {
  std::string head;
  head.reserve(1024);
  // "%03u" of a code below 1000, without the formatted-output machinery.
  const unsigned value = static_cast<unsigned>(status.code) % 1000;
  // For 404 the digits are 4, 40 % 10 = 0 and 4. The fourth character is the separating space, not
  // a terminator, hence the append with an explicit size.
  const char code[4] = {static_cast<char>('0' + value / 100), static_cast<char>('0' + value / 10 % 10),
                        static_cast<char>('0' + value % 10), ' '};
  head += "HTTP/1.1 ";
  head.append(code, sizeof code);
  head += status.reason;
  head += "\r\n";
  for (const std::string& line : response.headers) {
    head += line;
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

bool send_head(const HTTP_Status& status, const HTTP_Response& response, Socket connection,
               const SendLimit* limit) {
  const std::string head = head_text(status, response);
  return send_all(connection, head.data(), head.size(), limit);
}

bool send_answer(const HTTP_Status& status, const HTTP_Response& response, const Socket& connection,
                 const SendLimit* limit) {
  const std::string head = head_text(status, response);
  // The bytes not yet sent: the rest of the head, then the rest of the body.
  const char* first = head.data();
  std::size_t first_size = head.size();
  const char* second = response.body.data();
  std::size_t second_size = response.body.size();
  int in_effect = limit ? limit->in_effect_ms : 0;
  while (first_size + second_size > 0) {
    if (!ready_to_send(connection, limit, in_effect)) return false;
    const std::size_t offered = limit ? std::min(second_size, LIMITED_PIECE_BYTES) : second_size;
    const long sent = platform::send_two(connection.get(), first, first_size, second, offered);
    if (sent <= 0) return false;
    auto count = static_cast<std::size_t>(sent);
    const std::size_t of_first = std::min(count, first_size);
    first += of_first;
    first_size -= of_first;
    count -= of_first;
    second += count;
    second_size -= count;
  }
  return true;
}

}  // namespace httpserver
