#include "platform/posix/systemd.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace platform::systemd {

const char* const unit_name = "velvaRoNix.service";

namespace {

const char* const display_name = "velvaRoNix streaming data source service";

// One file descriptor, closed in one place.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Gives up ownership: the caller closes.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// posix_spawn's attributes and file actions, destroyed on every path.
struct SpawnSetup {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

// The path inside double quotes as systemd reads a word of a path list (ReadWritePaths=):
// backslash and quote escaped, "%" (specifiers) doubled. The caller has refused control
// characters, which such a list cannot hold.
std::string quoted_path(const std::string& path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '\\' || c == '"') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

bool has_control_character(const std::string& text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// The account's user and group ids; false when there is no such account (or the lookup
// fails).
bool find_account(const std::string& name, uid_t& uid, gid_t& gid) {
  passwd entry;
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
    return false;
  uid = found->pw_uid;
  gid = found->pw_gid;
  return true;
}

// The path inside double quotes as systemd reads an ExecStart= word: backslash, quote and
// control characters escaped, "%" (specifiers) and "$" (variables) doubled.
std::string quoted_exec_path(const std::string& path) {
  std::string quoted = "\"";
  for (unsigned char c : path) {
    if (c == '\\' || c == '"') {
      quoted += '\\';
      quoted += static_cast<char>(c);
    } else if (c == '%' || c == '$') {
      quoted += static_cast<char>(c);
      quoted += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      quoted += escape;
    } else {
      quoted += static_cast<char>(c);
    }
  }
  quoted += '"';
  return quoted;
}

bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int run_program(const std::string& program, const std::vector<std::string>& args,
                std::string* output, bool show_errors) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  int pipe_fds[2] = {-1, -1};
  if (output && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return errno;
  Fd read_end(pipe_fds[0]);
  Fd write_end(pipe_fds[1]);

  SpawnSetup setup;
  // The child starts with no signal blocked and SIGPIPE at its default, whatever this
  // process has set up for itself.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  if (output)
    posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), 1);
  else
    posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
  if (!show_errors) posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);

  pid_t child = 0;
  int error = posix_spawnp(&child, program.c_str(), &setup.actions, &setup.attributes,
                           argv.data(), environ);
  if (error != 0) return error;
  write_end.reset();

  if (output) {
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      output->append(buffer, static_cast<std::size_t>(n));
    }
  }

  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return errno;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

