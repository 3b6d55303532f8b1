/*
 * Samples the stream and the station's snapshot about once a second and turns changes of state
 * into events. Monitor::tick() gathers one WatchedSecond, MonitorWatch::tick() runs it through the
 * watchers under mutex_, and the resulting sample goes to the history and the events to publish(),
 * which logs some of them and queues alerts. Events from outside the watch enter through note()
 * and take the same last step. The watch keeps its counters between ticks, and figures() reads
 * them under the same mutex. start() must have built the watch before the worker's first tick,
 * which uses it unchecked.
 */
#include "app/monitor.h"

#include <algorithm>
#include <cstdio>

#include "app/alerts.h"
#include "app/monitor_watch.h"
#include "app/settings.h"
#include "app/station.h"
#include "app/status.h"
#include "log/event_log.h"
#include "platform/clock.h"
#include "stream/source_stream.h"
#include "text/numbers.h"

// The switch has no default, so a compiler that warns about unhandled enumerators can point out an
// event added without its word.
const char* station_event_word(StationEvent event) {
  switch (event) {
    case StationEvent::StationStarted: return "station_started";
    case StationEvent::StationStopping: return "station_stopping";
    case StationEvent::DeadAirStarted: return "dead_air_started";
    case StationEvent::DeadAirEnded: return "dead_air_ended";
    case StationEvent::DestinationDown: return "destination_down";
    case StationEvent::DestinationBack: return "destination_back";
    case StationEvent::CaptureStalled: return "capture_stalled";
    case StationEvent::CaptureFlowing: return "capture_flowing";
    case StationEvent::CaptureDeviceFailed: return "capture_device_failed";
    case StationEvent::CaptureDeviceWorks: return "capture_device_works";
    case StationEvent::TunerWriteFailed: return "tuner_write_failed";
    case StationEvent::TunerPortFailed: return "tuner_port_failed";
    case StationEvent::TunerPortOpen: return "tuner_port_open";
    case StationEvent::TooQuietStarted: return "too_quiet_started";
    case StationEvent::TooQuietEnded: return "too_quiet_ended";
    case StationEvent::TooLoudStarted: return "too_loud_started";
    case StationEvent::TooLoudEnded: return "too_loud_ended";
    case StationEvent::ClippingStarted: return "clipping_started";
    case StationEvent::ClippingEnded: return "clipping_ended";
  }
  // Reached only by a value outside the enumerators, as each of them returns above.
  return "station_started";
}

std::string seconds_text(std::int64_t seconds) { return std::to_string(seconds) + " s"; }

