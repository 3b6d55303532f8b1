// The further destinations of the stream on the panel: their list under the server section
// of the main page, "addoutput" to add one (an Icecast2 mount, a SHOUTcast v1 server or an
// archive) and "removeoutput" to remove one. Both forms are sent by POST: the add form
// carries a password, and both change the station. A refused add brings its form back with
// what was typed, except the password, and a line that says why. No page ever shows a
// stored or typed password.
#include <cstddef>
#include <iterator>
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings.h"
#include "app/station.h"
#include "panel/panel_modes.h"
#include "stream/source_stream.h"
#include "text/escape_html.h"
#include "webserver/response.h"

namespace panel {

namespace {

using httpserver::HTTP_Response;
using httpserver::HTTP_Status;

// Where a destination goes, for the list: its summary without the kind ("host:port",
// "host:port/mount", or the archive's directory and days).
std::string shown_where(const OutputSettings& output, const std::string& home_dir) {
  const std::string summary = output_summary(output, home_dir);
  return summary.substr(summary.find(' ') + 1);
}

// The state of each further destination, from the stream's figures: the endpoint's entry,
// when there is one, comes first, so the further ones are the last entries. A position the
// figures do not cover (a stream that is not open) has no state.
std::vector<std::string> shown_states(const Station& station, const std::vector<OutputSettings>& outputs)
    REQUIRES(station.mutex) {
  std::vector<std::string> states(outputs.size(), "not running");
  const std::vector<DestinationFigures> figures = station.stream->destination_figures();
  if (figures.size() < outputs.size()) return states;
  const std::size_t first = figures.size() - outputs.size();
  for (std::size_t n = 0; n < outputs.size(); ++n) {
    const DestinationFigures& figure = figures[first + n];
    if (figure.kind != outputs[n].kind) continue;
    if (figure.kind == DestinationKind::Archive) {
      states[n] = archive_state_words(figure);
      continue;
    }
    states[n] = destination_state_text(figure.state);
    if (!figure.problem.empty()) states[n] += ": " + figure.problem;
  }
  return states;
}

const char* kind_title(DestinationKind kind) {
  switch (kind) {
    case DestinationKind::Icecast2:
      return "Icecast2 mount";
    case DestinationKind::Shoutcast1:
      return "SHOUTcast v1 server";
    case DestinationKind::Archive:
      return "Archive";
  }
  return "";
}

bool kind_from_text(const std::string& text, DestinationKind& kind) {
  for (DestinationKind each : {DestinationKind::Icecast2, DestinationKind::Shoutcast1, DestinationKind::Archive}) {
    if (text == destination_kind_text(each)) {
      kind = each;
      return true;
    }
  }
  return false;
}

void append_refusal(const std::string& refusal, PageBuffer& page) {
  if (refusal.empty()) return;
  page.append_text("<p id=refused>");
  page.append_string(escape_html(refusal));
  page.append_text("</p>\n");
}

// The form's text fields of each kind, by parameter name and label, in the order of the
// file's fields after the kind (the password, never filled in, comes where the file has it).
struct FormField {
  const char* name;
  const char* label;
};
const FormField icecast_fields[] = {
    {"address", "Address"}, {"port", "Port"},   {"mount", "Mount"},
    {"user", "User"},       {"password", "Password"},
    {"name", "Name"},       {"description", "Description"}, {"url", "URL"}, {"genre", "Genre"},
};
const FormField shoutcast_fields[] = {{"address", "Address"}, {"port", "Port"}, {"password", "Password"}};
const FormField archive_fields[] = {{"directory", "Directory"}, {"days", "Days"}};

struct FieldList {
  const FormField* begin;
  const FormField* end;
};
FieldList fields_of(DestinationKind kind) {
  switch (kind) {
    case DestinationKind::Icecast2:
      return {std::begin(icecast_fields), std::end(icecast_fields)};
    case DestinationKind::Shoutcast1:
      return {std::begin(shoutcast_fields), std::end(shoutcast_fields)};
    case DestinationKind::Archive:
      break;
  }
  return {std::begin(archive_fields), std::end(archive_fields)};
}

bool is_password(const FormField& field) { return std::string_view(field.name) == "password"; }

// The add form of one kind, its fields holding what query holds (the password field always
// empty).
void append_add_form(const Station& station, DestinationKind kind, const QueryParameters& query,
                     const std::string& refusal, PageBuffer& page) {
  page.append_text("<h2 id=addoutput>Add a destination: ");
  page.append_text(kind_title(kind));
  page.append_text("</h2>\n");
  append_refusal(refusal, page);
  if (kind == DestinationKind::Icecast2)
    page.append_text("<p>An empty user logs in as &quot;source&quot;; name, description, URL and genre "
                     "are optional. With TLS the server&apos;s certificate must be trusted by the system and "
                     "be for the address; a pin (the SHA-256 of the server&apos;s public key, base64 or hex) "
                     "accepts that key alone, for a server&apos;s own certificate.</p>\n");
  if (kind == DestinationKind::Archive)
    page.append_text("<p>An empty directory keeps the archive in the station&apos;s archive directory; "
                     "empty days keep 7.</p>\n");
  if (kind != DestinationKind::Shoutcast1)
    page.append_text("<p>Opus is sent at the bitrate given (16 to 256 kbit/s; empty: 96); MP3 at 128 kbit/s.</p>\n");
  // POST, so that a typed password never lands in an address, a history or a proxy's log.
  page.append_text("<form method=post action='/velvaronix'>\n");
  page.append_text("<input type=hidden name=mode value=addoutput>\n");
  page.append_string(format_text("<input type=hidden name=kind value=%s>\n", destination_kind_text(kind)));
  append_token_field(station, page);
  page.append_text("\n");
  page.append_text("<table>\n");
  const FieldList fields = fields_of(kind);
  for (const FormField* field = fields.begin; field != fields.end; ++field) {
    page.append_string(format_text("<tr>\n<td>%s</td><td><input type=%s name=%s value='", field->label,
                                   is_password(*field) ? "password" : "text", field->name));
    if (!is_password(*field)) page.append_string(escape_html(get_parameter(query, field->name)));
    page.append_text("'></td>\n</tr>\n");
  }
  if (kind != DestinationKind::Shoutcast1) {
    // The codec: MP3 (the shared MP3 encode) or Opus at a bitrate of its own.
    const bool opus = get_parameter(query, "codec") == "opus";
    page.append_string(format_text("<tr>\n<td>Codec</td><td><select name=codec><option value=mp3%s>MP3</option>"
                                   "<option value=opus%s>Opus</option></select></td>\n</tr>\n",
                                   opus ? "" : " selected", opus ? " selected" : ""));
    page.append_text("<tr>\n<td>Opus kbit/s</td><td><input type=text name=kbps value='");
    page.append_string(escape_html(get_parameter(query, "kbps")));
    page.append_text("'></td>\n</tr>\n");
  }
  if (kind == DestinationKind::Icecast2) {
    // TLS to the server, verified by the system's trust store, or by the key's pin alone.
    page.append_string(format_text("<tr>\n<td>TLS</td><td><input type=checkbox name=tls value=on%s></td>\n</tr>\n",
                                   get_parameter(query, "tls") == "on" ? " checked" : ""));
    page.append_text("<tr>\n<td>Pin</td><td><input type=text name=pin value='");
    page.append_string(escape_html(get_parameter(query, "pin")));
    page.append_text("'></td>\n</tr>\n");
  }
  page.append_text("<tr>\n");
  page.append_text("<td></td><td><input type=submit name=submit value='Add'></td>\n");
  page.append_text("</tr>\n");
  page.append_text("</table>\n");
  page.append_text("</form>\n");
}

// The fields of a line of settings/outputs, from the add form's parameters.
std::vector<std::string> line_fields(DestinationKind kind, const QueryParameters& query) {
  std::vector<std::string> fields = {destination_kind_text(kind)};
  if (kind != DestinationKind::Shoutcast1 && get_parameter(query, "codec") == "opus") {
    // The bitrate stands in the kind's field, whose words spaces divide: anything but digits
    // is refused as a bitrate, rather than read as further words.
    const std::string kbps = get_parameter(query, "kbps");
    const bool digits = std::all_of(kbps.begin(), kbps.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (kbps.empty())
      fields[0] += " opus";
    else
      fields[0] += " opus=" + (digits ? kbps : std::string("-"));
  }
  if (kind == DestinationKind::Icecast2) {
    if (get_parameter(query, "tls") == "on") fields[0] += " tls";
    const std::string pin = get_parameter(query, "pin");
    if (!pin.empty()) fields[0] += " pin=" + pin;
  }
  const FieldList list = fields_of(kind);
  for (const FormField* field = list.begin; field != list.end; ++field)
    fields.push_back(get_parameter(query, field->name));
  return fields;
}

// A whole number of decimal digits, or false.
bool read_position(const std::string& text, std::size_t& position) {
  if (text.empty() || text.size() > 6) return false;
  position = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    position = position * 10 + static_cast<std::size_t>(c - '0');
  }
  return true;
}

void append_remove_list(const Station& station, const std::string& refusal, PageBuffer& page)
    REQUIRES(station.mutex) {
  const std::shared_ptr<const StationSnapshot> now = station.snapshot();
  const std::vector<OutputSettings>& outputs = now->outputs;
  page.append_text("<h2 id=removeoutput>Remove a destination</h2>\n");
  append_refusal(refusal, page);
  if (outputs.empty()) {
    page.append_text("<p>No further destinations are set.</p>\n");
    return;
  }
  page.append_text("<table>\n");
  for (std::size_t n = 0; n < outputs.size(); ++n) {
    const OutputSettings& output = outputs[n];
    page.append_string(format_text("<tr>\n<td>%s</td><td>", destination_kind_text(output.kind)));
    page.append_string(escape_html(shown_where(output, station.home_dir)));
    page.append_text("</td>\n<td><form method=post action='/velvaronix'>");
    page.append_text("<input type=hidden name=mode value=removeoutput>");
    page.append_string(format_text("<input type=hidden name=n value=%u>", static_cast<unsigned>(n)));
    // What the row showed: a list changed by another request in between removes nothing.
    page.append_text("<input type=hidden name=shown value='");
    page.append_string(escape_html(output_summary(output, station.home_dir)));
    page.append_text("'>");
    append_token_field(station, page);
    page.append_text("<input type=submit name=submit value='Remove'></form></td>\n</tr>\n");
  }
  page.append_text("</table>\n");
}

}  // namespace

std::string archive_state_words(const DestinationFigures& figures) {
  switch (figures.state) {
    case Destination::State::Connected:
      return figures.file.empty() ? std::string("recording") : "recording to " + figures.file;
    case Destination::State::Connecting:
      return "starting";
    case Destination::State::Retrying:
    case Destination::State::Refused:
      return (figures.problem.empty() ? std::string() : "cannot write: " + figures.problem + "; ") +
             format_text("paused, trying again in %lld s", static_cast<long long>(figures.next_attempt_in));
    case Destination::State::Closed:
      break;
  }
  return "paused";
}

void append_outputs_section(const Station& station, PageBuffer& page) {
  const std::shared_ptr<const StationSnapshot> now = station.snapshot();
  const std::vector<OutputSettings>& outputs = now->outputs;
  if (!outputs.empty()) {
    const std::vector<std::string> states = shown_states(station, outputs);
    page.append_text("<h2 id=outputs>Further Destinations</h2>\n");
    page.append_text("<table>\n");
    page.append_text("<tr>\n<th>Kind</th><th>Destination</th><th>State</th>\n</tr>\n");
    for (std::size_t n = 0; n < outputs.size(); ++n) {
      const OutputSettings& output = outputs[n];
      page.append_string(format_text("<tr>\n<td>%s</td><td>", destination_kind_text(output.kind)));
      page.append_string(escape_html(shown_where(output, station.home_dir)));
      page.append_text("</td><td>");
      page.append_string(escape_html(states[n]));
      page.append_text("</td>\n</tr>\n");
    }
    page.append_text("</table>\n");
  }
  page.append_text("<p><a href='/velvaronix?mode=addoutput'>Add a destination.</a>");
  if (!outputs.empty()) page.append_text(" <a href='/velvaronix?mode=removeoutput'>Remove a destination.</a>");
  page.append_text("</p>\n");
}

const HTTP_Status* add_output_mode(Station& station, const QueryParameters& query, PageBuffer& page,
                                   HTTP_Response& response) {
  DestinationKind kind;
  if (!kind_from_text(get_parameter(query, "kind"), kind)) {
    page.append_text("<h2 id=addoutput>Add a destination</h2>\n");
    for (DestinationKind each : {DestinationKind::Icecast2, DestinationKind::Shoutcast1, DestinationKind::Archive})
      page.append_string(format_text("<p><a href='/velvaronix?mode=addoutput&kind=%s'>%s</a></p>\n",
                                     destination_kind_text(each), kind_title(each)));
    return nullptr;
  }
  if (!find_parameter(query, "submit")) {
    append_add_form(station, kind, QueryParameters(), "", page);
    return nullptr;
  }
  const Outcome<OutputSettings> output = output_from_fields(line_fields(kind, query));
  const Result added = output ? station.add_output(*output) : output.result();
  if (!added) {
    append_add_form(station, kind, query, "Not added: " + added.reason() + ".", page);
    return nullptr;
  }
  return httpserver::redirect(response, std::string(CONTROL_PATH));
}

const HTTP_Status* remove_output_mode(Station& station, const QueryParameters& query, PageBuffer& page,
                                      HTTP_Response& response) {
  if (!find_parameter(query, "submit")) {
    append_remove_list(station, "", page);
    return nullptr;
  }
  std::size_t position = 0;
  const std::shared_ptr<const StationSnapshot> now = station.snapshot();
  const std::vector<OutputSettings>& outputs = now->outputs;
  if (!read_position(get_parameter(query, "n"), position) || position >= outputs.size() ||
      output_summary(outputs[position], station.home_dir) != get_parameter(query, "shown")) {
    append_remove_list(station, "Nothing removed: the list has changed since the page was made.", page);
    return nullptr;
  }
  station.remove_output(position);
  return httpserver::redirect(response, std::string(CONTROL_PATH));
}

}  // namespace panel
