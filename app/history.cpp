/*
 * Keeps a ring of one small entry per second and turns it back into samples or into chart data.
 * record rounds a sample, gives it the number of the destination list in force, fills a gap in
 * time with empty entries and drops lists that have gone out of view. Entries carry no time of
 * their own: readers derive it from newest_time_ and the entry's age, which is right just because
 * gaps are filled. The public methods hold mutex_ throughout, so a reader sees whole seconds.
 */
#include "app/history.h"

#include <algorithm>
#include <cmath>

namespace {

// The clamp stops at -127 to keep -128 free for NO_PEAK. Minus infinity becomes -127, +3 becomes
// 0, and -12.5 rounds away from zero to -13. NaN is caught first, as it has no place in the range.
std::int8_t stored_peak(const std::optional<double>& dbfs) {
  if (!dbfs || std::isnan(*dbfs)) return HistoryWindow::NO_PEAK;
  return static_cast<std::int8_t>(std::lround(std::clamp(*dbfs, -127.0, 0.0)));
}

// Shares the NO_PEAK marker, which lies below its floor of -70, so read_peak can decode both
// kinds.
std::int8_t stored_loudness(const std::optional<double>& lufs) {
  if (!lufs || std::isnan(*lufs)) return HistoryWindow::NO_PEAK;
  return static_cast<std::int8_t>(std::lround(std::clamp(*lufs, -70.0, 0.0)));
}

std::optional<double> read_peak(std::int8_t stored) {
  if (stored == HistoryWindow::NO_PEAK) return std::nullopt;
  return stored;
}

// Adds the second `time` to the spans when `on`, growing the last span if it ends there.
void extend(std::vector<HistorySpan>& spans, std::int64_t time, bool on) {
  if (!on) return;
  // Needs calls in rising time. Seconds 100 and 101 give [100, 102); if 102 is off, 103 starts a
  // new span.
  if (!spans.empty() && spans.back().end == time)
    spans.back().end = time + 1;
  else
    spans.push_back({time, time + 1});
}

}  // namespace

// SECONDS is added before the subtraction to keep the unsigned value from wrapping: with newest_ 2
// and age 5 it gives 597.
std::size_t StationHistory::index(std::size_t age) const { return (newest_ + SECONDS - age) % SECONDS; }

const StationHistory::List* StationHistory::list(std::uint16_t number) const {
  for (const List& entry : lists_)
    if (entry.number == number) return &entry;
  return nullptr;
}

// Leaves newest_time_ alone; record sets it once the pushes are done.
void StationHistory::push(const Second& second) {
  newest_ = (newest_ + 1) % SECONDS;
  ring_[newest_] = second;
  count_ = std::min(count_ + 1, SECONDS);
}

void StationHistory::drop_unused_lists() {
  // Lists are made in time order, so the oldest second kept refers to the oldest list in use.
  if (count_ == 0) return;
  // Reads the ring, so it must run after the new second is stored. The last list stays whatever
  // happens, being the one in force.
  const std::uint16_t oldest = ring_[index(count_ - 1)].list;
  while (lists_.size() > 1 && lists_.front().number != oldest) lists_.pop_front();
}

void StationHistory::record(const SecondSample& sample) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A step of exactly 600 is still filled: 599 empty seconds and the new one replace the whole
  // ring. The limit also bounds the filling loop below.
  if (count_ > 0 && (sample.unix_time < newest_time_ ||
                     sample.unix_time - newest_time_ > static_cast<std::int64_t>(SECONDS))) {
    // The old entries stay in ring_, but with count_ at 0 no reader reaches them.
    count_ = 0;
    lists_.clear();
  }

  // The destinations' list: a new one only when the names or their order changed.
  std::vector<std::string> where;
  // Each destination needs a bit of the 64-bit on_air, and a shift by 64 or more would be
  // undefined.
  const std::size_t shown = std::min(sample.on_air.size(), MOST_DESTINATIONS);
  where.reserve(shown);
  for (std::size_t i = 0; i < shown; ++i) where.push_back(sample.on_air[i].first);
  if (lists_.empty() || lists_.back().where != where) {
    const std::uint16_t number = lists_.empty() ? 0 : static_cast<std::uint16_t>(lists_.back().number + 1);
    lists_.push_back({number, std::move(where)});
  }

  Second second;
  second.peak_left = stored_peak(sample.peak_left_dbfs);
  second.peak_right = stored_peak(sample.peak_right_dbfs);
  second.short_term = stored_loudness(sample.short_term_lufs);
  second.flags = static_cast<std::uint8_t>(Recorded | (sample.dead_air ? DeadAir : 0) |
                                           (sample.capture_stalled ? Stalled : 0));
  second.list = lists_.back().number;
  for (std::size_t i = 0; i < shown; ++i)
    if (sample.on_air[i].second) second.on_air |= std::uint64_t{1} << i;

  // The same second again overwrites its entry, so count_ and the ages of the others stay as they
  // are.
  if (count_ > 0 && sample.unix_time == newest_time_) {
    ring_[newest_] = second;
  } else {
    if (count_ > 0) {
      // The seconds that were not recorded, without readings (each in the list in force).
      Second missing;
      missing.list = second.list;
      // With 100 the newest and 103 arriving, 101 and 102 are pushed empty, then 103.
      for (std::int64_t time = newest_time_ + 1; time < sample.unix_time; ++time) push(missing);
    }
    push(second);
  }
  // Set after the loop, which starts from the old value.
  newest_time_ = sample.unix_time;
  drop_unused_lists();
}

