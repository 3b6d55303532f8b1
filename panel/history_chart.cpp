/*
 * Draws the last ten minutes of a station's history as one SVG string, built by appending text.
 * history_chart_svg makes a Chart for a single call, and its draw() writes the pieces into the
 * shared string out_ in paint order, so what comes later lies on top. Times become x through x_of,
 * which clips to the chart; peaks and loudness become y at one unit per dB or LU. Text from
 * outside stays raw until xml_text cleans and escapes it, which has to happen once on its way into
 * out_.
 */
#include "panel/history_chart.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string_view>

#include "text/escape_html.h"
#include "text/numbers.h"

namespace {

// The grid and the time labels count ten minutes of 60 units by themselves, so they fit the plot
// only as long as this is 600.
constexpr int SECONDS = static_cast<int>(StationHistory::SECONDS);
// The geometry, in the image's units: a gutter for the level scale, then one unit per second.
constexpr int GUTTER = 44;
constexpr int WIDTH = GUTTER + SECONDS + 6;
constexpr int RANGE_DB = 60;           // each channel's half spans this many dB
constexpr int PLOT_TOP = 6;
// From the top at 6 this puts the middle at 66, the plot's foot at 126, the loudness from 134 to
// 194 and the first lane at 202.
constexpr int MIDDLE = PLOT_TOP + RANGE_DB;
constexpr int PLOT_BOTTOM = MIDDLE + RANGE_DB;
constexpr int LOUDNESS_GAP = 8;        // between the levels and the loudness
constexpr int LOUDNESS_TOP = PLOT_BOTTOM + LOUDNESS_GAP;
constexpr int LOUDNESS_RANGE = 60;     // LU from the scale's foot (-60 LUFS) to its head (0)
constexpr int LOUDNESS_BOTTOM = LOUDNESS_TOP + LOUDNESS_RANGE;
constexpr int LANE_GAP = 8;            // between the loudness and the first lane
constexpr int LANE_HEIGHT = 26;        // one destination's lane, its gap included
constexpr int LANE_BAR = 22;
constexpr int AXIS_HEIGHT = 24;        // the time labels under the lanes

// The text with every control character a space and every byte that is not part of a
// well-formed UTF-8 sequence U+FFFD, then escaped: what XML takes as character data.
std::string xml_text(std::string_view text) {
  std::string clean;
  for (std::size_t at = 0; at < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    // The lead byte alone gives the length. 0x80 to 0xC1 and 0xF5 upwards get 0: the first are
    // continuation bytes or leads of overlong two-byte forms, the others would lie beyond
    // U+10FFFF.
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                                          : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    bool whole = length > 0 && at + length <= text.size();
    for (std::size_t i = 1; whole && i < length; ++i)
      whole = (static_cast<unsigned char>(text[at + i]) & 0xC0) == 0x80;
    if (whole && length >= 3) {
      const unsigned char second = static_cast<unsigned char>(text[at + 1]);
      // No overlong forms, no surrogates, nothing beyond U+10FFFF.
      whole = !(lead == 0xE0 && second < 0xA0) && !(lead == 0xED && second > 0x9F) &&
              !(lead == 0xF0 && second < 0x90) && !(lead == 0xF4 && second > 0x8F);
    }
    if (!whole) {
      // Just one byte is given up and the next is looked at afresh: E2 82 41 becomes two U+FFFD
      // and then "A", so a good character after a broken sequence survives.
      clean += "\xEF\xBF\xBD";
      ++at;
    } else if (lead < 0x20 || lead == 0x7F) {
      clean += ' ';
      ++at;
    } else {
      clean.append(text.substr(at, length));
      at += length;
    }
  }
  return escape_html(clean);
}

// A length of time in words for the description: "2 min 05 s", "40 s".
std::string span_words(std::int64_t seconds) {
  if (seconds < 60) return format_text("%lld s", static_cast<long long>(seconds));
  return format_text("%lld min %02lld s", static_cast<long long>(seconds / 60), static_cast<long long>(seconds % 60));
}

// Spans are half-open, end being the first second after, so the plain difference is the length:
// from now - 250 to now - 199 is 51 s.
std::int64_t total(const std::vector<HistorySpan>& spans) {
  std::int64_t sum = 0;
  for (const HistorySpan& span : spans) sum += span.end - span.begin;
  return sum;
}

// The level of a peak as the part of a half that it fills, 0 (-60 dBFS or less) to RANGE_DB.
int level(std::int8_t peak) { return RANGE_DB - std::min(RANGE_DB, -static_cast<int>(peak)); }

// Holds references to the history and the settings, so both have to outlive it. It is good for one
// draw(), which moves the finished text out of the object instead of copying it.
class Chart {
 public:
  // The + 1 gives now a column of its own: with 600 seconds the chart runs from now - 599 in the
  // first column to now in the last.
  Chart(const HistoryWindow& history, std::int64_t now, const LoudnessSettings& loudness)
      : history_(history), loudness_(loudness), first_(now - SECONDS + 1) {}

