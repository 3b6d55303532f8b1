#include "platform/process.h"

#include <limits.h>
#include <netdb.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace platform {

const char* const path_separators = "/\\";

std::string executable_path() {
  char buffer[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
  if (length <= 0) return std::string();
  return std::string(buffer, static_cast<size_t>(length));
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
    std::thread([lookup, host] {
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

volatile sig_atomic_t stop_signal_seen = 0;

void record_stop_signal(int) { stop_signal_seen = 1; }

}  // namespace

void watch_for_stop_request() {
  struct sigaction handler = {};
  handler.sa_handler = record_stop_signal;
  sigemptyset(&handler.sa_mask);
  // Calls that the signal interrupts go on; the waiting loop reads the flag.
  handler.sa_flags = SA_RESTART;
  sigaction(SIGINT, &handler, nullptr);
  sigaction(SIGTERM, &handler, nullptr);
}

bool stop_requested() { return stop_signal_seen != 0; }

// Nothing waits for the shut-down on Linux: the signal handler has returned long before.
void stop_request_handled() {}

}  // namespace platform
