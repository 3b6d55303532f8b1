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

// The service commands. Each returns the process exit code: 0 when it worked, 1 when it did
// not. A failure is reported on standard error: install and uninstall first with their
// error line ("error 0x%08x in install_service()\n", "error 0x%08x in uninstall_service()\n",
// the failing call's code), then every command with a line that gives the reason in words
// and, where missing rights are the cause, what to do ("run as administrator", "run as
// root").
//
// Installs the service with the given executable path (quoted, no arguments), automatic
// start, for the station home of that executable and the panel port its settings name
// (create_service).
int install_service(const std::string& binary_path);
// Removes the service.
int uninstall_service();
// Asks for a start and waits until it runs (poll_service_state). A start that has not
// arrived in time, or ended in systemd's failed state, fails with the state it reached.
int start_service();
// Asks for a stop and waits until it has stopped, as start_service does.
int stop_service();
// Prints "velvaronix service: %s\n" with the state word ("unknown" when unreadable) on
// standard output; after an "unknown", what it means and what to do on standard error
// (unknown_state_explanation).
void print_service_state();
// The line that says why the state is "unknown": read (the manager gave a state that has no
// word), or failure as query_service_state described it (no velvaRoNix service installed;
// no service manager; a failed query with the system's words). program is this program as
// a command, foreground the command that runs its station in the foreground.
std::string unknown_state_explanation(bool read, const platform::ServiceFailure& failure,
                                      const std::string& program, const std::string& foreground);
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
// "stop pending", "running", "continue pending", "pause pending", "paused", "failed"
// (systemd's), and "unknown" for anything else.
const char* service_state_word(std::uint32_t state);

// How the wait after a start or stop request ended.
enum class PollOutcome {
  reached,     // the target state (for a stop, systemd's failed state counts: it has ended)
  timed_out,   // max_reads reads, and the target not reached
  unreadable,  // a read failed
  failed,      // a start that ended in systemd's failed state
};

// The reads of the wait: 300, 100 ms apart, about 30 seconds.
constexpr int service_poll_reads = 300;
// A failed state seen in the first reads after a start request can still be the last
// run's, before systemd has taken up the new job: it ends the wait only from this read on.
constexpr int service_failed_from_read = 5;

// The polling after a start or stop request. Starting from state (as the request left it),
// answers reached as soon as the state is target; otherwise waits 100 ms and reads again, at
// most max_reads times. state holds the last state read.
PollOutcome poll_service_state(std::uint32_t& state, std::uint32_t target,
                               platform::ServiceStatusReader& reader,
                               int max_reads = service_poll_reads);
