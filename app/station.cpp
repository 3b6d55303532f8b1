#include "app/station.h"

#include <algorithm>

#include "app/monitor.h"
#include "app/service_reports.h"
#include "app/settings.h"
#include "log/event_log.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/serial.h"
#include "platform/service.h"
#include "platform/thread.h"
#include "stream/source_stream.h"
#include "webserver/http_server.h"

const char* tuner_state_text(TunerState state) {
  switch (state) {
    case TunerState::None: return "none";
    case TunerState::Open: return "open";
    case TunerState::Failed: return "failed";
  }
  return "none";
}

Station::Station() : Station(platform::system_wave_in()) {}

Station::Station(platform::WaveInDriver& capture_driver)
    : web_server(std::make_unique<httpserver::HTTP_Server>()),
      stream(std::make_unique<SourceStream>(capture_driver)),
      monitor(std::make_unique<Monitor>(*this)),
      wave_in_driver_(capture_driver),
      control_port_(platform::default_control_port) {
  publish();
}

// The radio and the stream were closed by the shut-down steps; here they are only released.
// The web server, the first member, goes last.
Station::~Station() { stop_tuner_retry(); }

TunerState Station::tuner_state() const {
  if (radio.is_open()) return TunerState::Open;
  // A port not tried yet (the panel is served before the radio is opened) or closed at the
  // stop has not failed.
  return control_port_.empty() || radio.open_problem().empty() ? TunerState::None : TunerState::Failed;
}

void Station::publish() {
  auto made = std::make_shared<StationSnapshot>();
  made->band = band_;
  made->frequency = frequency_;
  made->description = current_preset_description();
  made->server_address = server_address_;
  made->server_port = server_port_;
  made->tuner_port = control_port_;
  made->tuner_state = tuner_state();
  if (made->tuner_state == TunerState::Failed) made->tuner_problem = radio.open_problem();
  made->tuned = tuned_;
  made->capture_device = capture_device_;
  made->serial_ports = serial_ports_;
  made->am_presets = am_presets_;
  made->fm_presets = fm_presets_;
  made->unreadable_presets = unreadable_presets_;
  made->outputs = outputs_;
  for (OutputSettings& output : made->outputs) output.password.clear();
  made->settings_kept = settings_kept_;
  made->input_gain = input_gain_;
  made->loudness = loudness_settings_;
  platform::MutexLock lock(snapshot_mutex_);
  snapshot_ = std::move(made);
}

std::shared_ptr<const StationSnapshot> Station::snapshot() const {
  platform::MutexLock lock(snapshot_mutex_);
  return snapshot_;
}

std::string home_dir_from_executable(const std::string& executable) {
  std::string dir = executable;
  for (int cut = 0; cut < 2; ++cut) {
    std::string::size_type at = dir.find_last_of(platform::path_separators);
    if (at == std::string::npos) break;
    dir.erase(at);
  }
  return dir;
}

std::unique_ptr<Station> create_station() {
  auto station = std::make_unique<Station>();
  station->home_dir = home_dir_from_executable(platform::executable_path());
  return station;
}

