/*
 * Decodes the name from left to right, one character a round, and appends its bytes or a
 * replacement while counting UTF-16 units, until the text or the room ends.
 */
#include "platform/posix/product_name.h"

namespace platform {

std::string product_name(const std::string& utf8) {
  constexpr std::size_t max_units = 31;
  static constexpr char32_t smallest[] = {0, 0x80, 0x800, 0x10000};
  std::string out;
  std::size_t units_taken = 0;  // of the name's UTF-16 form
  const std::size_t n = utf8.size();
  std::size_t i = 0;
  while (i < n) {
    auto byte = [&](std::size_t at) { return static_cast<unsigned char>(utf8[at]); };
    unsigned char lead = byte(i);
    std::size_t extra = lead < 0x80 ? 0
                        : (lead & 0xE0) == 0xC0 ? 1
                        : (lead & 0xF0) == 0xE0 ? 2
                        : (lead & 0xF8) == 0xF0 ? 3
                                                : 4;  // 4: not a lead byte
    char32_t code = 0xFFFD;
    std::size_t length = 1;
    if (extra == 0) {
      code = lead;
    } else if (extra <= 3 && i + extra < n) {
      // The mask keeps the lead byte's value bits: 0x1F, 0x0F or 0x07 for one, two or three
      // following bytes. E2 82 AC gives 0x2, 0x82, then 0x20AC.
      char32_t value = lead & (0x3F >> extra);
      bool valid = true;
      for (std::size_t k = 1; valid && k <= extra; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
          valid = false;
        else
          value = (value << 6) | (byte(i + k) & 0x3F);
      }
      // Overlong forms (C0 80 would give 0, below 0x80), surrogates and values past 0x10FFFF leave
      // code and length at their malformed defaults.
      if (valid && value >= smallest[extra] && value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF)) {
        code = value;
        length = extra + 1;
      }
    }
    std::size_t units = code >= 0x10000 ? 2 : 1;
    // With 30 units taken, a character needing two ends the name there, even if a shorter one
    // follows.
    if (units_taken + units > max_units) break;
    units_taken += units;
    // A character that was read whole is its own bytes; a malformed byte is U+FFFD.
    const bool malformed = extra != 0 && length == 1;
    if (malformed)
      out += "\xEF\xBF\xBD";
    else
      out.append(utf8, i, length);
    // Only one byte is passed after a malformed one, so E2 41 still yields the "A".
    i += length;
  }
  return out;
}

}  // namespace platform
