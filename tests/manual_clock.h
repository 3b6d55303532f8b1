// A clock for the unit tests that stands still until the test moves it on. Installed at the
// platform seam for as long as the object lives, so that the parts under test read it for every
// deadline, limit and back-off: a minute's limit passes in one call, and a test can read how
// long a part is about to wait (next_wait_ms) instead of measuring it in real time.
// Header-only; used by the test program alone.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/clock.h"
#include "platform/thread.h"

namespace test_clock {

class ManualClock : public platform::Clock {
 public:
  // Starts at an arbitrary steady time and at 2026-12-01 00:00 UTC on the wall.
  ManualClock() { platform::set_clock(this); }
  ~ManualClock() override { platform::set_clock(nullptr); }
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  std::int64_t steady_ms() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return steady_;
  }

  std::int64_t wall_ms() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return wall_;
  }

  // The event is looked at in short real slices: a set event ends the wait at once, and a
  // move of the clock past the deadline ends it within a slice.
  bool wait(platform::AutoResetEvent& event, std::int64_t timeout_ms) override {
    std::int64_t deadline;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      deadline = steady_ + std::max<std::int64_t>(timeout_ms, 0);
      deadlines_.push_back(deadline);
    }
    changed_.notify_all();
    bool set = false;
    for (;;) {
      if (event.wait(1)) {
        set = true;
        break;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      if (steady_ >= deadline) break;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      deadlines_.erase(std::find(deadlines_.begin(), deadlines_.end(), deadline));
    }
    changed_.notify_all();
    return set;
  }

  // Moves both clocks on.
  void advance(std::int64_t ms) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      steady_ += ms;
      wall_ += ms;
    }
    changed_.notify_all();
  }

  // Waits (in real time, at most real_limit) until some thread waits on this clock for a time
  // still to come, and returns how long the shortest such wait has left; nothing when none
  // began.
  std::optional<std::int64_t> next_wait_ms(std::chrono::milliseconds real_limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex_);
    // A wait whose end has come is ending: only those still to end count.
    auto ahead = [&] { return std::any_of(deadlines_.begin(), deadlines_.end(), [&](std::int64_t d) { return d > steady_; }); };
    if (!changed_.wait_for(lock, real_limit, ahead)) return std::nullopt;
    std::int64_t first = std::numeric_limits<std::int64_t>::max();
    for (std::int64_t d : deadlines_)
      if (d > steady_) first = std::min(first, d);
    return first - steady_;
  }

  // Moves the clock on to the end of the shortest wait under way (waiting for one to begin, as
  // next_wait_ms does), and returns how long that wait was to last.
  std::optional<std::int64_t> advance_to_next_wait(std::chrono::milliseconds real_limit = std::chrono::seconds(10)) {
    std::optional<std::int64_t> left = next_wait_ms(real_limit);
    if (left) advance(std::max<std::int64_t>(*left, 0));
    return left;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::int64_t steady_ = 1'000'000'000;
  std::int64_t wall_ = 1'796'083'200'000;  // 2026-12-01 00:00:00 UTC
  std::vector<std::int64_t> deadlines_;
};

}  // namespace test_clock
