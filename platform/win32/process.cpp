#include "platform/process.h"

#include <windows.h>

namespace platform {

const char* const path_separators = "\\";

std::string executable_path() {
  char buffer[260];
  DWORD length = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
  return std::string(buffer, length);
}

}  // namespace platform
