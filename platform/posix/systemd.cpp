#include "platform/posix/systemd.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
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

// Reads both pipes (either may be -1) to their ends, so that neither can fill up and hold
// the program while the other is being read.
void read_pipes(int output_fd, std::string* output, int errors_fd, std::string* errors) {
  pollfd fds[2] = {{output_fd, POLLIN, 0}, {errors_fd, POLLIN, 0}};
  std::string* targets[2] = {output, errors};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        fds[i].fd = -1;
      else
        targets[i]->append(buffer, static_cast<std::size_t>(n));
    }
  }
}

// A program's message as one line: its line ends become "; " (a space after a full stop),
// white space at either end goes.
std::string one_line(const std::string& text) {
  std::string line;
  for (char c : text) {
    if (c == '\n') {
      line += !line.empty() && line.back() == '.' ? " " : "; ";
    } else if (c != '\r') {
      line += c;
    }
  }
  while (!line.empty() && (line.back() == ' ' || line.back() == ';')) line.pop_back();
  std::size_t start = line.find_first_not_of(' ');
  return start == std::string::npos ? std::string() : line.substr(start);
}

std::uint32_t fail_with(ServiceFailure* failure, std::uint32_t code, const std::string& reason,
                        bool needs_rights) {
  if (failure) {
    failure->code = code;
    failure->reason = reason;
    failure->needs_rights = needs_rights;
  }
  return code;
}

// A failed step that set errno (or returned it).
std::uint32_t fail_with_errno(ServiceFailure* failure, int error, const std::string& what) {
  std::string reason = std::strerror(error);
  if (!what.empty()) reason = what + ": " + reason;
  return fail_with(failure, static_cast<std::uint32_t>(error), reason, error == EACCES || error == EPERM);
}

}  // namespace

int run_program(const std::string& program, const std::vector<std::string>& args,
                std::string* output, bool show_errors, std::string* errors) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  int pipe_fds[2] = {-1, -1};
  if (output && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return errno;
  Fd read_end(pipe_fds[0]);
  Fd write_end(pipe_fds[1]);
  int error_fds[2] = {-1, -1};
  if (errors && ::pipe2(error_fds, O_CLOEXEC) != 0) return errno;
  Fd error_read_end(error_fds[0]);
  Fd error_write_end(error_fds[1]);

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
  if (errors)
    posix_spawn_file_actions_adddup2(&setup.actions, error_write_end.get(), 2);
  else if (!show_errors)
    posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);

  pid_t child = 0;
  int error = posix_spawnp(&child, program.c_str(), &setup.actions, &setup.attributes,
                           argv.data(), environ);
  if (error != 0) {
    if (errors) *errors = program + " could not be run: " + std::strerror(error);
    return error;
  }
  write_end.reset();
  error_write_end.reset();
  read_pipes(read_end.get(), output, error_read_end.get(), errors);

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
         quoted_path("-" + config.home_dir + "/log") + " " + quoted_path("-" + config.home_dir + "/archive") + "\n"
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
  static const Word words[] = {
      {"activating", service_state::start_pending}, {"active", service_state::running},
      {"deactivating", service_state::stop_pending}, {"inactive", service_state::stopped},
      {"failed", service_state::failed},
  };
  state = 0;
  for (const Word& word : words)
    if (active_state == word.active_state) state = word.state;
  return true;
}

namespace {

// A systemctl call that did not succeed: its own message (or its exit status) is the reason.
// systemd refuses these to a caller who is not root unless a policy allows them.
std::uint32_t systemctl_failed(ServiceFailure* failure, int result, const std::string& call,
                               const std::string& message) {
  std::string reason = one_line(message);
  if (reason.empty()) reason = "exited with status " + std::to_string(result);
  return fail_with(failure, static_cast<std::uint32_t>(result), call + ": " + reason,
                   ::geteuid() != 0);
}

// The directory that holds path ("." when it names none).
std::string directory_of(const std::string& path) {
  const std::size_t at = path.find_last_of('/');
  if (at == std::string::npos) return ".";
  return at == 0 ? "/" : path.substr(0, at);
}

}  // namespace

