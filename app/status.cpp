#include "app/status.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>

#include "app/station.h"
#include "stream/source_stream.h"

StationStatus read_status(Station& station) {
  StationStatus status;
  status.version = VELVARONIX_VERSION;
  {
    std::lock_guard<std::mutex> lock(station.mutex);
    status.server_address = station.server_address;
    status.server_port = station.server_port;
    status.band = station.band;
    status.frequency = station.frequency;
    status.description = station.current_preset_description();
  }
  const SourceStream& stream = *station.stream;
  status.capturing = stream.state == SourceStream::Capturing;
  const Destination& server = stream.server_destination();
  status.link = destination_state_text(server.state());
  status.next_attempt_in = server.seconds_to_next_attempt();
  status.connected_for = server.seconds_connected();
  status.bytes_sent = stream.endpoint.bytes_sent();
  status.reconnects = server.reconnects();
  status.destinations = stream.destination_figures();
  status.buffers_handled = stream.buffers_handled();
  status.buffers_dropped = stream.buffers_dropped();
  std::uint32_t peak = stream.peak_level();
  status.peak_dbfs = peak == 0 ? -120 : std::max(-120.0, 20 * std::log10(peak / 32768.0));
  auto running = std::chrono::steady_clock::now() - station.started;
  status.uptime = std::chrono::duration_cast<std::chrono::seconds>(running).count();
  return status;
}
