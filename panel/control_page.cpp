// The control page: entry and dispatch, the tuning request, the page frame and the main page.
#include "panel/control_page.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "app/station.h"
#include "log/event_log.h"
#include "panel/access_guard.h"
#include "panel/panel_modes.h"
#include "radio/radio_port.h"
#include "text/escape_html.h"
#include "webserver/request.h"
#include "webserver/response.h"

namespace panel {

void append_page_head(PageBuffer& page) {
  page.append_text("<html>\n");
  page.append_text("<head>\n");
  page.append_text("<title>velvaRoNix</title>\n");
  page.append_text("<meta http-equiv='Content-Type' content='text/html; charset=UTF-8'>\n");
  page.append_text("<link rel='stylesheet' type='text/css' href='/velvaronix.css'>\n");
  page.append_text("</head>\n");
  page.append_text("<body>\n");
  page.append_text("<h1 id=header><a href='/velvaronix'>velvaRoNix</a></h1>\n");
}

void append_page_foot(PageBuffer& page) {
  page.append_text("<hr>\n");
  page.append_text("<small id=footer>\n");
  page.append_string(format_text("<div>velvaRoNix %s, radio tuner live source for SHOUTcast servers</div>\n",
                                 VELVARONIX_VERSION));
  page.append_text("<div><a href='/velvaronix/status'>On-air status</a></div>\n");
  page.append_text("</small>\n");
  page.append_text("</body>\n");
  page.append_text("</html>\n");
}

bool is_form_mode(std::string_view mode) {
  return mode == "configserver" || changes_only_by_post(mode);
}

bool changes_only_by_post(std::string_view mode) { return mode == "addoutput" || mode == "removeoutput"; }

}  // namespace panel

namespace {

using httpserver::HTTP_Response;
using httpserver::HTTP_Status;
using namespace panel;

bool equals_ignoring_case(std::string_view text, std::string_view lower_case) {
  if (text.size() != lower_case.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_case[i]) return false;
  }
  return true;
}

// mode=tune: tunes the band and frequency asked for (the frequency as strtod reads it,
// unchecked) and keeps it in "settings/tune"; an unknown or missing band changes nothing.
const HTTP_Status* tuning_request(Station& station, const QueryParameters& query,
                                  HTTP_Response& response) {
  const std::string band = get_parameter(query, "band");
  const double frequency = leading_number(get_parameter(query, "f")).value_or(0);
  if (equals_ignoring_case(band, "am"))
    station.tune({Band::AM, frequency});
  else if (equals_ignoring_case(band, "fm"))
    station.tune({Band::FM, frequency});
  return httpserver::redirect(response, std::string(CONTROL_PATH));
}

void append_status_section(const Station& station, PageBuffer& page) {
  page.append_text("<h2 id=status>Status</h2>\n");
  page.append_text("<div>\n");
  if (station.band == Band::AM)
    page.append_string(format_text("<div>%ukHz AM</div>\n", am_command_number(station.frequency)));
  else if (station.band == Band::FM)
    page.append_string(format_text("<div>%.2fMHz FM</div>\n", station.frequency));
  page.append_text("<div>\n");
  page.append_string(escape_html(station.current_preset_description()));
  page.append_text("</div>\n");
  page.append_text("</div>\n");
}

void append_preset_row(PageBuffer& page, const std::string& link, const std::string& shown,
                       const std::string& description) {
  page.append_string(format_text("<tr>\n<td align=right><a href='%s'>%s</a></td>\n<td><a href='%s'>",
                                 link.c_str(), shown.c_str(), link.c_str()));
  page.append_string(escape_html(description));
  page.append_text("</a>");
  page.append_text("</td>\n</tr>\n\n");
}

void append_presets_section(const Station& station, PageBuffer& page) {
  page.append_text("<h2 id=presets>Presets</h2>\n");
  page.append_text("<table>\n");
  page.append_text("<tr>\n");
  page.append_text("<th colspan=2>AM</th>\n");
  page.append_text("</tr>\n");
  for (const Preset& preset : station.am_presets) {
    const unsigned kHz = am_command_number(preset.frequency);
    append_preset_row(page, format_text("/velvaronix?mode=tune&band=am&f=%u", kHz),
                      format_text("%ukHz", kHz), preset.description);
  }
  page.append_text("<tr>\n");
  page.append_text("<th colspan=2>FM</th>\n");
  page.append_text("</tr>\n");
  for (const Preset& preset : station.fm_presets) {
    append_preset_row(page, format_text("/velvaronix?mode=tune&band=fm&f=%.2f", preset.frequency),
                      format_text("%0.2fMHz", preset.frequency), preset.description);
  }
  page.append_text("</table>\n");
  page.append_text("<a href='/velvaronix?mode=insertpreset'>Insert into presets</a><br>\n");
  page.append_text("<a href='/velvaronix?mode=deletepreset'>Delete from presets</a><br>\n");
}

