// "/velvaronix/metrics": the station's figures for Prometheus, in its text exposition format
// (version 0.0.4). It is under the control path, so the access guard checks it as it checks
// every panel page: with a panel password set, a scraper sends it as Basic credentials.
//
// The series (counters end in _total, units are base units in the names):
//   velvaronix_build_info{version}, velvaronix_up
//   per destination, labels destination (its place, never a password) and kind:
//     velvaronix_destination_up (on air), _connected, _connected_seconds, _sent_bytes_total,
//     _reconnects_total, _dropped_frames_total, _listeners (only when the server tells)
//   velvaronix_capture_buffers_total, _buffers_unsent_total, _buffers_lost_total, _flowing,
//     _stalled, _failed, _stalls_total, _failures_total
//   velvaronix_input_peak_dbfs{channel="left"|"right"}: only while the capture flows
//   velvaronix_dead_air, _dead_air_events_total, and while detection is on
//     velvaronix_dead_air_threshold_dbfs and velvaronix_dead_air_delay_seconds
//   velvaronix_tuned_frequency_hertz{band="AM"|"FM"}: what the tuner was last sent
//     successfully (a write that failed does not move it); absent until then
//   velvaronix_tuner_open{port}: 1 while the control port is open, 0 while it does not open;
//     absent while no port is set
//   velvaronix_alerts_sent_total, _failed_total, _dropped_total
//   process_start_time_seconds, process_cpu_seconds_total, process_resident_memory_bytes,
//   process_virtual_memory_bytes, process_open_fds, process_max_fds: those the system tells
// A series that has no value now is left out, never given a made-up one.
#pragma once

#include <string>
#include <string_view>

#include "app/status.h"
#include "panel/page_handler.h"
#include "platform/process_usage.h"

namespace panel {

inline constexpr std::string_view METRICS_PATH = "/velvaronix/metrics";

// The HTTP_Handler callback, registered after the access guard; context is the Station.
// Answers exactly METRICS_PATH (200, "text/plain; version=0.0.4; charset=utf-8") and
// declines every other target. Reads the figures as the status page does (read_status),
// without the station's mutex.
PageHandler metrics_callback;

// The page's text for these figures.
std::string metrics_text(const StationStatus& status, const platform::ProcessUsage& usage);

// A label value as the format writes it between its quotes: backslash, double quote and
// line feed escaped, and valid UTF-8 (each byte that begins no UTF-8 sequence as U+FFFD).
std::string metrics_label_value(std::string_view value);

}  // namespace panel
