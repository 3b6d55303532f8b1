/*
 * Converts UTF-16 to UTF-8 and UTF-8 to Latin-1, and tells well-formed UTF-8 from the rest. UTF-16
 * text goes from to_utf8 through write_text to write_utf8, which hands the bytes to a sink one at
 * a time. well_formed_utf8 lets utf8_sequence_length decide how much to copy, while
 * latin1_from_utf8 decodes by itself; both move on by a single byte after a malformed one.
 */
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
      // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      write_utf8(0x10000 + ((unit - 0xD800) << 10) + (at[1] - 0xDC00), sink);
      // Skips the low half, which the loop would otherwise write again as a lone surrogate.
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
  // Must come before the branches, which rely on a code point from 0 to 0x10FFFF to form a valid
  // lead byte.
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

std::string latin1_from_utf8(std::string_view text) {
  std::string out;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  for (std::size_t i = 0; i < size;) {
    const unsigned char lead = bytes[i];
    std::uint32_t code = 0;
    std::size_t length = 0;
    if (lead < 0x80) {
      code = lead;
      length = 1;
    } else if ((lead & 0xE0) == 0xC0) {
      code = lead & 0x1F;
      length = 2;
    } else if ((lead & 0xF0) == 0xE0) {
      code = lead & 0x0F;
      length = 3;
    } else if ((lead & 0xF8) == 0xF0) {
      code = lead & 0x07;
      length = 4;
    }
    // A byte that matches no lead pattern has left length at 0 and fails here. The size test keeps
    // the loop below from reading past the end.
    bool valid = length > 0 && i + length <= size;
    for (std::size_t k = 1; valid && k < length; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) valid = false;
      code = (code << 6) | (bytes[i + k] & 0x3F);
    }
    // Overlong forms are not UTF-8 either.
    static const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    // The bytes C1 81 decode to 0x41, less than the 0x80 at which two-byte forms begin, so they
    // are refused.
    if (valid && code < least[length]) valid = false;
    if (!valid) {
      out.push_back('?');
      // Gives up one byte only, so that a character right after a cut sequence survives: E3 41
      // becomes "?A".
      ++i;
      continue;
    }
    out.push_back(code <= 0xFF ? static_cast<char>(code) : '?');
    i += length;
  }
  return out;
}

std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length;
  // Only the second byte's range depends on the lead. E0 and F0 raise its lower end to shut out
  // overlong forms, ED lowers the upper end to shut out surrogates, and F4 does so to stop at
  // 0x10FFFF.
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // C0, C1 and F5 to FF end up here along with the continuation bytes, and give 0.
    return lead < 0x80 ? 1 : 0;
  }
  if (text.size() - at < length) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  }
  return length;
}

std::string well_formed_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = utf8_sequence_length(text, at);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++at;
    } else {
      out.append(text, at, length);
      at += length;
    }
  }
  return out;
}

}  // namespace quillon::encoding