  std::string draw() {
    const int lanes_top = LOUDNESS_BOTTOM + LANE_GAP;
    const int axis_top = lanes_top + static_cast<int>(history_.destinations.size()) * LANE_HEIGHT;
    const int height = axis_top + AXIS_HEIGHT;
    const std::string words = description();
    out_ = format_text(
        "<svg id=\"chart\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 %d %d\" width=\"100%%\" "
        "role=\"img\" aria-label=\"Last ten minutes\" aria-describedby=\"chartdesc\" "
        "font-family=\"sans-serif\" font-size=\"11\">",
        WIDTH, height);
    // description() leaves the destinations' places raw and the whole text is escaped here; doing
    // it there as well would escape them twice. The id has to match aria-describedby above.
    out_ += "<title>Last ten minutes</title><desc id=\"chartdesc\">" + xml_text(words) + "</desc>";

    // The levels' ground, the scale and the grid of the minutes.
    out_ += format_text("<rect class=\"ground\" x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"#f5f7fa\"/>",
                        GUTTER, PLOT_TOP, SECONDS, PLOT_BOTTOM - PLOT_TOP);
    out_ += "<g class=\"grid\" stroke=\"#dbe1e9\" stroke-width=\"1\">";
    for (int minute = 0; minute <= 10; minute += 2)
      out_ += format_text("<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\"/>", x_of_minute(minute), PLOT_TOP,
                          x_of_minute(minute), axis_top);
    // -30 dBFS in each half.
    out_ += format_text("<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\"/>", GUTTER, PLOT_TOP + 30, GUTTER + SECONDS,
                        PLOT_TOP + 30);
    out_ += format_text("<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\"/>", GUTTER, PLOT_BOTTOM - 30,
                        GUTTER + SECONDS, PLOT_BOTTOM - 30);
    out_ += "</g>";
    out_ += "<g class=\"scale\" fill=\"#5b6576\" text-anchor=\"end\">";
    out_ += format_text("<text x=\"%d\" y=\"%d\" dominant-baseline=\"hanging\">L 0</text>", GUTTER - 4, PLOT_TOP);
    out_ += format_text("<text class=\"minor\" x=\"%d\" y=\"%d\" dominant-baseline=\"middle\">-30</text>", GUTTER - 4,
                        PLOT_TOP + 30);
    out_ += format_text("<text x=\"%d\" y=\"%d\" dominant-baseline=\"middle\">-60</text>", GUTTER - 4, MIDDLE);
    out_ += format_text("<text class=\"minor\" x=\"%d\" y=\"%d\" dominant-baseline=\"middle\">-30</text>", GUTTER - 4,
                        PLOT_BOTTOM - 30);
    out_ += format_text("<text x=\"%d\" y=\"%d\">R 0</text>", GUTTER - 4, PLOT_BOTTOM);
    out_ += "</g>";

    // Dead air goes in before the levels, so their outlines stay visible on top of it; a stall is
    // drawn after them and lies over them.
    spans(history_.dead_air, "deadair", "#f2b233", PLOT_TOP, PLOT_BOTTOM - PLOT_TOP, "0.45");
    levels(history_.peak_left, true);
    levels(history_.peak_right, false);
    out_ += format_text("<line class=\"middle\" x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"#5b6576\" "
                        "stroke-width=\"0.5\"/>",
                        GUTTER, MIDDLE, GUTTER + SECONDS, MIDDLE);
    spans(history_.stalled, "stalled", "#d62f2f", PLOT_TOP, PLOT_BOTTOM - PLOT_TOP, "0.6");
    loudness();
    if (history_.seconds == 0)
      out_ += format_text("<text class=\"none\" x=\"%d\" y=\"%d\" text-anchor=\"middle\" "
                          "dominant-baseline=\"middle\" fill=\"#5b6576\">No readings yet</text>",
                          GUTTER + SECONDS / 2, MIDDLE);

    // One lane per destination: its ground, where it was on air, its place.
    int top = lanes_top;
    for (const HistoryWindow::Lane& lane : history_.destinations) {
      out_ += format_text("<rect class=\"lane\" x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"#e4e8ee\"/>",
                          GUTTER, top, SECONDS, LANE_BAR);
      spans(lane.on_air, "onair", "#2fb45a", top, LANE_BAR, "1");
      out_ += format_text("<text class=\"where\" x=\"%d\" y=\"%d\" dominant-baseline=\"middle\" fill=\"#1c2430\">",
                          GUTTER + 4, top + LANE_BAR / 2);
      out_ += xml_text(lane.where) + "</text>";
      top += LANE_HEIGHT;
    }

    // The time axis.
    out_ += format_text("<g class=\"axis\" fill=\"#5b6576\">");
    for (int minute = 0; minute <= 10; minute += 2) {
      const char* anchor = minute == 0 ? "start" : minute == 10 ? "end" : "middle";
      const std::string text = minute == 10 ? std::string("now") : format_text("-%d min", 10 - minute);
      out_ += format_text("<text%s x=\"%d\" y=\"%d\" text-anchor=\"%s\" dominant-baseline=\"hanging\">%s</text>",
                          minute == 0 || minute == 10 ? "" : " class=\"minor\"", x_of_minute(minute), axis_top + 4,
                          anchor, text.c_str());
    }
    out_ += "</g></svg>";
    return std::move(out_);
  }

