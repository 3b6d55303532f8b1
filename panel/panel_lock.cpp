/*
 * Turns a stored password hash into an answer to each request: let it go on, 401 or 429. load runs
 * first and settles whether the panel is locked; check then works by elimination, from the cheap
 * lookups (remembered digest, address block, station-wide limit) to the one costly hash
 * verification. The tables behind those lookups change only under state_mutex_, while check_mutex_
 * is held across a verification and the recording of its result. A right password ends in
 * remember, a wrong one in count_failure, and both change what the next lookups find.
 */
#include "panel/panel_lock.h"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "log/event_log.h"
#include "platform/files.h"
#include "platform/static_files.h"
#include "webserver/request.h"
#include "webserver/response.h"

namespace panel {
namespace {

constexpr std::size_t panel_file_limit = 4096;

// sodium_init gives 0 the first time, 1 when it was done before and -1 on failure, hence the
// comparison with 0. The static runs it once, even with several threads arriving together.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Only text is folded, so lower must already be in lower case. The cast matters because tolower is
// undefined for a negative char.
bool same_letters(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != lower[i]) return false;
  return true;
}

// The password of Basic credentials ("Basic " and base64 of "user:password"); nothing for
// another scheme or a malformed value.
std::optional<std::string> basic_password(std::string_view value) {
  constexpr std::string_view scheme = "basic";
  // The size test comes first: a bare "Basic" has 5 characters and is turned away before the
  // character at index 5 is read.
  if (value.size() <= scheme.size() || !same_letters(value.substr(0, scheme.size()), scheme) ||
      (value[scheme.size()] != ' ' && value[scheme.size()] != '\t'))
    return std::nullopt;
  const std::string_view token = trimmed(value.substr(scheme.size()));
  if (token.empty()) return std::nullopt;
  // Base64 turns 4 characters into at most 3 bytes, so a buffer as long as the token is enough.
  std::string decoded(token.size(), '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Because end is passed, libsodium reports success even when it stops at a foreign character;
  // comparing end with the token's end is what rejects trailing rubbish.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(), token.data(),
                        token.size(), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != token.data() + token.size())
    return std::nullopt;
  decoded.resize(length);
  // The first colon divides the two, so "u:a:b" gives the password "a:b".
  const std::size_t colon = decoded.find(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string password = decoded.substr(colon + 1);
  sodium_memzero(decoded.data(), decoded.size());
  return password;
}

int whole_seconds(PanelLock::Clock::duration span) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(span).count());
}

// The pointer may lead into address, so it is good only while that string lives unchanged.
const char* shown(const std::string& address) { return address.empty() ? "an unknown address" : address.c_str(); }

const httpserver::HTTP_Status* unauthorized(httpserver::HTTP_Response& response) {
  response.headers.push_back("WWW-Authenticate: Basic realm=\"velvaRoNix\", charset=\"UTF-8\"");
  return httpserver::find_status(401);
}

const httpserver::HTTP_Status* too_many(httpserver::HTTP_Response& response, PanelLock::Clock::duration left) {
  // Rounded up, so that a client that waits as told finds the time over: 59.2 s left is announced
  // as 60.
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(left).count();
  response.headers.push_back("Retry-After: " + std::to_string(std::max<decltype(seconds)>(seconds, 1)));
  return httpserver::find_status(429);
}

}  // namespace

