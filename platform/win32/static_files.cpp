#include "platform/static_files.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

namespace platform {

bool path_exists(const std::string& path) {
  struct _stat info;
  return _stat(path.c_str(), &info) == 0;
}

FileRead read_whole_file(const std::string& path, std::string& body) {
  body.clear();
  struct _stat info;
  if (_stat(path.c_str(), &info) != 0 || (info.st_mode & _S_IFMT) != _S_IFREG)
    return FileRead::Missing;
  int fd = _open(path.c_str(), _O_RDONLY | _O_BINARY);
  if (fd < 0) return FileRead::Missing;
  body.resize(static_cast<std::size_t>(info.st_size));
  int got = body.empty() ? 0 : _read(fd, body.data(), static_cast<unsigned>(body.size()));
  _close(fd);
  return got == static_cast<int>(body.size()) ? FileRead::Whole : FileRead::Short;
}

namespace {

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Windows takes these names for devices in any directory, whatever follows a ".".
bool is_device_name(std::string name) {
  std::string::size_type dot = name.find('.');
  if (dot != std::string::npos) name.erase(dot);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  for (char& c : name) c = upper(c);
  if (name == "CON" || name == "PRN" || name == "AUX" || name == "NUL" || name == "CONIN$" ||
      name == "CONOUT$")
    return true;
  if (name.size() != 4 || (name.compare(0, 3, "COM") != 0 && name.compare(0, 3, "LPT") != 0))
    return false;
  // A digit 1 to 9, or the superscripts 1, 2 and 3 of the ANSI code page.
  const unsigned char digit = static_cast<unsigned char>(name[3]);
  return (digit >= '1' && digit <= '9') || digit == 0xB9 || digit == 0xB2 || digit == 0xB3;
}

}  // namespace

bool names_device(const std::string& relative_path) {
  if (relative_path.find(':') != std::string::npos) return true;
  std::string::size_type start = 0;
  for (;;) {
    std::string::size_type slash = relative_path.find_first_of("/\\", start);
    if (is_device_name(relative_path.substr(start, slash - start))) return true;
    if (slash == std::string::npos) return false;
    start = slash + 1;
  }
}

}  // namespace platform
