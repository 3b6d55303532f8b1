#include "platform/files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <algorithm>

namespace platform {
namespace {

bool write_all(int fd, const std::string& text) {
  const char* bytes = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t written = ::write(fd, bytes, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    left -= static_cast<std::size_t>(written);
  }
  return true;
}

// Makes the rename itself survive a power cut. A directory that cannot be synced does not
// make the save fail: the file is already in place.
std::string directory_of(const std::string& path) {
  std::string::size_type slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

void sync_directory_of(const std::string& path) {
  const std::string dir = directory_of(path);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  ::close(fd);
}

}  // namespace

Result replace_file(const std::string& path, const std::string& text, FileAccess access) {
  const std::string temporary = path + ".tmp";
  auto failed = [&](int number, bool remove) {
    if (remove) unlink(temporary.c_str());
    return Result::failure(std::strerror(number));
  };
  // A leftover of an interrupted save is removed, not reused, so neither its mode nor a link
  // planted in its place can carry over: O_EXCL creates a new file or fails.
  unlink(temporary.c_str());
  const mode_t mode = access == FileAccess::OwnerOnly ? 0600 : 0666;
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return failed(errno, false);
  // Root writing an owner-only file into another account's directory (an administrator
  // setting the panel password in the service account's settings/) writes it for that
  // account: a file only root could read would lock the station out of its own settings.
  struct stat directory{};
  if (access == FileAccess::OwnerOnly && geteuid() == 0 && stat(directory_of(path).c_str(), &directory) == 0 &&
      directory.st_uid != 0 && fchown(fd, directory.st_uid, directory.st_gid) != 0) {
    int number = errno;
    ::close(fd);
    return failed(number, true);
  }
  if (!write_all(fd, text) || fsync(fd) != 0) {
    int number = errno;
    ::close(fd);
    return failed(number, true);
  }
  if (::close(fd) != 0 || rename(temporary.c_str(), path.c_str()) != 0) return failed(errno, true);
  sync_directory_of(path);
  return {};
}

std::size_t stored_size(const std::string& text) { return text.size(); }

namespace {

// The file at path opened for reading, for a program with root's rights: the link at path is
// never followed, and the file must belong to root or to the account that owns the directory
// it is named in (the station's account owns settings/). The directory is opened first and
// the file named relative to it, so that both checks are made on what is read. -1 when it
// is refused or cannot be opened; refused then says why when that is worth a word.
int open_as_root(const std::string& path, int flags, std::string& refused) {
  const std::string::size_type slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const int dir = ::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  const int fd = ::openat(dir, name.c_str(), flags | O_NOFOLLOW);
  struct stat entry{};
  if (fd < 0) {
    // ELOOP is also a loop of links in the directory part; only a link at path is named.
    if (errno == ELOOP && fstatat(dir, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(entry.st_mode))
      refused = "it is a symbolic link, and no link in settings is followed when running as root";
    ::close(dir);
    return -1;
  }
  struct stat file{};
  struct stat directory{};
  const bool known = fstat(fd, &file) == 0 && fstat(dir, &directory) == 0;
  ::close(dir);
  if (!known || (file.st_uid != 0 && file.st_uid != directory.st_uid)) {
    if (known)
      refused = "it belongs to account " + std::to_string(file.st_uid) +
                ", neither root nor its directory's owner, and is not read when running as root";
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::optional<std::string> read_regular_file(const std::string& path, std::size_t limit, std::string* refused) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer. O_NOCTTY: a
  // terminal linked in place of a file must not become the process's controlling terminal.
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  std::string why;
  int fd = geteuid() == 0 ? open_as_root(path, flags, why) : ::open(path.c_str(), flags);
  if (fd < 0) {
    if (refused && !why.empty()) *refused = why;
    return std::nullopt;
  }
  struct stat info{};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text;
  // The size is only a hint for the buffer: the file may change while it is read.
  text.reserve(std::min(limit, static_cast<std::size_t>(std::max<off_t>(info.st_size, 0))));
  char buffer[65536];
  bool failed = false;
  while (text.size() < limit) {
    ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, limit - text.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) failed = true;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  if (failed) return std::nullopt;
  return text;
}

bool is_directory(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}


AppendFile::~AppendFile() { close(); }

Result AppendFile::open(const std::string& path) {
  close();
  // O_NONBLOCK: a FIFO in the file's place must not hold up the open (without a reader it
  // fails at once); for a regular file it changes nothing.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                  0666);
  if (fd < 0) return Result::failure(std::strerror(errno));
  struct stat info{};
  const bool known = fstat(fd, &info) == 0;
  if (!known || !S_ISREG(info.st_mode)) {
    Result refused = Result::failure(known ? "not a regular file" : std::strerror(errno));
    ::close(fd);
    return refused;
  }
  handle_ = fd;
  size_ = static_cast<std::uint64_t>(info.st_size);
  return {};
}

Result AppendFile::write(const void* bytes, std::size_t count) {
  if (handle_ == -1) return Result::failure(std::strerror(EBADF));
  const int fd = static_cast<int>(handle_);
  const char* next = static_cast<const char*>(bytes);
  std::size_t left = count;
  while (left > 0) {
    ssize_t written = ::write(fd, next, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      // A full disk may take the first part of the bytes and refuse the rest.
      Result failed = Result::failure(std::strerror(written < 0 ? errno : ENOSPC));
      if (left != count && ftruncate(fd, static_cast<off_t>(size_)) != 0) {
        // The part stays; the size then is what the file holds.
        struct stat info{};
        if (fstat(fd, &info) == 0) size_ = static_cast<std::uint64_t>(info.st_size);
      }
      return failed;
    }
    next += written;
    left -= static_cast<std::size_t>(written);
  }
  size_ += count;
  return {};
}

void AppendFile::close() {
  if (handle_ == -1) return;
  ::close(static_cast<int>(handle_));
  handle_ = -1;
  size_ = 0;
}

bool is_absolute_path(const std::string& path) { return !path.empty() && path[0] == '/'; }

Result make_directory(const std::string& path) {
  if (mkdir(path.c_str(), 0777) == 0) return {};
  const int number = errno;
  struct stat info{};
  if (number == EEXIST && stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
  return Result::failure(number == EEXIST ? "not a directory" : std::strerror(number));
}

std::optional<std::vector<std::string>> list_regular_files(const std::string& directory) {
  DIR* dir = opendir(directory.c_str());
  if (!dir) return std::nullopt;
  std::vector<std::string> names;
  const int dir_fd = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    // d_type saves a call for each entry where the file system fills it in; lstat decides
    // where it does not, without following a link.
    if (entry->d_type == DT_REG) {
      names.emplace_back(entry->d_name);
      continue;
    }
    if (entry->d_type != DT_UNKNOWN) continue;
    struct stat info{};
    if (fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode))
      names.emplace_back(entry->d_name);
  }
  closedir(dir);
  return names;
}

bool remove_file(const std::string& path) { return unlink(path.c_str()) == 0; }

}  // namespace platform
