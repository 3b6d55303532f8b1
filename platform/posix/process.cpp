#include "platform/process.h"

#include <limits.h>
#include <malloc.h>
#include <netdb.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/thread.h"

namespace platform {

const char* const path_separators = "/\\";

void configure_allocator() { mallopt(M_ARENA_MAX, 1); }

std::string executable_path() {
  char buffer[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
  if (length <= 0) return std::string();
  return std::string(buffer, static_cast<size_t>(length));
}

namespace {

// The file's path with every link resolved; empty when it cannot be resolved.
std::string real_path(const std::string& path) {
  char buffer[PATH_MAX];
  return ::realpath(path.c_str(), buffer) ? std::string(buffer) : std::string();
}

// The path as one shell word that stands for itself: as it is when it holds only characters
// the shell reads as themselves, else in single quotes (a quote in it as '\'').
std::string shell_word(const std::string& path) {
  const char* const plain = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+,:@";
  if (!path.empty() && path.find_first_not_of(plain) == std::string::npos) return path;
  std::string word = "'";
  for (char c : path) {
    if (c == '\'')
      word += "'\\''";
    else
      word += c;
  }
  return word + "'";
}

}  // namespace

std::string program_command() {
  const std::string executable = executable_path();
  // The first "velvaronix" on PATH is what the word runs: it must be this program.
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  std::size_t at = 0;
  while (at <= dirs.size()) {
    std::size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = dirs.substr(at, end - at);
    at = end + 1;
    if (dir.empty() || dir[0] != '/') continue;  // "" and relative entries depend on the directory
    const std::string candidate = dir + "/velvaronix";
    if (::access(candidate.c_str(), X_OK) != 0) continue;
    if (!executable.empty() && real_path(candidate) == real_path(executable)) return "velvaronix";
    break;
  }
  return shell_word(executable);
}

namespace {

std::string lower_case(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The resolver's canonical name for host, or empty: the lookup runs on a thread of its own,
// which is left to finish by itself when it takes longer than timeout; what it finds then
// goes into the shared record that it holds, and nowhere else.
std::string canonical_name(const std::string& host, std::chrono::milliseconds timeout) {
  struct Lookup {
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
    std::string name;
  };
  auto lookup = std::make_shared<Lookup>();
  try {
    // Let go of at once: a name lookup cannot be cut short, and nobody waits past the time.
    std::thread([lookup, host] {
      set_current_thread_name("lookup");
      addrinfo hints{};
      hints.ai_flags = AI_CANONNAME;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* found = nullptr;
      std::string name;
      if (getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0) {
        if (found && found->ai_canonname) name = found->ai_canonname;
        freeaddrinfo(found);
      }
      std::lock_guard<std::mutex> lock(lookup->mutex);
      lookup->name = name;
      lookup->done = true;
      lookup->done_changed.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return std::string();
  }
  std::unique_lock<std::mutex> lock(lookup->mutex);
  if (!lookup->done_changed.wait_for(lock, timeout, [&] { return lookup->done; })) return std::string();
  return lookup->name;
}

}  // namespace

std::vector<std::string> own_host_names() {
  char buffer[HOST_NAME_MAX + 1] = {};
  if (gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == '\0') return {};
  std::vector<std::string> names;
  auto add = [&](const std::string& name) {
    if (name.empty()) return;
    for (const std::string& known : names)
      if (known == name) return;
    names.push_back(name);
  };
  const std::string host = lower_case(buffer);
  add(host);
  add(host.substr(0, host.find('.')));
  const std::string canonical = lower_case(canonical_name(host, std::chrono::milliseconds(1000)));
  add(canonical);
  add(canonical.substr(0, canonical.find('.')));
  return names;
}

namespace {

sigset_t stop_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

}  // namespace

// Blocked before any thread exists, so every thread inherits the mask: the stop signals stay
// pending, where the waiting loop finds them, and never interrupt a thread's call. (Programs
// that run_program starts get an empty mask.)
void watch_for_stop_request() {
  const sigset_t signals = stop_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

namespace {

bool stop_seen = false;

// The request is taken, and this thread lets the next one through at its default action:
// a second Ctrl-C ends a shut-down that hangs at once.
void take_stop_request() {
  stop_seen = true;
  const sigset_t signals = stop_signals();
  const timespec no_wait = {0, 0};
  while (sigtimedwait(&signals, nullptr, &no_wait) > 0) {
  }
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
}

}  // namespace

bool stop_requested() {
  if (stop_seen) return true;
  sigset_t pending;
  sigemptyset(&pending);
  if (sigpending(&pending) != 0) return false;
  if (sigismember(&pending, SIGINT) != 1 && sigismember(&pending, SIGTERM) != 1) return false;
  take_stop_request();
  return true;
}

bool wait_for_stop_request(int timeout_ms) {
  if (stop_requested()) return true;
  const sigset_t signals = stop_signals();
  const int ms = timeout_ms > 0 ? timeout_ms : 0;
  const timespec limit = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  const int taken = sigtimedwait(&signals, nullptr, &limit);
  if (taken == SIGINT || taken == SIGTERM) {
    take_stop_request();
    return true;
  }
  return stop_requested();
}

// Nothing waits for the shut-down on Linux: the signal handler has returned long before.
void stop_request_handled() {}

}  // namespace platform
