#include "platform/static_files.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <vector>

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

// The resolved path of the root, looked up again at most once a second for each thread: a
// page's files come many to a second, and resolving the root's path takes a system call
// for each of its components. Empty when the root cannot be resolved.
const std::string& resolved_root(const std::string& root) {
  struct Cached {
    std::string root;
    std::string resolved;
    std::chrono::steady_clock::time_point when;
  };
  thread_local Cached cached;
  const auto now = std::chrono::steady_clock::now();
  if (cached.root != root || cached.when == std::chrono::steady_clock::time_point() ||
      now - cached.when >= std::chrono::seconds(1)) {
    char resolved[PATH_MAX];
    cached.root = root;
    cached.resolved = ::realpath(root.c_str(), resolved) ? resolved : "";
    cached.when = now;
  }
  return cached.resolved;
}

// The files that one thread found and checked, held open so that a file asked for again is
// read without the checks (and their system calls) as long as its path still names that
// same file unchanged. Only a file left alone for a while is held: a file system's times
// are coarse, and a change made within the same tick as the last could not be told. A held
// file that no read has used for a while is closed by release_idle_files (from another
// thread: hence the lock, which otherwise only its own thread takes), so that an idle
// server holds no descriptors.
class HeldFiles {
 public:
  using Clock = std::chrono::steady_clock;

  HeldFiles() {
    std::lock_guard<std::mutex> lock(registry().mutex);
    registry().all.push_back(this);
  }
  ~HeldFiles() {
    {
      std::lock_guard<std::mutex> lock(registry().mutex);
      std::erase(registry().all, this);
    }
    for (File& file : files_) close_file(file);
  }
  HeldFiles(const HeldFiles&) = delete;
  HeldFiles& operator=(const HeldFiles&) = delete;

  // The held descriptor of relative_path under root, when its path (at path) still names
  // the file that was checked, unchanged, with info from that look; -1 otherwise (and the
  // stale one is let go). REQUIRES: mutex.
  int find(const std::string& root, const std::string& relative_path, const std::string& path,
           struct stat& info) {
    for (File& file : files_) {
      if (file.fd < 0 || file.relative_path != relative_path || file.root != root) continue;
      if (::fstatat(AT_FDCWD, path.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && same(info, file.info)) {
        file.last_used = Clock::now();
        return file.fd;
      }
      close_file(file);
      return -1;
    }
    return -1;
  }

  // Holds fd, the checked file relative_path under root as info describes it, when it has
  // not changed for a while; closes it otherwise. REQUIRES: mutex.
  void hold(const std::string& root, const std::string& relative_path, int fd, const struct stat& info) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec - info.st_mtim.tv_sec < settled_seconds || now.tv_sec - info.st_ctim.tv_sec < settled_seconds) {
      ::close(fd);
      return;
    }
    File& file = files_[next_];
    next_ = (next_ + 1) % held_count;
    close_file(file);
    file.root = root;
    file.relative_path = relative_path;
    file.fd = fd;
    file.info = info;
    file.last_used = Clock::now();
  }

  // Closes, in every thread's files, those that no read has used for idle_ms.
  static void release_idle(int idle_ms) {
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(registry().mutex);
    for (HeldFiles* held : registry().all) {
      std::lock_guard<std::mutex> own(held->mutex);
      for (File& file : held->files_)
        if (file.fd >= 0 && now - file.last_used >= std::chrono::milliseconds(idle_ms)) close_file(file);
    }
  }

  std::mutex mutex;

 private:
  static constexpr std::size_t held_count = 16;
  static constexpr long settled_seconds = 2;

  struct File {
    std::string root;
    std::string relative_path;
    int fd = -1;
    struct stat info {};
    Clock::time_point last_used;
  };

  // Every thread's files. Never destroyed: threads may still end while the process exits.
  struct Registry {
    std::mutex mutex;
    std::vector<HeldFiles*> all;
  };
  static Registry& registry() {
    static Registry& all = *new Registry;
    return all;
  }

  // The same file with the same contents, rights and length: any write, rename over it,
  // change of its rights or links gives it a new change time.
  static bool same(const struct stat& a, const struct stat& b) {
    return S_ISREG(a.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
  }
  static void close_file(File& file) {
    if (file.fd >= 0) ::close(file.fd);
    file.fd = -1;
    file.root.clear();
    file.relative_path.clear();
  }

  File files_[held_count];
  std::size_t next_ = 0;
};

thread_local HeldFiles held_files;

// Reads the whole regular file of size bytes from fd into body.
FileRead read_from(int fd, off_t size, std::string& body) {
  body.resize(static_cast<std::size_t>(size));
  const ssize_t got = body.empty() ? 0 : ::pread(fd, body.data(), body.size(), 0);
  return got == static_cast<ssize_t>(body.size()) ? FileRead::Whole : FileRead::Short;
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

  // A file checked before, still the same: read from the descriptor held since.
  struct stat info;
  {
    std::lock_guard<std::mutex> lock(held_files.mutex);
    if (const int held = held_files.find(root, relative_path, path, info); held >= 0)
      return read_from(held, info.st_size, body);
  }

  // O_PATH names the file without opening it, so a FIFO or a device node in its place is
  // looked at but never opened (that could block the connection thread or reach hardware);
  // O_NOFOLLOW refuses a link in the file's own place. What is checked from here on is the
  // file this descriptor holds, whatever happens to the path meanwhile.
  Descriptor named(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (named.get() < 0) return FileRead::Missing;
  if (::fstat(named.get(), &info) != 0 || !S_ISREG(info.st_mode)) return FileRead::Missing;
  // A link to a directory on the way (the root's own links aside) may lead out of the root.
  if (!lies_inside(resolved_path(named.get()), resolved_root(root))) return FileRead::Missing;

  // The same file opened for reading through its descriptor, not through the path again:
  // the regular file that fstat looked at, so its type and size stand.
  const int file = ::open(descriptor_link(named.get()).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (file < 0) return FileRead::Missing;
  const FileRead read = read_from(file, info.st_size, body);
  if (read == FileRead::Whole) {
    std::lock_guard<std::mutex> lock(held_files.mutex);
    held_files.hold(root, relative_path, file, info);
  } else {
    ::close(file);
  }
  return read;
}

void release_idle_files(int idle_ms) { HeldFiles::release_idle(idle_ms); }

bool names_device(const std::string&) { return false; }

}  // namespace platform
