// The access guard over requests as the web server hands them over: which names, origins
// and referrers may reach the panel, and that everything outside the control path is let by.
#include "panel/access_guard.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "webserver/request.h"
#include "webserver/response.h"

namespace {

using Lines = std::vector<std::string>;

struct GuardCase {
  const char* target;
  Lines headers;
  int code;  // 0: let through to the panel
};

int guarded(const panel::AccessGuard& guard, const GuardCase& c, std::string& logged) {
  httpserver::HTTP_Request request;
  request.lines = {std::string("GET ") + c.target + " HTTP/1.1"};
  request.lines.insert(request.lines.end(), c.headers.begin(), c.headers.end());
  httpserver::HTTP_Response response;
  testing::internal::CaptureStderr();
  const httpserver::HTTP_Status* status = panel::access_guard_callback(
      const_cast<panel::AccessGuard*>(&guard), c.target, request, response);
  logged = testing::internal::GetCapturedStderr();
  if (status) {
    EXPECT_EQ(response.headers, (Lines{"X-Frame-Options: DENY", "Content-Security-Policy: frame-ancestors 'none'"}));
  } else {
    EXPECT_TRUE(response.headers.empty());
  }
  return status ? status->code : 0;
}

TEST(AccessGuard, AnswersOnlyTheStationsOwnNames) {
  panel::AccessGuard guard;
  guard.host_names = {"station.test", "radio"};
  const GuardCase cases[] = {
      {"/velvaronix", {}, 0},  // no Host at all: an HTTP/1.0 script
      {"/velvaronix", {"Host: 127.0.0.1:8080"}, 0},
      {"/velvaronix", {"host:10.0.0.5"}, 0},
      {"/velvaronix", {"Host: [::1]:8080"}, 0},
      {"/velvaronix", {"Host: [fe80::1:2]"}, 0},
      {"/velvaronix", {"Host: localhost:8080"}, 0},
      {"/velvaronix", {"Host: LocalHost."}, 0},
      {"/velvaronix/status.json", {"Host: station.test:8080"}, 0},
      {"/velvaronix/metrics", {"Host: 127.0.0.1:9090"}, 0},  // a scraper, by address
      {"/velvaronix/metrics", {"Host: evil.test:8080"}, 403},
      {"/velvaronix?mode=configserver", {"Host: RADIO"}, 0},
      {"/velvaronix", {"Host: rebind.attacker.example:8080", "Sec-Fetch-Site: same-origin"}, 403},
      {"/velvaronix/status", {"Host: evil.test"}, 403},
      {"/velvaronix", {"Host: station.test.evil.test"}, 403},
      {"/velvaronix", {"Host: 127.0.0.1.evil.test"}, 403},
      {"/velvaronix", {"Host: 1.2.3.4.5"}, 403},
      {"/velvaronix", {"Host: 256.1.1.1"}, 403},
      {"/velvaronix", {"Host: [::1"}, 403},
      {"/velvaronix", {"Host: [station.test]"}, 403},
      {"/velvaronix", {"Host: localhost:http"}, 403},
      {"/velvaronix", {"Host: "}, 403},
      {"/velvaronix", {"Host: station.test", "Host: evil.test"}, 403},
      // Outside the control path everything stays public.
      {"/velvaronix.css", {"Host: evil.test"}, 0},
      {"/index.html", {"Host: evil.test"}, 0},
      {"/velvaronixx", {"Host: evil.test"}, 0},
  };
  for (const GuardCase& c : cases) {
    std::string logged;
    const std::string trace = std::string(c.target) + (c.headers.empty() ? "" : " " + c.headers[0]);
    EXPECT_EQ(guarded(guard, c, logged), c.code) << trace;
    EXPECT_EQ(logged.find("refused a request for host") != std::string::npos, c.code == 403) << trace << logged;
  }
}

TEST(AccessGuard, RefusesChangesFromPagesOfAnotherOrigin) {
  panel::AccessGuard guard;
  guard.host_names = {"station.test"};
  const char* tune = "/velvaronix?mode=tune&band=fm&f=90.1";
  const Lines host = {"Host: station.test:8080"};
  auto with = [&](Lines more) {
    Lines all = host;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  const GuardCase cases[] = {
      // Where the browser sends Sec-Fetch-Site, it decides.
      {tune, with({"Sec-Fetch-Site: cross-site"}), 403},
      {tune, with({"sec-fetch-SITE:  same-site "}), 403},
      {tune, with({"Sec-Fetch-Site: same-origin"}), 0},
      {tune, with({"Sec-Fetch-Site: none"}), 0},
      {tune, with({"Sec-Fetch-Site: same-origin", "Origin: http://evil.test"}), 0},
      // Without it (a plain-http address on a LAN), Origin, then Referer.
      {tune, host, 0},
      {tune, with({"Origin: http://station.test:8080"}), 0},
      {tune, with({"Origin: HTTP://Station.Test:08080"}), 0},
      {tune, with({"Origin: http://evil.test"}), 403},
      {tune, with({"Origin: http://evil.test:8080"}), 403},
      {tune, with({"Origin: https://station.test:8080"}), 403},
      {tune, with({"Origin: http://station.test:8081"}), 403},
      {tune, with({"Origin: http://station.test"}), 403},
      {tune, with({"Origin: null"}), 403},
      {tune, with({"Origin: station.test:8080"}), 403},
      {tune, with({"Referer: http://station.test:8080/velvaronix?mode=configserver"}), 0},
      {tune, with({"Referer: http://evil.test/page.html"}), 403},
      {tune, with({"Referer: http://station.test:8080@evil.test/"}), 403},
      {tune, with({"Origin: http://station.test:8080", "Referer: http://evil.test/"}), 0},
      {tune, {"Origin: http://station.test:8080"}, 403},  // no Host to compare with
      {"/velvaronix?mode=tune&band=am&f=999", {"Host: station.test", "Origin: http://station.test:80"}, 0},
      {"/velvaronix?mode=insertpreset&tune=FM90.1&desc=x&submit=Insert", with({"Origin: http://evil.test"}), 403},
      {"/velvaronix?mode=configserver&address=a&port=1&password=&submit=Apply", with({"Referer: http://evil.test/"}), 403},
      // Pages that only show are not changes.
      {"/velvaronix", with({"Origin: http://evil.test", "Sec-Fetch-Site: cross-site"}), 0},
      {"/velvaronix?mode=configserver", with({"Referer: http://evil.test/"}), 0},
  };
  for (const GuardCase& c : cases) {
    std::string logged;
    std::string trace = c.target;
    for (const std::string& line : c.headers) trace += " | " + line;
    EXPECT_EQ(guarded(guard, c, logged), c.code) << trace;
    EXPECT_EQ(logged.find("refused a change requested by another site's page") != std::string::npos, c.code == 403)
        << trace << logged;
  }
}

// Which change requests prove that the panel or a script asked for them: the panel's token
// in the query or the form, or the control header with exactly "1".
TEST(AccessGuard, AChangeIsProvenByThePanelsTokenOrTheControlHeader) {
  const std::string token(64, 'c');
  const std::string tune = "mode=tune&band=fm&f=90.1";
  const struct {
    Lines headers;
    std::string query;
    std::string expected;  // the station's token
    bool proven;
  } cases[] = {
      {{}, tune, token, false},
      {{}, tune + "&token=" + token, token, true},
      {{}, "token=" + token + "&" + tune, token, true},
      {{}, tune + "&token=" + std::string(64, 'd'), token, false},
      {{}, tune + "&token=", token, false},
      {{}, tune + "&token", token, false},
      {{}, tune + "&Token=" + token, token, false},
      {{}, tune + "&token=" + token.substr(1), token, false},
      {{}, tune + "&token=x&token=" + token, token, false},  // the first one counts
      {{}, tune + "&token=", "", false},                     // no token made: none proves anything
      {{"X-Velvaronix-Control: 1"}, tune, token, true},
      {{"x-velvaronix-CONTROL:1  "}, tune, token, true},
      {{"X-Velvaronix-Control: 1"}, tune, "", true},
      {{"X-Velvaronix-Control: 0"}, tune, token, false},
      {{"X-Velvaronix-Control: true"}, tune, token, false},
      {{"X-Velvaronix-Control: 11"}, tune, token, false},
      {{"X-Velvaronix-Control:"}, tune, token, false},
      {{"X-Velvaronix-Controls: 1"}, tune, token, false},
      {{"X-Velvaronix-Control: 0"}, tune + "&token=" + token, token, true},
  };
  for (const auto& c : cases) {
    httpserver::HTTP_Request request;
    request.lines = {"GET /velvaronix?" + c.query + " HTTP/1.1", "Host: 127.0.0.1"};
    request.lines.insert(request.lines.end(), c.headers.begin(), c.headers.end());
    QueryParameters query;
    parse_query(c.query, query);
    EXPECT_EQ(panel::change_is_proven(request, query, c.expected), c.proven)
        << c.query << (c.headers.empty() ? "" : " | " + c.headers[0]) << " expected " << c.expected;
  }
}

// The pages of a refused login say in words what to do, and for 429 how long to wait.
TEST(LoginRefusalPage, SaysWhatToDoAndHowLongToWait) {
  const struct {
    std::uint64_t seconds;
    const char* words;
  } waits[] = {{0, "0 seconds"}, {1, "1 second"}, {45, "45 seconds"}, {60, "1 minute"}, {61, "1 minute and 1 second"},
               {125, "2 minutes and 5 seconds"}, {3600, "60 minutes"}};
  for (const auto& w : waits) EXPECT_EQ(panel::wait_in_words(w.seconds), w.words) << w.seconds;

  const struct {
    int code;
    Lines headers;  // as the lock added them
    std::vector<std::string> said;
  } cases[] = {
      {401, {"WWW-Authenticate: Basic realm=\"velvaRoNix\", charset=\"UTF-8\""},
       {"<h2 id=locked>Password needed</h2>", "locked with a password",
        "enter the panel password when the browser asks for it (any user name will do)", "curl -u :PASSWORD",
        "velvaronix password"}},
      {429, {"Retry-After: 45"},
       {"<h2 id=locked>Too many wrong passwords</h2>",
        "<p>Wait 45 seconds, then reload the page and enter the panel password again.</p>"}},
      {429, {"Retry-After: 60"}, {"<p>Wait 1 minute, then reload the page"}},
      {429, {"Retry-After: 1"}, {"<p>Wait 1 second, then reload the page"}},
  };
  for (const auto& c : cases) {
    httpserver::HTTP_Response response;
    response.headers = c.headers;
    panel::add_login_refusal_page(*httpserver::find_status(c.code), response);
    Lines expected = c.headers;
    expected.push_back("Content-Type: text/html");
    EXPECT_EQ(response.headers, expected) << c.code;
    EXPECT_TRUE(response.body.starts_with("<html>\n<head>\n<title>velvaRoNix</title>\n")) << response.body;
    EXPECT_NE(response.body.find("href='/velvaronix.css'"), std::string::npos);
    EXPECT_TRUE(response.body.ends_with("</body>\n</html>\n"));
    for (const std::string& part : c.said) EXPECT_NE(response.body.find(part), std::string::npos) << part << "\n" << response.body;
  }
}

}  // namespace
