/*
 * Replaces the markup characters by entity references, in bytes and in UTF-16 alike. The public
 * overloads only settle the length and pass the text to one template, which builds a new string
 * unit by unit.
 */
#include "text/escape_html.h"

namespace {

// One routine for both unit widths. The entity texts are ASCII, so each is widened unit by
// unit for the UTF-16 form.
template <typename Unit>
std::basic_string<Unit> escape_units(const Unit* text, std::size_t length) {
  std::basic_string<Unit> escaped;
  if (text == nullptr) return escaped;
  // A lower bound: each entity makes the result longer than the input, and the string then grows
  // by itself.
  escaped.reserve(length);
  auto append = [&escaped](const char* entity) {
    for (; *entity != '\0'; ++entity) escaped.push_back(static_cast<Unit>(*entity));
  };
  for (std::size_t at = 0; at < length; ++at) {
    switch (text[at]) {
      case Unit('&'): append("&amp;"); break;
      case Unit('<'): append("&lt;"); break;
      case Unit('>'): append("&gt;"); break;
      case Unit('"'): append("&quot;"); break;
      case Unit('\''): append("&apos;"); break;
      default: escaped.push_back(text[at]); break;
    }
  }
  return escaped;
}

}  // namespace

std::string escape_html(const char* text, std::size_t length) { return escape_units(text, length); }

std::string escape_html(std::string_view text) { return escape_units(text.data(), text.size()); }

std::u16string escape_html(const char16_t* text, std::size_t length) {
  return escape_units(text, length);
}

std::u16string escape_html(const char16_t* text) {
  // Needed ahead of the call below, since char_traits::length reads through the pointer before
  // escape_units could test it.
  if (text == nullptr) return {};
  return escape_units(text, std::char_traits<char16_t>::length(text));
}
