// The panel password: the file the command writes, and the lock's answers to requests with
// and without credentials, its memory of verified credentials and its refusal of an address
// that keeps guessing and of guesses from many addresses together. The hashes are real
// Argon2id hashes; the check counter tells which answers cost a check.
#include "panel/panel_lock.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "panel/access_guard.h"
#include "tests/temp_home.h"
#include "webserver/request.h"
#include "webserver/response.h"

namespace {

using httpserver::HTTP_Request;
using httpserver::HTTP_Response;
using panel::PanelLock;
using std::chrono::seconds;

// With a colon and a letter beyond ASCII: everything after the first colon of the
// credentials is the password, as UTF-8.
const std::string PASSWORD = "right:horse \xc3\xa9";
// The test compares this header whole. The charset parameter asks the client to send the
// credentials as UTF-8, which the last letter of PASSWORD depends on.
const std::string CHALLENGE = "WWW-Authenticate: Basic realm=\"velvaRoNix\", charset=\"UTF-8\"";

std::string base64(const std::string& text) {
  std::string out(sodium_base64_ENCODED_LEN(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // The length macro counts the terminating NUL, which has to go before the text is put into a
  // header: three bytes take a buffer of 5 and leave a string of 4.
  out.resize(out.find('\0'));
  return out;
}

std::string basic(const std::string& user, const std::string& password) {
  return "Authorization: Basic " + base64(user + ":" + password);
}

// peer is the address that the lock counts wrong passwords against. An empty header adds no line
// at all, which makes a request without credentials.
HTTP_Request request(const std::string& header, const std::string& peer = "192.0.2.7") {
  HTTP_Request made;
  made.lines = {"GET /velvaronix/status.json HTTP/1.1", "Host: 127.0.0.1"};
  made.peer = peer;
  if (!header.empty()) made.lines.push_back(header);
  return made;
}

struct Answer {
  int code = 0;  // 0: admitted
  std::vector<std::string> headers;
};

class PanelLockTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new TempHome;
    const Result stored = panel::store_panel_password(home_->settings_file("panel"), PASSWORD);
    ASSERT_TRUE(stored) << stored.reason();
  }
  static void TearDownTestSuite() {
    delete home_;
    home_ = nullptr;
  }
  void SetUp() override { lock_.load(home_->settings_file("panel")); }

  // The time is passed in, so that a test can step over the failure window and the block time
  // without sleeping. A null status becomes code 0.
  Answer ask(const HTTP_Request& made, PanelLock::Clock::time_point now) {
    HTTP_Response response;
    const httpserver::HTTP_Status* status = lock_.check(made, response, now);
    return {status ? status->code : 0, response.headers};
  }
  // Requests made this way all carry the same instant, start_, so no time passes between them for
  // the lock.
  Answer ask(const std::string& header, const std::string& peer = "192.0.2.7") {
    return ask(request(header, peer), start_);
  }

  // The same password under a hash of the cheapest Argon2id settings, for the tests that
  // need many checks: what they show does not depend on the cost of one.
  void load_cheap_hash() {
    char hash[crypto_pwhash_STRBYTES];
    ASSERT_EQ(crypto_pwhash_str(hash, PASSWORD.data(), PASSWORD.size(), crypto_pwhash_OPSLIMIT_MIN,
                                crypto_pwhash_MEMLIMIT_MIN),
              0);
    cheap_.write("panel", std::string(hash) + "\n");
    lock_.load(cheap_.settings_file("panel"));
  }

  static TempHome* home_;
  TempHome cheap_;
  PanelLock lock_;
  const PanelLock::Clock::time_point start_ = PanelLock::Clock::now();
};
TempHome* PanelLockTest::home_ = nullptr;

TEST(PanelPasswordFile, HoldsTheHashNotThePasswordAndAnEmptyPasswordRemovesIt) {
  TempHome home;
  const std::string path = home.settings_file("panel");
  const Result stored = panel::store_panel_password(path, "sesame");
  ASSERT_TRUE(stored) << stored.reason();
  const std::string text = home.read("panel");
  EXPECT_TRUE(text.starts_with("$argon2id$v=19$m=65536,t=2,p=1$")) << text;
  EXPECT_TRUE(text.ends_with("\n")) << text;
  EXPECT_EQ(text.find("sesame"), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);

  const Result removed = panel::store_panel_password(path, "");
  ASSERT_TRUE(removed) << removed.reason();
  EXPECT_FALSE(home.exists("panel"));
  EXPECT_TRUE(panel::store_panel_password(path, "")) << "nothing to remove is no failure";

  TempHome bare(false);
  const Result refused = panel::store_panel_password(bare.settings_file("panel"), "sesame");
  EXPECT_FALSE(refused);
  EXPECT_FALSE(refused.reason().empty());
}

TEST(PanelLockOpen, WithoutTheFileEverythingIsAdmittedWithoutACheck) {
  TempHome home;
  PanelLock lock;
  lock.load(home.settings_file("panel"));
  EXPECT_FALSE(lock.is_locked());
  // No credentials, a wrong password and another scheme are alike to an open panel: a null status,
  // no challenge header and no hash check.
  for (const std::string& header : {std::string(), basic("a", "wrong"), std::string("Authorization: Bearer x")}) {
    HTTP_Response response;
    EXPECT_EQ(lock.check(request(header), response), nullptr) << header;
    EXPECT_TRUE(response.headers.empty());
  }
  EXPECT_EQ(lock.hash_checks(), 0u);
}

TEST(PanelLockOpen, AFileWithoutAUsableHashRefusesEveryPassword) {
  // An empty file, plain text and a hash that breaks off after its prefix all count as a password
  // file that is there, so the panel must lock rather than stay open.
  for (const std::string& text : {std::string(""), std::string("sesame\n"), std::string("$argon2id$v=19$broken\n")}) {
    TempHome home;
    home.write("panel", text);
    PanelLock lock;
    lock.load(home.settings_file("panel"));
    EXPECT_TRUE(lock.is_locked()) << text;
    HTTP_Response response;
    // The password sent is the very text of the second file, which shows that the file's content
    // is never compared as a plain password.
    const httpserver::HTTP_Status* status = lock.check(request(basic("u", "sesame")), response);
    ASSERT_NE(status, nullptr) << text;
    EXPECT_EQ(status->code, 401) << text;
  }
}

TEST_F(PanelLockTest, RefusesMissingMalformedAndWrongCredentialsWith401) {
  ASSERT_TRUE(lock_.is_locked());
  struct Case {
    std::string header;
    bool checked;  // well-formed Basic credentials: a hash check decides
  };
  // The false cases fail before hashing: no header, another scheme, no credentials, bytes outside
  // the base64 alphabet, 23 characters where 24 are needed, no colon after decoding, no space
  // after the scheme. The true ones decode well and reach the hash. A trailing space is not
  // trimmed, and in the last case the first colon splits, so the password tried is all that
  // follows "right:".
  const std::vector<Case> cases = {
      {"", false},
      {"Authorization: Bearer " + base64("u:" + PASSWORD), false},
      {"Authorization: Basic", false},
      {"Authorization: Basic !!" + base64("u:" + PASSWORD), false},
      {"Authorization: Basic " + base64("u:" + PASSWORD).substr(1), false},
      {"Authorization: Basic " + base64("no colon at all"), false},
      {"Authorization:Basic" + base64("u:" + PASSWORD), false},
      {basic("u", "wrong"), true},
      {basic("u", PASSWORD + " "), true},
      {basic("u", ""), true},
      {basic(PASSWORD, "right"), true},
  };
  std::uint64_t checks = 0;
  int peer = 0;
  for (const Case& c : cases) {
    // One address each, so that the wrong passwords do not add up to a refusal.
    const Answer answer = ask(c.header, "192.0.2." + std::to_string(++peer));
    EXPECT_EQ(answer.code, 401) << c.header;
    EXPECT_EQ(answer.headers, std::vector<std::string>{CHALLENGE}) << c.header;
    if (c.checked) ++checks;
    // Compared after each case, so that a check too many or too few is reported with the header
    // that caused it.
    EXPECT_EQ(lock_.hash_checks(), checks) << c.header;
  }
}

TEST_F(PanelLockTest, AdmitsThePasswordWithAnyUserNameAndRemembersIt) {
  EXPECT_EQ(ask(basic("operator", PASSWORD)).code, 0);
  EXPECT_EQ(lock_.hash_checks(), 1u);
  // The memory goes by the header's value and not by the address, so the same credentials from
  // another peer are admitted without a check.
  for (int again = 0; again < 3; ++again) EXPECT_EQ(ask(basic("operator", PASSWORD), "198.51.100.1").code, 0);
  EXPECT_EQ(lock_.hash_checks(), 1u) << "a remembered credential costs no check";

  // Both headers differ in value from the remembered one, so each costs a check, 2 and then 3.
  // They also show that the user name may be empty and that case and extra spaces around the
  // scheme do not matter.
  EXPECT_EQ(ask(basic("", PASSWORD)).code, 0);
  EXPECT_EQ(ask("authorization:   basic   " + base64("x:" + PASSWORD)).code, 0);
  EXPECT_EQ(lock_.hash_checks(), 3u);

}

TEST_F(PanelLockTest, FiveWrongPasswordsFromOneAddressGive429ForAMinute) {
  const std::string attacker = "203.0.113.9";
  // Wrong passwords spread over more than the window do not add up.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ask(request(basic("u", "guess"), attacker), start_).code, 401);
  // At 61 seconds the four guesses at start_ have left the 60 second window, so this one stands
  // alone.
  EXPECT_EQ(ask(request(basic("u", "guess"), attacker), start_ + seconds(61)).code, 401);
  // The same wrong header was sent five times and cost five checks: only verified credentials are
  // remembered.
  EXPECT_EQ(lock_.hash_checks(), 5u);

  // The last failure, at 61 seconds, is now 139 seconds old, so the count begins again from zero.
  const auto t = start_ + seconds(200);
  // The fifth wrong password is itself still checked and answered 401; the refusal begins with the
  // request after it.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ask(request(basic("u", "guess" + std::to_string(i)), attacker), t).code, 401);
  EXPECT_EQ(lock_.hash_checks(), 10u);

  // Refused without a check, the right password and no credentials alike.
  for (const std::string& header : {basic("u", "guess"), basic("u", PASSWORD), std::string()}) {
    const Answer refused = ask(request(header, attacker), t + seconds(1));
    EXPECT_EQ(refused.code, 429) << header;
    // Blocked from t for 60 seconds and asked at t + 1, the address has 59 left. Retry-After is
    // the only header, with no challenge beside it.
    EXPECT_EQ(refused.headers, std::vector<std::string>{"Retry-After: 59"}) << header;
  }
  EXPECT_EQ(lock_.hash_checks(), 10u);

  // Another address is still checked, and admitted.
  EXPECT_EQ(ask(request(basic("operator", PASSWORD), "192.0.2.8"), t + seconds(2)).code, 0);
  EXPECT_EQ(ask(request(basic("u", "guess"), "192.0.2.8"), t + seconds(2)).code, 401);
  EXPECT_EQ(lock_.hash_checks(), 12u);
  // A credential already verified is admitted from the refused address too: it guesses nothing.
  EXPECT_EQ(ask(request(basic("operator", PASSWORD), attacker), t + seconds(3)).code, 0);

  // After the minute the address is checked again.
  EXPECT_EQ(ask(request(basic("u", PASSWORD), attacker), t + seconds(60)).code, 0);
  EXPECT_EQ(lock_.hash_checks(), 13u);
}

// Wrong passwords from many addresses, one each, so that no address is blocked: after 20 in
// a minute every credential not yet verified is refused without a check until the oldest of
// them is a minute old; a login verified before goes on, and a request without credentials
// still gets the password prompt.
TEST_F(PanelLockTest, TwentyWrongPasswordsAMinuteFromAnyAddressesHoldOffEveryNewCredential) {
  load_cheap_hash();
  const std::string known = basic("operator", PASSWORD);
  ASSERT_EQ(ask(request(known, "198.51.100.1"), start_).code, 0);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 20; ++i) {
    const std::string peer = "10.0." + std::to_string(i) + ".1";
    ASSERT_EQ(ask(request(basic("u", "guess" + std::to_string(i)), peer), start_ + seconds(i)).code, 401) << i;
  }
  ASSERT_EQ(lock_.hash_checks(), 21u);

