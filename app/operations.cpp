// The station's operations, called by the control panel and the run sequence.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/monitor.h"
#include "app/settings.h"
#include "app/station.h"
#include "log/event_log.h"
#include "radio/frequency.h"
#include "stream/source_stream.h"
#include "text/clean_text.h"
#include "text/numbers.h"

namespace {

void remove_frequency(std::vector<Preset>& presets, double frequency) {
  std::erase_if(presets, [frequency](const Preset& preset) { return preset.frequency == frequency; });
}

}  // namespace

std::string Station::tune(const Tuning& tuning) {
  if (tuning.band == Band::None) return std::string();
  // A tuning that cannot reach the tuner is not one: the panel keeps showing what the tuner
  // was last told, and the tune file keeps what a start restores.
  if (!radio.is_open()) {
    const std::string refusal =
        control_port_.empty() ? std::string("no tuner port is set")
                             : "the tuner port " + control_port_ + " is not open: " + radio.open_problem();
    eventlog::log_event("not tuned to %s: %s", tuning_text(tuning).c_str(), refusal.c_str());
    return refusal;
  }
  if (tuning.band == Band::AM)
    tune_am(tuning.frequency);
  else
    tune_fm(tuning.frequency);
  write_tuning(home_dir, tuning.band, tuning.frequency);
  return std::string();
}

void Station::tune_am(double kHz) {
  band_ = Band::AM;
  frequency_ = kHz;
  // The readers see the new tuning while its bytes go out.
  publish();
  // The alerts name the new tuning, that of a write failure included.
  monitor->set_tuning(format_text("%u kHz AM", am_command_number(kHz)));
  const bool was_open = radio.is_open();
  const Result sent = radio.tune_am(kHz);
  note_tuner_failure(sent);
  if (was_open && sent) tuned_ = {Band::AM, kHz};
  eventlog::log_event("tuned to %s", tuning_text({Band::AM, kHz}).c_str());
  update_title();
  publish();
}

void Station::tune_fm(double MHz) {
  band_ = Band::FM;
  frequency_ = MHz;
  publish();
  // The alerts name the new tuning, that of a write failure included.
  monitor->set_tuning(format_text("%.2f MHz FM", MHz));
  const bool was_open = radio.is_open();
  const Result sent = radio.tune_fm(MHz);
  note_tuner_failure(sent);
  if (was_open && sent) tuned_ = {Band::FM, MHz};
  eventlog::log_event("tuned to %s", tuning_text({Band::FM, MHz}).c_str());
  update_title();
  publish();
}

void Station::note_tuner_failure(const Result& sent) {
  if (!sent) monitor->note(StationEvent::TunerWriteFailed, control_port_ + ": " + sent.reason());
}

void Station::update_title() { stream->set_title(station_title({band_, frequency_}, current_preset_description())); }

void Station::apply_device(std::int32_t index, const std::string& port_path) {
  // What is left as it was is not touched: a capture that runs goes on, and the tuner stays
  // on its port. A device that is not capturing, or a port that is not open, is tried again.
  const bool device_changed = index != capture_device_;
  const bool restart_capture = device_changed || (index >= -1 && stream->state != SourceStream::Capturing);
  const bool port_changed = port_path != control_port_;
  const bool reopen_port = port_changed || !radio.is_open();

  if (device_changed)
    eventlog::log_event("capture device set to %d (was %d)", index, capture_device_);
  if (port_changed)
    eventlog::log_event("tuner port set to %s (was %s)", port_path.empty() ? "none" : port_path.c_str(),
                        control_port_.empty() ? "none" : control_port_.c_str());

  // Only the capture moves: the destinations stay logged in and get silence for the switch.
  // Below -1 capture is off, as at a start with that device.
  if (restart_capture) {
    stream->switch_device(index);
    stream->start_capture();
  }
  if (reopen_port) {
    note_tuner_failure(radio.mute_and_close());
    open_radio(port_path);
  }
  capture_device_ = index;
  control_port_ = port_path;
  publish();
  write_device_settings(home_dir, capture_device_, control_port_);
}

bool Station::apply_gain(double gain_db) {
  gain_db = std::clamp(std::round(gain_db * 100) / 100, MIN_INPUT_GAIN_DB, MAX_INPUT_GAIN_DB);
  if (gain_db == 0) gain_db = 0;  // no "-0"
  if (gain_db == input_gain_) return false;
  eventlog::log_event("input gain set to %g dB (was %g dB)", gain_db, input_gain_);
  input_gain_ = gain_db;
  stream->set_gain(gain_db);
  publish();
  write_gain(home_dir, gain_db);
  return true;
}

void Station::reset_integrated_loudness() {
  stream->reset_integrated_loudness();
  eventlog::log_event("integrated loudness and loudness range reset from the panel");
}