namespace {

// A sentence ("Dead air ended after 95 s.") as a log line: "dead air ended after 95 s".
std::string log_line(std::string text) {
  if (!text.empty() && text.back() == '.') text.pop_back();
  // Plain ASCII arithmetic, so the result does not depend on the locale; a sentence that starts
  // with anything but A to Z keeps its first character.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// ": why." or ".", the end of a sentence with its reason.
std::string because(const std::string& why) { return why.empty() ? std::string(".") : ": " + why + "."; }

// %g drops trailing zeros: -50 reads "-50 dBFS" and -50.5 reads "-50.5 dBFS".
std::string threshold_text(double dbfs) { return format_text("%g dBFS", dbfs); }

std::string lufs_text(double lufs) { return format_text("%g LUFS", lufs); }
std::string dbtp_text(double dbtp) { return format_text("%g dBTP", dbtp); }

}  // namespace

// Fills in what every watcher's event has. Duration stays -1 and destination and detail stay empty
// until the caller sets them.
EventNote MonitorWatch::note(StationEvent event, const WatchedSecond& second, std::string text) const {
  EventNote note;
  note.event = event;
  note.unix_time = second.unix_time;
  note.text = std::move(text);
  return note;
}

// The order matters: watch_level() settles dead_air_ before watch_loudness() reads it, so too
// quiet ends in the same second in which dead air begins. The sample is filled last and so carries
// the states as this second left them. now_s_ is kept for fill(), which counts running durations
// up to the latest tick.
std::vector<EventNote> MonitorWatch::tick(const WatchedSecond& second, SecondSample& sample) {
  now_s_ = second.now_s;
  std::vector<EventNote> events;
  watch_capture(second, events);
  watch_level(second, events);
  watch_loudness(second, events);
  watch_destinations(second, events);
  watch_tuner(second, events);

  // Starts from an empty sample: the peaks then stay unset when the capture is not flowing, and
  // the on-air list does not grow onto whatever the caller's object held.
  sample = SecondSample();
  sample.unix_time = second.unix_time;
  if (second.capture == CaptureState::Flowing) {
    sample.peak_left_dbfs = peak_dbfs(second.peak_left);
    sample.peak_right_dbfs = peak_dbfs(second.peak_right);
  }
  if (second.loudness) sample.short_term_lufs = second.loudness->short_term_lufs;
  sample.dead_air = dead_air_;
  sample.capture_stalled = stalled_;
  for (const DestinationFigures& figures : second.destinations) sample.on_air.emplace_back(figures.where, figures.on_air);
  return events;
}

// The count of quiet seconds goes on only while the capture flows: a capture that is not
// flowing has no level, and a stall is an event of its own.
void MonitorWatch::watch_level(const WatchedSecond& second, std::vector<EventNote>& events) {
  // Returning here freezes the counts rather than clearing them. With a limit of 30 s, 20 quiet
  // seconds, a stall and 10 more quiet seconds start dead air, and quiet_since_ still marks the
  // first of the 20.
  if (!silence_.enabled || second.capture != CaptureState::Flowing) return;
  // The louder channel decides, so one silent channel beside a playing one is not dead air. A
  // level exactly at the threshold counts as loud.
  const double level = peak_dbfs(std::max(second.peak_left, second.peak_right));
  const bool quiet = level < silence_.threshold_dbfs;
  if (!dead_air_) {
    if (!quiet) {
      quiet_seconds_ = 0;
      return;
    }
    // The first quiet second is remembered as the beginning. With a limit of 30 s and quiet from
    // second 100, the count reaches 30 at second 129 and the event is raised there.
    if (quiet_seconds_++ == 0) quiet_since_ = second.now_s;
    if (quiet_seconds_ < silence_.seconds) return;
    dead_air_ = true;
    loud_seconds_ = 0;
    ++dead_air_count_;
    EventNote started = note(StationEvent::DeadAirStarted, second,
                             "Dead air: input below " + threshold_text(silence_.threshold_dbfs) + " for " +
                                 seconds_text(silence_.seconds) + ".");
    events.push_back(std::move(started));
    return;
  }
  if (quiet) {
    loud_seconds_ = 0;
    return;
  }
  // Dead air ends after DEAD_AIR_END_S loud seconds in a row, as a quiet one sets the count back
  // to 0. The waiting time is taken off the duration again: quiet since 100 and loud from 195 on
  // gives 95 s, whatever the constant is.
  if (++loud_seconds_ < DEAD_AIR_END_S) return;
  // It ended with the first of the loud seconds.
  const std::int64_t lasted = second.now_s - (DEAD_AIR_END_S - 1) - quiet_since_;
  dead_air_ = false;
  // Must return to 0, or the next quiet spell would not set quiet_since_ anew.
  quiet_seconds_ = 0;
  EventNote ended = note(StationEvent::DeadAirEnded, second, "Dead air ended after " + seconds_text(lasted) + ".");
  ended.duration = lasted;
  events.push_back(std::move(ended));
}

// Only measured seconds count: without a reading (the capture not flowing, or not yet for a
// whole window) each state stays as it was, as dead air does.
void MonitorWatch::watch_loudness(const WatchedSecond& second, std::vector<EventNote>& events) {
  if (!loudness_.enabled || !second.loudness) return;
  const LoudnessReading& reading = *second.loudness;
  // With a target of -23 and a tolerance of 5, below -28 is too quiet and above -18 too loud; a
  // reading exactly on either bound is within the tolerance.
  const double short_term = reading.short_term_lufs;
  // Dead air is the stronger word for a quiet programme: too quiet ends when it begins and is
  // not counted while it lasts.
  watch_off_target(too_quiet_, !dead_air_ && short_term < loudness_.target_lufs - loudness_.tolerance_lu, true,
                   second, events);
  watch_off_target(too_loud_, short_term > loudness_.target_lufs + loudness_.tolerance_lu, false, second, events);

  // One value per measured second, that of the louder channel. Seconds without a reading add
  // nothing, so the window covers the last CLIPPING_WINDOW_S measured seconds, which may span more
  // time on the clock.
  true_peaks_.push_back(std::max(reading.true_peak_left_dbtp, reading.true_peak_right_dbtp));
  if (true_peaks_.size() > static_cast<std::size_t>(CLIPPING_WINDOW_S)) true_peaks_.pop_front();
  int over = 0;
  for (double peak : true_peaks_) over += peak > loudness_.ceiling_dbtp ? 1 : 0;
  // The same limit begins and ends the state. With clipped_seconds at 10, the 11th second over the
  // ceiling starts clipping, and it ends once old peaks have left the window and the count is back
  // at 10.
  const bool clipping = over > loudness_.clipped_seconds;
  if (clipping == clipping_) return;
  clipping_ = clipping;
  if (clipping) {
    // This is the second in which the count passed the limit, not the first one over the ceiling,
    // so the duration reported at the end runs from here.
    clipping_since_ = second.now_s;
    ++clipping_count_;
    events.push_back(note(StationEvent::ClippingStarted, second,
                          "Clipping: true peak above " + dbtp_text(loudness_.ceiling_dbtp) + " in " +
                              seconds_text(over) + " of the last minute."));
    return;
  }
  const std::int64_t lasted = second.now_s - clipping_since_;
  EventNote ended = note(StationEvent::ClippingEnded, second, "Clipping ended after " + seconds_text(lasted) + ".");
  ended.duration = lasted;
  events.push_back(std::move(ended));
}

// One state machine for both too quiet and too loud. The caller decides whether this second is off
// target; quiet selects the words, the bound named in the text and the special end by dead air.
void MonitorWatch::watch_off_target(OffTarget& state, bool off, bool quiet, const WatchedSecond& second,
                                    std::vector<EventNote>& events) {
  const char* name = quiet ? "Too quiet" : "Too loud";
  if (!state.on) {
    if (!off) {
      state.off_seconds = 0;
      return;
    }
    // Off-target seconds must follow one another, as one within the tolerance clears the count.
    // With a limit of 120 s and off from second 1000, the event comes at second 1119.
    if (state.off_seconds++ == 0) state.since = second.now_s;
    if (state.off_seconds < loudness_.seconds) return;
    state.on = true;
    state.back_seconds = 0;
    ++state.count;
    // Serves the sentence alone. It repeats the bound that watch_loudness() tested, so the two
    // must be changed together.
    const double bound = quiet ? loudness_.target_lufs - loudness_.tolerance_lu : loudness_.target_lufs + loudness_.tolerance_lu;
    events.push_back(note(quiet ? StationEvent::TooQuietStarted : StationEvent::TooLoudStarted, second,
                          std::string(name) + ": short-term loudness " + (quiet ? "below " : "above ") +
                              lufs_text(bound) + " for " + seconds_text(loudness_.seconds) + "."));
    return;
  }
  // Dead air ends too quiet at once.
  const bool dead_air_now = quiet && dead_air_;
  // For too quiet the caller passes off as false while dead air lasts, so this return does not
  // keep the state from ending below.
  if (off) {
    state.back_seconds = 0;
    return;
  }
  // Dead air skips the wait for LOUDNESS_END_S seconds back in a row, and the duration then has no
  // waiting time to take off. Without dead air, off since 1000 and back from 1300 on gives 300 s,
  // whatever the constant is.
  if (!dead_air_now && ++state.back_seconds < LOUDNESS_END_S) return;
  // It ended with the first second back within the tolerance (or with the dead air).
  const std::int64_t lasted = second.now_s - (dead_air_now ? 0 : LOUDNESS_END_S - 1) - state.since;
  state.on = false;
  state.off_seconds = 0;
  EventNote ended = note(quiet ? StationEvent::TooQuietEnded : StationEvent::TooLoudEnded, second,
                         std::string(name) + " ended after " + seconds_text(lasted) + ".");
  ended.duration = lasted;
  events.push_back(std::move(ended));
}

// Acts only when the capture state changes. Stalled and failed are separate flags that can hold
// together: a stall followed by a device failure keeps both, and the next flowing second raises an
// end event for each.
void MonitorWatch::watch_capture(const WatchedSecond& second, std::vector<EventNote>& events) {
  const CaptureState now = second.capture;
  if (now == capture_) return;
  capture_ = now;
  // The flag outlives a change to another state that is neither Flowing nor Off, so stalled,
  // failed, stalled again is one stall with one beginning.
  if (now == CaptureState::Stalled && !stalled_) {
    stalled_ = true;
    stalled_since_ = second.now_s;
    ++stall_count_;
    EventNote stalled = note(StationEvent::CaptureStalled, second, "Capture stalled" + because(second.capture_problem));
    stalled.detail = second.capture_problem;
    events.push_back(std::move(stalled));
  }
  if (now == CaptureState::Failed && !failed_) {
    failed_ = true;
    failed_since_ = second.now_s;
    // Kept for fill(), with the reason as it stood when the failure began.
    failure_ = second.capture_problem;
    EventNote failed = note(StationEvent::CaptureDeviceFailed, second,
                            "Capture device failed" + because(second.capture_problem));
    failed.detail = second.capture_problem;
    events.push_back(std::move(failed));
  }
  if (now == CaptureState::Flowing) {
    if (stalled_) {
      EventNote flowing = note(StationEvent::CaptureFlowing, second,
                               "Capture flowing again after " + seconds_text(second.now_s - stalled_since_) + ".");
      flowing.duration = second.now_s - stalled_since_;
      events.push_back(std::move(flowing));
    }
    if (failed_) {
      EventNote works = note(StationEvent::CaptureDeviceWorks, second,
                             "Capture device works again after " + seconds_text(second.now_s - failed_since_) + ".");
      works.duration = second.now_s - failed_since_;
      events.push_back(std::move(works));
    }
  }
  // Off (the stream closed, no device chosen) ends both without a word: nothing flows again.
  if (now == CaptureState::Flowing || now == CaptureState::Off) {
    stalled_ = false;
    failed_ = false;
    failure_.clear();
  }
}

// Builds the records anew from the current list, keyed by where. A destination taken off the list
// is therefore forgotten without an event, and starts from zero if it returns.
void MonitorWatch::watch_destinations(const WatchedSecond& second, std::vector<EventNote>& events) {
  std::map<std::string, Watched> kept;
  down_.clear();
  for (const DestinationFigures& figures : second.destinations) {
    // Looked up with count() first, because operator[] alone would insert an empty record for an
    // unknown name.
    Watched watched = destinations_.count(figures.where) ? destinations_[figures.where] : Watched();
    const std::string what = std::string(destination_kind_text(figures.kind)) + " " + figures.where;
    // There is a third case, off air with the stream closed: the record is carried over as it is,
    // so the count does not advance and no event is raised, but a destination already down stays
    // listed.
    if (figures.on_air) {
      if (watched.down) {
        const std::int64_t lasted = second.now_s - watched.off_since;
        EventNote back = note(StationEvent::DestinationBack, second,
                              "Destination " + what + " back after " + seconds_text(lasted) + ".");
        back.destination = figures.where;
        back.duration = lasted;
        events.push_back(std::move(back));
      }
      watched = Watched();
    } else if (second.stream_open) {
      // The destination's own count of its time off air, where it is longer (it knows since
      // when no audio reached it), or the monitor's seconds of it.
      watched.off_seconds = static_cast<int>(std::max<std::int64_t>(watched.off_seconds + 1, figures.off_air_for));
      // The first second off air, with the present one counted in. A destination that reports 12 s
      // off air at second 500 gives 489. When it is back at second 501, the duration is 501 - 489
      // = 12 s.
      watched.off_since = second.now_s - watched.off_seconds + 1;
      // A destination whose own count is already past the limit goes down at the first look, and
      // the text gives that longer time.
      if (!watched.down && watched.off_seconds >= Monitor::DESTINATION_DOWN_S) {
        watched.down = true;
        EventNote down = note(StationEvent::DestinationDown, second,
                              "Destination " + what + " down for " + seconds_text(watched.off_seconds) +
                                  because(figures.problem));
        down.destination = figures.where;
        down.detail = figures.problem;
        events.push_back(std::move(down));
      }
    }
    // The last field, down_for, holds the second the outage began here, not a length; fill() turns
    // it into seconds when the figures are asked for.
    if (watched.down) down_.push_back({destination_kind_text(figures.kind), figures.where, watched.off_since});
    kept[figures.where] = watched;
  }
  destinations_ = std::move(kept);
}

// A port that does not open is an event when it begins and when the same port opens again;
// a port changed or taken away (the operator's doing) ends a failure without a word.
void MonitorWatch::watch_tuner(const WatchedSecond& second, std::vector<EventNote>& events) {
  const bool failed = second.tuner_state == TunerState::Failed;
  // Clearing the flag makes the new port start afresh: if it has failed too, the comparison below
  // sees a new failure and raises an event under the new name.
  if (second.tuner_port != tuner_port_) {
    tuner_port_ = second.tuner_port;
    tuner_failed_ = false;
  }
  // Refreshed in each failing second, so the status shows the latest reason while the event keeps
  // the one it began with.
  if (failed) tuner_problem_ = second.tuner_problem;
  if (failed == tuner_failed_) return;
  tuner_failed_ = failed;
  if (failed) {
    tuner_failed_since_ = second.now_s;
    EventNote note_failed = note(StationEvent::TunerPortFailed, second,
                                 "Tuner port " + tuner_port_ + " failed" + because(second.tuner_problem));
    note_failed.detail = second.tuner_problem;
    events.push_back(std::move(note_failed));
    return;
  }
  tuner_problem_.clear();
  // A failure can also end in a state that is not Open; that clears the problem but is not
  // reported as a port open again.
  if (second.tuner_state != TunerState::Open) return;
  const std::int64_t lasted = second.now_s - tuner_failed_since_;
  EventNote open = note(StationEvent::TunerPortOpen, second,
                        "Tuner port " + tuner_port_ + " open again after " + seconds_text(lasted) + ".");
  open.duration = lasted;
  events.push_back(std::move(open));
}

// The caller holds the monitor's mutex. Durations run to the last tick. States whose beginning is
// itself a counted second add 1: quiet since 100 shows 30 s at second 129, the length the event
// names. The stall, capture and tuner failures count from the tick that first saw them, and so
// begin at 0.
void MonitorWatch::fill(MonitorFigures& figures) const {
  figures.silence = silence_;
  figures.dead_air = dead_air_;
  figures.dead_air_for = dead_air_ ? now_s_ - quiet_since_ + 1 : 0;
  figures.dead_air_count = dead_air_count_;
  figures.capture_stalled = stalled_;
  figures.stalled_for = stalled_ ? now_s_ - stalled_since_ : 0;
  figures.stall_count = stall_count_;
  figures.capture_failed = failed_;
  figures.failed_for = failed_ ? now_s_ - failed_since_ : 0;
  figures.capture_problem = failed_ ? failure_ : std::string();
  figures.loudness = loudness_;
  figures.too_quiet = too_quiet_.on;
  figures.too_quiet_for = too_quiet_.on ? now_s_ - too_quiet_.since + 1 : 0;
  figures.too_quiet_count = too_quiet_.count;
  figures.too_loud = too_loud_.on;
  figures.too_loud_for = too_loud_.on ? now_s_ - too_loud_.since + 1 : 0;
  figures.too_loud_count = too_loud_.count;
  figures.clipping = clipping_;
  figures.clipping_for = clipping_ ? now_s_ - clipping_since_ + 1 : 0;
  figures.clipping_count = clipping_count_;
  // Set to zero first because the loop adds to it. The test is the one watch_loudness() applies,
  // so the number shown agrees with the clipping state.
  figures.clipped_seconds = 0;
  figures.true_peak_minute_dbtp.reset();
  for (double peak : true_peaks_) {
    figures.clipped_seconds += peak > loudness_.ceiling_dbtp ? 1 : 0;
    // value_or(peak) lets the first peak stand for the missing maximum; with no measured second
    // the loop does not run and the figure stays empty.
    figures.true_peak_minute_dbtp = std::max(figures.true_peak_minute_dbtp.value_or(peak), peak);
  }
  figures.tuner_failed = tuner_failed_;
  figures.tuner_failed_for = tuner_failed_ ? now_s_ - tuner_failed_since_ : 0;
  figures.tuner_port = tuner_failed_ ? tuner_port_ : std::string();
  figures.tuner_problem = tuner_failed_ ? tuner_problem_ : std::string();
  figures.destinations_down.clear();
  // Works on a copy, as down_ must keep the beginning for the next call. Down since 489 at second
  // 500 becomes 12 s.
  for (MonitorFigures::Down down : down_) {
    down.down_for = now_s_ - down.down_for + 1;
    figures.destinations_down.push_back(std::move(down));
  }
}

Monitor::Monitor(Station& station) : station_(station) {}
// Does nothing more if the monitor was not started or has already been stopped.
Monitor::~Monitor() { stop(); }

void Monitor::start() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // stopping_ is not cleared again, so a monitor runs once: a second start, or one after a stop,
    // does nothing.
    if (started_ || stopping_) return;
    started_ = true;
    station_name_ = station_.home_dir;
    silence_ = read_silence_settings(station_.home_dir);
    loudness_ = station_.snapshot()->loudness;
    // Must exist before the worker starts, since tick() uses it without a check.
    watch_ = std::make_unique<MonitorWatch>(silence_, loudness_);
    if (std::optional<AlertReceiver> receiver = read_alert_receiver(station_.home_dir)) {
      alerts_ = std::make_unique<AlertSender>(*receiver);
      alerts_->start();
    }
  }
  if (silence_.enabled)
    eventlog::log_event("dead air is input below %s for %s", threshold_text(silence_.threshold_dbfs).c_str(),
                        seconds_text(silence_.seconds).c_str());
  else
    eventlog::log_event("dead air is not watched (settings/silence: off)");
  if (loudness_.enabled)
    eventlog::log_event("loudness is watched: target %s +-%g LU for %s, true peak above %s in more than %s a minute "
                        "is clipping",
                        lufs_text(loudness_.target_lufs).c_str(), loudness_.tolerance_lu,
                        seconds_text(loudness_.seconds).c_str(), dbtp_text(loudness_.ceiling_dbtp).c_str(),
                        seconds_text(loudness_.clipped_seconds).c_str());
  else
    eventlog::log_event("loudness is not measured (settings/loudness: off)");
  if (alerts_) eventlog::log_event("alerts go to %s", alerts_->receiver().shown().c_str());
  // Called with mutex_ released, because publish() locks it and a std::mutex cannot be locked
  // twice by one thread. It comes before the worker starts, so the start is published ahead of
  // anything the watch finds.
  note(StationEvent::StationStarted, {});
  // The seconds are those of the audio that the monitor watches, which comes at the system's
  // pace: they are on the system's clock, which a test's clock leaves running.
  worker_.start_periodic("monitor", 1000, [this] { tick(); }, platform::Worker::First::AfterAPeriod,
                         platform::system_clock());
}

