/*
 * Pins the exact wording and key order of the station's status pages, as JSON and as HTML. The
 * earlier tests fill a StationStatus by hand and give it to status_json and status_page, mostly
 * the same snapshot to both, so the JSON figures, the display texts and the table cells are held
 * to agree. The later ones drive the real path: a Station on a scripted capture driver,
 * read_status taking the snapshot, then the HTTP callbacks answering from it. Those with a running
 * stream wait for the stream's threads to reach a state before they read, and close the stream
 * while the captured stderr is still held.
 */
#include "panel/status_page.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "app/station.h"
#include "panel/history_chart.h"
#include "panel/metrics_page.h"
#include "panel/panel_modes.h"
#include "text/escape_html.h"
#include "text/json_writer.h"
#include "tests/loopback_peer.h"
#include "tests/scripted_wave_in.h"
#include "tests/station_fixture.h"
#include "tests/temp_home.h"
#include "webserver/request.h"
#include "webserver/response.h"

namespace {

// A snapshot with a figure in nearly each place, chosen so that rounding, escaping and time
// formats show in the result. Tests take a fresh copy and change what they need. It has no
// destinations and no history, so the destinations table and the chart stay out until a test adds
// them.
StationStatus on_air_status() {
  StationStatus status;
  status.version = "1.2.3";
  status.capturing = true;
  status.capture_state = "flowing";
  status.capture_stalls = 1;
  status.capture_buffers_lost = 12;
  status.on_air = true;
  status.link = "connected";
  // The quotes and the backslash must be escaped in JSON, the quotes and the angle brackets in
  // HTML. One address therefore tests both: JSON keeps <b> as it stands, while the page turns it
  // into &lt;b&gt; and leaves the backslash alone.
  status.server_address = "radio \"one\" <b>\\";
  status.server_port = 8000;
  // 3725 s is 1 h 2 min 5 s and is shown as "1 h 02 min": from an hour upwards the seconds are
  // dropped and the minutes padded to two digits. The JSON figure stays in whole seconds.
  status.connected_for = 3725;
  status.bytes_sent = 1234567;
  status.reconnects = 2;
  status.buffers_handled = 100;
  status.buffers_unsent = 3;
  // Rounded twice: -6.02 in the JSON figure and -6.0 in the text for people. On the meter, whose
  // scale ends at -60 dBFS, it leaves 6.02 of 60 uncovered, so meter_rest is 10 per cent.
  status.peak_dbfs = -6.0206;
  status.peak_left_dbfs = -6.0206;
  status.peak_right_dbfs = -12.5;
  // The order is momentary, short-term, integrated, range, then true peak left and right, as the
  // expected JSON shows. The JSON keeps two decimals (-21.456 becomes -21.46) and the display
  // texts one (-21.5). The digits differ from field to field, so two swapped fields would show.
  status.loudness = LoudnessReading{-20.123, -21.456, -23.04, 6.56, -1.234, -2.5};
  status.monitor.true_peak_minute_dbtp = -0.754;
  status.input_gain = 6;
  status.band = Band::FM;
  status.frequency = 80.7;
  status.description = "B3 \xe9t\xc3\xa9\n";  // a Latin-1 byte that is no UTF-8, a line break
  status.tuner_port = "/dev/ttyUSB0";
  status.tuner_state = "open";
  // 90061 s is 86400 + 3600 + 61, shown as "1 d 1 h": from a day upwards the text stops at hours,
  // and the remaining minute and second are left out.
  status.uptime = 90061;
  return status;
}

// Compares the whole object, so a key added, renamed or moved must be changed here too.
TEST(StatusJson, HoldsTheFiguresEscaped) {
  // The lone byte e9 comes out as ef bf bd, the UTF-8 replacement character, since JSON text must
  // be valid UTF-8; the correctly encoded character after it passes unchanged and the line break
  // becomes \n. Under "display" the same facts stand as finished sentences, JSON-escaped only: the
  // server's <b> is not turned into HTML entities there.
  EXPECT_EQ(status_json(on_air_status()),
            "{\"program\":\"velvaRoNix\",\"version\":\"1.2.3\",\"on_air\":true,"
            "\"stream\":{\"capturing\":true,\"link\":\"connected\",\"next_attempt_in\":null,"
            "\"connected_for\":3725,\"bytes_sent\":1234567,\"reconnects\":2,\"buffers_handled\":100,"
            "\"buffers_unsent\":3},"
            "\"capture\":{\"state\":\"flowing\",\"problem\":\"\",\"stalls\":1,\"failures\":0,\"buffers_lost\":12},"
            "\"server\":{\"address\":\"radio \\\"one\\\" <b>\\\\\",\"port\":8000},"
            "\"input\":{\"peak_dbfs\":-6.02,\"peak_left_dbfs\":-6.02,\"peak_right_dbfs\":-12.5,\"gain_db\":6},"
            "\"loudness\":{\"momentary_lufs\":-20.12,\"short_term_lufs\":-21.46,\"integrated_lufs\":-23.04,"
            "\"range_lu\":6.56,\"true_peak_left_dbtp\":-1.23,\"true_peak_right_dbtp\":-2.5,"
            "\"true_peak_minute_dbtp\":-0.75,\"buffers_dropped\":0},"
            "\"tuning\":{\"band\":\"FM\",\"frequency\":80.7,\"description\":\"B3 \xef\xbf\xbdt\xc3\xa9\\n\"},"
            "\"tuner\":{\"port\":\"/dev/ttyUSB0\",\"state\":\"open\",\"problem\":\"\"},"
            "\"uptime\":90061,\"destinations\":[],"
            "\"monitor\":{\"dead_air\":false,\"dead_air_for\":null,\"dead_air_count\":0,\"capture_stalled\":false,"
            "\"stalled_for\":null,\"stall_count\":0,\"capture_failed\":false,\"failed_for\":null,"
            "\"too_quiet\":false,\"too_quiet_for\":null,\"too_quiet_count\":0,\"too_loud\":false,\"too_loud_for\":null,"
            "\"too_loud_count\":0,\"clipping\":false,\"clipping_for\":null,\"clipping_count\":0,"
            "\"tuner_failed\":false,\"tuner_failed_for\":null,\"destinations_down\":[],\"silence\":{\"threshold_dbfs\":-50,\"seconds\":30},"
            "\"loudness\":{\"target_lufs\":-23,\"tolerance_lu\":5,\"ceiling_dbtp\":-1,\"seconds\":120,\"clipped_seconds\":10},"
            "\"alerts\":null},"
            "\"display\":{\"texts\":{\"onairstate\":\"On air\",\"peak\":\"-6.0 dBFS\","
            "\"shortterm\":\"Short-term -21.5 LUFS\","
            "\"programme\":\"Integrated -23.0 LUFS, range 6.6 LU, true peak -0.8 dBTP in the last minute\","
            "\"gain\":\"+6 dB\","
            "\"link\":\"Connected for 1 h 02 min\",\"capture\":\"Capturing\","
            "\"server\":\"radio \\\"one\\\" <b>\\\\:8000\",\"sent\":\"1.2 MB\",\"reconnects\":\"2\","
            "\"buffers\":\"100 handled, 3 not sent while the server was away, 12 lost by the capture\",\"tuning\":\"80.70MHz FM\","
            "\"station\":\"B3 \xef\xbf\xbdt\xc3\xa9\\n\",\"tuner\":\"Port /dev/ttyUSB0 open\",\"uptime\":\"1 d 1 h\","
            "\"banner\":\"\"},"
            "\"meter_rest\":10,\"meter_value\":\"-6.0\"}}");
}

// Starts from a default snapshot, then changes the same object step by step through stalled,
// failed and flowing. Whatever a step does not set is carried over from the one before, so the
// order of the steps matters.
TEST(StatusJson, OffAirStates) {
  StationStatus status;  // nothing captured, nothing tuned, no server: nothing counted that cannot happen
  status.version = "1";
  status.link = "closed";
  status.peak_dbfs = -3;  // a reading left from earlier capture is no reading
  // Without a reading the level figures are null, not 0, because 0 dBFS would mean full scale. The
  // meter then rests at its lower end: 100 per cent uncovered and a value of -60.0. Zero counts
  // are left out of the "buffers" text, which says just "0 handled".
  EXPECT_EQ(status_json(status),
            "{\"program\":\"velvaRoNix\",\"version\":\"1\",\"on_air\":false,"
            "\"stream\":{\"capturing\":false,\"link\":\"closed\",\"next_attempt_in\":null,"
            "\"connected_for\":0,\"bytes_sent\":0,\"reconnects\":0,\"buffers_handled\":0,"
            "\"buffers_unsent\":0},"
            "\"capture\":{\"state\":\"off\",\"problem\":\"\",\"stalls\":0,\"failures\":0,\"buffers_lost\":0},"
            "\"server\":{\"address\":\"\",\"port\":0},"
            "\"input\":{\"peak_dbfs\":null,\"peak_left_dbfs\":null,\"peak_right_dbfs\":null,\"gain_db\":0},"
            "\"loudness\":{\"momentary_lufs\":null,\"short_term_lufs\":null,\"integrated_lufs\":null,"
            "\"range_lu\":null,\"true_peak_left_dbtp\":null,\"true_peak_right_dbtp\":null,"
            "\"true_peak_minute_dbtp\":null,\"buffers_dropped\":0},"
            "\"tuning\":{\"band\":null,\"frequency\":null,\"description\":\"\"},"
            "\"tuner\":{\"port\":\"\",\"state\":\"none\",\"problem\":\"\"},"
            "\"uptime\":0,\"destinations\":[],"
            "\"monitor\":{\"dead_air\":false,\"dead_air_for\":null,\"dead_air_count\":0,\"capture_stalled\":false,"
            "\"stalled_for\":null,\"stall_count\":0,\"capture_failed\":false,\"failed_for\":null,"
            "\"too_quiet\":false,\"too_quiet_for\":null,\"too_quiet_count\":0,\"too_loud\":false,\"too_loud_for\":null,"
            "\"too_loud_count\":0,\"clipping\":false,\"clipping_for\":null,\"clipping_count\":0,"
            "\"tuner_failed\":false,\"tuner_failed_for\":null,\"destinations_down\":[],\"silence\":{\"threshold_dbfs\":-50,\"seconds\":30},"
            "\"loudness\":{\"target_lufs\":-23,\"tolerance_lu\":5,\"ceiling_dbtp\":-1,\"seconds\":120,\"clipped_seconds\":10},"
            "\"alerts\":null},"
            "\"display\":{\"texts\":{\"onairstate\":\"Off air\",\"peak\":\"No input\","
            "\"shortterm\":\"Loudness not measured\",\"programme\":\"Not measured\",\"gain\":\"None\","
            "\"link\":\"Not connected\",\"capture\":\"Not capturing\",\"server\":\"No server set\",\"sent\":\"0 B\","
            "\"reconnects\":\"0\",\"buffers\":\"0 handled\",\"tuning\":\"Not tuned\","
            "\"station\":\"\",\"tuner\":\"No port set\",\"uptime\":\"0 s\",\"banner\":\"\"},"
            "\"meter_rest\":100,\"meter_value\":\"-60.0\"}}");

  // A stalled capture: no level, the problem and what is done said, the counts kept.
  status.capture_state = "stalled";
  status.capture_problem = "no buffer for 3 s";
  status.capture_stalls = 2;
  status.capture_failures = 1;
  status.capture_buffers_lost = 40;
  // A leftover reading for one channel, like the overall one set earlier. With capturing still
  // false, neither may come through: both channels and the overall peak must be null.
  status.peak_left_dbfs = -3;
  const std::string stalled = status_json(status);
  EXPECT_NE(stalled.find("\"capture\":{\"state\":\"stalled\",\"problem\":\"no buffer for 3 s\",\"stalls\":2,"
                         "\"failures\":1,\"buffers_lost\":40}"),
            std::string::npos)
      << stalled;
  EXPECT_NE(stalled.find("\"input\":{\"peak_dbfs\":null,\"peak_left_dbfs\":null,\"peak_right_dbfs\":null,"),
            std::string::npos)
      << stalled;
  // Without any destination no silence is sent anywhere; the lost buffers are counted.
  EXPECT_NE(stalled.find("\"capture\":\"Stalled (no buffer for 3 s), opening the device again\""), std::string::npos)
      << stalled;
  EXPECT_NE(stalled.find("\"buffers\":\"0 handled, 40 lost by the capture\""), std::string::npos) << stalled;
  // A default destination is enough: having one at all adds "; silence is sent" to the capture
  // text, whatever the state of its connection.
  status.destinations.push_back(DestinationFigures());
  EXPECT_NE(status_json(status).find("\"capture\":\"Stalled (no buffer for 3 s), opening the device again; silence "
                                     "is sent\""),
            std::string::npos);
  status.capture_state = "failed";
  status.capture_problem = "the device is in use by another program";
  EXPECT_NE(status_json(status).find("\"capture\":\"Device failed (the device is in use by another program), trying "
                                     "again; silence is sent\""),
            std::string::npos);
  // Taking the destination away again must drop the ending about silence from the failed text as
  // well, as it was absent from the stalled text without one.
  status.destinations.clear();
  EXPECT_NE(status_json(status).find("\"capture\":\"Device failed (the device is in use by another program), trying "
                                     "again\""),
            std::string::npos);
  status.capture_state = "flowing";
  status.capture_problem.clear();

  // Capturing while the server refuses: not on air, the next attempt counted down.
  status.capturing = true;
  status.link = "refused";
  // The countdown appears in the JSON because the link is "refused"; in the closed state above the
  // same key was null.
  status.next_attempt_in = 16;
  // A reading far below the meter's -60 end. The JSON figure is not held to the meter's scale and
  // must give -120 as it is.
  status.peak_dbfs = -120;
  status.band = Band::AM;
  // The JSON gives the AM frequency with its fraction, 1134.9 kHz, whereas the page's text for AM
  // shows whole kHz (see 594.9 in the page test below).
  status.frequency = 1134.9;
  const std::string json = status_json(status);
  EXPECT_NE(json.find("\"on_air\":false"), std::string::npos) << json;
  EXPECT_NE(json.find("\"link\":\"refused\",\"next_attempt_in\":16,"), std::string::npos) << json;
  EXPECT_NE(json.find("\"input\":{\"peak_dbfs\":-120,"), std::string::npos) << json;
  EXPECT_NE(json.find("\"tuning\":{\"band\":\"AM\",\"frequency\":1134.9,"), std::string::npos) << json;
}

// Checks the page by fragments rather than as a whole, so that the layout around them can change.
// The element ids are part of what is checked: they are the keys of the JSON's display texts, by
// which the page's script finds the elements to refresh.
TEST(StatusPage, ShowsTheFiguresForAPerson) {
  const std::string page = status_page(on_air_status());
  // The panel's head and foot, with the style sheet.
  EXPECT_TRUE(page.starts_with("<html>\n<head>\n<title>velvaRoNix</title>\n")) << page;
  EXPECT_NE(page.find("<link rel='stylesheet' type='text/css' href='/velvaronix.css'>\n"), std::string::npos);
  EXPECT_TRUE(page.ends_with("</small>\n</body>\n</html>\n")) << page;
  // Each fragment joins an id with its text, so a right figure in the wrong cell fails. The texts
  // equal those in the JSON test for the same snapshot, apart from the HTML escaping of the
  // server's address. The on or off class must agree in the header and in the badge.
  for (const char* part : {
           "<h1 id=header class=on>",
           "<div id=onairstate class=on>On air</div>\n",
           "aria-valuenow=-6.0><div id=meterrest style='width:10%'></div></div>\n",
           "<div id=peak>-6.0 dBFS</div>\n",
           "<tr><th>Connection</th><td id=link>Connected for 1 h 02 min</td></tr>\n",
           "<tr><th>Capture</th><td id=capture>Capturing</td></tr>\n",
           "<tr><th>Server</th><td id=server>radio &quot;one&quot; &lt;b&gt;\\:8000</td></tr>\n",
           "<tr><th>Sent</th><td id=sent>1.2 MB</td></tr>\n",
           "<tr><th>Reconnects</th><td id=reconnects>2</td></tr>\n",
           "<tr><th>Buffers</th><td id=buffers>100 handled, 3 not sent while the server was away, 12 lost by the "
           "capture</td></tr>\n",
           "<tr><th>Tuning</th><td id=tuning>80.70MHz FM</td></tr>\n",
           "<tr><th>Uptime</th><td id=uptime>1 d 1 h</td></tr>\n",
           "<a href='/velvaronix'>Back to the control panel</a>",
           "<script src='/velvaronix-status.js'></script>\n",
       })
    EXPECT_NE(page.find(part), std::string::npos) << part << "\nin\n" << page;

  StationStatus off;
  off.link = "retrying";
  off.next_attempt_in = 4;
  off.band = Band::AM;
  // Shown as "594kHz AM": the fraction is cut off, not rounded up to 595. FM keeps two decimals
  // instead, 80.7 becoming "80.70MHz FM".
  off.frequency = 594.9;
  // The last value below a minute, shown in seconds alone as "59 s".
  off.uptime = 59;
  const std::string off_page = status_page(off);
  for (const char* part : {
           "<h1 id=header class=off>",
           "<div id=onairstate class=off>Off air</div>\n",
           "<div id=meterrest style='width:100%'></div>",
           "<div id=peak>No input</div>\n",
           "<td id=link>No connection, next attempt in 4 s</td>",
           "<td id=capture>Not capturing</td>",
           "<td id=sent>0 B</td>",
           "<td id=tuning>594kHz AM</td>",
           "<td id=uptime>59 s</td>",
       })
    EXPECT_NE(off_page.find(part), std::string::npos) << part << "\nin\n" << off_page;
}

// The tuner port's state as status.json tells it and the page shows it.
TEST(StatusJson, TheTunerPortsState) {
  // In each case json is the "tuner" object with the raw facts and shown is the plain sentence.
  // The sentence is written here unescaped, and the test escapes it for JSON and for HTML, so one
  // row serves both outputs. In the failed case the port's backslashes are each doubled in the
  // JSON object.
  const struct {
    const char* port;
    const char* state;
    const char* problem;
    const char* json;
    const char* shown;
  } cases[] = {
      {"/dev/ttyUSB0", "open", "", "\"tuner\":{\"port\":\"/dev/ttyUSB0\",\"state\":\"open\",\"problem\":\"\"}",
       "Port /dev/ttyUSB0 open"},
      {"\\\\.\\COM9", "failed", "The system cannot find the file specified.",
       "\"tuner\":{\"port\":\"\\\\\\\\.\\\\COM9\",\"state\":\"failed\",\"problem\":\"The system cannot find the file specified.\"}",
       "Port \\\\.\\COM9 not open (The system cannot find the file specified.), trying again every 5 s"},
      {"", "none", "", "\"tuner\":{\"port\":\"\",\"state\":\"none\",\"problem\":\"\"}", "No port set"},
  };
  for (const auto& c : cases) {
    StationStatus status = on_air_status();
    status.tuner_port = c.port;
    status.tuner_state = c.state;
    status.tuner_problem = c.problem;
    const std::string json = status_json(status);
    EXPECT_NE(json.find(c.json), std::string::npos) << json;
    // The key "tuner" occurs twice in the JSON: once with an object, checked just above, and once
    // in the display texts with a string. The opening quote that json_string adds makes this
    // search find the second.
    EXPECT_NE(json.find("\"tuner\":" + json_string(c.shown)), std::string::npos) << json;
    EXPECT_NE(status_page(status).find("<tr><th>Tuner</th><td id=tuner>" + escape_html(c.shown) + "</td></tr>"),
              std::string::npos)
        << c.shown;
  }
}

// While the monitor sees dead air, a programme too quiet, too loud or clipping, a stalled or
// failed capture, a tuner port that failed or a destination down, the
// page's banner says so, one line each, and status.json carries the figures.
TEST(StatusPage, TheMonitorsBannerAndFigures) {
  StationStatus status = on_air_status();
  EXPECT_NE(status_page(status).find("<div id=banner role=alert></div>\n"), std::string::npos) << "empty while all is well";
  status.capture_state = "stalled";
  status.capture_problem = "no buffer for 3 s";
  // A reference, not a copy: the changes made through it, also those near the end of the test,
  // show in the next status_json or status_page of the same status.
  MonitorFigures& monitor = status.monitor;
  // On, threshold in dBFS, seconds. The threshold reappears in the dead air line as "input below
  // -45.5 dBFS".
  monitor.silence = {true, -45.5, 20};
  monitor.dead_air = true;
  monitor.dead_air_for = 42;
  monitor.dead_air_count = 2;
  // On, target, tolerance, ceiling, seconds, clipped seconds. The banner shows the limits worked
  // out from the first two numbers: too quiet is below -24 - 4 = -28 LUFS, too loud above -24 + 4
  // = -20 LUFS. The ceiling of -2 dBTP is the limit that the clipping line names.
  monitor.loudness = {true, -24, 4, -2, 60, 5};
  monitor.too_quiet = true;
  monitor.too_quiet_for = 130;
  monitor.too_quiet_count = 3;
  monitor.too_loud = true;  // not both at once in a running station, but each is its own line
  monitor.too_loud_for = 61;
  monitor.too_loud_count = 1;
  monitor.clipping = true;
  monitor.clipping_for = 9;
  monitor.clipping_count = 4;
  // The seconds counted in the last minute, shown in the banner as "in 7 s of the last minute".
  // The 5 in the loudness settings is a setting, and is the "clipped_seconds" of the JSON. The two
  // differ here so that one taken for the other would show.
  monitor.clipped_seconds = 7;
  monitor.capture_stalled = true;
  monitor.stalled_for = 5;
  monitor.stall_count = 1;
  monitor.capture_failed = true;
  monitor.failed_for = 65;
  // The angle brackets prove that the banner is escaped on the page, since this text reaches it
  // from the monitor's figures.
  monitor.capture_problem = "the device is <gone>";
  monitor.tuner_failed = true;
  monitor.tuner_failed_for = 15;
  monitor.tuner_port = "/dev/ttyUSB9";
  monitor.tuner_problem = "No such file or directory";
  // Kind, place, seconds down. The banner names all three, while the JSON entry carries just
  // "where" and "down_for".
  monitor.destinations_down.push_back({"icecast2", "10.0.0.5:8000/live", 41});
  // Decides between an "alerts" object and null. In the snapshots without it the JSON says null,
  // even though the three counts exist as zeros.
  monitor.alerts_set = true;
  monitor.alerts_sent = 3;
  monitor.alerts_failed = 1;
  monitor.alerts_dropped = 7;
  // The lines are joined by line breaks with none after the last, in a fixed order that differs
  // from the JSON's: there the capture's keys come before those for loudness.
  const std::string banner =
      "Dead air for 42 s: input below -45.5 dBFS\n"
      "Too quiet for 2 min 10 s: short-term loudness below -28 LUFS\n"
      "Too loud for 1 min 01 s: short-term loudness above -20 LUFS\n"
      "Clipping for 9 s: true peak above -2 dBTP in 7 s of the last minute\n"
      "Capture stalled for 5 s: no buffer for 3 s\n"
      "Capture device failed for 1 min 05 s: the device is <gone>\n"
      "Tuner port /dev/ttyUSB9 failed for 15 s: No such file or directory\n"
      "Destination icecast2 10.0.0.5:8000/live down for 41 s";
  const std::string page = status_page(status);
  // The whole banner is one text in one element. With nothing wrong the element is still there but
  // empty, as checked at the start, so the script has a place to write to when something goes
  // wrong later.
  const std::size_t shown = page.find("<div id=banner role=alert>" + escape_html(banner) + "</div>\n");
  EXPECT_NE(shown, std::string::npos) << page;
  EXPECT_LT(shown, page.find("<h2 id=onair>")) << "at the top";
  const std::string json = status_json(status);
  EXPECT_NE(json.find("\"monitor\":{\"dead_air\":true,\"dead_air_for\":42,\"dead_air_count\":2,"
                      "\"capture_stalled\":true,\"stalled_for\":5,\"stall_count\":1,\"capture_failed\":true,"
                      "\"failed_for\":65,\"too_quiet\":true,\"too_quiet_for\":130,\"too_quiet_count\":3,"
                      "\"too_loud\":true,\"too_loud_for\":61,\"too_loud_count\":1,\"clipping\":true,\"clipping_for\":9,"
                      "\"clipping_count\":4,"
                      "\"tuner_failed\":true,\"tuner_failed_for\":15,\"destinations_down\":[{\"where\":\"10.0.0.5:8000/live\",\"down_for\":41}],"
                      "\"silence\":{\"threshold_dbfs\":-45.5,\"seconds\":20},"
                      "\"loudness\":{\"target_lufs\":-24,\"tolerance_lu\":4,\"ceiling_dbtp\":-2,\"seconds\":60,"
                      "\"clipped_seconds\":5},"
                      "\"alerts\":{\"sent\":3,\"failed\":1,\"dropped\":7}}"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"banner\":" + json_string(banner)), std::string::npos) << json;
  // Switching the silence watch off turns its settings into null, even though dead_air is still
  // set in this snapshot: the settings depend on "enabled" and not on what is being reported.
  monitor.silence.enabled = false;
  EXPECT_NE(status_json(status).find("\"silence\":null,"), std::string::npos);
  // Matches the monitor's loudness settings. The measured "loudness" object at the top level still
  // has its figures here, so it cannot be the null that is found.
  monitor.loudness.enabled = false;
  EXPECT_NE(status_json(status).find("\"loudness\":null,"), std::string::npos);
}

// One object and one row per destination, in their order, escaped; the state of one that
// is not connected says what went wrong last.
TEST(StatusPage, ListsEveryDestination) {
  StationStatus status = on_air_status();
  // Kind, codec, bit rate and listeners are left at their defaults, which the JSON must give as
  // shoutcast1, mp3, 128 and null. On the page the missing count of listeners is a dash, and the
  // default codec is not named in the Kind cell.
  DestinationFigures server;
  server.where = "10.0.0.5:8000";
  server.state = Destination::State::Connected;
  server.connected_for = 75;
  server.bytes_sent = 2048;
  server.on_air = true;
  DestinationFigures mount;
  mount.kind = DestinationKind::Icecast2;
  mount.where = "ice<1>:8000/live";
  mount.state = Destination::State::Refused;
  mount.next_attempt_in = 8;
  mount.reconnects = 3;
  // More than 32 bits can hold (at most 4294967295), so a narrower type anywhere on the way to the
  // JSON or the page would change the number.
  mount.frames_dropped = 5000000000ull;
  mount.problem = "wrong user or password";
  mount.off_air_for = 125;
  mount.listeners = 12;
  mount.encrypted = true;
  // A codec other than the default is added to the Kind cell, "icecast2, Opus 64 kbit/s"; in the
  // JSON, kind, codec and kbps stay separate keys.
  mount.codec = Codec::Opus;
  mount.kbps = 64;
  status.destinations = {server, mount};

  const std::string json = status_json(status);
  EXPECT_NE(json.find("\"destinations\":["
                      "{\"kind\":\"shoutcast1\",\"where\":\"10.0.0.5:8000\",\"state\":\"connected\","
                      "\"connected_for\":75,\"bytes_sent\":2048,\"reconnects\":0,\"frames_dropped\":0,"
                      "\"on_air\":true,\"off_air_for\":0,\"listeners\":null,\"encrypted\":false,"
                      "\"codec\":\"mp3\",\"kbps\":128},"
                      "{\"kind\":\"icecast2\",\"where\":\"ice<1>:8000/live\",\"state\":\"refused\","
                      "\"connected_for\":0,\"bytes_sent\":0,\"reconnects\":3,\"frames_dropped\":5000000000,"
                      "\"on_air\":false,\"off_air_for\":125,\"listeners\":12,\"encrypted\":true,"
                      "\"codec\":\"opus\",\"kbps\":64}],"),
            std::string::npos)
      << json;
  // Rows are numbered from 1 in the order of the list, so the second destination owns the ids that
  // begin with dest2. The display texts use the same ids as the table cells.
  EXPECT_NE(json.find("\"dest2state\":\"Refused (wrong user or password), next attempt in 8 s\""), std::string::npos)
      << json;

  const std::string page = status_page(status);
  // The refused row has a dash under "Connected for", as it is not connected, but still shows its
  // 12 listeners: that count does not depend on the state of this connection.
  for (const char* part : {
           "<table id=destinations>\n<tr><th>Kind</th><th>Where</th><th>State</th><th>Connected for</th>"
           "<th>Sent</th><th>Reconnects</th><th>Frames dropped</th><th>Listeners</th><th>Encrypted</th></tr>\n",
           "<tr><td id=dest1kind>shoutcast1</td><td id=dest1where>10.0.0.5:8000</td>"
           "<td id=dest1state>Connected</td><td id=dest1for>1 min 15 s</td><td id=dest1sent>2.0 kB</td>"
           "<td id=dest1reconnects>0</td><td id=dest1dropped>0</td><td id=dest1listeners>-</td>"
           "<td id=dest1tls>no</td></tr>\n",
           "<tr><td id=dest2kind>icecast2, Opus 64 kbit/s</td><td id=dest2where>ice&lt;1&gt;:8000/live</td>"
           "<td id=dest2state>Refused (wrong user or password), next attempt in 8 s</td><td id=dest2for>-</td>"
           "<td id=dest2sent>0 B</td><td id=dest2reconnects>3</td><td id=dest2dropped>5000000000</td>"
           "<td id=dest2listeners>12</td><td id=dest2tls>encrypted (TLS)</td></tr>\n",
       })
    EXPECT_NE(page.find(part), std::string::npos) << part << "\nin\n" << page;
  // Without destinations (no server set) no table.
  EXPECT_EQ(status_page(on_air_status()).find("id=destinations"), std::string::npos);
}

// An archive's row speaks of files: what it records to, why it cannot write, that it is
// paused; never of logins or connections. The panel's list says the same.
TEST(StatusPage, AnArchiveRowSpeaksOfFiles) {
  // json_state is the short word for programs and shown the sentence for people. Retrying and
  // Closed both become "paused" in the JSON; only the sentence tells them apart, because Retrying
  // names the next try and Closed does not.
  const struct {
    Destination::State state;
    std::string problem, file;
    const char* json_state;
    const char* shown;
  } cases[] = {
      {Destination::State::Connected, "", "2026-12-22_10.mp3", "recording", "Recording to 2026-12-22_10.mp3"},
      {Destination::State::Connecting, "", "", "starting", "Starting"},
      {Destination::State::Retrying, "2026-12-22_10.mp3: No space left on device", "", "paused",
       "Cannot write: 2026-12-22_10.mp3: No space left on device; paused, trying again in 4 s"},
      {Destination::State::Retrying, "", "", "paused", "Paused, trying again in 4 s"},
      {Destination::State::Closed, "", "", "paused", "Paused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    StationStatus status = on_air_status();
    DestinationFigures archive;
    archive.kind = DestinationKind::Archive;
    archive.where = "/srv/archive";
    archive.state = c.state;
    archive.problem = c.problem;
    archive.file = c.file;
    // Set in each case, though only the retrying ones may show it: the sentences for recording,
    // starting and closed must leave out the 4 s.
    archive.next_attempt_in = 4;
    status.destinations = {archive};
    const std::string json = status_json(status);
    EXPECT_NE(json.find("{\"kind\":\"archive\",\"where\":\"/srv/archive\",\"state\":\"" + std::string(c.json_state) +
                        "\","),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"dest1state\":\"" + std::string(c.shown) + "\""), std::string::npos) << json;
    EXPECT_NE(status_page(status).find("<td id=dest1state>" + std::string(c.shown) + "</td>"), std::string::npos);
    // The panel's list uses the sentence inside a line, so it begins with a small letter. The
    // arithmetic turns an ASCII capital into its small letter, 'R' into 'r', which requires each
    // sentence in the table to start with a capital from A to Z.
    std::string listed = c.shown;
    listed[0] = static_cast<char>(listed[0] - 'A' + 'a');
    EXPECT_EQ(panel::archive_state_words(archive), listed);
    for (const char* server_word : {"onnect", "login", "Logging", "Refused", "attempt"})
      EXPECT_EQ(json.find(std::string("dest1state\":\"") + server_word), std::string::npos) << server_word;
  }
}

// The last ten minutes: in status.json only when asked, as arrays per second and spans; on
// the page as the chart, under its heading.
TEST(StatusJson, CarriesTheHistoryWhenAsked) {
  StationStatus status = on_air_status();
  // The history is optional in the snapshot. Without it the key is missing altogether, not null,
  // and the page has no chart element.
  const std::string without = status_json(status);
  EXPECT_EQ(without.find("\"history\""), std::string::npos);
  EXPECT_EQ(status_page(status).find("id=chart"), std::string::npos);

  HistoryWindow history;
  history.end = 1800000002;
  // Three entries ending at "end" cover the seconds 1800000000, 1800000001 and 1800000002, so the
  // first entry of each array belongs to 1800000000. Each array must hold exactly this many
  // entries.
  history.seconds = 3;
  // NO_PEAK marks a second without capture and must come out as null. Written as a number it would
  // look like a real level.
  history.peak_left = {HistoryWindow::NO_PEAK, -6, -60};
  history.peak_right = {HistoryWindow::NO_PEAK, -7, -127};
  history.short_term = {HistoryWindow::NO_PEAK, -23, -70};
  // A span leaves its end out, so this one covers a single second, 1800000002, the last of the
  // window. That is why its end may lie one past history.end.
  history.dead_air = {{1800000002, 1800000003}};
  history.stalled = {{1800000000, 1800000001}};
  // The second destination was not on air at all in the window and still gets its lane, with an
  // empty list of spans. The first shows that its name stays unescaped in the JSON apart from what
  // JSON itself needs.
  history.destinations = {{"ice<1>:8000/live", {{1800000001, 1800000003}}}, {"gone:1", {}}};
  status.history = history;
  // One second after the end of the window. The page must hand exactly this time to
  // history_chart_svg, because the chart expected below is drawn with the same two arguments and
  // compared as text.
  status.unix_time = 1800000003;
  const std::string json = status_json(status);
  EXPECT_NE(json.find("\"destinations\":[],\"history\":{\"end\":1800000002,\"seconds\":3,"
                      "\"peak_left\":[null,-6,-60],\"peak_right\":[null,-7,-127],\"short_term\":[null,-23,-70],"
                      "\"dead_air\":[[1800000002,1800000003]],\"stalled\":[[1800000000,1800000001]],"
                      "\"destinations\":[{\"where\":\"ice<1>:8000/live\",\"on_air\":[[1800000001,1800000003]]},"
                      "{\"where\":\"gone:1\",\"on_air\":[]}]},\"monitor\":"),
            std::string::npos)
      << json;

  const std::string page = status_page(status);
  // The chart has to follow its heading directly inside the box, and the heading has to come
  // before the figures. The key that explains the colours follows the drawing in the same box.
  const std::size_t heading = page.find("<h2 id=lastminutes>Last ten minutes</h2>\n<div id=chartbox><svg id=\"chart\" ");
  ASSERT_NE(heading, std::string::npos) << page;
  EXPECT_LT(heading, page.find("<h2 id=figures>"));
  EXPECT_NE(page.find(history_chart_svg(history, 1800000003) + "\n<p id=chartkey>"), std::string::npos);
  EXPECT_NE(page.find("<span class=keyonair>On air</span></p></div>\n"), std::string::npos);
}

// Four targets are answered: the page, the chart, and status.json with and without "?history=1". A
// null return means declined; otherwise the result carries the code and the response has been
// filled in.
TEST(StatusHandler, AnswersExactlyItsTwoPaths) {
  test_driver::ScriptedWaveIn driver;
  TempHome home;
  Station station(driver);
  station.home_dir = home.dir();
  // A password without a server address. Its text is chosen to be easy to find, and must appear
  // neither in the JSON nor on the page.
  station.apply_server("", "never shown", 0, false);
  const httpserver::HTTP_Request request;

  httpserver::HTTP_Response json;
  const httpserver::HTTP_Status* status = status_callback(&station, "/velvaronix/status.json", request, json);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->code, 200);
  // Compares the complete list of headers in order. The first two forbid other sites to show the
  // answer in a frame, and are the same for JSON, HTML and SVG; the content type is what differs.
  EXPECT_EQ(json.headers, (std::vector<std::string>{"X-Frame-Options: DENY", "Content-Security-Policy: frame-ancestors 'none'", "Content-Type: application/json"}));
  EXPECT_TRUE(json.body.starts_with("{\"program\":\"velvaRoNix\",\"version\":\"" VELVARONIX_VERSION "\",")) << json.body;

