// The station's monitor: a thread of its own that looks at the stream once a second and turns what
// it sees into events the operator is told of. Dead air (the input's peak below a threshold for a
// time while capturing), a programme too quiet or too loud for a time or clipping
// (settings/loudness), a stalled capture, a capture device that failed or works again, a
// destination down for DESTINATION_DOWN_S or back, a tuner port that failed to open or is open
// again, a tuner port write that failed, and the station's start and stop: each is logged when it
// begins and ends (with its duration at the end), counted, shown on the status page, published as a
// metric and POSTed as an alert to the URL of settings/alert.
//
// It reads only the stream's atomics and figures and the station's snapshot, never takes
// Station::mutex on its thread,
// and never waits on the alert receiver: alerts go out on a thread of their own from a
// bounded queue. note() never waits either, so the station may call it with its mutex held.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/history.h"
#include "platform/worker.h"

class AlertSender;
class MonitorWatch;
class Station;

enum class StationEvent : int {
  StationStarted,
  StationStopping,
  DeadAirStarted,
  DeadAirEnded,
  DestinationDown,
  DestinationBack,
  CaptureStalled,
  CaptureFlowing,
  CaptureDeviceFailed,
  CaptureDeviceWorks,
  TunerWriteFailed,
  TunerPortFailed,
  TunerPortOpen,
  TooQuietStarted,
  TooQuietEnded,
  TooLoudStarted,
  TooLoudEnded,
  ClippingStarted,
  ClippingEnded,
};
// "station_started", "station_stopping", "dead_air_started", "dead_air_ended",
// "destination_down", "destination_back", "capture_stalled", "capture_flowing",
// "capture_device_failed", "capture_device_works", "tuner_write_failed", "tuner_port_failed",
// "tuner_port_open", "too_quiet_started", "too_quiet_ended", "too_loud_started",
// "too_loud_ended", "clipping_started", "clipping_ended": an alert's event.
const char* station_event_word(StationEvent event);

// One event as the log, the alert and the status tell it. Never holds a secret.
struct EventNote {
  StationEvent event = StationEvent::StationStarted;
  std::int64_t unix_time = 0;  // UTC seconds
  std::string text;            // one readable sentence, what a chat message shows
  std::string destination;     // DestinationFigures::where, for the destination events
  std::string detail;          // the reason in words, when there is one
  std::int64_t duration = -1;  // seconds, for an event that ends a state; -1 otherwise
};

// Dead-air detection as settings/silence sets it: "THRESHOLD<TAB>SECONDS" (dBFS and seconds,
// "-50\t30") or "off". A missing or unreadable file means the defaults.
struct SilenceSettings {
  bool enabled = true;
  double threshold_dbfs = -50;
  int seconds = 30;
};

// Loudness watching as settings/loudness sets it: the target and its tolerance (the short-term
// loudness below target - tolerance for the time is too quiet, above target + tolerance too
// loud), the true-peak ceiling, and how many seconds of a minute may pass it before that is
// clipping. The defaults are EBU R128's target and a broadcaster's usual limits.
struct LoudnessSettings {
  bool enabled = true;
  double target_lufs = -23;
  double tolerance_lu = 5;
  double ceiling_dbtp = -1;
  int seconds = 120;
  int clipped_seconds = 10;  // clipping: more seconds than this of the last minute over the ceiling
};

// What the monitor knows now, for the status page, status.json and the metrics.
struct MonitorFigures {
  SilenceSettings silence;
  bool dead_air = false;
  std::int64_t dead_air_for = 0;  // seconds, while dead air
  std::uint32_t dead_air_count = 0;
  bool capture_stalled = false;
  std::int64_t stalled_for = 0;   // seconds, while stalled
  std::uint32_t stall_count = 0;
  bool capture_failed = false;    // the device could not be opened
  std::int64_t failed_for = 0;    // seconds, while failed
  std::string capture_problem;    // why, while failed
  // Loudness: whether each state holds and for how many seconds, the times each began, and
  // the highest true peak of the last minute of measured audio (none before any) with the
  // seconds of that minute above the ceiling.
  LoudnessSettings loudness;
  bool too_quiet = false;
  std::int64_t too_quiet_for = 0;
  std::uint32_t too_quiet_count = 0;
  bool too_loud = false;
  std::int64_t too_loud_for = 0;
  std::uint32_t too_loud_count = 0;
  bool clipping = false;
  std::int64_t clipping_for = 0;
  std::uint32_t clipping_count = 0;
  std::optional<double> true_peak_minute_dbtp;
  int clipped_seconds = 0;
  bool tuner_failed = false;      // the tuner port set does not open
  std::int64_t tuner_failed_for = 0;  // seconds, while failed
  std::string tuner_port;         // that port, while failed
  std::string tuner_problem;      // why, while failed
  // The destinations down now: kind word, where, and for how many seconds.
  struct Down {
    std::string kind;
    std::string where;
    std::int64_t down_for = 0;
  };
  std::vector<Down> destinations_down;
  bool alerts_set = false;        // settings/alert names a receiver
  std::uint64_t alerts_sent = 0;
  std::uint64_t alerts_failed = 0;   // given up after the retries
  std::uint64_t alerts_dropped = 0;  // pushed out of a full queue
};

class Monitor {
 public:
  // A destination that is not on air for this long is down (an event); back when on air again.
  static constexpr int DESTINATION_DOWN_S = 30;

  explicit Monitor(Station& station);
  ~Monitor();  // stops
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Reads settings/silence and settings/alert from the station's home (settings/loudness as the
  // station read it: StationSnapshot::loudness), starts the monitor's
  // and the alerts' threads, and notes the station's start. Station::run calls it once the
  // stream and the radio are started.
  void start();
  // Notes the station's stop, gives the alert queue a moment to empty, and joins the threads.
  void stop();

  // An event the station itself sees (a tuner port write that failed): logged, counted and
  // sent as an alert. Any thread, never waits.
  void note(StationEvent event, const std::string& detail, const std::string& destination = {});
  // The tuning as alerts name it ("88.30 MHz FM"); the station sets it on each tuning.
  void set_tuning(const std::string& tuning);

  MonitorFigures figures() const;
  const StationHistory& history() const { return history_; }

 private:
  // One second's look at the station: the watch's tick, the history's sample, the events.
  void tick();
  // Logs the event when it is the monitor's to log, and queues its alert.
  void publish(const EventNote& note);

  Station& station_;
  StationHistory history_;
  std::string station_name_;  // the home, as alerts name the station
  std::unique_ptr<AlertSender> alerts_;
  platform::Worker worker_;  // "monitor": one tick each second
  mutable std::mutex mutex_;  // guards the members below
  bool started_ = false;
  bool stopping_ = false;
  SilenceSettings silence_;
  LoudnessSettings loudness_;
  std::unique_ptr<MonitorWatch> watch_;
  std::string tuning_;
};
