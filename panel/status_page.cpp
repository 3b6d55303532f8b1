#include "panel/status_page.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>

#include "app/station.h"
#include "panel/access_guard.h"
#include "panel/panel_modes.h"
#include "radio/radio_port.h"
#include "text/escape_html.h"
#include "text/json_writer.h"
#include "webserver/response.h"

namespace {

using panel::format_text;

// The level meter spans this many dB below full scale.
constexpr double METER_RANGE_DB = 60;

bool on_air(const StationStatus& status) { return status.capturing && status.link == "connected"; }

bool waiting_to_retry(const StationStatus& status) {
  return status.link == "retrying" || status.link == "refused";
}

// The input level is only a reading while something is captured.
std::optional<double> input_peak(const StationStatus& status) {
  if (!status.capturing) return std::nullopt;
  return status.peak_dbfs;
}

// The texts of the page. The page's script writes the same texts from status.json; keep the
// two alike.
std::string duration_text(std::int64_t seconds) {
  if (seconds < 60) return format_text("%lld s", static_cast<long long>(seconds));
  if (seconds < 3600)
    return format_text("%lld min %02lld s", static_cast<long long>(seconds / 60), static_cast<long long>(seconds % 60));
  if (seconds < 86400)
    return format_text("%lld h %02lld min", static_cast<long long>(seconds / 3600),
                       static_cast<long long>(seconds % 3600 / 60));
  return format_text("%lld d %lld h", static_cast<long long>(seconds / 86400),
                     static_cast<long long>(seconds % 86400 / 3600));
}

std::string byte_text(std::uint64_t bytes) {
  if (bytes < 1000) return format_text("%llu B", static_cast<unsigned long long>(bytes));
  const double value = static_cast<double>(bytes);
  if (bytes < 1000000) return format_text("%.1f kB", value / 1e3);
  if (bytes < 1000000000) return format_text("%.1f MB", value / 1e6);
  return format_text("%.2f GB", value / 1e9);
}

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

std::string tuning_text(const StationStatus& status) {
  if (status.band == Band::AM) return format_text("%ukHz AM", am_command_number(status.frequency));
  if (status.band == Band::FM) return format_text("%.2fMHz FM", status.frequency);
  return "Not tuned";
}

std::string peak_text(std::optional<double> peak) {
  return peak ? format_text("%.1f dBFS", *peak) : std::string("No input");
}

// The share of the meter that stays unlit, in percent.
int meter_rest(std::optional<double> peak) {
  if (!peak) return 100;
  const double lit = std::clamp((*peak + METER_RANGE_DB) / METER_RANGE_DB, 0.0, 1.0);
  return 100 - static_cast<int>(std::lround(lit * 100));
}

void append_fact(PageBuffer& page, const char* name, const char* id, const std::string& text) {
  page.append_string(format_text("<tr><th>%s</th><td id=%s>", name, id));
  page.append_string(escape_html(text));
  page.append_text("</td></tr>\n");
}

// Fetches status.json about once a second and writes the same texts as the page above.
constexpr const char* REFRESH_SCRIPT = R"(<script>
(function () {
  function $(id) { return document.getElementById(id); }
  function two(n) { return (n < 10 ? '0' : '') + n; }
  function duration(s) {
    if (s < 60) return s + ' s';
    if (s < 3600) return Math.floor(s / 60) + ' min ' + two(s % 60) + ' s';
    if (s < 86400) return Math.floor(s / 3600) + ' h ' + two(Math.floor(s % 3600 / 60)) + ' min';
    return Math.floor(s / 86400) + ' d ' + Math.floor(s % 86400 / 3600) + ' h';
  }
  function size(b) {
    if (b < 1e3) return b + ' B';
    if (b < 1e6) return (b / 1e3).toFixed(1) + ' kB';
    if (b < 1e9) return (b / 1e6).toFixed(1) + ' MB';
    return (b / 1e9).toFixed(2) + ' GB';
  }
  function link(s) {
    var l = s.stream.link, next = s.stream.next_attempt_in;
    if (l === 'connected') return 'Connected for ' + duration(s.stream.connected_for);
    if (l === 'connecting') return 'Logging in';
    if (l === 'retrying') return 'No connection, next attempt in ' + next + ' s';
    if (l === 'refused') return 'Refused by the server, next attempt in ' + next + ' s';
    return 'Not connected';
  }
  function tuning(t) {
    if (t.band === 'AM') return Math.trunc(t.frequency) + 'kHz AM';
    if (t.band === 'FM') return (+t.frequency).toFixed(2) + 'MHz FM';
    return 'Not tuned';
  }
  function onAir(yes, text) {
    $('onairstate').className = yes ? 'on' : 'off';
    $('onairstate').textContent = text;
  }
  function show(s) {
    var peak = s.input.peak_dbfs;
    var lit = peak === null ? 0 : Math.min(Math.max((peak + 60) / 60, 0), 1);
    onAir(s.on_air, s.on_air ? 'On air' : 'Off air');
    $('meterrest').style.width = (100 - Math.round(lit * 100)) + '%';
    $('meter').setAttribute('aria-valuenow', peak === null ? -60 : peak.toFixed(1));
    $('peak').textContent = peak === null ? 'No input' : peak.toFixed(1) + ' dBFS';
    $('link').textContent = link(s);
    $('capture').textContent = s.stream.capturing ? 'Capturing' : 'Not capturing';
    $('server').textContent = s.server.address + ':' + s.server.port;
    $('sent').textContent = size(s.stream.bytes_sent);
    $('reconnects').textContent = s.stream.reconnects;
    $('buffers').textContent = s.stream.buffers_handled + ' handled, ' + s.stream.buffers_dropped + ' dropped';
    $('tuning').textContent = tuning(s.tuning);
    $('station').textContent = s.tuning.description;
    $('uptime').textContent = duration(s.uptime);
  }
  function refresh() {
    fetch('/velvaronix/status.json', {cache: 'no-store'})
      .then(function (r) { return r.json(); })
      .then(show)
      .catch(function () { onAir(false, 'No answer from the station'); })
      .then(function () { setTimeout(refresh, 1000); });
  }
  setTimeout(refresh, 1000);
})();
</script>
)";

}  // namespace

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
  if (waiting_to_retry(status))
    json.integer(status.next_attempt_in);
  else
    json.null();
  json.key("connected_for").integer(status.connected_for);
  json.key("bytes_sent").unsigned_integer(status.bytes_sent);
  json.key("reconnects").unsigned_integer(status.reconnects);
  json.key("buffers_handled").unsigned_integer(status.buffers_handled);
  json.key("buffers_dropped").unsigned_integer(status.buffers_dropped);
  json.end_object();

  json.key("server").begin_object();
  json.key("address").string(status.server_address);
  json.key("port").unsigned_integer(status.server_port);
  json.end_object();

  json.key("input").begin_object();
  json.key("peak_dbfs");
  if (std::optional<double> peak = input_peak(status))
    json.real(std::round(*peak * 100) / 100);
  else
    json.null();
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
  if (status.band == Band::AM || status.band == Band::FM)
    json.real(status.frequency);
  else
    json.null();
  json.key("description").string(status.description);
  json.end_object();

  json.key("uptime").integer(status.uptime);
  json.end_object();
  return json.text();
}

