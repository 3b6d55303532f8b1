#include "webserver/request.h"

#include <cstring>

#include "webserver/response.h"

namespace httpserver {

namespace {

// isspace in the "C" locale.
bool is_white(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

LineReader::LineReader(const Socket& connection, Clock::time_point deadline)
    : socket_(connection), deadline_(deadline) {}

std::string LineReader::read_line() {
  if (!buffer_) buffer_ = std::make_unique<char[]>(buffer_size);
  char* const buffer = buffer_.get();
  for (;;) {
    if (read_position_ < filled_) {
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
      std::memmove(buffer, buffer + read_position_, static_cast<std::size_t>(filled_));
      read_position_ = 0;
    } else {
      filled_ = 0;
      read_position_ = 0;
    }
    // A full buffer without a line feed: the line is too long to be read.
    if (filled_ == buffer_size) return std::string();
    if (Clock::now() >= deadline_) return std::string();
    const long got = static_cast<long>(::recv(socket_.get(), buffer + filled_, buffer_size - filled_, 0));
    if (got <= 0) return std::string();
    filled_ += static_cast<std::int32_t>(got);
  }
}

bool read_request(LineReader& reader, HTTP_Request& request) {
  std::size_t bytes = 0;
  for (;;) {
    std::string line = reader.read_line();
    if (line.empty()) return true;
    bytes += line.size();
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

bool is_safe_target(const std::string& target) {
  return target.find('\\') == std::string::npos && target.find("..") == std::string::npos &&
         target.find("//") == std::string::npos && target.find("/.") == std::string::npos;
}

const HTTP_Status* check_request_line(const std::string& request_line, std::string& target) {
  std::vector<std::string> words = split_words(request_line);
  if (words.size() < 3) return find_status(400);
  if (words[0] != "GET") return find_status(405);
  if (!is_safe_target(words[1]) || words[1][0] != '/') return find_status(400);
  target = words[1];
  return nullptr;
}

}  // namespace httpserver