void Monitor::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_ || stopping_) return;
  }
  // Published while the alert sender still runs, so the stop's alert is in the queue before
  // alerts_->stop() below.
  note(StationEvent::StationStopping, {});
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  // The lock must be free here, as a tick in progress needs it to finish. The worker stops before
  // the alert sender, so that ticks are over when the queue is closed.
  worker_.stop();
  // The stop's own alert gets its moment; a receiver that is down or hangs costs no more.
  if (alerts_) alerts_->stop(2000);
}

void Monitor::tick() {
  // The stream is used without a check, so the station must have set it before start().
  const SourceStream& stream = *station_.stream;
  WatchedSecond second;
  // Wall time stamps the events and the history; the steady clock below measures durations, so
  // setting the system's time does not stretch or shorten an outage.
  second.unix_time = platform::system_clock().wall_ms() / 1000;
  second.now_s = platform::system_clock().steady_ms() / 1000;
  second.stream_open = stream.state != SourceStream::Closed;
  second.capture = stream.capture_state();
  second.capture_problem = stream.capture_problem();
  second.peak_left = stream.peak_left();
  second.peak_right = stream.peak_right();
  second.loudness = stream.loudness();
  second.destinations = stream.destination_figures();
  // One snapshot serves the three tuner fields, so port, state and problem belong together.
  const std::shared_ptr<const StationSnapshot> snapshot = station_.snapshot();
  second.tuner_port = snapshot->tuner_port;
  second.tuner_state = snapshot->tuner_state;
  second.tuner_problem = snapshot->tuner_problem;

  SecondSample sample;
  std::vector<EventNote> events;
  {
    // Held just for the watch, which figures() reads from other threads. It must be released
    // before publish(), which takes it again.
    std::lock_guard<std::mutex> lock(mutex_);
    events = watch_->tick(second, sample);
  }
  history_.record(sample);
  for (const EventNote& event : events) publish(event);
}

