// The station's operations, called by the control panel and the run sequence.
#include "app/settings.h"
#include "app/station.h"
#include "log/event_log.h"
#include "text/clean_text.h"

void Station::tune_am(double kHz) {
  band = Band::AM;
  frequency = kHz;
  radio.tune_am(kHz);
}

void Station::tune_fm(double MHz) {
  band = Band::FM;
  frequency = MHz;
  radio.tune_fm(MHz);
}

void Station::apply_device(std::int32_t index, const std::string& port_path) {
  // Closing stops capture first. A negative index leaves the stream closed: nothing is
  // captured until the next device or server change.
  stream->close();
  if (index >= 0) {
    stream->open(index);
    stream->start_capture();
  } else {
    eventlog::log_event("capture off");
  }

  radio.mute_and_close();
  open_radio(port_path);
  capture_device = index;
  control_port = port_path;
  write_device_settings(home_dir, capture_device, control_port);
}

void Station::apply_server(const std::string& address, const std::string& password,
                           std::int32_t port, bool restart) {
  // The address stands before a tab in the settings file; the password takes the rest of
  // the line, so a tab in it is kept (and goes to the server as typed).
  const std::string clean_address = clean_text(address, FieldEnd::Tab);
  const std::string clean_password = clean_text(password, FieldEnd::Line);
  // The source connection uses these from the next open on.
  stream->endpoint.configure(clean_address, static_cast<std::uint32_t>(port), clean_password);

  server_address = clean_address;
  server_port = static_cast<std::uint32_t>(port);
  server_password = clean_password;
  // The open closes the stream first, which ends the old source connection, and then logs
  // in to the server anew.
  if (restart) {
    stream->open(capture_device);
    stream->start_capture();
  }

  write_server_settings(home_dir, server_address, server_port, server_password);
}

void Station::save_presets() { write_presets(home_dir, am_presets, fm_presets); }

std::string Station::current_preset_description() const {
  const std::vector<Preset>* presets =
      band == Band::AM ? &am_presets : band == Band::FM ? &fm_presets : nullptr;
  if (!presets) return std::string();
  for (const Preset& preset : *presets) {
    if (preset.frequency == frequency) return preset.description;
  }
  return std::string();
}

std::string Station::number_text(std::uint32_t n) { return std::to_string(n); }
