// The pauses between the attempts of a retry, and which failures the log tells of: one rule for
// every part that tries something again (a server's login, a tuner port, a capture device, a
// web port, an archive directory, an alert).
//
// The first pause is initial_ms; each further one is factor times the last, up to cap_ms. A
// success resets the pauses (reset), or only one that lasted reset_after_ms (succeeded_for),
// so that a server that accepts and drops at once is not tried at the first pace forever.
// jitter spreads each pause by up to that fraction either way (0: the pauses are exact), so
// that many stations that lost one server do not all come back in the same second.
// Failures are logged in full up to logged_in_full of them in a row, then one in log_one_in.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>

namespace platform {

class Backoff {
 public:
  struct Rule {
    std::int64_t initial_ms = 1000;
    std::int64_t factor = 2;
    std::int64_t cap_ms = 30000;
    std::int64_t reset_after_ms = 0;
    double jitter = 0;
    unsigned logged_in_full = 0;  // 0: every failure is logged
    unsigned log_one_in = 1;
  };

  explicit Backoff(Rule rule) : rule_(rule), next_ms_(rule.initial_ms) {}

  // Counts a failure and gives the pause before the next attempt.
  std::int64_t failed() {
    ++failures_;
    std::int64_t pause = next_ms_;
    next_ms_ = std::min(rule_.cap_ms, next_ms_ * std::max<std::int64_t>(rule_.factor, 1));
    if (rule_.jitter > 0) {
      std::uniform_real_distribution<double> spread(-rule_.jitter, rule_.jitter);
      pause = std::max<std::int64_t>(1, static_cast<std::int64_t>(static_cast<double>(pause) * (1 + spread(random_))));
    }
    return pause;
  }

  // The pause failed() would give next, before jitter.
  std::int64_t next_ms() const { return next_ms_; }

  // A success: the next failure waits initial_ms again, and is logged.
  void reset() {
    next_ms_ = rule_.initial_ms;
    failures_ = 0;
  }

  // A success that lasted lasted_ms: a reset when it lasted reset_after_ms.
  void succeeded_for(std::int64_t lasted_ms) {
    if (lasted_ms >= rule_.reset_after_ms) reset();
  }

  // The failures since the last reset.
  unsigned failures() const { return failures_; }

  // Whether the log tells of the failure just counted.
  bool log_this_failure() const {
    if (rule_.logged_in_full == 0 || failures_ <= rule_.logged_in_full) return true;
    return rule_.log_one_in <= 1 || failures_ % rule_.log_one_in == 0;
  }

 private:
  Rule rule_;
  std::int64_t next_ms_;
  unsigned failures_ = 0;
  std::minstd_rand random_{std::random_device{}()};
};

}  // namespace platform
