// Everything that talks to the system's service manager: the Windows service control
// manager, or systemd on Linux. One implementation per OS lives in platform/.
//
// The service is named "velvaRoNix" with the display name
// "velvaRoNix streaming data source service".
#pragma once

#include <string>

// Installs the service with the given executable path (quoted, no arguments), automatic
// start. On failure prints "error 0x%08x in install_service()\n" on standard error.
void install_service(const std::string& binary_path);
// Removes the service. On failure prints a line with the failing call's error code.
void uninstall_service();
// Asks for a start and polls (at most ten times, 100 ms apart) until it runs.
bool start_service();
// Asks for a stop and polls (at most ten times, 100 ms apart) until it has stopped.
bool stop_service();
// Prints "velvaronix service: %s\n" with the state word ("unknown" when unreadable).
void print_service_state();
// True when this process was launched by the service manager as the service.
bool started_by_service_manager();
// Hands the process to the service dispatcher, which runs service_main. Returns the exit
// code: 0 when the dispatcher ran and returned, 1 when it could not be started.
int run_service_dispatcher();
// The service's main routine: runs one station in service mode. Arguments are ignored.
void service_main(int argc, char** argv);

// Status reports made by the station's run sequence in service mode.
void report_service_start_pending();  // checkpoint 0, wait hint 1000 ms
void report_service_running();        // checkpoint 0, wait hint 0
void report_service_stopped();
// True once the control handler has recorded a stop request (the current state is
// stop-pending). Read by the waiting loop once a second.
bool service_stop_pending();
