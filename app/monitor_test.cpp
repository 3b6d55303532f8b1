/*
 * Drives a MonitorWatch through made-up seconds and checks the events, figures and history samples
 * that come out, without a real clock, capture or network. Most tests spell a run of seconds as a
 * string of letters; a helper turns each letter into a WatchedSecond, tick takes them in time
 * order, and the resulting notes are compared with a table of second, event and duration. State
 * builds up inside the watch from tick to tick, so table cases get a fresh one each, and later
 * ticks on the same watch must carry on with later times. Where the wording or the running figures
 * matter, the tests look at the notes themselves and call fill after the ticks.
 */
#include "app/monitor_watch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A peak far below -50 dBFS (-70) and one far above it (-6).
constexpr std::uint32_t QUIET = 10;
// Half of the full scale of 32768. It lies above the usual -50 dBFS threshold but below the -5
// dBFS of the higher-threshold case, where loud seconds count as dead air.
constexpr std::uint32_t LOUD = 16384;

// What the tables compare of a note: the index of the second that gave it, its event and its
// duration. Events that begin something are expected with a duration of -1, those that end
// something with the seconds it lasted. Texts and times of day are left to the tests that keep the
// notes.
struct Seen {
  int second;
  StationEvent event;
  std::int64_t duration;
  bool operator==(const Seen& other) const {
    return second == other.second && event == other.event && duration == other.duration;
  }
};

// Lets GoogleTest print a failed table comparison in readable form. It is found by
// argument-dependent lookup, so it has to stay in the namespace of Seen.
std::ostream& operator<<(std::ostream& out, const Seen& seen) {
  return out << "{" << seen.second << ", " << station_event_word(seen.event) << ", " << seen.duration << "}";
}

// One second of each letter: q quiet and l loud while flowing, s stalled, f failed, o off.
WatchedSecond second_of(char letter, int at) {
  WatchedSecond second;
  // The two clocks start at very different values, so a duration taken from the time of day, or an
  // event stamped with the steady clock, would show up as a wrong number.
  second.unix_time = 1797948185 + at;
  second.now_s = 1000 + at;
  second.stream_open = letter != 'o';
  // Any letter not named here flows, which includes the capitals handled further down.
  second.capture = letter == 's'   ? CaptureState::Stalled
                   : letter == 'f' ? CaptureState::Failed
                   : letter == 'o' ? CaptureState::Off
                                   : CaptureState::Flowing;
  second.capture_problem = letter == 's' ? "no buffer for 3 s" : letter == 'f' ? "the device is in use" : "";
  // The peaks are 0 while nothing flows. The right channel gets half the left one's peak, about 6
  // dB less, so that swapped channels would be noticed.
  second.peak_left = letter == 'l' ? LOUD : letter == 'q' ? QUIET : 0;
  second.peak_right = second.peak_left / 2;
  // Measured programme, flowing: N on target (-23 LUFS), Q too quiet (-40), L too loud (-10),
  // C on target with a true peak of 0 dBTP, D silence (dead air's level and -70 LUFS).
  if (std::string("NQLCD").find(letter) != std::string::npos) {
    second.capture = CaptureState::Flowing;
    second.stream_open = true;
    // Q keeps a loud peak on purpose: it is too quiet by loudness alone and cannot start dead air.
    // Only D has a peak under the -50 dBFS threshold as well.
    second.peak_left = second.peak_right = letter == 'D' ? QUIET : LOUD;
    LoudnessReading reading;
    // With a target of -23 and a tolerance of 5 the allowed range is -28 to -18 LUFS, so Q and D
    // fall below it and L above it.
    reading.short_term_lufs = letter == 'Q' ? -40 : letter == 'L' ? -10 : letter == 'D' ? -70 : -23;
    reading.momentary_lufs = reading.short_term_lufs;
    // For C both channels are over a ceiling of -1 dBTP, the left one higher, so the second's
    // highest peak is 0.
    reading.true_peak_left_dbtp = letter == 'C' ? 0 : -12;
    reading.true_peak_right_dbtp = letter == 'C' ? -0.5 : -13;
    // The small letters never get here and so carry no reading: to the loudness watch they are
    // unmeasured seconds.
    second.loudness = reading;
  }
  return second;
}

