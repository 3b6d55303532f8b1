#include "app/history.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

SecondSample second(std::int64_t time, double left, double right, std::vector<std::pair<std::string, bool>> on_air = {}) {
  SecondSample sample;
  sample.unix_time = time;
  sample.peak_left_dbfs = left;
  sample.peak_right_dbfs = right;
  sample.on_air = std::move(on_air);
  return sample;
}

constexpr std::int64_t T0 = 1'800'000'000;

// The ring keeps the newest SECONDS in order across many wraps, peaks as whole dB in range.
TEST(StationHistory, KeepsTheLastTenMinutesAcrossWraps) {
  StationHistory history;
  EXPECT_TRUE(history.seconds().empty());
  EXPECT_EQ(history.window().seconds, 0u);
  const std::int64_t total = 3 * StationHistory::SECONDS + 17;
  for (std::int64_t i = 0; i < total; ++i) {
    SecondSample sample = second(T0 + i, -static_cast<double>(i % 50) - 0.4, -200);
    sample.dead_air = i % 100 < 10;
    // The loudness in whole LUFS down to -70, none every seventh second.
    if (i % 7 != 0) sample.short_term_lufs = -static_cast<double>(i % 80) + 0.3;
    history.record(sample);
  }
  const std::vector<SecondSample> kept = history.seconds();
  ASSERT_EQ(kept.size(), StationHistory::SECONDS);
  for (std::size_t k = 0; k < kept.size(); ++k) {
    const std::int64_t i = total - static_cast<std::int64_t>(StationHistory::SECONDS) + static_cast<std::int64_t>(k);
    EXPECT_EQ(kept[k].unix_time, T0 + i);
    EXPECT_EQ(kept[k].peak_left_dbfs, -static_cast<double>(i % 50));  // rounded to whole dB
    EXPECT_EQ(kept[k].peak_right_dbfs, -127.0);                         // clamped
    EXPECT_EQ(kept[k].dead_air, i % 100 < 10);
    if (i % 7 == 0)
      EXPECT_FALSE(kept[k].short_term_lufs);
    else
      EXPECT_EQ(kept[k].short_term_lufs, std::max(-70.0, -static_cast<double>(i % 80)));
  }
  const HistoryWindow window = history.window();
  EXPECT_EQ(window.end, T0 + total - 1);
  EXPECT_EQ(window.seconds, StationHistory::SECONDS);
  ASSERT_EQ(window.peak_left.size(), StationHistory::SECONDS);
  EXPECT_EQ(window.peak_left.back(), -static_cast<int>((total - 1) % 50));
  // Dead air in spans: 10 s at each hundred, the first cut by the window's start.
  const std::int64_t first = T0 + total - 600;
  std::vector<HistorySpan> expected;
  for (std::int64_t hundred = 1200; hundred < total; hundred += 100) {
    const std::int64_t begin = std::max(T0 + hundred, first);
    if (T0 + hundred + 10 > first) expected.push_back({begin, T0 + hundred + 10});
  }
  EXPECT_EQ(window.dead_air, expected);
  EXPECT_TRUE(window.stalled.empty());
}

// Missing seconds are kept without readings; a repeated second replaces the newest; a clock
// set back, or far ahead, starts afresh.
TEST(StationHistory, FollowsTheClock) {
  StationHistory history;
  history.record(second(T0, -10, -11));
  history.record(second(T0 + 3, -12, -13));
  std::vector<SecondSample> kept = history.seconds();
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_FALSE(kept[1].peak_left_dbfs.has_value());
  EXPECT_FALSE(kept[2].peak_right_dbfs.has_value());
  EXPECT_EQ(kept[3].peak_right_dbfs, -13.0);
  HistoryWindow window = history.window();
  EXPECT_EQ(window.peak_left, (std::vector<std::int8_t>{-10, HistoryWindow::NO_PEAK, HistoryWindow::NO_PEAK, -12}));

  SecondSample silent = second(T0 + 3, 0, 0);
  silent.peak_left_dbfs.reset();
  silent.capture_stalled = true;
  history.record(silent);
  kept = history.seconds();
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_FALSE(kept[3].peak_left_dbfs.has_value());
  EXPECT_EQ(kept[3].peak_right_dbfs, 0.0);
  EXPECT_EQ(history.window().stalled, (std::vector<HistorySpan>{{T0 + 3, T0 + 4}}));

  history.record(second(T0 + 1, -1, -1));
  ASSERT_EQ(history.seconds().size(), 1u);
  history.record(second(T0 + 1 + 601, -2, -2));
  ASSERT_EQ(history.seconds().size(), 1u);
  history.record(second(T0 + 1 + 601 + 600, -3, -3));  // a gap of a whole window: all empty
  kept = history.seconds();
  ASSERT_EQ(kept.size(), 600u);
  EXPECT_FALSE(kept.front().peak_left_dbfs.has_value());
  EXPECT_EQ(kept.back().peak_left_dbfs, -3.0);
}

