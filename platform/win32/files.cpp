#include "platform/files.h"
#include "platform/win32/system_error.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>

#include <algorithm>
#include <vector>

namespace platform {
namespace {

// The running account's SID in string form ("S-1-5-21-..."), or empty.
std::string current_account_sid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return std::string();
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size ? size : 1);
  std::string sid;
  if (size && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    char* text = nullptr;
    if (ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
      sid = text;
      LocalFree(text);
    }
  }
  CloseHandle(token);
  return sid;
}

// A security descriptor whose DACL is protected from inheritance and grants full access to
// the running account and to the local system account, which the service runs as (a file
// that an administrator writes from a console must stay readable by the service; that
// account can read every file anyway). Null when it cannot be made. Free with LocalFree.
PSECURITY_DESCRIPTOR owner_only_descriptor() {
  const std::string sid = current_account_sid();
  if (sid.empty()) return nullptr;
  const std::string sddl = "D:P(A;;FA;;;" + sid + ")(A;;FA;;;SY)";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr))
    return nullptr;
  return descriptor;
}

// True when the process runs with all the rights of an administrator (an elevated token; the
// local system account's always is).
bool running_elevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const bool elevated = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) &&
                        elevation.TokenIsElevated != 0;
  CloseHandle(token);
  return elevated;
}

// What a text-mode stream writes for text: each "\n" becomes CR LF.
std::string with_crlf(const std::string& text) {
  std::string bytes;
  bytes.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    if (c == '\n') bytes += '\r';
    bytes += c;
  }
  return bytes;
}


}  // namespace

std::string system_error_text(unsigned long number) {
  char* text = nullptr;
  DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                    FORMAT_MESSAGE_IGNORE_INSERTS,
                                nullptr, number, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string result = length && text ? std::string(text, length) : "error " + std::to_string(number);
  if (text) LocalFree(text);
  while (!result.empty() && (result.back() == '\n' || result.back() == '\r' || result.back() == ' '))
    result.pop_back();
  return result;
}

