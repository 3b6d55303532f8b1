// The configuration modes: "configdevice" chooses the capture device and the radio's
// control port, "configserver" sets the SHOUTcast server. Without "submit" each shows its
// form; with it, the change is applied (which restarts what depends on it and writes the
// settings file) and the browser goes back to the main page.
#include "app/station.h"
#include "panel/panel_modes.h"
#include "text/encoding.h"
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

const httpserver::HTTP_Status* configure_device_mode(Station& station, const QueryParameters& query,
                                                     PageBuffer& page, httpserver::HTTP_Response& response) {
  if (find_parameter(query, "submit")) {
    const std::int32_t device = read_integer(get_parameter(query, "device"));
    const std::int32_t port = read_integer(get_parameter(query, "comport"));
    // An index outside the list selects no port at all: the radio is left without one.
    std::string port_path;
    if (port >= 0 && static_cast<std::size_t>(port) < station.serial_ports.size())
      port_path = station.serial_ports[static_cast<std::size_t>(port)];
    station.apply_device(device, port_path);
    return httpserver::redirect(response, std::string(CONTROL_PATH));
  }

  page.append_text("<h2 id=radiodevice>Radio Device</h2>\n");
  page.append_text("<p>Select input device and control port.</p>\n");
  page.append_text("<form name=f>\n");
  page.append_text("<input type=hidden name=mode value=configdevice>\n");
  page.append_text("<table>\n");
  page.append_text("<tr>\n");
  page.append_text("<td>Input Device</td><td><select name=device>\n");
  platform::WaveInDriver& driver = station.wave_in_driver();
  const UINT devices = driver.device_count();
  for (UINT n = 0; n < devices; ++n) {
    // A device whose capabilities cannot be read is listed with an empty name, so that the
    // numbers of the options stay the device numbers.
    std::u16string name;
    if (!driver.device_name(n, name)) name.clear();
    const std::string shown = quillon::encoding::to_utf8(escape_html(name.c_str()));
    page.append_string(format_text("<option value=%u>%s</option>\n", static_cast<unsigned>(n), shown.c_str()));
  }
  page.append_text("</select></td>\n");
  page.append_text("</tr>\n");
  page.append_text("<tr>\n");
  page.append_text("<td>Control Port</td><td><select name=comport>\n");
  for (std::size_t i = 0; i < station.serial_ports.size(); ++i) {
    // Port names come from the system's own enumeration and are shown as they are.
    const std::string shown(shown_port_name(station.serial_ports[i]));
    page.append_string(format_text("<option value=%u>%s</option>\n", static_cast<unsigned>(i), shown.c_str()));
  }
  page.append_text("</select></td>\n");
  page.append_text("</tr>\n");
  append_apply_and_end_form(page);
  return nullptr;
}

namespace {

// The server form: address and port as given, the password field always empty (the stored
// password is never written into a page), and a line saying why the form is back when it is.
void append_server_form(PageBuffer& page, const std::string& address, const std::string& port,
                        std::string_view notice) {
  page.append_text("<h2 id=scserver>Configure SHOUTcast Server</h2>\n");
  page.append_text("<p>Input server address and port.</p>\n");
  if (!notice.empty()) {
    page.append_text("<p class=notice>");
    page.append_string(std::string(notice));
    page.append_text("</p>\n");
  }
  // POST, so that a typed password never lands in an address, a history or a proxy's log.
  page.append_text("<form method=post action='/velvaronix'>\n");
  page.append_text("<input type=hidden name=mode value=configserver>\n");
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

const httpserver::HTTP_Status* configure_server_mode(Station& station, const QueryParameters& query,
                                                     PageBuffer& page, httpserver::HTTP_Response& response) {
  if (find_parameter(query, "submit")) {
    const std::string address = get_parameter(query, "address");
    const std::string port_text = get_parameter(query, "port");
    const std::int32_t port = read_integer(port_text);
    std::string password = get_parameter(query, "password");
    if (password.empty()) {
      // The form never shows the stored password, so an empty field keeps it, but only for
      // the server it was entered for: sent to any other address or port it would go to
      // whoever asked for the change.
      if (address != station.server_address || static_cast<std::uint32_t>(port) != station.server_port) {
        append_server_form(page, address, port_text,
                           "A new server address or port needs its password: enter it to apply the change.");
        return nullptr;
      }
      password = station.server_password;
    }
    station.apply_server(address, password, port, true);
    return httpserver::redirect(response, std::string(CONTROL_PATH));
  }
  append_server_form(page, station.server_address, Station::number_text(station.server_port), "");
  return nullptr;
}

}  // namespace panel
