// Reading one request from a connection: the line reader, the request as its raw lines, the
// words of the request line, and the rules by which a request line is refused before any
// handler or file is looked at.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/socket.h"

namespace httpserver {

struct HTTP_Status;

// The request's lines as read_line gave them: the request line first, then the header
// lines, each without its line end and trailing white space, none empty. Only the request
// line is interpreted; handlers get the header lines unparsed.
struct HTTP_Request {
  std::vector<std::string> lines;
  // The client's address as text ("192.0.2.7", or an IPv6 address without brackets); empty
  // when the system could not tell it.
  std::string peer;
  // The urlencoded body of a POST to one of the server's form targets, read after the header
  // block; none for every other request.
  std::optional<std::string> form;
};

// Where a request's bytes come from: a connection, or (for the tests and the fuzz target)
// bytes in memory.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Waits for bytes and gives at most size of them into buffer: their count, or 0 or less
  // when there are none to come (the peer closed, a failure, the receive time-out).
  virtual long receive(char* buffer, std::size_t size) = 0;
};

// The bytes of a connected socket, through recv. Holds a copy of the connection's handle
// (released with the source). REQUIRES: used by the one thread that owns the connection.
class SocketSource : public ByteSource {
 public:
  explicit SocketSource(const Socket& connection) : socket_(connection) {}
  long receive(char* buffer, std::size_t size) override;

 private:
  Socket socket_;
};

// Bytes held by the caller, handed out at most piece bytes a receive (1: a byte at a time,
// as a slow client sends them); after the last, the source reads as closed.
class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::string_view bytes, std::size_t piece = static_cast<std::size_t>(-1))
      : bytes_(bytes), piece_(piece == 0 ? 1 : piece) {}
  long receive(char* buffer, std::size_t size) override;

 private:
  std::string_view bytes_;
  std::size_t piece_;
};

// Reads the lines of one connection through a fixed buffer of buffer_size bytes. Lines that
// arrive together are returned one by one without further receives; an unfinished line is
// moved to the start of the buffer only when more data is needed.
//
// REQUIRES: used by the one thread that reads the source.
class LineReader {
 public:
  static constexpr std::int32_t buffer_size = 1024;
  using Clock = std::chrono::steady_clock;

  // Reads from source, which outlives the reader. No receive begins after deadline; with
  // the connection's receive time-out this bounds the whole reading of a request.
  explicit LineReader(ByteSource& source, Clock::time_point deadline = Clock::time_point::max());

  // The next line without its line feed and without white space at its end (a CR of CR LF
  // goes with it; white space at its start stays), or an empty string when there is none:
  // the connection closed or failed, the deadline passed, or buffer_size bytes hold no line
  // feed (an over-long line). The bytes of an unfinished line are not returned.
  std::string read_line();
  // The next count bytes after the lines returned so far (a request's body), into bytes.
  // False when the connection closed or failed, or the deadline passed, before all came.
  bool read_bytes(std::size_t count, std::string& bytes);

 private:
  ByteSource& source_;
  Clock::time_point deadline_;
  std::unique_ptr<char[]> buffer_;  // allocated at the first read_line
  std::int32_t read_position_ = 0;  // the first byte not yet returned
  std::int32_t filled_ = 0;         // bytes of the buffer that hold received data
};

// The bounds of one request's header block (request line included): past either, the
// connection is closed without an answer.
inline constexpr std::size_t max_request_lines = 100;
inline constexpr std::size_t max_request_bytes = 16 * 1024;  // the lines' bytes, line ends excluded

// Reads lines into request until read_line gives an empty one. Returns false when the block
// passed max_request_lines or max_request_bytes; the lines kept so far are then not to be
// answered.
bool read_request(LineReader& reader, HTTP_Request& request);

// The largest form body that is read; a longer one is refused unread.
inline constexpr std::size_t max_form_bytes = 4096;

// The value of the first header line called name (compared in any letter case), without the
// white space around it; none when the request has no such line.
std::optional<std::string> header_value(const HTTP_Request& request, std::string_view name);
// How many header lines are called name (any letter case).
std::size_t header_count(const HTTP_Request& request, std::string_view name);

// True when request_line is a POST (exactly, with three words or more) whose target is one of
// form_targets exactly (no query).
bool is_form_post(const std::string& request_line, const std::vector<std::string>& form_targets);

// Reads the body of a form POST into request.form. Null when it was read whole; otherwise
// the refusing status, and nothing is kept: 411 without a Content-Length (or with a
// Transfer-Encoding), 413 for one past max_form_bytes, 415 for a Content-Type other than
// application/x-www-form-urlencoded, 400 for a malformed length or a body that did not
// arrive whole.
const HTTP_Status* read_form_body(LineReader& reader, HTTP_Request& request);

// The words of line: maximal runs of bytes that are not white space (space, tab, LF, VT, FF,
// CR), in order. The line is read as a C string: a zero byte ends it.
std::vector<std::string> split_words(const std::string& line);

// False when target holds, anywhere (its query included), a backslash, "..", "//" or "/.".
bool is_safe_target(const std::string& target);

// The request-line rules, in order: fewer than three words is 400; a method other than
// exactly "GET" (or "POST" when post_allowed: a form POST whose body was read) is 405; a
// target that is not safe, or does not begin with "/", is 400. Gives the refusing status
// entry, or null when the line passes; target is then the second word, exactly as the line
// holds it (no query split off, no escapes decoded).
const HTTP_Status* check_request_line(const std::string& request_line, std::string& target,
                                      bool post_allowed = false);

}  // namespace httpserver
