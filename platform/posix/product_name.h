// Device names for the wave-in device list on Linux.
#pragma once

#include <string>

namespace platform {

// A name as ALSA gives it (UTF-8) as UTF-16, cut to at most 31 units like a Windows product
// name. A malformed byte becomes U+FFFD; a surrogate pair is never split.
std::u16string product_name(const std::string& utf8);

}  // namespace platform
