// The station's small HTTP/1.x client, over an Outbound connection: the pieces that every
// request of the station shares (a source login's answer, a title request, the status page,
// an alert). It reads a response head up to a bound, tells its status and Content-Length,
// and reads a body up to a bound, all by one deadline.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "net/outbound.h"

// How a read of a response went.
enum class HttpRead {
  Done,       // the head (or the body) is there
  Closed,     // the server closed the connection first
  TimedOut,   // the deadline passed first
  Cancelled,  // give_up was set
  TooLarge,   // the head (or the body) went beyond its bound
  Failed,     // the connection failed
  Tls,        // the answer is a TLS record: the server speaks TLS on this port
};

// The end of the response head in buffer, just after its empty line (CR LF CR LF, or a bare
// LF LF); npos while there is none.
std::size_t http_head_end(const std::string& buffer);

// Reads into buffer until it holds a whole head (head_end tells where it ends) or most_bytes
// are there without one (TooLarge), or the deadline (deadline_clock_ms) passes. Bytes after the head
// stay in buffer.
HttpRead read_http_head(Outbound& connection, std::string& buffer, std::size_t& head_end, std::size_t most_bytes,
                        std::int64_t deadline_ms, const std::atomic<bool>& give_up);

// The status of a head's status line, "HTTP/1.1 204 No Content": three digits after
// "HTTP/" and a version, ended by a space or the line's end. 0 when it is no status line.
int http_status(const std::string& head);

// The value of the head's Content-Length header (its name in any case; spaces and tabs
// around the value), -1 without one or when the value is not all digits. A value beyond
// 2^40 reads as 2^40, which no bound of the station reaches.
long long http_content_length(const std::string& head);

// Reads the body that follows a head: body holds what came with the head and grows until it
// has length bytes (length -1: until the server closes), or more than most_bytes (TooLarge).
// The body is cut to length.
HttpRead read_http_body(Outbound& connection, std::string& body, long long length, std::size_t most_bytes,
                        std::int64_t deadline_ms, const std::atomic<bool>& give_up);