 private:
  static int x_of_minute(int minute) { return GUTTER + minute * 60; }

  // The x of a second's left edge, clipped to the chart.
  int x_of(std::int64_t time) const {
    // Clamped while still 64 bits wide, so a time far from the chart cannot overflow the int.
    // SECONDS itself is allowed because a span's end is exclusive: an end of now + 1 gives 44 +
    // 600 = 644, the right edge.
    return GUTTER + static_cast<int>(std::clamp<std::int64_t>(time - first_, 0, SECONDS));
  }

  void spans(const std::vector<HistorySpan>& list, const char* name, const char* colour, int top, int height,
             const char* opacity) {
    std::string rects;
    for (const HistorySpan& span : list) {
      const int from = x_of(span.begin);
      const int to = x_of(span.end);
      // Dead air from now - 100 to now - 40 runs from x 543 to 603, 60 wide. A span wholly outside
      // the chart has both ends clipped to the same edge, so it is dropped; with none left, the
      // group is left out too.
      if (to > from) rects += format_text("<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\"/>", from, top, to - from, height);
    }
    if (!rects.empty())
      out_ += format_text("<g class=\"%s\" fill=\"%s\" fill-opacity=\"%s\">", name, colour, opacity) + rects + "</g>";
  }

  // The y of a loudness on its scale, clipped to it.
  static int y_of_lufs(double lufs) {
    // y grows downwards, so the clamped loudness is taken off the foot: -23 gives 194 - 37 = 157,
    // and -70 is held at 194.
    return LOUDNESS_BOTTOM - static_cast<int>(std::lround(std::clamp(lufs + LOUDNESS_RANGE, 0.0, double{LOUDNESS_RANGE})));
  }

  // The loudness's ground, scale and target band, and the short-term loudness as a line per run
  // of seconds with readings.
  void loudness() {
    out_ += format_text("<rect class=\"loudground\" x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"#f5f7fa\"/>",
                        GUTTER, LOUDNESS_TOP, SECONDS, LOUDNESS_RANGE);
    if (loudness_.enabled) {
      // The louder limit has the smaller y. A target of -23 with 5 either way gives 152 for high
      // and 162 for low, hence the height of low - high = 10.
      const int high = y_of_lufs(loudness_.target_lufs + loudness_.tolerance_lu);
      const int low = y_of_lufs(loudness_.target_lufs - loudness_.tolerance_lu);
      out_ += format_text("<rect class=\"target\" x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"#7a3fc0\" "
                          "fill-opacity=\"0.15\"/>",
                          GUTTER, high, SECONDS, low - high);
    }
    out_ += "<g class=\"scale\" fill=\"#5b6576\" text-anchor=\"end\">";
    out_ += format_text("<text x=\"%d\" y=\"%d\" dominant-baseline=\"hanging\">0 LU</text>", GUTTER - 4, LOUDNESS_TOP);
    out_ += format_text("<text class=\"minor\" x=\"%d\" y=\"%d\" dominant-baseline=\"middle\">-30</text>", GUTTER - 4,
                        y_of_lufs(-30));
    out_ += format_text("<text x=\"%d\" y=\"%d\">-60</text>", GUTTER - 4, LOUDNESS_BOTTOM);
    out_ += "</g>";
    std::string path;
    // Readings are stored oldest first and end is the newest second, so with 6 seconds entry 0
    // belongs to end - 5.
    const std::int64_t oldest = history_.end - static_cast<std::int64_t>(history_.seconds) + 1;
    bool open = false;
    for (std::size_t i = 0; i < history_.short_term.size(); ++i) {
      const std::int64_t time = oldest + static_cast<std::int64_t>(i);
      // Readings outside the ten minutes have to be dropped before x_of, which would pile them up
      // on an edge.
      const bool reading = history_.short_term[i] != HistoryWindow::NO_PEAK && time >= first_ && time < first_ + SECONDS;
      if (!reading) {
        // A gap ends the line, so the next reading starts with M. With now as the last of six
        // seconds, -23, -18, none, -40 gives M638 157h1L639 152h1M641 174h1.
        open = false;
        continue;
      }
      const int y = y_of_lufs(history_.short_term[i]);
      // Each second a unit wide, as the levels are.
      path += format_text("%c%d %dh1", open ? 'L' : 'M', x_of(time), y);
      open = true;
    }
    if (!path.empty())
      out_ += "<path class=\"loudness\" fill=\"none\" stroke=\"#7a3fc0\" stroke-width=\"1.5\" d=\"" + path + "\"/>";
  }