// Destinations come and go: each lane keeps its on-air spans by name, the current list first,
// one that left after them; lists no second refers to any more are dropped.
TEST(StationHistory, FollowsChangesOfTheDestinationList) {
  StationHistory history;
  const std::string server = "10.0.0.5:8000";
  const std::string mount = "ice:8000/live";
  const std::string store = "/srv/archive";
  for (int i = 0; i < 10; ++i) history.record(second(T0 + i, -6, -6, {{server, i >= 2}, {mount, true}}));
  for (int i = 10; i < 20; ++i) history.record(second(T0 + i, -6, -6, {{server, true}, {store, i < 15}}));
  HistoryWindow window = history.window();
  ASSERT_EQ(window.destinations.size(), 3u);
  EXPECT_EQ(window.destinations[0].where, server);
  EXPECT_EQ(window.destinations[0].on_air, (std::vector<HistorySpan>{{T0 + 2, T0 + 20}}));
  EXPECT_EQ(window.destinations[1].where, store);
  EXPECT_EQ(window.destinations[1].on_air, (std::vector<HistorySpan>{{T0 + 10, T0 + 15}}));
  EXPECT_EQ(window.destinations[2].where, mount);
  EXPECT_EQ(window.destinations[2].on_air, (std::vector<HistorySpan>{{T0, T0 + 10}}));
  const std::vector<SecondSample> kept = history.seconds();
  EXPECT_EQ(kept[9].on_air, (std::vector<std::pair<std::string, bool>>{{server, true}, {mount, true}}));
  EXPECT_EQ(kept[15].on_air, (std::vector<std::pair<std::string, bool>>{{server, true}, {store, false}}));

  // Once the first list's seconds have left the window, its lane goes.
  for (int i = 20; i < 20 + 600; ++i) history.record(second(T0 + i, -6, -6, {{server, true}, {store, false}}));
  window = history.window();
  ASSERT_EQ(window.destinations.size(), 2u);
  EXPECT_EQ(window.destinations[1].where, store);
  EXPECT_TRUE(window.destinations[1].on_air.empty());
  EXPECT_EQ(window.destinations[0].on_air, (std::vector<HistorySpan>{{T0 + 20, T0 + 620}}));
}

// The history's memory: its fixed part is the ring, a few bytes a second, and a list of names
// per change of the destinations, so a station that runs for months holds no more than this.
TEST(StationHistory, StaysSmall) {
  EXPECT_LT(sizeof(StationHistory), 16u * 1024u);
  EXPECT_LE(sizeof(StationHistory), StationHistory::SECONDS * 16 + 256);
  // A list that changes every second would keep up to SECONDS lists; the usual station has
  // one. Ten minutes of a steady list leave one list behind, however often it changed before.
  StationHistory history;
  for (int i = 0; i < 600; ++i) history.record(second(T0 + i, -6, -6, {{"d" + std::to_string(i), true}}));
  EXPECT_EQ(history.window().destinations.size(), 600u);
  for (int i = 600; i < 1200; ++i) history.record(second(T0 + i, -6, -6, {{"steady", true}}));
  const HistoryWindow window = history.window();
  ASSERT_EQ(window.destinations.size(), 1u);
  EXPECT_EQ(window.destinations[0].where, "steady");
}

}  // namespace
