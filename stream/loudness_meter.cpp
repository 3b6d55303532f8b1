#include "stream/loudness_meter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "platform/clock.h"

namespace {

constexpr unsigned CHANNELS = 2;

// How long the thread waits for a buffer before it looks again whether it is to stop.
constexpr std::int64_t TAKE_WAIT_MS = 200;

// The loudness of a mean square (both channels' summed, each weighted 1 as BS.1770 weighs
// left and right), in LUFS; silence is minus infinity.
double lufs_of(double energy) { return -0.691 + 10 * std::log10(energy); }

double shown_lufs(double energy) {
  const double value = lufs_of(energy);
  return std::isfinite(value) ? std::max(LOUDNESS_FLOOR_LUFS, value) : LOUDNESS_FLOOR_LUFS;
}

double dbtp(double linear) {
  return linear > 0 ? std::max(TRUE_PEAK_FLOOR_DBTP, 20 * std::log10(linear)) : TRUE_PEAK_FLOOR_DBTP;
}

// One second-order section: y[n] = b0 x[n] + b1 x[n-1] + b2 x[n-2] - a1 y[n-1] - a2 y[n-2].
struct Biquad {
  double b0, b1, b2, a1, a2;
};

// BS.1770's K-weighting at 44100 Hz: a shelf of about +4 dB above 1.5 kHz (the head's effect),
// then a high-pass at 38 Hz. Designed from the standard's analog prototypes by the bilinear
// transform, which gives the coefficients it tabulates for 48 kHz at that rate.
Biquad k_shelf() {
  constexpr double PI = 3.14159265358979323846;
  const double f0 = 1681.974450955533, gain_db = 3.999843853973347, q = 0.7071752369554196;
  const double k = std::tan(PI * f0 / LOUDNESS_RATE);
  const double vh = std::pow(10.0, gain_db / 20);
  const double vb = std::pow(vh, 0.4996667741545416);
  const double a0 = 1 + k / q + k * k;
  return {(vh + vb * k / q + k * k) / a0, 2 * (k * k - vh) / a0, (vh - vb * k / q + k * k) / a0,
          2 * (k * k - 1) / a0, (1 - k / q + k * k) / a0};
}

Biquad k_high_pass() {
  constexpr double PI = 3.14159265358979323846;
  const double f0 = 38.13547087602444, q = 0.5003270373238773;
  const double k = std::tan(PI * f0 / LOUDNESS_RATE);
  const double a0 = 1 + k / q + k * k;
  return {1, -2, 1, 2 * (k * k - 1) / a0, (1 - k / q + k * k) / a0};
}

// The measure's steps: mean squares of 100 ms of K-weighted audio. A gating block (400 ms, a
// new one every 100 ms: 75 % overlap) is the mean of 4, the short-term window of 30.
constexpr std::size_t STEP_FRAMES = LOUDNESS_RATE / 10;
constexpr std::size_t MOMENTARY_STEPS = 4;
constexpr std::size_t SHORT_TERM_STEPS = 30;

// Loudness values of a programme, in bins of 0.1 LU from the absolute gate (-70 LUFS) to +30
// LUFS, each with its count and the sum of its values' mean squares: the same memory for a
// run of months, and the gated means exact but for the one bin the relative gate falls in.
class LoudnessHistogram {
 public:
  static constexpr double LOWEST = -70;
  static constexpr double BIN_LU = 0.1;
  static constexpr std::size_t BINS = 1000;

  // A value at or below the absolute gate is not counted.
  void add(double energy) {
    const double value = lufs_of(energy);
    if (!(value > LOWEST)) return;
    const auto bin = std::min(BINS - 1, static_cast<std::size_t>((value - LOWEST) / BIN_LU));
    ++count_[bin];
    energy_[bin] += energy;
    ++total_count_;
    total_energy_ += energy;
  }
  void clear() { *this = LoudnessHistogram(); }
  bool empty() const { return total_count_ == 0; }