std::vector<SecondSample> StationHistory::seconds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<SecondSample> out;
  out.reserve(count_);
  // The test comes before the decrement, so a count_ of 3 visits ages 2, 1 and 0, oldest first,
  // and the unsigned age is not used after wrapping.
  for (std::size_t age = count_; age-- > 0;) {
    const Second& second = ring_[index(age)];
    SecondSample sample;
    sample.unix_time = newest_time_ - static_cast<std::int64_t>(age);
    sample.peak_left_dbfs = read_peak(second.peak_left);
    sample.peak_right_dbfs = read_peak(second.peak_right);
    sample.short_term_lufs = read_peak(second.short_term);
    sample.dead_air = (second.flags & DeadAir) != 0;
    sample.capture_stalled = (second.flags & Stalled) != 0;
    if (const List* names = list(second.list))
      for (std::size_t i = 0; i < names->where.size(); ++i)
        sample.on_air.emplace_back(names->where[i], ((second.on_air >> i) & 1) != 0);
    out.push_back(std::move(sample));
  }
  return out;
}

HistoryWindow StationHistory::window() const {
  std::lock_guard<std::mutex> lock(mutex_);
  HistoryWindow window;
  window.seconds = count_;
  window.end = count_ > 0 ? newest_time_ : 0;
  window.peak_left.reserve(count_);
  window.peak_right.reserve(count_);
  window.short_term.reserve(count_);

  // The lanes: the newest list's destinations in order, then those of older lists that are
  // not in it, by their first appearance.
  auto add_lane = [&](const std::string& where) {
    if (std::none_of(window.destinations.begin(), window.destinations.end(),
                     [&](const HistoryWindow::Lane& lane) { return lane.where == where; }))
      window.destinations.push_back({where, {}});
  };
  // The lanes are complete before the walk over the seconds, which refers to them by index.
  if (!lists_.empty())
    for (const std::string& where : lists_.back().where) add_lane(where);
  for (const List& entry : lists_)
    for (const std::string& where : entry.where) add_lane(where);

  const List* names = nullptr;
  std::vector<std::size_t> lane_of;  // the lane of each destination of names
  for (std::size_t age = count_; age-- > 0;) {
    const Second& second = ring_[index(age)];
    const std::int64_t time = newest_time_ - static_cast<std::int64_t>(age);
    window.peak_left.push_back(second.peak_left);
    window.peak_right.push_back(second.peak_right);
    window.short_term.push_back(second.short_term);
    extend(window.dead_air, time, (second.flags & DeadAir) != 0);
    extend(window.stalled, time, (second.flags & Stalled) != 0);
    // The mapping is rebuilt just when the list changes. With an older list {a, b} and the newest
    // {b, c}, the lanes are b, c, a, and lane_of for the older list is {2, 0}: its bit 0 belongs
    // to lane 2.
    if (!names || names->number != second.list) {
      names = list(second.list);
      lane_of.clear();
      if (names)
        for (const std::string& where : names->where)
          for (std::size_t lane = 0; lane < window.destinations.size(); ++lane)
            if (window.destinations[lane].where == where) {
              // Each name of a kept list has a lane, so lane_of gets one entry per name and its
              // index i matches bit i of on_air.
              lane_of.push_back(lane);
              break;
            }
    }
    for (std::size_t i = 0; i < lane_of.size(); ++i)
      extend(window.destinations[lane_of[i]].on_air, time, ((second.on_air >> i) & 1) != 0);
  }
  return window;
}
