#include "platform/process.h"

#include <windows.h>

#include <atomic>

namespace platform {

const char* const path_separators = "\\";

void configure_allocator() {}

std::string executable_path() {
  char buffer[260];
  DWORD length = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
  return std::string(buffer, length);
}

std::string program_command() {
  const std::string path = executable_path();
  // A path cannot hold a double quote; these are the characters that make cmd.exe split a
  // word or read it as an operator.
  if (path.find_first_of(" &()[]{}^=;!'+,`~%") == std::string::npos) return path;
  return "\"" + path + "\"";
}

std::vector<std::string> own_host_names() {
  std::vector<std::string> names;
  for (COMPUTER_NAME_FORMAT format : {ComputerNameDnsHostname, ComputerNameDnsFullyQualified}) {
    char buffer[256];
    DWORD length = sizeof buffer;
    if (!GetComputerNameExA(format, buffer, &length) || length == 0) continue;
    std::string name(buffer, length);
    for (char& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    bool known = false;
    for (const std::string& other : names) known = known || other == name;
    if (!known) names.push_back(name);
  }
  return names;
}

namespace {

std::atomic<bool> stop_event_seen{false};
// Set with stop_event_seen, for wait_for_stop_request (manual reset: every wait sees it).
HANDLE stop_seen_event = nullptr;

void see_stop_event() {
  stop_event_seen = true;
  if (stop_seen_event) SetEvent(stop_seen_event);
}

// Signalled by stop_request_handled; a closing console's handler waits for it.
HANDLE shut_down_done = nullptr;

BOOL WINAPI console_control_handler(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      // A second one goes on to the default handler, which ends the process at once.
      if (stop_event_seen.exchange(true)) return FALSE;
      see_stop_event();
      return TRUE;
    case CTRL_CLOSE_EVENT:
      // The process ends when this returns: give the shut-down the time the system allows.
      see_stop_event();
      if (shut_down_done) WaitForSingleObject(shut_down_done, 4500);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void watch_for_stop_request() {
  shut_down_done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  stop_seen_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(console_control_handler, TRUE);
}

bool stop_requested() { return stop_event_seen.load(); }

bool wait_for_stop_request(int timeout_ms) {
  if (stop_event_seen.load()) return true;
  if (stop_seen_event) WaitForSingleObject(stop_seen_event, static_cast<DWORD>(timeout_ms > 0 ? timeout_ms : 0));
  return stop_event_seen.load();
}

void stop_request_handled() {
  if (shut_down_done) SetEvent(shut_down_done);
}

}  // namespace platform
