#include "platform/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

bool path_exists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

FileRead read_whole_file(const std::string& path, std::string& body) {
  body.clear();
  struct stat info;
  // A FIFO or a device node is never opened: opening one could block the connection thread
  // or reach hardware.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return FileRead::Missing;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FileRead::Missing;
  body.resize(static_cast<std::size_t>(info.st_size));
  ssize_t got = body.empty() ? 0 : ::read(fd, body.data(), body.size());
  ::close(fd);
  return got == static_cast<ssize_t>(body.size()) ? FileRead::Whole : FileRead::Short;
}

bool names_device(const std::string&) { return false; }

}  // namespace platform