void Station::run(bool as_service, WebPagesMaker web_pages) {
  // Loading.
  platform::start_network();
  // Under the Windows service manager standard error goes nowhere: the log goes to a file.
  if (as_service && platform::service_output_is_discarded()) eventlog::log_to_file(join_path(home_dir, "log"));
  if (as_service) report_service_start_pending();
  std::vector<std::string> ports = enumerate_serial_ports();
  {
    platform::MutexLock lock(mutex);
    serial_ports_ = std::move(ports);
  }
  load_settings();
  web_server->port = read_web_port(home_dir);
  const WebAddress web_address = read_web_address(home_dir);
  web_server->listen_address = web_address.address;
  web_server->document_root = join_path(home_dir, "www");
  // The pages live as long as the web server that calls their handlers: shut_down waits for it.
  std::unique_ptr<WebPages> pages = web_pages ? web_pages(*this) : nullptr;
  // An address that cannot be listened on leaves the panel off rather than open on every
  // interface: the operator named one address to keep it off the others.
  if (!web_address.problem.empty())
    eventlog::log_event("velvaRoNix %s started: home %s, web server off: settings/wwwaddress: %s",
                        VELVARONIX_VERSION, home_dir.c_str(), web_address.problem.c_str());
  else
    eventlog::log_event("velvaRoNix %s started: home %s, web port %d on %s", VELVARONIX_VERSION,
                        home_dir.c_str(), web_server->port,
                        web_address.address.empty() ? "all interfaces" : web_address.address.c_str());
  // After the start line, which the log begins with; with the web server off the pages are
  // not served, and the log says nothing of them.
  if (pages && web_address.problem.empty()) pages->started();

  {
    platform::MutexLock lock(mutex);
    publish();
  }

  // Starting.
  if (web_address.problem.empty()) web_server->start();
  start_stream();
  start_radio();
  // It reads only the stream's figures: started once the stream and the radio are.
  monitor->start();

  if (as_service) report_service_running();
  wait_until_stopped(as_service);
  shut_down(as_service);
}

void Station::load_settings() {
  // Nothing else runs yet; held all the same, since the operations it calls require it.
  platform::MutexLock lock(mutex);
  const std::string settings_dir = join_path(home_dir, "settings");
  settings_kept_ = platform::is_directory(settings_dir);
  if (!settings_kept_)
    eventlog::log_event("settings directory %s missing: changes will not be kept", settings_dir.c_str());

  DeviceSettings device = read_device_settings(home_dir);
  if (device.capture_index) capture_device_ = *device.capture_index;
  if (device.control_port) control_port_ = *device.control_port;

  loudness_settings_ = read_loudness_settings(home_dir);
  stream->measure_loudness = loudness_settings_.enabled;
  input_gain_ = read_gain(home_dir);
  stream->set_gain(input_gain_);
  if (input_gain_ != 0) eventlog::log_event("input gain %g dB", input_gain_);

  // Stores the server in the stream's endpoint and writes the file back in its normal form.
  if (std::optional<ServerSettings> found = read_server_settings(home_dir))
    apply_server(found->address, found->password, found->port, false);

  // Handed to the stream before it opens: the destinations start with it.
  outputs_ = read_outputs(home_dir, check_output_use);
  stream->set_outputs(outputs_, home_dir);

  PresetEntries presets = read_presets(home_dir);
  am_presets_ = std::move(presets.am);
  fm_presets_ = std::move(presets.fm);
  unreadable_presets_ = std::move(presets.unreadable);
  sort_presets(am_presets_);
  sort_presets(fm_presets_);
  publish();
}

// Opens the stream on the capture device, which sets up the encoder and logs in to the
// server, and starts capture. The panel is already being served, so this holds the mutex.
void Station::start_stream() {
  platform::MutexLock lock(mutex);
  stream->open(capture_device_);
  stream->start_capture();
}

// Opens the control port and restores the last tuning, which sets band and frequency even
// when the port could not be opened. "settings/tune" is not rewritten. The panel is already
// being served, so this holds the mutex.
void Station::start_radio() {
  {
    platform::MutexLock lock(mutex);
    open_radio(control_port_);
    if (std::optional<Tuning> tuning = read_tuning(home_dir)) {
      if (tuning->band == Band::AM)
        tune_am(tuning->frequency);
      else
        tune_fm(tuning->frequency);
    }
    publish();
  }
  start_tuner_retry();
}

void Station::start_tuner_retry() { tuner_retry_.start("tuner-retry", [this] { retry_tuner(); }); }

void Station::stop_tuner_retry() { tuner_retry_.stop(); }

