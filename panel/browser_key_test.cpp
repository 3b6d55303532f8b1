#include "panel/browser_key.h"

#include <gtest/gtest.h>

#include <set>

#include "webserver/request.h"
#include "webserver/response.h"

namespace {

const std::string KEY = "0123456789abcdef0123456789abcdef";

TEST(BrowserKey, IsReadFromTheCookieHeaderLines) {
  const struct {
    std::vector<std::string> lines;  // after the request line
    std::string key;
  } cases[] = {
      {{}, ""},
      {{"Cookie: velvaronix_browser=" + KEY}, KEY},
      {{"cookie:velvaronix_browser=" + KEY + ";"}, KEY},
      {{"Cookie: a=1; velvaronix_browser = " + KEY + " ; b=2"}, KEY},
      {{"Cookie: a=1", "COOKIE: velvaronix_browser=" + KEY}, KEY},
      // The first that is a key wins; anything that is none counts as none.
      {{"Cookie: velvaronix_browser=abc; velvaronix_browser=" + KEY}, KEY},
      {{"Cookie: velvaronix_browser=" + KEY + "0"}, ""},
      {{"Cookie: velvaronix_browser=0123456789ABCDEF0123456789ABCDEF"}, ""},
      {{"Cookie: velvaronix_browser=0123456789abcdef0123456789abcdeg"}, ""},
      {{"Cookie: Velvaronix_browser=" + KEY}, ""},
      {{"Cookie: xvelvaronix_browser=" + KEY}, ""},
      {{"Cookies: velvaronix_browser=" + KEY}, ""},
      {{"X-Cookie: velvaronix_browser=" + KEY}, ""},
  };
  for (const auto& c : cases) {
    httpserver::HTTP_Request request;
    request.lines = {"GET /velvaronix HTTP/1.1"};
    request.lines.insert(request.lines.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(panel::browser_key(request), c.key) << (c.lines.empty() ? "(none)" : c.lines.back());
  }
  // The request line is no header, whatever it holds.
  httpserver::HTTP_Request request;
  request.lines = {"Cookie: velvaronix_browser=" + KEY};
  EXPECT_EQ(panel::browser_key(request), "");
}

TEST(BrowserKey, FreshKeysAreRandomAndReadBack) {
  std::set<std::string> made;
  for (int i = 0; i < 100; ++i) {
    const std::string key = panel::make_browser_key();
    httpserver::HTTP_Response response;
    panel::add_browser_cookie(response, key);
    ASSERT_EQ(response.headers.size(), 1u);
    EXPECT_EQ(response.headers[0], "Set-Cookie: velvaronix_browser=" + key + "; Path=/velvaronix; HttpOnly; SameSite=Strict");
    httpserver::HTTP_Request request;
    request.lines = {"GET /velvaronix HTTP/1.1", "Cookie: " + response.headers[0].substr(12, 19 + 32)};
    EXPECT_EQ(panel::browser_key(request), key);
    made.insert(key);
  }
  EXPECT_EQ(made.size(), 100u);
}

}  // namespace
