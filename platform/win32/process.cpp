#include "platform/process.h"

#include <windows.h>

namespace platform {

const char* const path_separators = "\\";

std::string executable_path() {
  char buffer[260];
  DWORD length = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
  return std::string(buffer, length);
}

std::vector<std::string> own_host_names() {
  std::vector<std::string> names;
  for (COMPUTER_NAME_FORMAT format : {ComputerNameDnsHostname, ComputerNameDnsFullyQualified}) {
    char buffer[256];
    DWORD length = sizeof buffer;
    if (!GetComputerNameExA(format, buffer, &length) || length == 0) continue;
    std::string name(buffer, length);
    for (char& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    bool known = false;
    for (const std::string& other : names) known = known || other == name;
    if (!known) names.push_back(name);
  }
  return names;
}

}  // namespace platform