// Times count from the start of the string on each call, so a second call on the same watch would
// send its clock back. Tests that go on afterwards call tick with later times themselves. Pass
// notes to keep the whole notes too.
std::vector<Seen> run(MonitorWatch& watch, const std::string& seconds, std::vector<EventNote>* notes = nullptr) {
  std::vector<Seen> seen;
  for (std::size_t at = 0; at < seconds.size(); ++at) {
    SecondSample sample;
    for (const EventNote& note : watch.tick(second_of(seconds[at], static_cast<int>(at)), sample)) {
      seen.push_back({static_cast<int>(at), note.event, note.duration});
      if (notes) notes->push_back(note);
    }
  }
  return seen;
}

// Dead air lasts from its first quiet second to the first of the two loud ones that end it. In
// "qqqqlqll" it is declared at second 2, the loud second 4 is undone by the quiet 5, and seconds 6
// and 7 end it: 6 - 0 gives 6. Stalled or closed seconds neither add to the count nor clear it, so
// "qqsssq" reaches its third quiet second at 5.
TEST(MonitorWatch, DeadAirStartsAfterItsTimeAndEndsAfterTwoLoudSeconds) {
  using E = StationEvent;
  // Switched on, threshold in dBFS, and the quiet seconds needed.
  const SilenceSettings three{true, -50, 3};
  const struct {
    const char* name;
    SilenceSettings silence;
    std::string seconds;
    std::vector<Seen> events;
  } cases[] = {
      {"quiet for the time", three, "lqqq", {{3, E::DeadAirStarted, -1}}},
      {"a loud second starts the count again", three, "qqlqqlqq", {}},
      {"ends after two loud seconds, one alone does not", three, "qqqqlqll",
       {{2, E::DeadAirStarted, -1}, {7, E::DeadAirEnded, 6}}},
      {"a stall pauses the count", three, "qqsssq",
       {{2, E::CaptureStalled, -1}, {5, E::CaptureFlowing, 3}, {5, E::DeadAirStarted, -1}}},
      {"off the stream pauses it as well", three, "qqooq", {{4, E::DeadAirStarted, -1}}},
      {"off in settings/silence", {false, -50, 3}, "qqqqqqqq", {}},
      {"a higher threshold", {true, -5, 2}, "ll", {{1, E::DeadAirStarted, -1}}},
      {"again after it ended", {true, -50, 1}, "qllql", {{0, E::DeadAirStarted, -1}, {2, E::DeadAirEnded, 1},
                                                         {3, E::DeadAirStarted, -1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new watch for each case, since counts and open states would otherwise leak into the next
    // one.
    MonitorWatch watch(c.silence);
    EXPECT_EQ(run(watch, c.seconds), c.events);
  }
}

TEST(MonitorWatch, DeadAirTellsItsLevelTimeAndLengthAndFillsTheSample) {
  MonitorWatch watch({true, -50, 3});
  std::vector<EventNote> notes;
  run(watch, "qqqq", &notes);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].text, "Dead air: input below -50 dBFS for 3 s.");
  // The event carries the time of the second that completed the count, the third quiet one, not
  // that of the first.
  EXPECT_EQ(notes[0].unix_time, 1797948185 + 2);
  MonitorFigures figures;
  watch.fill(figures);
  EXPECT_TRUE(figures.dead_air);
  // The running length includes the current second: seconds 0 to 3 make 4.
  EXPECT_EQ(figures.dead_air_for, 4);
  EXPECT_EQ(figures.dead_air_count, 1u);

  SecondSample sample;
  watch.tick(second_of('q', 4), sample);
  EXPECT_TRUE(sample.dead_air);
  ASSERT_TRUE(sample.peak_left_dbfs && sample.peak_right_dbfs);
  // 20 * log10(10 / 32768) is about -70.3, and a peak of 5 on the right gives about -76.3.
  EXPECT_NEAR(*sample.peak_left_dbfs, -70.3, 0.1);
  EXPECT_NEAR(*sample.peak_right_dbfs, -76.3, 0.1);
  watch.tick(second_of('s', 5), sample);
  // The sample still held levels from the tick before, so this also shows that tick clears what no
  // longer applies.
  EXPECT_FALSE(sample.peak_left_dbfs) << "no level while the capture is not flowing";
  EXPECT_TRUE(sample.capture_stalled);

  notes.clear();
  // Second 6 ends the stall and is the first loud one, second 7 ends the dead air. The length is 6
  // - 0, so the stalled second 5 is part of it although it would not have counted towards a start.
  for (int at = 6; at < 8; ++at)
    for (const EventNote& note : watch.tick(second_of('l', at), sample)) notes.push_back(note);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].event, StationEvent::CaptureFlowing);
  EXPECT_EQ(notes[1].text, "Dead air ended after 6 s.");
  watch.fill(figures);
  EXPECT_FALSE(figures.dead_air);
  // Counts tell how often something began and stay after it has ended.
  EXPECT_EQ(figures.stall_count, 1u);
}