void Station::retry_tuner() {
  while (!tuner_retry_.stopping()) {
    std::optional<std::int64_t> due_ms;
    {
      platform::MutexLock lock(mutex);
      due_ms = tuner_next_try_ms_;
    }
    // The wait holds no lock. A failed open meanwhile (apply_device) sets the event, and the
    // wait starts again towards the time that open set.
    const std::int64_t now_ms = platform::steady_ms();
    if (!due_ms || *due_ms > now_ms) {
      const std::int64_t wait_ms = due_ms ? *due_ms - now_ms : TUNER_RETRY_MS;
      tuner_retry_.pause(std::min<std::int64_t>(wait_ms, TUNER_RETRY_MS));
      continue;
    }
    platform::MutexLock lock(mutex);
    if (tuner_retry_.stopping()) break;
    tuner_next_try_ms_.reset();
    if (tuner_state() != TunerState::Failed) continue;
    const std::string before = radio.open_problem();
    radio.open(control_port_);
    if (!radio.is_open()) {
      const std::int64_t pause_ms = tuner_backoff_.failed();
      if (tuner_backoff_.log_this_failure() || radio.open_problem() != before)
        eventlog::log_event("tuner port %s still could not be opened: %s", control_port_.c_str(),
                            radio.open_problem().c_str());
      tuner_next_try_ms_ = platform::steady_ms() + pause_ms;
      publish();
      continue;
    }
    tuner_backoff_.reset();
    const long long lasted = static_cast<long long>((platform::steady_ms() - tuner_failed_since_ms_) / 1000);
    if (band_ == Band::None) {
      eventlog::log_event("tuner port %s open again after %lld s", control_port_.c_str(), lasted);
    } else {
      // What the operator expects of a tuner that is back: the tuning that the panel shows.
      eventlog::log_event("tuner port %s open again after %lld s: tuning it to %s again", control_port_.c_str(),
                          lasted, tuning_text({band_, frequency_}).c_str());
      if (band_ == Band::AM)
        tune_am(frequency_);
      else
        tune_fm(frequency_);
    }
    publish();
  }
}

// The service's stop control, or in the foreground an interrupt (platform/process.h), ends
// the wait at once: both are waits that the request itself ends.
void Station::wait_until_stopped(bool as_service) {
  while (!(as_service ? wait_for_service_stop(60000) : platform::wait_for_stop_request(60000))) {
  }
}

void Station::open_radio(const std::string& path) {
  const Result opened = radio.open(path);
  tuner_backoff_.reset();
  if (opened) {
    eventlog::log_event("tuner port %s opened", path.c_str());
  } else if (path.empty()) {
    eventlog::log_event("no tuner port set");
  } else {
    eventlog::log_event("tuner port %s could not be opened: %s (trying again every %d s)", path.c_str(),
                        opened.reason().c_str(), TUNER_RETRY_MS / 1000);
    // The retry's wait starts from here.
    tuner_failed_since_ms_ = platform::steady_ms();
    tuner_next_try_ms_ = tuner_failed_since_ms_ + TUNER_RETRY_MS;
    tuner_retry_.wake();
  }
}

void Station::shut_down(bool as_service) {
  eventlog::log_event("stopping");
  // Its alert of the stop goes out (or is given up) within about two seconds.
  monitor->stop();
  // Before the mutex is taken: the retry may be waiting for it.
  stop_tuner_retry();
  {
    platform::MutexLock lock(mutex);
    if (radio.is_open()) {
      radio.mute_and_close();  // the monitor has stopped: a failure is only logged
      eventlog::log_event("tuner port %s muted and closed", control_port_.c_str());
    }
    // Every queued buffer is still encoded and sent before the stream lets go of the device,
    // the source connection and the encoder.
    stream->stop_capture();
    stream->close();
    eventlog::log_event("capture and stream stopped");
  }
  web_server->stop();
  web_server->wait();
  eventlog::log_event("web server stopped");
  eventlog::log_event("stopped");
  if (as_service) report_service_stopped();
}