bool Station::apply_server(const std::string& address, const std::optional<std::string>& password,
                           std::int32_t port, bool restart) {
  // The address stands before a tab in the settings file; the password takes the rest of
  // the line, so a tab in it is kept (and goes to the server as typed).
  const std::string clean_address = clean_text(address, FieldEnd::Tab);
  const std::string clean_password = password ? clean_text(*password, FieldEnd::Line) : server_password_;
  // The same server again moves nothing: its connection and its listeners stay as they are.
  if (restart && clean_address == server_address_ && static_cast<std::uint32_t>(port) == server_port_ &&
      clean_password == server_password_)
    return false;
  // The source connection uses these from the next open on.
  stream->endpoint.configure(clean_address, static_cast<std::uint32_t>(port), clean_password);
  // A change from the panel says from what to what; never the password.
  if (restart)
    eventlog::log_event("server set to %s:%u (was %s:%u)", clean_address.c_str(), static_cast<std::uint32_t>(port),
                        server_address_.c_str(), server_port_);

  server_address_ = clean_address;
  server_port_ = static_cast<std::uint32_t>(port);
  server_password_ = clean_password;
  publish();
  // Only the server's own connection logs in anew; the capture and the further destinations
  // go on untouched. A stream not open yet is opened, which logs in to the server.
  if (restart && stream->is_open()) {
    stream->restart_server_destination();
  } else if (restart) {
    stream->open(capture_device_);
    stream->start_capture();
  }

  write_server_settings(home_dir, server_address_, server_port_, server_password_);
  return true;
}

PresetInsertion Station::insert_preset(const Tuning& preset, const std::string& description) {
  PresetInsertion result;
  result.description = clean_text(description, FieldEnd::Line);
  if (preset.band == Band::None) return result;
  const bool am = preset.band == Band::AM;
  std::vector<Preset>& presets = am ? am_presets_ : fm_presets_;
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
  if (presets_file_size(am ? changed : am_presets_, am ? fm_presets_ : changed, unreadable_presets_) >
      max_presets_file_bytes) {
    result.outcome = PresetInsertion::Outcome::FileFull;
    return result;
  }
  presets = std::move(changed);
  publish();
  save_presets();
  update_title();
  return result;
}

void Station::delete_preset(const Tuning& preset) {
  if (preset.band == Band::AM)
    remove_frequency(am_presets_, preset.frequency);
  else if (preset.band == Band::FM)
    remove_frequency(fm_presets_, preset.frequency);
  publish();
  save_presets();
  update_title();
}

Result Station::add_output(const OutputSettings& output) {
  Result checked = check_output(output);
  if (checked && outputs_.size() >= max_outputs)
    checked = Result::failure("there are " + std::to_string(max_outputs) + " destinations already");
  // An archive that cannot record is refused now, not found out at its first write.
  if (checked) checked = check_output_use(output, home_dir);
  if (!checked) {
    eventlog::log_event("destination not added: %s", checked.reason().c_str());
    return checked;
  }
  outputs_.push_back(output);
  publish();
  stream->set_outputs(outputs_, home_dir);
  write_outputs(home_dir, outputs_);
  eventlog::log_event("destination added: %s (%u further destination%s)", output_summary(output, home_dir).c_str(),
                      static_cast<unsigned>(outputs_.size()), outputs_.size() == 1 ? "" : "s");
  return {};
}

bool Station::remove_output(std::size_t position) {
  if (position >= outputs_.size()) return false;
  const std::string removed = output_summary(outputs_[position], home_dir);
  outputs_.erase(outputs_.begin() + static_cast<std::ptrdiff_t>(position));
  publish();
  stream->set_outputs(outputs_, home_dir);
  write_outputs(home_dir, outputs_);
  eventlog::log_event("destination removed: %s (%u further destination%s)", removed.c_str(),
                      static_cast<unsigned>(outputs_.size()), outputs_.size() == 1 ? "" : "s");
  return true;
}

void Station::save_presets() {
  place_unreadable_lines(am_presets_.size() + fm_presets_.size(), unreadable_presets_);
  write_presets(home_dir, am_presets_, fm_presets_, unreadable_presets_);
}

void Station::list_serial_ports() {
  serial_ports_ = enumerate_serial_ports();
  publish();
}

void Station::set_panel_notice(PanelNotice notice) { panel_notice_ = std::move(notice); }

void Station::keep_panel_notice(const std::string& browser) {
  panel_notices_.put(browser, std::exchange(panel_notice_, PanelNotice{}));
}

std::optional<PanelNotice> Station::take_panel_notice(const std::string& browser) {
  return panel_notices_.take(browser);
}

std::string Station::current_preset_description() const {
  const std::vector<Preset>* presets =
      band_ == Band::AM ? &am_presets_ : band_ == Band::FM ? &fm_presets_ : nullptr;
  if (!presets) return std::string();
  for (const Preset& preset : *presets) {
    if (preset.frequency == frequency_) return preset.description;
  }
  return std::string();
}