Result replace_file(const std::string& path, const std::string& text, FileAccess access) {
  const std::string temporary = path + ".tmp";
  auto failed = [&](DWORD number, bool remove) {
    if (remove) DeleteFileA(temporary.c_str());
    return Result::failure(system_error_text(number));
  };
  // A leftover of an interrupted save is removed, not reused, so its access rights cannot
  // carry over: CREATE_NEW makes a new file or fails.
  DeleteFileA(temporary.c_str());

  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof attributes;
  attributes.bInheritHandle = FALSE;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (access == FileAccess::OwnerOnly) {
    descriptor = owner_only_descriptor();
    // Rather no file than the password in a file that others may read.
    if (!descriptor) return failed(GetLastError(), false);
    attributes.lpSecurityDescriptor = descriptor;
  }
  HANDLE file = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0,
                            descriptor ? &attributes : nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (descriptor) LocalFree(descriptor);
  if (file == INVALID_HANDLE_VALUE) return failed(GetLastError(), false);

  const std::string bytes = with_crlf(text);
  DWORD written = 0;
  bool ok = bytes.empty() ||
            (WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
             written == bytes.size());
  ok = FlushFileBuffers(file) && ok;
  DWORD number = ok ? 0 : GetLastError();
  ok = CloseHandle(file) && ok;
  if (!ok) return failed(number ? number : GetLastError(), true);
  if (!MoveFileExA(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return failed(GetLastError(), true);
  return {};
}

std::size_t stored_size(const std::string& text) {
  return text.size() + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

std::optional<std::string> read_regular_file(const std::string& path, std::size_t limit, std::string* refused) {
  // Opening a named pipe's client end or a device does not wait; only reading them could.
  // An elevated process opens a reparse point itself (FILE_FLAG_OPEN_REPARSE_POINT), never
  // what it leads to, so that it can be refused below.
  const bool elevated = running_elevated();
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | (elevated ? FILE_FLAG_OPEN_REPARSE_POINT : 0),
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    CloseHandle(file);
    return std::nullopt;
  }
  if (elevated && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    CloseHandle(file);
    if (refused) *refused = "it is a link (a reparse point), and none in settings is followed when elevated";
    return std::nullopt;
  }
  // The run-time's text mode from here on, as the stream functions read: CR LF becomes "\n"
  // and a Ctrl-Z ends the file. The descriptor owns the handle from now on.
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDONLY | _O_TEXT);
  if (fd < 0) {
    CloseHandle(file);
    return std::nullopt;
  }
  std::string text;
  char buffer[65536];
  bool failed = false;
  while (text.size() < limit) {
    const unsigned ask = static_cast<unsigned>(std::min(sizeof buffer, limit - text.size()));
    int got = _read(fd, buffer, ask);
    if (got < 0) failed = true;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  _close(fd);
  if (failed) return std::nullopt;
  return text;
}

bool is_directory(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

AppendFile::~AppendFile() { close(); }

Result AppendFile::open(const std::string& path) {
  close();
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself rather than what it points to, so that
  // it can be refused below. Others may read the file, and remove it, while it is written.
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Result::failure(system_error_text(GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  LARGE_INTEGER size{};
  LARGE_INTEGER end{};
  if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE))) {
    CloseHandle(file);
    return Result::failure("not a regular file");
  }
  if (!GetFileSizeEx(file, &size) || !SetFilePointerEx(file, size, &end, FILE_BEGIN)) {
    Result failed = Result::failure(system_error_text(GetLastError()));
    CloseHandle(file);
    return failed;
  }
  handle_ = reinterpret_cast<std::intptr_t>(file);
  size_ = static_cast<std::uint64_t>(end.QuadPart);
  return {};
}

Result AppendFile::write(const void* bytes, std::size_t count) {
  if (handle_ == -1) return Result::failure(system_error_text(ERROR_INVALID_HANDLE));
  HANDLE file = reinterpret_cast<HANDLE>(handle_);
  const char* next = static_cast<const char*>(bytes);
  std::size_t left = count;
  while (left > 0) {
    const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(left, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file, next, ask, &written, nullptr) || written == 0) {
      const DWORD number = GetLastError();
      Result failed = Result::failure(system_error_text(number ? number : ERROR_DISK_FULL));
      // A full disk may take the first part of the bytes and refuse the rest: cut it off, and
      // write the next bytes where the whole ones end.
      LARGE_INTEGER at{};
      at.QuadPart = static_cast<LONGLONG>(size_);
      if (!SetFilePointerEx(file, at, nullptr, FILE_BEGIN) || !SetEndOfFile(file)) {
        LARGE_INTEGER end{};
        LARGE_INTEGER none{};
        if (SetFilePointerEx(file, none, &end, FILE_END)) size_ = static_cast<std::uint64_t>(end.QuadPart);
      }
      return failed;
    }
    next += written;
    left -= written;
  }
  size_ += count;
  return {};
}

void AppendFile::close() {
  if (handle_ == -1) return;
  CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
  size_ = 0;
}

bool is_absolute_path(const std::string& path) {
  const auto separator = [](char c) { return c == '\\' || c == '/'; };
  if (path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
      path[1] == ':' && separator(path[2]))
    return true;
  return path.size() >= 3 && separator(path[0]) && separator(path[1]) && !separator(path[2]);
}

Result make_directory(const std::string& path) {
  if (CreateDirectoryA(path.c_str(), nullptr)) return {};
  const DWORD number = GetLastError();
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (number == ERROR_ALREADY_EXISTS && attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_DIRECTORY))
    return {};
  return Result::failure(number == ERROR_ALREADY_EXISTS ? "not a directory" : system_error_text(number));
}

std::optional<std::vector<std::string>> list_regular_files(const std::string& directory) {
  WIN32_FIND_DATAA found{};
  HANDLE search = FindFirstFileA((directory + "\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    // An empty directory still has "." and ".."; none at all means it could not be read.
    return std::nullopt;
  }
  std::vector<std::string> names;
  do {
    if (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE))
      continue;
    names.emplace_back(found.cFileName);
  } while (FindNextFileA(search, &found));
  FindClose(search);
  return names;
}

bool remove_file(const std::string& path) {
  // DeleteFileA removes a link itself and refuses a directory.
  return DeleteFileA(path.c_str()) != 0;
}

}  // namespace platform