  const struct {
    int at;  // seconds after the first wrong password
    std::string peer;
    std::string header;
    int code;
    std::optional<int> retry_after;
    std::uint64_t checks;  // after the answer
  } cases[] = {
      {25, "10.1.0.1", basic("u", "guess"), 429, 35, 21},             // a new address
      {25, "10.0.3.1", basic("u", "guess"), 429, 35, 21},             // one that guessed before
      {30, "10.1.0.2", basic("someone", PASSWORD), 429, 30, 21},      // the right password, not yet known
      {30, "10.1.0.3", "", 401, std::nullopt, 21},                    // no credentials: the prompt
      {30, "10.1.0.4", known, 0, std::nullopt, 21},                   // a login accepted before
      {59, "198.51.100.1", known, 0, std::nullopt, 21},
      {59, "10.1.0.5", basic("u", "guess"), 429, 1, 21},
      {60, "10.1.0.6", basic("u", "guess"), 401, std::nullopt, 22},   // the first is out: one check
      {60, "10.1.0.7", basic("u", "guess"), 429, 1, 22},              // and the 20 are full again
      {61, "10.1.0.8", basic("someone", PASSWORD), 0, std::nullopt, 23},
      {61, "10.1.0.9", basic("u", "guess"), 401, std::nullopt, 24},  // the second is out too
      {61, "10.1.0.9", basic("u", "guess"), 429, 1, 24},
  };
  for (const auto& c : cases) {
    const Answer answer = ask(request(c.header, c.peer), start_ + seconds(c.at));
    EXPECT_EQ(answer.code, c.code) << c.at << " " << c.peer << " " << c.header;
    if (c.retry_after) {
      EXPECT_EQ(answer.headers, std::vector<std::string>{"Retry-After: " + std::to_string(*c.retry_after)})
          << c.at << " " << c.peer;
    }
    EXPECT_EQ(lock_.hash_checks(), c.checks) << c.at << " " << c.peer;
  }
  const std::string log = testing::internal::GetCapturedStderr();
  // It began at the twentieth, ended when the first was out, and began again with the next.
  const std::string began = "panel logins refused station-wide: 20 wrong passwords within 60 s";
  const std::string ended = "panel logins checked again: the station-wide limit has ended (";
  ASSERT_NE(log.find(began), std::string::npos) << log;
  EXPECT_NE(log.find(ended + "4 refused meanwhile)"), std::string::npos) << log;
  EXPECT_LT(log.find(began), log.find(ended)) << log;
  EXPECT_NE(log.find(began, log.find(ended)), std::string::npos) << log;
  EXPECT_EQ(log.find("guess"), std::string::npos) << log;
  EXPECT_EQ(log.find(PASSWORD), std::string::npos) << log;
}

