/*
 * Runs a login loop on one background thread, while other threads read its progress through
 * atomics. start launches run, which logs in, waits for the connection to drop, closes it, pauses
 * and tries again until stopping_ is set. stop sets that flag, wakes the thread and joins it
 * before it closes the endpoint, so the two never close it at once.
 */
#include "stream/source_link.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "log/event_log.h"

namespace {

std::int64_t steady_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

const char* link_state_text(SourceLink::State state) {
  switch (state) {
    case SourceLink::State::Closed: return "closed";
    case SourceLink::State::Connecting: return "connecting";
    case SourceLink::State::Connected: return "connected";
    case SourceLink::State::Retrying: return "retrying";
    case SourceLink::State::Refused: return "refused";
  }
  return "unknown";
}

std::int64_t SourceLink::seconds_to_next_attempt() const {
  // One copy of the state, so both comparisons judge the same value while the thread changes it.
  State now = state_;
  if (now != State::Retrying && now != State::Refused) return 0;
  std::int64_t left = next_attempt_ms_ - steady_now_ms();
  // Rounds up, so 1 ms left still shows as 1 s and 0 means the attempt is due.
  return left > 0 ? (left + 999) / 1000 : 0;
}

std::int64_t SourceLink::seconds_connected() const {
  if (state_ != State::Connected) return 0;
  std::int64_t since = steady_now_ms() - connected_since_ms_;
  return since > 0 ? since / 1000 : 0;
}

void SourceLink::start() {
  if (thread_.joinable() || endpoint_.port == 0) return;
  // Reset before the thread exists; a flag left over from an earlier stop would end run at once.
  stopping_ = false;
  logged_in_once_ = false;
  state_ = State::Connecting;
  thread_ = std::thread([this] { run(); });
}

void SourceLink::stop() {
  if (thread_.joinable()) {
    stopping_ = true;
    wake_.set();
    thread_.join();
  }
  endpoint_.close();
  state_ = State::Closed;
}

void SourceLink::pause(int milliseconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (!stopping_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    // A wake-up may be meant for a lost connection, so the loop works out the time left and waits
    // again.
    wake_.wait(static_cast<unsigned>(left.count()));
  }
}

void SourceLink::run() {
  int delay = FIRST_RETRY_MS;
  while (!stopping_) {
    state_ = State::Connecting;
    const std::string where = endpoint_.source_address();
    bool logged_in = endpoint_.login(stopping_);
    if (stopping_) break;
    LoginFailure failure = endpoint_.last_failure();
    if (logged_in) {
      if (logged_in_once_) ++reconnects_;
      logged_in_once_ = true;
      // Set before the state, so a reader that sees Connected finds this login's time.
      connected_since_ms_ = steady_now_ms();
      state_ = State::Connected;
      eventlog::log_event("login to %s succeeded", where.c_str());
      eventlog::log_event(endpoint_.song_request_sent() ? "song request sent" : "song request not sent");
      auto since = std::chrono::steady_clock::now();
      // The capture callback marks a lost connection and wakes this thread; the timed wait
      // covers a stream that has stopped capturing.
      while (!stopping_ && endpoint_.connected()) wake_.wait(1000);
      if (stopping_) break;
      eventlog::log_event("connection to %s lost: %s", where.c_str(), endpoint_.loss_reason());
      endpoint_.close();
      // A shorter login keeps the grown delay, so a server that accepts and soon drops is not
      // retried every second.
      if (std::chrono::steady_clock::now() - since >= std::chrono::milliseconds(LASTING_LOGIN_MS))
        delay = FIRST_RETRY_MS;
    } else {
      eventlog::log_event("login to %s failed: %s", where.c_str(), login_failure_text(failure));
    }
    next_attempt_ms_ = steady_now_ms() + delay;
    state_ = !logged_in && failure == LoginFailure::Refused ? State::Refused : State::Retrying;
    eventlog::log_event("next retry in %d s", (delay + 999) / 1000);
    pause(delay);
    // Gives 1, 2, 4, 8, 16, then 30 s, as 32 is capped.
    delay = std::min(delay * 2, LONGEST_RETRY_MS);
  }
  state_ = State::Closed;
}
