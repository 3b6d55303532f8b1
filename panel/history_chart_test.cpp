#include "panel/history_chart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr std::int64_t NOW = 1'800'000'000;

// The element names of the text in document order, checking that every tag is closed in
// order and every attribute value quoted (what an XML parser needs of this image); empty
// when that fails.
std::vector<std::string> elements(const std::string& svg) {
  std::vector<std::string> names;
  std::vector<std::string> open;
  for (std::size_t at = svg.find('<'); at != std::string::npos; at = svg.find('<', at)) {
    const std::size_t end = svg.find('>', at);
    if (end == std::string::npos) return {};
    std::string tag = svg.substr(at + 1, end - at - 1);
    at = end;
    if (tag.starts_with('/')) {
      if (open.empty() || open.back() != tag.substr(1)) return {};
      open.pop_back();
      continue;
    }
    const bool empty = tag.ends_with('/');
    if (empty) tag.pop_back();
    const std::string name = tag.substr(0, tag.find(' '));
    // Attributes: name="value", each value without "<" or a bare "&".
    for (std::size_t eq = tag.find('='); eq != std::string::npos; eq = tag.find('=', eq + 1)) {
      if (eq + 1 >= tag.size() || tag[eq + 1] != '"') return {};
      const std::size_t close = tag.find('"', eq + 2);
      if (close == std::string::npos) return {};
      eq = close;
    }
    names.push_back(name);
    if (!empty) open.push_back(name);
  }
  return open.empty() ? names : std::vector<std::string>{};
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

HistoryWindow busy_window() {
  HistoryWindow window;
  window.end = NOW;
  window.seconds = 300;
  for (int i = 0; i < 300; ++i) {
    window.peak_left.push_back(i < 100 ? HistoryWindow::NO_PEAK : static_cast<std::int8_t>(-(i % 70)));
    window.peak_right.push_back(i < 100 ? HistoryWindow::NO_PEAK : -6);
  }
  window.dead_air = {{NOW - 100, NOW - 40}};
  window.stalled = {{NOW - 250, NOW - 199}};
  window.destinations = {{"10.0.0.5:8000", {{NOW - 200, NOW + 1}}},
                         {"ice<&>\"'\x01\xff:8000/live", {{NOW - 299, NOW - 250}, {NOW - 150, NOW - 100}}}};
  return window;
}

// The short-term loudness as a line on its own scale below the levels, -60 LUFS at its foot (y
// 194) and 0 at its head (y 134), over the target band of the settings; seconds without a
// measure break the line; no band while loudness is not watched.
TEST(HistoryChart, DrawsTheLoudnessOverItsTargetBand) {
  HistoryWindow window;
  window.end = NOW;
  window.seconds = 6;
  window.peak_left.assign(6, -20);
  window.peak_right.assign(6, -20);
  window.short_term = {-23, -18, HistoryWindow::NO_PEAK, -40, -70, 0};
  const std::string svg = history_chart_svg(window, NOW, {true, -23, 5, -1, 120, 10});
  ASSERT_FALSE(elements(svg).empty()) << svg;
  EXPECT_NE(svg.find("<rect class=\"target\" x=\"44\" y=\"152\" width=\"600\" height=\"10\""), std::string::npos)
      << svg;
  EXPECT_NE(svg.find("<path class=\"loudness\" fill=\"none\" stroke=\"#7a3fc0\" stroke-width=\"1.5\" "
                     "d=\"M638 157h1L639 152h1M641 174h1L642 194h1L643 134h1\"/>"),
            std::string::npos)
      << svg;
  EXPECT_NE(svg.find(">0 LU</text>"), std::string::npos) << svg;
  EXPECT_NE(svg.find("below them the short-term loudness from -60 to 0 LUFS, the target band from -28 to -18 LUFS "
                     "shaded."),
            std::string::npos)
      << svg;

  const std::string unwatched = history_chart_svg(window, NOW, {false, -23, 5, -1, 120, 10});
  EXPECT_EQ(unwatched.find("class=\"target\""), std::string::npos) << unwatched;
  EXPECT_NE(unwatched.find("<path class=\"loudness\""), std::string::npos);
  EXPECT_EQ(history_chart_svg(HistoryWindow{}, NOW).find("class=\"loudness\""), std::string::npos);
}

TEST(HistoryChart, DrawsLevelsSpansAndLanes) {
  const std::string svg = history_chart_svg(busy_window(), NOW);
  ASSERT_FALSE(elements(svg).empty()) << svg;
  EXPECT_TRUE(svg.starts_with("<svg id=\"chart\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 650 ")) << svg;
  EXPECT_NE(svg.find("width=\"100%\""), std::string::npos);
  EXPECT_NE(svg.find("role=\"img\" aria-label=\"Last ten minutes\""), std::string::npos);
  EXPECT_NE(svg.find("<title>Last ten minutes</title>"), std::string::npos);
  // The description in words: the spans' lengths and each destination's time on air.
  EXPECT_NE(svg.find("Dead air: 1 min 00 s. Capture stalled: 51 s. 10.0.0.5:8000 on air 3 min 21 s. "
                     "ice&lt;&amp;&gt;&quot;&apos; \xef\xbf\xbd:8000/live on air 1 min 39 s."),
            std::string::npos)
      << svg;
  // The place of the second lane escaped, its control character and stray byte replaced.
  EXPECT_NE(svg.find(">ice&lt;&amp;&gt;&quot;&apos; \xef\xbf\xbd:8000/live</text>"), std::string::npos) << svg;

  // The window's 300 seconds end now: they fill the right half, the oldest 100 without readings.
  // Each channel is one outline from x 44 + 400, left going up from the middle, right down.
  EXPECT_EQ(count(svg, "<path class=\"left\""), 1u);
  EXPECT_NE(svg.find("d=\"M444 66V36h1V37h1V38h1"), std::string::npos) << svg;  // -30, -31, ... dB
  EXPECT_NE(svg.find("<path class=\"right\" fill=\"#3f8fd9\" d=\"M444 66V120h1V120h1"), std::string::npos) << svg;
  EXPECT_TRUE(svg.find("h1V66Z\"/>") != std::string::npos);
  // Dead air and the stall as spans over the levels, each lane's on-air spans in it (the
  // span that reaches past now is cut at the chart's end).
  EXPECT_NE(svg.find("<g class=\"deadair\" fill=\"#f2b233\" fill-opacity=\"0.45\"><rect x=\"543\" y=\"6\" width=\"60\" "
                     "height=\"120\"/></g>"),
            std::string::npos)
      << svg;
  EXPECT_NE(svg.find("<g class=\"stalled\" fill=\"#d62f2f\" fill-opacity=\"0.6\"><rect x=\"393\" "), std::string::npos);
  EXPECT_EQ(count(svg, "<rect class=\"lane\""), 2u);
  EXPECT_NE(svg.find("<g class=\"onair\" fill=\"#2fb45a\" fill-opacity=\"1\"><rect x=\"443\" y=\"202\" width=\"201\" "
                     "height=\"22\"/></g>"),
            std::string::npos)
      << svg;
  EXPECT_EQ(count(svg, "<g class=\"onair\""), 2u);
  // The time axis, ten minutes to now; the labels between, and the -30 dB and -30 LUFS marks,
  // are minor (hidden on a phone).
  EXPECT_NE(svg.find(">-10 min</text>"), std::string::npos);
  EXPECT_EQ(count(svg, "class=\"minor\""), 7u);
  EXPECT_TRUE(svg.ends_with(">now</text></g></svg>")) << svg;
  EXPECT_EQ(svg.find("No readings yet"), std::string::npos);
}

// A chart read later than its history's end moves left; seconds older than ten minutes and
// spans before the chart are left out; an empty history says so.
TEST(HistoryChart, EndsNowAndSaysWhenEmpty) {
  const std::string later = history_chart_svg(busy_window(), NOW + 450);
  ASSERT_FALSE(elements(later).empty()) << later;
  EXPECT_NE(later.find("d=\"M44 66V"), std::string::npos) << later;  // the first 150 s are gone
  EXPECT_EQ(later.find("class=\"stalled\""), std::string::npos) << later;
  EXPECT_NE(later.find("<g class=\"onair\" fill=\"#2fb45a\" fill-opacity=\"1\"><rect x=\"44\" y=\"202\" width=\"150\" "),
            std::string::npos)
      << later;

  const std::string empty = history_chart_svg(HistoryWindow{}, NOW);
  ASSERT_FALSE(elements(empty).empty()) << empty;
  EXPECT_NE(empty.find(">No readings yet</text>"), std::string::npos);
  EXPECT_NE(empty.find("Nothing has been recorded yet."), std::string::npos);
  EXPECT_EQ(empty.find("<path"), std::string::npos);
  EXPECT_EQ(empty.find("class=\"lane\""), std::string::npos);
}

}  // namespace
