/*
 * Appends JSON to a single string, with no tree in between. Keys, values and opening brackets
 * first pass through before_value, which decides on the comma from a stack with one flag per open
 * container. A key sets after_key_, so that the value after it gets no comma.
 */
#include "text/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "text/encoding.h"

using quillon::encoding::utf8_sequence_length;

std::string json_string(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted += '"';
  for (std::size_t at = 0; at < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (c >= 0x80) {
      const std::size_t length = utf8_sequence_length(text, at);
      // Writes U+FFFD and retries at the next byte, so a cut sequence of two bytes yields two
      // replacements.
      if (length == 0) {
        quoted += "\xEF\xBF\xBD";
        ++at;
      } else {
        quoted.append(text, at, length);
        at += length;
      }
      continue;
    }
    switch (c) {
      case '"': quoted += "\\\""; break;
      case '\\': quoted += "\\\\"; break;
      case '\b': quoted += "\\b"; break;
      case '\f': quoted += "\\f"; break;
      case '\n': quoted += "\\n"; break;
      case '\r': quoted += "\\r"; break;
      case '\t': quoted += "\\t"; break;
      default:
        if (c < 0x20) {
          // Exactly enough for a backslash, the letter u, four digits and the terminating zero.
          char escape[7];
          std::snprintf(escape, sizeof escape, "\\u%04x", c);
          quoted += escape;
        } else {
          quoted += static_cast<char>(c);
        }
    }
    ++at;
  }
  quoted += '"';
  return quoted;
}

void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // The stack is empty at the top level, where no comma is written.
  if (!has_values_.empty()) {
    if (has_values_.back()) text_ += ',';
    has_values_.back() = true;
  }
}

JsonWriter& JsonWriter::begin_object() {
  // Has to run before the push, because it marks the enclosing container as having a value; after
  // the push it would mark the new one.
  before_value();
  text_ += '{';
  has_values_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  text_ += '}';
  // Uncovers the parent's flag, already set when this container was opened, so the next sibling
  // gets its comma. Needs a matching begin, as pop_back on an empty vector is undefined.
  has_values_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  before_value();
  text_ += '[';
  has_values_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  text_ += ']';
  has_values_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  before_value();
  text_ += json_string(name);
  text_ += ':';
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view value) {
  before_value();
  text_ += json_string(value);
  return *this;
}

JsonWriter& JsonWriter::integer(std::int64_t number) {
  before_value();
  text_ += std::to_string(number);
  return *this;
}

JsonWriter& JsonWriter::unsigned_integer(std::uint64_t number) {
  before_value();
  text_ += std::to_string(number);
  return *this;
}

JsonWriter& JsonWriter::real(double number) {
  // Returns before before_value, because null() calls it too and a second call would add a stray
  // comma.
  if (!std::isfinite(number)) return null();
  before_value();
  // The shortest form of a double takes at most 24 characters. to_chars writes no terminating
  // zero, hence the append up to end.ptr.
  char digits[32];
  const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, number);
  text_.append(digits, end.ptr);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  before_value();
  text_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  text_ += "null";
  return *this;
}
