// The service primitives on the Windows service control manager.
#include "platform/service.h"

#include <windows.h>

#include <atomic>
#include <mutex>

#include "platform/process.h"
#include "platform/win32/service_status.h"
#include "platform/win32/system_error.h"

namespace platform {

namespace {

char service_name[] = "velvaRoNix";
const char* const display_name = "velvaRoNix streaming data source service";

// Owns one service manager handle and closes it in one place.
class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE handle = nullptr) : handle_(handle) {}
  ~ScHandle() {
    if (handle_) CloseServiceHandle(handle_);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  SC_HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  SC_HANDLE handle_;
};

// The failure of the call that set the last error.
ServiceFailure last_failure() {
  const DWORD error = GetLastError();
  ServiceFailure failure;
  failure.code = error;
  failure.reason = system_error_text(error);
  failure.needs_rights = error == ERROR_ACCESS_DENIED;
  return failure;
}

// Every routine connects to the local machine's active database with full access.
SC_HANDLE connect_to_manager() { return OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS); }

class OpenedService : public ServiceStatusReader {
 public:
  OpenedService(SC_HANDLE manager, SC_HANDLE service) : manager_(manager), service_(service) {}
  // Releases the service before the connection it came from.
  ~OpenedService() override = default;

  SC_HANDLE handle() const { return service_.get(); }

  bool read_state(std::uint32_t& state) override {
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(service_.get(), &status)) return false;
    state = status.dwCurrentState;
    return true;
  }
  void wait_ms(unsigned milliseconds) override { Sleep(milliseconds); }

 private:
  ScHandle manager_;
  ScHandle service_;
};

// Connects and opens the service with the given rights; null when either fails, with the
// failure in *failure when given.
std::unique_ptr<OpenedService> open_service(DWORD access, ServiceFailure* failure = nullptr) {
  SC_HANDLE manager = connect_to_manager();
  if (!manager) {
    if (failure) *failure = last_failure();
    return nullptr;
  }
  SC_HANDLE service = OpenServiceA(manager, service_name, access);
  if (!service) {
    if (failure) *failure = last_failure();
    CloseServiceHandle(manager);
    return nullptr;
  }
  return std::make_unique<OpenedService>(manager, service);
}

// Only the status report holds this; it keeps the whole record consistent while it is set
// and sent. The waiting loop reads the current state without it.
std::mutex report_mutex;

std::atomic_ref<DWORD> current_state() { return std::atomic_ref<DWORD>(service_status.dwCurrentState); }

// The routines of the service that the dispatcher runs; set once, before it starts.
ServiceRoutines dispatched;

DWORD WINAPI control_handler(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context) {
  return dispatched.control_handler(control, event_type, event_data, context);
}

VOID WINAPI dispatched_service_main(DWORD argc, LPSTR* argv) {
  dispatched.main(static_cast<int>(argc), argv, dispatched.context);
}

}  // namespace

SERVICE_STATUS service_status = {
    SERVICE_WIN32_OWN_PROCESS,                                          // service type
    SERVICE_START_PENDING,                                              // current state
    SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_POWEREVENT,  // 0x45
    0, 0, 0, 0};
SERVICE_STATUS_HANDLE service_status_handle = nullptr;

const char* const service_rights_advice = "run as administrator";

// The local system account reaches the whole home and every port: neither needs a word here.
// The connection with full access is the rights check: it fails before anything is made.
ServiceFailure create_service(const std::string& binary_path, const std::string&, int) {
  ScHandle manager(connect_to_manager());
  if (!manager) return last_failure();
  const std::string quoted = "\"" + binary_path + "\"";
  ScHandle service(CreateServiceA(manager.get(), service_name, display_name, SERVICE_ALL_ACCESS,
                                  SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                  SERVICE_ERROR_NORMAL, quoted.c_str(), nullptr, nullptr, nullptr,
                                  nullptr, nullptr));
  if (!service) return last_failure();
  return {};
}

// Opening with DELETE is the rights check: a caller without it changes nothing.
ServiceFailure delete_service() {
  ScHandle manager(connect_to_manager());
  if (!manager) return last_failure();
  ScHandle service(OpenServiceA(manager.get(), service_name, DELETE));
  if (!service) return last_failure();
  if (!DeleteService(service.get())) return last_failure();
  return {};
}

std::unique_ptr<ServiceStatusReader> request_service_start(ServiceFailure& failure) {
  std::unique_ptr<OpenedService> service = open_service(SERVICE_START | SERVICE_QUERY_STATUS, &failure);
  if (!service) return nullptr;
  if (!StartServiceA(service->handle(), 0, nullptr)) {
    failure = last_failure();
    return nullptr;
  }
  return service;
}

std::unique_ptr<ServiceStatusReader> request_service_stop(std::uint32_t& state,
                                                          ServiceFailure& failure) {
  std::unique_ptr<OpenedService> service = open_service(SERVICE_STOP | SERVICE_QUERY_STATUS, &failure);
  if (!service) return nullptr;
  SERVICE_STATUS status{};
  if (!ControlService(service->handle(), SERVICE_CONTROL_STOP, &status)) {
    failure = last_failure();
    return nullptr;
  }
  state = status.dwCurrentState;
  return service;
}

bool query_service_state(std::uint32_t& state, ServiceFailure* failure) {
  std::unique_ptr<OpenedService> service = open_service(SERVICE_QUERY_STATUS, failure);
  if (!service) {
    if (failure) failure->not_installed = failure->code == ERROR_SERVICE_DOES_NOT_EXIST;
    return false;
  }
  if (service->read_state(state)) return true;
  if (failure) *failure = last_failure();
  return false;
}

// The local system account that the service runs as is no account to start a console as:
// the foreground run is the program's own.
std::string foreground_command(const std::string&) { return program_command() + " run"; }

bool launched_by_service_manager() {
  std::uint32_t state = service_state::unknown;
  return query_service_state(state) && state == service_state::start_pending;
}

int run_service_dispatcher(const ServiceRoutines& routines) {
  if (!routines.main || !routines.control_handler) return 1;
  dispatched = routines;
  SERVICE_TABLE_ENTRYA table[] = {{service_name, dispatched_service_main}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherA(table) ? 0 : 1;
}

bool register_service_control_handler() {
  service_status_handle = RegisterServiceCtrlHandlerExA(service_name, control_handler, nullptr);
  return service_status_handle != nullptr;
}

std::uint32_t service_current_state() { return current_state().load(); }

void report_service_status(std::uint32_t state, std::uint32_t checkpoint, std::uint32_t wait_hint) {
  std::lock_guard<std::mutex> lock(report_mutex);
  if (!service_report_replaces(current_state().load(), state)) return;
  service_status.dwWin32ExitCode = 0;
  service_status.dwServiceSpecificExitCode = 0;
  service_status.dwCheckPoint = checkpoint;
  service_status.dwWaitHint = wait_hint;
  current_state().store(state);
  // Without a registered handler there is nobody to report to.
  if (service_status_handle) SetServiceStatus(service_status_handle, &service_status);
}

bool service_output_is_discarded() { return true; }

}  // namespace platform
