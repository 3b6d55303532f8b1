#include "app/history.h"

void StationHistory::record(const SecondSample& sample) {
  std::lock_guard<std::mutex> lock(mutex_);
  seconds_.push_back(sample);
  if (seconds_.size() > SECONDS) seconds_.erase(seconds_.begin());
}

std::vector<SecondSample> StationHistory::seconds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return seconds_;
}
