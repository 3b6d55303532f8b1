// The last ten minutes of the station, one entry per second: the input's peak level per
// channel, dead air, a stalled capture and each destination's on-air state. The monitor
// records a second each tick; the status page draws its chart from it and status.json carries
// it. Kept compact, since it lives for the whole run.
#pragma once

#include <cstddef>
#include <cstdint>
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
  bool dead_air = false;
  bool capture_stalled = false;
  // Each destination's place (DestinationFigures::where), in the stream's order, and whether it
  // was on air that second.
  std::vector<std::pair<std::string, bool>> on_air;
};

// Safe from any thread.
class StationHistory {
 public:
  static constexpr std::size_t SECONDS = 600;

  // Appends a second; the oldest beyond SECONDS is dropped.
  void record(const SecondSample& sample);
  // Every second kept, oldest first.
  std::vector<SecondSample> seconds() const;

 private:
  mutable std::mutex mutex_;
  std::vector<SecondSample> seconds_;
};