Result store_panel_password(const std::string& path, const std::string& password) {
  if (password.empty()) {
    std::error_code failure;
    // With an error_code, remove leaves it clear when there was no file, so removing twice
    // succeeds.
    std::filesystem::remove(path, failure);
    return failure ? Result::failure(failure.message()) : Result();
  }
  char hash[crypto_pwhash_STRBYTES];
  if (!sodium_ready() || crypto_pwhash_str(hash, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                           crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    return Result::failure("the password could not be hashed (not enough memory)");
  // The newline ends the line that load cuts out again.
  return platform::replace_file(path, std::string(hash) + "\n", platform::FileAccess::OwnerOnly);
}

PanelLock::PanelLock() {
  if (sodium_ready()) randombytes_buf(key_.data(), key_.size());
}

void PanelLock::load(const std::string& path) {
  std::string refused;
  std::optional<std::string> text = platform::read_regular_file(path, panel_file_limit, &refused);
  if (!refused.empty()) eventlog::log_event("panel password file not read: %s", refused.c_str());
  // A refused file is there, though a link to nothing may not look so.
  if (!text && refused.empty() && !platform::path_exists(path)) {
    locked_ = false;
    eventlog::log_event("panel open: no panel password set (velvaronix password sets one)");
    return;
  }
  // Set before the hash is looked at, so that every way out from here on leaves the panel locked.
  locked_ = true;
  // Without a newline find gives npos and the whole text is taken; trimming also drops the '\r' of
  // a file edited with CRLF line ends.
  hash_ = text ? std::string(trimmed(std::string_view(*text).substr(0, text->find('\n')))) : std::string();
  // A string that libsodium cannot read as a hash verifies no password.
  if (!sodium_ready() ||
      crypto_pwhash_str_needs_rehash(hash_.c_str(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                     crypto_pwhash_MEMLIMIT_INTERACTIVE) < 0) {
    // Reached for -1 alone, not for 1, which means a readable hash made with other limits; such a
    // hash still verifies. An empty hash_ makes check treat each password as wrong, and count it.
    hash_.clear();
    eventlog::log_event("panel locked, but the panel password file holds no usable password: every login "
                        "is refused (velvaronix password sets a new one)");
    return;
  }
  eventlog::log_event("panel locked by the panel password");
}

// The whole header value is hashed, so the same password under another user name, or with other
// spacing, is a different digest and needs a verification of its own.
PanelLock::Digest PanelLock::digest_of(const std::string& value) const {
  Digest digest{};
  crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(value.data()),
                     value.size(), key_.data(), key_.size());
  return digest;
}

// sodium_memcmp takes the same time wherever two digests differ, so the timing does not tell how
// much of one matched.
bool PanelLock::remembered(const Digest& digest) const {
  return std::any_of(remembered_.begin(), remembered_.end(), [&](const Digest& known) {
    return sodium_memcmp(known.data(), digest.data(), digest.size()) == 0;
  });
}

PanelLock::Clock::duration PanelLock::blocked_for(const std::string& address, Clock::time_point now) {
  auto found = blocked_until_.find(address);
  if (found == blocked_until_.end()) return Clock::duration::zero();
  // A block ends at its exact last instant, and its entry is dropped by the request that finds it
  // expired.
  if (found->second <= now) {
    blocked_until_.erase(found);
    return Clock::duration::zero();
  }
  return found->second - now;
}

PanelLock::Clock::duration PanelLock::station_limited_for(Clock::time_point now) {
  // Dropping from the front relies on the oldest-first order.
  while (!station_failures_.empty() && station_failures_.front() + failure_window <= now)
    station_failures_.pop_front();
  // The limit lifts as soon as the oldest failure leaves the window: with 20 failures at seconds 0
  // to 19, a request at 25 gets 0 + 60 - 25 = 35 s, and at 60 one is dropped, 19 remain and the
  // answer is zero.
  if (station_failures_.size() >= max_station_failures) return station_failures_.front() + failure_window - now;
  if (station_limited_) {
    station_limited_ = false;
    eventlog::log_event("panel logins checked again: the station-wide limit has ended (%llu refused meanwhile)",
                        static_cast<unsigned long long>(refused_while_limited_));
    refused_while_limited_ = 0;
  }
  return Clock::duration::zero();
}

void PanelLock::remember(const Digest& digest) {
  if (remembered(digest)) return;
  // Oldest by acceptance, not by last use: the 33rd credential pushes out the first, which then
  // has to be verified again.
  if (remembered_.size() >= max_remembered) remembered_.erase(remembered_.begin());
  remembered_.push_back(digest);
}

void PanelLock::count_failure(const std::string& address, Clock::time_point now) {
  eventlog::log_event("panel login failed from %s", shown(address));

  // Counts whose wrong passwords are all out of the window say nothing any more. The
  // station-wide limit keeps the live ones few; the bound holds whatever the clock does.
  std::erase_if(failures_, [&](const auto& entry) {
    // The newest time decides, so an entry stays while at least one of its failures is live. Empty
    // entries go too, which lets the search below call back() on each one left.
    return entry.second.times.empty() || entry.second.times.back() + failure_window <= now;
  });
  auto found = failures_.find(address);
  if (found == failures_.end()) {
    if (failures_.size() >= max_addresses)
      failures_.erase(std::min_element(failures_.begin(), failures_.end(), [](const auto& a, const auto& b) {
        return a.second.times.back() < b.second.times.back();
      }));
    found = failures_.emplace(address, Failures{}).first;
  }
  std::vector<Clock::time_point>& times = found->second.times;
  // Failures at seconds 0 and 30 followed by one at 61 leave 30 and 61, a count of 2.
  std::erase_if(times, [&](Clock::time_point at) { return at + failure_window <= now; });
  times.push_back(now);
  if (times.size() >= max_failures) {
    // The count becomes a block, and the address starts from zero once that ends. times refers
    // into the erased entry and must not be used after this.
    failures_.erase(found);
    // blocked_for drops an expired block only when its address asks again; this clears those of
    // addresses that never return.
    std::erase_if(blocked_until_, [&](const auto& entry) { return entry.second <= now; });
    blocked_until_[address] = now + block_time;
    eventlog::log_event("panel logins from %s refused for %d s: %d wrong passwords within %d s", shown(address),
                        whole_seconds(block_time), static_cast<int>(max_failures), whole_seconds(failure_window));
  }

  station_failures_.push_back(now);
  // The failure is added first, so the 20th itself starts the limit. The flag keeps the log to one
  // line for each spell; station_limited_for resets it.
  if (station_limited_for(now) > Clock::duration::zero() && !station_limited_) {
    station_limited_ = true;
    eventlog::log_event("panel logins refused station-wide: %d wrong passwords within %d s; only logins already "
                        "accepted are let in until fewer are",
                        static_cast<int>(max_station_failures), whole_seconds(failure_window));
  }
}

const httpserver::HTTP_Status* PanelLock::check(const httpserver::HTTP_Request& request,
                                                httpserver::HTTP_Response& response, Clock::time_point now) {
  if (!locked_) return nullptr;
  const std::optional<std::string> value = httpserver::header_value(request, "authorization");
  // The empty digest merely fills the variable: without a header it is never looked up, as value
  // is tested first here and a missing password returns before may_check.
  const Digest digest = value ? digest_of(*value) : Digest{};
  {
    // Never behind check_mutex_: a login already accepted does not wait for a guess's check.
    std::lock_guard<std::mutex> state(state_mutex_);
    // Asked before the block, so an accepted login passes even from a blocked address.
    if (value && remembered(digest)) return nullptr;
    if (Clock::duration left = blocked_for(request.peer, now); left > Clock::duration::zero())
      return too_many(response, left);
  }
  std::optional<std::string> password = value ? basic_password(*value) : std::nullopt;
  // Missing or malformed credentials are no guess: they get the 401 without being counted as a
  // failure.
  if (!password) return unauthorized(response);

  // Whether a check may run: the credential may have been verified meanwhile, the address
  // refused, or the station-wide limit reached. Asked before the wait for the check, so that
  // a flood of guesses is answered without queueing, and again after it.
  enum class Outcome { admitted, refused, check };
  // Shared by the two lambdas: may_check sets it, and answer reads it for a refusal.
  Clock::duration left{};
  auto may_check = [&] {
    std::lock_guard<std::mutex> state(state_mutex_);
    if (remembered(digest)) return Outcome::admitted;
    left = blocked_for(request.peer, now);
    if (left > Clock::duration::zero()) return Outcome::refused;
    left = station_limited_for(now);
    if (left > Clock::duration::zero()) {
      // Counts refusals by the station-wide limit, not by an address block, for the log line that
      // reports its end.
      ++refused_while_limited_;
      return Outcome::refused;
    }
    return Outcome::check;
  };
  auto answer = [&](Outcome outcome) {
    sodium_memzero(password->data(), password->size());
    return outcome == Outcome::admitted ? nullptr : too_many(response, left);
  };

  if (Outcome outcome = may_check(); outcome != Outcome::check) return answer(outcome);
  // may_check has released state_mutex_ by now. Waiting here while holding it would stall accepted
  // logins and could deadlock with the thread that is verifying and needs it to record its result.
  std::lock_guard<std::mutex> one_at_a_time(check_mutex_);
  // With 19 failures counted and two guesses waiting, the first becomes the 20th and the second is
  // refused here without a verification.
  if (Outcome outcome = may_check(); outcome != Outcome::check) return answer(outcome);
  ++hash_checks_;
  // Runs without state_mutex_, so remembered logins are answered meanwhile. hash_ needs no lock
  // because load alone writes it.
  const bool right =
      !hash_.empty() && crypto_pwhash_str_verify(hash_.c_str(), password->data(), password->size()) == 0;
  sodium_memzero(password->data(), password->size());

  // Counted before the next check may start, so that no more wrong checks run than the
  // limits allow.
  std::lock_guard<std::mutex> state(state_mutex_);
  if (right) {
    remember(digest);
    eventlog::log_event("panel login accepted from %s", shown(request.peer));
    return nullptr;
  }
  // The failure that reaches a limit is still answered 401; the 429 starts with the next request.
  count_failure(request.peer, now);
  return unauthorized(response);
}

}  // namespace panel
