#include "stream/loudness_meter.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

constexpr unsigned CHANNELS = 2;

// How long the thread waits for a buffer before it looks again whether it is to stop.
constexpr std::int64_t TAKE_WAIT_MS = 200;

double lufs(ebur128_state* state, int (*measure)(ebur128_state*, double*)) {
  double value = -HUGE_VAL;
  if (!state || measure(state, &value) != EBUR128_SUCCESS || !std::isfinite(value)) return LOUDNESS_FLOOR_LUFS;
  return std::max(LOUDNESS_FLOOR_LUFS, value);
}

double dbtp(double linear) {
  return linear > 0 ? std::max(TRUE_PEAK_FLOOR_DBTP, 20 * std::log10(linear)) : TRUE_PEAK_FLOOR_DBTP;
}

ebur128_state* programme_state() {
  return ebur128_init(CHANNELS, LOUDNESS_RATE, EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_HISTOGRAM);
}

}  // namespace

struct LoudnessMeter::States {
  ebur128_state* live = ebur128_init(CHANNELS, LOUDNESS_RATE, EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_TRUE_PEAK);
  ebur128_state* programme = programme_state();
  ~States() {
    if (live) ebur128_destroy(&live);
    if (programme) ebur128_destroy(&programme);
  }
};

LoudnessMeter::LoudnessMeter() : states_(std::make_unique<States>()) {}
LoudnessMeter::~LoudnessMeter() = default;

void LoudnessMeter::add(const std::int16_t* samples, std::size_t frames) {
  // In steps that end on each second's boundary, so that each second's true peak is its own.
  while (frames > 0) {
    const std::size_t step = std::min(frames, LOUDNESS_RATE - frames_in_second_);
    if (states_->programme) ebur128_add_frames_short(states_->programme, samples, step);
    if (states_->live) {
      ebur128_add_frames_short(states_->live, samples, step);
      for (unsigned channel = 0; channel < CHANNELS; ++channel) {
        double peak = 0;
        if (ebur128_prev_true_peak(states_->live, channel, &peak) != EBUR128_SUCCESS) continue;
        running_peak_[channel] = std::max(running_peak_[channel], peak);
        programme_peak_[channel] = std::max(programme_peak_[channel], peak);
      }
    }
    samples += step * CHANNELS;
    frames -= step;
    frames_in_second_ += step;
    if (frames_in_second_ == LOUDNESS_RATE) {
      frames_in_second_ = 0;
      for (unsigned channel = 0; channel < CHANNELS; ++channel)
        last_peak_[channel] = std::exchange(running_peak_[channel], 0);
    }
  }
}

LoudnessReading LoudnessMeter::reading() const {
  LoudnessReading reading;
  reading.momentary_lufs = lufs(states_->live, ebur128_loudness_momentary);
  reading.short_term_lufs = lufs(states_->live, ebur128_loudness_shortterm);
  reading.integrated_lufs = lufs(states_->programme, ebur128_loudness_global);
  double range = 0;
  if (states_->programme && ebur128_loudness_range(states_->programme, &range) == EBUR128_SUCCESS &&
      std::isfinite(range))
    reading.range_lu = range;
  reading.true_peak_left_dbtp = dbtp(last_peak_[0]);
  reading.true_peak_right_dbtp = dbtp(last_peak_[1]);
  return reading;
}

double LoudnessMeter::programme_true_peak_dbtp(unsigned channel) const {
  return channel < CHANNELS ? dbtp(programme_peak_[channel]) : TRUE_PEAK_FLOOR_DBTP;
}

void LoudnessMeter::reset_programme() {
  if (states_->programme) ebur128_destroy(&states_->programme);
  states_->programme = programme_state();
  programme_peak_[0] = 0;
  programme_peak_[1] = 0;
}

LoudnessTracker::~LoudnessTracker() { stop(); }

void LoudnessTracker::start() {
  if (worker_.running()) return;
  {
    // A new run measures afresh: nothing of an earlier one is shown.
    std::lock_guard<std::mutex> lock(mutex_);
    reading_.reset();
    restart_ = false;
  }
  worker_.start("loudness", [this] { run(); });
}

void LoudnessTracker::stop() {
  if (!worker_.running()) return;
  worker_.request_stop();
  queue_.interrupt();
  worker_.stop();
  queue_.clear();
}

void LoudnessTracker::feed(const unsigned char* bytes, std::size_t frames) {
  std::vector<std::int16_t> samples(frames * 2);
  for (std::size_t i = 0; i < samples.size(); ++i, bytes += 2)
    samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8)));
  queue_.push(std::move(samples), [this](const std::vector<std::int16_t>&) { ++dropped_; });
}

void LoudnessTracker::restart() {
  std::lock_guard<std::mutex> lock(mutex_);
  restart_ = true;
  reading_.reset();
}

void LoudnessTracker::reset_integrated() { reset_wanted_ = true; }

std::optional<LoudnessReading> LoudnessTracker::reading() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reading_;
}

void LoudnessTracker::run() {
  LoudnessMeter meter;
  std::size_t fresh_frames = 0;  // measured since the start or the last restart
  std::vector<std::int16_t> samples;
  while (!worker_.stopping()) {
    // The queue's wait is on the station's clock, but the audio comes at the system's pace:
    // a wait that ends early only looks again.
    if (!queue_.pop(samples, TAKE_WAIT_MS)) continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (std::exchange(restart_, false)) fresh_frames = 0;
    }
    if (reset_wanted_.exchange(false)) meter.reset_programme();
    meter.add(samples.data(), samples.size() / 2);
    queue_.done();
    fresh_frames += samples.size() / 2;
    if (fresh_frames < LOUDNESS_WINDOW_FRAMES) continue;
    const LoudnessReading now = meter.reading();
    // A restart while this buffer was measured leaves the figures absent: the buffer may be
    // from before the break.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!restart_) reading_ = now;
  }
}
