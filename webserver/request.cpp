/*
 * Turns received bytes into a request's lines and, for a form POST, its body, and holds the header
 * lookups and request-line rules that work on those lines. Each receive goes from room() through
 * received() to take_lines(), which hands over to end_of_block() once the header block ends. That
 * either finishes through complete() or sets in_body_, after which room() points into the body
 * instead of the line buffer. Once progress_ has left more it stays as it is, and further calls of
 * received() or end() only return it.
 */
#include "webserver/request.h"

#include <algorithm>
#include <cstring>

#include "webserver/response.h"

namespace httpserver {

namespace {

// isspace in the "C" locale.
bool is_white(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

char* RequestReader::room() {
  if (in_body_) return body_.data() + body_filled_;
  if (!buffer_) buffer_ = std::make_unique<char[]>(buffer_size);
  return buffer_.get() + filled_;
}

// Not zero while progress is more: take_lines() ends the block when the buffer is full, and a
// filled body completes at once.
std::size_t RequestReader::room_size() const {
  if (in_body_) return body_.size() - body_filled_;
  return static_cast<std::size_t>(buffer_size - filled_);
}

// count must not exceed room_size(): the body is found whole by an exact match of sizes, which an
// overshoot would miss.
RequestReader::Progress RequestReader::received(std::size_t count) {
  if (progress_ != Progress::more) return progress_;
  if (in_body_) {
    body_filled_ += count;
    return body_filled_ == body_.size() ? complete() : progress_;
  }
  filled_ += static_cast<std::int32_t>(count);
  return progress_ = take_lines();
}

RequestReader::Progress RequestReader::end() {
  if (progress_ != Progress::more) return progress_;
  // end_of_block() can still answer more here, for a form POST whose body is short; that case goes
  // on to the 400 below.
  if (!in_body_ && (progress_ = end_of_block()) != Progress::more) return progress_;
  // The body did not come whole.
  refusal_ = find_status(400);
  body_.clear();
  // refusal_ has to be set by now, since complete() hands the body to the request when it is null.
  return complete();
}

// Bytes from read_position_ up to filled_ are still to be taken. Each call that returns more moves
// them to the front, so the next one searches an unfinished line again from its start.
RequestReader::Progress RequestReader::take_lines() {
  char* const buffer = buffer_.get();
  while (read_position_ < filled_) {
    const void* feed = std::memchr(buffer + read_position_, '\n', static_cast<std::size_t>(filled_ - read_position_));
    if (!feed) break;
    const char* start = buffer + read_position_;
    const char* end = static_cast<const char*>(feed);
    // Set from the line feed before the white space is trimmed, so that it points at the next line
    // or the body. For "GET / HTTP/1.1\r\n" it becomes 16, while the line kept is 14 bytes.
    read_position_ = static_cast<std::int32_t>(end - buffer) + 1;
    while (end > start && is_white(end[-1])) --end;
    // A line of white space alone is the blank line.
    if (end == start) return end_of_block();
    line_bytes_ += static_cast<std::size_t>(end - start);
    // Checked before the line is stored: the 100th line is kept and a 101st refuses the request,
    // while a total of exactly max_request_bytes passes.
    if (request_.lines.size() == max_request_lines || line_bytes_ > max_request_bytes) return Progress::refused;
    request_.lines.emplace_back(start, end);
  }
  // An unfinished line: kept at the start of the buffer, the rest received after it.
  filled_ -= read_position_;
  // memmove, because the two ranges may overlap.
  std::memmove(buffer, buffer + read_position_, static_cast<std::size_t>(filled_));
  read_position_ = 0;
  // A full buffer without a line feed: the line is too long to be read, and the block ends.
  if (filled_ == buffer_size) return end_of_block();
  return Progress::more;
}

namespace {

// The length of a form POST's body, or the status that refuses it before it is read.
const HTTP_Status* check_form_head(const HTTP_Request& request, std::size_t& length) {
  if (header_value(request, "transfer-encoding")) return find_status(411);
  const std::optional<std::string> length_text = header_value(request, "content-length");
  if (!length_text) return find_status(411);
  // Nine digits at most keep std::stoul from overflowing or throwing. A longer number is therefore
  // a 400, not a 413, even with leading zeros, and a repeated header is refused even when its
  // values agree.
  if (header_count(request, "content-length") != 1 || length_text->empty() || length_text->size() > 9 ||
      length_text->find_first_not_of("0123456789") != std::string::npos)
    return find_status(400);
  length = static_cast<std::size_t>(std::stoul(*length_text));
  if (length > max_form_bytes) return find_status(413);
  // The media type without its parameters (a browser may add a charset).
  std::string type = header_value(request, "content-type").value_or("");
  // Without a semicolon find gives npos and the whole value stays. A missing Content-Type is an
  // empty string here and ends as 415.
  type = type.substr(0, type.find(';'));
  while (!type.empty() && is_white(type.back())) type.pop_back();
  for (char& c : type)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (type != "application/x-www-form-urlencoded") return find_status(415);
  return nullptr;
}

}  // namespace

RequestReader::Progress RequestReader::end_of_block() {
  if (request_.lines.empty()) return Progress::refused;
  if (!is_form_post(request_.lines.front(), *form_targets_)) return complete();
  std::size_t length = 0;
  // A refusal completes the request with in_body_ still false, so no body is read.
  if ((refusal_ = check_form_head(request_, length))) return complete();
  // What came after the block is the body's start.
  body_.resize(length);
  // The smaller of the two drops surplus bytes: with a length of 16 and 20 bytes waiting, 16 are
  // copied. A length of 0 completes below with a form that is present but empty.
  body_filled_ = std::min(length, static_cast<std::size_t>(filled_ - read_position_));
  if (body_filled_ > 0) std::memcpy(body_.data(), buffer_.get() + read_position_, body_filled_);
  in_body_ = true;
  // Only after the copy above, which reads from this buffer.
  buffer_.reset();
  return body_filled_ == length ? complete() : Progress::more;
}

// Frees both buffers, so pointers from earlier room() calls are no longer valid.
RequestReader::Progress RequestReader::complete() {
  if (in_body_ && !refusal_) request_.form = std::move(body_);
  body_ = std::string();
  buffer_.reset();
  return progress_ = Progress::complete;
}

std::vector<std::string> split_words(const std::string& line) {
  std::vector<std::string> words;
  const char* p = line.c_str();
  for (;;) {
    while (*p && is_white(*p)) ++p;
    if (!*p) return words;
    const char* start = p;
    while (*p && !is_white(*p)) ++p;
    words.emplace_back(start, p);
  }
}

namespace {

// The header line's value when the line is called name (any letter case).
std::optional<std::string> value_of(const std::string& line, std::string_view name) {
  // The colon must follow the name directly: "Host : a" is no match for "host". The size test
  // comes first, to keep the index inside the line.
  if (line.size() <= name.size() || line[name.size()] != ':') return std::nullopt;
  for (std::size_t k = 0; k < name.size(); ++k) {
    char c = line[k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    char n = name[k];
    if (n >= 'A' && n <= 'Z') n = static_cast<char>(n - 'A' + 'a');
    if (c != n) return std::nullopt;
  }
  std::size_t begin = name.size() + 1;
  while (begin < line.size() && (line[begin] == ' ' || line[begin] == '\t')) ++begin;
  std::size_t end = line.size();
  while (end > begin && is_white(line[end - 1])) --end;
  // Empty but present for a line such as "Host:", which callers can tell from a missing header.
  return line.substr(begin, end - begin);
}

}  // namespace

std::optional<std::string> header_value(const HTTP_Request& request, std::string_view name) {
  for (std::size_t i = 1; i < request.lines.size(); ++i)
    if (std::optional<std::string> value = value_of(request.lines[i], name)) return value;
  return std::nullopt;
}

std::vector<std::string> header_values(const HTTP_Request& request, std::string_view name) {
  std::vector<std::string> values;
  for (std::size_t i = 1; i < request.lines.size(); ++i)
    if (std::optional<std::string> value = value_of(request.lines[i], name)) values.push_back(std::move(*value));
  return values;
}

std::size_t header_count(const HTTP_Request& request, std::string_view name) {
  std::size_t count = 0;
  for (std::size_t i = 1; i < request.lines.size(); ++i)
    if (value_of(request.lines[i], name)) ++count;
  return count;
}

bool is_form_post(const std::string& request_line, const std::vector<std::string>& form_targets) {
  // Most requests are no POST: told by the first word without splitting the line.
  const std::size_t first = request_line.find_first_not_of(" \t\n\v\f\r");
  // Compares four bytes only, so "POSTER" gets past this test and is turned away by the whole-word
  // comparison below.
  if (form_targets.empty() || first == std::string::npos || request_line.compare(first, 4, "POST") != 0)
    return false;
  const std::vector<std::string> words = split_words(request_line);
  if (words.size() < 3 || words[0] != "POST") return false;
  for (const std::string& target : form_targets)
    if (words[1] == target) return true;
  return false;
}

bool is_safe_target(const std::string& target) {
  return target.find('\\') == std::string::npos && target.find("..") == std::string::npos &&
         target.find("//") == std::string::npos && target.find("/.") == std::string::npos;
}

const HTTP_Status* check_request_line(const std::string& request_line, std::string& target,
                                      bool post_allowed) {
  std::vector<std::string> words = split_words(request_line);
  if (words.size() < 3) return find_status(400);
  // The method is judged before the target, so a PUT with a bad target gets 405.
  if (words[0] != "GET" && !(post_allowed && words[0] == "POST")) return find_status(405);
  if (!is_safe_target(words[1]) || words[1][0] != '/') return find_status(400);
  // Written only when every rule has passed; on a refusal the caller's string is left as it was.
  target = words[1];
  return nullptr;
}

}  // namespace httpserver
