// Station: the application object, one per process. It ties together the control panel's
// HTTP server, the source stream, the tuner's control port, the settings and the presets.
// Its run is the whole life of the program.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/panel_notices.h"
#include "app/preset.h"
#include "app/settings.h"
#include "platform/backoff.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "platform/thread_annotations.h"
#include "platform/worker.h"
#include "radio/radio_port.h"
#include "stream/destination.h"

class Monitor;
class SourceStream;
class Station;
namespace httpserver {
class HTTP_Server;
}

// What Station::insert_preset did.
struct PresetInsertion {
  enum class Outcome {
    Inserted,
    BandFull,  // the band's list holds max_band_presets others already
    FileFull,  // the presets file would pass max_presets_file_bytes
  };
  Outcome outcome = Outcome::Inserted;
  // The description as it was stored, or as it would have been.
  std::string description;
};

namespace platform {
class WaveInDriver;
}

// The tuner's control port: none (no port set, or not opened yet at the start, or closed at
// the stop), open, or set but not opening (tried again every Station::TUNER_RETRY_MS).
enum class TunerState { None, Open, Failed };
// "none", "open", "failed".
const char* tuner_state_text(TunerState state);

// What the station's readers (the panel's pages, the status page, status.json, its chart, the
// metrics, the monitor) see of the station's fields: a copy as of the last change, which the
// operations publish after each change (Station::publish). A published snapshot never
// changes, so a reader keeps it as long as it likes and never waits for an operation.
struct StationSnapshot {
  Band band = Band::None;
  double frequency = 0;
  std::string description;  // of the preset tuned, if any
  std::string server_address;
  std::uint32_t server_port = 0;
  std::string tuner_port;   // the control port as set; empty for none
  TunerState tuner_state = TunerState::None;
  std::string tuner_problem;  // why the port does not open, while Failed
  // What the tuner was last sent successfully (Band::None until then): a tuning whose
  // write failed does not move it.
  Tuning tuned;
  // The capture device as set (-1: the system's default; below -1: off).
  std::int32_t capture_device = 0;
  // The serial ports as the system listed them when last asked (Station::list_serial_ports).
  std::vector<std::string> serial_ports;
  // Both bands' presets in preset order, and the lines of "settings/presets" that did not
  // read at start, in their places.
  std::vector<Preset> am_presets;
  std::vector<Preset> fm_presets;
  std::vector<UnreadableLine> unreadable_presets;
  // The further destinations in the order of "settings/outputs", each without its password:
  // no reader has a use for one, and a copy not made is one that cannot be shown.
  std::vector<OutputSettings> outputs;
  // False when the start found no "settings" directory (Station::load_settings).
  bool settings_kept = true;
  // The fixed input gain in dB, as "settings/gain" holds it (Station::apply_gain).
  double input_gain = 0;
  // What "settings/loudness" sets, read at start: the monitor watches by it, and "off"
  // leaves the loudness unmeasured.
  LoudnessSettings loudness;
};

// The web pages on a station's web server besides the static files of www/. The core knows none
// of them: the program puts them together (program/composition.h) and hands Station::run
// their maker. The object holds what the pages' handlers read (the access guard) and lives
// until the web server has stopped.
class WebPages {
 public:
  virtual ~WebPages() = default;
  // Called once the start line is logged, before the web server starts: the pages' own start-up
  // lines. Not called when the web server stays off (settings/wwwaddress unusable).
  virtual void started() = 0;
};

// Puts a station's web pages on its web server: adds their handlers and form targets to
// station.web_server. Station::run calls it once, after the settings are loaded and before the
// start line.
using WebPagesMaker = std::unique_ptr<WebPages> (*)(Station& station);

class Station {
 public:
  Station();
  // A station that captures through the given wave-in driver instead of the system's.
  explicit Station(platform::WaveInDriver& capture_driver);
  ~Station();
  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;

