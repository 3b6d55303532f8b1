// The configuration modes: "configdevice" chooses the capture device and the radio's control port
// (its page also holds the input gain's form and the loudness reset), "setgain" sets the fixed
// input gain, "resetloudness" starts the integrated loudness and the loudness range afresh,
// "configserver" sets the SHOUTcast server. Without "submit" each shows its form with what is in
// use; with it, a change that can be right is applied (which moves only what depends on it and
// writes the settings file) and the browser goes back to the main page, which says what was done,
// or that nothing changed. One that cannot be right changes nothing: the form comes again with what
// was sent and a line that says why.
#include "app/station.h"
#include "panel/panel_modes.h"
#include <optional>
#include <vector>

#include "app/settings.h"
#include "platform/wave_in.h"
#include "radio/radio_port.h"
#include "stream/source_stream.h"
#include "text/escape_html.h"
#include "webserver/response.h"

namespace panel {

namespace {

// The last row of both configuration forms, with its Apply button, and the form's end.
void append_apply_and_end_form(PageBuffer& page) {
  page.append_text("<tr>\n");
  page.append_text("<td></td><td><input type=submit name=submit value='Apply'></td>\n");
  page.append_text("</tr>\n");
  page.append_text("</table>\n");
  page.append_text("</form>\n");
}

// The serial namespace prefix of the enumerated port paths, left out where they are shown.
constexpr std::string_view DEVICE_PREFIX = "\\\\.\\";

std::string_view shown_port_name(std::string_view path) {
  if (path.starts_with(DEVICE_PREFIX)) path.remove_prefix(DEVICE_PREFIX.size());
  return path;
}

}  // namespace

namespace {

// An integer as typed into a field: an optional minus, at most nine digits, white space
// around it. Nothing for anything else, so that no text reads as a number it does not show.
std::optional<std::int32_t> plain_integer(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  if (text.empty() || text.size() > 9) return std::nullopt;
  std::int32_t number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + (c - '0');
  }
  return negative ? -number : number;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  for (const std::string& entry : list)
    if (entry == item) return true;
  return false;
}

// The device form, with the device and the port given marked as selected: those in use, or
// after a refusal those that were sent, where the page lists them. The ports are the ones
// the system has now, and the port in use even where the enumeration does not find it (a
// pseudo-terminal, a /dev/serial/by-id/ name).
void append_device_form(Station& station, std::int32_t selected_device, const std::string& selected_port,
                        const std::string* refusal, PageBuffer& page) REQUIRES(station.mutex) {
  page.append_text("<h2 id=radiodevice>Radio Device</h2>\n");
  page.append_text("<p>Select input device and control port.</p>\n");
  if (refusal) append_refusal(page, *refusal);
  platform::WaveInDriver& driver = station.wave_in_driver();
  const UINT devices = driver.device_count();
  if (devices == 0) page.append_text("<p id=nodevices>No capture devices were found.</p>\n");
  page.append_text("<form name=f>\n");
  page.append_text("<input type=hidden name=mode value=configdevice>\n");
  append_token_field(station, page);
  page.append_text("\n");
  page.append_text("<table>\n");
  page.append_text("<tr>\n");
  page.append_text("<td>Input Device</td><td><select name=device>\n");
  auto selected = [](bool yes) { return yes ? " selected" : ""; };
  // Off is a device below -1, which stays off over a restart; -1 is the system's default.
  page.append_string(format_text("<option value=-2%s>Off (capture nothing)</option>\n", selected(selected_device < -1)));
  page.append_string(format_text("<option value=-1%s>System default device</option>\n", selected(selected_device == -1)));
  for (UINT n = 0; n < devices; ++n) {
    // A device whose capabilities cannot be read is listed with an empty name, so that the
    // numbers of the options stay the device numbers.
    const std::string shown = escape_html(driver.device_name(n).value_or("").c_str());
    page.append_string(format_text("<option value=%u%s>%s</option>\n", static_cast<unsigned>(n),
                                   selected(selected_device == static_cast<std::int32_t>(n)), shown.c_str()));
  }
  // A device in use that the system no longer lists.
  const std::shared_ptr<const StationSnapshot> now = station.snapshot();
  if (now->capture_device >= 0 && static_cast<UINT>(now->capture_device) >= devices)
    page.append_string(format_text("<option value=%d%s>Device %d (not present)</option>\n", now->capture_device,
                                   selected(selected_device == now->capture_device), now->capture_device));
  page.append_text("</select></td>\n");
  page.append_text("</tr>\n");
  page.append_text("<tr>\n");
  page.append_text("<td>Control Port</td><td><select name=comport>\n");
  std::vector<std::string> ports = now->serial_ports;
  if (!contains(ports, now->tuner_port)) ports.insert(ports.begin(), now->tuner_port);
  for (const std::string& port : ports) {
    // Port names come from the system's own enumeration or the settings, escaped all the same.
    const std::string shown = port.empty() ? "(none)" : escape_html(std::string(shown_port_name(port)));
    page.append_string(format_text("<option value='%s'%s>%s</option>\n", escape_html(port).c_str(),
                                   selected(port == selected_port), shown.c_str()));
  }
  page.append_text("</select></td>\n");
  page.append_text("</tr>\n");
  append_apply_and_end_form(page);
}

// The input gain's form, with the gain given (the one in use, or after a refusal what was
// sent) and a line saying why it is back when it is. POST, as every form whose change is a
// setting of the stream.
void append_gain_form(const Station& station, const std::string& gain, const std::string* refusal, PageBuffer& page) {
  page.append_text("<h2 id=inputgain>Input Gain</h2>\n");
  page.append_text("<p>A fixed gain applied to the input before the encoders and the meters: -20 to 20 dB, "
                   "0 for none.</p>\n");
  if (refusal) append_refusal(page, *refusal);
  page.append_text("<form method=post action='/velvaronix'>\n");
  page.append_text("<input type=hidden name=mode value=setgain>\n");
  append_token_field(station, page);
  page.append_text("\n");
  page.append_text("<table>\n");
  page.append_text("<tr>\n");
  page.append_text("<td>Gain (dB)</td><td><input type=text name=gain value='");
  page.append_string(escape_html(gain));
  page.append_text("'></td>\n");
  page.append_text("</tr>\n");
  append_apply_and_end_form(page);
}

// The reset of the programme's loudness figures: one button.
void append_loudness_reset_form(const Station& station, PageBuffer& page) {
  page.append_text("<h2 id=loudnessreset>Loudness</h2>\n");
  page.append_text("<p>The integrated loudness and the loudness range are measured since the start or the last "
                   "reset.</p>\n");
  page.append_text("<form method=post action='/velvaronix'>\n");
  page.append_text("<input type=hidden name=mode value=resetloudness>\n");
  append_token_field(station, page);
  page.append_text("\n<input type=submit name=submit value='Reset integrated loudness'>\n</form>\n");
}

// The gain as the number it was shown with: "6", "-3.5".
std::string gain_field(double gain_db) {
  std::string text = format_text("%.2f", gain_db);
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text == "-0" ? std::string("0") : text;
}

}  // namespace