  // The first bin above a gate gate_lu below the mean of all counted values: the bins whose
  // middle lies above it.
  std::size_t first_above_relative_gate(double gate_lu) const {
    const double gate = lufs_of(total_energy_ / static_cast<double>(total_count_)) - gate_lu;
    std::size_t bin = 0;
    while (bin < BINS && middle(bin) <= gate) ++bin;
    return bin;
  }
  // BS.1770's integrated loudness: the mean of the gating blocks above the absolute gate
  // and 10 LU below their mean.
  double gated_lufs() const {
    if (empty()) return LOUDNESS_FLOOR_LUFS;
    double energy = 0;
    std::uint64_t count = 0;
    for (std::size_t bin = first_above_relative_gate(10); bin < BINS; ++bin) {
      energy += energy_[bin];
      count += count_[bin];
    }
    return count ? shown_lufs(energy / static_cast<double>(count)) : LOUDNESS_FLOOR_LUFS;
  }
  // EBU Tech 3342's loudness range: of the short-term values above the absolute gate and
  // 20 LU below their mean, the 95th percentile less the 10th.
  double range_lu() const {
    if (empty()) return 0;
    const std::size_t first = first_above_relative_gate(20);
    std::uint64_t count = 0;
    for (std::size_t bin = first; bin < BINS; ++bin) count += count_[bin];
    if (count == 0) return 0;
    const auto rank = [count](double fraction) {
      return static_cast<std::uint64_t>(static_cast<double>(count - 1) * fraction + 0.5);
    };
    const std::uint64_t low_rank = rank(0.10), high_rank = rank(0.95);
    double low = 0, high = 0;
    std::uint64_t below = 0;  // values in the bins before this one
    for (std::size_t bin = first; bin < BINS; ++bin) {
      if (count_[bin] == 0) continue;
      if (below <= low_rank && low_rank < below + count_[bin]) low = middle(bin);
      if (below <= high_rank && high_rank < below + count_[bin]) {
        high = middle(bin);
        break;
      }
      below += count_[bin];
    }
    return high - low;
  }

 private:
  static double middle(std::size_t bin) { return LOWEST + (static_cast<double>(bin) + 0.5) * BIN_LU; }

  std::uint64_t count_[BINS] = {};
  double energy_[BINS] = {};
  std::uint64_t total_count_ = 0;
  double total_energy_ = 0;
};

// Four floats, and two doubles, in one vector register (SSE2 on x86-64, which every build
// targets); the compiler's vector extensions, so the arithmetic reads as plain expressions.
typedef float Floats4 __attribute__((vector_size(16)));
typedef double Doubles2 __attribute__((vector_size(16)));

Floats4 load4(const float* at) {
  Floats4 value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// One output of a section, both channels at once, from the input now and the two before it
// and the two outputs before it. The term of the last output is added last: it is the only
// one that waits on the output before, so the rest is summed while that is under way.
Doubles2 section(const Biquad& f, Doubles2 x, Doubles2 x1, Doubles2 x2, Doubles2 y1, Doubles2 y2) {
  return (f.b0 * x + f.b1 * x1 + f.b2 * x2 - f.a2 * y2) - f.a1 * y1;
}

Floats4 larger(Floats4 a, Floats4 b) { return a > b ? a : b; }
Floats4 smaller(Floats4 a, Floats4 b) { return a < b ? a : b; }

float largest_of(Floats4 values) {
  return std::max(std::max(values[0], values[1]), std::max(values[2], values[3]));
}

// The true peak: the samples interpolated to four times the rate (BS.1770's way), by a
// 49-tap windowed-sinc filter in four phases, the highest magnitude of any. Phase 0 is the
// samples themselves. It runs over blocks that the compiler turns into vector operations.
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
    // The highest and the lowest value rather than the magnitude, four at a time (the zeros
    // after the samples change neither).
    Floats4 top = {0, 0, 0, 0}, bottom = top;
    for (std::size_t i = 0; i < count; i += 4) {
      const Floats4 x = load4(samples + i);
      top = larger(x, top);
      bottom = smaller(x, bottom);
    }
    float highest = largest_of(top);
    float lowest = -largest_of(-bottom);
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
      Floats4 high = load4(x), low = high;
      for (std::size_t v = 4; v < BLOCK; v += 4) {
        const Floats4 values = load4(x + v);
        high = larger(values, high);
        low = smaller(values, low);
      }
      magnitudes_[group] = std::max(largest_of(high), largest_of(-low));
    }
    static_assert(BLOCK == 16, "a block is four vectors");
    for (std::size_t begin = 0; begin < count; begin += BLOCK) {
      const std::size_t length = std::min(BLOCK, count - begin);
      const float largest = std::max(magnitudes_[begin / BLOCK], magnitudes_[begin / BLOCK + 1]);
      const float best = std::max({floor, highest, -lowest});
      if (largest * bound_ <= best) continue;
      for (int phase = 1; phase < FACTOR; ++phase) {
        // The block's 16 outputs in four vectors, summed in registers over the 12 taps.
        Floats4 out0 = {0, 0, 0, 0}, out1 = out0, out2 = out0, out3 = out0;
        for (int k = 0; k < TAPS - 1; ++k) {
          const float c = coefficients_[phase][k];
          const float* in = input.data() + begin + (TAPS - 1 - k);
          out0 += c * load4(in);
          out1 += c * load4(in + 4);
          out2 += c * load4(in + 8);
          out3 += c * load4(in + 12);
        }
        if (length == BLOCK) {
          highest = std::max(highest, largest_of(larger(larger(out0, out1), larger(out2, out3))));
          lowest = std::min(lowest, -largest_of(-smaller(smaller(out0, out1), smaller(out2, out3))));
        } else {
          // The last block of a call: its outputs past the samples are not the audio's.
          const Floats4 out[4] = {out0, out1, out2, out3};
          for (std::size_t i = 0; i < length; ++i) {
            const float value = out[i / 4][i % 4];
            highest = value > highest ? value : highest;
            lowest = value < lowest ? value : lowest;
          }
        }
      }
    }
    highest = std::max(highest, -lowest);
    history_[channel].assign(samples + count - (TAPS - 1), samples + count);
    return highest;
  }

  // The samples before the next start are taken as silence: a programme measured afresh has
  // nothing between its first sample and those before it.
  void forget_history() {
    for (auto& history : history_) std::fill(history.begin(), history.end(), 0.0f);
  }

 private:
  float coefficients_[FACTOR][TAPS];
  float bound_ = 0;
  std::vector<float> history_[CHANNELS];
  std::vector<float> input_;
  std::vector<float> magnitudes_;
};

}  // namespace

