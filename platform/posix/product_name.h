// Device names for the wave-in device list on Linux.
#pragma once

#include <string>

namespace platform {

// A name as ALSA gives it (UTF-8), cut where its UTF-16 form would pass 31 units, as long as
// a Windows product name can be, and never inside a character; each malformed byte becomes
// U+FFFD, so that the name is valid UTF-8.
std::string product_name(const std::string& utf8);

}  // namespace platform
