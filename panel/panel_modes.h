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

const httpserver::HTTP_Status* add_output_mode(Station& station, const QueryParameters& query,
                                               PageBuffer& page, httpserver::HTTP_Response& response);
const httpserver::HTTP_Status* remove_output_mode(Station& station, const QueryParameters& query,
                                                  PageBuffer& page, httpserver::HTTP_Response& response);

// The modes whose forms are sent by POST (the only ones a POST may reach), and which change
// the station only when they come so: a password never stands in an address.
bool is_form_mode(std::string_view mode);
bool changes_only_by_post(std::string_view mode);

// Under the server section of the main page: the further destinations with their state,
// and the links to add and remove one (only the first when there is none).
void append_outputs_section(const Station& station, PageBuffer& page);

}  // namespace panel
