// The status reports that the station's run sequence makes in service mode, and the stop
// request it waits for: all it needs of the service manager, without the service control of
// app/service.h (which in turn runs the station).
#pragma once

void report_service_start_pending();  // checkpoint 0, wait hint 1000 ms
void report_service_running();        // checkpoint 0, wait hint 0
void report_service_stopped();
// True once the control handler has recorded a stop request (the current state is
// stop-pending).
bool service_stop_pending();
// Waits at most timeout_ms for the stop request, and returns at once when the control
// handler tells of one (tell_service_stop_request). True once there is one.
bool wait_for_service_stop(int timeout_ms);
// From the control handler, after it has recorded the stop request.
void tell_service_stop_request();
