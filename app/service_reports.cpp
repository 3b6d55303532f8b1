/*
 * Passes the station's run-sequence reports to the platform's service status, the same shared
 * state that a recorded stop request is read back from.
 */
#include "app/service_reports.h"

#include "platform/service.h"

void report_service_start_pending() {
  platform::report_service_status(platform::service_state::start_pending, 0, 1000);
}

void report_service_running() { platform::report_service_status(platform::service_state::running, 0, 0); }

void report_service_stopped() { platform::report_service_status(platform::service_state::stopped, 0, 0); }

bool service_stop_pending() {
  return platform::service_current_state() == platform::service_state::stop_pending;
}
