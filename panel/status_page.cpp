/*
 * Turns one reading of the station into the status page in HTML, the same figures as JSON, and a
 * chart of the recent history as SVG. The request callback at the end picks the form from the
 * exact target, takes the reading, adds the history where it is wanted and hands the result to the
 * matching builder. Small functions put single figures into words; shown_texts gathers these under
 * element ids, and both builders take them from there, so page and JSON agree for the same
 * reading. An id therefore has to be spelt alike in that list and in the page's markup. Words stay
 * plain text until status_page puts them into markup, and text that can hold names or problem
 * messages is escaped at that point.
 */
#include "panel/status_page.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/monitor.h"
#include "app/station.h"
#include "panel/access_guard.h"
#include "panel/history_chart.h"
#include "panel/panel_modes.h"
#include "radio/frequency.h"
#include "text/escape_html.h"
#include "text/json_writer.h"
#include "webserver/response.h"

namespace {


// The level meter spans this many dB below full scale.
constexpr double METER_RANGE_DB = 60;

bool on_air(const StationStatus& status) { return status.on_air; }

// The two link states in which next_attempt_in means something. They are the same two for which
// link_text prints a countdown, so a new waiting state belongs in both places.
bool waiting_to_retry(const StationStatus& status) {
  return status.link == "retrying" || status.link == "refused";
}

// The input level is only a reading while buffers flow from the device.
std::optional<double> input_peak(const StationStatus& status) {
  // The empty optional travels on: peak_text says "No input", meter_rest leaves the whole meter
  // unlit and status_json writes null, so an old peak is not taken for a current one.
  if (!status.capturing) return std::nullopt;
  return status.peak_dbfs;
}

// The same rule as input_peak for one channel. The caller passes the left or right reading, and
// `status` supplies nothing but the capturing flag.
std::optional<double> channel_peak(const StationStatus& status, double dbfs) {
  if (!status.capturing) return std::nullopt;
  return dbfs;
}

// The capture's state in words: a stalled or failed device says why and what is done. The
// silence that stands in goes to the destinations: without any, none is sent.
std::string capture_text(const StationStatus& status) {
  // Worked out once for the two fault texts below. With a destination set, a stall reads "Stalled
  // (...), opening the device again; silence is sent".
  const std::string silence = status.destinations.empty() ? std::string() : "; silence is sent";
  if (status.capture_state == "flowing") return "Capturing";
  if (status.capture_state == "stalled")
    return "Stalled (" + status.capture_problem + "), opening the device again" + silence;
  if (status.capture_state == "failed")
    return "Device failed (" + status.capture_problem + "), trying again" + silence;
  // Reached by any state other than the three above, so a new state name shows as this until it
  // gets its own branch.
  return "Not capturing";
}

// The server as the operator typed it, address and base port.
std::string server_text(const StationStatus& status) {
  // Port 0 stands for "no server"; the address is not looked at then, even if one is filled in.
  // buffers_text tests the same field.
  if (status.server_port == 0) return "No server set";
  return status.server_address + ":" + number_text(status.server_port);
}

// The buffers' counts, each only where it can happen: the buffers not sent while the server
// was away need a server, and those lost by the capture a capture that lost some.
std::string buffers_text(const StationStatus& status) {
  // The casts make each argument match %llu exactly, since the 64-bit integer types are not
  // unsigned long long on every platform.
  std::string text = format_text("%llu handled", static_cast<unsigned long long>(status.buffers_handled));
  if (status.server_port != 0)
    text += format_text(", %llu not sent while the server was away",
                        static_cast<unsigned long long>(status.buffers_unsent));
  // A stall is enough to show the count, so after a stall that cost nothing the text says ", 0
  // lost by the capture".
  if (status.capture_buffers_lost > 0 || status.capture_stalls > 0)
    text += format_text(", %llu lost by the capture", static_cast<unsigned long long>(status.capture_buffers_lost));
  return text;
}

// The tuner port's state in words: a port that does not open says why and what is done.
std::string tuner_text(const StationStatus& status) {
  if (status.tuner_state == "open") return "Port " + status.tuner_port + " open";
  // The five seconds are fixed words here, not a figure from `status`; they have to be changed by
  // hand if the retry interval changes.
  if (status.tuner_state == "failed")
    return "Port " + status.tuner_port + " not open (" + status.tuner_problem + "), trying again every 5 s";
  return "No port set";
}

// The texts of the page, written here only: status.json carries them for the page's script.
std::string duration_text(std::int64_t seconds) {
  // At most two units are shown and the rest is cut off, not rounded: 59 gives "59 s", 3599 "59
  // min 59 s", 3600 "1 h 00 min", and 90061 (one day, one hour, one minute, one second) "1 d 1 h".
  // A negative count would take this first branch.
  if (seconds < 60) return format_text("%lld s", static_cast<long long>(seconds));
  if (seconds < 3600)
    return format_text("%lld min %02lld s", static_cast<long long>(seconds / 60), static_cast<long long>(seconds % 60));
  if (seconds < 86400)
    return format_text("%lld h %02lld min", static_cast<long long>(seconds / 3600),
                       static_cast<long long>(seconds % 3600 / 60));
  return format_text("%lld d %lld h", static_cast<long long>(seconds / 86400),
                     static_cast<long long>(seconds % 86400 / 3600));
}

// Units are decimal, a thousand to each step: 999 gives "999 B", 1500 "1.5 kB" and 2345678901
// "2.35 GB". The comparisons use the exact integer, and the double serves for the division alone.
std::string byte_text(std::uint64_t bytes) {
  if (bytes < 1000) return format_text("%llu B", static_cast<unsigned long long>(bytes));
  const double value = static_cast<double>(bytes);
  if (bytes < 1000000) return format_text("%.1f kB", value / 1e3);
  if (bytes < 1000000000) return format_text("%.1f MB", value / 1e6);
  return format_text("%.2f GB", value / 1e9);
}

// The headline of the connection. Its seconds are those of the moment of the reading, so the text
// goes stale unless it is fetched again. A link name not listed here reads "Not connected".
std::string link_text(const StationStatus& status) {
  if (status.link == "connected") return "Connected for " + duration_text(status.connected_for);
  if (status.link == "connecting") return "Logging in";
  if (status.link == "retrying")
    return format_text("No connection, next attempt in %lld s", static_cast<long long>(status.next_attempt_in));
  if (status.link == "refused")
    return format_text("Refused by the server, next attempt in %lld s",
                       static_cast<long long>(status.next_attempt_in));
  return "Not connected";
}

// A state's headline with what went wrong last, each thing said once: a problem that begins
// with the headline's words ("no connection" under "No connection", "refused (HTTP 500)" under
// "Refused") takes the headline's place, capitalised; any other follows it in brackets.
std::string with_problem(const std::string& headline, const std::string& problem) {
  // From here on `problem` has at least one character, which the write to text[0] below relies on.
  if (problem.empty()) return headline;
  // The casts are needed because tolower and toupper are undefined for negative values, which a
  // plain char above 127 can be.
  auto same = [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  };
  // The length test comes first and stops std::equal from running past the end of a shorter
  // problem. "Refused" with "refused (HTTP 500)" matches on all seven letters and gives "Refused
  // (HTTP 500)"; "No connection" with "timed out" does not match and gives "No connection (timed
  // out)".
  const bool repeats =
      problem.size() >= headline.size() && std::equal(headline.begin(), headline.end(), problem.begin(), same);
  if (!repeats) return headline + " (" + problem + ")";
  std::string text = problem;
  text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text;
}

// A destination's state in words, with what went wrong last while it is not connected.
std::string destination_text(const DestinationFigures& figures) {
  // An archive has its own words for its states and returns before the connection states below are
  // looked at.
  if (figures.kind == DestinationKind::Archive) {
    std::string words = panel::archive_state_words(figures);
    // Shifts an ASCII letter from small to capital: 'r' is 17 places after 'a' and becomes 'R', 17
    // places after 'A'. This relies on the words beginning with a letter from a to z.
    words[0] = static_cast<char>(words[0] - 'a' + 'A');
    return words;
  }
  const long long next = static_cast<long long>(figures.next_attempt_in);
  // There is no default label, so a compiler that warns about unhandled enumerators can point here
  // when a state is added. Closed leaves the switch and shares the return below it.
  switch (figures.state) {
    case Destination::State::Connected: return "Connected";
    case Destination::State::Connecting: return "Logging in";
    case Destination::State::Retrying:
      // The temporary string from with_problem lives until the end of the whole expression, so its
      // c_str() is still valid while format_text reads it.
      return format_text("%s, next attempt in %lld s", with_problem("No connection", figures.problem).c_str(), next);
    case Destination::State::Refused:
      return format_text("%s, next attempt in %lld s", with_problem("Refused", figures.problem).c_str(), next);
    case Destination::State::Closed: break;
  }
  return "Not connected";
}

// The columns of the destinations' table: heading, and the id stem of its cells ("dest1kind"
// for the first row's kind).
struct Column {
  const char* heading;
  // Serves twice: as the ending of the cell's element id and as the name by which destination_cell
  // picks the figure.
  const char* id;
};
// The order here is the order of the columns on the page, for the headings and the cells alike. A
// new entry needs a branch in destination_cell too, or its cells repeat the count of dropped
// frames.
constexpr Column DESTINATION_COLUMNS[] = {
    {"Kind", "kind"},       {"Where", "where"},           {"State", "state"},          {"Connected for", "for"},
    {"Sent", "sent"},       {"Reconnects", "reconnects"}, {"Frames dropped", "dropped"},
    {"Listeners", "listeners"}, {"Encrypted", "tls"},
};

// Rows are counted from 0 in the code and from 1 in the ids: row 1 with the column "tls" gives
// "dest2tls". shown_texts files the cells under these ids and status_page looks them up by them,
// so both go through this function.
std::string cell_id(std::size_t row, const Column& column) {
  return "dest" + std::to_string(row + 1) + column.id;
}

// The text of one cell, chosen by the column's id from DESTINATION_COLUMNS. The result is plain
// text, which status_page escapes.
std::string destination_cell(const DestinationFigures& figures, std::string_view column) {
  if (column == "kind") {
    // The bit rate is named for Opus alone; with any other codec the cell holds just the kind.
    if (figures.codec != Codec::Opus) return destination_kind_text(figures.kind);
    return std::string(destination_kind_text(figures.kind)) + ", Opus " + std::to_string(figures.kbps) + " kbit/s";
  }
  if (column == "where") return figures.where;
  if (column == "state") return destination_text(figures);
  // connected_for is shown only in the Connected state; in any other the cell holds a dash, while
  // status.json passes the number on as it is.
  if (column == "for")
    return figures.state == Destination::State::Connected ? duration_text(figures.connected_for) : std::string("-");
  if (column == "sent") return byte_text(figures.bytes_sent);
  if (column == "reconnects") return number_text(figures.reconnects);
  // A negative count means that no figure is known. It shows as a dash here and as null in
  // status.json, which keeps it apart from a real 0.
  if (column == "listeners") return figures.listeners < 0 ? std::string("-") : std::to_string(figures.listeners);
  if (column == "tls") {
    // For an archive the `encrypted` flag is not consulted: "no" would read as a statement about a
    // connection.
    if (figures.kind == DestinationKind::Archive) return "-";
    return figures.encrypted ? "encrypted (TLS)" : "no";
  }
  // The "dropped" column has no test of its own and ends here, as would an id that none of the
  // tests above knows.
  return std::to_string(figures.frames_dropped);
}

std::string tuning_text(const StationStatus& status) {
  // AM prints the whole number that am_command_number makes of the frequency, FM the frequency
  // itself with two decimals, so 98.5 reads "98.50MHz FM". The "tuning" object of status.json
  // carries the unconverted frequency for both bands.
  if (status.band == Band::AM) return format_text("%ukHz AM", am_command_number(status.frequency));
  if (status.band == Band::FM) return format_text("%.2fMHz FM", status.frequency);
  return "Not tuned";
}

// The loudness beside the meter: the short-term loudness, "Loudness not measured" without it.
std::string short_term_text(const StationStatus& status) {
  if (!status.loudness) return "Loudness not measured";
  return format_text("Short-term %.1f LUFS", status.loudness->short_term_lufs);
}

// The programme's figures: integrated loudness and range, and the last minute's true peak.
std::string programme_text(const StationStatus& status) {
  if (!status.loudness) return "Not measured";
  std::string text = format_text("Integrated %.1f LUFS, range %.1f LU", status.loudness->integrated_lufs,
                                 status.loudness->range_lu);
  // This figure comes from the monitor and is optional in its own right, so it can be absent
  // although the loudness is measured. The text then ends after the range.
  if (status.monitor.true_peak_minute_dbtp)
    text += format_text(", true peak %.1f dBTP in the last minute", *status.monitor.true_peak_minute_dbtp);
  return text;
}

// %+g writes the sign and drops trailing zeros: 3 gives "+3 dB" and -1.5 gives "-1.5 dB". Zero is
// caught first because it would read "+0 dB".
std::string gain_text(double gain_db) {
  return gain_db == 0 ? std::string("None") : format_text("%+g dB", gain_db);
}

// A loudness figure for status.json, to hundredths; null without a measure.
void loudness_figure(JsonWriter& json, const char* key, const StationStatus& status, double LoudnessReading::*figure) {
  json.key(key);
  // `figure` selects the member, so one function serves all the fields of the reading. The
  // expression groups as (*status.loudness).*figure, then times 100: -23.456 becomes -2345.6, is
  // rounded to -2346 and is written as -23.46. The optional has to be tested before it is
  // dereferenced.
  if (status.loudness)
    json.real(std::round(*status.loudness.*figure * 100) / 100);
  else
    json.null();
}

std::string peak_text(std::optional<double> peak) {
  return peak ? format_text("%.1f dBFS", *peak) : std::string("No input");
}

// The share of the meter that stays unlit, in percent.
int meter_rest(std::optional<double> peak) {
  // No reading means nothing lit, the same picture as a level at or below the bottom of the scale.
  if (!peak) return 100;
  // The scale runs from -60 dBFS (0) to 0 dBFS (1). A peak of -15 gives 45 / 60 = 0.75, so 75
  // percent is lit and 25 is returned. The clamp holds levels outside the scale at its ends: -72
  // gives 100 and +2 gives 0, which keeps the result a valid width.
  const double lit = std::clamp((*peak + METER_RANGE_DB) / METER_RANGE_DB, 0.0, 1.0);
  return 100 - static_cast<int>(std::lround(lit * 100));
}

// One row of the facts table. `name` and `id` go into the markup as they are, with the id
// unquoted, so they have to be plain literals and the id free of spaces. `text` may contain
// anything and is escaped.
void append_fact(PageBuffer& page, const char* name, const char* id, const std::string& text) {
  page.append_string(format_text("<tr><th>%s</th><td id=%s>", name, id));
  page.append_string(escape_html(text));
  page.append_text("</td></tr>\n");
}

// The monitor's banner: one line for each of dead air, a stalled capture, a failed capture
// device, a tuner port that failed and each destination down; empty while all is well.
std::string monitor_banner(const StationStatus& status) {
  const MonitorFigures& monitor = status.monitor;
  // Conditions are tested one after another, not as alternatives, so several can stand in the
  // banner together, in the order of the tests below.
  std::vector<std::string> lines;
  if (monitor.dead_air)
    lines.push_back("Dead air for " + duration_text(monitor.dead_air_for) + ": input below " +
                    format_text("%g", monitor.silence.threshold_dbfs) + " dBFS");
  // The limits in the next two lines are derived from target and tolerance: with a target of -23
  // and a tolerance of 1, too quiet means below -24 and too loud above -22 LUFS.
  const LoudnessSettings& loudness = monitor.loudness;
  if (monitor.too_quiet)
    lines.push_back("Too quiet for " + duration_text(monitor.too_quiet_for) + ": short-term loudness below " +
                    format_text("%g", loudness.target_lufs - loudness.tolerance_lu) + " LUFS");
  if (monitor.too_loud)
    lines.push_back("Too loud for " + duration_text(monitor.too_loud_for) + ": short-term loudness above " +
                    format_text("%g", loudness.target_lufs + loudness.tolerance_lu) + " LUFS");
  if (monitor.clipping)
    lines.push_back("Clipping for " + duration_text(monitor.clipping_for) + ": true peak above " +
                    format_text("%g", loudness.ceiling_dbtp) + " dBTP in " + format_text("%d", monitor.clipped_seconds) +
                    " s of the last minute");
  // The monitor's flag and the capture's state are separate values. The problem is added only
  // while the state is itself "stalled", because capture_problem also serves the failed state and
  // could otherwise describe something else.
  if (monitor.capture_stalled)
    lines.push_back("Capture stalled for " + duration_text(monitor.stalled_for) +
                    (status.capture_state == "stalled" && !status.capture_problem.empty() ? ": " + status.capture_problem
                                                                                          : std::string()));
  // Here the reason comes from the monitor's own copy of the problem, so the capture's present
  // state need not be checked.
  if (monitor.capture_failed)
    lines.push_back("Capture device failed for " + duration_text(monitor.failed_for) +
                    (monitor.capture_problem.empty() ? std::string() : ": " + monitor.capture_problem));
  if (monitor.tuner_failed)
    lines.push_back("Tuner port " + monitor.tuner_port + " failed for " + duration_text(monitor.tuner_failed_for) +
                    (monitor.tuner_problem.empty() ? std::string() : ": " + monitor.tuner_problem));
  for (const MonitorFigures::Down& down : monitor.destinations_down)
    lines.push_back("Destination " + down.kind + " " + down.where + " down for " + duration_text(down.down_for));
  // The line break goes in front of every line but the first, so the text has none at its end, and
  // no lines give an empty string. The result is not escaped: status.json carries it as it is, and
  // status_page escapes it.
  std::string text;
  for (const std::string& line : lines) text += (text.empty() ? "" : "\n") + line;
  return text;
}

// A condition of the monitor: whether it holds, and for how long (null while it does not).
void append_condition(JsonWriter& json, const char* key, bool on, const char* for_key, std::int64_t seconds) {
  // Both keys are written in either case, so a reader finds the same set of fields whatever the
  // state. Null rather than 0 keeps "not happening" apart from "has just begun".
  json.key(key).boolean(on);
  json.key(for_key);
  if (on)
    json.integer(seconds);
  else
    json.null();
}

// Writes the key as well as its object, so the caller must have an object open. The counts are
// written whether or not their condition holds at the moment.
void append_monitor_json(JsonWriter& json, const MonitorFigures& monitor) {
  json.key("monitor").begin_object();
  append_condition(json, "dead_air", monitor.dead_air, "dead_air_for", monitor.dead_air_for);
  json.key("dead_air_count").unsigned_integer(monitor.dead_air_count);
  append_condition(json, "capture_stalled", monitor.capture_stalled, "stalled_for", monitor.stalled_for);
  json.key("stall_count").unsigned_integer(monitor.stall_count);
  append_condition(json, "capture_failed", monitor.capture_failed, "failed_for", monitor.failed_for);
  append_condition(json, "too_quiet", monitor.too_quiet, "too_quiet_for", monitor.too_quiet_for);
  json.key("too_quiet_count").unsigned_integer(monitor.too_quiet_count);
  append_condition(json, "too_loud", monitor.too_loud, "too_loud_for", monitor.too_loud_for);
  json.key("too_loud_count").unsigned_integer(monitor.too_loud_count);
  append_condition(json, "clipping", monitor.clipping, "clipping_for", monitor.clipping_for);
  json.key("clipping_count").unsigned_integer(monitor.clipping_count);
  append_condition(json, "tuner_failed", monitor.tuner_failed, "tuner_failed_for", monitor.tuner_failed_for);
  // An empty array when nothing is down. An entry names the destination by `where`; its kind
  // appears in the banner text but not here.
  json.key("destinations_down").begin_array();
  for (const MonitorFigures::Down& down : monitor.destinations_down)
    json.begin_object().key("where").string(down.where).key("down_for").integer(down.down_for).end_object();
  json.end_array();
  // The key is written first and then exactly one value, the settings or null. Null says that the
  // watch for silence is switched off, so no thresholds are given that are not in force. The
  // loudness settings and the alerts below follow the same pattern.
  json.key("silence");
  if (monitor.silence.enabled)
    json.begin_object()
        .key("threshold_dbfs")
        .real(monitor.silence.threshold_dbfs)
        .key("seconds")
        .integer(monitor.silence.seconds)
        .end_object();
  else
    json.null();
  json.key("loudness");
  if (monitor.loudness.enabled)
    json.begin_object()
        .key("target_lufs")
        .real(monitor.loudness.target_lufs)
        .key("tolerance_lu")
        .real(monitor.loudness.tolerance_lu)
        .key("ceiling_dbtp")
        .real(monitor.loudness.ceiling_dbtp)
        .key("seconds")
        .integer(monitor.loudness.seconds)
        .key("clipped_seconds")
        .integer(monitor.loudness.clipped_seconds)
        .end_object();
  else
    json.null();
  // The counters appear once alerts are set up. Null tells "no alerts configured" from
  // "configured, none sent yet", which gives an object with zeros.
  json.key("alerts");
  if (monitor.alerts_set)
    json.begin_object()
        .key("sent")
        .unsigned_integer(monitor.alerts_sent)
        .key("failed")
        .unsigned_integer(monitor.alerts_failed)
        .key("dropped")
        .unsigned_integer(monitor.alerts_dropped)
        .end_object();
  else
    json.null();
  json.end_object();
}

// The texts that the page shows, by the id of the element that shows each; status.json
// carries the same, so that the page's script only puts them in place.
struct Shown {
  const char* id;        // a fixed id, or null for a made one
  std::string text;
  // Filled for the destinations' cells, whose ids depend on the row. The default lets the fixed
  // entries be written with just an id and a text.
  std::string made_id = std::string();
  // The view is made anew at each call and not stored, because a view of made_id would dangle when
  // the vector moves its entries. It is valid as long as the entry stays in place.
  std::string_view name() const { return id ? std::string_view(id) : std::string_view(made_id); }
};

// Builds the whole list anew from one reading: first the fixed ids, then one entry for each column
// of each destination. A fixed id must equal the id of an element that status_page writes. Texts
// are unescaped, and an id should occur once, since the lookup stops at the first match.
std::vector<Shown> shown_texts(const StationStatus& status) {
  std::vector<Shown> texts = {
      {"onairstate", on_air(status) ? "On air" : "Off air"},
      {"peak", peak_text(input_peak(status))},
      {"shortterm", short_term_text(status)},
      {"programme", programme_text(status)},
      {"gain", gain_text(status.input_gain)},
      {"link", link_text(status)},
      {"capture", capture_text(status)},
      {"server", server_text(status)},
      {"sent", byte_text(status.bytes_sent)},
      {"reconnects", number_text(status.reconnects)},
      {"buffers", buffers_text(status)},
      {"tuning", tuning_text(status)},
      {"station", status.description},
      {"tuner", tuner_text(status)},
      {"uptime", duration_text(status.uptime)},
      {"banner", monitor_banner(status)},
  };
  // Each destination's cells, by ids made of the row and the column.
  for (std::size_t row = 0; row < status.destinations.size(); ++row)
    for (const Column& column : DESTINATION_COLUMNS)
      texts.push_back({nullptr, destination_cell(status.destinations[row], column.id),
                       cell_id(row, column)});
  return texts;
}

// Searches from the front, which is enough for a list of this size. The reference points into
// `texts`, so the list must outlive its use; status_page keeps it in a local variable while it
// builds the page.
const std::string& shown(const std::vector<Shown>& texts, std::string_view id) {
  for (const Shown& entry : texts)
    if (id == entry.name()) return entry.text;
  // Static, so that the reference returned for an unknown id stays valid after the call. A
  // misspelt id therefore gives an empty element, not an error.
  static const std::string none;
  return none;
}

// The spans of the history as [begin, end) pairs of UTC seconds.
void history_spans(JsonWriter& json, const std::vector<HistorySpan>& spans) {
  json.begin_array();
  // Two spans give, for example, [[100,160],[200,230]]. The end is exclusive, so the first one
  // lasts 60 seconds.
  for (const HistorySpan& span : spans) json.begin_array().integer(span.begin).integer(span.end).end_array();
  json.end_array();
}

// Writes one array element for each entry, with null in place of the marker NO_PEAK. A gap thus
// keeps its position, and the index of an element still tells its time.
void history_peaks(JsonWriter& json, const std::vector<std::int8_t>& peaks) {
  json.begin_array();
  for (std::int8_t peak : peaks)
    if (peak == HistoryWindow::NO_PEAK)
      json.null();
    else
      json.integer(peak);
  json.end_array();
}

// Adds the "history" key to the object that the caller has open. The series and spans share the
// time base given by `end` and `seconds`.
void history_json(JsonWriter& json, const HistoryWindow& history) {
  json.key("history").begin_object();
  json.key("end").integer(history.end);
  json.key("seconds").unsigned_integer(history.seconds);
  json.key("peak_left");
  history_peaks(json, history.peak_left);
  json.key("peak_right");
  history_peaks(json, history.peak_right);
  json.key("short_term");
  // Short-term loudness is kept in the same form as the peaks, with the same marker for "no
  // value", so the same function writes it.
  history_peaks(json, history.short_term);
  json.key("dead_air");
  history_spans(json, history.dead_air);
  json.key("stalled");
  history_spans(json, history.stalled);
  json.key("destinations").begin_array();
  // One lane for each destination in the history, identified by `where`. These are the history's
  // own entries, and the position in this array need not match the one in the top-level
  // "destinations".
  for (const HistoryWindow::Lane& lane : history.destinations) {
    json.begin_object();
    json.key("where").string(lane.where);
    json.key("on_air");
    history_spans(json, lane.on_air);
    json.end_object();
  }
  json.end_array();
  json.end_object();
}

// The meter's reading as its aria-valuenow gives it.
std::string meter_value(std::optional<double> peak) { return format_text("%.1f", peak ? *peak : -METER_RANGE_DB); }

}  // namespace

