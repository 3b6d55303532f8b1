/*
 * Gathers the station's figures for display without holding up the threads that change them.
 * Tuning and server settings come from one published snapshot, so they belong together. The link,
 * capture and level figures are then read from the live stream one after another, so two of them
 * may stem from slightly different moments. The on-air answer is worked out from the same stream,
 * by a function that callers can also use alone.
 */
#include "app/status.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "app/station.h"
#include "platform/clock.h"
#include "stream/source_stream.h"

double peak_dbfs(std::uint32_t peak) {
  // Full scale 32768 gives 0 dB, 16384 about -6.02 and 1 about -90.3. Zero is answered first
  // because its logarithm is minus infinity.
  return peak == 0 ? -120 : std::max(-120.0, 20 * std::log10(peak / 32768.0));
}

StationStatus read_status(const Station& station) {
  StationStatus status;
  status.version = VELVARONIX_VERSION;
  // Holding this pointer keeps the snapshot alive if the station publishes a newer one during the
  // copying; fetching it again per field could pair one tuning's frequency with another's
  // description.
  const std::shared_ptr<const StationSnapshot> snapshot = station.snapshot();
  status.server_address = snapshot->server_address;
  status.server_port = snapshot->server_port;
  status.band = snapshot->band;
  status.frequency = snapshot->frequency;
  status.description = snapshot->description;
  status.tuned = snapshot->tuned;
  status.tuner_port = snapshot->tuner_port;
  status.tuner_state = tuner_state_text(snapshot->tuner_state);
  status.tuner_problem = snapshot->tuner_problem;
  const SourceStream& stream = *station.stream;
  // Capturing means buffers flow: a stalled or failed device is not capturing.
  status.capturing = stream.capture_state() == CaptureState::Flowing;
  const Destination& server = stream.server_destination();
  status.link = destination_state_text(server.state());
  status.next_attempt_in = server.seconds_to_next_attempt();
  status.connected_for = server.seconds_connected();
  status.bytes_sent = stream.endpoint.bytes_sent();
  status.reconnects = server.reconnects();
  status.destinations = stream.destination_figures();
  status.buffers_handled = stream.buffers_handled();
  status.buffers_unsent = stream.buffers_unsent();
  status.capture_state = capture_state_text(stream.capture_state());
  status.capture_problem = stream.capture_problem();
  status.capture_stalls = stream.capture_stalls();
  status.capture_failures = stream.capture_failures();
  status.capture_buffers_lost = stream.capture_buffers_lost();
  status.peak_dbfs = peak_dbfs(stream.peak_level());
  status.peak_left_dbfs = peak_dbfs(stream.peak_left());
  status.peak_right_dbfs = peak_dbfs(stream.peak_right());
  status.loudness = stream.loudness();
  status.loudness_buffers_dropped = stream.loudness_buffers_dropped();
  status.input_gain = stream.gain();
  status.on_air = station_on_air(station);
  status.monitor = station.monitor->figures();
  // Integer division drops the part second: 1999 ms gives 1.
  status.uptime = (platform::steady_ms() - station.started_ms) / 1000;
  return status;
}

bool station_on_air(const Station& station) {
  const SourceStream& stream = *station.stream;
  // The rule of each destination's figures, so the badge never contradicts a destination.
  if (stream.endpoint.has_server()) return on_air(stream.capture_state(), stream.server_destination());
  // Without a server of its own the first further destination counts.
  const std::vector<DestinationFigures> destinations = stream.destination_figures();
  // The empty check must come first, as front() on an empty vector is undefined; with no
  // destinations the station is off air.
  return !destinations.empty() && destinations.front().on_air;
}
