// The answer to one request: a status entry of the fixed status table, and the header lines
// and body bytes that go with it; the helpers that handlers use to fill it; and the bytes on
// the wire.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "net/socket.h"

namespace httpserver {

// One entry of status_table. An answer is always a pointer into that table; a handler that
// gives null declines the request.
struct HTTP_Status {
  std::int32_t code;
  const char* reason;
};

// The status codes and reason phrases of HTTP/1.1 as first published, and 429 for a client
// that must wait before it tries again (the panel's login refusal), in code order.
inline constexpr std::size_t status_count = 38;
extern const HTTP_Status status_table[status_count];

// The entry of status_table for code; null when the table has none.
const HTTP_Status* find_status(std::int32_t code);

// Owned by the connection thread for one request, filled by process_request and the
// handlers.
struct HTTP_Response {
  // Complete header lines ("Name: value") without line ends, sent in this order.
  std::vector<std::string> headers;
  // The body bytes, sent as they are.
  std::string body;
};

// Appends "Content-Type: " and type to the headers.
void add_content_type(HTTP_Response& response, const std::string& type);
// Appends "Location: " and location, unchanged, to the headers and gives the 303 "See
// Other" entry, so that a handler can return it directly.
const HTTP_Status* redirect(HTTP_Response& response, const std::string& location);

// The error-body rule: an answer of 400 or above without a body gets the body "%u " and the
// reason phrase (no line end) and exactly one Content-Type line, "text/plain"; any
// Content-Type line added before is removed.
void apply_error_body(const HTTP_Status& status, HTTP_Response& response);

// How long the sends of one answer may wait: each send at most timeout_ms for room, and none
// past deadline (the connection's time limit). Without one, each send waits as long as the
// connection's send time-out lets it.
struct SendLimit {
  int timeout_ms = 0;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  // The connection's send time-out as it is set when the sends begin (0: not known). A send
  // that may wait just as long needs no call to set it again.
  int in_effect_ms = 0;
};

// Sends all size bytes on the connection: a send that takes only a part is followed by more
// sends until everything is out. Returns false as soon as a send fails (the peer is gone, or
// the send time-out passed without room) or, with a limit, once its deadline has come: before
// each send the connection's send time-out is set to the smaller of the limit's timeout_ms
// and the time left (unless it is set so already), so that no send waits past the deadline.
bool send_all(const Socket& connection, const char* bytes, std::size_t size, const SendLimit* limit = nullptr);

// The status line ("HTTP/1.1 %03u %s\r\n"), each header line followed by CR LF, and the CR
// LF that ends the header block.
std::string head_text(const HTTP_Status& status, const HTTP_Response& response);

// Sends head_text in one piece (within limit, as send_all). Returns what send_all returns;
// the caller closes the connection either way.
bool send_head(const HTTP_Status& status, const HTTP_Response& response, Socket connection,
               const SendLimit* limit = nullptr);

// Sends the whole answer, head_text and then the body, within limit as send_all: both go
// out in one gather send, and whatever the connection did not take at once in further sends
// (with a limit, each offering at most 256 KiB of the body, so that the deadline is looked at
// between them on every system).
// Returns false as send_all does; the caller closes the connection either way.
bool send_answer(const HTTP_Status& status, const HTTP_Response& response, const Socket& connection,
                 const SendLimit* limit = nullptr);

}  // namespace httpserver