// Builds the JSON in one pass. Each key is followed by exactly one value, null where there is
// none, and each begin has its end, so a field is added as a key and value together. Names and
// problem messages go in as they are, without HTML escaping.
std::string status_json(const StationStatus& status) {
  JsonWriter json;
  json.begin_object();
  json.key("program").string("velvaRoNix");
  json.key("version").string(status.version);
  json.key("on_air").boolean(on_air(status));

  json.key("stream").begin_object();
  json.key("capturing").boolean(status.capturing);
  json.key("link").string(status.link);
  json.key("next_attempt_in");
  // The number is given only while an attempt is due; in other states a countdown would mean
  // nothing.
  if (waiting_to_retry(status))
    json.integer(status.next_attempt_in);
  else
    json.null();
  json.key("connected_for").integer(status.connected_for);
  json.key("bytes_sent").unsigned_integer(status.bytes_sent);
  json.key("reconnects").unsigned_integer(status.reconnects);
  json.key("buffers_handled").unsigned_integer(status.buffers_handled);
  json.key("buffers_unsent").unsigned_integer(status.buffers_unsent);
  json.end_object();

  json.key("capture").begin_object();
  json.key("state").string(status.capture_state);
  json.key("problem").string(status.capture_problem);
  json.key("stalls").unsigned_integer(status.capture_stalls);
  json.key("failures").unsigned_integer(status.capture_failures);
  json.key("buffers_lost").unsigned_integer(status.capture_buffers_lost);
  json.end_object();

  json.key("server").begin_object();
  json.key("address").string(status.server_address);
  json.key("port").unsigned_integer(status.server_port);
  json.end_object();

  json.key("input").begin_object();
  json.key("peak_dbfs");
  // Rounded to hundredths like the loudness figures: -12.3456 becomes -12.35. The key is already
  // written at this point, so both branches have to write a value.
  if (std::optional<double> peak = input_peak(status))
    json.real(std::round(*peak * 100) / 100);
  else
    json.null();
  json.key("peak_left_dbfs");
  if (std::optional<double> peak = channel_peak(status, status.peak_left_dbfs))
    json.real(std::round(*peak * 100) / 100);
  else
    json.null();
  json.key("peak_right_dbfs");
  if (std::optional<double> peak = channel_peak(status, status.peak_right_dbfs))
    json.real(std::round(*peak * 100) / 100);
  else
    json.null();
  json.key("gain_db").real(status.input_gain);
  json.end_object();

  json.key("loudness").begin_object();
  loudness_figure(json, "momentary_lufs", status, &LoudnessReading::momentary_lufs);
  loudness_figure(json, "short_term_lufs", status, &LoudnessReading::short_term_lufs);
  loudness_figure(json, "integrated_lufs", status, &LoudnessReading::integrated_lufs);
  loudness_figure(json, "range_lu", status, &LoudnessReading::range_lu);
  loudness_figure(json, "true_peak_left_dbtp", status, &LoudnessReading::true_peak_left_dbtp);
  loudness_figure(json, "true_peak_right_dbtp", status, &LoudnessReading::true_peak_right_dbtp);
  json.key("true_peak_minute_dbtp");
  // Needs both: the figure comes from the monitor, but it is reported only alongside a loudness
  // reading, the same condition that programme_text applies.
  if (status.loudness && status.monitor.true_peak_minute_dbtp)
    json.real(std::round(*status.monitor.true_peak_minute_dbtp * 100) / 100);
  else
    json.null();
  // A plain counter, written even when there is no reading and the figures above are null.
  json.key("buffers_dropped").unsigned_integer(status.loudness_buffers_dropped);
  json.end_object();

  json.key("tuning").begin_object();
  json.key("band");
  if (status.band == Band::AM)
    json.string("AM");
  else if (status.band == Band::FM)
    json.string("FM");
  else
    json.null();
  json.key("frequency");
  // The frequency is tied to the band: when the band is neither AM nor FM both are null, even if
  // `status` still holds a number.
  if (status.band == Band::AM || status.band == Band::FM)
    json.real(status.frequency);
  else
    json.null();
  json.key("description").string(status.description);
  json.end_object();

  json.key("tuner").begin_object();
  json.key("port").string(status.tuner_port);
  json.key("state").string(status.tuner_state);
  json.key("problem").string(status.tuner_problem);
  json.end_object();

  json.key("uptime").integer(status.uptime);

  json.key("destinations").begin_array();
  for (const DestinationFigures& figures : status.destinations) {
    json.begin_object();
    json.key("kind").string(destination_kind_text(figures.kind));
    json.key("where").string(figures.where);
    // The kind is passed too, since the name of a state can depend on it, as an archive's words do
    // in destination_text.
    json.key("state").string(destination_state_text(figures.kind, figures.state));
    json.key("connected_for").integer(figures.connected_for);
    json.key("bytes_sent").unsigned_integer(figures.bytes_sent);
    json.key("reconnects").unsigned_integer(figures.reconnects);
    json.key("frames_dropped").unsigned_integer(figures.frames_dropped);
    json.key("on_air").boolean(figures.on_air);
    json.key("off_air_for").integer(figures.off_air_for);
    json.key("listeners");
    // Null for the negative "not known" value, so that a reader does not add it up as a count.
    if (figures.listeners >= 0)
      json.integer(figures.listeners);
    else
      json.null();
    json.key("encrypted").boolean(figures.encrypted);
    json.key("codec").string(codec_text(figures.codec));
    json.key("kbps").integer(figures.kbps);
    json.end_object();
  }
  json.end_array();
  // Without a history the key is left out altogether, not set to null. status_callback decides
  // which requests get one.
  if (status.history) history_json(json, *status.history);

  append_monitor_json(json, status.monitor);

  // What the status page shows, for its script to put in place.
  json.key("display").begin_object();
  json.key("texts").begin_object();
  // The ids become the keys, so a reader can go through the object and find the element for each
  // text by name. They include the ids of the destinations' cells.
  for (const Shown& entry : shown_texts(status)) json.key(entry.name()).string(entry.text);
  json.end_object();
  // The meter's two values stand apart from "texts" because they belong in a style width and an
  // ARIA attribute, not in the content of an element.
  json.key("meter_rest").integer(meter_rest(input_peak(status)));
  json.key("meter_value").string(meter_value(input_peak(status)));
  json.end_object();
  json.end_object();
  return json.text();
}

