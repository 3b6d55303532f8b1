// The access guard: the first handler of the web server. Every request under the control
// path ("/velvaronix", "/velvaronix?...", "/velvaronix/...": the panel, its changes and the
// status pages) passes its checks before any page is made; a refused request is answered
// here and changes nothing. Every other target (the style sheet and the other static files)
// is declined at once and stays public.
//
// The checks, in order:
// - Host: the name the browser used must be one of the station's own (see host_allowed), so
//   that a page of another site whose name was made to point at the station (DNS
//   rebinding) cannot read or drive the panel. 403.
// - Password: with a panel password set, Basic credentials with it (see PanelLock). 401, or
//   429 for an address that keeps guessing, and for new credentials while guesses from many
//   addresses hold them off; either with a page that says what to do (add_login_refusal_page).
// - Origin: a change (see changes_the_station) that another site's page asked for is
//   refused, going by Sec-Fetch-Site where the browser sends it and by Origin or Referer
//   where it does not (see from_another_origin). 403.
//
// What passes these checks may still not change anything: a change must also prove that
// the panel or a script asked for it (change_is_proven), which the panel's callback checks
// before any change is made (panel/control_page.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "panel/page_handler.h"
#include "panel/panel_lock.h"
#include "panel/query.h"

namespace panel {

// True for the targets that the guard checks: "/velvaronix" alone, or followed by "?" or "/".
bool under_control_path(std::string_view target);

// True when the target asks the panel for a change: a tuning request, or any request that
// carries "submit".
bool changes_the_station(std::string_view target);

// The header by which a script shows that it asks for a change itself, with the value "1".
// A page of another site cannot send it: a header of its own makes the browser ask the
// station first (an OPTIONS preflight), and the station grants no such request (it answers
// every method but GET and POST with 405 and never sends an Access-Control-Allow header).
inline constexpr std::string_view CONTROL_HEADER = "X-Velvaronix-Control";

// The parameter of the panel's links and forms that carries its anti-forgery token.
inline constexpr std::string_view TOKEN_PARAMETER = "token";

// True when the request has a CONTROL_HEADER line (name in any letter case) whose value is
// exactly "1".
bool has_control_header(const httpserver::HTTP_Request& request);

// True when a change request proves that the panel or a script asked for it: it has the
// control header, or the query (a form POST's fields included) carries the TOKEN_PARAMETER
// with the panel's token (panel/change_token.h; an empty token proves nothing).
bool change_is_proven(const httpserver::HTTP_Request& request, const QueryParameters& query, std::string_view token);

// True when the request's Sec-Fetch-Site header (any letter case) names another origin:
// present, with a value other than "same-origin" or "none".
bool made_by_another_site(const httpserver::HTTP_Request& request);

// True when the request came from a page of another origin than the station's own, as far
// as the request tells: by Sec-Fetch-Site when it is there (made_by_another_site); without
// it, by Origin, or lacking an Origin by Referer, naming another scheme, host or port than
// "http://" and the request's Host ("null", an unreadable value, or a missing Host count as
// another). A request with none of the three (a bookmark, a script) is not.
bool from_another_origin(const httpserver::HTTP_Request& request);

// The host of a Host header value without its port, in lower case and without a trailing
// dot ("[::1]" keeps its brackets); empty for an empty or malformed value.
std::string host_without_port(std::string_view host);

// True for an IPv4 address in dotted decimal (as platform::parse_ipv4 reads it) or an IPv6
// address in brackets.
bool is_ip_literal(std::string_view host);

// True when the Host header may be answered: absent, an IP literal, "localhost", or one of
// names (each in lower case). More than one Host line is refused.
bool host_allowed(const httpserver::HTTP_Request& request, const std::vector<std::string>& names);

// What the guard checks against. Made by the run sequence before the server starts and only
// read afterwards, except for the parts that keep their own lock.
struct AccessGuard {
  // The station's own names besides the IP literals and localhost, in lower case: the
  // machine's host name (short and fully qualified) and the names of settings/wwwhosts.
  std::vector<std::string> host_names;
  PanelLock lock;  // loaded from settings/panel before the server starts; keeps its own lock
};

// The HTTP_Handler callback; context is the AccessGuard. Null lets the request go on to the
// panel and the status pages.
PageHandler access_guard_callback;

// A wait as a person says it: "1 second", "45 seconds", "1 minute", "2 minutes and 5
// seconds".
std::string wait_in_words(std::uint64_t seconds);

// The page of a login that the panel lock refused (401 or 429; the lock has added its
// header lines): what to do, and for 429 how long to wait (the Retry-After seconds in
// words). Sets the body and its Content-Type.
void add_login_refusal_page(const httpserver::HTTP_Status& refused, httpserver::HTTP_Response& response);

// The headers that keep the panel's pages out of other sites' frames (X-Frame-Options and
// the frame-ancestors policy), added by every answer under the control path.
void add_frame_guards(httpserver::HTTP_Response& response);

}  // namespace panel
