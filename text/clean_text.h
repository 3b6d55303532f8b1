// Text that must stay one field of one line: a settings record, the source login.
#pragma once

#include <string>
#include <string_view>

// The text with each tab, carriage return, line feed and zero byte replaced by a space, so
// that it can neither split its record nor end it early. Everything else is kept.
std::string clean_text(std::string_view text);
