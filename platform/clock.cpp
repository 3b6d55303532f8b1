#include "platform/clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>

#include "platform/thread.h"

namespace platform {
namespace {

class SystemClock : public Clock {
 public:
  std::int64_t steady_ms() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  std::int64_t wall_ms() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  bool wait(AutoResetEvent& event, std::int64_t timeout_ms) override {
    // The event's own wait takes an unsigned count of milliseconds; a longer wait is taken in
    // pieces, each of which ends early when the event is set.
    constexpr std::int64_t longest = std::numeric_limits<unsigned>::max() - 1;
    std::int64_t left = std::max<std::int64_t>(timeout_ms, 0);
    for (;;) {
      const std::int64_t piece = std::min(left, longest);
      if (event.wait(static_cast<unsigned>(piece))) return true;
      left -= piece;
      if (left <= 0) return false;
    }
  }
};

SystemClock the_system_clock;
std::atomic<Clock*> installed{nullptr};

}  // namespace

Clock& system_clock() { return the_system_clock; }

Clock& clock() {
  Clock* replacement = installed.load(std::memory_order_acquire);
  return replacement ? *replacement : the_system_clock;
}

void set_clock(Clock* replacement) { installed.store(replacement, std::memory_order_release); }

}  // namespace platform
