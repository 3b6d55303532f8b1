// to_utf8 on any UTF-16 units (the input's bytes in pairs, little-endian): the result is
// well-formed UTF-8 and decodes to the input's characters, each surrogate pair combined and
// each lone surrogate replaced by U+FFFD.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "text/encoding.h"

namespace {

// Strict UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
std::vector<std::int32_t> decode_utf8(const std::string& text) {
  std::vector<std::int32_t> out;
  for (std::size_t at = 0; at < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    int extra = lead < 0x80 ? 0 : (lead >> 5) == 6 ? 1 : (lead >> 4) == 14 ? 2 : (lead >> 3) == 30 ? 3 : -1;
    FUZZ_CHECK(extra >= 0);
    FUZZ_CHECK(text.size() - at > static_cast<std::size_t>(extra));  // the sequence is whole
    std::int32_t c = extra == 0 ? lead : lead & (0x3F >> extra);
    for (int i = 1; i <= extra; ++i) {
      const unsigned char next = static_cast<unsigned char>(text[at + static_cast<std::size_t>(i)]);
      FUZZ_CHECK((next & 0xC0) == 0x80);
      c = (c << 6) | (next & 0x3F);
    }
    static const std::int32_t smallest[] = {0, 0x80, 0x800, 0x10000};
    FUZZ_CHECK(c >= smallest[extra] && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF));
    out.push_back(c);
    at += static_cast<std::size_t>(extra) + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::u16string units(size / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i)
    units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));

  std::vector<std::int32_t> expected;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      expected.push_back(0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      expected.push_back(0xFFFD);
    } else {
      expected.push_back(u);
    }
  }
  FUZZ_CHECK(decode_utf8(quillon::encoding::to_utf8(units)) == expected);
  return 0;
}