  // One channel's peaks as a filled outline per run of seconds with readings, growing from the
  // middle line upwards (left) or downwards (right).
  void levels(const std::vector<std::int8_t>& peaks, bool left) {
    std::string path;
    const std::int64_t oldest = history_.end - static_cast<std::int64_t>(history_.seconds) + 1;
    bool open = false;
    // Runs one step past the last peak, which counts as no reading, so that a run still open at
    // the end gets closed. The size test comes first and keeps peaks[i] from being read there.
    for (std::size_t i = 0; i <= peaks.size(); ++i) {
      const std::int64_t time = oldest + static_cast<std::int64_t>(i);
      const bool reading = i < peaks.size() && peaks[i] != HistoryWindow::NO_PEAK && time >= first_ &&
                           time < first_ + SECONDS;
      if (reading && !open) {
        path += format_text("M%d %dV", x_of(time), MIDDLE);
        open = true;
      } else if (reading) {
        path += 'V';
      }
      if (reading) {
        const int filled = level(peaks[i]);
        // The number completes the V written above, and h1 draws the second's width. From the
        // middle at 66, a left peak of -30 goes up to 36 and a right one of -6 down to 120.
        path += std::to_string(left ? MIDDLE - filled : MIDDLE + filled) + "h1";
      } else if (open) {
        // Back to the middle line, along which Z closes the outline, so the fill covers just the
        // area between the levels and the middle.
        path += format_text("V%dZ", MIDDLE);
        open = false;
      }
    }
    if (!path.empty())
      out_ += format_text("<path class=\"%s\" fill=\"%s\" d=\"", left ? "left" : "right", left ? "#0a66c2" : "#3f8fd9") +
              path + "\"/>";
  }

  std::string description() const {
    std::string text =
        "Input peak level per second over the last ten minutes, the left channel above the middle "
        "line and the right one below it, from -60 dBFS at the middle to 0 dBFS at the edges; below them the "
        "short-term loudness from -60 to 0 LUFS" +
        (loudness_.enabled ? format_text(", the target band from %g to %g LUFS shaded.",
                                         loudness_.target_lufs - loudness_.tolerance_lu,
                                         loudness_.target_lufs + loudness_.tolerance_lu)
                           : std::string("."));
    // Returns before the sums, since "Dead air: none" would read as a finding when nothing was
    // measured.
    if (history_.seconds == 0) return text + " Nothing has been recorded yet.";
    text += " Dead air: " + (history_.dead_air.empty() ? std::string("none") : span_words(total(history_.dead_air))) + ".";
    text += " Capture stalled: " +
            (history_.stalled.empty() ? std::string("never") : span_words(total(history_.stalled))) + ".";
    for (const HistoryWindow::Lane& lane : history_.destinations)
      text += " " + lane.where + " on air " + span_words(total(lane.on_air)) + ".";
    return text;
  }

  const HistoryWindow& history_;
  const LoudnessSettings& loudness_;
  const std::int64_t first_;  // the chart's oldest second
  std::string out_;
};

}  // namespace

// The Chart lives no longer than this call, so its references stay valid, even the one to the
// default LoudnessSettings, which lasts until the caller's full expression ends.
std::string history_chart_svg(const HistoryWindow& history, std::int64_t now, const LoudnessSettings& loudness) {
  return Chart(history, now, loudness).draw();
}
