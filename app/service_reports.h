// The status reports that the station's run sequence makes in service mode, and the stop
// request it waits for: all it needs of the service manager, without the service control of
// app/service.h (which in turn runs the station).
#pragma once

void report_service_start_pending();  // checkpoint 0, wait hint 1000 ms
void report_service_running();        // checkpoint 0, wait hint 0
void report_service_stopped();
// True once the control handler has recorded a stop request (the current state is
// stop-pending). Read by the waiting loop once a second.
bool service_stop_pending();
