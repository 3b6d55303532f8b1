// The access guard over requests as the web server hands them over: which names, origins
// and referrers may reach the panel, and that everything outside the control path is let by.
#include "panel/access_guard.h"

#include <gtest/gtest.h>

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

}  // namespace
