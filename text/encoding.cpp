#include "text/encoding.h"

#include <utility>

namespace quillon::encoding {

namespace {

constexpr std::int32_t REPLACEMENT_CHARACTER = 0xFFFD;

bool is_high_surrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

void write_utf8_text(const char16_t* begin, const char16_t* end, writer& sink) {
  for (const char16_t* at = begin; at < end; ++at) {
    const char16_t unit = *at;
    if (unit < 0x80) {
      sink.put(unit);
    } else if (is_high_surrogate(unit) && end - at >= 2 && is_low_surrogate(at[1])) {
      write_utf8(0x10000 + ((unit - 0xD800) << 10) + (at[1] - 0xDC00), sink);
      ++at;
    } else {
      // A lone surrogate reaches write_utf8 as such and becomes the replacement character.
      write_utf8(unit, sink);
    }
  }
}

}  // namespace

stringwriter::stringwriter() { bytes_.reserve(1024); }

void stringwriter::put(std::int32_t value) { bytes_.push_back(static_cast<char>(value & 0xFF)); }

void write_text(EncodingState& state, const char16_t* begin, const char16_t* end, writer& sink) {
  if (state.encoding_id == UTF_8) write_utf8_text(begin, end, sink);
}

void write_utf8(std::int32_t code_point, writer& sink) {
  std::int32_t c = code_point;
  if (c < 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = REPLACEMENT_CHARACTER;
  if (c < 0x80) {
    sink.put(c);
  } else if (c < 0x800) {
    sink.put(0xC0 | (c >> 6));
    sink.put(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    sink.put(0xE0 | (c >> 12));
    sink.put(0x80 | ((c >> 6) & 0x3F));
    sink.put(0x80 | (c & 0x3F));
  } else {
    sink.put(0xF0 | (c >> 18));
    sink.put(0x80 | ((c >> 12) & 0x3F));
    sink.put(0x80 | ((c >> 6) & 0x3F));
    sink.put(0x80 | (c & 0x3F));
  }
}

std::string to_utf8(std::u16string_view text) {
  stringwriter sink;
  EncodingState state;
  state.encoding_id = UTF_8;
  state.shift_state = 0;
  write_text(state, text.data(), text.data() + text.size(), sink);
  return std::move(sink).str();
}

}  // namespace quillon::encoding