std::string status_page(const StationStatus& status) {
  const std::optional<double> peak = input_peak(status);
  PageBuffer page;
  panel::append_page_head(page);
  page.append_text("<h2 id=onair>Broadcast</h2>\n");
  page.append_string(format_text("<div id=onairstate class=%s>%s</div>\n", on_air(status) ? "on" : "off",
                                 on_air(status) ? "On air" : "Off air"));
  page.append_string(format_text(
      "<div id=meter role=meter aria-label='Input level' aria-valuemin=-60 aria-valuemax=0 "
      "aria-valuenow=%.1f><div id=meterrest style='width:%d%%'></div></div>\n",
      peak ? *peak : -METER_RANGE_DB, meter_rest(peak)));
  page.append_string(format_text("<div id=peak>%s</div>\n", peak_text(peak).c_str()));

  page.append_text("<h2 id=figures>Stream</h2>\n");
  page.append_text("<table id=facts>\n");
  append_fact(page, "Connection", "link", link_text(status));
  append_fact(page, "Capture", "capture", status.capturing ? "Capturing" : "Not capturing");
  append_fact(page, "Server", "server", status.server_address + ":" + Station::number_text(status.server_port));
  append_fact(page, "Sent", "sent", byte_text(status.bytes_sent));
  append_fact(page, "Reconnects", "reconnects", Station::number_text(status.reconnects));
  append_fact(page, "Buffers", "buffers",
              format_text("%llu handled, %llu dropped", static_cast<unsigned long long>(status.buffers_handled),
                          static_cast<unsigned long long>(status.buffers_dropped)));
  append_fact(page, "Tuning", "tuning", tuning_text(status));
  append_fact(page, "Preset", "station", status.description);
  append_fact(page, "Uptime", "uptime", duration_text(status.uptime));
  page.append_text("</table>\n");
  page.append_text("<p id=back><a href='/velvaronix'>Back to the control panel</a></p>\n");
  page.append_text(REFRESH_SCRIPT);
  panel::append_page_foot(page);
  return std::string(page.take());
}

const httpserver::HTTP_Status* status_callback(void* context, const char* target, const httpserver::HTTP_Request&,
                                               httpserver::HTTP_Response& response) {
  const std::string_view path = target;
  const bool json = path == "/velvaronix/status.json";
  if (!json && path != panel::STATUS_PATH) return nullptr;
  const StationStatus status = read_status(*static_cast<Station*>(context));
  panel::add_frame_guards(response);
  if (json) {
    httpserver::add_content_type(response, "application/json");
    response.body = status_json(status);
  } else {
    httpserver::add_content_type(response, "text/html");
    response.body = status_page(status);
  }
  return httpserver::find_status(200);
}
