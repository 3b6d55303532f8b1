// What the status page shows: the station's figures at one moment, read from the snapshot
// that the station publishes after each change (Station::snapshot) and from the stream's
// atomics, so that building the page never takes the station's mutex (never waits behind an
// operation's serial writes or file replaces) and never waits for the capture callback.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/monitor.h"
#include "app/preset.h"
#include "stream/destination.h"
#include "stream/loudness_meter.h"

class Station;

struct StationStatus {
  std::string version;
  bool capturing = false;          // buffers flow from the capture device (capture_state "flowing")
  std::string capture_state = "off";  // capture_state_text: "off", "failed", "flowing", "stalled"
  std::string capture_problem;     // why, while failed or stalled
  std::uint32_t capture_stalls = 0;
  std::uint32_t capture_failures = 0;
  std::uint64_t capture_buffers_lost = 0;
  bool on_air = false;             // station_on_air
  std::string link;                // "closed", "connecting", "connected", "retrying", "refused"
  std::int64_t next_attempt_in = 0;  // seconds until the next login, while retrying or refused
  std::string server_address;      // never the password
  std::uint32_t server_port = 0;
  std::int64_t connected_for = 0;  // seconds since the current connection's login
  std::uint64_t bytes_sent = 0;    // audio bytes sent, over every connection
  std::uint32_t reconnects = 0;
  std::uint64_t buffers_handled = 0;
  std::uint64_t buffers_unsent = 0;  // handled while the server was not connected
  double peak_dbfs = -120;         // peak input level of the last second; -120 for silence
  double peak_left_dbfs = -120;    // the same per channel
  double peak_right_dbfs = -120;
  // The loudness figures (stream/loudness_meter.h); none while the capture does not flow or
  // has not yet been measured for a whole short-term window.
  std::optional<LoudnessReading> loudness;
  std::uint64_t loudness_buffers_dropped = 0;  // not measured: the meter fell behind
  double input_gain = 0;           // dB, applied before the encoders and the meters
  Band band = Band::None;
  double frequency = 0;
  std::string description;         // of the preset tuned, if any
  Tuning tuned;                    // what the tuner was last sent successfully
  std::string tuner_port;          // the control port as set; empty for none
  std::string tuner_state = "none";  // tuner_state_text: "none", "open", "failed"
  std::string tuner_problem;       // why the port does not open, while failed
  std::int64_t uptime = 0;         // seconds since the station started
  // Every destination of the stream: the server above first (when one is set), then the
  // further ones in their order.
  std::vector<DestinationFigures> destinations;
  MonitorFigures monitor;
  // The last ten minutes, only in the answers that carry them (the status page, its chart and
  // status.json?history=1): status_callback adds them, read_status leaves them out.
  std::optional<HistoryWindow> history;
  std::int64_t unix_time = 0;  // UTC seconds when the history was read: where the chart ends
};

// A peak sample magnitude (0 to 32768) in dBFS, -120 for silence.
double peak_dbfs(std::uint32_t peak);

// Takes none of the station's locks but the snapshot's (held for the copy of one pointer) and
// the stream's small list lock, so it may be called with station.mutex held or not, and
// answers at once while an operation holds it.
StationStatus read_status(const Station& station);

// On air: the first destination is on air by the one rule of on_air (stream/source_stream.h):
// connected, with audio accepted in the last few seconds, and the capture flows. Takes no
// lock of the station's (only the stream's small list lock when no server is set), so it may
// be called with station.mutex held or not.
bool station_on_air(const Station& station);
