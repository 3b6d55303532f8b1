/*
 * Turns one snapshot of the station's status and the process's resource use into a page in the
 * Prometheus text format. metrics_callback answers requests for METRICS_PATH: it reads the status,
 * sets the headers and takes the body from metrics_text, which appends one metric family after
 * another to a single string. write_one and write_destinations both end in write_family, the one
 * place that knows the layout of a family and has label values escaped. Values arrive there as
 * finished text from integer, flag or decimal. A figure that is not available is left out, not
 * reported as zero.
 */
#include "panel/metrics_page.h"

#include <charconv>
#include <cmath>
#include <utility>
#include <vector>

#include "app/station.h"
#include "panel/access_guard.h"
#include "text/encoding.h"
#include "webserver/response.h"

namespace panel {

namespace {

using Labels = std::vector<std::pair<const char*, std::string>>;

// The value is already text, so whole numbers, flags and floats share one type. Label names are
// plain pointers that are not owned, which is why string literals are passed for them; label
// values are owned copies.
struct Sample {
  Labels labels;
  std::string value;
};

// Two overloads, so that both signed and unsigned 64-bit figures keep their full range. An int
// converts to either equally well and would not compile as ambiguous, hence the casts at calls
// such as the one for reconnects.
std::string integer(std::int64_t value) { return std::to_string(value); }
std::string integer(std::uint64_t value) { return std::to_string(value); }
std::string flag(bool value) { return value ? "1" : "0"; }

// A float as Go's strconv reads it: the shortest text that reads back the same, or the
// format's words for the values that are not finite.
std::string decimal(double value) {
  // Caught before std::to_chars, which would write "nan" and "inf" in lower case instead of the
  // format's spelling.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // The shortest form of a double takes at most 24 characters, so 32 are enough. std::to_chars
  // picks the shorter of plain and exponent notation: 104500000 stays as it is, 100000000 becomes
  // 1e+08. It writes no terminating zero, so the string is built from the two pointers.
  char buffer[32];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (error != std::errc()) return "NaN";
  return std::string(buffer, end);
}

// One metric family: its HELP and TYPE lines, then its samples. A family without samples is
// left out whole, so that a figure the station does not have is absent rather than zero.
void write_family(std::string& out, const char* name, const char* type, const char* help,
                  const std::vector<Sample>& samples) {
  if (samples.empty()) return;
  // The name and the help text go in unescaped, so a new help text must not contain a backslash or
  // a line break, which the format would want escaped.
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  for (const Sample& sample : samples) {
    out.append(name);
    // Without labels the braces are left out as well: the plain form is velvaronix_up 1, the
    // labelled one velvaronix_input_peak_dbfs{channel="left"} -6.
    if (!sample.labels.empty()) {
      out += '{';
      bool first = true;
      for (const auto& [label, value] : sample.labels) {
        if (!first) out += ',';
        first = false;
        // Label values can hold text from the configuration or a device, so they are escaped here
        // for all families; label names are written as they are.
        out.append(label).append("=\"").append(metrics_label_value(value)).append("\"");
      }
      out += '}';
    }
    // The line feed follows the last sample too, as the format requires of the last line.
    out.append(" ").append(sample.value).append("\n");
  }
}

// The sample is written whatever its value, so a caller that wants a figure left out has to skip
// the call.
void write_one(std::string& out, const char* name, const char* type, const char* help, std::string value) {
  write_family(out, name, type, help, {Sample{{}, std::move(value)}});
}

// The same figure of every destination, one sample each.
template <typename Value>
void write_destinations(std::string& out, const StationStatus& status, const char* name, const char* type,
                        const char* help, Value value) {
  // value turns a destination into the sample's text, and an empty text means that this
  // destination has no such figure. It is then skipped while the others keep their samples; if all
  // are skipped, write_family drops the family.
  std::vector<Sample> samples;
  for (const DestinationFigures& destination : status.destinations) {
    std::string text = value(destination);
    if (text.empty()) continue;
    samples.push_back({{{"destination", destination.where}, {"kind", destination_kind_text(destination.kind)}},
                       std::move(text)});
  }
  write_family(out, name, type, help, samples);
}

// A negative figure counts as not known and is left out, while 0 is a real reading and is written.
// The names lack the station's prefix because they are the ones Prometheus client libraries use
// for process figures.
void write_process(std::string& out, const platform::ProcessUsage& usage) {
  if (usage.start_time_seconds >= 0)
    write_one(out, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
              decimal(usage.start_time_seconds));
  if (usage.cpu_seconds >= 0)
    write_one(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
              decimal(usage.cpu_seconds));
  if (usage.resident_bytes >= 0)
    write_one(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
              integer(usage.resident_bytes));
  if (usage.virtual_bytes >= 0)
    write_one(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
              integer(usage.virtual_bytes));
  if (usage.open_fds >= 0)
    write_one(out, "process_open_fds", "gauge", "Number of open file descriptors.", integer(usage.open_fds));
  if (usage.max_fds >= 0)
    write_one(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.", integer(usage.max_fds));
}

}  // namespace

// The text is made well-formed UTF-8 first, then the three characters the format reserves inside
// quotes are escaped. One pass over the input keeps the added backslashes from being escaped
// again: a\b becomes a\\b. Going byte by byte is enough, since bytes of multi-byte UTF-8
// characters are 0x80 or more and cannot match. The surrounding quotes are left to write_family.
std::string metrics_label_value(std::string_view value) {
  const std::string valid = quillon::encoding::well_formed_utf8(value);
  std::string escaped;
  escaped.reserve(valid.size());
  for (char c : valid) {
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '"') {
      escaped += "\\\"";
    } else if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// Works from its arguments alone. The format wants all samples of a family together under one HELP
// and TYPE, so each name must be written by a single call; figures that differ just by channel or
// destination go into one family as labels.
std::string metrics_text(const StationStatus& status, const platform::ProcessUsage& usage) {
  std::string out;
  // The version is text and cannot be a sample's value, so it travels as a label on a constant 1.
  write_family(out, "velvaronix_build_info", "gauge", "The station's version; always 1.",
               {Sample{{{"version", status.version}}, "1"}});
  write_one(out, "velvaronix_up", "gauge", "1 while the station answers.", "1");

  using Figures = const DestinationFigures&;
  write_destinations(out, status, "velvaronix_destination_up", "gauge",
                     "1 while the destination is on air: connected, and audio from the capture reached it in the last seconds.",
                     [](Figures d) { return flag(d.on_air); });
  write_destinations(out, status, "velvaronix_destination_connected", "gauge",
                     "1 while the destination is connected (logged in, or the archive's file open).",
                     [](Figures d) { return flag(d.state == Destination::State::Connected); });
  // 0 becomes the text "0", which is not empty, so a destination that is not connected keeps its
  // sample.
  write_destinations(out, status, "velvaronix_destination_connected_seconds", "gauge",
                     "Seconds since the current connection's login; 0 while not connected.",
                     [](Figures d) { return integer(d.connected_for); });
  write_destinations(out, status, "velvaronix_destination_sent_bytes_total", "counter",
                     "Audio bytes sent to the destination.", [](Figures d) { return integer(d.bytes_sent); });
  write_destinations(out, status, "velvaronix_destination_reconnects_total", "counter",
                     "Logins to the destination after the first.",
                     [](Figures d) { return integer(static_cast<std::uint64_t>(d.reconnects)); });
  write_destinations(out, status, "velvaronix_destination_dropped_frames_total", "counter",
                     "Encoded frames not sent to the destination (not connected, or its queue full).",
                     [](Figures d) { return integer(d.frames_dropped); });
  // A negative count means that none is known. The empty text makes write_destinations skip that
  // destination, whereas a mount with 0 listeners is still reported.
  write_destinations(out, status, "velvaronix_destination_listeners", "gauge",
                     "Listeners on the destination's mount as the server last published them.",
                     [](Figures d) { return d.listeners >= 0 ? integer(d.listeners) : std::string(); });
  write_destinations(out, status, "velvaronix_destination_encrypted", "gauge",
                     "1 when the connection to the destination's server is TLS.",
                     [](Figures d) { return flag(d.encrypted); });

  write_one(out, "velvaronix_capture_buffers_total", "counter", "Capture buffers handled.",
            integer(status.buffers_handled));
  write_one(out, "velvaronix_capture_buffers_unsent_total", "counter",
            "Capture buffers handled while the stream's server was not connected.", integer(status.buffers_unsent));
  write_one(out, "velvaronix_capture_buffers_lost_total", "counter",
            "Capture buffers the device failed to deliver.", integer(status.capture_buffers_lost));
  // The three gauges compare the same state text, so at most one of them is 1; in any other state
  // all three are 0.
  write_one(out, "velvaronix_capture_flowing", "gauge", "1 while capturing and buffers arrive.",
            flag(status.capture_state == "flowing"));
  write_one(out, "velvaronix_capture_stalled", "gauge", "1 while capturing but no buffer arrives.",
            flag(status.capture_state == "stalled"));
  write_one(out, "velvaronix_capture_failed", "gauge", "1 while the capture device cannot be opened.",
            flag(status.capture_state == "failed"));
  write_one(out, "velvaronix_capture_stalls_total", "counter", "Times the capture stalled.",
            integer(static_cast<std::uint64_t>(status.capture_stalls)));
  write_one(out, "velvaronix_capture_failures_total", "counter", "Failed opens of the capture device.",
            integer(static_cast<std::uint64_t>(status.capture_failures)));

  // A level is only a reading while audio flows.
  if (status.capture_state == "flowing")
    write_family(out, "velvaronix_input_peak_dbfs", "gauge",
                 "Peak input level of the last second per channel, in dB below full scale.",
                 {Sample{{{"channel", "left"}}, decimal(status.peak_left_dbfs)},
                  Sample{{{"channel", "right"}}, decimal(status.peak_right_dbfs)}});

  // Unlike the peaks, the gain is a setting and not a reading, so it is written whether or not
  // audio flows.
  write_one(out, "velvaronix_input_gain_db", "gauge",
            "Fixed gain applied to the input before the encoders and the meters, in dB.", decimal(status.input_gain));
  // Loudness figures only while measured: none while the capture does not flow.
  if (status.loudness) {
    const LoudnessReading& loudness = *status.loudness;
    write_one(out, "velvaronix_loudness_momentary_lufs", "gauge", "Momentary loudness (400 ms), in LUFS.",
              decimal(loudness.momentary_lufs));
    write_one(out, "velvaronix_loudness_short_term_lufs", "gauge", "Short-term loudness (3 s), in LUFS.",
              decimal(loudness.short_term_lufs));
    write_one(out, "velvaronix_loudness_integrated_lufs", "gauge",
              "Integrated loudness since the start or the last reset, gated, in LUFS.",
              decimal(loudness.integrated_lufs));
    write_one(out, "velvaronix_loudness_range_lu", "gauge", "Loudness range since the start or the last reset, in LU.",
              decimal(loudness.range_lu));
    write_family(out, "velvaronix_loudness_true_peak_dbtp", "gauge",
                 "Highest true peak of the last second per channel, in dBTP.",
                 {Sample{{{"channel", "left"}}, decimal(loudness.true_peak_left_dbtp)},
                  Sample{{{"channel", "right"}}, decimal(loudness.true_peak_right_dbtp)}});
  }
  write_one(out, "velvaronix_loudness_dropped_buffers_total", "counter",
            "Capture buffers the loudness meter could not keep up with, left unmeasured.",
            integer(status.loudness_buffers_dropped));

  const MonitorFigures& monitor = status.monitor;
  // States, event counts and limits of the loudness watch appear together or not at all. The
  // measured loudness above does not depend on this switch, so it can be present without them.
  if (monitor.loudness.enabled) {
    write_one(out, "velvaronix_loudness_too_quiet", "gauge",
              "1 while the short-term loudness has stayed below the target band.", flag(monitor.too_quiet));
    write_one(out, "velvaronix_loudness_too_quiet_events_total", "counter", "Times the programme became too quiet.",
              integer(static_cast<std::uint64_t>(monitor.too_quiet_count)));
    write_one(out, "velvaronix_loudness_too_loud", "gauge",
              "1 while the short-term loudness has stayed above the target band.", flag(monitor.too_loud));
    write_one(out, "velvaronix_loudness_too_loud_events_total", "counter", "Times the programme became too loud.",
              integer(static_cast<std::uint64_t>(monitor.too_loud_count)));
    write_one(out, "velvaronix_loudness_clipping", "gauge",
              "1 while the true peak passes the ceiling in more seconds of a minute than allowed.",
              flag(monitor.clipping));
    write_one(out, "velvaronix_loudness_clipping_events_total", "counter", "Times clipping began.",
              integer(static_cast<std::uint64_t>(monitor.clipping_count)));
    write_one(out, "velvaronix_loudness_target_lufs", "gauge", "Target loudness, in LUFS.",
              decimal(monitor.loudness.target_lufs));
    write_one(out, "velvaronix_loudness_tolerance_lu", "gauge", "Tolerance around the target loudness, in LU.",
              decimal(monitor.loudness.tolerance_lu));
    write_one(out, "velvaronix_loudness_true_peak_ceiling_dbtp", "gauge", "True-peak ceiling, in dBTP.",
              decimal(monitor.loudness.ceiling_dbtp));
  }
  // The dead air state and its count are written even when the silence watch is off; just the
  // threshold and the delay below depend on that setting.
  write_one(out, "velvaronix_dead_air", "gauge", "1 while the input has stayed below the silence threshold.",
            flag(monitor.dead_air));
  write_one(out, "velvaronix_dead_air_events_total", "counter", "Times dead air began.",
            integer(static_cast<std::uint64_t>(monitor.dead_air_count)));
  if (monitor.silence.enabled) {
    write_one(out, "velvaronix_dead_air_threshold_dbfs", "gauge",
              "Input peak level below which the input counts as silent.", decimal(monitor.silence.threshold_dbfs));
    write_one(out, "velvaronix_dead_air_delay_seconds", "gauge", "Seconds of silence after which it is dead air.",
              integer(static_cast<std::int64_t>(monitor.silence.seconds)));
  }

  // What the tuner took, not what the panel asked for: a write that failed leaves it.
  if (status.tuned.band == Band::FM || status.tuned.band == Band::AM) {
    const bool fm = status.tuned.band == Band::FM;
    // An FM frequency of 104.5 gives 104500000 and an AM one of 810 gives 810000. The product can
    // miss the whole hertz by a tiny binary fraction, which decimal would print in full, so it is
    // rounded first.
    const double hertz = std::round(status.tuned.frequency * (fm ? 1e6 : 1e3));  // MHz or kHz
    write_family(out, "velvaronix_tuned_frequency_hertz", "gauge", "Frequency the tuner was last sent successfully.",
                 {Sample{{{"band", fm ? "FM" : "AM"}}, decimal(hertz)}});
  }
  // With the state "none" the family is absent, which tells a station without a tuner from one
  // whose port does not open and reads 0.
  if (status.tuner_state != "none")
    write_family(out, "velvaronix_tuner_open", "gauge",
                 "1 while the tuner's control port is open; 0 while it does not open (tried again every 5 s).",
                 {Sample{{{"port", status.tuner_port}}, flag(status.tuner_state == "open")}});

  // These counters are written at 0 too, so that a first alert shows up as a rise from 0 to 1 and
  // not as a new series.
  write_one(out, "velvaronix_alerts_sent_total", "counter", "Alerts the receiver took.",
            integer(monitor.alerts_sent));
  write_one(out, "velvaronix_alerts_failed_total", "counter", "Alerts given up after their retries.",
            integer(monitor.alerts_failed));
  write_one(out, "velvaronix_alerts_dropped_total", "counter", "Alerts pushed out of a full queue.",
            integer(monitor.alerts_dropped));

  write_process(out, usage);
  return out;
}

// context has to point to a Station, as the cast below does not check it. The target is compared
// whole, and for any other one the result is nullptr with the response left untouched.
const httpserver::HTTP_Status* metrics_callback(void* context, const char* target, const httpserver::HTTP_Request&,
                                                httpserver::HTTP_Response& response) {
  if (std::string_view(target) != METRICS_PATH) return nullptr;
  // The status is read once per request, so the figures of one page come from the same snapshot;
  // the process's usage is read separately below.
  const StationStatus status = read_status(*static_cast<Station*>(context));
  add_frame_guards(response);
  // The version names the text format, not the station's release. The charset holds because
  // metrics_label_value makes label values well-formed UTF-8.
  httpserver::add_content_type(response, "text/plain; version=0.0.4; charset=utf-8");
  response.body = metrics_text(status, platform::process_usage());
  return httpserver::find_status(200);
}

}  // namespace panel
