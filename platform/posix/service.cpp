// The service primitives on systemd. The unit is velvaRoNix.service, a Type=notify service:
// the station reports its states with sd_notify, and systemd's stop request (SIGTERM) is
// the stop control.
#include "platform/service.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "platform/posix/service_status.h"
#include "platform/posix/systemd.h"
#include "platform/process.h"
#include "platform/thread.h"

namespace platform {

std::atomic<std::uint32_t> current_service_state{service_state::start_pending};

namespace {

const systemd::Unit velvaronix_unit;

class UnitStatusReader : public ServiceStatusReader {
 public:
  explicit UnitStatusReader(const systemd::Unit& unit) : unit_(unit) {}
  bool read_state(std::uint32_t& state) override { return unit_.read_state(state); }
  void wait_ms(unsigned milliseconds) override { sleep_ms(milliseconds); }

 private:
  const systemd::Unit& unit_;
};

// Only the status report holds this, so the state and its notification go out in the order
// in which they were set. The waiting loop reads the state without it.
std::mutex report_mutex;

bool environment_has(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

// The notification that tells systemd about a state.
const char* notification(std::uint32_t state) {
  switch (state) {
    case service_state::start_pending: return "STATUS=start pending";
    case service_state::running: return "READY=1\nSTATUS=running";
    case service_state::stop_pending: return "STOPPING=1\nSTATUS=stop pending";
    case service_state::stopped: return "STATUS=stopped";
    default: return nullptr;
  }
}

// The routines of the service that the dispatcher runs; set once, before its thread starts.
ServiceRoutines dispatched;

// The service's own thread: runs the service main, then wakes the dispatcher.
unsigned service_thread(void* done_event) {
  set_current_thread_name("service");
  char name[] = "velvaRoNix";
  char* argv[] = {name, nullptr};
  dispatched.main(1, argv, dispatched.context);
  const std::uint64_t one = 1;
  while (::write(*static_cast<int*>(done_event), &one, sizeof one) < 0 && errno == EINTR) {
  }
  return 0;
}

}  // namespace

const char* const service_rights_advice = "run as root";

ServiceFailure create_service(const std::string& binary_path, const std::string& home_dir,
                              int web_port) {
  ServiceFailure failure;
  velvaronix_unit.install(binary_path, home_dir, web_port, &failure);
  return failure;
}

ServiceFailure delete_service() {
  ServiceFailure failure;
  velvaronix_unit.uninstall(&failure);
  return failure;
}

std::unique_ptr<ServiceStatusReader> request_service_start(ServiceFailure& failure) {
  if (!velvaronix_unit.request("start", &failure)) return nullptr;
  return std::make_unique<UnitStatusReader>(velvaronix_unit);
}

std::unique_ptr<ServiceStatusReader> request_service_stop(std::uint32_t& state,
                                                          ServiceFailure& failure) {
  if (!velvaronix_unit.request("stop", &failure)) return nullptr;
  // systemctl's answer carries no state; polling begins from none.
  state = service_state::unknown;
  return std::make_unique<UnitStatusReader>(velvaronix_unit);
}

bool query_service_state(std::uint32_t& state, ServiceFailure* failure) {
  return velvaronix_unit.read_state(state, failure);
}

std::string foreground_command(const std::string& home_dir) {
  return systemd::foreground_command(program_command(), home_dir, velvaronix_unit.account);
}

bool launched_by_service_manager() {
  // systemd sets both for a Type=notify service it starts; no process is asked.
  return environment_has("NOTIFY_SOCKET") && environment_has("INVOCATION_ID");
}

int run_service_dispatcher(const ServiceRoutines& routines) {
  if (!routines.main || !routines.control_handler) return 1;
  dispatched = routines;
  // Blocked before any thread exists, so every thread inherits the mask and the stop
  // signals reach only the signalfd read below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  if (pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr) != 0) return 1;

  const int signals = ::signalfd(-1, &stop_signals, SFD_CLOEXEC);
  int done_event = ::eventfd(0, EFD_CLOEXEC);
  ThreadHandle thread = nullptr;
  if (signals >= 0 && done_event >= 0) thread = create_suspended_thread(service_thread, &done_event);
  if (!thread) {
    if (signals >= 0) ::close(signals);
    if (done_event >= 0) ::close(done_event);
    return 1;
  }
  resume_thread(thread);

  // The main thread plays the control handler until the service main has returned.
  for (;;) {
    pollfd fds[2] = {{signals, POLLIN, 0}, {done_event, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) break;
    if (fds[0].revents) {
      signalfd_siginfo info;
      if (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        dispatched.control_handler(service_control::stop, 0, nullptr, nullptr);
    }
  }
  wait_thread(thread);
  close_thread(thread);
  ::close(signals);
  ::close(done_event);
  return 0;
}

bool register_service_control_handler() {
  // The dispatcher's main thread delivers the stop control; there is nothing to register.
  return true;
}

std::uint32_t service_current_state() { return current_service_state.load(); }

void report_service_status(std::uint32_t state, std::uint32_t, std::uint32_t) {
  std::lock_guard<std::mutex> lock(report_mutex);
  if (!service_report_replaces(current_service_state.load(), state)) return;
  current_service_state.store(state);
  // Without NOTIFY_SOCKET there is nobody to tell; sd_notify then does nothing.
  if (const char* message = notification(state)) sd_notify(0, message);
}

bool service_output_is_discarded() { return false; }

}  // namespace platform
