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
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace httpserver {
struct HTTP_Request;
struct HTTP_Response;
struct HTTP_Status;
}  // namespace httpserver

namespace panel {

// Sets the panel password of the file at path: an empty password removes the file (a
// missing file is no error), any other is hashed (crypto_pwhash_str with libsodium's
// interactive limits) and written whole, owner-only. False when the hash or the file could
// not be made; error then says why and the old file stays as it was.
bool store_panel_password(const std::string& path, const std::string& password, std::string* error);

// The lock that the access guard asks about every request under the control path.
//
// An Argon2id check costs tens of milliseconds and tens of MiB, so at most one runs at a
// time, and a credential once verified is remembered for the life of the process (as a hash
// of the Authorization header's value keyed with a key drawn at construction; neither the
// password nor the header is kept): the status page's refresh once a second costs no check.
// An address that gave max_failures wrong passwords within failure_window is answered 429
// for block_time without a check. Both tables are bounded.
//
// Thread-safe: check may be called from every connection thread at once. load is called
// before the server starts.
class PanelLock {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::size_t max_remembered = 32;
  static constexpr std::size_t max_addresses = 256;
  static constexpr std::size_t max_failures = 5;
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
  // WWW-Authenticate header added to response, or 429 with Retry-After for an address
  // that gave too many wrong passwords. now is the steady clock's time of the request.
  const httpserver::HTTP_Status* check(const httpserver::HTTP_Request& request,
                                       httpserver::HTTP_Response& response, Clock::time_point now = Clock::now());

  // How many Argon2id checks have run.
  std::uint64_t hash_checks() const { return hash_checks_.load(); }

 private:
  using Digest = std::array<unsigned char, 32>;
  struct Failures {
    std::vector<Clock::time_point> times;  // the wrong passwords within the window, oldest first
    Clock::time_point blocked_until{};
    Clock::time_point last{};
  };

  Digest digest_of(const std::string& value) const;
  // REQUIRES: state_mutex_ held.
  bool remembered(const Digest& digest) const;
  Clock::duration blocked_for(const std::string& address, Clock::time_point now) const;
  void remember(const Digest& digest);
  void count_failure(const std::string& address, Clock::time_point now);

  bool locked_ = false;
  std::string hash_;
  std::array<unsigned char, 32> key_{};
  std::atomic<std::uint64_t> hash_checks_{0};

  std::mutex check_mutex_;  // one Argon2id check at a time
  mutable std::mutex state_mutex_;
  std::vector<Digest> remembered_;  // oldest first
  std::map<std::string, Failures> failures_;
};

}  // namespace panel