// Too quiet and too loud: the short-term loudness off the target by more than the tolerance
// for the time, ending after three seconds back within it; too quiet neither counts during
// dead air nor outlasts its start. Clipping: more seconds over the ceiling than allowed among
// the last minute's. Seconds without a measure pause every count.
TEST(MonitorWatch, TooQuietTooLoudAndClippingBeginAndEnd) {
  using E = StationEvent;
  // Dead air needs the same three seconds as too quiet, so both could begin in the same second.
  // For "DDDDDDD" only dead air may be reported, which requires the level to be judged before the
  // loudness.
  const SilenceSettings dead_air_in_three{true, -50, 3};
  // Switched on, target, tolerance, true peak ceiling, seconds off target needed, and clipped
  // seconds allowed per minute.
  const LoudnessSettings three{true, -23, 5, -1, 3, 2};
  const struct {
    const char* name;
    LoudnessSettings loudness;
    // Off-target lengths run like those of dead air: in "QQQNQNNN" the Q at 4 cancels the N at 3,
    // and the N at 5 starts the three that count, giving 5 - 0 at second 7. Loud seconds also
    // count as no longer too quiet, so "QQQLLL" ends one state and begins the other at second 5,
    // the end first.
    std::string seconds;
    // Clipping lasts from the second it was declared. With three C and 58 N, second 60 is the
    // first whose window, seconds 1 to 60, holds only two clipped ones, and 60 - 2 gives 58.
    std::vector<Seen> events;
  } cases[] = {
      {"too quiet for the time", three, "NQQQ", {{3, E::TooQuietStarted, -1}}},
      {"a second on target starts the count again", three, "QQNQQNQQ", {}},
      {"ends after three seconds back, fewer do not", three, "QQQNQNNN",
       {{2, E::TooQuietStarted, -1}, {7, E::TooQuietEnded, 5}}},
      {"too loud", three, "LLLLNNN", {{2, E::TooLoudStarted, -1}, {6, E::TooLoudEnded, 4}}},
      {"from too quiet to too loud", three, "QQQLLL",
       {{2, E::TooQuietStarted, -1}, {5, E::TooQuietEnded, 3}, {5, E::TooLoudStarted, -1}}},
      {"dead air ends too quiet", three, "QQQDDD",
       {{2, E::TooQuietStarted, -1}, {5, E::DeadAirStarted, -1}, {5, E::TooQuietEnded, 5}}},
      {"silence is dead air, not too quiet", three, "DDDDDDD", {{2, E::DeadAirStarted, -1}}},
      {"an unmeasured second pauses the count", three, "QQoQ", {{3, E::TooQuietStarted, -1}}},
      {"a longer time", {true, -23, 5, -1, 5, 2}, "QQQQ", {}},
      {"a wider tolerance", {true, -23, 20, -1, 3, 2}, "QQQQLLLL", {}},
      {"clipping in more seconds than allowed", three, "CNCNC", {{4, E::ClippingStarted, -1}}},
      {"clipping ends once the minute holds few enough", three, "CCC" + std::string(58, 'N'),
       {{2, E::ClippingStarted, -1}, {60, E::ClippingEnded, 58}}},
      {"any clipped second, with none allowed", {true, -23, 5, -1, 3, 0}, "NNC", {{2, E::ClippingStarted, -1}}},
      {"off in settings/loudness", {false, -23, 5, -1, 3, 2}, "QQQQLLLLCCCC", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MonitorWatch watch(dead_air_in_three, c.loudness);
    std::vector<Seen> seen = run(watch, c.seconds);
    EXPECT_EQ(seen, c.events);
  }
}

TEST(MonitorWatch, LoudnessEventsTellTheirBoundsAndTheFiguresAndSampleFollow) {
  // One clipped second is allowed here, so the second C at index 4 starts clipping.
  MonitorWatch watch({true, -50, 30}, {true, -23, 5, -1, 3, 1});
  std::vector<EventNote> notes;
  run(watch, "QQQCC", &notes);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].text, "Too quiet: short-term loudness below -28 LUFS for 3 s.");
  EXPECT_EQ(notes[0].unix_time, 1797948185 + 2);
  EXPECT_EQ(notes[1].text, "Clipping: true peak above -1 dBTP in 2 s of the last minute.");
  MonitorFigures figures;
  watch.fill(figures);
  EXPECT_TRUE(figures.too_quiet);
  // Seconds 0 to 4, the current one included. C is on target in loudness, so it already counts
  // towards the end of too quiet.
  EXPECT_EQ(figures.too_quiet_for, 5);  // two seconds back on target do not end it yet
  EXPECT_TRUE(figures.clipping);
  // Clipping began in the current second, which counts as 1, while the clipped seconds include the
  // earlier one at index 3.
  EXPECT_EQ(figures.clipping_for, 1);
  EXPECT_EQ(figures.clipped_seconds, 2);
  ASSERT_TRUE(figures.true_peak_minute_dbtp);
  EXPECT_EQ(*figures.true_peak_minute_dbtp, 0);
  EXPECT_EQ(figures.loudness.target_lufs, -23);

  SecondSample sample;
  // This second is too quiet again, so the two seconds back on target are lost and three new ones
  // are needed.
  watch.tick(second_of('Q', 5), sample);
  ASSERT_TRUE(sample.short_term_lufs);
  EXPECT_EQ(*sample.short_term_lufs, -40);
  watch.tick(second_of('s', 6), sample);
  EXPECT_FALSE(sample.short_term_lufs) << "no loudness while the capture is not flowing";

  notes.clear();
  for (int at = 7; at < 10; ++at)
    for (const EventNote& note : watch.tick(second_of('N', at), sample)) notes.push_back(note);
  // Clipping gives no note here: its two clipped seconds are still within the last minute.
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].event, StationEvent::CaptureFlowing);
  // It ended with the first of the three seconds on target.
  EXPECT_EQ(notes[1].text, "Too quiet ended after 7 s.");
}