// Builds the page from top to bottom, so the order of the calls is the order on the screen. The
// texts are made once at the start and fetched by id, which gives the first view the wording that
// status.json would give for this reading.
std::string status_page(const StationStatus& status) {
  const std::optional<double> peak = input_peak(status);
  const std::vector<Shown> texts = shown_texts(status);
  PageBuffer page;
  panel::append_page_head(page, on_air(status));
  // Empty (and so not shown) while the monitor sees nothing wrong.
  page.append_text("<div id=banner role=alert>");
  // Escaped because the lines can contain port names, problem messages and destination names.
  page.append_string(escape_html(shown(texts, "banner")));
  page.append_text("</div>\n");
  page.append_text("<h2 id=onair>Broadcast</h2>\n");
  // The state is given as a class for the styling and as words. This text and those of "peak" and
  // "shortterm" are made here from fixed words and numbers, so they go in without escaping.
  page.append_string(format_text("<div id=onairstate class=%s>%s</div>\n", on_air(status) ? "on" : "off",
                                 shown(texts, "onairstate").c_str()));
  // The scale's ends stand here as literal numbers, so aria-valuemin has to follow METER_RANGE_DB
  // if that changes. %%%% after the width's %%d would print two percent signs; the single doubled
  // one prints one. The inner element covers the unlit share, so its width is meter_rest and not
  // the level.
  page.append_string(format_text(
      "<div id=meter role=meter aria-label='Input level' aria-valuemin=-60 aria-valuemax=0 "
      "aria-valuenow=%s><div id=meterrest style='width:%d%%'></div></div>\n",
      meter_value(peak).c_str(), meter_rest(peak)));
  page.append_string(format_text("<div id=peak>%s</div>\n", shown(texts, "peak").c_str()));
  page.append_string(format_text("<div id=shortterm>%s</div>\n", shown(texts, "shortterm").c_str()));

  // The heading, the chart and its key appear together or not at all, depending on whether the
  // caller has filled in the history.
  if (status.history) {
    page.append_text("<h2 id=lastminutes>Last ten minutes</h2>\n<div id=chartbox>");
    // Goes in as markup and must not be escaped. The loudness settings and the current time are
    // passed along with the window, as for the stand-alone chart in status_callback.
    page.append_string(history_chart_svg(*status.history, status.unix_time, status.monitor.loudness));
    page.append_text(
        "\n<p id=chartkey><span class=keyleft>Left</span> <span class=keyright>Right</span> "
        "<span class=keydeadair>Dead air</span> <span class=keystalled>Capture stalled</span> "
        "<span class=keyonair>On air</span></p></div>\n");
  }
  page.append_text("<h2 id=figures>Stream</h2>\n");
  page.append_text("<table id=facts>\n");
  append_fact(page, "Connection", "link", shown(texts, "link"));
  append_fact(page, "Capture", "capture", shown(texts, "capture"));
  append_fact(page, "Loudness", "programme", shown(texts, "programme"));
  append_fact(page, "Input gain", "gain", shown(texts, "gain"));
  append_fact(page, "Server", "server", shown(texts, "server"));
  append_fact(page, "Sent", "sent", shown(texts, "sent"));
  append_fact(page, "Reconnects", "reconnects", shown(texts, "reconnects"));
  append_fact(page, "Buffers", "buffers", shown(texts, "buffers"));
  append_fact(page, "Tuning", "tuning", shown(texts, "tuning"));
  append_fact(page, "Preset", "station", shown(texts, "station"));
  append_fact(page, "Tuner", "tuner", shown(texts, "tuner"));
  append_fact(page, "Uptime", "uptime", shown(texts, "uptime"));
  page.append_text("</table>\n");
  // With no destinations, the heading and the table are left out rather than shown empty.
  if (!status.destinations.empty()) {
    page.append_text("<h2 id=destinationshead>Destinations</h2>\n<table id=destinations>\n<tr>");
    for (const Column& column : DESTINATION_COLUMNS) page.append_string(format_text("<th>%s</th>", column.heading));
    page.append_text("</tr>\n");
    for (std::size_t row = 0; row < status.destinations.size(); ++row) {
      page.append_text("<tr>");
      for (const Column& column : DESTINATION_COLUMNS) {
        // The same function that made the ids in shown_texts, so the lookup below finds the cell,
        // and the element carries the id under which status.json lists its text.
        const std::string id = cell_id(row, column);
        page.append_string(format_text("<td id=%s>", id.c_str()));
        page.append_string(escape_html(shown(texts, id)));
        page.append_text("</td>");
      }
      page.append_text("</tr>\n");
    }
    page.append_text("</table>\n");
  }
  page.append_text("<p id=back><a href='/velvaronix'>Back to the control panel</a></p>\n");
  // The script that refreshes the page is a file of www/; without it the page shows the
  // figures as of its loading.
  page.append_text("<script src='/velvaronix-status.js'></script>\n");
  panel::append_page_foot(page);
  return std::string(page.take());
}

