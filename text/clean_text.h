// Text that must stay one field of one line: a settings record, the source login.
#pragma once

#include <string>
#include <string_view>

// How a field ends in its record, which decides what must not stand in it.
enum class FieldEnd {
  Tab,   // a tab ends the field (the server address, before the port): tabs go too
  Line,  // the field takes the rest of its line (a password, a preset description): tabs stay
};

// The text with each carriage return, line feed and zero byte replaced by a space, and each
// tab as well in a field that a tab ends, so that the text can neither split its record nor
// end it early. Everything else is kept.
std::string clean_text(std::string_view text, FieldEnd end);