TEST(MonitorWatch, CaptureStallsAndFailuresBeginAndEnd) {
  using E = StationEvent;
  // Stall and failure are separate states with their own starts. In "lssffl" both end at second 5,
  // the stall after 5 - 1 = 4 s and the failure after 5 - 3 = 2 s.
  const struct {
    std::string seconds;
    std::vector<Seen> events;
  } cases[] = {
      {"lsssl", {{1, E::CaptureStalled, -1}, {4, E::CaptureFlowing, 3}}},
      {"ffl", {{0, E::CaptureDeviceFailed, -1}, {2, E::CaptureDeviceWorks, 2}}},
      // A stalled device that cannot be opened again: both end when it flows.
      {"lssffl", {{1, E::CaptureStalled, -1}, {3, E::CaptureDeviceFailed, -1}, {5, E::CaptureFlowing, 4},
                  {5, E::CaptureDeviceWorks, 2}}},
      // The stream closed: nothing flows again, so nothing is said.
      {"lsol", {{1, E::CaptureStalled, -1}}},
      {"olol", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    MonitorWatch watch({true, -50, 30});
    EXPECT_EQ(run(watch, c.seconds), c.events);
  }
  MonitorWatch watch({true, -50, 30});
  std::vector<EventNote> notes;
  run(watch, "lf", &notes);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].text, "Capture device failed: the device is in use.");
  // The bare reason is kept apart from the sentence, without the full stop.
  EXPECT_EQ(notes[0].detail, "the device is in use");
  MonitorFigures figures;
  watch.fill(figures);
  EXPECT_TRUE(figures.capture_failed);
  EXPECT_EQ(figures.capture_problem, "the device is in use");
}

