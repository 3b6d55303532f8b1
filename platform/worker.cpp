/*
 * Runs a body on a named thread, once or as a periodic tick. A stop sets a flag, then wakes the
 * thread and joins it. The wake only cuts a wait short, so the flag is checked again after
 * waiting, and a body that never returns would block the join.
 */
#include "platform/worker.h"

#include <utility>


namespace platform {

Worker::~Worker() { stop(); }

void Worker::start(const std::string& name, std::function<void()> body) {
  if (thread_.joinable()) return;
  stopping_ = false;
  // A wake before the start is of no matter: the body starts afresh.
  wake_.wait(0);
  thread_ = std::thread([name, body = std::move(body)] {
    set_current_thread_name(name);
    body();
  });
}

void Worker::start_periodic(const std::string& name, std::int64_t period_ms, std::function<void()> tick,
                            First first, Clock& on) {
  start(name, [this, period_ms, first, &on, tick = std::move(tick)] {
    std::int64_t next = on.steady_ms();
    if (first == First::AfterAPeriod) next += period_ms;
    for (;;) {
      const std::int64_t left = next - on.steady_ms();
      // An early wake restarts the schedule: with period 100 and next 1000, a wake at 940 ticks
      // then and again at 1040.
      if (left > 0 && on.wait(wake_, left)) next = on.steady_ms();
      if (stopping_) return;
      tick();
      next += period_ms;
      const std::int64_t now = on.steady_ms();
      // Short delays are caught up by ticks without a wait; with period 100, next 1100 and now
      // 1650, the lag of 550 exceeds 500 and the backlog is dropped.
      if (now - next > 5 * period_ms) next = now;
    }
  });
}

void Worker::request_stop() {
  stopping_ = true;
  // Set after the flag, so the woken thread finds it raised.
  wake_.set();
}

void Worker::stop() {
  if (!thread_.joinable()) return;
  request_stop();
  thread_.join();
}

void Worker::wake() { wake_.set(); }

bool Worker::pause(std::int64_t milliseconds, Clock& on) {
  if (stopping_) return false;
  if (milliseconds > 0) on.wait(wake_, milliseconds);
  return !stopping_;
}

bool Worker::pause_whole(std::int64_t milliseconds, Clock& on) {
  const std::int64_t deadline = on.steady_ms() + milliseconds;
  while (!stopping_) {
    const std::int64_t left = deadline - on.steady_ms();
    if (left <= 0) return true;
    on.wait(wake_, left);
  }
  return false;
}

}  // namespace platform