const httpserver::HTTP_Status* set_gain_mode(Station& station, const QueryParameters& query, PageBuffer& page,
                                             httpserver::HTTP_Response& response) {
  if (!find_parameter(query, "submit")) {
    append_gain_form(station, gain_field(station.snapshot()->input_gain), nullptr, page);
    return nullptr;
  }
  std::string text = get_parameter(query, "gain");
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.erase(0, 1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  const std::optional<double> gain = plain_decimal(text, MIN_INPUT_GAIN_DB, MAX_INPUT_GAIN_DB);
  if (!gain) {
    const std::string refusal = "The gain must be a number of dB from -20 to 20, such as 6 or -3.5.";
    append_gain_form(station, get_parameter(query, "gain"), &refusal, page);
    return nullptr;
  }
  const std::string done = station.apply_gain(*gain)
                               ? "Input gain set to " + gain_field(station.snapshot()->input_gain) + " dB."
                               : std::string("Input gain kept as it was.");
  station.set_panel_notice({done, std::nullopt, ""});
  return httpserver::redirect(response, std::string(CONTROL_PATH));
}

const httpserver::HTTP_Status* reset_loudness_mode(Station& station, const QueryParameters& query, PageBuffer& page,
                                                   httpserver::HTTP_Response& response) {
  if (!find_parameter(query, "submit")) {
    append_loudness_reset_form(station, page);
    return nullptr;
  }
  station.reset_integrated_loudness();
  station.set_panel_notice({"Integrated loudness and loudness range measured afresh from now.", std::nullopt, ""});
  return httpserver::redirect(response, std::string(CONTROL_PATH));
}

const httpserver::HTTP_Status* configure_device_mode(Station& station, const QueryParameters& query,
                                                     PageBuffer& page, httpserver::HTTP_Response& response) {
  // The ports as the system has them now, so that an adapter plugged in after the start is
  // listed, and can be chosen.
  station.list_serial_ports();
  const std::shared_ptr<const StationSnapshot> now = station.snapshot();
  if (!find_parameter(query, "submit")) {
    append_device_form(station, now->capture_device, now->tuner_port, nullptr, page);
    append_gain_form(station, gain_field(now->input_gain), nullptr, page);
    append_loudness_reset_form(station, page);
    return nullptr;
  }

  // The form sends both fields; one left as it was is the one in use, and moves nothing.
  const std::string device_text = get_parameter(query, "device");
  const std::string port = get_parameter(query, "comport");
  const std::optional<std::int32_t> device = plain_integer(device_text);
  const UINT devices = station.wave_in_driver().device_count();
  const bool device_listed = device && (*device == -2 || *device == -1 || *device == now->capture_device ||
                                        (*device >= 0 && static_cast<UINT>(*device) < devices));
  std::string refusal;
  if (!device_listed)
    refusal = "&quot;" + escape_html(device_text) + "&quot; is not one of the listed capture devices.";
  else if (port != now->tuner_port && port.empty())
    refusal = "Choose a control port for the tuner.";
  else if (port != now->tuner_port && !contains(now->serial_ports, port))
    refusal = "&quot;" + escape_html(port) + "&quot; is not one of the listed control ports.";
  if (!refusal.empty()) {
    append_device_form(station, device_listed ? *device : now->capture_device,
                       contains(now->serial_ports, port) ? port : now->tuner_port, &refusal, page);
    return nullptr;
  }

  const std::int32_t old_device = now->capture_device;
  const std::string old_port = now->tuner_port;
  station.apply_device(*device, port);
  std::string done;
  if (*device != old_device)
    done = *device < -1 ? "Capture off" : format_text("Capture device set to %d", *device);
  if (port != old_port) done += (done.empty() ? "Tuner port set to " : ", tuner port set to ") + port;
  station.set_panel_notice(
      {done.empty() ? "Capture device and tuner port kept as they were." : done + ".", std::nullopt, ""});
  return httpserver::redirect(response, std::string(CONTROL_PATH));
}

namespace {

// The server form: address and port as given, the password field always empty (the stored
// password is never written into a page), and a line saying why the form is back when it is.
void append_server_form(const Station& station, PageBuffer& page, const std::string& address,
                        const std::string& port, std::string_view notice) {
  page.append_text("<h2 id=scserver>Configure SHOUTcast Server</h2>\n");
  page.append_text("<p>Input server address, port and source password. The password field is always empty: "
                   "left empty, it keeps the stored password for the same address and port.</p>\n");
  if (!notice.empty()) append_refusal(page, notice);
  // POST, so that a typed password never lands in an address, a history or a proxy's log.
  page.append_text("<form method=post action='/velvaronix'>\n");
  page.append_text("<input type=hidden name=mode value=configserver>\n");
  append_token_field(station, page);
  page.append_text("\n");
  page.append_text("<table>\n");
  page.append_text("<tr>\n");
  page.append_text("<td>Address</td><td><input type=text name=address value='");
  page.append_string(escape_html(address));
  page.append_text("'></td>\n");
  page.append_text("</tr>\n");
  page.append_text("<tr>\n");
  page.append_text("<td>Port</td><td><input type=text name=port value='");
  page.append_string(escape_html(port));
  page.append_text("'></td>\n");
  page.append_text("</tr>\n");
  page.append_text("<tr>\n");
  page.append_text("<td>Password</td><td><input type=password name=password value='");
  page.append_text("'></td>\n");
  page.append_text("</tr>\n");
  append_apply_and_end_form(page);
}

}  // namespace

namespace {

// The port of the server form: digits only (white space around them allowed), 1 to 65534,
// since the source connects to port + 1.
std::optional<std::uint32_t> server_port_number(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (number < 1 || number > 65534) return std::nullopt;
  return number;
}

// Why an address cannot be a server's: empty, or holding a space or a control character.
std::string address_problem(const std::string& address) {
  if (address.empty()) return "Enter the server's address.";
  for (unsigned char c : address)
    if (c <= 0x20 || c == 0x7F) return "The server address must not hold spaces or control characters.";
  return std::string();
}

}  // namespace

const httpserver::HTTP_Status* configure_server_mode(Station& station, const QueryParameters& query,
                                                     PageBuffer& page, httpserver::HTTP_Response& response) {
  if (find_parameter(query, "submit")) {
    const std::string address = get_parameter(query, "address");
    const std::string port_text = get_parameter(query, "port");
    const std::optional<std::uint32_t> port = server_port_number(port_text);
    std::optional<std::string> password = get_parameter(query, "password");
    // Nothing is applied, sent or saved for a server that cannot be right.
    const std::string problem = address_problem(address);
    if (!problem.empty()) {
      append_server_form(station, page, address, port_text, problem);
      return nullptr;
    }
    if (!port) {
      append_server_form(station, page, address, port_text,
                         "The port must be a number from 1 to 65534 (the source connects to port + 1).");
      return nullptr;
    }
    const std::shared_ptr<const StationSnapshot> now = station.snapshot();
    if (password->empty()) {
      // The form never shows the stored password, so an empty field keeps it, but only for
      // the server it was entered for: sent to any other address or port it would go to
      // whoever asked for the change.
      if (address != now->server_address || *port != now->server_port) {
        append_server_form(station, page, address, port_text,
                           "A new server address or port needs its password: enter it to apply the change.");
        return nullptr;
      }
      password.reset();  // the stored one
    }
    // The same server again keeps its connection, and its listeners, as they are.
    if (station.apply_server(address, password, static_cast<std::int32_t>(*port), true))
      station.set_panel_notice(
          {format_text("Server set to %s:%u, logging in.", station.snapshot()->server_address.c_str(), *port),
           std::nullopt, ""});
    else
      station.set_panel_notice({"Nothing changed.", std::nullopt, ""});
    return httpserver::redirect(response, std::string(CONTROL_PATH));
  }
  const std::shared_ptr<const StationSnapshot> now = station.snapshot();
  append_server_form(station, page, now->server_address, number_text(now->server_port), "");
  return nullptr;
}

}  // namespace panel
