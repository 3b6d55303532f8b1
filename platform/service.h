// The system's service manager as service control sees it: the Windows service control
// manager, or systemd on Linux. The command-level routines (app/service.h) are written once
// against these primitives; each OS implements them in platform/<os>/service.cpp.
//
// States and controls are numbered as the Windows service manager numbers them; the Linux
// half maps systemd's unit states and its stop signal onto the same numbers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace platform {

// Service states. unknown stands for a state that could not be read or has no number here.
namespace service_state {
constexpr std::uint32_t unknown = 0;
constexpr std::uint32_t stopped = 1;
constexpr std::uint32_t start_pending = 2;
constexpr std::uint32_t stop_pending = 3;
constexpr std::uint32_t running = 4;
constexpr std::uint32_t continue_pending = 5;
constexpr std::uint32_t pause_pending = 6;
constexpr std::uint32_t paused = 7;
// systemd's failed state (a unit that ended in an error or gave up restarting). The Windows
// service manager has no such state and never gives this number.
constexpr std::uint32_t failed = 0x100;
}  // namespace service_state

// Controls that reach the control handler.
namespace service_control {
constexpr std::uint32_t stop = 1;
constexpr std::uint32_t interrogate = 4;
constexpr std::uint32_t shutdown = 5;
constexpr std::uint32_t power_event = 0x0D;
}  // namespace service_control

// The result a control handler gives for every control (NO_ERROR).
constexpr std::uint32_t service_control_result = 0;

// Whether a state report may replace the state that the status record holds. A stop request
// recorded by the control handler (stop-pending) is not undone by a later start-pending or
// running report of the run sequence, so a stop that arrives while the station is still
// starting is not lost; and nothing follows the final stopped report.
inline bool service_report_replaces(std::uint32_t current, std::uint32_t reported) {
  if (current == service_state::stopped) return false;
  if (current == service_state::stop_pending)
    return reported != service_state::start_pending && reported != service_state::running;
  return true;
}

// Why a service command failed, in the terms the operator acts on.
struct ServiceFailure {
  std::uint32_t code = 0;     // the failing call's error code (or exit status); 0: it worked
  std::string reason;         // the system's words for it (FormatMessage, strerror, systemctl)
  bool needs_rights = false;  // the failure comes from missing rights (service_rights_advice)
  // There is no service manager to ask (Linux: systemd is not running, as in a container or
  // a chroot), so there is no service to start, stop or read; the station can still run in
  // the foreground (foreground_command).
  bool no_service_manager = false;
  // The service manager answered, and it has no velvaRoNix service.
  bool not_installed = false;
};

// What an operator who lacks the rights for a service command does: "run as administrator"
// on Windows, "run as root" on Linux.
extern const char* const service_rights_advice;

// One service opened for a start or a stop, as the polling after the request needs it.
// Closes whatever it opened when destroyed.
class ServiceStatusReader {
 public:
  virtual ~ServiceStatusReader() = default;
  // Reads the service's current state again. False when it cannot be read.
  virtual bool read_state(std::uint32_t& state) = 0;
  // Waits between two reads.
  virtual void wait_ms(unsigned milliseconds) = 0;
};

// Creates the velvaRoNix service with the binary path (quoted, no arguments), automatic
// start. On Windows it runs as the local system account. On Linux it runs as a system
// account of its own, which may write only the station home's settings/ and log/, and may
// bind the panel's web_port only when that is below 1024 (platform/posix/systemd.h).
// A caller without the rights to install fails before anything is changed. The result's
// code is 0, or the error code of the failing call with its reason.
ServiceFailure create_service(const std::string& binary_path, const std::string& home_dir,
                              int web_port);
// Removes the velvaRoNix service. A missing service, or a caller without the rights to
// remove it, fails before anything is changed. The code is 0, or as for create_service.
ServiceFailure delete_service();
// Opens the service and asks for it to start (stop). Null when connecting, opening or the
// request fails; failure then says why. For the stop, state receives the state reported
// with the answer (0 where the system gives none).
std::unique_ptr<ServiceStatusReader> request_service_start(ServiceFailure& failure);
std::unique_ptr<ServiceStatusReader> request_service_stop(std::uint32_t& state,
                                                          ServiceFailure& failure);
// Reads the service's current state. False when connecting, opening or the query fails;
// failure, when given, then says why.
bool query_service_state(std::uint32_t& state, ServiceFailure* failure = nullptr);
// The command an operator types to run the station of home_dir in the foreground, as the
// service would run it: Linux "runuser -u velvaronix -- PROGRAM run" when the service's
// account owns the home's settings/ (run as anyone else, the station could not read them,
// and a settings file it wrote would be no longer the account's), else "PROGRAM run";
// Windows "PROGRAM run". PROGRAM is program_command() (platform/process.h).
std::string foreground_command(const std::string& home_dir);
// True when the service manager launched this process as the velvaRoNix service.
bool launched_by_service_manager();
// True when a service's standard error goes nowhere (the Windows service manager), so that
// its log has to go to a file; false under systemd, which keeps it in the journal.
bool service_output_is_discarded();

// The routines that the service manager calls, as the system's own dispatch table names
// them: the service's main routine, on a thread of its own, and the control handler. The
// main routine is handed context, which outlives the dispatcher.
struct ServiceRoutines {
  void (*main)(int argc, char** argv, const void* context) = nullptr;
  const void* context = nullptr;
  std::uint32_t (*control_handler)(std::uint32_t control, std::uint32_t event_type, void* event_data,
                                   void* context) = nullptr;
};

// Hands the process to the service dispatcher, which runs routines.main on a thread of its
// own and delivers the controls to routines.control_handler. Returns when the service has
// stopped: 0, or 1 when the dispatcher could not be started.
int run_service_dispatcher(const ServiceRoutines& routines);
// Registers the dispatcher's control handler with the service manager. False when that
// fails; the service main then ends without reporting anything.
bool register_service_control_handler();

// The process's service status record. Its current state is shared between the control
// handler and the run sequence's waiting loop, and is read and written atomically.
std::uint32_t service_current_state();
// Sets the record's current state, checkpoint and wait hint (the exit codes are 0) and
// passes it to the service manager; the result is not checked. Ignored where
// service_report_replaces says no. Any thread may report.
void report_service_status(std::uint32_t state, std::uint32_t checkpoint, std::uint32_t wait_hint);

}  // namespace platform
