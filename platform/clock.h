// The station's time: a steady clock for deadlines, limits and back-offs, the wall clock (UTC)
// for what is shown and logged, and the waits that end on the steady clock.
//
// Every part reads the time through platform::clock(). A running station uses the system's; a
// test may install a clock of its own (set_clock) before it starts the parts it tests, so that a
// minute's connection limit, a minute's password block or a back-off of half a minute passes
// when the test moves its clock on, and no test waits them out in real time.
#pragma once

#include <chrono>
#include <cstdint>

namespace platform {

class AutoResetEvent;

class Clock {
 public:
  virtual ~Clock() = default;

  // Milliseconds on a clock that never jumps: a change of the system's time moves no deadline.
  // Only differences between two readings mean anything.
  virtual std::int64_t steady_ms() = 0;

  // Milliseconds since 1970-01-01 00:00 UTC.
  virtual std::int64_t wall_ms() = 0;

  // Waits until event is set (true, the event reset) or until timeout_ms have passed on this
  // clock (false). A timeout of 0 or less only looks whether the event is set.
  virtual bool wait(AutoResetEvent& event, std::int64_t timeout_ms) = 0;
};

// The clock every part reads: the system's, unless another was installed.
Clock& clock();

// Installs the clock that clock() returns from now on; null puts the system's back. The clock
// must outlive every part that reads it: install it before starting them, and put the system's
// back after they have stopped.
void set_clock(Clock* replacement);

// The system's clock (the steady clock and the system time of the platform).
Clock& system_clock();

// Shorthands for clock().steady_ms(), clock().wall_ms() and clock().wait(...).
inline std::int64_t steady_ms() { return clock().steady_ms(); }
inline std::int64_t wall_ms() { return clock().wall_ms(); }
inline bool wait_for(AutoResetEvent& event, std::int64_t timeout_ms) { return clock().wait(event, timeout_ms); }

// clock().steady_ms() as a point of the standard steady clock's type, for code that keeps its
// deadlines in that type. Compare it only with other points made by this function.
inline std::chrono::steady_clock::time_point steady_now() {
  return std::chrono::steady_clock::time_point(std::chrono::milliseconds(steady_ms()));
}

}  // namespace platform
