#include "platform/static_files.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// A descriptor closed when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string descriptor_link(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The absolute path, all links resolved, of what the descriptor refers to; empty when the
// system cannot tell.
std::string resolved_path(int fd) {
  char text[PATH_MAX];
  const ssize_t length = ::readlink(descriptor_link(fd).c_str(), text, sizeof text);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof text) return std::string();
  return std::string(text, static_cast<std::size_t>(length));
}

// True when path lies strictly inside the directory dir (both resolved).
bool lies_inside(const std::string& path, std::string dir) {
  if (dir.empty() || path.empty()) return false;
  if (dir.back() != '/') dir += '/';
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0;
}

}  // namespace

bool path_exists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

FileRead read_whole_file(const std::string& root, const std::string& relative_path, std::string& body) {
  body.clear();
  std::string path = root;
  if (!path.empty() && path.back() == '/') path.pop_back();
  path += "/" + relative_path;

  // O_PATH names the file without opening it, so a FIFO or a device node in its place is
  // looked at but never opened (that could block the connection thread or reach hardware);
  // O_NOFOLLOW refuses a link in the file's own place. What is checked from here on is the
  // file this descriptor holds, whatever happens to the path meanwhile.
  Descriptor named(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (named.get() < 0) return FileRead::Missing;
  struct stat info;
  if (::fstat(named.get(), &info) != 0 || !S_ISREG(info.st_mode)) return FileRead::Missing;
  // A link to a directory on the way (the root's own links aside) may lead out of the root.
  char root_path[PATH_MAX];
  if (!::realpath(root.c_str(), root_path) || !lies_inside(resolved_path(named.get()), root_path))
    return FileRead::Missing;

  // The same file opened for reading through its descriptor, not through the path again.
  Descriptor file(::open(descriptor_link(named.get()).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return FileRead::Missing;
  body.resize(static_cast<std::size_t>(info.st_size));
  const ssize_t got = body.empty() ? 0 : ::read(file.get(), body.data(), body.size());
  return got == static_cast<ssize_t>(body.size()) ? FileRead::Whole : FileRead::Short;
}

bool names_device(const std::string&) { return false; }

}  // namespace platform
