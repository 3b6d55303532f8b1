// What the control page and its modes share inside the panel: the page frame, the modes
// of the dispatch table, and the number formatting and reading of the pages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "panel/page_buffer.h"
#include "panel/query.h"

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

// The text that printf makes of format and its arguments, at its full length.
std::string format_text(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// The integer at the start of text as atoi reads it: leading white space, a sign, digits up
// to the first other byte (a zero byte included); 0 without digits. Digits beyond the range
// of 32 bits wrap around, as the settings readers do.
std::int32_t read_integer(std::string_view text);

}  // namespace panel