  // The run sequence: load the settings, start the web server, the capture and the radio,
  // wait, and shut down in order. as_service is true when the service main calls it, and the
  // service's stop control ends the wait; in the foreground an interrupt does
  // (platform::stop_requested), once the caller has called platform::watch_for_stop_request.
  // A station is run once. Without web_pages the web server has only the static files.
  void run(bool as_service, WebPagesMaker web_pages = nullptr);

  // The operations through which the panel and the run sequence change the station. None
  // reports a failure: a port or file that cannot be opened is skipped and the fields hold
  // the new values all the same.
  // REQUIRES: mutex held (the run sequence calls them before the panel is served, or with
  // the mutex held).
  //
  // Set band and frequency (as given, not truncated), tune the radio, give the stream the
  // new title and write the tuning to "settings/tune". Band::None changes and writes nothing.
  // Without an open tuner port nothing is changed, sent or written either: the result then
  // says why in words ("the tuner port /dev/ttyUSB9 is not open: No such file or
  // directory"); it is empty otherwise (a write that fails on an open port is a tuning all
  // the same: the tuner may have taken part of it, and the monitor tells of the failure).
  std::string tune(const Tuning& tuning) REQUIRES(mutex);
  // Choose the capture device (-1: the system's default; below -1: capture nothing) and the
  // radio's control port, both stored and written to "settings/device". Only what changed
  // is touched: a new device takes over the capture under the running stream (the
  // destinations stay logged in, fed silence for the switch; SourceStream::switch_device),
  // a new port has the old one muted and closed and itself opened (not tuned again). The
  // same device that is not capturing, or the same port that is not open, is tried again;
  // the same one that works is left alone.
  void apply_device(std::int32_t index, const std::string& port_path) REQUIRES(mutex);
  // Set the fixed input gain (dB, rounded to hundredths and held within -20 to 20): the
  // stream applies it to the next buffer on (SourceStream::set_gain), and it is stored,
  // published, logged and written to "settings/gain". False, changing and writing nothing,
  // when it is the gain in use already.
  bool apply_gain(double gain_db) REQUIRES(mutex);
  // The integrated loudness and the loudness range start afresh
  // (SourceStream::reset_integrated_loudness), which the log says.
  void reset_integrated_loudness() REQUIRES(mutex);
  // Set the SHOUTcast server (without a password: with the one stored, which the panel's form
  // never shows): line breaks and zero bytes in address and password become spaces, and so
  // do tabs in the address (a password keeps its tabs, since the file's reader takes the rest
  // of the line); then they are stored (in the stream's endpoint as well) and written to
  // "settings/scserver".
  // With restart (a change from the panel) only the stream's connection to this server logs
  // in anew, to the new server; the capture and the further destinations go on (a stream
  // not open yet is opened). A restart with the address, port and password stored already
  // changes and writes nothing and gives false; otherwise true.
  bool apply_server(const std::string& address, const std::optional<std::string>& password, std::int32_t port,
                    bool restart) REQUIRES(mutex);
  // Store a preset of the tuning's frequency in its band's list: line breaks and zero bytes
  // in the description become spaces (it takes the rest of its line in the file, so tabs
  // stay), presets of equal frequency are replaced, the list is put into preset order and
  // both lists are written to "settings/presets" (and the stream's title follows a changed
  // description of the tuned preset). An insert that would take the band past
  // max_band_presets, or the file past max_presets_file_bytes (app/settings.h), changes and
  // writes nothing, so that the file always reads back whole. Band::None changes and writes
  // nothing.
  PresetInsertion insert_preset(const Tuning& preset, const std::string& description) REQUIRES(mutex);
  // Remove every preset of the tuning's frequency from its band's list and write both lists
  // to "settings/presets", also when none matched (or the band is Band::None).
  void delete_preset(const Tuning& preset) REQUIRES(mutex);
  // Add a destination at the end of outputs. Refused, changing nothing, when check_output
  // (app/settings.h) finds a fault, max_outputs are set already, or check_output_use finds
  // that it cannot be used (an archive's directory that is not absolute or cannot be made or
  // written, tried at once): the failure then says why in words. Otherwise it is stored,
  // handed to the stream (which starts it at once while the stream is open), written with
  // the others to "settings/outputs" and logged (never its password).
  Result add_output(const OutputSettings& output) REQUIRES(mutex);
  // Remove the destination at that position of outputs (from 0): it is stopped, the rest
  // written to "settings/outputs" and the change logged. False, changing nothing, when there
  // is no such position.
  bool remove_output(std::size_t position) REQUIRES(mutex);
  // Writes both preset lists, in their current order, to "settings/presets", and the lines
  // that did not read back in their places (their numbers follow where they go).
  void save_presets() REQUIRES(mutex);
  // Asks the system for its serial ports again, so that an adapter plugged in after the
  // start is listed (StationSnapshot::serial_ports).
  void list_serial_ports() REQUIRES(mutex);
  // The notice of the change being answered: one line for the operator ("Tuned to 88.30MHz
  // FM.") and a preset that it deleted, as the panel's modes set it. keep_panel_notice moves
  // it to the notices kept for the browser that asked, as soon as the mode has run, so it is
  // empty between requests; take_panel_notice gives a browser its kept notice once.
  void set_panel_notice(PanelNotice notice) REQUIRES(mutex);
  void keep_panel_notice(const std::string& browser) REQUIRES(mutex);
  std::optional<PanelNotice> take_panel_notice(const std::string& browser) REQUIRES(mutex);
  // Device, server, destination and preset settings read from the home's "settings" (a file
  // that is missing or unusable leaves the values as they are; the presets and destinations
  // read replace those held) and published. The run's first step, before anything is served.
  void load_settings() EXCLUDES(mutex);
  // The description of the first preset of the current band's list whose frequency equals
  // the current frequency exactly; empty when none matches or nothing is tuned.
  std::string current_preset_description() const REQUIRES(mutex);
  // The tuner port's state as the fields and the radio show it now.
  TunerState tuner_state() const REQUIRES(mutex);

