#include "platform/process_usage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace platform {

namespace {

// The whole of a small file of /proc (its size reads as 0, so read until the end).
std::string read_proc_file(const char* path) {
  std::string text;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  close(fd);
  return text;
}

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> found;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t begin = text.find_first_not_of(" \n", at);
    if (begin == std::string::npos) break;
    std::size_t end = text.find_first_of(" \n", begin);
    if (end == std::string::npos) end = text.size();
    found.push_back(text.substr(begin, end - begin));
    at = end;
  }
  return found;
}

// The boot time of /proc/stat's "btime" line, in seconds since 1970; -1 when missing.
double boot_time() {
  const std::string text = read_proc_file("/proc/stat");
  const std::size_t line = text.find("\nbtime ");
  if (line == std::string::npos) return -1;
  return std::strtod(text.c_str() + line + 7, nullptr);
}

std::int64_t open_descriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  std::int64_t count = 0;
  while (const dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  closedir(dir);
  // The directory being read was open on a descriptor of its own.
  return count > 0 ? count - 1 : 0;
}

}  // namespace

ProcessUsage process_usage() {
  ProcessUsage usage;
  const long ticks = sysconf(_SC_CLK_TCK);
  const long page = sysconf(_SC_PAGESIZE);

  // The command name in parentheses may hold spaces and parentheses itself: the fields
  // that follow start after the last ')'. The first of them is field 3, the state.
  const std::string stat = read_proc_file("/proc/self/stat");
  const std::size_t name_end = stat.rfind(')');
  if (name_end != std::string::npos && ticks > 0) {
    const std::vector<std::string> fields = words(stat.substr(name_end + 1));
    const auto field = [&](std::size_t number) { return std::strtod(fields[number - 3].c_str(), nullptr); };
    if (fields.size() >= 20) {
      usage.cpu_seconds = (field(14) + field(15)) / static_cast<double>(ticks);  // utime, stime
      const double booted = boot_time();
      if (booted >= 0) usage.start_time_seconds = booted + field(22) / static_cast<double>(ticks);
    }
  }

  const std::vector<std::string> pages = words(read_proc_file("/proc/self/statm"));
  if (pages.size() >= 2 && page > 0) {
    usage.virtual_bytes = std::strtoll(pages[0].c_str(), nullptr, 10) * page;
    usage.resident_bytes = std::strtoll(pages[1].c_str(), nullptr, 10) * page;
  }

  usage.open_fds = open_descriptors();
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    usage.max_fds = static_cast<std::int64_t>(limit.rlim_cur);
  return usage;
}

}  // namespace platform
