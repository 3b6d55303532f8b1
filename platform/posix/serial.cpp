#include "platform/serial.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include "platform/posix/serial_ports.h"

namespace platform {

const char* const default_control_port = "/dev/ttyS0";

SerialDevice::~SerialDevice() { close(); }

Result SerialDevice::open(const std::string& path) {
  close();
  auto refused = [](const std::string& why) { return Result::failure(why); };
  // Non-blocking for good: the open cannot wait for carrier detect, and every write waits in
  // poll, with a limit, instead of in the driver.
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return refused(errno == EBUSY ? "in use by another program" : std::strerror(errno));
  // Only a terminal is a control port: a file, a pipe or another device named in its place
  // is left as it is.
  struct stat info{};
  if (fstat(fd, &info) != 0 || !S_ISCHR(info.st_mode) || !isatty(fd)) {
    ::close(fd);
    return refused("not a serial port");
  }
  // One station per tuner. The lock is on the device node, so it holds for every open of it,
  // by root too; TIOCEXCL makes other programs' opens fail as busy, except root's.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return refused("in use by another program");
  }
  ioctl(fd, TIOCEXCL);

  // A raw line: the tuner's bytes are not echoed, interpreted or used for flow control.
  termios line{};
  if (tcgetattr(fd, &line) == 0) {
    cfmakeraw(&line);
    cfsetispeed(&line, B9600);
    cfsetospeed(&line, B9600);
    line.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    line.c_cflag |= CS8 | CLOCAL | CREAD;
    line.c_iflag &= ~static_cast<tcflag_t>(INPCK | IXON | IXOFF | IXANY);
    tcsetattr(fd, TCSANOW, &line);
  }
  handle_ = fd;
  return {};
}

Result SerialDevice::write(const char* bytes, std::size_t count) {
  if (!is_open()) return Result::failure("not open");
  int fd = static_cast<int>(handle_);
  using clock = std::chrono::steady_clock;
  const clock::time_point deadline = clock::now() + std::chrono::milliseconds(serial_write_time_limit_ms);
  const char* reason = "timed out";
  int failure = 0;  // the errno of a failed write, 0 for a time-out
  while (count > 0) {
    ssize_t written = ::write(fd, bytes, count);
    if (written > 0) {
      bytes += written;
      count -= static_cast<std::size_t>(written);
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written == 0) break;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      failure = errno;
      break;
    }
    // The driver takes no more for now: wait for room until the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) break;
    pollfd room{fd, POLLOUT, 0};
    int ready = poll(&room, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) failure = errno;
    // A hung-up line (the pty's other end closed, the adapter gone) says so in revents.
    if (ready > 0 && (room.revents & (POLLHUP | POLLERR))) failure = EIO;
    if (ready <= 0 || !(room.revents & POLLOUT)) break;
  }
  if (count == 0) return {};
  if (failure) reason = std::strerror(failure);
  // What is still queued would go out late, or block the next command: drop it.
  tcflush(fd, TCOFLUSH);
  return Result::failure(reason);
}

void SerialDevice::close() {
  if (!is_open()) return;
  // A pty remembers TIOCEXCL after the last close; the next holder may not be root.
  ioctl(static_cast<int>(handle_), TIOCNXCL);
  ::close(static_cast<int>(handle_));
  handle_ = -1;
}

void list_serial_ports(std::vector<std::string>& list) {
  list.clear();
  posix::list_serial_ports_in("/dev", "/sys/class/tty", list);
}

namespace posix {
namespace {

const char* const families[] = {"ttyS", "ttyUSB", "ttyACM"};

struct Port {
  int family;
  unsigned long number;
  std::string name;
};

bool exists(const std::string& path) {
  struct stat info{};
  return stat(path.c_str(), &info) == 0;
}

bool has_device_behind(const std::string& sysfs_entry) {
  if (!exists(sysfs_entry + "/device")) return false;
  FILE* type = std::fopen((sysfs_entry + "/type").c_str(), "r");
  if (!type) return true;
  char text[16] = {};
  bool placeholder = std::fgets(text, sizeof text, type) && std::atoi(text) == 0;
  std::fclose(type);
  return !placeholder;
}

}  // namespace

void list_serial_ports_in(const std::string& dev_dir, const std::string& sysfs_tty_dir,
                          std::vector<std::string>& list) {
  DIR* dir = opendir(dev_dir.c_str());
  if (!dir) return;
  std::vector<Port> ports;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    for (int family = 0; family < 3; ++family) {
      const std::size_t prefix = std::strlen(families[family]);
      if (name.size() <= prefix || name.compare(0, prefix, families[family]) != 0) continue;
      if (name.find_first_not_of("0123456789", prefix) != std::string::npos) continue;
      if (name.size() - prefix > 9) continue;  // no real port number is that long
      if (!has_device_behind(sysfs_tty_dir + "/" + name)) continue;
      ports.push_back({family, std::strtoul(name.c_str() + prefix, nullptr, 10), name});
    }
  }
  closedir(dir);
  std::sort(ports.begin(), ports.end(), [](const Port& a, const Port& b) {
    return std::tie(a.family, a.number, a.name) < std::tie(b.family, b.number, b.name);
  });
  for (const Port& port : ports) list.push_back(dev_dir + "/" + port.name);
}

}  // namespace posix
}  // namespace platform