  httpserver::HTTP_Response html;
  status = status_callback(&station, "/velvaronix/status", request, html);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->code, 200);
  EXPECT_EQ(html.headers, (std::vector<std::string>{"X-Frame-Options: DENY", "Content-Security-Policy: frame-ancestors 'none'", "Content-Type: text/html"}));
  EXPECT_NE(html.body.find("<div id=onairstate class=off>Off air</div>"), std::string::npos);
  EXPECT_EQ(json.body.find("never shown"), std::string::npos);
  EXPECT_EQ(html.body.find("never shown"), std::string::npos);
  // The page shows the chart; status.json carries the history only when asked.
  EXPECT_NE(html.body.find("<svg id=\"chart\""), std::string::npos);
  EXPECT_EQ(json.body.find("\"history\""), std::string::npos);
  httpserver::HTTP_Response with_history;
  ASSERT_NE(status_callback(&station, "/velvaronix/status.json?history=1", request, with_history), nullptr);
  // Nothing has been recorded by this station yet. The history was asked for, so the object is
  // present all the same, with an end and a length of 0.
  EXPECT_NE(with_history.body.find("\"history\":{\"end\":0,\"seconds\":0,"), std::string::npos) << with_history.body;

  // The chart alone, for the page's script.
  httpserver::HTTP_Response chart;
  status = status_callback(&station, "/velvaronix/status.svg", request, chart);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->code, 200);
  EXPECT_EQ(chart.headers, (std::vector<std::string>{"X-Frame-Options: DENY", "Content-Security-Policy: frame-ancestors 'none'", "Content-Type: image/svg+xml"}));
  EXPECT_TRUE(chart.body.starts_with("<svg id=\"chart\" xmlns=\"http://www.w3.org/2000/svg\"")) << chart.body;
  EXPECT_TRUE(chart.body.ends_with("</svg>"));

  // Near misses of the targets: a trailing slash, another letter case, a missing prefix, an empty
  // query, another query value. The target is matched as a whole, query included, so none of them
  // may be answered.
  for (const char* target : {"/velvaronix", "/velvaronix/", "/velvaronix/status/", "/velvaronix/statusx",
                             "/velvaronix/status?x", "/velvaronix/status.json?", "/velvaronix/Status",
                             "/status.json", "/velvaronix/status.json?history=2", "/velvaronix/status.svg?x",
                             "/status.svg"}) {
    httpserver::HTTP_Response response;
    EXPECT_EQ(status_callback(&station, target, request, response), nullptr) << target;
    // Declining must leave the response as it was, so that headers from here do not end up in an
    // answer given by something else.
    EXPECT_TRUE(response.headers.empty()) << target;
  }
}