struct LoudnessMeter::States {
  const Biquad shelf = k_shelf();
  const Biquad high_pass = k_high_pass();
  // The filters' state, both channels in each vector: the shelf's last two inputs and
  // outputs, then the high-pass's last two outputs (its inputs are the shelf's outputs).
  Doubles2 filter[6] = {};
  // The step under way: its K-weighted squares summed over both channels, and its frames.
  double step_sum = 0;
  std::size_t step_frames = 0;
  // The last SHORT_TERM_STEPS steps' mean squares, a ring (zeros before the first), and how
  // many steps since the start or the last reset, up to the window's.
  double steps[SHORT_TERM_STEPS] = {};
  std::size_t next_step = 0;
  std::size_t steps_measured = 0;
  LoudnessHistogram blocks;      // the gating blocks: the integrated loudness
  LoudnessHistogram short_term;  // the short-term values every step: the range
  TruePeakMeter true_peak;

  // The mean square of the last count steps.
  double window(std::size_t count) const {
    double sum = 0;
    for (std::size_t i = 1; i <= count; ++i) sum += steps[(next_step + SHORT_TERM_STEPS - i) % SHORT_TERM_STEPS];
    return sum / static_cast<double>(count);
  }

  // K-weights frames (all within one step) and adds their squares to the step's sum. Each
  // section in direct form I, the channels side by side in vectors, the state in registers
  // for the run: the one chain from sample to sample is a multiply and a subtraction.
  void weigh(const std::int16_t* samples, std::size_t frames) {
    constexpr double SCALE = 1.0 / 32768;
    Doubles2 x1 = filter[0], x2 = filter[1], y1 = filter[2], y2 = filter[3], z1 = filter[4], z2 = filter[5];
    const Biquad s = shelf, h = high_pass;
    Doubles2 sum = {0, 0};
    for (std::size_t i = 0; i < frames; ++i) {
      const Doubles2 x = Doubles2{static_cast<double>(samples[2 * i]), static_cast<double>(samples[2 * i + 1])} * SCALE;
      const Doubles2 y = section(s, x, x1, x2, y1, y2);
      const Doubles2 z = section(h, y, y1, y2, z1, z2);
      x2 = x1;
      x1 = x;
      y2 = y1;
      y1 = y;
      z2 = z1;
      z1 = z;
      sum += z * z;
    }
    // Outputs that silence has decayed to next to nothing are made nothing: values that small
    // would become denormal numbers, on which arithmetic is many times slower.
    Doubles2 state[6] = {x1, x2, y1, y2, z1, z2};
    for (Doubles2& values : state)
      for (int c = 0; c < 2; ++c)
        if (std::fabs(values[c]) < 1e-15) values[c] = 0;
    std::copy(std::begin(state), std::end(state), filter);
    step_sum += sum[0] + sum[1];
    step_frames += frames;
  }

