/*
 * Splits a query string into name and value pairs and looks them up. parse_query cuts at the
 * separators first and decodes each value afterwards, so an escaped "&" or "=" stays inside its
 * value: "a=1%262" gives "1&2". Names are kept as they were sent, and lookups compare them
 * exactly.
 */
#include "panel/query.h"

#include <cstddef>
#include <utility>

namespace {

bool is_c_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The two bytes of an escape read as strtol(text, nullptr, 16) reads them, without its
// dependence on the locale. Within two bytes a "0x" prefix can never be followed by a digit,
// so it reads as the "0" alone, as strtol reads it.
long two_hex_bytes(char first, char second) {
  const char text[2] = {first, second};
  std::size_t at = 0;
  while (at < 2 && is_c_space(text[at])) ++at;
  bool negative = false;
  if (at < 2 && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  long number = 0;
  // Stops at the first byte that is no digit: "%4G" gives 4 and "%G1" gives 0.
  for (; at < 2 && hex_digit(text[at]) >= 0; ++at) number = number * 16 + hex_digit(text[at]);
  return negative ? -number : number;
}

}  // namespace

void parse_query(std::string_view query, QueryParameters& list) {
  list.clear();
  std::size_t start = 0;
  std::size_t equals = std::string_view::npos;
  // Runs one step past the end, which closes the last pair as "&" would. An empty query therefore
  // gives one pair with an empty name and value.
  for (std::size_t at = 0; at <= query.size(); ++at) {
    if (at < query.size() && query[at] == '=') {
      // Only the first "=" divides: "a=b=c" has the value "b=c".
      if (equals == std::string_view::npos) equals = at;
      continue;
    }
    if (at < query.size() && query[at] != '&') continue;

    QueryParameter pair;
    if (equals != std::string_view::npos) {
      pair.name = query.substr(start, equals - start);
      pair.value = query.substr(equals + 1, at - equals - 1);
    } else {
      pair.name = query.substr(start, at - start);
    }
    url_decode(pair.value);
    list.push_back(std::move(pair));
    start = at + 1;
    equals = std::string_view::npos;
  }
}

void url_decode(std::string& text) {
  if (text.find_first_of("+%") == std::string::npos) return;
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const char c = text[at];
    if (c == '+') {
      decoded += ' ';
      at += 1;
    } else if (c == '%') {
      if (text.size() - at < 3) break;  // a short escape ends the value
      // The mask brings a signed escape into a byte: "%-1" reads as -1 and gives 255.
      decoded += static_cast<char>(two_hex_bytes(text[at + 1], text[at + 2]) & 0xFF);
      at += 3;
    } else {
      decoded += c;
      at += 1;
    }
  }
  text = std::move(decoded);
}

// The first of several equal names wins, and value_out is left untouched when none matches.
bool find_parameter(const QueryParameters& list, std::string_view name, std::string* value_out) {
  for (const QueryParameter& pair : list) {
    if (pair.name == name) {
      if (value_out) *value_out = pair.value;
      return true;
    }
  }
  return false;
}

// An absent parameter and an empty one look the same here; find_parameter tells them apart.
std::string get_parameter(const QueryParameters& list, std::string_view name) {
  std::string value;
  find_parameter(list, name, &value);
  return value;
}
