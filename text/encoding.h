// quillon::encoding: writes UTF-16 text as bytes into an abstract byte sink, in the output
// encoding that an EncodingState names. UTF-8 is the one encoding provided and the one the
// program uses: the panel's pages are all UTF-8, and device names come from the system as
// UTF-16.
//
// The output is always well-formed UTF-8. A surrogate pair becomes the four-byte sequence of
// its character; a surrogate without its partner (a high one not followed by a low one, or a
// low one not preceded by a high one) becomes U+FFFD, the replacement character (EF BF BD).
// A zero unit is converted like any other unit, to a zero byte.
//
// No shared state; any thread may use its own sink and state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace quillon::encoding {

// Encoding numbers for EncodingState::encoding_id.
constexpr std::int32_t UTF_8 = 4;

// A byte sink. Sinks are destroyed through their own type, never through a writer pointer.
class writer {
 public:
  // Writes one byte: the low 8 bits of `value`.
  virtual void put(std::int32_t value) = 0;

 protected:
  writer() = default;
  writer(const writer&) = default;
  writer& operator=(const writer&) = default;
  ~writer() = default;
};

// A sink that collects the bytes in memory, zero bytes included. Room for 1024 bytes is
// reserved at construction; beyond that it grows as a string does.
class stringwriter final : public writer {
 public:
  stringwriter();
  void put(std::int32_t value) override;

  // The bytes written so far (empty when nothing was written).
  const std::string& str() const& { return bytes_; }
  // The same, moved out of a writer that is finished with.
  std::string str() && { return std::move(bytes_); }

 private:
  std::string bytes_;
};

// The caller's conversion state, kept across calls of write_text.
struct EncodingState {
  std::int32_t encoding_id = UTF_8;
  // 0 at the start. Reserved for stateful encodings; UTF-8 neither reads nor changes it.
  std::int32_t shift_state = 0;
};

// Writes the UTF-16 code units from `begin` up to, not including, `end` into `sink` in the
// encoding of `state`. With an encoding number other than UTF_8 nothing is written. A
// surrogate pair is combined only when both halves lie in the range: a pair split between
// two calls comes out as two replacement characters.
void write_text(EncodingState& state, const char16_t* begin, const char16_t* end, writer& sink);

// Writes one character, given by its code point, as UTF-8: one byte below 0x80, two below
// 0x800, three below 0x10000, four up to 0x10FFFF. A surrogate code point (0xD800 to
// 0xDFFF), a negative number or one above 0x10FFFF is written as U+FFFD.
void write_utf8(std::int32_t code_point, writer& sink);

// `text` as UTF-8, every unit of it (its length decides, not a zero unit).
std::string to_utf8(std::u16string_view text);

// UTF-8 text as ISO-8859-1 bytes, the character set of the protocols' older texts: a
// character of Latin-1 becomes its one byte, one beyond it a "?", and so does each byte that
// begins no well-formed sequence (a stray continuation byte, a sequence cut short, an
// overlong form).
std::string latin1_from_utf8(std::string_view text);

// The length of the well-formed UTF-8 sequence that starts at text[at] (at < text.size()):
// 1 for a byte below 0x80, 2 to 4 for a multi-byte sequence, 0 when none starts there (a
// stray continuation byte, a sequence cut short, an overlong form, a surrogate, a code point
// above U+10FFFF).
std::size_t utf8_sequence_length(std::string_view text, std::size_t at);
// The text with each byte that begins no well-formed sequence replaced by U+FFFD, so that
// it is valid UTF-8; valid text comes back unchanged.
std::string well_formed_utf8(std::string_view text);

}  // namespace quillon::encoding
