// HTML escaping of text that the control panel places into its pages: preset descriptions,
// the server address and links built from it, the names of the capture devices.
//
// Five characters are replaced by entity references, so the result may stand in element
// content and in single- or double-quoted attribute values:
//   &  -> "&amp;"    <  -> "&lt;"    >  -> "&gt;"    "  -> "&quot;"    '  -> "&apos;"
// Every other unit is copied unchanged. Nothing else is interpreted: an existing entity
// reference is escaped again ("&amp;" becomes "&amp;amp;"), UTF-8 bytes (all 0x80 or above)
// pass through the byte form and surrogates through the UTF-16 form untouched.
//
// Pure functions; any thread may call them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The `length` bytes at `text`, zero bytes included. A null `text` or a `length` of 0 gives
// an empty result.
std::string escape_html(const char* text, std::size_t length);

// All bytes of `text`, zero bytes included.
std::string escape_html(std::string_view text);

// The `length` UTF-16 code units at `text`, zero units included. A null `text` or a
// `length` of 0 gives an empty result.
std::u16string escape_html(const char16_t* text, std::size_t length);

// Zero-terminated UTF-16 text: the units up to, not including, the first zero unit. A null
// `text` gives an empty result. For a std::u16string `s`, escape_html(s.c_str()) stops at a
// zero unit inside it; escape_html(s.data(), s.size()) does not.
std::u16string escape_html(const char16_t* text);
