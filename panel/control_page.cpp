// The control page: entry and dispatch, the tuning request, the page frame and the main page.
#include "panel/control_page.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/station.h"
#include "app/status.h"
#include "log/event_log.h"
#include "panel/access_guard.h"
#include "panel/browser_key.h"
#include "panel/panel_modes.h"
#include "radio/frequency.h"
#include "radio/radio_port.h"
#include "text/escape_html.h"
#include "webserver/request.h"
#include "webserver/response.h"

namespace panel {

void append_page_head(PageBuffer& page, bool on_air) {
  page.append_text("<html>\n");
  page.append_text("<head>\n");
  page.append_text("<title>velvaRoNix</title>\n");
  page.append_text("<meta http-equiv='Content-Type' content='text/html; charset=UTF-8'>\n");
  page.append_text("<link rel='stylesheet' type='text/css' href='/velvaronix.css'>\n");
  page.append_text("</head>\n");
  page.append_text("<body>\n");
  page.append_string(format_text("<h1 id=header class=%s><a href='/velvaronix'>velvaRoNix</a></h1>\n",
                                 on_air ? "on" : "off"));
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

void append_refusal(PageBuffer& page, std::string_view text) {
  page.append_text("<p id=refused>");
  page.append_string(std::string(text));
  page.append_text("</p>\n");
}

Band band_named(std::string_view text) {
  if (text.size() != 2 || (text[1] != 'm' && text[1] != 'M')) return Band::None;
  if (text[0] == 'a' || text[0] == 'A') return Band::AM;
  if (text[0] == 'f' || text[0] == 'F') return Band::FM;
  return Band::None;
}

TuningCheck check_tuning(std::string_view band_text, const std::string& frequency_text) {
  TuningCheck check;
  const Band band = band_named(band_text);
  if (band == Band::None) {
    check.refusal = "Choose a band, AM or FM, to tune.";
    return check;
  }
  // The presets file's own rule (app/preset.h), so that what the panel takes and what the file
  // holds read alike; the numbers it refuses are said as for a tuning.
  FrequencyFault fault = FrequencyFault::None;
  const std::optional<double> frequency = read_frequency(band, frequency_text, fault);
  switch (fault) {
    case FrequencyFault::Missing:
      check.refusal = band == Band::AM ? "Enter a frequency in kHz." : "Enter a frequency in MHz.";
      return check;
    case FrequencyFault::NotANumber:
      check.refusal = "&quot;" + escape_html(frequency_text) + "&quot; is not a frequency: enter a number, " +
                      (band == Band::AM ? "594 for example (kHz)." : "88.3 for example (MHz).");
      return check;
    case FrequencyFault::NotWholeKHz:
      check.refusal = "&quot;" + escape_html(frequency_text) +
                      "&quot; is not a frequency the tuner takes: AM frequencies are whole kHz, 594 for example.";
      return check;
    case FrequencyFault::None:
    case FrequencyFault::NotAboveZero:
    case FrequencyFault::BeyondTuner:
      break;
  }
  return check_tuning(Tuning{band, frequency.value_or(leading_number(frequency_text).value_or(0))});
}

TuningCheck check_tuning(const Tuning& tuning) {
  TuningCheck check;
  const bool am = tuning.band == Band::AM;
  if (tuning.band == Band::None) {
    check.refusal = "Choose a band, AM or FM, to tune.";
    return check;
  }
  if (!(tuning.frequency > 0)) {
    check.refusal = "The frequency must be above zero.";
    return check;
  }
  if (!tuner_takes(tuning)) {
    check.refusal = am ? "An AM frequency for the tuner is 1 to 2147483647 kHz."
                       : "An FM frequency for the tuner is 0.01 to 21474836.47 MHz.";
    return check;
  }
  check.tuning = tuning;
  const bool in_band = am ? tuning.frequency >= 150 && tuning.frequency <= 30000
                          : tuning.frequency >= 64 && tuning.frequency <= 108;
  if (!in_band)
    check.note = tuning_text(tuning) + (am ? " is outside the AM broadcast band (150-30000 kHz)"
                                           : " is outside the FM broadcast band (64-108 MHz)") +
                 ": applied all the same, since tuners differ.";
  return check;
}

bool is_form_mode(std::string_view mode) {
  return mode == "configserver" || changes_only_by_post(mode);
}

bool changes_only_by_post(std::string_view mode) {
  return mode == "configserver" || mode == "addoutput" || mode == "removeoutput" || mode == "setgain" ||
         mode == "resetloudness";
}

void append_token_field(const Station& station, PageBuffer& page) {
  page.append_string(format_text("<input type=hidden name=%.*s value='%s'>", static_cast<int>(TOKEN_PARAMETER.size()),
                                 TOKEN_PARAMETER.data(), escape_html(station.panel_token).c_str()));
}

}  // namespace panel

namespace {

using httpserver::HTTP_Response;
using httpserver::HTTP_Status;
using namespace panel;

// What the manual tune form held: shown again, with the reason, when the tuning is refused.
struct TypedTuning {
  std::string band;
  std::string frequency;
};

void append_main_page(Station& station, PageBuffer& page, const TypedTuning* refused_tuning,
                      std::string_view refusal, const PanelNotice* notice) REQUIRES(station.mutex);

// mode=tune: tunes the band and frequency asked for and keeps it in "settings/tune", then
// redirects to the main page, which says what was done. A tuning that cannot be right
// (no band, no number, nothing the tuner's command can carry) tunes and writes nothing: the
// main page comes back with the typed values and the reason, as it does when the tuner port
// is not open.
const HTTP_Status* tuning_request(Station& station, const QueryParameters& query, PageBuffer& page,
                                  HTTP_Response& response) REQUIRES(station.mutex) {
  const TypedTuning typed{get_parameter(query, "band"), get_parameter(query, "f")};
  const TuningCheck check = check_tuning(typed.band, typed.frequency);
  if (!check.tuning) {
    append_main_page(station, page, &typed, check.refusal, nullptr);
    return nullptr;
  }
  // A tuner port that is not open makes it no tuning: refused as the checks refuse.
  const std::string refusal = station.tune(*check.tuning);
  if (!refusal.empty()) {
    // Windows's own texts end in a full stop already.
    append_main_page(station, page, &typed,
                     "Not tuned: " + escape_html(refusal) + (refusal.ends_with('.') ? "" : "."), nullptr);
    return nullptr;
  }
  std::string done = "Tuned to " + tuning_text(*check.tuning) + ".";
  if (!check.note.empty()) done += " " + check.note;
  station.set_panel_notice({std::move(done), std::nullopt, ""});
  return httpserver::redirect(response, std::string(CONTROL_PATH));
}

// The tuning and the description of its preset, as the station published them.
void append_status_section(const StationSnapshot& now, PageBuffer& page) {
  page.append_text("<h2 id=status>Status</h2>\n");
  page.append_text("<div>\n");
  if (now.band == Band::AM)
    page.append_string(format_text("<div>%ukHz AM</div>\n", am_command_number(now.frequency)));
  else if (now.band == Band::FM)
    page.append_string(format_text("<div>%.2fMHz FM</div>\n", now.frequency));
  page.append_text("<div>\n");
  page.append_string(escape_html(now.description));
  page.append_text("</div>\n");
  page.append_text("</div>\n");
}

// A preset's link: the tuning's query and the panel's token, which shows that the panel
// made the link.
std::string tuning_link(const Station& station, const std::string& query) {
  return std::string(CONTROL_PATH) + "?" + query + "&" + std::string(TOKEN_PARAMETER) + "=" +
         escape_html(station.panel_token);
}

// The value of the forms' hidden "tune" field for a tuning, as read_tuning_text reads it.
std::string tune_field_value(Band band, double frequency) {
  return band == Band::AM ? format_text("AM%u", am_command_number(frequency)) : format_text("FM%.2f", frequency);
}

void append_preset_row(PageBuffer& page, const std::string& link, const std::string& shown,
                       const std::string& description, const std::string& tune_value) {
  page.append_string(format_text("<tr>\n<td align=right><a href='%s'>%s</a></td>\n<td><a href='%s'>",
                                 link.c_str(), shown.c_str(), link.c_str()));
  page.append_string(escape_html(description));
  page.append_text("</a>");
  page.append_text("</td>\n");
  // Its own delete control, so that deleting a preset does not mean tuning to it first. It
  // asks first: the button brings the page that asks, whose own button deletes.
  page.append_string(format_text("<td class=delete><form method=get action='/velvaronix'>"
                                 "<input type=hidden name=mode value=deletepreset>"
                                 "<input type=hidden name=tune value='%s'>"
                                 "<input type=submit value='Delete'></form></td>\n",
                                 tune_value.c_str()));
  page.append_text("</tr>\n\n");
}

}  // namespace

namespace panel {

// The preset table: a band's heading only when the band has presets, each row tuning to its
// preset and holding its delete control.
void append_preset_table(const Station& station, PageBuffer& page) {
  const std::shared_ptr<const StationSnapshot> now = station.snapshot();
  if (now->am_presets.empty() && now->fm_presets.empty() && now->unreadable_presets.empty()) {
    page.append_text("<p id=nopresets>No presets yet: tune a station, then insert it.</p>\n");
    return;
  }
  page.append_text("<table>\n");
  if (!now->am_presets.empty()) {
    page.append_text("<tr>\n");
    page.append_text("<th colspan=3>AM</th>\n");
    page.append_text("</tr>\n");
  }
  for (const Preset& preset : now->am_presets) {
    const unsigned kHz = am_command_number(preset.frequency);
    append_preset_row(page, tuning_link(station, format_text("mode=tune&band=am&f=%u", kHz)),
                      format_text("%ukHz", kHz), preset.description, tune_field_value(Band::AM, preset.frequency));
  }
  if (!now->fm_presets.empty()) {
    page.append_text("<tr>\n");
    page.append_text("<th colspan=3>FM</th>\n");
    page.append_text("</tr>\n");
  }
  for (const Preset& preset : now->fm_presets) {
    append_preset_row(page, tuning_link(station, format_text("mode=tune&band=fm&f=%.2f", preset.frequency)),
                      format_text("%0.2fMHz", preset.frequency), preset.description,
                      tune_field_value(Band::FM, preset.frequency));
  }
  // The lines of the file that did not read: shown as they stand and why, to be mended in the
  // file; nothing to tune or delete.
  if (!now->unreadable_presets.empty()) {
    page.append_text("<tr>\n");
    page.append_text("<th colspan=3>Not read from settings/presets</th>\n");
    page.append_text("</tr>\n");
  }
  for (const UnreadableLine& line : now->unreadable_presets) {
    page.append_string(format_text("<tr class=unreadable>\n<td align=right>line %u</td>\n<td><code>",
                                   static_cast<unsigned>(line.number)));
    page.append_string(escape_html(eventlog::printable_line(line.text)));
    page.append_text("</code>: ");
    page.append_string(escape_html(line.problem));
    page.append_text("</td>\n<td></td>\n</tr>\n\n");
  }
  page.append_text("</table>\n");
}

}  // namespace panel

namespace {

void append_presets_section(const Station& station, PageBuffer& page) REQUIRES(station.mutex) {
  page.append_text("<h2 id=presets>Presets</h2>\n");
  append_preset_table(station, page);
  page.append_text("<a href='/velvaronix?mode=insertpreset'>Insert into presets</a><br>\n");
  page.append_text("<a href='/velvaronix?mode=deletepreset'>Delete from presets</a><br>\n");
}

// The manual tune form; after a refusal it holds what was typed, with the reason above it.
void append_manual_tune_section(const Station& station, PageBuffer& page, const TypedTuning* typed,
                                std::string_view refusal) {
  page.append_text("<h2 id=manualtune>Manual Tune</h2>\n");
  if (typed) append_refusal(page, refusal);
  const Band band = typed ? band_named(typed->band) : Band::None;
  const bool am = band == Band::AM;
  const bool fm = band == Band::FM;
  page.append_text("<form method=get action='/velvaronix'>\n");
  page.append_text("<input type=hidden name=mode value=tune>\n");
  append_token_field(station, page);
  page.append_text("\n");
  page.append_text("Band ");
  page.append_string(format_text("<input type=radio name=band value=am%s>AM (kHz)</input>", am ? " checked" : ""));
  page.append_string(format_text("<input type=radio name=band value=fm%s>FM (MHz)</input>", fm ? " checked" : ""));
  page.append_text("<br>\n");
  if (typed) {
    page.append_text("Frequency <input type=text name=f value='");
    page.append_string(escape_html(typed->frequency));
    page.append_text("'><br>\n");
  } else {
    page.append_text("Frequency <input type=text name=f><br>\n");
  }
  page.append_text("<input type=submit value='Tune'><br>\n");
  page.append_text("</form>\n");
}

// The server as the station published it, then the further destinations.
void append_server_section(const Station& station, const StationSnapshot& now, PageBuffer& page)
    REQUIRES(station.mutex) {
  page.append_text("<h2 id=scserver>SHOUTcast Server</h2>\n");
  if (now.server_port == 0) {
    // Port 0 is no server: no link to a place that is not there.
    page.append_text("<p id=noserver>No server set.</p>\n");
  } else {
    const std::string location =
        escape_html("http://" + now.server_address + ":" + number_text(now.server_port) + "/");
    page.append_text("<p><a href='");
    page.append_string(location);
    page.append_text("'>");
    page.append_string(location);
    page.append_text("</a>");
    page.append_text("</p>\n");
  }
  page.append_text("<p><a href='/velvaronix?mode=configserver'>Configure SHOUTcast server.</a></p>\n");
  append_outputs_section(station, page);
}

// The line that says what a change did; after a preset was deleted, with the button that
// inserts it back (into its band's list, where the preset order puts it, as it was).
void append_notice(const Station& station, const PanelNotice& notice, PageBuffer& page) {
  page.append_text("<p id=done>");
  page.append_string(escape_html(notice.text));
  page.append_text("</p>\n");
  if (!notice.deleted) return;
  page.append_string(format_text("<form id=insertback method=get action='/velvaronix'>"
                                 "<input type=hidden name=mode value=insertpreset>"
                                 "<input type=hidden name=tune value='%s'>",
                                 tune_field_value(notice.deleted->band, notice.deleted->frequency).c_str()));
  page.append_text("<input type=hidden name=desc value='");
  page.append_string(escape_html(notice.deleted_description));
  page.append_text("'>");
  append_token_field(station, page);
  page.append_text("<input type=submit name=submit value='Insert it back'></form>\n");
}

// The main page, with the line that says what the browser's last change did (notice, once);
// a refused manual tuning brings the form back with what was typed and why.
void append_main_page(Station& station, PageBuffer& page, const TypedTuning* refused_tuning,
                      std::string_view refusal, const PanelNotice* notice) {
  const std::shared_ptr<const StationSnapshot> now = station.snapshot();
  if (!now->settings_kept)
    page.append_text("<p id=unsaved>There is no settings directory: changes will not be kept after a restart.</p>\n");
  if (notice) append_notice(station, *notice, page);
  append_status_section(*now, page);
  append_presets_section(station, page);
  append_manual_tune_section(station, page, refused_tuning, refusal);
  page.append_text("<h2 id=radiodevice>Radio Device</h2>\n");
  page.append_text("<p><a href='/velvaronix?mode=configdevice'>Configure radio device.</a></p>\n");
  append_server_section(station, *now, page);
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
    {"setgain", set_gain_mode},
    {"resetloudness", reset_loudness_mode},
};

// The answer of control_page once the station's mutex is held and the target's query read.
const HTTP_Status* answer_control_page(HTTP_Response& response, const QueryParameters& query, Station& station,
                                       const std::string& browser) REQUIRES(station.mutex) {
  add_frame_guards(response);
  std::string mode;
  const bool has_mode = find_parameter(query, "mode", &mode);

  PageBuffer page;
  append_page_head(page, station_on_air(station));
  // A tuning that is made answers with its redirect alone, before any page header.
  if (mode == "tune")
    if (const HTTP_Status* redirected = tuning_request(station, query, page, response)) return redirected;
  httpserver::add_content_type(response, "text/html");
  if (!has_mode) {
    const std::optional<PanelNotice> notice = station.take_panel_notice(browser);
    append_main_page(station, page, nullptr, "", notice ? &*notice : nullptr);
  } else if (mode != "tune") {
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

}  // namespace

const HTTP_Status* control_page(HTTP_Response& response, std::string_view target, Station& station,
                                const std::string& browser) {
  if (!target.starts_with(CONTROL_PATH)) return nullptr;
  QueryParameters query;
  if (target.size() > CONTROL_PATH.size()) {
    if (target[CONTROL_PATH.size()] != '?') return nullptr;  // "/velvaronix.css", "/velvaronix/"
    parse_query(target.substr(CONTROL_PATH.size() + 1), query);
  }

  // Every page reads the station and the modes change it: one request at a time, and none
  // while the run sequence starts or stops what the modes touch.
  platform::MutexLock lock(station.mutex);
  const HTTP_Status* status = answer_control_page(response, query, station, browser);
  // What a change did is for the browser that made it, and for no other.
  station.keep_panel_notice(browser);
  return status;
}

namespace {

// What a change asked for without proof would do, and how its confirming form repeats it.
struct Confirmation {
  std::string question;                  // HTML, one line: "Tune to 88.30MHz FM?"
  std::vector<std::string_view> fields;  // the mode's own fields, passed on as they came
  std::string_view button;               // the button's label
  bool named_submit;                     // the button sends submit=label, as the mode's form does
};

std::string quoted(const std::string& text) { return "&quot;" + escape_html(text) + "&quot;"; }

// The tuning of a hidden "tune" field as the question shows it; the field itself, quoted,
// when it names none.
std::string shown_tune_field(const std::string& text) {
  const std::optional<Tuning> tuning = read_tuning_text(text);
  return tuning ? escape_html(tuning_text(*tuning)) : quoted(text);
}

// The confirmation of each mode that changes something by GET; none for any other mode, or
// for a tuning that cannot be made, which then are refused outright. A password is no
// field of any of them.
std::optional<Confirmation> confirmation_for(std::string_view mode, const QueryParameters& query) {
  if (mode == "tune") {
    const TuningCheck check = check_tuning(get_parameter(query, "band"), get_parameter(query, "f"));
    if (!check.tuning) return std::nullopt;
    return Confirmation{"Tune to " + escape_html(tuning_text(*check.tuning)) + "?", {"band", "f"}, "Tune", false};
  }
  if (mode == "insertpreset")
    return Confirmation{"Insert " + shown_tune_field(get_parameter(query, "tune")) + " into the presets as " +
                            quoted(get_parameter(query, "desc")) + "?",
                        {"tune", "desc"}, "Insert", true};
  if (mode == "deletepreset")
    return Confirmation{"Delete the preset " + shown_tune_field(get_parameter(query, "tune")) + "?", {"tune"},
                        "Delete", true};
  if (mode == "configdevice")
    return Confirmation{"Set the capture device to " + quoted(get_parameter(query, "device")) +
                            " and the tuner port to " + quoted(get_parameter(query, "comport")) + "?",
                        {"device", "comport"}, "Apply", true};
  return std::nullopt;
}

// A page of its own for an answer that changes nothing (a confirmation or a refusal), in
// the frame of every page. REQUIRES: the caller does not hold station.mutex.
const HTTP_Status* answer_page(Station& station, HTTP_Response& response, std::int32_t code,
                               const std::string& body) {
  PageBuffer page;
  {
    platform::MutexLock lock(station.mutex);
    append_page_head(page, station_on_air(station));
  }
  page.append_string(body);
  append_page_foot(page);
  add_frame_guards(response);
  httpserver::add_content_type(response, "text/html");
  response.body.append(page.take());
  return httpserver::find_status(code);
}

// A change that came without the panel's token and without the control header. Nothing is
// changed: an old bookmark or a pasted link gets a page that says what it would do, with one
// button that does it (a form of the station's own, with the token); a form POST or a mode
// that has no such page is refused with 403. A tuning that cannot be made goes to the main
// page, which changes nothing and says why.
const HTTP_Status* unproven_change(Station& station, std::string_view target, const std::string& mode,
                                   const QueryParameters& query, bool posted, const std::string& browser,
                                   HTTP_Response& response) {
  if (!posted && mode == "tune" && !check_tuning(get_parameter(query, "band"), get_parameter(query, "f")).tuning)
    return control_page(response, target, station, browser);
  const std::optional<Confirmation> confirmation = posted ? std::nullopt : confirmation_for(mode, query);
  if (!confirmation) {
    eventlog::log_event("refused a change that came without the panel's token or control header");
    return answer_page(station, response, 403,
                       "<h2 id=confirm>Not changed</h2>\n"
                       "<p id=refused>This change did not come from the panel&apos;s own page, so nothing was "
                       "changed. Open the panel and make the change there.</p>\n");
  }
  std::string body = "<h2 id=confirm>Confirm the change</h2>\n";
  body += "<p>This address asks the station for a change. Nothing has been changed yet.</p>\n";
  body += "<p id=question>" + confirmation->question + "</p>\n";
  body += "<form method=get action='/velvaronix'>\n";
  body += "<input type=hidden name=mode value='" + escape_html(mode) + "'>\n";
  for (std::string_view field : confirmation->fields) {
    std::string value;
    if (!find_parameter(query, field, &value)) continue;
    body += format_text("<input type=hidden name=%.*s value='", static_cast<int>(field.size()), field.data()) +
            escape_html(value) + "'>\n";
  }
  body += format_text("<input type=hidden name=%.*s value='", static_cast<int>(TOKEN_PARAMETER.size()),
                      TOKEN_PARAMETER.data()) +
          escape_html(station.panel_token) + "'>\n";
  body += format_text("<input type=submit%s value='%.*s'>\n", confirmation->named_submit ? " name=submit" : "",
                      static_cast<int>(confirmation->button.size()), confirmation->button.data());
  body += "</form>\n";
  body += "<p><a href='/velvaronix'>Back to the panel without changing anything.</a></p>\n";
  return answer_page(station, response, 200, body);
}

// The panel callback's answer to a request under the control path from the browser of that
// key (empty for none).
const HTTP_Status* answer_panel_request(Station& station, const char* target, const httpserver::HTTP_Request& request,
                                        const std::string& browser, HTTP_Response& response) {
  // The forms that carry a password or change the server or the destinations are sent by
  // POST only, so that a typed password stays out of addresses, histories and proxies'
  // logs; everything else is asked for by GET.
  const std::string_view path = target;
  QueryParameters query;
  if (path.size() > CONTROL_PATH.size() && path[CONTROL_PATH.size()] == '?')
    parse_query(path.substr(CONTROL_PATH.size() + 1), query);
  std::string mode;
  const bool has_mode = find_parameter(query, "mode", &mode);
  if (request.form && (!has_mode || !is_form_mode(mode))) return httpserver::find_status(405);
  if (!changes_the_station(path)) return control_page(response, target, station, browser);

  // A GET of a POST form's change changes nothing, token or not: its fields (a password
  // among them) do not belong in an address, and no page is made from them.
  if (!request.form && has_mode && changes_only_by_post(mode)) {
    response.headers.push_back("Allow: POST");
    return httpserver::find_status(405);
  }
  // Only a request that shows that the panel's own page (or a script) asked for it changes
  // anything: a page of another site can make the browser send any address and any form,
  // credentials included, but can read neither the token nor send the control header.
  if (!change_is_proven(request, query, station.panel_token))
    return unproven_change(station, path, mode, query, request.form.has_value(), browser, response);
  return control_page(response, target, station, browser);
}

}  // namespace

const HTTP_Status* panel_callback(void* context, const char* target, const httpserver::HTTP_Request& request,
                                  HTTP_Response& response) {
  if (!std::string_view(target).starts_with(CONTROL_PATH)) return nullptr;
  Station& station = *static_cast<Station*>(context);
  const std::string browser = browser_key(request);
  const HTTP_Status* status = answer_panel_request(station, target, request, browser, response);
  // A browser without its key gets one with the first page, so that what its changes do
  // is shown to it alone from then on.
  if (browser.empty() && status && status->code == 200)
    if (const std::string key = make_browser_key(); !key.empty()) add_browser_cookie(response, key);
  return status;
}
