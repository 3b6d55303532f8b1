/*
 * Turns the station's progress into service status reports and lets it wait for a stop request.
 * The status record decides whether a stop is pending; the event only cuts a wait short.
 */
#include "app/service_reports.h"

#include "platform/service.h"
#include "platform/thread.h"

void report_service_start_pending() {
  platform::report_service_status(platform::service_state::start_pending, 0, 1000);
}

void report_service_running() { platform::report_service_status(platform::service_state::running, 0, 0); }

void report_service_stopped() { platform::report_service_status(platform::service_state::stopped, 0, 0); }

bool service_stop_pending() {
  return platform::service_current_state() == platform::service_state::stop_pending;
}

namespace {

// Beside the service status record, which it only announces: set when the record becomes
// stop-pending.
platform::AutoResetEvent& stop_told() {
  static platform::AutoResetEvent event;
  return event;
}

}  // namespace

bool wait_for_service_stop(int timeout_ms) {
  // An earlier request is answered from the record, even if its signal has already been used up.
  if (service_stop_pending()) return true;
  // A negative timeout counts as 0.
  stop_told().wait(static_cast<unsigned>(timeout_ms > 0 ? timeout_ms : 0));
  return service_stop_pending();
}

void tell_service_stop_request() { stop_told().set(); }
