// What the control page and its modes share inside the panel: the page frame, the modes
// of the dispatch table, and the number formatting and reading of the pages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "panel/page_buffer.h"
#include "panel/query.h"
#include "text/numbers.h"

class Station;

namespace httpserver {
struct HTTP_Response;
struct HTTP_Status;
}  // namespace httpserver

namespace panel {

inline constexpr std::string_view CONTROL_PATH = "/velvaronix";
inline constexpr std::string_view STATUS_PATH = "/velvaronix/status";

// The head that begins and the foot that ends every page; the foot's credits link to the
// status page.
void append_page_head(PageBuffer& page);
void append_page_foot(PageBuffer& page);

// A mode of the control path. It appends its body to the page (which already holds the
// head) and returns null, or answers with a redirect and returns that status, the page then
// being dropped. REQUIRES: station.mutex held.
using Mode = const httpserver::HTTP_Status* (*)(Station& station, const QueryParameters& query,
                                                PageBuffer& page, httpserver::HTTP_Response& response);
const httpserver::HTTP_Status* insert_preset_mode(Station& station, const QueryParameters& query,
                                                  PageBuffer& page, httpserver::HTTP_Response& response);
const httpserver::HTTP_Status* delete_preset_mode(Station& station, const QueryParameters& query,
                                                  PageBuffer& page, httpserver::HTTP_Response& response);
const httpserver::HTTP_Status* configure_device_mode(Station& station, const QueryParameters& query,
                                                     PageBuffer& page, httpserver::HTTP_Response& response);
const httpserver::HTTP_Status* configure_server_mode(Station& station, const QueryParameters& query,
                                                     PageBuffer& page, httpserver::HTTP_Response& response);


}  // namespace panel