// Each second the tuner port by letter: O open, F failed, N none set, and G open on another
// port, H failed on that other port. Capture flows all along.
TEST(MonitorWatch, ATunerPortThatFailsAndOpensAgain) {
  using E = StationEvent;
  // In "FGHHG" the change of port at second 1 drops the first failure silently. The new port fails
  // at 2 and opens at 4, so its 2 s owe nothing to the old port.
  const struct {
    std::string seconds;
    std::vector<Seen> events;
  } cases[] = {
      {"OFFFO", {{1, E::TunerPortFailed, -1}, {4, E::TunerPortOpen, 3}}},
      // Failed from the start (the first look sees it), open after 2 s.
      {"FFO", {{0, E::TunerPortFailed, -1}, {2, E::TunerPortOpen, 2}}},
      // The operator takes the port away, or sets another: the failure ends without a word,
      // and the other port is judged afresh.
      {"OFFN", {{1, E::TunerPortFailed, -1}}},
      {"FFG", {{0, E::TunerPortFailed, -1}}},
      {"FGHHG", {{0, E::TunerPortFailed, -1}, {2, E::TunerPortFailed, -1}, {4, E::TunerPortOpen, 2}}},
      {"NNOO", {}},
  };
  // Starts from a loud, flowing second so that the capture and the level add no events of their
  // own. O and F share one port, G and H the other.
  auto tuner_second = [](char letter, int at) {
    WatchedSecond second = second_of('l', at);
    second.tuner_port = letter == 'N' ? "" : letter == 'G' || letter == 'H' ? "COM6" : "/dev/ttyUSB9";
    second.tuner_state = letter == 'O' || letter == 'G' ? TunerState::Open
                         : letter == 'N'                ? TunerState::None
                                                        : TunerState::Failed;
    if (second.tuner_state == TunerState::Failed) second.tuner_problem = "No such file or directory";
    return second;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    MonitorWatch watch({false, -50, 30});
    std::vector<Seen> seen;
    for (std::size_t at = 0; at < c.seconds.size(); ++at) {
      SecondSample sample;
      for (const EventNote& note : watch.tick(tuner_second(c.seconds[at], static_cast<int>(at)), sample))
        seen.push_back({static_cast<int>(at), note.event, note.duration});
    }
    EXPECT_EQ(seen, c.events);
  }

  MonitorWatch watch({false, -50, 30});
  SecondSample sample;
  watch.tick(tuner_second('O', 0), sample);
  std::vector<EventNote> notes = watch.tick(tuner_second('F', 1), sample);
  // Jumps five seconds ahead in one tick: the time failed must come from the steady clock, not
  // from the number of ticks.
  watch.tick(tuner_second('F', 6), sample);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].text, "Tuner port /dev/ttyUSB9 failed: No such file or directory.");
  EXPECT_EQ(notes[0].detail, "No such file or directory");
  MonitorFigures figures;
  watch.fill(figures);
  EXPECT_TRUE(figures.tuner_failed);
  // 6 - 1, without counting the current second, unlike the running length of dead air.
  EXPECT_EQ(figures.tuner_failed_for, 5);
  EXPECT_EQ(figures.tuner_port, "/dev/ttyUSB9");
  EXPECT_EQ(figures.tuner_problem, "No such file or directory");
  notes = watch.tick(tuner_second('O', 16), sample);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].text, "Tuner port /dev/ttyUSB9 open again after 15 s.");
  watch.fill(figures);
  EXPECT_FALSE(figures.tuner_failed);
  EXPECT_EQ(figures.tuner_problem, "");
}

