#include "platform/process.h"

#include <limits.h>
#include <unistd.h>

namespace platform {

const char* const path_separators = "/\\";

std::string executable_path() {
  char buffer[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
  if (length <= 0) return std::string();
  return std::string(buffer, static_cast<size_t>(length));
}

}  // namespace platform