  // Makes a snapshot of the fields and the radio's state the one that snapshot() returns.
  // The operations call it after each change; code that changes the fields itself calls it
  // after. REQUIRES: mutex held (or the panel not yet served).
  void publish() REQUIRES(mutex);
  // The last published snapshot. Any thread, with or without the mutex: it takes only a
  // lock of its own, held for the copy of one pointer.
  std::shared_ptr<const StationSnapshot> snapshot() const EXCLUDES(snapshot_mutex_);

  // A tuner port that does not open is tried again this often, from the run's start to its
  // shut-down, on a thread of the station's own.
  static constexpr int TUNER_RETRY_MS = 5000;

  // The control panel's web server (the SHOUTcast server is server_address_ and its
  // neighbours). Held by pointer, so that the pages that include this header get neither the
  // web server's nor the system's socket names.
  std::unique_ptr<httpserver::HTTP_Server> web_server;
  std::unique_ptr<SourceStream> stream;  // created closed
  // Watches the stream, tells of dead air, stalls and lost destinations, keeps the history.
  std::unique_ptr<Monitor> monitor;
  RadioPort radio;
  // Set once, before the run.
  std::string home_dir;
  // The panel's anti-forgery token (panel/change_token.h), which its pages put into every
  // link and form that changes something. Set once before the web server starts, only read
  // afterwards; empty until then, and no request proves itself with an empty one.
  std::string panel_token;

  // Keeps the station's operations from overlapping: held for the whole of a panel request
  // that changes the station or shows its main pages, and by the shut-down steps that touch
  // the radio and the stream. Serial writes and settings file replaces happen under it. The
  // capture callback never takes it, nor do the readers of snapshot().
  platform::Mutex mutex;

  // When the station was made, in platform::steady_ms, for the uptime on the status page.
  const std::int64_t started_ms = platform::steady_ms();

  // The wave-in driver the stream captures through; the panel lists its devices.
  platform::WaveInDriver& wave_in_driver() { return wave_in_driver_; }

