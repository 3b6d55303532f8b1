// The station's operations, called by the control panel and the run sequence.
#include <string>
#include <utility>
#include <vector>

#include "app/settings.h"
#include "app/station.h"
#include "log/event_log.h"
#include "stream/source_stream.h"
#include "text/clean_text.h"

namespace {

void remove_frequency(std::vector<Preset>& presets, double frequency) {
  std::erase_if(presets, [frequency](const Preset& preset) { return preset.frequency == frequency; });
}

}  // namespace

void Station::tune(const Tuning& tuning) {
  if (tuning.band == Band::AM)
    tune_am(tuning.frequency);
  else if (tuning.band == Band::FM)
    tune_fm(tuning.frequency);
  else
    return;
  write_tuning(home_dir, tuning.band, tuning.frequency);
}

void Station::tune_am(double kHz) {
  band = Band::AM;
  frequency = kHz;
  radio.tune_am(kHz);
  eventlog::log_event("tuned to %s", tuning_text({Band::AM, kHz}).c_str());
  update_title();
}

void Station::tune_fm(double MHz) {
  band = Band::FM;
  frequency = MHz;
  radio.tune_fm(MHz);
  eventlog::log_event("tuned to %s", tuning_text({Band::FM, MHz}).c_str());
  update_title();
}

void Station::update_title() { stream->set_title(station_title({band, frequency}, current_preset_description())); }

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

  eventlog::log_event("capture device and tuner port set to %d, %s (were %d, %s)", index,
                      port_path.empty() ? "none" : port_path.c_str(), capture_device,
                      control_port.empty() ? "none" : control_port.c_str());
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
  // A change from the panel says from what to what; never the password.
  if (restart)
    eventlog::log_event("server set to %s:%u (was %s:%u)", clean_address.c_str(), static_cast<std::uint32_t>(port),
                        server_address.c_str(), server_port);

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

PresetInsertion Station::insert_preset(const Tuning& preset, const std::string& description) {
  PresetInsertion result;
  result.description = clean_text(description, FieldEnd::Line);
  if (preset.band == Band::None) return result;
  const bool am = preset.band == Band::AM;
  std::vector<Preset>& presets = am ? am_presets : fm_presets;
  std::vector<Preset> changed = presets;
  remove_frequency(changed, preset.frequency);
  changed.push_back({preset.frequency, result.description});
  sort_presets(changed);
  // The bounds are checked on the lists as they would be, so that replacing a preset of a
  // full band is still made.
  if (changed.size() > max_band_presets) {
    result.outcome = PresetInsertion::Outcome::BandFull;
    return result;
  }
  if (presets_file_size(am ? changed : am_presets, am ? fm_presets : changed) > max_presets_file_bytes) {
    result.outcome = PresetInsertion::Outcome::FileFull;
    return result;
  }
  presets = std::move(changed);
  save_presets();
  update_title();
  return result;
}

void Station::delete_preset(const Tuning& preset) {
  if (preset.band == Band::AM)
    remove_frequency(am_presets, preset.frequency);
  else if (preset.band == Band::FM)
    remove_frequency(fm_presets, preset.frequency);
  save_presets();
  update_title();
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

