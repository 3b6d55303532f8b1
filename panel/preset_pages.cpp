// The preset editing modes: "insertpreset" stores the current tuning with a description,
// "deletepreset" removes it. Without "submit" each shows a form about the current tuning;
// with it, the change is made on the band's list, the presets are saved and the browser
// goes back to the main page. An insert that would take a band or the presets file past its
// bound is refused: the insert form comes again with a line that says why.
#include <algorithm>
#include <cstdlib>
#include <optional>

#include "app/settings.h"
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

std::vector<Preset>& presets_of(Station& station, Band band) {
  return band == Band::AM ? station.am_presets : station.fm_presets;
}

void remove_frequency(std::vector<Preset>& presets, double frequency) {
  std::erase_if(presets, [frequency](const Preset& preset) { return preset.frequency == frequency; });
}

// A tuning as the forms show it, followed by `after`; nothing for Band::None.
std::optional<std::string> tuning_text(Band band, double frequency, const char* after) {
  if (band == Band::AM) return format_text("%ukHz AM %s", am_command_number(frequency), after);
  if (band == Band::FM) return format_text("%0.2fMHz FM %s", frequency, after);
  return std::nullopt;
}

void append_hidden_tune_field(Band band, double frequency, PageBuffer& page) {
  if (band == Band::AM)
    page.append_string(format_text("<input type=hidden name=tune value='AM%u'>\n", am_command_number(frequency)));
  else
    page.append_string(format_text("<input type=hidden name=tune value='FM%.2f'>\n", frequency));
}

// Why the station refuses to take these lists, with changed in place of band's: a band past
// its bound, or a presets file past its bound in the bytes it would take. Nothing when they
// fit, so that the file always reads back whole.
std::optional<std::string> bound_refusal(const Station& station, Band band, const std::vector<Preset>& changed) {
  if (changed.size() > max_band_presets)
    return format_text("The %s list is full (%u presets).", band == Band::AM ? "AM" : "FM",
                       static_cast<unsigned>(max_band_presets));
  const std::vector<Preset>& am = band == Band::AM ? changed : station.am_presets;
  const std::vector<Preset>& fm = band == Band::FM ? changed : station.fm_presets;
  if (presets_file_size(am, fm) > max_presets_file_bytes)
    return format_text("The presets file is full (%u KiB).", static_cast<unsigned>(max_presets_file_bytes / 1024));
  return std::nullopt;
}

// The insert form for a tuning: the description field holds description; with a refusal,
// the line that says why the last insert was not made comes first.
void append_insert_form(Band band, double frequency, const std::string& description,
                        const std::string* refusal, PageBuffer& page) {
  page.append_text("<h2 id=insertpreset>Insert into presets</h2>\n");
  if (refusal) {
    page.append_text("<p id=refused>");
    page.append_string(escape_html(*refusal));
    page.append_text("</p>\n");
  }
  page.append_text("<p>");
  page.append_string(tuning_text(band, frequency, "").value_or(""));
  page.append_text("</p>\n");
  page.append_text("<h4 id=description>Description</h4>\n");
  page.append_text("<form method=get action='/velvaronix'>\n");
  page.append_text("<input type=hidden name=mode value=insertpreset>\n");
  append_hidden_tune_field(band, frequency, page);
  page.append_text("<input type=text name=desc value='");
  page.append_string(escape_html(description));
  page.append_text("'>\n");
  page.append_text("<input type=submit name=submit value='Insert'><br>\n");
  page.append_text("</form>\n");
}

const HTTP_Status* back_to_main_page(HTTP_Response& response) {
  return httpserver::redirect(response, std::string(CONTROL_PATH));
}

}  // namespace

const HTTP_Status* insert_preset_mode(Station& station, const QueryParameters& query, PageBuffer& page,
                                      HTTP_Response& response) {
  if (find_parameter(query, "submit")) {
    if (std::optional<Tuning> tune = read_tuning_text(get_parameter(query, "tune"))) {
      // The description is the rest of its line in the presets file: tabs may stay, line
      // breaks and zero bytes may not.
      const std::string description = clean_text(get_parameter(query, "desc"), FieldEnd::Line);
      std::vector<Preset> changed = presets_of(station, tune->band);
      remove_frequency(changed, tune->frequency);
      changed.push_back({tune->frequency, description});
      sort_presets(changed);
      // Past a bound nothing is applied or written: the form comes again, saying why.
      if (const std::optional<std::string> refusal = bound_refusal(station, tune->band, changed)) {
        append_insert_form(tune->band, tune->frequency, description, &*refusal, page);
        return nullptr;
      }
      presets_of(station, tune->band) = std::move(changed);
    }
    station.save_presets();
    return back_to_main_page(response);
  }

  if (station.band == Band::None) return back_to_main_page(response);
  append_insert_form(station.band, station.frequency, station.current_preset_description(), nullptr, page);
  return nullptr;
}

const HTTP_Status* delete_preset_mode(Station& station, const QueryParameters& query, PageBuffer& page,
                                      HTTP_Response& response) {
  if (find_parameter(query, "submit")) {
    if (std::optional<Tuning> tune = read_tuning_text(get_parameter(query, "tune")))
      remove_frequency(presets_of(station, tune->band), tune->frequency);
    station.save_presets();
    return back_to_main_page(response);
  }

  page.append_text("<h2 id=deletepreset>Delete from presets</h2>\n");
  const std::optional<std::string> tuning = tuning_text(station.band, station.frequency, ": ");
  if (!tuning) return back_to_main_page(response);
  page.append_text("<p>");
  page.append_string(*tuning);
  page.append_string(escape_html(station.current_preset_description()));
  page.append_text("</p>\n");
  page.append_text("<form method=get action='/velvaronix'>");
  page.append_text("<input type=hidden name=mode value=deletepreset>\n");
  append_hidden_tune_field(station.band, station.frequency, page);
  page.append_text("<input type=submit name=submit value='Delete'><br>\n");
  page.append_text("</form>\n");
  return nullptr;
}

}  // namespace panel
