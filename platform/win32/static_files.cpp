#include "platform/static_files.h"

#include <windows.h>
#include <sys/stat.h>

namespace platform {

bool path_exists(const std::string& path) {
  struct _stat info;
  return _stat(path.c_str(), &info) == 0;
}

namespace {

// A handle closed when it goes out of scope.
class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (valid()) CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// True when something is at path and it is not a reparse point.
bool plain_entry_at(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// The path of the open file or directory with every link resolved ("\\?\C:\..."), empty
// when the system cannot tell.
std::string final_path(HANDLE handle) {
  char text[MAX_PATH * 4];
  const DWORD length = GetFinalPathNameByHandleA(handle, text, sizeof text, FILE_NAME_NORMALIZED);
  if (length == 0 || length >= sizeof text) return std::string();
  return std::string(text, length);
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// True when path lies strictly inside the directory dir (both resolved); letter case does
// not count, as on the file system.
bool lies_inside(const std::string& path, std::string dir) {
  if (dir.empty() || path.empty()) return false;
  if (dir.back() != '\\') dir += '\\';
  if (path.size() <= dir.size()) return false;
  for (std::size_t i = 0; i < dir.size(); ++i)
    if (lower(path[i]) != lower(dir[i])) return false;
  return true;
}

}  // namespace

FileRead read_whole_file(const std::string& root, const std::string& relative_path, std::string& body) {
  body.clear();
  std::string path = root;
  if (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.pop_back();
  // No symbolic link, junction or mount point anywhere under the root.
  std::string::size_type start = 0;
  for (;;) {
    const std::string::size_type slash = relative_path.find_first_of("/\\", start);
    path += "\\" + relative_path.substr(start, slash - start);
    if (!plain_entry_at(path)) return FileRead::Missing;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // The entry itself, never what a reparse point in its place leads to; a directory cannot
  // be opened this way (it needs FILE_FLAG_BACKUP_SEMANTICS).
  Handle file(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION info;
  if (!file.valid() || !GetFileInformationByHandle(file.get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) ||
      GetFileType(file.get()) != FILE_TYPE_DISK)
    return FileRead::Missing;
  // What was opened must lie inside the root, whatever changed on the way since the checks
  // above (wine, too, shows the links of its Linux file system here).
  Handle root_directory(CreateFileA(root.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!root_directory.valid() || !lies_inside(final_path(file.get()), final_path(root_directory.get())))
    return FileRead::Missing;
  if (info.nFileSizeHigh != 0 || info.nFileSizeLow > 0x7FFFFFFFu) return FileRead::Missing;
  body.resize(info.nFileSizeLow);
  DWORD got = 0;
  if (!body.empty() && !ReadFile(file.get(), body.data(), info.nFileSizeLow, &got, nullptr)) got = 0;
  return got == info.nFileSizeLow ? FileRead::Whole : FileRead::Short;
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

void release_idle_files(int) {}

}  // namespace platform