  // A step is complete: a gating block and a short-term value once there are enough steps.
  void end_step() {
    steps[next_step] = step_sum / STEP_FRAMES;
    next_step = (next_step + 1) % SHORT_TERM_STEPS;
    steps_measured = std::min(steps_measured + 1, SHORT_TERM_STEPS);
    step_sum = 0;
    step_frames = 0;
    if (steps_measured >= MOMENTARY_STEPS) blocks.add(window(MOMENTARY_STEPS));
    if (steps_measured >= SHORT_TERM_STEPS) short_term.add(window(SHORT_TERM_STEPS));
  }

  // The programme starts afresh: the steps, the windows, both histograms and the true peak's
  // samples before (the filters go on: the audio does).
  void restart_programme() {
    step_sum = 0;
    step_frames = 0;
    std::fill(std::begin(steps), std::end(steps), 0.0);
    next_step = 0;
    steps_measured = 0;
    blocks.clear();
    short_term.clear();
    true_peak.forget_history();
  }
};

LoudnessMeter::LoudnessMeter() : states_(std::make_unique<States>()) {}
LoudnessMeter::~LoudnessMeter() = default;

void LoudnessMeter::add(const std::int16_t* samples, std::size_t frames) {
  // In runs that end on each step's boundary (and so on each second's, a whole number of
  // steps), so that each second's true peak is its own.
  while (frames > 0) {
    const std::size_t run = std::min(frames, STEP_FRAMES - states_->step_frames);
    states_->weigh(samples, run);
    if (states_->step_frames == STEP_FRAMES) states_->end_step();
    for (unsigned channel = 0; channel < CHANNELS; ++channel) {
      // Values up to the lower of the second's and the programme's peak so far change
      // neither (a reset of the programme leaves the second's).
      const auto floor = static_cast<float>(std::min(running_peak_[channel], programme_peak_[channel]));
      const double peak = states_->true_peak.peak(channel, samples, run, floor);
      running_peak_[channel] = std::max(running_peak_[channel], peak);
      programme_peak_[channel] = std::max(programme_peak_[channel], peak);
    }
    samples += run * CHANNELS;
    frames -= run;
    frames_in_second_ += run;
    if (frames_in_second_ == LOUDNESS_RATE) {
      frames_in_second_ = 0;
      for (unsigned channel = 0; channel < CHANNELS; ++channel)
        last_peak_[channel] = std::exchange(running_peak_[channel], 0);
    }
  }
}

LoudnessReading LoudnessMeter::reading() const {
  LoudnessReading reading;
  reading.momentary_lufs = shown_lufs(states_->window(MOMENTARY_STEPS));
  reading.short_term_lufs = shown_lufs(states_->window(SHORT_TERM_STEPS));
  reading.integrated_lufs = states_->blocks.gated_lufs();
  reading.range_lu = states_->short_term.range_lu();
  reading.true_peak_left_dbtp = dbtp(last_peak_[0]);
  reading.true_peak_right_dbtp = dbtp(last_peak_[1]);
  return reading;
}

double LoudnessMeter::programme_true_peak_dbtp(unsigned channel) const {
  return channel < CHANNELS ? dbtp(programme_peak_[channel]) : TRUE_PEAK_FLOOR_DBTP;
}

void LoudnessMeter::reset_programme() {
  states_->restart_programme();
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
    // it is on the system's clock (a test's clock is left alone).
    if (!queue_.pop(samples, TAKE_WAIT_MS, platform::system_clock())) continue;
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
    // The figures once a second of audio: the readers look once a second.
    if (fresh_frames < LOUDNESS_WINDOW_FRAMES || (unpublished_frames < LOUDNESS_RATE && !empty_now())) continue;
    unpublished_frames = 0;
    const LoudnessReading now = meter.reading();
    // A restart while this buffer was measured leaves the figures absent: the buffer may be
    // from before the break.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!restart_) reading_ = now;
  }
}
