// Facts about the running process.
#pragma once

#include <string>

namespace platform {

// The full path of the running executable as the system reports it (Windows:
// GetModuleFileNameA for the process's own module, at most 260 characters; Linux:
// /proc/self/exe). Empty when the system cannot tell.
std::string executable_path();

// The characters at which the home-directory rule cuts a path: the backslash on Windows;
// the slash and the backslash on Linux.
extern const char* const path_separators;

}  // namespace platform
