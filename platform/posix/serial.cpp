#include "platform/serial.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include "platform/posix/serial_ports.h"

namespace platform {

const char* const default_control_port = "/dev/ttyS0";

SerialDevice::~SerialDevice() { close(); }

bool SerialDevice::open(const std::string& path) {
  close();
  // O_NONBLOCK only for the open itself, so that a port whose driver waits for carrier detect
  // cannot hang the station; writes then block as usual.
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = fcntl(fd, F_GETFL);
  if (flags != -1) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);

  termios line{};
  if (tcgetattr(fd, &line) == 0) {
    cfsetispeed(&line, B9600);
    cfsetospeed(&line, B9600);
    line.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB);
    line.c_cflag |= CS8;
    line.c_iflag &= ~static_cast<tcflag_t>(INPCK);
    tcsetattr(fd, TCSANOW, &line);
  }
  handle_ = fd;
  return true;
}

void SerialDevice::write(const char* bytes, std::size_t count) {
  if (!is_open()) return;
  int fd = static_cast<int>(handle_);
  while (count > 0) {
    ssize_t written = ::write(fd, bytes, count);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    bytes += written;
    count -= static_cast<std::size_t>(written);
  }
}

void SerialDevice::close() {
  if (!is_open()) return;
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
