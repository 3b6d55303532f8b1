// The last ten minutes of the station, one entry per second: the input's peak level per
// channel, the short-term loudness, dead air, a stalled capture and each destination's on-air state. The monitor
// records a second each tick; the status page draws its chart from it and status.json carries
// it. Kept compact, since it lives for the whole run.
//
// Storage: a ring of SECONDS fixed entries of a few bytes each (the peaks and the loudness as
// whole dB in one signed byte each, the flags in one byte, the on-air states as one bit per destination) and the
// destinations' names kept once for each change of the list (an entry refers to its list by
// number), dropped once no second kept refers to them. So the history holds about 10 KiB plus
// the names of the lists still in view, whatever the run's length; sizeof(StationHistory)
// tells the fixed part.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct SecondSample {
  std::int64_t unix_time = 0;  // UTC seconds
  // The peak of the last second per channel in dBFS; none while the capture is not flowing.
  std::optional<double> peak_left_dbfs;
  std::optional<double> peak_right_dbfs;
  // The short-term loudness that second in LUFS; none while not measured.
  std::optional<double> short_term_lufs;
  bool dead_air = false;
  bool capture_stalled = false;
  // Each destination's place (DestinationFigures::where), in the stream's order, and whether it
  // was on air that second.
  std::vector<std::pair<std::string, bool>> on_air;
};

// A stretch of seconds, [begin, end) in UTC seconds.
struct HistorySpan {
  std::int64_t begin = 0;
  std::int64_t end = 0;
  bool operator==(const HistorySpan& other) const { return begin == other.begin && end == other.end; }
};

// The history at one moment as the chart and status.json use it: the seconds from
// end - seconds + 1 to end, oldest first.
struct HistoryWindow {
  // No peak that second (the capture was not flowing, or nothing was recorded for it).
  static constexpr std::int8_t NO_PEAK = -128;

  std::int64_t end = 0;   // the newest second kept (UTC); 0 while none is
  std::size_t seconds = 0;
  std::vector<std::int8_t> peak_left;   // whole dBFS, -127 to 0, or NO_PEAK
  std::vector<std::int8_t> peak_right;
  std::vector<std::int8_t> short_term;  // whole LUFS, -70 to 0, or NO_PEAK while not measured
  std::vector<HistorySpan> dead_air;
  std::vector<HistorySpan> stalled;
  struct Lane {
    std::string where;
    std::vector<HistorySpan> on_air;
  };
  // One lane for each destination seen in the window: the newest list's destinations in their
  // order, then those that left it, by their first appearance.
  std::vector<Lane> destinations;
};

// Safe from any thread.
class StationHistory {
 public:
  static constexpr std::size_t SECONDS = 600;
  // The destinations of one second beyond this many are not kept (the stream has at most 33).
  static constexpr std::size_t MOST_DESTINATIONS = 64;

  // Appends a second; the oldest beyond SECONDS is dropped. Seconds missing between the
  // newest kept and this one are kept as seconds without any reading. A second equal to the
  // newest replaces it; one before it, or beyond SECONDS after it (the clock was set), starts
  // the history afresh.
  void record(const SecondSample& sample);
  // Every second kept, oldest first (peaks and loudness as whole dB).
  std::vector<SecondSample> seconds() const;
  // The same, as the chart and status.json take it.
  HistoryWindow window() const;

 private:
  enum Flag : std::uint8_t { Recorded = 1, DeadAir = 2, Stalled = 4 };
  struct Second {
    std::int8_t peak_left = HistoryWindow::NO_PEAK;
    std::int8_t peak_right = HistoryWindow::NO_PEAK;
    std::int8_t short_term = HistoryWindow::NO_PEAK;
    std::uint8_t flags = 0;
    std::uint16_t list = 0;  // the number of the destinations' list in force
    std::uint64_t on_air = 0;  // bit i: the list's destination i was on air
  };
  struct List {
    std::uint16_t number = 0;
    std::vector<std::string> where;
  };

  // REQUIRES: mutex_ held.
  void push(const Second& second);
  const List* list(std::uint16_t number) const;
  void drop_unused_lists();
  std::size_t index(std::size_t age) const;  // of the second `age` seconds before the newest

  mutable std::mutex mutex_;
  std::array<Second, SECONDS> ring_{};
  std::size_t newest_ = 0;  // index of the newest second in ring_
  std::size_t count_ = 0;
  std::int64_t newest_time_ = 0;
  std::deque<List> lists_;  // oldest first; the last is the one in force
};
