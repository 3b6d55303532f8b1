/*
 * Checks the text of the Prometheus page against figures whose values are known. Most tests fill a
 * StationStatus and a ProcessUsage by hand, turn them into text with metrics_text and look at the
 * result, so no station runs there. read_exposition parses that text into maps and reports
 * breaches of the grammar as test failures while it reads, so the tests that use it check the
 * layout along with the values. The frequency and tuner port tests search the raw text instead.
 * The last test goes through metrics_callback with a Station, which covers the path match, the
 * headers and the figures of the running process.
 */
#include "panel/metrics_page.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "app/station.h"
#include "tests/scripted_wave_in.h"
#include "tests/temp_home.h"
#include "webserver/request.h"
#include "webserver/response.h"

namespace {

using panel::metrics_callback;
using panel::metrics_label_value;
using panel::metrics_text;

// The page read back as the format's grammar has it: each sample line ("name{labels} value")
// by its series, with the checks that every family's HELP and TYPE lines come once, before
// its samples, and that the type agrees with the name.
struct Exposition {
  // Values stay text, so a comparison also pins how a number is written: "3600" and "3600.0"
  // differ here.
  std::map<std::string, std::string> samples;  // "name{labels}" -> value
  std::map<std::string, std::string> types;    // family -> type
};

// Breaches are reported with EXPECT macros, which do not stop the reading: the caller still gets
// the samples that could be read, and one run shows several faults. A blank line or a comment
// other than HELP and TYPE falls through to the sample checks and fails there.
Exposition read_exposition(const std::string& text) {
  Exposition page;
  std::set<std::string> helped;
  std::istringstream lines(text);
  std::string line;
  // Must be checked on the whole text, since getline gives the same last line with or without its
  // line feed.
  EXPECT_TRUE(text.empty() || text.back() == '\n');
  while (std::getline(lines, line)) {
    if (line.starts_with("# HELP ")) {
      // "# HELP " is 7 characters long, so the name runs from index 7 to the next space; the help
      // words after it are not kept.
      const std::string name = line.substr(7, line.find(' ', 7) - 7);
      EXPECT_TRUE(helped.insert(name).second) << "second HELP for " << name;
      // TYPE lines fill page.types, so finding the name there already means that the two lines
      // came in the wrong order.
      EXPECT_FALSE(page.types.count(name)) << "HELP after TYPE for " << name;
      continue;
    }
    if (line.starts_with("# TYPE ")) {
      std::istringstream words(line.substr(7));
      std::string name, type;
      words >> name >> type;
      EXPECT_TRUE(helped.count(name)) << "no HELP for " << name;
      EXPECT_TRUE(page.types.emplace(name, type).second) << "second TYPE for " << name;
      // Holds both ways: a counter must end in _total, and a name that ends in _total must be a
      // counter.
      EXPECT_EQ(type == "counter", name.ends_with("_total")) << line;
      continue;
    }
    // The series ends at the last space; a label value may hold spaces but no line feed.
    const std::size_t space = line.rfind(' ');
    // Without this exit, space + 1 would wrap to 0 and the whole line would be stored as its own
    // value.
    if (space == std::string::npos) {
      ADD_FAILURE() << "no value: " << line;
      continue;
    }
    const std::string series = line.substr(0, space);
    // With no labels find gives npos and substr keeps the whole series, so "velvaronix_up" is its
    // own family.
    const std::string family = series.substr(0, series.find('{'));
    EXPECT_TRUE(page.types.count(family)) << "sample before its TYPE: " << line;
    // emplace keeps the first value of a repeated series and says so through second, so a
    // duplicate fails instead of silently replacing the earlier sample.
    EXPECT_TRUE(page.samples.emplace(series, line.substr(space + 1)).second) << "twice: " << series;
  }
  return page;
}

// Neighbouring counts differ, such as 9 alerts sent, 2 failed and 1 dropped, so two exchanged
// figures show up in the comparison. A value changed here must be changed in the expected map too.
StationStatus full_status() {
  StationStatus status;
  status.version = "1.2.3";
  status.capturing = true;
  status.capture_state = "flowing";
  status.capture_stalls = 2;
  status.capture_failures = 1;
  status.capture_buffers_lost = 11;
  status.buffers_handled = 4000;
  status.buffers_unsent = 30;
  status.peak_left_dbfs = -6.5;
  status.peak_right_dbfs = -120;
  // Filled by position: momentary, short-term, integrated, range, then the true peak of the left
  // and the right channel. The expected series below show the same order.
  status.loudness = LoudnessReading{-19.5, -21.25, -23, 7.5, -0.5, -70};
  status.loudness_buffers_dropped = 2;
  status.input_gain = -3.5;
  // After the enabling flag come the target, the tolerance and the true peak ceiling, which have
  // series of their own; the last two values appear in no expected sample.
  status.monitor.loudness = {true, -24, 4, -2, 60, 5};
  status.monitor.too_quiet = false;
  status.monitor.too_quiet_count = 2;
  status.monitor.too_loud = true;
  status.monitor.too_loud_count = 1;
  status.monitor.clipping = true;
  status.monitor.clipping_count = 6;
  status.band = Band::FM;
  status.frequency = 87.5;  // asked for, but not taken by the tuner
  // The page must take this pair and not the band and frequency above: 80.7 gives 80700000 Hz,
  // where 87.5 would give 87500000.
  status.tuned = {Band::FM, 80.7};
  status.tuner_port = "/dev/ttyUSB0";
  status.tuner_state = "open";
  DestinationFigures server;
  server.kind = DestinationKind::Shoutcast1;
  server.where = "10.0.0.5:8000";
  server.state = Destination::State::Connected;
  server.on_air = true;
  server.connected_for = 3600;
  // Larger than 32 bits can hold, so a narrowed counter or one written with an exponent would not
  // match "123456789012".
  server.bytes_sent = 123456789012ULL;
  server.reconnects = 3;
  server.frames_dropped = 40;
  DestinationFigures archive;
  archive.kind = DestinationKind::Archive;
  archive.where = "C:\\radio \"A\"\nrecordings \xe9";  // a backslash, quotes, a line feed, Latin-1
  archive.state = Destination::State::Retrying;
  // A negative count stands for no figure: the archive gets no listeners series, while the mount's
  // 7 is published.
  archive.listeners = -1;
  DestinationFigures mount;
  mount.kind = DestinationKind::Icecast2;
  mount.where = "127.0.0.1:8000/live";
  mount.state = Destination::State::Connected;
  mount.listeners = 7;
  mount.encrypted = true;
  // The list copies the three objects, so whatever is set on them after this line would not reach
  // the status.
  status.destinations = {server, archive, mount};
  status.monitor.dead_air = true;
  status.monitor.dead_air_count = 4;
  status.monitor.silence = {true, -45.5, 20};
  status.monitor.alerts_sent = 9;
  status.monitor.alerts_failed = 2;
  status.monitor.alerts_dropped = 1;
  return status;
}

platform::ProcessUsage full_usage() {
  platform::ProcessUsage usage;
  // The quarter second must survive: a stream's default six digits would write 1.76641e+09 instead
  // of 1766412000.25.
  usage.start_time_seconds = 1766412000.25;
  usage.cpu_seconds = 12.5;
  usage.resident_bytes = 8 << 20;
  // The LL suffix is needed, as shifting a 32-bit int by 32 is undefined; 3 * 4294967296 gives the
  // expected 12884901888.
  usage.virtual_bytes = 3LL << 32;
  usage.open_fds = 17;
  usage.max_fds = 1024;
  return usage;
}

TEST(MetricsText, EveryFigureAsItsSeries) {
  const std::string text = metrics_text(full_status(), full_usage());
  const Exposition page = read_exposition(text);
  const std::string server = "{destination=\"10.0.0.5:8000\",kind=\"shoutcast1\"}";
  // Escaped twice, once for C++ and once for the page: four backslashes here are two on the page,
  // which stand for one in the directory. The Latin-1 byte e9 becomes ef bf bd, the UTF-8 form of
  // U+FFFD.
  const std::string archive = "{destination=\"C:\\\\radio \\\"A\\\"\\nrecordings \xef\xbf\xbd\",kind=\"archive\"}";
  const std::string mount = "{destination=\"127.0.0.1:8000/live\",kind=\"icecast2\"}";
  const std::map<std::string, std::string> expected = {
      {"velvaronix_build_info{version=\"1.2.3\"}", "1"},
      {"velvaronix_up", "1"},
      {"velvaronix_destination_up" + server, "1"},
      {"velvaronix_destination_up" + archive, "0"},
      {"velvaronix_destination_up" + mount, "0"},  // connected, but no audio reached it
      {"velvaronix_destination_connected" + server, "1"},
      {"velvaronix_destination_connected" + archive, "0"},
      {"velvaronix_destination_connected" + mount, "1"},
      {"velvaronix_destination_connected_seconds" + server, "3600"},
      {"velvaronix_destination_connected_seconds" + archive, "0"},
      {"velvaronix_destination_connected_seconds" + mount, "0"},
      {"velvaronix_destination_sent_bytes_total" + server, "123456789012"},
      {"velvaronix_destination_sent_bytes_total" + archive, "0"},
      {"velvaronix_destination_sent_bytes_total" + mount, "0"},
      {"velvaronix_destination_reconnects_total" + server, "3"},
      {"velvaronix_destination_reconnects_total" + archive, "0"},
      {"velvaronix_destination_reconnects_total" + mount, "0"},
      {"velvaronix_destination_dropped_frames_total" + server, "40"},
      {"velvaronix_destination_dropped_frames_total" + archive, "0"},
      {"velvaronix_destination_dropped_frames_total" + mount, "0"},
      {"velvaronix_destination_listeners" + mount, "7"},  // the others publish none
      {"velvaronix_destination_encrypted" + server, "0"},
      {"velvaronix_destination_encrypted" + archive, "0"},
      {"velvaronix_destination_encrypted" + mount, "1"},
      {"velvaronix_capture_buffers_total", "4000"},
      {"velvaronix_capture_buffers_unsent_total", "30"},
      {"velvaronix_capture_buffers_lost_total", "11"},
      {"velvaronix_capture_flowing", "1"},
      {"velvaronix_capture_stalled", "0"},
      {"velvaronix_capture_failed", "0"},
      {"velvaronix_capture_stalls_total", "2"},
      {"velvaronix_capture_failures_total", "1"},
      {"velvaronix_input_peak_dbfs{channel=\"left\"}", "-6.5"},
      {"velvaronix_input_peak_dbfs{channel=\"right\"}", "-120"},
      {"velvaronix_input_gain_db", "-3.5"},
      {"velvaronix_loudness_momentary_lufs", "-19.5"},
      {"velvaronix_loudness_short_term_lufs", "-21.25"},
      {"velvaronix_loudness_integrated_lufs", "-23"},
      {"velvaronix_loudness_range_lu", "7.5"},
      {"velvaronix_loudness_true_peak_dbtp{channel=\"left\"}", "-0.5"},
      {"velvaronix_loudness_true_peak_dbtp{channel=\"right\"}", "-70"},
      {"velvaronix_loudness_dropped_buffers_total", "2"},
      {"velvaronix_loudness_too_quiet", "0"},
      {"velvaronix_loudness_too_quiet_events_total", "2"},
      {"velvaronix_loudness_too_loud", "1"},
      {"velvaronix_loudness_too_loud_events_total", "1"},
      {"velvaronix_loudness_clipping", "1"},
      {"velvaronix_loudness_clipping_events_total", "6"},
      {"velvaronix_loudness_target_lufs", "-24"},
      {"velvaronix_loudness_tolerance_lu", "4"},
      {"velvaronix_loudness_true_peak_ceiling_dbtp", "-2"},
      {"velvaronix_dead_air", "1"},
      {"velvaronix_dead_air_events_total", "4"},
      {"velvaronix_dead_air_threshold_dbfs", "-45.5"},
      {"velvaronix_dead_air_delay_seconds", "20"},
      {"velvaronix_tuned_frequency_hertz{band=\"FM\"}", "80700000"},
      {"velvaronix_tuner_open{port=\"/dev/ttyUSB0\"}", "1"},
      {"velvaronix_alerts_sent_total", "9"},
      {"velvaronix_alerts_failed_total", "2"},
      {"velvaronix_alerts_dropped_total", "1"},
      {"process_start_time_seconds", "1766412000.25"},
      {"process_cpu_seconds_total", "12.5"},
      {"process_resident_memory_bytes", "8388608"},
      {"process_virtual_memory_bytes", "12884901888"},
      {"process_open_fds", "17"},
      {"process_max_fds", "1024"},
  };
  // Whole maps are compared, so a series that is published but not listed fails just as a missing
  // one does. A new metric therefore needs its line in expected.
  EXPECT_EQ(page.samples, expected) << text;
  // read_exposition checks just whether a type is a counter; these two lines pin the exact type
  // word for one family of each sort.
  EXPECT_EQ(page.types.at("velvaronix_destination_up"), "gauge");
  EXPECT_EQ(page.types.at("process_cpu_seconds_total"), "counter");
}

TEST(MetricsText, FiguresTheStationDoesNotHaveAreLeftOut) {
  StationStatus status;  // no device, nothing tuned, no destinations
  status.version = "1";
  status.peak_left_dbfs = -3;  // a level left from earlier capture is no reading
  status.monitor.silence.enabled = false;
  status.monitor.loudness.enabled = false;
  platform::ProcessUsage usage;  // the system told nothing
  usage.open_fds = 5;
  // A usage with one field set shows that each process figure is left out on its own:
  // process_open_fds appears while its neighbours do not.
  const Exposition page = read_exposition(metrics_text(status, usage));
  for (const char* family : {"velvaronix_destination_up", "velvaronix_destination_listeners",
                             "velvaronix_input_peak_dbfs", "velvaronix_tuned_frequency_hertz",
                             "velvaronix_dead_air_threshold_dbfs", "velvaronix_dead_air_delay_seconds",
                             "velvaronix_loudness_short_term_lufs", "velvaronix_loudness_momentary_lufs",
                             "velvaronix_loudness_integrated_lufs", "velvaronix_loudness_range_lu",
                             "velvaronix_loudness_true_peak_dbtp", "velvaronix_loudness_too_quiet",
                             "velvaronix_loudness_target_lufs",
                             "process_start_time_seconds", "process_cpu_seconds_total", "process_max_fds"})
    EXPECT_FALSE(page.types.count(family)) << family;
  EXPECT_EQ(page.samples.at("velvaronix_up"), "1");
  EXPECT_EQ(page.samples.at("velvaronix_capture_flowing"), "0");
  EXPECT_EQ(page.samples.at("velvaronix_dead_air"), "0");
  EXPECT_EQ(page.samples.at("process_open_fds"), "5");

  // A stalled capture has no level either; a failed one says so.
  for (const char* state : {"stalled", "failed", "off"}) {
    // peak_left_dbfs still holds -3 in each round, so the peak has to be left out because of the
    // state, not for want of a value.
    status.capture_state = state;
    const Exposition capture = read_exposition(metrics_text(status, usage));
    EXPECT_FALSE(capture.types.count("velvaronix_input_peak_dbfs")) << state;
    // Unlike the peak, the two state gauges stay on the page with 0 when they do not apply; at
    // "off" both are 0.
    EXPECT_EQ(capture.samples.at("velvaronix_capture_stalled"), status.capture_state == "stalled" ? "1" : "0");
    EXPECT_EQ(capture.samples.at("velvaronix_capture_failed"), status.capture_state == "failed" ? "1" : "0");
  }
}

// FM frequencies are in MHz and AM ones in kHz, so 80.7 is multiplied by 1000000 and 594 by 1000.
// 107.95 has no exact binary form, so the product may fall just beside the whole number, yet the
// page must show whole hertz.
TEST(MetricsText, TunedFrequencyInHertz) {
  const struct {
    Band band;
    double frequency;
    const char* series;
  } cases[] = {
      {Band::FM, 80.7, "velvaronix_tuned_frequency_hertz{band=\"FM\"} 80700000\n"},
      {Band::FM, 107.95, "velvaronix_tuned_frequency_hertz{band=\"FM\"} 107950000\n"},
      {Band::AM, 594, "velvaronix_tuned_frequency_hertz{band=\"AM\"} 594000\n"},
      {Band::AM, 1602, "velvaronix_tuned_frequency_hertz{band=\"AM\"} 1602000\n"},
  };
  for (const auto& c : cases) {
    StationStatus status;
    status.tuned = {c.band, c.frequency};
    // The line feed at the end of each series string closes the match, so extra digits or a
    // fraction after the expected value fail.
    EXPECT_NE(metrics_text(status, {}).find(c.series), std::string::npos) << c.series;
  }
}

// The tuner port's state while one is set: open or not; no series while none is set.
TEST(MetricsText, TheTunerPortIsOpenOrNot) {
  // In the second case the port is \\.\COM9, and the page doubles each of its backslashes.
  const struct {
    const char* port;
    const char* state;
    const char* series;  // null: none
  } cases[] = {
      {"/dev/ttyUSB0", "open", "velvaronix_tuner_open{port=\"/dev/ttyUSB0\"} 1\n"},
      {"\\\\.\\COM9", "failed", "velvaronix_tuner_open{port=\"\\\\\\\\.\\\\COM9\"} 0\n"},
      {"", "none", nullptr},
  };
  for (const auto& c : cases) {
    StationStatus status;
    status.tuner_port = c.port;
    status.tuner_state = c.state;
    const std::string text = metrics_text(status, {});
    // With no port the bare family name is searched for, so HELP and TYPE lines without a sample
    // fail as well.
    if (c.series)
      EXPECT_NE(text.find(c.series), std::string::npos) << text;
    else
      EXPECT_EQ(text.find("velvaronix_tuner_open"), std::string::npos) << text;
  }
}

TEST(MetricsLabelValue, EscapesWhatTheFormatNames) {
  EXPECT_EQ(metrics_label_value("plain: 1.2 / x"), "plain: 1.2 / x");
  // Tab and carriage return pass through unchanged: just the backslash, the double quote and the
  // line feed are escaped.
  EXPECT_EQ(metrics_label_value("a\\b\"c\nd\te\r"), "a\\\\b\\\"c\\nd\te\r");
  // The pair c3 a9 is valid UTF-8 and stays; e9 alone would open a three-byte sequence that never
  // follows, so it is replaced.
  EXPECT_EQ(metrics_label_value("caf\xc3\xa9 caf\xe9"), "caf\xc3\xa9 caf\xef\xbf\xbd");
}

// Locals are destroyed in reverse order, so the station goes before the home directory and the
// driver it was given; keep the declarations in this order.
TEST(MetricsHandler, AnswersExactlyItsPath) {
  test_driver::ScriptedWaveIn driver;
  TempHome home;
  Station station(driver);
  station.home_dir = home.dir();
  // The second argument doubles as a marker: the body is searched for it below.
  station.apply_server("", "never shown", 0, false);
  const httpserver::HTTP_Request request;

  httpserver::HTTP_Response response;
  const httpserver::HTTP_Status* status = metrics_callback(&station, "/velvaronix/metrics", request, response);
  // ASSERT stops the test here, since the next line reads through the pointer.
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->code, 200);
  EXPECT_EQ(response.headers, (std::vector<std::string>{"X-Frame-Options: DENY",
                                                        "Content-Security-Policy: frame-ancestors 'none'",
                                                        "Content-Type: text/plain; version=0.0.4; charset=utf-8"}));
  const Exposition page = read_exposition(response.body);
  // The literals around VELVARONIX_VERSION are joined at compile time, so the macro must itself be
  // a string literal.
  EXPECT_EQ(page.samples.at("velvaronix_build_info{version=\"" VELVARONIX_VERSION "\"}"), "1");
  // The handler reads the usage of the running test process, so no exact value can be expected,
  // just more than 1 MiB (1048576 bytes).
  EXPECT_GT(std::stod(page.samples.at("process_resident_memory_bytes")), 1 << 20);
  EXPECT_EQ(response.body.find("never shown"), std::string::npos);

  for (const char* target : {"/velvaronix", "/velvaronix/", "/velvaronix/metrics/", "/velvaronix/metricsx",
                             "/velvaronix/metrics?x", "/velvaronix/Metrics", "/metrics"}) {
    // A fresh response for each target, so a header set while declining is pinned to the target
    // that caused it.
    httpserver::HTTP_Response other;
    EXPECT_EQ(metrics_callback(&station, target, request, other), nullptr) << target;
    EXPECT_TRUE(other.headers.empty()) << target;
  }
}

}  // namespace
