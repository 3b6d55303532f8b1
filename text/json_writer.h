// JsonWriter: a JSON text built piece by piece, for the status figures that a browser reads.
// The writer puts in the commas and colons and escapes strings; the caller keeps the nesting
// right (each begin with its end, a key before each member of an object), which is not
// checked.
//
// Strings are byte strings that should be UTF-8 (descriptions and addresses come from the
// panel as the browser sent them): a quotation mark, a backslash and the control characters
// below 0x20 are escaped, and each byte that does not belong to a well-formed UTF-8 sequence
// becomes U+FFFD, so the text is always valid JSON in UTF-8. A number that is not finite
// (JSON has no NaN or infinity) is written as null.
//
// One writer, one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class JsonWriter {
 public:
  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  // The name of the next member of the object being written.
  JsonWriter& key(std::string_view name);

  JsonWriter& string(std::string_view text);
  JsonWriter& integer(std::int64_t number);
  JsonWriter& unsigned_integer(std::uint64_t number);
  // The shortest decimal text that reads back as the same double.
  JsonWriter& real(double number);
  JsonWriter& boolean(bool value);
  JsonWriter& null();

  const std::string& text() const { return text_; }

 private:
  // A comma before the second and later values of a container, none after a key.
  void before_value();

  std::string text_;
  std::vector<bool> has_values_;  // one entry for each container still open
  bool after_key_ = false;
};

// text as a JSON string literal, quotation marks included, escaped as above.
std::string json_string(std::string_view text);