// Each second: a destination's state by letter (+ on air, - off air, absent when the
// letter is a space), and whether the stream is open.
TEST(MonitorWatch, DestinationsDownAfterThirtySecondsOffAirAndBack) {
  // The strings are built from the constant, but the texts and lengths below expect it to be 30.
  const int down_s = Monitor::DESTINATION_DOWN_S;
  // Unlike run, this takes the index of the first second, so several calls can continue one
  // timeline. With open false the destination stays listed while the stream is closed.
  const auto run_destination = [](MonitorWatch& watch, const std::string& states, std::vector<EventNote>& notes,
                                  int from = 0, bool open = true) {
    for (std::size_t at = 0; at < states.size(); ++at) {
      WatchedSecond second = second_of(open ? 'l' : 'o', from + static_cast<int>(at));
      if (states[at] != ' ') {
        DestinationFigures figures;
        figures.kind = DestinationKind::Icecast2;
        figures.where = "127.0.0.1:8000/live";
        figures.on_air = states[at] == '+';
        figures.problem = figures.on_air ? "" : "no connection";
        second.destinations.push_back(figures);
      }
      SecondSample sample;
      for (const EventNote& note : watch.tick(second, sample)) notes.push_back(note);
    }
  };
  {
    MonitorWatch watch({true, -50, 30});
    std::vector<EventNote> notes;
    // Off air from second 1 to 29, which is 29 seconds. The next call adds second 30, the
    // thirtieth.
    run_destination(watch, "+" + std::string(down_s - 1, '-'), notes);
    EXPECT_TRUE(notes.empty()) << "one second short";
    run_destination(watch, "-", notes, down_s);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].event, StationEvent::DestinationDown);
    EXPECT_EQ(notes[0].text, "Destination icecast2 127.0.0.1:8000/live down for 30 s: no connection.");
    EXPECT_EQ(notes[0].destination, "127.0.0.1:8000/live");
    EXPECT_EQ(notes[0].detail, "no connection");
    MonitorFigures figures;
    watch.fill(figures);
    ASSERT_EQ(figures.destinations_down.size(), 1u);
    EXPECT_EQ(figures.destinations_down[0].kind, "icecast2");
    EXPECT_EQ(figures.destinations_down[0].down_for, 30);
    // Off air up to second 35 and back at 36: 36 - 1 gives 35. The further seconds in either state
    // must not repeat the event.
    run_destination(watch, "-----+++", notes, down_s + 1);
    ASSERT_EQ(notes.size(), 2u) << "down once, back once";
    EXPECT_EQ(notes[1].event, StationEvent::DestinationBack);
    EXPECT_EQ(notes[1].duration, 35);
    EXPECT_EQ(notes[1].text, "Destination icecast2 127.0.0.1:8000/live back after 35 s.");
    watch.fill(figures);
    EXPECT_TRUE(figures.destinations_down.empty());
  }
  {
    // Removed while down, then added again off air: forgotten, so neither back nor down
    // until it has been off air for the whole time again.
    MonitorWatch watch({true, -50, 30});
    std::vector<EventNote> notes;
    // The only note is the first time down. The 29 seconds after the gap stay one short because
    // the count began again.
    run_destination(watch, std::string(down_s, '-') + "  " + std::string(down_s - 1, '-'), notes);
    EXPECT_EQ(notes.size(), 1u);
  }
  {
    // The destination's own time off air counts where it is longer than the monitor's.
    MonitorWatch watch({true, -50, 30});
    WatchedSecond second = second_of('l', 0);
    DestinationFigures figures;
    figures.kind = DestinationKind::Shoutcast1;
    figures.where = "10.0.0.5:8000";
    // Enough to be down at the very first tick, before the watch has counted for itself. No
    // problem is given, so the text ends after the time.
    figures.off_air_for = 40;
    second.destinations.push_back(figures);
    SecondSample sample;
    const std::vector<EventNote> notes = watch.tick(second, sample);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].text, "Destination shoutcast1 10.0.0.5:8000 down for 40 s.");
  }
  {
    // A closed stream pauses the count.
    MonitorWatch watch({true, -50, 30});
    std::vector<EventNote> notes;
    run_destination(watch, std::string(down_s - 1, '-'), notes);
    // These ten seconds off air are not counted, so the total stays at 29 and the next open second
    // makes it 30.
    run_destination(watch, std::string(10, '-'), notes, down_s, false);
    EXPECT_TRUE(notes.empty());
    run_destination(watch, "-", notes, down_s + 10);
    EXPECT_EQ(notes.size(), 1u);
  }
}

}  // namespace
