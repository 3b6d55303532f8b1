/*
 * Parses HTTP response heads and reads heads and bodies from an Outbound connection into strings
 * the caller owns. A caller first reads the head, cuts the buffer at head_end, takes status and
 * length from the head part, then passes the rest as the start of the body. Both read loops test
 * what is already held before they receive more, so bytes that came early are never waited for
 * again. Nothing is kept between calls.
 */
#include "net/http_client.h"

#include <algorithm>

namespace {

// Low enough that one more decimal step, 2^40 * 10 + 9, still fits in a long long.
constexpr long long MOST_CONTENT_LENGTH = 1LL << 40;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

HttpRead read_failure(Received received) {
  switch (received) {
    case Received::Closed: return HttpRead::Closed;
    case Received::TimedOut: return HttpRead::TimedOut;
    case Received::Cancelled: return HttpRead::Cancelled;
    case Received::Data:
    case Received::Failed: break;
  }
  return HttpRead::Failed;
}

// A TLS record's first bytes (a handshake or an alert, version 3.x) where an HTTP answer
// should begin.
bool looks_like_tls(const std::string& buffer) {
  return buffer.size() >= 2 && (buffer[0] == 0x15 || buffer[0] == 0x16) && buffer[1] == 0x03;
}

}  // namespace

std::size_t http_head_end(const std::string& buffer) {
  const std::size_t crlf = buffer.find("\r\n\r\n");
  const std::size_t lf = buffer.find("\n\n");
  // npos is the largest size_t, so min picks whichever ending exists, or the earlier of two. The
  // offset is added only to a found position, since npos + 4 would wrap to 3.
  return std::min(crlf == std::string::npos ? std::string::npos : crlf + 4,
                  lf == std::string::npos ? std::string::npos : lf + 2);
}

HttpRead read_http_head(Outbound& connection, std::string& buffer, std::size_t& head_end, std::size_t most_bytes,
                        std::int64_t deadline_ms, const std::atomic<bool>& give_up) {
  for (;;) {
    head_end = http_head_end(buffer);
    if (head_end != std::string::npos) return HttpRead::Done;
    if (looks_like_tls(buffer)) return HttpRead::Tls;
    // Tested only after the search for a head, so a whole head that arrives in one chunk is
    // accepted even when it passes most_bytes; the buffer can exceed the bound by up to one chunk.
    if (buffer.size() > most_bytes) return HttpRead::TooLarge;
    char chunk[4096];
    std::size_t got = 0;
    const Received received = connection.receive(chunk, sizeof chunk, deadline_ms, give_up, got);
    if (received != Received::Data) return looks_like_tls(buffer) ? HttpRead::Tls : read_failure(received);
    buffer.append(chunk, got);
  }
}

int http_status(const std::string& head) {
  if (head.compare(0, 5, "HTTP/") != 0) return 0;
  const std::size_t space = head.find(' ');
  const std::size_t line_end = head.find_first_of("\r\n");
  // A space past the line end belongs to a later line: "HTTP/1.1\r\n404 Not Found" gives 0, not
  // 404.
  if (space == std::string::npos || space > line_end || space + 4 > head.size()) return 0;
  int code = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    if (head[i] < '0' || head[i] > '9') return 0;
    code = code * 10 + (head[i] - '0');
  }
  if (space + 4 < head.size() && head[space + 4] != ' ' && head[space + 4] != '\r' && head[space + 4] != '\n')
    return 0;
  return code;
}

long long http_content_length(const std::string& head) {
  static const std::string name = "content-length:";
  // Each header line after the status line.
  for (std::size_t at = head.find('\n'); at != std::string::npos; at = head.find('\n', at)) {
    ++at;
    // Fewer bytes remain than the name has, so no later line can match either.
    if (head.size() - at < name.size()) return -1;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) same = lower(head[at + i]) == name[i];
    if (!same) continue;
    std::size_t value = at + name.size();
    while (value < head.size() && (head[value] == ' ' || head[value] == '\t')) ++value;
    long long length = 0;
    bool any = false;
    while (value < head.size() && head[value] >= '0' && head[value] <= '9') {
      // Capped at each digit, so a value of any number of digits cannot overflow.
      length = std::min(length * 10 + (head[value++] - '0'), MOST_CONTENT_LENGTH);
      any = true;
    }
    while (value < head.size() && (head[value] == ' ' || head[value] == '\t')) ++value;
    const bool ends = value == head.size() || head[value] == '\r' || head[value] == '\n';
    return any && ends ? length : -1;
  }
  return -1;
}

HttpRead read_http_body(Outbound& connection, std::string& body, long long length, std::size_t most_bytes,
                        std::int64_t deadline_ms, const std::atomic<bool>& give_up) {
  if (length > static_cast<long long>(most_bytes)) return HttpRead::TooLarge;
  for (;;) {
    if (length >= 0 && body.size() >= static_cast<std::size_t>(length)) {
      body.resize(static_cast<std::size_t>(length));
      return HttpRead::Done;
    }
    if (body.size() > most_bytes) return HttpRead::TooLarge;
    char chunk[8192];
    std::size_t got = 0;
    const Received received = connection.receive(chunk, sizeof chunk, deadline_ms, give_up, got);
    // Without a length the close marks the end of the body; with one, it means the body was cut
    // short.
    if (received == Received::Closed && length < 0) return HttpRead::Done;
    if (received != Received::Data) return read_failure(received);
    body.append(chunk, got);
  }
}