// The pages that show the station's figures read its snapshot, never its mutex: each answers
// at once while an operation holds the mutex (as a tuning does while a stalled tuner takes
// seconds per write), and shows what the last change published.
TEST(StatusReaders, AnswerWhileAnOperationHoldsTheStationsMutex) {
  // Everything between starting the thread and joining it uses EXPECT, not ASSERT. An ASSERT that
  // fails returns from the test at once, and destroying a std::thread that has not been joined
  // ends the whole program.
  test_station::ScriptedStation s;
  Station& station = s.station;
  ASSERT_TRUE(s.open_tuner());
  // The preset gives 80.7 its description, so the "B3" expected in the JSON shows that the
  // snapshot carries what the tuning looked up, not just the frequency.
  s.load_presets({}, {{80.7, "B3"}});
  {
    // Held for this block only. The thread below locks the same mutex, and the test waits for it
    // to do so; with the lock still held here, both would wait for ever.
    platform::MutexLock lock(station.mutex);
    ASSERT_EQ(station.tune({Band::FM, 80.7}), "");
  }
  // A handshake in two steps: held tells the test that the mutex is taken, release tells the
  // thread to let it go.
  std::promise<void> held;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread operation([&] {
    platform::MutexLock lock(station.mutex);
    held.set_value();
    released.wait();
  });
  // Without this wait the readers could run before the thread has the mutex, and the test would
  // pass without having tested anything.
  held.get_future().wait();

  using Callback = const httpserver::HTTP_Status* (*)(void*, const char*, const httpserver::HTTP_Request&,
                                                      httpserver::HTTP_Response&);
  // The two handlers share one signature, so status and metrics can stand in one table. The
  // metrics give the frequency in hertz, hence 80.7 MHz as 80700000.
  const struct {
    const char* target;
    Callback callback;
    const char* shown;
  } cases[] = {
      {"/velvaronix/status.json", status_callback,
       "\"tuning\":{\"band\":\"FM\",\"frequency\":80.7,\"description\":\"B3\"},\"tuner\":{\"port\":\""},
      {"/velvaronix/status.json?history=1", status_callback, "\"history\":{"},
      {"/velvaronix/status", status_callback, "<td id=tuning>80.70MHz FM</td>"},
      {"/velvaronix/status.svg", status_callback, "<svg id=\"chart\""},
      {"/velvaronix/metrics", panel::metrics_callback, "velvaronix_tuned_frequency_hertz{band=\"FM\"} 80700000\n"},
  };
  bool all_answered = true;
  for (const auto& c : cases) {
    // The launch policy is needed: a deferred task would run only when its result is asked for,
    // and wait_for would then report "deferred" and not "ready", however quick the reader is.
    std::future<std::string> answer = std::async(std::launch::async, [&station, &c] {
      const httpserver::HTTP_Request request;
      httpserver::HTTP_Response response;
      c.callback(&station, c.target, request, response);
      return response.body;
    });
    // A generous bound: a reader that waited for the mutex would wait until it is let go.
    const bool answered = answer.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    EXPECT_TRUE(answered) << c.target << " waited for the station's mutex";
    // A reader that is stuck needs the mutex to finish, and the future of std::async waits for its
    // task when it is destroyed. So the mutex must be let go before the loop is left, or the test
    // would hang here instead of failing.
    if (!answered) {
      all_answered = false;
      release.set_value();
      answer.wait();
      break;
    }
    EXPECT_NE(answer.get().find(c.shown), std::string::npos) << c.target;
  }
  // A promise can be fulfilled only once and throws the second time. all_answered remembers
  // whether the failure branch has already done it.
  if (all_answered) release.set_value();
  operation.join();
}

}  // namespace

