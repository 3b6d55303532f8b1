#include "stream/loudness_meter.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/clock.h"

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

ebur128_state* new_state() {
  return ebur128_init(CHANNELS, LOUDNESS_RATE,
                      EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_HISTOGRAM);
}

}  // namespace

// The true peak: the samples interpolated to four times the rate (BS.1770's way), by a
// 49-tap windowed-sinc filter in four phases, the highest magnitude of any. Phase 0 is the
// samples themselves. Measured here rather than by libebur128, whose interpolator costs
// several times the rest of the meter, since this one runs over blocks the compiler turns
// into vector operations.
class TruePeakMeter {
 public:
  static constexpr int FACTOR = 4;
  static constexpr int TAPS = 13;  // per phase: 49 taps in all
  static constexpr std::size_t BLOCK = 16;  // output samples a skip decides on

  TruePeakMeter() {
    constexpr int ALL = 49;
    constexpr double PI = 3.14159265358979323846;
    for (int phase = 0; phase < FACTOR; ++phase) {
      double sum = 0;
      for (int k = 0; k < TAPS; ++k) {
        const int n = k * FACTOR + phase;
        double value = 0;
        if (n < ALL) {
          const double x = (n - (ALL - 1) / 2.0) / FACTOR;
          const double sinc = x == 0 ? 1 : std::sin(PI * x) / (PI * x);
          value = sinc * 0.5 * (1 - std::cos(2 * PI * n / (ALL - 1)));
        }
        coefficients_[phase][k] = value;
        sum += value;
      }
      // Each phase passes a steady level unchanged.
      for (int k = 0; k < TAPS; ++k) coefficients_[phase][k] = static_cast<float>(coefficients_[phase][k] / sum);
    }
    // The largest sum of a phase's weights' magnitudes, with a margin for the float sums'
    // rounding (12 terms: a relative error below 1e-6).
    double largest = 0;
    for (int phase = 1; phase < FACTOR; ++phase) {
      double sum = 0;
      for (int k = 0; k < TAPS - 1; ++k) sum += std::fabs(coefficients_[phase][k]);
      largest = std::max(largest, sum);
    }
    bound_ = static_cast<float>(largest * (1 + 1e-4));
    for (auto& history : history_) history.assign(TAPS - 1, 0.0f);
  }

  // The highest interpolated magnitude of one channel of count interleaved stereo frames (as
  // fractions of full scale), the samples before them taken into account, or any value not
  // above floor when none passes it: the caller keeps the maximum of floor and this.
  float peak(unsigned channel, const std::int16_t* interleaved, std::size_t count, float floor) {
    std::vector<float>& input = input_;
    // The history, the samples, and zeros that the last block's whole-block sums and bound
    // run into.
    input.resize(TAPS - 1 + count + 2 * BLOCK);
    std::copy(history_[channel].begin(), history_[channel].end(), input.begin());
    float* samples = input.data() + (TAPS - 1);
    std::fill(samples + count, samples + count + 2 * BLOCK, 0.0f);
    for (std::size_t i = 0; i < count; ++i) samples[i] = interleaved[i * CHANNELS + channel] / 32768.0f;
    // Phase 0 is the samples themselves (its filter a single tap of 1), so only the three
    // phases between them are computed, each of 12 taps (its 13th is past the filter's end).
    // The highest and the lowest value rather than the magnitude, in plain comparisons: loops
    // of this shape become vector operations.
    float highest = 0;
    float lowest = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const float x = samples[i];
      highest = x > highest ? x : highest;
      lowest = x < lowest ? x : lowest;
    }
    // A value between samples is a weighted sum of the 12 samples around it, so its magnitude
    // is at most the largest sum of a phase's weights' magnitudes times their largest sample
    // magnitude: a block whose samples cannot lift it above the peak so far (or floor) is not
    // interpolated, which leaves the result exactly what it would have been.
    // The largest magnitude of each group of BLOCK inputs: block outputs i take in inputs
    // i + 1 .. i + 12 (input counts the history's 12 first), all within the block's group and
    // the next.
    const std::size_t groups = input.size() / BLOCK;
    magnitudes_.resize(groups);
    for (std::size_t group = 0; group < groups; ++group) {
      const float* x = input.data() + group * BLOCK;
      float top = 0;
      float bottom = 0;
      for (std::size_t i = 0; i < BLOCK; ++i) {
        top = x[i] > top ? x[i] : top;
        bottom = x[i] < bottom ? x[i] : bottom;
      }
      magnitudes_[group] = std::max(top, -bottom);
    }
    for (std::size_t begin = 0; begin < count; begin += BLOCK) {
      const std::size_t length = std::min(BLOCK, count - begin);
      const float largest = std::max(magnitudes_[begin / BLOCK], magnitudes_[begin / BLOCK + 1]);
      const float best = std::max({floor, highest, -lowest});
      if (largest * bound_ <= best) continue;
      for (int phase = 1; phase < FACTOR; ++phase) {
        float out[BLOCK] = {};
        for (int k = 0; k < TAPS - 1; ++k) {
          const float c = coefficients_[phase][k];
          const float* __restrict in = input.data() + begin + (TAPS - 1 - k);
          for (std::size_t i = 0; i < BLOCK; ++i) out[i] += c * in[i];
        }
        for (std::size_t i = 0; i < length; ++i) {
          highest = out[i] > highest ? out[i] : highest;
          lowest = out[i] < lowest ? out[i] : lowest;
        }
      }
    }
    highest = std::max(highest, -lowest);
    history_[channel].assign(samples + count - (TAPS - 1), samples + count);
    return highest;
  }

 private:
  float coefficients_[FACTOR][TAPS];
  float bound_ = 0;
  std::vector<float> history_[CHANNELS];
  std::vector<float> input_;
  std::vector<float> magnitudes_;
};

