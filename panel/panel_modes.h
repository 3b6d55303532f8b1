// What the control page and its modes share inside the panel: the page frame, the modes
// of the dispatch table, and the number formatting and reading of the pages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "panel/page_buffer.h"
#include "panel/page_handler.h"
#include "app/preset.h"
#include "app/station.h"
#include "panel/query.h"
#include "stream/destination.h"
#include "text/numbers.h"


namespace panel {

inline constexpr std::string_view CONTROL_PATH = "/velvaronix";
inline constexpr std::string_view STATUS_PATH = "/velvaronix/status";

// The head that begins and the foot that ends every page; the foot's credits link to the
// status page. The header's dot shows whether the station is on air (class on or off).
void append_page_head(PageBuffer& page, bool on_air);
void append_page_foot(PageBuffer& page);

// A mode of the control path. It appends its body to the page (which already holds the
// head) and returns null, or answers with a redirect and returns that status, the page then
// being dropped. REQUIRES: station.mutex held.
using Mode = const httpserver::HTTP_Status* (*)(Station& station, const QueryParameters& query,
                                                PageBuffer& page, httpserver::HTTP_Response& response);
const httpserver::HTTP_Status* insert_preset_mode(Station& station, const QueryParameters& query,
                                                  PageBuffer& page, httpserver::HTTP_Response& response)
    REQUIRES(station.mutex);
const httpserver::HTTP_Status* delete_preset_mode(Station& station, const QueryParameters& query,
                                                  PageBuffer& page, httpserver::HTTP_Response& response)
    REQUIRES(station.mutex);
const httpserver::HTTP_Status* configure_device_mode(Station& station, const QueryParameters& query,
                                                     PageBuffer& page, httpserver::HTTP_Response& response)
    REQUIRES(station.mutex);
// "setgain": without submit the gain's form; with it a gain from -20 to 20 dB is applied
// (Station::apply_gain), anything else refused with the form again. "resetloudness": without
// submit its button; with it the integrated loudness and the range start afresh.
const httpserver::HTTP_Status* set_gain_mode(Station& station, const QueryParameters& query, PageBuffer& page,
                                             httpserver::HTTP_Response& response) REQUIRES(station.mutex);
const httpserver::HTTP_Status* reset_loudness_mode(Station& station, const QueryParameters& query, PageBuffer& page,
                                                   httpserver::HTTP_Response& response) REQUIRES(station.mutex);
const httpserver::HTTP_Status* configure_server_mode(Station& station, const QueryParameters& query,
                                                     PageBuffer& page, httpserver::HTTP_Response& response)
    REQUIRES(station.mutex);

// A tuning typed into the panel (a manual tune, a preset link, a preset form), checked
// before anything is tuned, sent or stored.
struct TuningCheck {
  std::optional<Tuning> tuning;  // set when the tuning may be applied
  std::string refusal;           // why it may not, one line of HTML; empty when it may
  std::string note;              // for an accepted tuning outside its broadcast band
};
// The band that the forms name "am" or "fm", in any case; Band::None for anything else.
Band band_named(std::string_view text);
// band as the forms send it ("am", "fm", any case) and the frequency as typed, read as the
// presets file is (read_frequency): a decimal number, white space around it allowed, nothing
// else; for AM whole kHz.
TuningCheck check_tuning(std::string_view band, const std::string& frequency);
// A tuning whose band is known: the frequency must be above zero and its command number
// (radio/frequency.h) must fit the tuner's field, 1 to 2^31 - 1; outside the broadcast
// bands (FM 64-108 MHz, AM 150-30000 kHz) it is accepted with a note, since tuners differ.
TuningCheck check_tuning(const Tuning& tuning);

// The preset table of the main page and the delete page: each preset tunes from its row and
// has its own Delete button; a band without presets has no heading; no presets, one line.
void append_preset_table(const Station& station, PageBuffer& page) REQUIRES(station.mutex);

// The one line a page shows to say why a change was not made; text is HTML already.
void append_refusal(PageBuffer& page, std::string_view text);

const httpserver::HTTP_Status* add_output_mode(Station& station, const QueryParameters& query,
                                               PageBuffer& page, httpserver::HTTP_Response& response)
    REQUIRES(station.mutex);
const httpserver::HTTP_Status* remove_output_mode(Station& station, const QueryParameters& query,
                                                  PageBuffer& page, httpserver::HTTP_Response& response)
    REQUIRES(station.mutex);

// The modes whose forms are sent by POST (the only ones a POST may reach), and which change
// the station only when they come so: the server form, the destination forms, the gain and
// the loudness reset. A GET
// that would make their change is answered 405, so that a password never stands in an
// address.
bool is_form_mode(std::string_view mode);
bool changes_only_by_post(std::string_view mode);

// The hidden field that carries the panel's token (station.panel_token) in a form that
// changes something; every such form of the panel has it.
void append_token_field(const Station& station, PageBuffer& page);

// An archive's state in its own words, as the panel's list and the status page show it:
// "recording to FILE", "starting", "cannot write: REASON; paused, trying again in N s",
// "paused".
std::string archive_state_words(const DestinationFigures& figures);

// Under the server section of the main page: the further destinations with their state,
// and the links to add and remove one (only the first when there is none).
void append_outputs_section(const Station& station, PageBuffer& page) REQUIRES(station.mutex);

}  // namespace panel
