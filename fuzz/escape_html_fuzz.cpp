// escape_html on any bytes, and on the same bytes read as UTF-16 units: the result holds
// none of the five characters bare, every "&" begins one of the five references, and
// replacing the references gives back the input exactly.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "text/escape_html.h"

namespace {

template <typename Unit>
std::basic_string<Unit> unescape(const std::basic_string<Unit>& text) {
  static const struct {
    const char* entity;
    char character;
  } entities[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::basic_string<Unit> out;
  for (std::size_t at = 0; at < text.size();) {
    if (text[at] != Unit('&')) {
      FUZZ_CHECK(text[at] != Unit('<') && text[at] != Unit('>') && text[at] != Unit('"') &&
                 text[at] != Unit('\''));
      out.push_back(text[at++]);
      continue;
    }
    bool matched = false;
    for (const auto& e : entities) {
      const std::size_t length = std::strlen(e.entity);
      bool equal = at + length <= text.size();
      for (std::size_t i = 0; equal && i < length; ++i) equal = text[at + i] == Unit(e.entity[i]);
      if (!equal) continue;
      out.push_back(Unit(e.character));
      at += length;
      matched = true;
      break;
    }
    FUZZ_CHECK(matched);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  const std::string escaped = escape_html(bytes, size);
  FUZZ_CHECK(escape_html(std::string_view(bytes, size)) == escaped);
  FUZZ_CHECK(unescape(escaped) == std::string(bytes, size));

  std::u16string units(size / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i)
    units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  const std::u16string wide = escape_html(units.data(), units.size());
  FUZZ_CHECK(unescape(wide) == units);
  // The zero-terminated form stops at the first zero unit.
  FUZZ_CHECK(escape_html(units.c_str()) == escape_html(units.data(), units.find(u'\0') == std::u16string::npos
                                                                          ? units.size()
                                                                          : units.find(u'\0')));
  return 0;
}