// Answers the page, its chart and the two JSON forms. For any other target it returns null before
// touching the response or the station. `context` must point to a Station, since the cast below
// does not check it.
const httpserver::HTTP_Status* status_callback(void* context, const char* target, const httpserver::HTTP_Request&,
                                               httpserver::HTTP_Response& response) {
  // The target is compared as a whole, query included. "/velvaronix/status.json?history=1" is thus
  // a path of its own, and a different query after status.json matches neither JSON form.
  const std::string_view path = target;
  const bool json = path == "/velvaronix/status.json";
  // The history is a few kilobytes: status.json, which the page reads once a second, carries
  // it only when asked; the page itself and its chart always show it.
  const bool json_with_history = path == "/velvaronix/status.json?history=1";
  const bool chart = path == "/velvaronix/status.svg";
  if (!json && !json_with_history && !chart && path != panel::STATUS_PATH) return nullptr;
  Station& station = *static_cast<Station*>(context);
  // Comes before the branches, so that the chart, the JSON and the page all carry these headers.
  panel::add_frame_guards(response);
  // The chart needs just the monitor's history and settings, so it returns before the full reading
  // is taken.
  if (chart) {
    httpserver::add_content_type(response, "image/svg+xml");
    response.body = history_chart_svg(station.monitor->history().window(), std::time(nullptr),
                                      station.monitor->figures().loudness);
    return httpserver::find_status(200);
  }
  StationStatus status = read_status(station);
  // Runs for the page and for the JSON with history. The window is copied into the reading, so the
  // builders work from `status` alone; unix_time is used by the page's chart, and status_json does
  // not read it.
  if (!json) {
    status.history = station.monitor->history().window();
    status.unix_time = std::time(nullptr);
  }
  if (json || json_with_history) {
    httpserver::add_content_type(response, "application/json");
    response.body = status_json(status);
  } else {
    httpserver::add_content_type(response, "text/html");
    response.body = status_page(status);
  }
  return httpserver::find_status(200);
}