// A blocked address is refused for its whole minute, however many other addresses guess in
// it: the station-wide limit leaves them 15 checks, and no count of theirs frees the block.
TEST_F(PanelLockTest, ABlockedAddressStaysBlockedWhateverOtherAddressesDo) {
  load_cheap_hash();
  const std::string attacker = "203.0.113.9";
  for (int i = 0; i < 5; ++i) ASSERT_EQ(ask(request(basic("u", "guess"), attacker), start_).code, 401);
  int checked = 0;
  for (int i = 0; i < 300; ++i) {
    const std::string peer = "10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".1";
    const Answer answer = ask(request(basic("u", "guess"), peer), start_ + seconds(1 + i / 10));
    ASSERT_TRUE(answer.code == 401 || answer.code == 429) << i;
    if (answer.code == 401) ++checked;
    const Answer blocked = ask(request(basic("u", PASSWORD), attacker), start_ + seconds(1 + i / 10));
    ASSERT_EQ(blocked.code, 429) << "after " << i + 1 << " other addresses";
    ASSERT_EQ(blocked.headers, std::vector<std::string>{"Retry-After: " + std::to_string(59 - i / 10)});
  }
  EXPECT_EQ(checked, 15);
  EXPECT_EQ(lock_.hash_checks(), 20u);
  // Its minute over, and the five out of the station-wide window, it is checked again.
  EXPECT_EQ(ask(request(basic("u", PASSWORD), attacker), start_ + seconds(60)).code, 0);
  EXPECT_EQ(lock_.hash_checks(), 21u);
}

