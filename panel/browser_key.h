// The browser key: a small random cookie that tells the browsers using the panel apart, so
// that the line saying what a change did ("Tuned to 88.30MHz FM.") is shown to the browser
// that made the change and to no other (app/panel_notices.h). It is set when a panel page
// is served to a browser that has none, and only picks which line a page shows: it proves
// nothing and unlocks nothing (a change still needs the panel's token or the control
// header, a locked panel its password). HttpOnly keeps it from the pages' scripts, and
// SameSite=Strict keeps browsers from sending it with requests that other sites' pages make.
#pragma once

#include <string>
#include <string_view>

#include "panel/page_handler.h"

namespace panel {

inline constexpr std::string_view BROWSER_COOKIE = "velvaronix_browser";

// The request's browser key: the value of the first BROWSER_COOKIE cookie in its Cookie
// header lines (the header's name in any letter case, the cookie's exactly) that is a key as
// make_browser_key makes them, 32 lower-case hex digits. Empty when it carries none, as
// scripts do.
std::string browser_key(const httpserver::HTTP_Request& request);

// A fresh key of 128 random bits as 32 lower-case hex digits; empty when libsodium could not
// start (no cookie is set then).
std::string make_browser_key();

// Adds the Set-Cookie header line that gives the browser key (for the control path, the
// browser's session, HttpOnly, SameSite=Strict).
void add_browser_cookie(httpserver::HTTP_Response& response, const std::string& key);

}  // namespace panel
