// The preset editing modes: "insertpreset" stores the current tuning with a description,
// "deletepreset" removes it. Without "submit" each shows a form about the current tuning;
// with it, the change is made on the band's list, the presets are saved and the browser
// goes back to the main page.
#include <algorithm>
#include <cstdlib>
#include <optional>

#include "app/station.h"
#include "panel/panel_modes.h"
#include "radio/radio_port.h"
#include "text/clean_text.h"
#include "text/escape_html.h"
#include "webserver/response.h"

namespace panel {

namespace {

using httpserver::HTTP_Response;
using httpserver::HTTP_Status;

struct TuneValue {
  Band band;
  double frequency;
};

// A tune value as "AM%lf" and then "FM%lf" read it: the upper-case band letters first, then
// optional white space and a decimal number; what follows the number is ignored.
std::optional<TuneValue> read_tune_value(const std::string& text) {
  const struct {
    const char* letters;
    Band band;
  } bands[] = {{"AM", Band::AM}, {"FM", Band::FM}};
  for (const auto& entry : bands) {
    if (text.compare(0, 2, entry.letters) != 0) continue;
    const char* number = text.c_str() + 2;
    char* end = nullptr;
    const double frequency = std::strtod(number, &end);
    if (end != number) return TuneValue{entry.band, frequency};
  }
  return std::nullopt;
}

std::vector<Preset>& presets_of(Station& station, Band band) {
  return band == Band::AM ? station.am_presets : station.fm_presets;
}

void remove_frequency(std::vector<Preset>& presets, double frequency) {
  std::erase_if(presets, [frequency](const Preset& preset) { return preset.frequency == frequency; });
}

// The current tuning as the forms show it, followed by `after`; nothing when nothing is
// tuned.
std::optional<std::string> tuning_text(const Station& station, const char* after) {
  if (station.band == Band::AM)
    return format_text("%ukHz AM %s", am_command_number(station.frequency), after);
  if (station.band == Band::FM) return format_text("%0.2fMHz FM %s", station.frequency, after);
  return std::nullopt;
}

void append_hidden_tune_field(const Station& station, PageBuffer& page) {
  if (station.band == Band::AM)
    page.append_string(format_text("<input type=hidden name=tune value='AM%u'>\n", am_command_number(station.frequency)));
  else
    page.append_string(format_text("<input type=hidden name=tune value='FM%.2f'>\n", station.frequency));
}

const HTTP_Status* back_to_main_page(HTTP_Response& response) {
  return httpserver::redirect(response, std::string(CONTROL_PATH));
}

}  // namespace

const HTTP_Status* insert_preset_mode(Station& station, const QueryParameters& query, PageBuffer& page,
                                      HTTP_Response& response) {
  if (find_parameter(query, "submit")) {
    if (std::optional<TuneValue> tune = read_tune_value(get_parameter(query, "tune"))) {
      std::vector<Preset>& presets = presets_of(station, tune->band);
      remove_frequency(presets, tune->frequency);
      // The description is the rest of its line in the presets file: tabs may stay, line
      // breaks and zero bytes may not.
      presets.push_back({tune->frequency, clean_text(get_parameter(query, "desc"), FieldEnd::Line)});
      sort_presets(presets);
    }
    station.save_presets();
    return back_to_main_page(response);
  }

  page.append_text("<h2 id=insertpreset>Insert into presets</h2>\n");
  const std::optional<std::string> tuning = tuning_text(station, "");
  if (!tuning) return back_to_main_page(response);
  page.append_text("<p>");
  page.append_string(*tuning);
  page.append_text("</p>\n");
  page.append_text("<h4 id=description>Description</h4>\n");
  page.append_text("<form method=get action='/velvaronix'>\n");
  page.append_text("<input type=hidden name=mode value=insertpreset>\n");
  append_hidden_tune_field(station, page);
  page.append_text("<input type=text name=desc value='");
  page.append_string(escape_html(station.current_preset_description()));
  page.append_text("'>\n");
  page.append_text("<input type=submit name=submit value='Insert'><br>\n");
  page.append_text("</form>\n");
  return nullptr;
}

const HTTP_Status* delete_preset_mode(Station& station, const QueryParameters& query, PageBuffer& page,
                                      HTTP_Response& response) {
  if (find_parameter(query, "submit")) {
    if (std::optional<TuneValue> tune = read_tune_value(get_parameter(query, "tune")))
      remove_frequency(presets_of(station, tune->band), tune->frequency);
    station.save_presets();
    return back_to_main_page(response);
  }

  page.append_text("<h2 id=deletepreset>Delete from presets</h2>\n");
  const std::optional<std::string> tuning = tuning_text(station, ": ");
  if (!tuning) return back_to_main_page(response);
  page.append_text("<p>");
  page.append_string(*tuning);
  page.append_string(escape_html(station.current_preset_description()));
  page.append_text("</p>\n");
  page.append_text("<form method=get action='/velvaronix'>");
  page.append_text("<input type=hidden name=mode value=deletepreset>\n");
  append_hidden_tune_field(station, page);
  page.append_text("<input type=submit name=submit value='Delete'><br>\n");
  page.append_text("</form>\n");
  return nullptr;
}

}  // namespace panel
