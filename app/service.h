// Service control: installing, removing, starting, stopping and reporting the velvaRoNix
// service, and the service-mode run. Written once against the service manager primitives of
// platform/service.h (the Windows service control manager, or systemd on Linux).
//
// The service is named "velvaRoNix" with the display name
// "velvaRoNix streaming data source service".
#pragma once

#include <cstdint>
#include <string>

#include "app/service_reports.h"
#include "app/station.h"
#include "platform/service.h"

// Installs the service with the given executable path (quoted, no arguments), automatic
// start, for the station home of that executable and the panel port its settings name
// (create_service). On failure prints "error 0x%08x in install_service()\n" on standard error.
void install_service(const std::string& binary_path);
// Removes the service. On failure prints "error 0x%08x in uninstall_service()\n" on
// standard error with the failing call's error code.
void uninstall_service();
// Asks for a start and polls (at most ten times, 100 ms apart) until it runs. False when the
// request or a poll fails; true once it runs or after the tenth poll. Prints nothing.
bool start_service();
// Asks for a stop and polls (at most ten times, 100 ms apart) until it has stopped.
bool stop_service();
// Prints "velvaronix service: %s\n" with the state word ("unknown" when unreadable).
void print_service_state();
// True when this process was launched by the service manager as the service.
bool started_by_service_manager();
// Hands the process to the service dispatcher, which runs service_main with the station's
// web pages. Returns the exit code: 0 when the dispatcher ran and returned, 1 when it could
// not be started. web_pages is read on the service's thread: it outlives the call.
int run_service_dispatcher(const WebPagesMaker& web_pages);
// The service's main routine: registers the control handler, then runs one station in
// service mode with the web pages that context (a WebPagesMaker) makes. Arguments are
// ignored. Runs on a thread of its own.
void service_main(int argc, char** argv, const void* context);
// The control handler. The stop control, and a system shutdown, record a stop request
// (stop-pending); power events and other controls change nothing. Every control is answered
// with service_control_result (NO_ERROR). Runs on the dispatcher's thread.
std::uint32_t service_control_handler(std::uint32_t control, std::uint32_t event_type,
                                      void* event_data, void* context);

// The station's own reports (report_service_running and the rest): app/service_reports.h.

// The word that print_service_state shows for a state: "stopped", "start pending",
// "stop pending", "running", "continue pending", "pause pending", "paused", and "unknown"
// for anything else.
const char* service_state_word(std::uint32_t state);

// The polling after a start or stop request. Starting from state (as the request left it),
// answers true as soon as the state is target; otherwise waits 100 ms and reads again, at
// most ten times. A failed read gives false; after the tenth read the answer is true
// whether or not the target was reached.
bool poll_service_state(std::uint32_t state, std::uint32_t target,
                        platform::ServiceStatusReader& reader);