std::string unit_file_text(const UnitConfig& config) {
  const bool low_port = config.web_port > 0 && config.web_port < 1024;
  const char* const capabilities = low_port ? "CAP_NET_BIND_SERVICE" : "";
  return std::string("[Unit]\n") +
         "Description=" + display_name + "\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "ExecStart=" + quoted_exec_path(config.executable) + "\n"
         "Restart=on-failure\n"
         "User=" + config.account + "\n"
         "SupplementaryGroups=audio dialout\n"
         "UMask=0077\n"
         "NoNewPrivileges=yes\n"
         "CapabilityBoundingSet=" + capabilities + "\n"
         "AmbientCapabilities=" + capabilities + "\n"
         "ProtectSystem=strict\n"
         "ProtectHome=read-only\n"
         "ReadWritePaths=" + quoted_path("-" + config.home_dir + "/settings") + " " +
         quoted_path("-" + config.home_dir + "/log") + "\n"
         "PrivateTmp=yes\n"
         "PrivateMounts=yes\n"
         "PrivateIPC=yes\n"
         "RemoveIPC=yes\n"
         "KeyringMode=private\n"
         "DevicePolicy=closed\n"
         "DeviceAllow=char-alsa rw\n"
         "DeviceAllow=char-ttyS rw\n"
         "DeviceAllow=char-ttyUSB rw\n"
         "DeviceAllow=char-ttyACM rw\n"
         "ProtectKernelTunables=yes\n"
         "ProtectKernelModules=yes\n"
         "ProtectKernelLogs=yes\n"
         "ProtectControlGroups=yes\n"
         "ProtectClock=yes\n"
         "ProtectHostname=yes\n"
         "ProtectProc=invisible\n"
         "ProcSubset=pid\n"
         "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\n"
         "RestrictNamespaces=yes\n"
         "RestrictRealtime=yes\n"
         "RestrictSUIDSGID=yes\n"
         "LockPersonality=yes\n"
         "MemoryDenyWriteExecute=yes\n"
         "SystemCallArchitectures=native\n"
         "SystemCallFilter=@system-service\n"
         "SystemCallFilter=~@privileged @resources\n"
         "SystemCallErrorNumber=EPERM\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

std::uint32_t hand_over_directory(const std::string& path, unsigned uid, unsigned gid, bool create) {
  if (create && ::mkdir(path.c_str(), 0750) != 0 && errno != EEXIST)
    return static_cast<std::uint32_t>(errno);
  // O_NOFOLLOW: a link in the directory's place must not hand some other directory over.
  Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) {
    if (!create && errno == ENOENT) return 0;
    return static_cast<std::uint32_t>(errno);
  }
  if (::fchown(dir.get(), uid, gid) != 0) return static_cast<std::uint32_t>(errno);
  // The entries are named relative to the directory that was opened, never by path again.
  int listing_fd = ::dup(dir.get());
  if (listing_fd < 0) return static_cast<std::uint32_t>(errno);
  DIR* listing = ::fdopendir(listing_fd);
  if (!listing) {
    int error = errno;
    ::close(listing_fd);
    return static_cast<std::uint32_t>(error);
  }
  std::uint32_t result = 0;
  errno = 0;
  while (dirent* entry = ::readdir(listing)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    if (::fchownat(dir.get(), entry->d_name, uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
      result = static_cast<std::uint32_t>(errno);
      break;
    }
  }
  if (result == 0 && errno != 0) result = static_cast<std::uint32_t>(errno);
  ::closedir(listing);
  return result;
}

bool state_from_show(const std::string& show_output, std::uint32_t& state) {
  std::string load_state;
  std::string active_state;
  bool has_active_state = false;
  std::size_t at = 0;
  while (at < show_output.size()) {
    std::size_t end = show_output.find('\n', at);
    if (end == std::string::npos) end = show_output.size();
    const std::string line = show_output.substr(at, end - at);
    at = end + 1;
    if (line.rfind("LoadState=", 0) == 0) {
      load_state = line.substr(10);
    } else if (line.rfind("ActiveState=", 0) == 0) {
      active_state = line.substr(12);
      has_active_state = true;
    }
  }
  if (load_state != "loaded" || !has_active_state) return false;

  struct Word {
    const char* active_state;
    std::uint32_t state;
  };
  // Numbered as the service manager's states: stopped 1, start-pending 2, stop-pending 3,
  // running 4.
  static const Word words[] = {
      {"activating", 2}, {"active", 4}, {"deactivating", 3}, {"inactive", 1}, {"failed", 1},
  };
  state = 0;
  for (const Word& word : words)
    if (active_state == word.active_state) state = word.state;
  return true;
}

std::uint32_t Unit::install(const std::string& executable, const std::string& home_dir,
                            int web_port) const {
  // The home goes into the unit's path list, which has no way of writing these.
  if (has_control_character(home_dir)) return EINVAL;
  // O_EXCL: an existing unit file is an installed service, and is never overwritten.
  Fd file(::open(unit_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (file.get() < 0) return static_cast<std::uint32_t>(errno);
  // Any failure from here on removes the file again, so a later install can try again.
  auto fail = [&](std::uint32_t error) {
    file.reset();
    ::unlink(unit_path.c_str());
    return error;
  };

  uid_t uid = 0;
  gid_t gid = 0;
  if (!find_account(account, uid, gid)) {
    const int created = run_program(
        useradd,
        {"--system", "--user-group", "--no-create-home", "--home-dir", home_dir, "--shell",
         "/usr/sbin/nologin", "--groups", "audio,dialout", "--comment", display_name, account},
        nullptr, true);
    if (created != 0) return fail(static_cast<std::uint32_t>(created));
    if (!find_account(account, uid, gid)) return fail(ENOENT);
  }
  if (std::uint32_t error = hand_over_directory(home_dir + "/settings", uid, gid, false))
    return fail(error);
  if (std::uint32_t error = hand_over_directory(home_dir + "/log", uid, gid, true))
    return fail(error);

  UnitConfig config;
  config.executable = executable;
  config.home_dir = home_dir;
  config.account = account;
  config.web_port = web_port;
  if (::fchmod(file.get(), 0644) != 0 || !write_all(file.get(), unit_file_text(config)))
    return fail(static_cast<std::uint32_t>(errno));
  // A failed close can mean the text never reached the disk.
  if (::close(file.release()) != 0) return fail(static_cast<std::uint32_t>(errno));

  if (int result = run_program(systemctl, {"enable", unit_name}, nullptr))
    return fail(static_cast<std::uint32_t>(result));
  return 0;
}

std::uint32_t Unit::uninstall() const {
  struct stat info;
  if (::lstat(unit_path.c_str(), &info) != 0) return static_cast<std::uint32_t>(errno);
  if (int result = run_program(systemctl, {"disable", unit_name}, nullptr))
    return static_cast<std::uint32_t>(result);
  if (::unlink(unit_path.c_str()) != 0) return static_cast<std::uint32_t>(errno);
  // Let systemd forget the removed file, so the state reads as it would for no service.
  if (int result = run_program(systemctl, {"daemon-reload"}, nullptr))
    return static_cast<std::uint32_t>(result);
  return 0;
}

bool Unit::request(const char* verb) const {
  return run_program(systemctl, {verb, "--no-block", unit_name}, nullptr) == 0;
}

bool Unit::read_state(std::uint32_t& state) const {
  std::string output;
  if (run_program(systemctl, {"show", "--property=LoadState,ActiveState", unit_name}, &output) != 0)
    return false;
  return state_from_show(output, state);
}

}  // namespace platform::systemd
