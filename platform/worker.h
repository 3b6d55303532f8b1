// Worker: one background job of the station on a thread of its own, with a name that the
// system shows (top -H, ps -L, a debugger's thread list): "capture", "monitor", "alerts",
// "dest:icecast2:/live", "listeners", "tuner-retry".
//
// The job is a body that runs once and returns when it is done or when stop was asked for; a
// job that repeats loops on pause(), which ends early on wake() or stop(). Or the job is a
// tick that the worker calls every period until stop. Every wait is on platform::clock(), so a
// test's clock moves a period or a pause on without waiting it out, unless the job names
// another clock (the parts that follow the audio device wait on the system's).
//
// start, stop and the destructor come from the owner's thread; wake, stopping and
// request_stop from any thread; pause from the worker's own thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/thread.h"

namespace platform {

class Worker {
 public:
  Worker() = default;
  ~Worker();  // stops first
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Runs body on a new thread named name (cut to what the system keeps: 15 bytes on Linux).
  // Does nothing while the worker runs already.
  void start(const std::string& name, std::function<void()> body);
  // Calls tick on a new thread named name every period_ms until stop: the first at once
  // (First::AtOnce) or a period after the start (First::AfterAPeriod), the later ones on the
  // same steps of the clock however long a tick took. A wake ticks at once, and the steps
  // start again from there; so do they after a pause of several periods (a machine that was
  // suspended), rather than catch up in a race. The steps are on the clock given (the
  // station's, unless another is), which must outlive the worker's run.
  enum class First { AtOnce, AfterAPeriod };
  void start_periodic(const std::string& name, std::int64_t period_ms, std::function<void()> tick,
                      First first = First::AtOnce, Clock& on = clock());

  // Asks the body to end and wakes it, without waiting for it.
  void request_stop();
  // request_stop, then waits until the body has returned. Returns at once when not started.
  void stop();
  // Ends a pause under way (or the next one, when none is) early. A wake before the start is
  // forgotten.
  void wake();

  // Whether stop was asked for since the start; the body's loop condition, and the give_up
  // flag of waits that end on it.
  bool stopping() const { return stopping_; }
  const std::atomic<bool>& stop_flag() const { return stopping_; }
  bool running() const { return thread_.joinable(); }

  // From the body: waits until milliseconds have passed on the clock (the station's, unless
  // another is given), wake was called, or stop was asked for. Returns false when stop was
  // asked for.
  bool pause(std::int64_t milliseconds, Clock& on = clock());
  // From the body: like pause, but a wake does not end it: only the time or a stop.
  bool pause_whole(std::int64_t milliseconds, Clock& on = clock());

 private:
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  AutoResetEvent wake_;
};

}  // namespace platform
