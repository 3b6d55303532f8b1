// The preset editing modes: "insertpreset" stores the current tuning with a description,
// "deletepreset" removes a preset. Without "submit" the insert page shows a form about the
// current tuning, and the delete page lists the presets, each with its Delete button, or,
// for the preset that such a button names ("tune"), asks whether to delete it; with it, the
// station's operation makes the change on the band's list and saves the presets, and the
// browser goes back to the main page, which says what was done (after a delete, with a
// button that inserts the preset back). A change that cannot be made (nothing tuned, no
// such preset, a band or the presets file past its bound) brings the page again with a line
// that says why.
#include <optional>
#include <string>
#include <vector>

#include "app/settings.h"
#include "app/station.h"
#include "panel/panel_modes.h"
#include "radio/radio_port.h"
#include "text/escape_html.h"
#include "webserver/response.h"

namespace panel {

namespace {

using httpserver::HTTP_Response;
using httpserver::HTTP_Status;

// A tuning as the forms show it, followed by `after`; nothing for Band::None.
std::optional<std::string> shown_tuning(Band band, double frequency, const char* after) {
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

// The line that says why the station refused an insert.
std::string refusal_line(PresetInsertion::Outcome outcome, Band band) {
  if (outcome == PresetInsertion::Outcome::BandFull)
    return format_text("The %s list is full (%u presets).", band == Band::AM ? "AM" : "FM",
                       static_cast<unsigned>(max_band_presets));
  return format_text("The presets file is full (%u KiB).", static_cast<unsigned>(max_presets_file_bytes / 1024));
}

// The insert form for a tuning: the description field holds description; with a refusal,
// the line that says why the last insert was not made comes first.
void append_insert_form(const Station& station, Band band, double frequency, const std::string& description,
                        const std::string* refusal, PageBuffer& page) {
  page.append_text("<h2 id=insertpreset>Insert into presets</h2>\n");
  if (refusal) {
    page.append_text("<p id=refused>");
    page.append_string(escape_html(*refusal));
    page.append_text("</p>\n");
  }
  page.append_text("<p>");
  page.append_string(shown_tuning(band, frequency, "").value_or(""));
  page.append_text("</p>\n");
  page.append_text("<h4 id=description>Description</h4>\n");
  page.append_text("<form method=get action='/velvaronix'>\n");
  page.append_text("<input type=hidden name=mode value=insertpreset>\n");
  append_hidden_tune_field(band, frequency, page);
  append_token_field(station, page);
  page.append_text("\n");
  page.append_text("<input type=text name=desc value='");
  page.append_string(escape_html(description));
  page.append_text("'>\n");
  page.append_text("<input type=submit name=submit value='Insert'><br>\n");
  page.append_text("</form>\n");
}

const HTTP_Status* back_to_main_page(HTTP_Response& response) {
  return httpserver::redirect(response, std::string(CONTROL_PATH));
}

// The first preset of the tuning's band and frequency; none when there is none.
std::optional<Preset> find_preset(const Station& station, const Tuning& tuning) {
  const std::shared_ptr<const StationSnapshot> now = station.snapshot();
  const std::vector<Preset>* presets =
      tuning.band == Band::AM ? &now->am_presets : tuning.band == Band::FM ? &now->fm_presets : nullptr;
  if (!presets) return std::nullopt;
  for (const Preset& preset : *presets)
    if (preset.frequency == tuning.frequency) return preset;
  return std::nullopt;
}

// The delete page: every preset with its own Delete button, and a line that says why the
// last delete was not made when it was not.
void append_delete_page(const Station& station, const std::string* refusal, PageBuffer& page)
    REQUIRES(station.mutex) {
  page.append_text("<h2 id=deletepreset>Delete from presets</h2>\n");
  if (refusal) append_refusal(page, escape_html(*refusal));
  append_preset_table(station, page);
}

// The page that asks before a preset is deleted: what would go, and one button that deletes
// it (the mode's own submit, with the token), or the way back that keeps it.
void append_delete_question(const Station& station, const Tuning& tuning, const Preset& preset, PageBuffer& page) {
  page.append_text("<h2 id=deletepreset>Delete from presets</h2>\n");
  page.append_text("<p id=question>Delete preset ");
  page.append_string(escape_html(tuning_text(tuning)));
  if (!preset.description.empty()) page.append_string(" &quot;" + escape_html(preset.description) + "&quot;");
  page.append_text("?</p>\n");
  page.append_text("<form method=get action='/velvaronix'>\n");
  page.append_text("<input type=hidden name=mode value=deletepreset>\n");
  append_hidden_tune_field(tuning.band, tuning.frequency, page);
  append_token_field(station, page);
  page.append_text("\n<input type=submit name=submit value='Delete'>\n");
  page.append_text("</form>\n");
  page.append_text("<p><a href='/velvaronix'>Keep it and go back to the panel.</a></p>\n");
}

}  // namespace

const HTTP_Status* insert_preset_mode(Station& station, const QueryParameters& query, PageBuffer& page,
                                      HTTP_Response& response) {
  if (find_parameter(query, "submit")) {
    const std::optional<Tuning> tune = read_tuning_text(get_parameter(query, "tune"));
    const TuningCheck check = tune ? check_tuning(*tune) : TuningCheck{};
    if (!check.tuning) {
      // Nothing that could be tuned: nothing is stored, and the page says so.
      page.append_text("<h2 id=insertpreset>Insert into presets</h2>\n");
      append_refusal(page, tune ? check.refusal : "There is no tuning to insert: tune a station first.");
      return nullptr;
    }
    const PresetInsertion insertion = station.insert_preset(*check.tuning, get_parameter(query, "desc"));
    if (insertion.outcome == PresetInsertion::Outcome::Inserted) {
      std::string done = "Preset " + tuning_text(*check.tuning) + " stored.";
      if (!check.note.empty()) done += " " + check.note;
      station.set_panel_notice({std::move(done), std::nullopt, ""});
      return back_to_main_page(response);
    }
    // Refused: the form comes again, saying why.
    const std::string refusal = refusal_line(insertion.outcome, tune->band);
    append_insert_form(station, tune->band, tune->frequency, insertion.description, &refusal, page);
    return nullptr;
  }

  const std::shared_ptr<const StationSnapshot> now = station.snapshot();
  if (now->band == Band::None) {
    page.append_text("<h2 id=insertpreset>Insert into presets</h2>\n");
    append_refusal(page, "Nothing is tuned: tune a station first, then insert it into the presets.");
    return nullptr;
  }
  append_insert_form(station, now->band, now->frequency, now->description, nullptr, page);
  return nullptr;
}

const HTTP_Status* delete_preset_mode(Station& station, const QueryParameters& query, PageBuffer& page,
                                      HTTP_Response& response) {
  if (find_parameter(query, "submit")) {
    const std::optional<Tuning> tune = read_tuning_text(get_parameter(query, "tune"));
    // Only a preset can be deleted: anything else changes and writes nothing.
    const std::optional<Preset> preset = tune ? find_preset(station, *tune) : std::nullopt;
    if (!preset) {
      const std::string refusal =
          tune ? tuning_text(*tune) + " is no preset: nothing was deleted." : "No preset was chosen: nothing was deleted.";
      append_delete_page(station, &refusal, page);
      return nullptr;
    }
    // Kept for the line that offers to insert it back: the preset itself, as it was.
    station.delete_preset(*tune);
    station.set_panel_notice(
        {"Preset " + tuning_text(*tune) + " deleted.", Tuning{tune->band, preset->frequency}, preset->description});
    return back_to_main_page(response);
  }
  std::string asked;
  if (find_parameter(query, "tune", &asked)) {
    const std::optional<Tuning> tune = read_tuning_text(asked);
    if (const std::optional<Preset> preset = tune ? find_preset(station, *tune) : std::nullopt) {
      append_delete_question(station, *tune, *preset, page);
      return nullptr;
    }
    // Gone since the page was made, or never a preset: the list as it is now, and why.
    const std::string refusal =
        tune ? tuning_text(*tune) + " is no preset: nothing to delete." : "No preset was chosen: nothing to delete.";
    append_delete_page(station, &refusal, page);
    return nullptr;
  }
  append_delete_page(station, nullptr, page);
  return nullptr;
}

}  // namespace panel
