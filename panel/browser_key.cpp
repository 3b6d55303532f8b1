#include "panel/browser_key.h"

#include <sodium.h>

#include <array>

#include "webserver/request.h"
#include "webserver/response.h"

namespace panel {

namespace {

constexpr std::size_t KEY_BYTES = 16;

bool is_browser_key(std::string_view value) {
  if (value.size() != 2 * KEY_BYTES) return false;
  for (char c : value)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string browser_key(const httpserver::HTTP_Request& request) {
  for (const std::string& cookies : httpserver::header_values(request, "cookie")) {
    // "name=value; name=value", as browsers send their cookies.
    std::string_view rest = cookies;
    while (!rest.empty()) {
      const std::size_t end = rest.find(';');
      const std::string_view pair = trimmed(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      const std::size_t equals = pair.find('=');
      if (equals == std::string_view::npos || trimmed(pair.substr(0, equals)) != BROWSER_COOKIE) continue;
      const std::string_view value = trimmed(pair.substr(equals + 1));
      if (is_browser_key(value)) return std::string(value);
    }
  }
  return std::string();
}

std::string make_browser_key() {
  if (sodium_init() < 0) return std::string();
  std::array<unsigned char, KEY_BYTES> bytes;
  randombytes_buf(bytes.data(), bytes.size());
  std::array<char, 2 * KEY_BYTES + 1> hex;
  sodium_bin2hex(hex.data(), hex.size(), bytes.data(), bytes.size());
  return std::string(hex.data(), 2 * KEY_BYTES);
}

void add_browser_cookie(httpserver::HTTP_Response& response, const std::string& key) {
  response.headers.push_back("Set-Cookie: " + std::string(BROWSER_COOKIE) + "=" + key +
                             "; Path=/velvaronix; HttpOnly; SameSite=Strict");
}

}  // namespace panel
