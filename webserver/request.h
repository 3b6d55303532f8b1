// Reading one request from a connection: the reader that takes its bytes as they come, the
// request as its raw lines, the words of the request line, and the rules by which a request
// line is refused before any handler or file is looked at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace httpserver {

struct HTTP_Status;

// The request's lines as the reader took them: the request line first, then the header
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

// The bounds of one request's header block (request line included): past either, the
// connection is closed without an answer.
inline constexpr std::size_t max_request_lines = 100;
inline constexpr std::size_t max_request_bytes = 16 * 1024;  // the lines' bytes, line ends excluded

// The largest form body that is read; a longer one is refused unread.
inline constexpr std::size_t max_form_bytes = 4096;

// Reads one request from a connection's bytes as they come, without ever waiting for them:
// the lines of its header block up to the blank line, then, for a POST to one of the form
// targets, its body. The owner receives into room() and reports each receive; once no more
// bytes will come (the peer closed, a receive failed, the time for the request ran out) it
// calls end(). The request is the same however its bytes were split between receives.
//
// Lines go through a fixed buffer of buffer_size bytes. A line is what comes before a line
// feed, without white space at its end (the CR of CR LF goes with it; white space at its
// start stays); a line that holds no more, or the end of the bytes, ends the header block,
// and the bytes of an unfinished line are not kept. A line, its line feed included, holds at
// most buffer_size bytes: when the buffer is full without a line feed, the block ends there
// as at the blank line. A block with no line, or past max_request_lines or
// max_request_bytes, is refused: there is nothing to answer.
//
// The body of a form POST (see is_form_post) is read after the block: first the bytes that
// came with it, then further receives, never more than its Content-Length. Its header lines
// may refuse it before any of it is read: 411 without a Content-Length (or with a
// Transfer-Encoding), 413 for one past max_form_bytes, 415 for a Content-Type other than
// application/x-www-form-urlencoded, 400 for a malformed length; and 400 when the bytes end
// before the whole body came. Such a request is complete with that refusal, and no form.
// Every other request's bytes after the blank line are never read.
//
// REQUIRES: used by one thread at a time; form_targets outlives the reader.
class RequestReader {
 public:
  static constexpr std::int32_t buffer_size = 1024;

  enum class Progress {
    more,      // more bytes are needed
    complete,  // request() is to be answered (with refusal() when that is not null)
    refused,   // nothing to answer: close the connection
  };

  explicit RequestReader(const std::vector<std::string>& form_targets) : form_targets_(&form_targets) {}

  // Where the next receive puts its bytes, and how many it may take: at least one while the
  // progress is more. The buffer is allocated at the first call, so that a connection that
  // has sent nothing costs no buffer.
  char* room();
  std::size_t room_size() const;
  // count bytes (at least one) were received into room(): reads what they complete.
  Progress received(std::size_t count);
  // No more bytes come: the header block, or the body, ends with what came.
  Progress end();
  Progress progress() const { return progress_; }

  // Once complete: the lines, and the form of a form POST whose body was read whole.
  HTTP_Request& request() { return request_; }
  // Once complete: null, or the status that refused a form POST's body.
  const HTTP_Status* refusal() const { return refusal_; }

 private:
  Progress take_lines();
  Progress end_of_block();
  Progress complete();

  const std::vector<std::string>* form_targets_;
  HTTP_Request request_;
  const HTTP_Status* refusal_ = nullptr;
  Progress progress_ = Progress::more;
  bool in_body_ = false;
  std::unique_ptr<char[]> buffer_;  // the lines' buffer, allocated at the first room()
  std::int32_t read_position_ = 0;  // the first byte of the buffer not yet taken
  std::int32_t filled_ = 0;         // bytes of the buffer that hold received data
  std::size_t line_bytes_ = 0;      // the block's bytes so far, line ends excluded
  std::string body_;                // sized to the Content-Length once the body is read
  std::size_t body_filled_ = 0;
};

// The value of the first header line called name (compared in any letter case), without the
// white space around it; none when the request has no such line.
std::optional<std::string> header_value(const HTTP_Request& request, std::string_view name);
// The values of every header line called name (any letter case), in their order, each without
// the white space around it: for a header that may come more than once (Cookie).
std::vector<std::string> header_values(const HTTP_Request& request, std::string_view name);
// How many header lines are called name (any letter case).
std::size_t header_count(const HTTP_Request& request, std::string_view name);

// True when request_line is a POST (exactly, with three words or more) whose target is one of
// form_targets exactly (no query).
bool is_form_post(const std::string& request_line, const std::vector<std::string>& form_targets);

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