// A login already accepted never waits for a check. The panel file here holds a hash that
// takes long to check (about a second); while a guess is checked, the accepted login is
// answered in far less than the time of a check, where waiting behind it would take most of
// one.
TEST(PanelLockWait, AnAcceptedLoginIsAnsweredWhileAGuessIsChecked) {
  using Clock = std::chrono::steady_clock;
  char hash[crypto_pwhash_STRBYTES];
  ASSERT_EQ(sodium_init() >= 0, true);
  ASSERT_EQ(crypto_pwhash_str(hash, PASSWORD.data(), PASSWORD.size(), 12, crypto_pwhash_MEMLIMIT_INTERACTIVE), 0);
  TempHome home;
  home.write("panel", std::string(hash) + "\n");
  PanelLock lock;
  lock.load(home.settings_file("panel"));
  HTTP_Response ignored;
  const Clock::time_point login = Clock::now();
  ASSERT_EQ(lock.check(request(basic("operator", PASSWORD)), ignored), nullptr);
  const Clock::duration one_check = Clock::now() - login;

  std::future<int> guess = std::async(std::launch::async, [&] {
    HTTP_Response response;
    const httpserver::HTTP_Status* status = lock.check(request(basic("u", "guess"), "10.0.0.1"), response);
    return status ? status->code : 0;
  });
  // The guess's check has begun (the counter goes up as it starts).
  for (int i = 0; i < 2000 && lock.hash_checks() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(lock.hash_checks(), 2u);
  for (const char* peer : {"192.0.2.7", "10.0.0.2"}) {
    HTTP_Response response;
    const Clock::time_point asked = Clock::now();
    EXPECT_EQ(lock.check(request(basic("operator", PASSWORD), peer), response), nullptr) << peer;
    EXPECT_LT(Clock::now() - asked, one_check / 2) << peer << ": the accepted login waited for the guess";
  }
  EXPECT_EQ(guess.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the accepted login was answered only after the guess";
  EXPECT_EQ(guess.get(), 401);
  EXPECT_EQ(lock.hash_checks(), 2u);
}

TEST_F(PanelLockTest, TheGuardAsksTheLockUnderTheControlPathOnly) {
  panel::AccessGuard guard;
  guard.lock.load(home_->settings_file("panel"));
  // The control path counts when it ends the target or is followed by "?" or "/".
  for (const char* target : {"/velvaronix", "/velvaronix?mode=tune&band=fm&f=80.70", "/velvaronix/status"}) {
    HTTP_Request made = request("");
    HTTP_Response response;
    const httpserver::HTTP_Status* status = panel::access_guard_callback(&guard, target, made, response);
    ASSERT_NE(status, nullptr) << target;
    EXPECT_EQ(status->code, 401) << target;
  }
  // Sharing the first characters is not enough: with "." or another letter after the path, the
  // request goes on without credentials.
  for (const char* target : {"/velvaronix.css", "/index.html", "/velvaronixx"}) {
    HTTP_Request made = request("");
    HTTP_Response response;
    EXPECT_EQ(panel::access_guard_callback(&guard, target, made, response), nullptr) << target;
  }
}

}  // namespace
