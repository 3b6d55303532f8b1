#include "panel/access_guard.h"

#include <cctype>
#include <string>

#include "log/event_log.h"
#include "panel/panel_modes.h"
#include "panel/query.h"
#include "webserver/request.h"
#include "webserver/response.h"

namespace panel {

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

bool made_by_another_site(const httpserver::HTTP_Request& request) {
  constexpr std::string_view name = "sec-fetch-site:";
  for (std::size_t i = 1; i < request.lines.size(); ++i) {
    const std::string& line = request.lines[i];
    if (line.size() < name.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < name.size() && same; ++k)
      same = std::tolower(static_cast<unsigned char>(line[k])) == name[k];
    if (!same) continue;
    std::size_t begin = line.find_first_not_of(" \t", name.size());
    std::size_t end = line.find_last_not_of(" \t\r");
    std::string value = begin == std::string::npos ? "" : line.substr(begin, end - begin + 1);
    return value != "same-origin" && value != "none";
  }
  return false;
}

const httpserver::HTTP_Status* access_guard_callback(void* context, const char* target,
                                                     const httpserver::HTTP_Request& request,
                                                     httpserver::HTTP_Response& response) {
  (void)context;
  (void)response;
  if (!under_control_path(target)) return nullptr;
  if (const httpserver::HTTP_Status* refused = static_cast<AccessGuard*>(context)->lock.check(request, response))
    return refused;

  // The panel changes the station through GET requests, so a page of any other site that
  // the operator's browser shows could retune the radio or point the stream at another
  // server. Browsers say where a request comes from: a change that another site's page
  // asked for is refused. Requests without that header (bookmarks, scripts) go on working.
  if (made_by_another_site(request) && changes_the_station(target)) {
    eventlog::log_event("refused a change requested by another site's page");
    return httpserver::find_status(403);
  }
  return nullptr;
}

}  // namespace panel