namespace {

// What one handler answers for the station.
std::string answer_of(Station& station, const char* target, bool metrics = false) {
  // Calls the handler directly, without a web server, so the test reads the body exactly as the
  // handler wrote it. Status and metrics are separate callbacks, and metrics says which one the
  // target belongs to. The returned status is not looked at.
  const httpserver::HTTP_Request request;
  httpserver::HTTP_Response response;
  if (metrics)
    panel::metrics_callback(&station, target, request, response);
  else
    status_callback(&station, target, request, response);
  return response.body;
}

// One rule of on air, whoever asks: the badge and the header's dot (status.json's "on_air",
// the page's texts), each destination's figure (which the chart's lane records) and the
// metrics agree. A stream that flows is on air; the silence that stands in for a stalled
// capture, though it reaches the server, is not, nor is a refused login or no server at all.
TEST(OnAir, OneRuleForTheBadgeTheDestinationsAndTheMetrics) {
  // server tells whether the station gets a server at all, stalled whether the capture is stopped
  // once the stream runs, and on_air what each of the readers must then say.
  struct Case {
    const char* name;
    const char* answer;  // the server's answer to the password
    bool server;
    bool stalled;
    bool on_air;
  };
  const Case cases[] = {
      {"streaming", "OK2\r\n", true, false, true},
      {"stalled capture, silence sent", "OK2\r\n", true, true, false},
      {"refused", "invalid password\r\n", true, false, false},
      {"no server", "OK2\r\n", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made in each case, also in the one without a server, where the station is simply not told of
    // it.
    test_peer::ServerPair server = test_peer::make_server_pair(c.answer);
    ASSERT_TRUE(server.source);
    test_station::ScriptedStation s;
    Station& station = s.station;
    // Half a second replaces the usual 3 s until a stall and 5 s between tries, to keep the test
    // short. Both are set before the capture starts.
    station.stream->stall_ms = 500;
    station.stream->retry_ms = 500;
    // Googletest allows one capture of stderr at a time, so each round must end its own, as the
    // last line of the loop does, before the next begins.
    testing::internal::CaptureStderr();
    if (c.server) {
      platform::MutexLock lock(station.mutex);
      station.apply_server("127.0.0.1", "pw", server.base_port, false);
    }
    s.start_capture();
    s.driver.run_freely(20);
    const Destination& first = station.stream->server_destination();
    // What to wait for depends on the case: some buffers handled without a server, the refused
    // state after a bad password, otherwise a destination on air with the capture flowing. The
    // first letter of the answer, the O of "OK2", tells accepted from refused.
    auto settled = [&] {
      if (!c.server) return station.stream->buffers_handled() > 8;
      if (c.answer[0] != 'O') return first.state() == Destination::State::Refused;
      return first.on_air() && station.stream->capture_state() == CaptureState::Flowing;
    };
    // Polls every 2 ms, at most 5000 times, so about 10 s before the ASSERT fails. In the usual
    // case it ends as soon as the state is reached.
    for (int i = 0; i < 5000 && !settled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(settled());
    if (c.stalled) {
      s.driver.delivering = false;
      for (int i = 0; i < 5000 && station.stream->capture_state() != CaptureState::Stalled; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ASSERT_EQ(station.stream->capture_state(), CaptureState::Stalled);
      // The silence goes on reaching the server: by itself the destination would count it.
      const std::uint64_t sent = first.bytes_sent();
      // Waits for the byte count to grow past the figure read after the stall was seen, which
      // proves that something is still being sent although the device delivers nothing.
      for (int i = 0; i < 5000 && first.bytes_sent() <= sent; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ASSERT_GT(first.bytes_sent(), sent);
      // The destination by itself still counts as on air. The snapshot read below must say false
      // for the same destination, so it is the station's reading that brings the state of the
      // capture into the figure.
      ASSERT_TRUE(first.on_air());
    }

    const std::string json = answer_of(station, "/velvaronix/status.json");
    const std::string metrics = answer_of(station, "/velvaronix/metrics", true);
    const std::string page = answer_of(station, "/velvaronix/status");
    const std::string word = c.on_air ? "true" : "false";
    // The "stream" key that follows ties the search to the station's own "on_air". Each
    // destination has a key of the same name, which could otherwise match.
    EXPECT_NE(json.find("\"on_air\":" + word + ",\"stream\""), std::string::npos) << json;
    EXPECT_NE(json.find(c.on_air ? "\"onairstate\":\"On air\"" : "\"onairstate\":\"Off air\""), std::string::npos)
        << json;
    EXPECT_NE(page.find(c.on_air ? "<h1 id=header class=on>" : "<h1 id=header class=off>"), std::string::npos);
    const StationStatus status = read_status(station);
    EXPECT_EQ(status.on_air, c.on_air);
    ASSERT_EQ(status.destinations.size(), c.server ? 1u : 0u);
    if (c.server) {
      const std::string where = "127.0.0.1:" + std::to_string(server.base_port);
      EXPECT_EQ(status.destinations[0].where, where);
      // This is the figure that differs from first.on_air() in the stalled case: the one needs a
      // flowing capture, the other only looks at the connection.
      EXPECT_EQ(status.destinations[0].on_air, c.on_air);
      EXPECT_NE(json.find("\"where\":\"" + where + "\","), std::string::npos) << json;
      EXPECT_NE(metrics.find("velvaronix_destination_up{destination=\"" + where + "\",kind=\"shoutcast1\"} " +
                             (c.on_air ? "1" : "0") + "\n"),
                std::string::npos)
          << metrics;
    } else {
      // Without a server there is no destination, so the metric is missing rather than 0: a 0
      // would report a destination that is down.
      EXPECT_EQ(metrics.find("velvaronix_destination_up"), std::string::npos) << metrics;
    }
    // Closed while stderr is still captured, so that what the stream prints as it ends stays out
    // of the test's output.
    station.stream->close();
    testing::internal::GetCapturedStderr();
  }
}

// Each state of a destination says each thing once: the headline, and what went wrong last
// only where it adds to it.
TEST(StatusPage, EachDestinationStateSaysEachThingOnce) {
  // A problem that only repeats the headline is dropped ("no connection"). One that begins with it
  // is merged, "refused (HTTP 500)" becoming "Refused (HTTP 500)" and not "Refused (refused (HTTP
  // 500))". Any other is added in brackets. While connecting, the last problem is not shown.
  const struct {
    Destination::State state;
    const char* problem;
    const char* shown;
  } cases[] = {
      {Destination::State::Retrying, "no connection", "No connection, next attempt in 5 s"},
      {Destination::State::Retrying, "", "No connection, next attempt in 5 s"},
      {Destination::State::Retrying, "send timed out", "No connection (send timed out), next attempt in 5 s"},
      {Destination::State::Retrying, "name not resolved", "No connection (name not resolved), next attempt in 5 s"},
      {Destination::State::Refused, "refused", "Refused, next attempt in 5 s"},
      {Destination::State::Refused, "refused (HTTP 500)", "Refused (HTTP 500), next attempt in 5 s"},
      {Destination::State::Refused, "wrong user or password", "Refused (wrong user or password), next attempt in 5 s"},
      {Destination::State::Connected, "", "Connected"},
      {Destination::State::Connecting, "no connection", "Logging in"},
  };
  for (const auto& c : cases) {
    StationStatus status = on_air_status();
    DestinationFigures figures;
    figures.state = c.state;
    figures.problem = c.problem;
    // Set in each case, but Connected and Connecting must not mention it: a countdown makes sense
    // only while waiting for the next try.
    figures.next_attempt_in = 5;
    status.destinations = {figures};
    const std::string page = status_page(status);
    EXPECT_NE(page.find(std::string("<td id=dest1state>") + c.shown + "</td>"), std::string::npos)
        << c.problem << "\n" << page;
    EXPECT_NE(status_json(status).find(std::string("\"dest1state\":\"") + c.shown + "\""), std::string::npos);
  }
}

// A fresh station, no server and no capture device: the server row says so, and nothing
// is counted or said that does not happen (no silence sent, no buffers lost or unsent).
TEST(StatusPage, AFreshStationWithoutServerOrDevice) {
  test_station::ScriptedStation s;
  Station& station = s.station;
  station.stream->retry_ms = 200;
  // Makes opening the device fail, so the capture stays in the failed state and is tried again
  // after each retry_ms.
  s.driver.open_result = MMSYSERR_NODRIVER;
  testing::internal::CaptureStderr();
  s.start_capture();
  // Waits up to about 2 s for three calls of open: the first and two more tries, 200 ms apart. The
  // zero counts below thus hold after repeated failures and not merely before the first.
  for (int i = 0; i < 1000 && s.driver.count("open") < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_GE(s.driver.count("open"), 3);
  const StationStatus status = read_status(station);
  EXPECT_EQ(status.capture_state, "failed");
  EXPECT_EQ(status.capture_buffers_lost, 0u);
  EXPECT_EQ(status.buffers_unsent, 0u);
  const std::string page = answer_of(station, "/velvaronix/status");
  EXPECT_NE(page.find("<td id=server>No server set</td>"), std::string::npos) << page;
  EXPECT_NE(page.find("<td id=buffers>0 handled</td>"), std::string::npos) << page;
  // The search stops at the bracket, since the reason after it is the driver's error text, which
  // this test leaves open.
  EXPECT_NE(page.find("<td id=capture>Device failed ("), std::string::npos) << page;
  EXPECT_EQ(page.find("silence is sent"), std::string::npos) << page;
  // An empty address joined to port 0 would end a cell with ":0". Its absence shows that the
  // server row uses its own wording instead.
  EXPECT_EQ(page.find(":0<"), std::string::npos) << page;
  EXPECT_EQ(page.find("lost by the capture"), std::string::npos) << page;
  station.stream->close();
  testing::internal::GetCapturedStderr();
}

}  // namespace

// The short-term loudness beside the peak meter, the programme's figures and the gain among
// the facts; without a measure the page says so rather than show a stale figure.
TEST(StatusPage, ShowsTheLoudnessBesideTheMeterAndAmongTheFacts) {
  StationStatus status = on_air_status();
  std::string page = status_page(status);
  EXPECT_NE(page.find("<div id=peak>-6.0 dBFS</div>\n<div id=shortterm>Short-term -21.5 LUFS</div>\n"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<tr><th>Loudness</th><td id=programme>Integrated -23.0 LUFS, range 6.6 LU, true peak -0.8 dBTP "
                      "in the last minute</td></tr>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<tr><th>Input gain</th><td id=gain>+6 dB</td></tr>"), std::string::npos) << page;
  // Removes the whole reading. The true peak of the last minute is still set in the monitor's
  // figures, yet the programme's row must say "Not measured" and not show that one number alone.
  status.loudness.reset();
  // The gain is written with its sign and only the decimals it needs: 6 as "+6 dB", -3.5 as "-3.5
  // dB". A gain of 0 reads "None", as the off-air test shows.
  status.input_gain = -3.5;
  page = status_page(status);
  EXPECT_NE(page.find("<div id=shortterm>Loudness not measured</div>"), std::string::npos) << page;
  EXPECT_NE(page.find("<td id=programme>Not measured</td>"), std::string::npos) << page;
  EXPECT_NE(page.find("<td id=gain>-3.5 dB</td>"), std::string::npos) << page;
}
