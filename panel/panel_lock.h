// The panel password. settings/panel holds one line, the password's Argon2id hash in
// libsodium's string form ("$argon2id$v=19$m=65536,t=2,p=1$..."), never the password; the
// file is readable and writable by the running account only. Without the file the panel is
// open. With it, every request that the access guard checks needs HTTP Basic credentials
// with that password (any user name).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "panel/page_handler.h"
#include "platform/clock.h"
#include "text/result.h"

namespace panel {

// Sets the panel password of the file at path: an empty password removes the file (a
// missing file is no error), any other is hashed (crypto_pwhash_str with libsodium's
// interactive limits) and written whole, owner-only. Fails, saying why, when the hash or the
// file could not be made; the old file then stays as it was.
Result store_panel_password(const std::string& path, const std::string& password);

// The lock that the access guard asks about every request under the control path.
//
// An Argon2id check costs tens of milliseconds and tens of MiB, so at most one runs at a
// time, and a credential once verified is remembered for the life of the process (as a hash
// of the Authorization header's value keyed with a key drawn at construction; neither the
// password nor the header is kept): the status page's refresh once a second costs no check.
// A remembered credential is looked up before, and never behind, a check that is running.
//
// Guessing is held off twice, and neither way costs a check:
// - An address that gave max_failures wrong passwords within failure_window is answered 429
//   for block_time, whatever else it sends. Blocks are kept apart from the counts, so no
//   number of other addresses can free a blocked one before its time.
// - While max_station_failures wrong passwords were checked within failure_window, from
//   whatever addresses, every credential that is not remembered is answered 429 until the
//   oldest of them is out of the window: many addresses together get no more guesses a
//   minute than that. A request without credentials still gets its 401.
// The log says when the station-wide refusal begins and, at the first request after it, that
// it ended. Every table is bounded: the station-wide rule allows at most
// max_station_failures wrong checks a window, so at most that many addresses have counts
// and a few are blocked at a time.
//
// Thread-safe: check may be called from every connection thread at once. load is called
// before the server starts.
class PanelLock {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::size_t max_remembered = 32;
  static constexpr std::size_t max_addresses = 256;
  static constexpr std::size_t max_failures = 5;
  static constexpr std::size_t max_station_failures = 20;
  static constexpr Clock::duration failure_window = std::chrono::seconds(60);
  static constexpr Clock::duration block_time = std::chrono::seconds(60);

  PanelLock();
  PanelLock(const PanelLock&) = delete;
  PanelLock& operator=(const PanelLock&) = delete;

  // Reads the panel password file at path and logs one line saying whether the panel is
  // open or locked. A missing file leaves the panel open. A file that is there but cannot be
  // read, or holds no usable hash, locks the panel against every password (and says so).
  void load(const std::string& path);

  bool is_locked() const { return locked_; }

  // Null when the request may go on: the panel is open, or the request carries Basic
  // credentials with the password. Otherwise the status to answer: 401 with the
  // WWW-Authenticate header added to response, or 429 with Retry-After (whole seconds until
  // a check is possible again) for an address that gave too many wrong passwords, or for
  // credentials not yet verified while the station-wide limit holds. now is the steady
  // clock's time of the request.
  const httpserver::HTTP_Status* check(const httpserver::HTTP_Request& request,
                                       httpserver::HTTP_Response& response, Clock::time_point now = platform::steady_now());

  // How many Argon2id checks have run.
  std::uint64_t hash_checks() const { return hash_checks_.load(); }

 private:
  using Digest = std::array<unsigned char, 32>;
  struct Failures {
    std::vector<Clock::time_point> times;  // the wrong passwords within the window, oldest first
  };

  Digest digest_of(const std::string& value) const;
  // The functions below REQUIRE state_mutex_ held.
  bool remembered(const Digest& digest) const;
  // How long the address stays blocked; zero when it is not.
  Clock::duration blocked_for(const std::string& address, Clock::time_point now);
  // How long the station-wide limit still holds; zero when it does not (and then, the first
  // time after it held, the log says so).
  Clock::duration station_limited_for(Clock::time_point now);
  void remember(const Digest& digest);
  void count_failure(const std::string& address, Clock::time_point now);

  bool locked_ = false;
  std::string hash_;
  std::array<unsigned char, 32> key_{};
  std::atomic<std::uint64_t> hash_checks_{0};

  std::mutex check_mutex_;  // one Argon2id check at a time; taken before state_mutex_
  mutable std::mutex state_mutex_;
  std::vector<Digest> remembered_;  // oldest first
  std::map<std::string, Failures> failures_;
  std::map<std::string, Clock::time_point> blocked_until_;
  std::deque<Clock::time_point> station_failures_;  // wrong checks within the window, oldest first
  bool station_limited_ = false;                    // the log said the station-wide limit began
  std::uint64_t refused_while_limited_ = 0;
};

}  // namespace panel
