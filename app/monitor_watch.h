// What the monitor makes of each second it looks at the stream: the events (dead air begun or
// ended, the capture stalled, failed or flowing again, a destination down or back, the tuner
// port failed or open again), its
// figures and the second's sample for the history. Fed one second at a time and never
// sleeping or reading a clock, so that a table of seconds shows what it does.
// One thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "app/history.h"
#include "app/monitor.h"
#include "app/station.h"
#include "stream/destination.h"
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

  explicit MonitorWatch(SilenceSettings silence) : silence_(silence) {}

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
  void watch_capture(const WatchedSecond& second, std::vector<EventNote>& events);
  void watch_destinations(const WatchedSecond& second, std::vector<EventNote>& events);
  void watch_tuner(const WatchedSecond& second, std::vector<EventNote>& events);

  const SilenceSettings silence_;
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
