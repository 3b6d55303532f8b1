// Loudness as broadcasters measure it (ITU-R BS.1770, EBU R128, EBU Tech 3342): the momentary
// (400 ms) and short-term (3 s) loudness, the integrated loudness and the loudness range of the
// programme since the start or the operator's reset, and the true peak of each channel, of
// 44100 Hz 16-bit stereo PCM. The measure is the standards' own, written for this one format:
// K-weighted mean squares of each 100 ms, from which every figure follows, in a few kilobytes
// and a fraction of a general meter's time (the unit tests hold it to libebur128's figures,
// the end-to-end tests to ffmpeg's).
//
// LoudnessMeter does the measuring where it is called; LoudnessTracker runs one off the
// capture callback: the callback hands it each buffer (a copy into a bounded queue, never a
// wait), and a thread of its own ("loudness") measures and publishes the figures.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/bounded_queue.h"
#include "platform/worker.h"

// Loudness figures as the status, the monitor and the metrics show them. A loudness below
// LOUDNESS_FLOOR_LUFS (silence, or a programme with nothing above the gate yet) reads as the
// floor; a true peak of silence as TRUE_PEAK_FLOOR_DBTP.
constexpr double LOUDNESS_FLOOR_LUFS = -70;
constexpr double TRUE_PEAK_FLOOR_DBTP = -120;

struct LoudnessReading {
  double momentary_lufs = LOUDNESS_FLOOR_LUFS;
  double short_term_lufs = LOUDNESS_FLOOR_LUFS;
  double integrated_lufs = LOUDNESS_FLOOR_LUFS;  // gated, since the start or the last reset
  double range_lu = 0;                           // loudness range, over the same time
  // The highest true peak of each channel in the last whole second of audio.
  double true_peak_left_dbtp = TRUE_PEAK_FLOOR_DBTP;
  double true_peak_right_dbtp = TRUE_PEAK_FLOOR_DBTP;
};

// The frames of 44100 Hz audio in a second, and in the short-term window: a meter shows its
// figures once it has measured a whole window of audio.
constexpr std::size_t LOUDNESS_RATE = 44100;
constexpr std::size_t LOUDNESS_WINDOW_FRAMES = 3 * LOUDNESS_RATE;

// Not thread-safe: one thread measures and reads.
class LoudnessMeter {
 public:
  LoudnessMeter();
  ~LoudnessMeter();
  LoudnessMeter(const LoudnessMeter&) = delete;
  LoudnessMeter& operator=(const LoudnessMeter&) = delete;

  // Measures frames of interleaved stereo samples (left, right).
  void add(const std::int16_t* samples, std::size_t frames);
  // The figures now. The true peaks are those of the last whole second measured.
  LoudnessReading reading() const;
  // The highest true peak of a channel (0 left, 1 right) since the start or the last reset, in
  // dBTP.
  double programme_true_peak_dbtp(unsigned channel) const;
  // The whole measure starts afresh: the integrated loudness, the range and the programme's
  // true peak, and with them the momentary and short-term windows (they come from the same
  // 100 ms steps).
  void reset_programme();

 private:
  // The K-weighting filters, the last 3 s of steps, the programme's gating blocks and
  // short-term values in histograms (so that the memory stays the same over a run of months),
  // and the true-peak interpolator.
  struct States;
  std::unique_ptr<States> states_;
  std::size_t frames_in_second_ = 0;
  double running_peak_[2] = {0, 0};  // of the second under way, linear
  double last_peak_[2] = {0, 0};     // of the last whole second, linear
  double programme_peak_[2] = {0, 0};
};

class LoudnessTracker {
 public:
  // Capture buffers waiting to be measured beyond this many push out the oldest (counted).
  static constexpr std::size_t QUEUE_BUFFERS = 16;

  LoudnessTracker() = default;
  ~LoudnessTracker();  // stops
  LoudnessTracker(const LoudnessTracker&) = delete;
  LoudnessTracker& operator=(const LoudnessTracker&) = delete;

  // Starts and stops the measuring thread; the owner's. Each start measures afresh, and what
  // is queued when it stops is dropped unmeasured.
  void start();
  void stop();

  // The capture callback's: copies frames of 16-bit little-endian stereo PCM for measuring.
  // Never waits: a full queue drops its oldest buffer.
  void feed(const unsigned char* bytes, std::size_t frames);
  // The audio broke off: no figure is shown until a whole short-term window of new audio has
  // been measured (the integrated loudness and the range go on). Any thread.
  void restart();
  // The integrated loudness and the range start afresh with the next buffer, and as after a
  // restart no figure is shown until a whole window since has been measured. Any thread.
  void reset_integrated();

  // The figures as last measured; none before a whole window of audio since the start or
  // the last restart. Any thread; takes a lock held only for a copy.
  std::optional<LoudnessReading> reading() const;
  // Buffers dropped from a full queue, unmeasured. Any thread.
  std::uint64_t buffers_dropped() const { return dropped_; }

 private:
  void run();

  platform::BoundedQueue<std::vector<std::int16_t>> queue_{QUEUE_BUFFERS};
  platform::Worker worker_;  // "loudness"
  std::atomic<std::uint64_t> dropped_{0};
  mutable std::mutex mutex_;  // guards reading_, restart_ and reset_wanted_
  bool reset_wanted_ = false;
  std::optional<LoudnessReading> reading_;
  bool restart_ = false;
};
