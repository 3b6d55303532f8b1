// What the monitor makes of each second it looks at the stream: the events (dead air begun or
// ended, too quiet, too loud or clipping begun or ended, the capture stalled, failed or
// flowing again, a destination down or back, the tuner port failed or open again), its
// figures and the second's sample for the history. Fed one second at a time and never
// sleeping or reading a clock, so that a table of seconds shows what it does.
// One thread at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/history.h"
#include "app/monitor.h"
#include "app/station.h"
#include "stream/destination.h"
#include "stream/loudness_meter.h"
#include "stream/source_stream.h"

// What the stream showed in one second.
struct WatchedSecond {
  std::int64_t unix_time = 0;  // UTC seconds, for the events and the sample
  std::int64_t now_s = 0;      // a steady clock in seconds, for the durations
  bool stream_open = false;
  CaptureState capture = CaptureState::Off;
  std::string capture_problem;
  std::uint32_t peak_left = 0;  // 0 to 32768, the last second's
  std::uint32_t peak_right = 0;
  // The stream's loudness figures; none while the capture does not flow or has not yet been
  // measured for a whole short-term window.
  std::optional<LoudnessReading> loudness;
  std::vector<DestinationFigures> destinations;
  // The tuner's control port as the station's snapshot shows it.
  std::string tuner_port;
  TunerState tuner_state = TunerState::None;
  std::string tuner_problem;
};

class MonitorWatch {
 public:
  // Dead air ends when the level stays at or above the threshold for this long.
  static constexpr int DEAD_AIR_END_S = 2;
  // Too quiet or too loud ends when the short-term loudness stays within the tolerance for this
  // long: a whole short-term window.
  static constexpr int LOUDNESS_END_S = 3;
  // Clipping counts the seconds over the ceiling among this many last measured seconds.
  static constexpr int CLIPPING_WINDOW_S = 60;

  explicit MonitorWatch(SilenceSettings silence, LoudnessSettings loudness = {})
      : silence_(silence), loudness_(loudness) {}

  // The events of this second, in order, and its sample.
  std::vector<EventNote> tick(const WatchedSecond& second, SecondSample& sample);
  // The dead air and capture figures as of the last second (the alert counts are not the
  // watch's).
  void fill(MonitorFigures& figures) const;

 private:
  struct Watched {
    std::int64_t off_since = 0;  // the first second of the time off air
    int off_seconds = 0;         // seconds off air while the stream was open
    bool down = false;
  };
  EventNote note(StationEvent event, const WatchedSecond& second, std::string text) const;
  void watch_level(const WatchedSecond& second, std::vector<EventNote>& events);
  // Too quiet (not during dead air), too loud, clipping.
  void watch_loudness(const WatchedSecond& second, std::vector<EventNote>& events);
  // One of too quiet and too loud: off the target this second (off) or not, its events.
  struct OffTarget {
    int off_seconds = 0;     // in a row, while not in the state
    std::int64_t since = 0;  // the first of them
    int back_seconds = 0;    // within the tolerance in a row, while in the state
    bool on = false;
    std::uint32_t count = 0;
  };
  void watch_off_target(OffTarget& state, bool off, bool quiet, const WatchedSecond& second,
                        std::vector<EventNote>& events);
  void watch_capture(const WatchedSecond& second, std::vector<EventNote>& events);
  void watch_destinations(const WatchedSecond& second, std::vector<EventNote>& events);
  void watch_tuner(const WatchedSecond& second, std::vector<EventNote>& events);

  const SilenceSettings silence_;
  const LoudnessSettings loudness_;
  OffTarget too_quiet_;
  OffTarget too_loud_;
  // The last measured seconds' highest true peak (dBTP), oldest first, at most
  // CLIPPING_WINDOW_S of them; whether clipping holds, since when, how often it began.
  std::deque<double> true_peaks_;
  bool clipping_ = false;
  std::int64_t clipping_since_ = 0;
  std::uint32_t clipping_count_ = 0;
  std::int64_t now_s_ = 0;
  // Dead air: the quiet seconds counted (while flowing) since the level was last above the
  // threshold, the first of them, and the loud seconds since dead air was last quiet.
  int quiet_seconds_ = 0;
  std::int64_t quiet_since_ = 0;
  int loud_seconds_ = 0;
  bool dead_air_ = false;
  std::uint32_t dead_air_count_ = 0;
  CaptureState capture_ = CaptureState::Off;
  bool stalled_ = false;
  std::int64_t stalled_since_ = 0;
  std::uint32_t stall_count_ = 0;
  bool failed_ = false;
  std::int64_t failed_since_ = 0;
  std::string failure_;
  // The tuner port: the one last seen, and whether and since when it has failed to open.
  std::string tuner_port_;
  bool tuner_failed_ = false;
  std::int64_t tuner_failed_since_ = 0;
  std::string tuner_problem_;
  // By DestinationFigures::where; those no longer in the stream's list are forgotten.
  std::map<std::string, Watched> destinations_;
  std::vector<MonitorFigures::Down> down_;  // down_for holds the first second off air
};

// A duration as the log and the alerts say it: "30 s".
std::string seconds_text(std::int64_t seconds);