// Goes straight to publish() without passing the watch. Events with no sentence of their own here
// get their word and the reason, such as "capture_stalled: why.".
void Monitor::note(StationEvent event, const std::string& detail, const std::string& destination) {
  EventNote note;
  note.event = event;
  note.unix_time = platform::system_clock().wall_ms() / 1000;
  note.detail = detail;
  note.destination = destination;
  switch (event) {
    // Adjacent literals are joined at compile time, so VELVARONIX_VERSION must be a string
    // literal.
    case StationEvent::StationStarted: note.text = "velvaRoNix " VELVARONIX_VERSION " started."; break;
    case StationEvent::StationStopping: note.text = "Station stopping."; break;
    case StationEvent::TunerWriteFailed: note.text = "Tuner port write failed" + because(detail); break;
    default: note.text = std::string(station_event_word(event)) + because(detail); break;
  }
  publish(note);
}

void Monitor::publish(const EventNote& note) {
  // The station logs its own start and stop, the capture its stalls and failures, and the
  // radio port its write failures: the monitor adds the lines that nobody else writes.
  switch (note.event) {
    case StationEvent::DeadAirStarted:
    case StationEvent::DeadAirEnded:
    case StationEvent::DestinationDown:
    case StationEvent::DestinationBack:
    case StationEvent::TooQuietStarted:
    case StationEvent::TooQuietEnded:
    case StationEvent::TooLoudStarted:
    case StationEvent::TooLoudEnded:
    case StationEvent::ClippingStarted:
    case StationEvent::ClippingEnded:
      eventlog::log_event("%s", log_line(note.text).c_str());
      break;
    // Not logged here, but the event still goes on to the alert below.
    default: break;
  }
  // The pointer and the names are copied under the lock, and the alert's text is built and queued
  // after it is released. Without a receiver the pointer is null and nothing is queued.
  AlertSender* alerts = nullptr;
  std::string tuning;
  std::string station;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    alerts = alerts_.get();
    tuning = tuning_;
    station = station_name_;
  }
  if (alerts) alerts->queue(station_event_word(note.event), alert_json(note, station, tuning));
}

// Affects alerts built from now on; publish() copies the value under the same lock.
void Monitor::set_tuning(const std::string& tuning) {
  std::lock_guard<std::mutex> lock(mutex_);
  tuning_ = tuning;
}

MonitorFigures Monitor::figures() const {
  MonitorFigures figures;
  std::lock_guard<std::mutex> lock(mutex_);
  // Set here as well as in fill(), so the figures have these settings even while there is no
  // watch; before start() they are the defaults.
  figures.silence = silence_;
  figures.loudness = loudness_;
  if (watch_) watch_->fill(figures);
  if (alerts_) {
    figures.alerts_set = true;
    figures.alerts_sent = alerts_->sent();
    figures.alerts_failed = alerts_->failed();
    figures.alerts_dropped = alerts_->dropped();
  }
  return figures;
}
