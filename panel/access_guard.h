// The access guard: the first handler of the web server. Every request under the control
// path ("/velvaronix", "/velvaronix?...", "/velvaronix/...": the panel, its changes and the
// status pages) passes its checks before any page is made; a refused request is answered
// here (403, 401 or 429) and changes nothing. Every other target (the style sheet and the
// other static files) is declined at once and stays public.
#pragma once

#include <string_view>

#include "panel/panel_lock.h"

namespace httpserver {
struct HTTP_Request;
struct HTTP_Response;
struct HTTP_Status;
}  // namespace httpserver

namespace panel {

// True for the targets that the guard checks: "/velvaronix" alone, or followed by "?" or "/".
bool under_control_path(std::string_view target);

// True when the target asks the panel for a change: a tuning request, or any request that
// carries "submit".
bool changes_the_station(std::string_view target);

// True when the request's Sec-Fetch-Site header (any letter case) names another origin:
// present, with a value other than "same-origin" or "none".
bool made_by_another_site(const httpserver::HTTP_Request& request);

// What the guard checks against. Made by the run sequence before the server starts and only
// read afterwards, except for the parts that keep their own lock.
struct AccessGuard {
  PanelLock lock;  // loaded from settings/panel before the server starts
};

// The HTTP_Handler callback; context is the AccessGuard. Null lets the request go on to the
// panel and the status pages.
const httpserver::HTTP_Status* access_guard_callback(void* context, const char* target,
                                                     const httpserver::HTTP_Request& request,
                                                     httpserver::HTTP_Response& response);

}  // namespace panel
