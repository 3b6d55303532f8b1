// The Windows build's text for a system error number, shared by its platform files.
#pragma once

#include <string>

namespace platform {

// The system's text for an error number (GetLastError), without its line end; "error N"
// when the system has none.
std::string system_error_text(unsigned long number);

}  // namespace platform
