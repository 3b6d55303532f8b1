#include "panel/access_guard.h"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "log/event_log.h"
#include "panel/change_token.h"
#include "panel/panel_modes.h"
#include "panel/query.h"
#include "platform/net.h"
#include "webserver/request.h"
#include "webserver/response.h"

namespace panel {

namespace {

std::string lower_case(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

// An origin as a browser writes it: scheme, host (lower case, IPv6 in brackets) and port
// (the scheme's default when none is written).
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

std::string default_port(const std::string& scheme) {
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  return "";
}

// Splits "host[:port]" (an authority without user information); false when malformed.
bool split_authority(std::string_view authority, std::string& host, std::string& port) {
  if (authority.empty()) return false;
  std::size_t host_end;
  if (authority.front() == '[') {
    host_end = authority.find(']');
    if (host_end == std::string_view::npos) return false;
    ++host_end;
  } else {
    host_end = authority.find(':');
    if (host_end == std::string_view::npos) host_end = authority.size();
  }
  host = lower_case(authority.substr(0, host_end));
  if (!host.empty() && host.back() == '.' && host.front() != '[') host.pop_back();
  if (host.empty()) return false;
  std::string_view rest = authority.substr(host_end);
  if (rest.empty()) {
    port.clear();
    return true;
  }
  if (rest.front() != ':') return false;
  rest.remove_prefix(1);
  if (rest.empty() || rest.size() > 5 || rest.find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  // "08080" and "8080" are the same port.
  while (rest.size() > 1 && rest.front() == '0') rest.remove_prefix(1);
  port = std::string(rest);
  return true;
}

// The origin of an Origin value or of a Referer's address; none when it is not one.
std::optional<Origin> parse_origin(std::string_view text) {
  const std::size_t colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  Origin origin;
  origin.scheme = lower_case(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.find('@') != std::string_view::npos) return std::nullopt;
  if (!split_authority(rest, origin.host, origin.port)) return std::nullopt;
  if (origin.port.empty()) origin.port = default_port(origin.scheme);
  return origin;
}

}  // namespace

bool under_control_path(std::string_view target) {
  if (!target.starts_with(CONTROL_PATH)) return false;
  return target.size() == CONTROL_PATH.size() || target[CONTROL_PATH.size()] == '?' ||
         target[CONTROL_PATH.size()] == '/';
}

bool changes_the_station(std::string_view target) {
  if (!target.starts_with(CONTROL_PATH) || target.size() <= CONTROL_PATH.size() ||
      target[CONTROL_PATH.size()] != '?')
    return false;
  QueryParameters query;
  parse_query(target.substr(CONTROL_PATH.size() + 1), query);
  std::string mode;
  return (find_parameter(query, "mode", &mode) && mode == "tune") || find_parameter(query, "submit");
}

bool has_control_header(const httpserver::HTTP_Request& request) {
  const std::optional<std::string> value = httpserver::header_value(request, CONTROL_HEADER);
  return value && *value == "1";
}

bool change_is_proven(const httpserver::HTTP_Request& request, const QueryParameters& query, std::string_view token) {
  if (has_control_header(request)) return true;
  std::string given;
  return find_parameter(query, TOKEN_PARAMETER, &given) && is_change_token(token, given);
}

bool made_by_another_site(const httpserver::HTTP_Request& request) {
  const std::optional<std::string> value = httpserver::header_value(request, "sec-fetch-site");
  return value && *value != "same-origin" && *value != "none";
}

bool from_another_origin(const httpserver::HTTP_Request& request) {
  if (httpserver::header_value(request, "sec-fetch-site")) return made_by_another_site(request);
  std::optional<std::string> claimed = httpserver::header_value(request, "origin");
  if (!claimed) claimed = httpserver::header_value(request, "referer");
  if (!claimed) return false;
  const std::optional<Origin> origin = parse_origin(*claimed);
  const std::optional<std::string> host_header = httpserver::header_value(request, "host");
  if (!origin || !host_header || httpserver::header_count(request, "host") != 1) return true;
  Origin own{"http", "", ""};
  if (!split_authority(*host_header, own.host, own.port)) return true;
  if (own.port.empty()) own.port = default_port(own.scheme);
  return !(*origin == own);
}

std::string host_without_port(std::string_view host) {
  std::string name;
  std::string port;
  if (!split_authority(host, name, port)) return std::string();
  return name;
}

bool is_ip_literal(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const std::string_view inside = host.substr(1, host.size() - 2);
    return inside.find(':') != std::string_view::npos &&
           inside.find_first_not_of("0123456789abcdefABCDEF:.") == std::string_view::npos;
  }
  in_addr ignored{};
  return platform::parse_ipv4(std::string(host), ignored);
}

bool host_allowed(const httpserver::HTTP_Request& request, const std::vector<std::string>& names) {
  const std::size_t count = httpserver::header_count(request, "host");
  if (count == 0) return true;
  if (count > 1) return false;
  const std::string host = host_without_port(httpserver::header_value(request, "host").value_or(""));
  if (host.empty()) return false;
  if (is_ip_literal(host) || host == "localhost") return true;
  for (const std::string& name : names)
    if (host == name) return true;
  return false;
}

std::string wait_in_words(std::uint64_t seconds) {
  const auto counted = [](std::uint64_t n, const char* unit) {
    return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
  };
  if (seconds < 60) return counted(seconds, "second");
  const std::uint64_t minutes = seconds / 60;
  if (seconds % 60 == 0) return counted(minutes, "minute");
  return counted(minutes, "minute") + " and " + counted(seconds % 60, "second");
}

void add_login_refusal_page(const httpserver::HTTP_Status& refused, httpserver::HTTP_Response& response) {
  std::string body;
  if (refused.code == 429) {
    std::uint64_t seconds = 0;
    for (const std::string& line : response.headers)
      if (line.starts_with("Retry-After: ")) seconds = std::strtoull(line.c_str() + 13, nullptr, 10);
    body = "<h2 id=locked>Too many wrong passwords</h2>\n"
           "<p id=refused>Too many wrong panel passwords were given, so the station takes no password for now.</p>\n"
           "<p>Wait " + wait_in_words(seconds) + ", then reload the page and enter the panel password again.</p>\n";
  } else {
    body = "<h2 id=locked>Password needed</h2>\n"
           "<p id=refused>This station&apos;s panel is locked with a password.</p>\n"
           "<p>Reload the page and enter the panel password when the browser asks for it (any user name will do). "
           "Scripts and monitoring tools send it with HTTP Basic, for example <code>curl -u :PASSWORD</code>.</p>\n"
           "<p>The password is set on the station PC with <code>velvaronix password</code>.</p>\n";
  }
  // The page frame without the on-air dot, which is not shown to whoever has not logged in.
  response.body = "<html>\n<head>\n<title>velvaRoNix</title>\n"
                  "<meta http-equiv='Content-Type' content='text/html; charset=UTF-8'>\n"
                  "<link rel='stylesheet' type='text/css' href='/velvaronix.css'>\n</head>\n<body>\n"
                  "<h1 id=header><a href='/velvaronix'>velvaRoNix</a></h1>\n" +
                  body + "</body>\n</html>\n";
  httpserver::add_content_type(response, "text/html");
}

void add_frame_guards(httpserver::HTTP_Response& response) {
  response.headers.push_back("X-Frame-Options: DENY");
  response.headers.push_back("Content-Security-Policy: frame-ancestors 'none'");
}

const httpserver::HTTP_Status* access_guard_callback(void* context, const char* target,
                                                     const httpserver::HTTP_Request& request,
                                                     httpserver::HTTP_Response& response) {
  AccessGuard& guard = *static_cast<AccessGuard*>(context);
  if (!under_control_path(target)) return nullptr;

  // A name that is not the station's own is how a rebinding attack reaches it: another
  // site's name, made to point at the station, would give that site's pages the panel as
  // their own origin.
  if (!host_allowed(request, guard.host_names)) {
    eventlog::log_event("refused a request for host %s: not a name of this station (settings/wwwhosts lists more)",
                        httpserver::header_value(request, "host").value_or("").c_str());
    add_frame_guards(response);
    return httpserver::find_status(403);
  }

  // With a panel password, nothing under the control path without it.
  if (const httpserver::HTTP_Status* refused = guard.lock.check(request, response)) {
    add_frame_guards(response);
    add_login_refusal_page(*refused, response);
    return refused;
  }

  // The panel changes the station through plain requests, so a page of any other site that
  // the operator's browser shows could retune the radio or point the stream at another
  // server. Browsers say where a request comes from: a change that another site's page
  // asked for is refused. Requests that say nothing (bookmarks, scripts) go on working.
  if (changes_the_station(target) && from_another_origin(request)) {
    eventlog::log_event("refused a change requested by another site's page");
    add_frame_guards(response);
    return httpserver::find_status(403);
  }
  return nullptr;
}

}  // namespace panel