std::uint32_t Unit::install(const std::string& executable, const std::string& home_dir,
                            int web_port, ServiceFailure* failure) const {
  // The home goes into the unit's path list, which has no way of writing these.
  if (has_control_character(home_dir))
    return fail_with(failure, EINVAL, "the station home " + home_dir +
                     " holds a control character, which a unit file cannot name", false);
  // O_EXCL: an existing unit file is an installed service, and is never overwritten. This is
  // the first change, so a caller who may not make it has changed nothing.
  Fd file(::open(unit_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (file.get() < 0) {
    const int error = errno;
    if (error == EEXIST)
      return fail_with(failure, EEXIST, "the service is already installed (" + unit_path + " exists)",
                       false);
    return fail_with_errno(failure, error, unit_path);
  }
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
    // useradd's own message has gone to standard error already.
    if (created != 0)
      return fail(fail_with(failure, static_cast<std::uint32_t>(created),
                            "useradd could not create the account " + account + " (status " +
                                std::to_string(created) + ")",
                            ::geteuid() != 0));
    if (!find_account(account, uid, gid))
      return fail(fail_with(failure, ENOENT, "useradd did not create the account " + account, false));
  }
  // The archive's default directory is made here as well: the sandbox lets the service
  // write only below the paths it names, so the station could not make it itself.
  for (const char* dir : {"/settings", "/log", "/archive"}) {
    const bool create = std::strcmp(dir, "/settings") != 0;
    if (std::uint32_t error = hand_over_directory(home_dir + dir, uid, gid, create))
      return fail(fail_with_errno(failure, static_cast<int>(error),
                                  "handing " + home_dir + dir + " to " + account));
  }

  UnitConfig config;
  config.executable = executable;
  config.home_dir = home_dir;
  config.account = account;
  config.web_port = web_port;
  if (::fchmod(file.get(), 0644) != 0 || !write_all(file.get(), unit_file_text(config)))
    return fail(fail_with_errno(failure, errno, unit_path));
  // A failed close can mean the text never reached the disk.
  if (::close(file.release()) != 0) return fail(fail_with_errno(failure, errno, unit_path));

  std::string message;
  if (int result = run_program(systemctl, {"enable", unit_name}, nullptr, false, &message))
    return fail(systemctl_failed(failure, result, "systemctl enable", message));
  return 0;
}

std::uint32_t Unit::uninstall(ServiceFailure* failure) const {
  struct stat info;
  if (::lstat(unit_path.c_str(), &info) != 0) {
    const int error = errno;
    if (error == ENOENT)
      return fail_with(failure, ENOENT, "the service is not installed (no " + unit_path + ")", false);
    return fail_with_errno(failure, error, unit_path);
  }
  // The file's removal is the step that needs the rights: checked before the unit is
  // disabled, so a caller without them leaves the service as it was, not half removed.
  const std::string dir = directory_of(unit_path);
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    return fail_with_errno(failure, errno, dir);
  std::string message;
  if (int result = run_program(systemctl, {"disable", unit_name}, nullptr, false, &message))
    return systemctl_failed(failure, result, "systemctl disable", message);
  if (::unlink(unit_path.c_str()) != 0) return fail_with_errno(failure, errno, unit_path);
  // Let systemd forget the removed file, so the state reads as it would for no service.
  message.clear();
  if (int result = run_program(systemctl, {"daemon-reload"}, nullptr, false, &message))
    return systemctl_failed(failure, result, "systemctl daemon-reload", message);
  return 0;
}

bool Unit::systemd_running() const {
  struct stat info;
  return ::lstat(systemd_dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

namespace {

std::uint32_t no_systemd(ServiceFailure* failure, const std::string& systemd_dir) {
  const std::uint32_t code = fail_with(failure, ENOENT,
                                       "systemd is not running here (no " + systemd_dir + ")", false);
  if (failure) failure->no_service_manager = true;
  return code;
}

// The value of one property in the output of "systemctl show" (empty when it is not there).
std::string show_property(const std::string& show_output, const std::string& name) {
  const std::string prefix = name + "=";
  std::size_t at = 0;
  while (at < show_output.size()) {
    std::size_t end = show_output.find('\n', at);
    if (end == std::string::npos) end = show_output.size();
    if (show_output.compare(at, prefix.size(), prefix) == 0)
      return show_output.substr(at + prefix.size(), end - at - prefix.size());
    at = end + 1;
  }
  return std::string();
}

}  // namespace

bool Unit::request(const char* verb, ServiceFailure* failure) const {
  // systemctl would say only that the system "has not been booted with systemd".
  if (!systemd_running()) {
    no_systemd(failure, systemd_dir);
    return false;
  }
  std::string message;
  const int result = run_program(systemctl, {verb, "--no-block", unit_name}, nullptr, false, &message);
  if (result == 0) return true;
  systemctl_failed(failure, result, std::string("systemctl ") + verb, message);
  return false;
}

bool Unit::read_state(std::uint32_t& state, ServiceFailure* failure) const {
  if (!systemd_running()) {
    no_systemd(failure, systemd_dir);
    return false;
  }
  std::string output;
  std::string message;
  if (int result = run_program(systemctl, {"show", "--property=LoadState,ActiveState", unit_name},
                               &output, false, &message)) {
    systemctl_failed(failure, result, "systemctl show", message);
    return false;
  }
  if (state_from_show(output, state)) return true;
  const std::string load_state = show_property(output, "LoadState");
  if (load_state == "not-found") {
    fail_with(failure, ENOENT, std::string("systemd has no unit ") + unit_name, false);
    if (failure) failure->not_installed = true;
  } else {
    fail_with(failure, EINVAL, std::string("systemd could not load ") + unit_name + " (LoadState=" +
                                   (load_state.empty() ? "none" : load_state) + ")", false);
  }
  return false;
}

std::string foreground_command(const std::string& program, const std::string& home_dir,
                               const std::string& account) {
  uid_t uid = 0;
  gid_t gid = 0;
  struct stat settings;
  // stat, not lstat: the package's settings/ is a link into /var/lib.
  if (find_account(account, uid, gid) && ::stat((home_dir + "/settings").c_str(), &settings) == 0 &&
      S_ISDIR(settings.st_mode) && settings.st_uid == uid)
    return "runuser -u " + account + " -- " + program + " run";
  return program + " run";
}

}  // namespace platform::systemd
