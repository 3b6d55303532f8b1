// SourceLink: keeps a stream's source connection logged in, on a thread of its own. It logs in
// as soon as it is started; when a login fails (no connection, no answer in time, refused) or
// an established connection is lost (a send failed or ran out of time), it closes that
// connection and logs in again after a pause: FIRST_RETRY_MS after the first failure,
// doubling up to LONGEST_RETRY_MS, and back to the first once a login has lasted
// LASTING_LOGIN_MS. Meanwhile the stream keeps capturing and encoding and drops what it
// cannot send. Each login sends the stream headers and the song request again.
//
// The retries never run on the capture callback and never under the station's lock; stop
// cancels a pending retry or a login in progress within about 50 ms. Every step is logged.
//
// REQUIRES: start and stop come from the owner's threads, one at a time (the stream's open
// and close). The figures may be read from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "platform/thread.h"
#include "stream/server_endpoint.h"

class SourceLink {
 public:
  enum class State : int { Closed, Connecting, Connected, Retrying, Refused };
  static constexpr int FIRST_RETRY_MS = 1000;
  static constexpr int LONGEST_RETRY_MS = 30000;
  static constexpr int LASTING_LOGIN_MS = 30000;

  explicit SourceLink(ServerEndpoint& endpoint) : endpoint_(endpoint) {}
  ~SourceLink() { stop(); }
  SourceLink(const SourceLink&) = delete;
  SourceLink& operator=(const SourceLink&) = delete;

  // Starts logging in, unless no server is configured (port 0) or it runs already.
  void start();
  // Cancels whatever is pending, waits for the thread and closes the connection.
  void stop();
  // Tells the thread that the connection may have been lost (any thread may call it).
  void wake() { wake_.set(); }

  State state() const { return state_; }
  // Seconds until the next login attempt while Retrying or Refused, otherwise 0.
  std::int64_t seconds_to_next_attempt() const;
  // Seconds since the current connection's login while Connected, otherwise 0.
  std::int64_t seconds_connected() const;
  // Logins that succeeded after the first one.
  std::uint32_t reconnects() const { return reconnects_; }

 private:
  void run();
  // Waits until the time has passed or stop was asked for.
  void pause(int milliseconds);

  ServerEndpoint& endpoint_;
  std::thread thread_;
  platform::AutoResetEvent wake_;
  std::atomic<bool> stopping_{false};
  std::atomic<State> state_{State::Closed};
  // Milliseconds on the steady clock, so that a change of the system's time does not move
  // them.
  std::atomic<std::int64_t> next_attempt_ms_{0};
  std::atomic<std::int64_t> connected_since_ms_{0};
  std::atomic<std::uint32_t> reconnects_{0};
  bool logged_in_once_ = false;
};

const char* link_state_text(SourceLink::State state);