void append_manual_tune_section(PageBuffer& page) {
  page.append_text("<h2 id=manualtune>Manual Tune</h2>\n");
  page.append_text("<form method=get action='/velvaronix'>\n");
  page.append_text("<input type=hidden name=mode value=tune>\n");
  page.append_text("Band ");
  page.append_text("<input type=radio name=band value=am>AM (kHz)</input>");
  page.append_text("<input type=radio name=band value=fm>FM (MHz)</input>");
  page.append_text("<br>\n");
  page.append_text("Frequency <input type=text name=f><br>\n");
  page.append_text("<input type=submit value='Tune'><br>\n");
  page.append_text("</form>\n");
}

void append_server_section(const Station& station, PageBuffer& page) {
  page.append_text("<h2 id=scserver>SHOUTcast Server</h2>\n");
  const std::string location =
      escape_html("http://" + station.server_address + ":" + number_text(station.server_port) + "/");
  page.append_text("<p><a href='");
  page.append_string(location);
  page.append_text("'>");
  page.append_string(location);
  page.append_text("</a>");
  page.append_text("</p>\n");
  page.append_text("<p><a href='/velvaronix?mode=configserver'>Configure SHOUTcast server.</a></p>\n");
  append_outputs_section(station, page);
}

void append_main_page(const Station& station, PageBuffer& page) {
  append_status_section(station, page);
  append_presets_section(station, page);
  append_manual_tune_section(page);
  page.append_text("<h2 id=radiodevice>Radio Device</h2>\n");
  page.append_text("<p><a href='/velvaronix?mode=configdevice'>Configure radio device.</a></p>\n");
  append_server_section(station, page);
}

// The modes after "tune", compared in this order and exactly.
const struct {
  std::string_view name;
  Mode run;
} modes[] = {
    {"insertpreset", insert_preset_mode},
    {"deletepreset", delete_preset_mode},
    {"configdevice", configure_device_mode},
    {"configserver", configure_server_mode},
    {"addoutput", add_output_mode},
    {"removeoutput", remove_output_mode},
};

}  // namespace

const HTTP_Status* control_page(HTTP_Response& response, std::string_view target, Station& station) {
  if (!target.starts_with(CONTROL_PATH)) return nullptr;
  QueryParameters query;
  if (target.size() > CONTROL_PATH.size()) {
    if (target[CONTROL_PATH.size()] != '?') return nullptr;  // "/velvaronix.css", "/velvaronix/"
    parse_query(target.substr(CONTROL_PATH.size() + 1), query);
  }

  // Every page reads the station and the modes change it: one request at a time, and none
  // while the run sequence starts or stops what the modes touch.
  std::lock_guard<std::mutex> lock(station.mutex);

  add_frame_guards(response);
  std::string mode;
  const bool has_mode = find_parameter(query, "mode", &mode);
  if (mode == "tune") return tuning_request(station, query, response);

  httpserver::add_content_type(response, "text/html");
  PageBuffer page;
  append_page_head(page);
  if (!has_mode) {
    append_main_page(station, page);
  } else {
    for (const auto& entry : modes) {
      if (mode != entry.name) continue;
      if (const HTTP_Status* redirected = entry.run(station, query, page, response)) return redirected;
      break;
    }
  }
  append_page_foot(page);
  response.body.append(page.take());
  return httpserver::find_status(200);
}

const HTTP_Status* panel_callback(void* context, const char* target, const httpserver::HTTP_Request& request,
                                  HTTP_Response& response) {
  // Only the forms that carry a password or change the destinations are sent by POST, so
  // that a typed password stays out of addresses, histories and proxies' logs; everything
  // else is asked for by GET. The destination modes change nothing when asked by GET.
  const std::string_view path = target;
  if (!path.starts_with(CONTROL_PATH)) return nullptr;
  QueryParameters query;
  if (path.size() > CONTROL_PATH.size() && path[CONTROL_PATH.size()] == '?')
    parse_query(path.substr(CONTROL_PATH.size() + 1), query);
  std::string mode;
  const bool has_mode = find_parameter(query, "mode", &mode);
  if (request.form && (!has_mode || !is_form_mode(mode))) return httpserver::find_status(405);
  if (!request.form && has_mode && changes_only_by_post(mode) && find_parameter(query, "submit"))
    return httpserver::find_status(405);
  return control_page(response, target, *static_cast<Station*>(context));
}