 private:
  // Set band and frequency and tune the radio, without writing "settings/tune": the
  // restore of the last tuning at start, and tune.
  void tune_am(double kHz) REQUIRES(mutex);
  void tune_fm(double MHz) REQUIRES(mutex);
  // Tells the stream the title of what is tuned now (station_title): after each tuning and
  // each preset change, which can change the tuned preset's description.
  void update_title() REQUIRES(mutex);
  // A tuner command's write failure (RadioPort's) as the monitor's event; nothing when the
  // command went out.
  void note_tuner_failure(const Result& sent) REQUIRES(mutex);
  void start_stream();
  void start_radio();
  // radio.open, and a log line that tells whether the port could be opened.
  void open_radio(const std::string& path) REQUIRES(mutex);
  // The tuner retry thread's loop: every TUNER_RETRY_MS after the port last failed to open,
  // the mutex is taken for one open of control_port. Once it opens, the current tuning is
  // sent again.
  void retry_tuner();
  void start_tuner_retry();
  void stop_tuner_retry();
  void wait_until_stopped(bool as_service);
  void shut_down(bool as_service);

  platform::WaveInDriver& wave_in_driver_;
  std::vector<std::string> serial_ports_ GUARDED_BY(mutex);
  std::int32_t capture_device_ GUARDED_BY(mutex) = 0;
  double input_gain_ GUARDED_BY(mutex) = 0;  // dB
  LoudnessSettings loudness_settings_ GUARDED_BY(mutex);
  std::string control_port_ GUARDED_BY(mutex);
  std::string server_address_ GUARDED_BY(mutex);
  std::uint32_t server_port_ GUARDED_BY(mutex) = 0;
  std::string server_password_ GUARDED_BY(mutex);
  // The destinations beyond the server above, in the order of "settings/outputs" and the
  // panel: the stream always holds these (set_outputs after every change).
  std::vector<OutputSettings> outputs_ GUARDED_BY(mutex);
  Band band_ GUARDED_BY(mutex) = Band::None;
  double frequency_ GUARDED_BY(mutex) = 0;
  std::vector<Preset> am_presets_ GUARDED_BY(mutex);
  std::vector<Preset> fm_presets_ GUARDED_BY(mutex);
  // The lines of "settings/presets" that did not read at start, each with its line number and
  // why: save_presets writes them back in their places, and the panel shows them.
  std::vector<UnreadableLine> unreadable_presets_ GUARDED_BY(mutex);
  // False when the start found no "settings" directory in the home: changes are then not
  // kept past the next start, which the log and the panel say.
  bool settings_kept_ GUARDED_BY(mutex) = true;
  PanelNotice panel_notice_ GUARDED_BY(mutex);  // of the change being answered
  // The changes' notices not yet shown, each to be shown once, to the browser that made it.
  PanelNotices panel_notices_ GUARDED_BY(mutex);
  Tuning tuned_ GUARDED_BY(mutex);  // what the tuner last took whole
  mutable platform::Mutex snapshot_mutex_;  // held only to copy the pointer
  std::shared_ptr<const StationSnapshot> snapshot_ GUARDED_BY(snapshot_mutex_);
  // The tuner retry thread and the event that ends or restarts its wait. Guarded by mutex:
  // when the next open is due (none while the port is open or none is set), since when the
  // port has not opened, and the attempts since (for a quiet log).
  platform::Worker tuner_retry_;  // "tuner-retry"; a wake restarts its wait
  std::optional<std::int64_t> tuner_next_try_ms_ GUARDED_BY(mutex);  // platform::steady_ms
  std::int64_t tuner_failed_since_ms_ GUARDED_BY(mutex) = 0;
  // Every TUNER_RETRY_MS; a port that keeps failing logs its first 12 attempts, then one in 12.
  platform::Backoff tuner_backoff_{{TUNER_RETRY_MS, 1, TUNER_RETRY_MS, 0, 0, 12, 12}};
};

// The parent of the directory that holds the executable: the path cut at its last separator
// (dropping the file name), then again (dropping the directory). Where no separator is left
// the path stays as it is.
std::string home_dir_from_executable(const std::string& executable);

// A new station with its initial values and its home directory set from the executable's
// path.
std::unique_ptr<Station> create_station();
