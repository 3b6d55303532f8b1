/*
 * Turns the bytes of a connection into a request and judges its request line. A ByteSource fills
 * LineReader's buffer, read_request collects lines from it up to the first empty one, and for a
 * target that is_form_post accepts, read_form_body takes the body. The body must be read through
 * the same LineReader, right after the header block, because its first bytes may already be in
 * that buffer. Refusals come back as status entries and null means go on.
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

// LineReader asks for at most 1024 bytes at a time, so the cast to int loses nothing. The result
// of recv passes through unchanged: 0 for a close, negative for a failure or time-out.
long SocketSource::receive(char* buffer, std::size_t size) {
  return static_cast<long>(::recv(socket_.get(), buffer, static_cast<int>(size), 0));
}

// With five bytes left and a piece of 2, successive calls give 2, 2, 1 and then 0, which the
// reader takes as a closed connection.
long MemorySource::receive(char* buffer, std::size_t size) {
  const std::size_t count = std::min({size, piece_, bytes_.size()});
  std::memcpy(buffer, bytes_.data(), count);
  bytes_.remove_prefix(count);
  return static_cast<long>(count);
}

LineReader::LineReader(ByteSource& source, Clock::time_point deadline) : source_(source), deadline_(deadline) {}

std::string LineReader::read_line() {
  if (!buffer_) buffer_ = std::make_unique<char[]>(buffer_size);
  char* const buffer = buffer_.get();
  for (;;) {
    if (read_position_ < filled_) {
      // If "GET / HTTP/1.1\r\nHo" has arrived, 18 bytes, the feed is at 15: the line returned has
      // 14 bytes and read_position_ becomes 16. The next call finds no feed in "Ho", moves those 2
      // bytes to the start and receives behind them.
      const void* feed = std::memchr(buffer + read_position_, '\n',
                                     static_cast<std::size_t>(filled_ - read_position_));
      if (feed) {
        const char* start = buffer + read_position_;
        const char* end = static_cast<const char*>(feed);
        read_position_ = static_cast<std::int32_t>(end - buffer) + 1;
        while (end > start && is_white(end[-1])) --end;
        return std::string(start, end);
      }
      // An unfinished line: keep it at the start and receive the rest after it.
      filled_ -= read_position_;
      // memmove, because the old and the new place may overlap.
      std::memmove(buffer, buffer + read_position_, static_cast<std::size_t>(filled_));
      read_position_ = 0;
    } else {
      filled_ = 0;
      read_position_ = 0;
    }
    // A full buffer without a line feed: the line is too long to be read.
    if (filled_ == buffer_size) return std::string();
    // Tested only before a receive: lines already buffered are still returned after the deadline,
    // and a receive begun just before it may run for its own time-out.
    if (Clock::now() >= deadline_) return std::string();
    const long got = source_.receive(buffer + filled_, static_cast<std::size_t>(buffer_size - filled_));
    if (got <= 0) return std::string();
    filled_ += static_cast<std::int32_t>(got);
  }
}

bool LineReader::read_bytes(std::size_t count, std::string& bytes) {
  bytes.clear();
  if (!buffer_) buffer_ = std::make_unique<char[]>(buffer_size);
  char* const buffer = buffer_.get();
  // What came with the header block first.
  const std::size_t buffered = std::min(count, static_cast<std::size_t>(filled_ - read_position_));
  bytes.append(buffer + read_position_, buffered);
  read_position_ += static_cast<std::int32_t>(buffered);
  while (bytes.size() < count) {
    if (Clock::now() >= deadline_) return false;
    // Never asks for more than the body still lacks. The buffer can be overwritten from its start,
    // since reaching this loop means that all it held has been taken.
    const std::size_t want = std::min(count - bytes.size(), static_cast<std::size_t>(buffer_size));
    const long got = source_.receive(buffer, want);
    if (got <= 0) return false;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

bool read_request(LineReader& reader, HTTP_Request& request) {
  std::size_t bytes = 0;
  for (;;) {
    std::string line = reader.read_line();
    // A blank line, a closed connection and a time-out look the same here, so true may come with a
    // request cut short or with no lines at all.
    if (line.empty()) return true;
    bytes += line.size();
    // Checked before the line is kept: 100 lines pass and the 101st fails; 16384 bytes pass and
    // 16385 fail.
    if (request.lines.size() == max_request_lines || bytes > max_request_bytes) return false;
    request.lines.push_back(std::move(line));
  }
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
  // The length test comes first so that the index is valid. The colon must follow the name
  // directly: "Host : x" is not a Host line.
  if (line.size() <= name.size() || line[name.size()] != ':') return std::nullopt;
  for (std::size_t k = 0; k < name.size(); ++k) {
    char c = line[k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    char n = name[k];
    if (n >= 'A' && n <= 'Z') n = static_cast<char>(n - 'A' + 'a');
    if (c != n) return std::nullopt;
  }
  // For "Content-Length:  12" begin moves from 15 to 17 and end is 19, giving "12". A header with
  // nothing after its colon gives an empty string, which is not the same as none.
  std::size_t begin = name.size() + 1;
  while (begin < line.size() && (line[begin] == ' ' || line[begin] == '\t')) ++begin;
  std::size_t end = line.size();
  while (end > begin && is_white(line[end - 1])) --end;
  return line.substr(begin, end - begin);
}

}  // namespace

std::optional<std::string> header_value(const HTTP_Request& request, std::string_view name) {
  for (std::size_t i = 1; i < request.lines.size(); ++i)
    if (std::optional<std::string> value = value_of(request.lines[i], name)) return value;
  return std::nullopt;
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
  if (form_targets.empty() || first == std::string::npos || request_line.compare(first, 4, "POST") != 0)
    return false;
  const std::vector<std::string> words = split_words(request_line);
  // The quick test above also lets "POSTAL" through; the whole first word is compared here.
  if (words.size() < 3 || words[0] != "POST") return false;
  for (const std::string& target : form_targets)
    if (words[1] == target) return true;
  return false;
}

const HTTP_Status* read_form_body(LineReader& reader, HTTP_Request& request) {
  if (header_value(request, "transfer-encoding")) return find_status(411);
  const std::optional<std::string> length_text = header_value(request, "content-length");
  if (!length_text) return find_status(411);
  // At most nine digits keep stoul in range, as 999999999 fits 32 bits. The digit test is needed
  // because stoul itself would accept a sign. Repeated lengths are refused even when they agree.
  if (header_count(request, "content-length") != 1 || length_text->empty() || length_text->size() > 9 ||
      length_text->find_first_not_of("0123456789") != std::string::npos)
    return find_status(400);
  const std::size_t length = static_cast<std::size_t>(std::stoul(*length_text));
  if (length > max_form_bytes) return find_status(413);
  // The media type without its parameters (a browser may add a charset).
  std::string type = header_value(request, "content-type").value_or("");
  // Without a semicolon find gives npos and the whole value stays. "Text/Plain ; charset=x"
  // becomes "text/plain" after the trimming and lower-casing below.
  type = type.substr(0, type.find(';'));
  while (!type.empty() && is_white(type.back())) type.pop_back();
  for (char& c : type)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (type != "application/x-www-form-urlencoded") return find_status(415);
  std::string body;
  // Read into a local string, so request.form stays unset when the body breaks off.
  if (!reader.read_bytes(length, body)) return find_status(400);
  request.form = std::move(body);
  return nullptr;
}

bool is_safe_target(const std::string& target) {
  return target.find('\\') == std::string::npos && target.find("..") == std::string::npos &&
         target.find("//") == std::string::npos && target.find("/.") == std::string::npos;
}

const HTTP_Status* check_request_line(const std::string& request_line, std::string& target,
                                      bool post_allowed) {
  std::vector<std::string> words = split_words(request_line);
  if (words.size() < 3) return find_status(400);
  if (words[0] != "GET" && !(post_allowed && words[0] == "POST")) return find_status(405);
  // split_words gives no empty words, so the first character exists. target is written only after
  // this last rule has passed.
  if (!is_safe_target(words[1]) || words[1][0] != '/') return find_status(400);
  target = words[1];
  return nullptr;
}

}  // namespace httpserver