struct LoudnessMeter::States {
  ebur128_state* state = new_state();
  TruePeakMeter true_peak;
  ~States() {
    if (state) ebur128_destroy(&state);
  }
};

LoudnessMeter::LoudnessMeter() : states_(std::make_unique<States>()) {}
LoudnessMeter::~LoudnessMeter() = default;

void LoudnessMeter::add(const std::int16_t* samples, std::size_t frames) {
  // In steps that end on each second's boundary, so that each second's true peak is its own.
  while (frames > 0) {
    const std::size_t step = std::min(frames, LOUDNESS_RATE - frames_in_second_);
    if (states_->state) ebur128_add_frames_short(states_->state, samples, step);
    for (unsigned channel = 0; channel < CHANNELS; ++channel) {
      // Values up to the lower of the second's and the programme's peak so far change
      // neither (a reset of the programme leaves the second's).
      const auto floor = static_cast<float>(std::min(running_peak_[channel], programme_peak_[channel]));
      const double peak = states_->true_peak.peak(channel, samples, step, floor);
      running_peak_[channel] = std::max(running_peak_[channel], peak);
      programme_peak_[channel] = std::max(programme_peak_[channel], peak);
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
  reading.momentary_lufs = lufs(states_->state, ebur128_loudness_momentary);
  reading.short_term_lufs = lufs(states_->state, ebur128_loudness_shortterm);
  reading.integrated_lufs = lufs(states_->state, ebur128_loudness_global);
  double range = 0;
  if (states_->state && ebur128_loudness_range(states_->state, &range) == EBUR128_SUCCESS && std::isfinite(range))
    reading.range_lu = range;
  reading.true_peak_left_dbtp = dbtp(last_peak_[0]);
  reading.true_peak_right_dbtp = dbtp(last_peak_[1]);
  return reading;
}

double LoudnessMeter::programme_true_peak_dbtp(unsigned channel) const {
  return channel < CHANNELS ? dbtp(programme_peak_[channel]) : TRUE_PEAK_FLOOR_DBTP;
}

void LoudnessMeter::reset_programme() {
  if (states_->state) ebur128_destroy(&states_->state);
  states_->state = new_state();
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
  fed_.set();
  worker_.stop();
  queue_.clear();
}

void LoudnessTracker::feed(const unsigned char* bytes, std::size_t frames) {
  std::vector<std::int16_t> samples(frames * 2);
  for (std::size_t i = 0; i < samples.size(); ++i, bytes += 2)
    samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8)));
  queue_.push(std::move(samples), [this](const std::vector<std::int16_t>&) { ++dropped_; });
  fed_.set();
}

void LoudnessTracker::restart() {
  std::lock_guard<std::mutex> lock(mutex_);
  restart_ = true;
  reading_.reset();
}

void LoudnessTracker::reset_integrated() {
  // The measure starts afresh as after a break: nothing is shown until a window of audio
  // since the reset has been measured.
  std::lock_guard<std::mutex> lock(mutex_);
  reset_wanted_ = true;
  restart_ = true;
  reading_.reset();
}

std::optional<LoudnessReading> LoudnessTracker::reading() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reading_;
}

void LoudnessTracker::run() {
  LoudnessMeter meter;
  std::size_t fresh_frames = 0;  // measured since the start or the last restart
  std::size_t unpublished_frames = 0;  // measured since the figures were last published
  // Nothing shown yet (a start, a restart): the first figures go out as soon as they can.
  auto empty_now = [this] {
    std::lock_guard<std::mutex> lock(mutex_);
    return !reading_.has_value();
  };
  std::vector<std::int16_t> samples;
  while (!worker_.stopping()) {
    // The audio comes at the system's pace, whatever clock the station reads: the wait for
    // it is on the system's clock (a test's clock is left alone), and the queue is only
    // looked at.
    if (!queue_.pop(samples, 0)) {
      platform::system_clock().wait(fed_, TAKE_WAIT_MS);
      continue;
    }
    bool reset = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (std::exchange(restart_, false)) fresh_frames = 0;
      reset = std::exchange(reset_wanted_, false);
    }
    if (reset) meter.reset_programme();
    meter.add(samples.data(), samples.size() / 2);
    queue_.done();
    fresh_frames += samples.size() / 2;
    unpublished_frames += samples.size() / 2;
    // The figures once a second of audio (the readers look once a second): reading the
    // integrated loudness and the range costs a third of a second's measuring.
    if (fresh_frames < LOUDNESS_WINDOW_FRAMES || (unpublished_frames < LOUDNESS_RATE && !empty_now())) continue;
    unpublished_frames = 0;
    const LoudnessReading now = meter.reading();
    // A restart while this buffer was measured leaves the figures absent: the buffer may be
    // from before the break.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!restart_) reading_ = now;
  }
}
