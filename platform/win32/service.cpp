// The service primitives on the Windows service control manager.
#include "platform/service.h"

#include <windows.h>

#include <atomic>
#include <mutex>

#include "platform/win32/service_status.h"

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

// Connects and opens the service with the given rights; null when either fails.
std::unique_ptr<OpenedService> open_service(DWORD access) {
  SC_HANDLE manager = connect_to_manager();
  if (!manager) return nullptr;
  SC_HANDLE service = OpenServiceA(manager, service_name, access);
  if (!service) {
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

// The local system account reaches the whole home and every port: neither needs a word here.
std::uint32_t create_service(const std::string& binary_path, const std::string&, int) {
  ScHandle manager(connect_to_manager());
  if (!manager) return GetLastError();
  const std::string quoted = "\"" + binary_path + "\"";
  ScHandle service(CreateServiceA(manager.get(), service_name, display_name, SERVICE_ALL_ACCESS,
                                  SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                  SERVICE_ERROR_NORMAL, quoted.c_str(), nullptr, nullptr, nullptr,
                                  nullptr, nullptr));
  if (!service) return GetLastError();
  return 0;
}

std::uint32_t delete_service() {
  ScHandle manager(connect_to_manager());
  if (!manager) return GetLastError();
  ScHandle service(OpenServiceA(manager.get(), service_name, DELETE));
  if (!service) return GetLastError();
  if (!DeleteService(service.get())) return GetLastError();
  return 0;
}

std::unique_ptr<ServiceStatusReader> request_service_start() {
  std::unique_ptr<OpenedService> service = open_service(SERVICE_START | SERVICE_QUERY_STATUS);
  if (!service) return nullptr;
  if (!StartServiceA(service->handle(), 0, nullptr)) return nullptr;
  return service;
}

std::unique_ptr<ServiceStatusReader> request_service_stop(std::uint32_t& state) {
  std::unique_ptr<OpenedService> service = open_service(SERVICE_STOP | SERVICE_QUERY_STATUS);
  if (!service) return nullptr;
  SERVICE_STATUS status{};
  if (!ControlService(service->handle(), SERVICE_CONTROL_STOP, &status)) return nullptr;
  state = status.dwCurrentState;
  return service;
}

bool query_service_state(std::uint32_t& state) {
  std::unique_ptr<OpenedService> service = open_service(SERVICE_QUERY_STATUS);
  return service && service->read_state(state);
}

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
