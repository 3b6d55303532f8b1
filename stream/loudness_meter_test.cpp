#include "stream/loudness_meter.h"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr double PI = 3.14159265358979323846;

// Seconds of a stereo sine of 997 Hz at level dBFS in both channels, interleaved.
std::vector<std::int16_t> sine(double dbfs, double seconds) {
  const std::size_t frames = static_cast<std::size_t>(seconds * LOUDNESS_RATE);
  const double amplitude = 32767 * std::pow(10.0, dbfs / 20);
  std::vector<std::int16_t> samples(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    const auto value = static_cast<std::int16_t>(std::lround(amplitude * std::sin(2 * PI * 997 * i / LOUDNESS_RATE)));
    samples[2 * i] = value;
    samples[2 * i + 1] = value;
  }
  return samples;
}

// The same samples as the capture hands them on: 16-bit little-endian bytes.
std::vector<unsigned char> as_bytes(const std::vector<std::int16_t>& samples) {
  std::vector<unsigned char> bytes(samples.size() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto word = static_cast<std::uint16_t>(samples[i]);
    bytes[2 * i] = static_cast<unsigned char>(word & 0xFF);
    bytes[2 * i + 1] = static_cast<unsigned char>(word >> 8);
  }
  return bytes;
}

template <typename Condition>
bool wait_until(Condition condition, int limit_ms = 5000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace

// A stereo sine at -20 dBFS is -20 LUFS by the standard's calibration, momentary, short-term
// and integrated, with no loudness range and a true peak of -20 dBTP; silence reads as the
// floors; a reset of the programme starts the measure afresh.
TEST(LoudnessMeter, ReadsTheCalibrationSineAndStartsTheProgrammeAfreshOnAReset) {
  LoudnessMeter meter;
  const LoudnessReading silent = meter.reading();
  EXPECT_EQ(silent.short_term_lufs, LOUDNESS_FLOOR_LUFS);
  EXPECT_EQ(silent.integrated_lufs, LOUDNESS_FLOOR_LUFS);
  EXPECT_EQ(silent.true_peak_left_dbtp, TRUE_PEAK_FLOOR_DBTP);

  const std::vector<std::int16_t> tone = sine(-20, 10);
  // In pieces of a capture buffer, as the tracker hands them over.
  for (std::size_t at = 0; at < tone.size(); at += 2 * 11520)
    meter.add(tone.data() + at, std::min<std::size_t>(11520, (tone.size() - at) / 2));
  const LoudnessReading reading = meter.reading();
  EXPECT_NEAR(reading.momentary_lufs, -20, 0.1);
  EXPECT_NEAR(reading.short_term_lufs, -20, 0.1);
  EXPECT_NEAR(reading.integrated_lufs, -20, 0.1);
  EXPECT_NEAR(reading.range_lu, 0, 0.1);
  EXPECT_NEAR(reading.true_peak_left_dbtp, -20, 0.1);
  EXPECT_NEAR(reading.true_peak_right_dbtp, -20, 0.1);
  EXPECT_NEAR(meter.programme_true_peak_dbtp(1), -20, 0.1);

  meter.reset_programme();
  EXPECT_EQ(meter.reading().integrated_lufs, LOUDNESS_FLOOR_LUFS);
  EXPECT_EQ(meter.programme_true_peak_dbtp(0), TRUE_PEAK_FLOOR_DBTP);
  const std::vector<std::int16_t> louder = sine(-10, 4);
  meter.add(louder.data(), louder.size() / 2);
  EXPECT_NEAR(meter.reading().short_term_lufs, -10, 0.1);
  // Only the louder tone since the reset counts.
  EXPECT_NEAR(meter.reading().integrated_lufs, -10, 0.1);
  // The last whole second's true peak.
  EXPECT_NEAR(meter.reading().true_peak_left_dbtp, -10, 0.1);
}

namespace {

// Seconds of audio made frame by frame: f(i) gives the left and right values of frame i, as
// fractions of full scale.
std::vector<std::int16_t> made(double seconds, const std::function<std::pair<double, double>(std::size_t)>& f) {
  const std::size_t frames = static_cast<std::size_t>(seconds * LOUDNESS_RATE);
  std::vector<std::int16_t> samples(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    const auto [left, right] = f(i);
    samples[2 * i] = static_cast<std::int16_t>(std::lround(std::clamp(left, -1.0, 1.0) * 32767));
    samples[2 * i + 1] = static_cast<std::int16_t>(std::lround(std::clamp(right, -1.0, 1.0) * 32767));
  }
  return samples;
}

// Pink noise (white noise through Paul Kellet's filter) at about level dBFS RMS, the same
// every run for a seed.
std::vector<std::int16_t> pink(double dbfs, double seconds, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> white(-1, 1);
  double b[2][7] = {};
  const double gain = std::pow(10.0, dbfs / 20) / 0.1;  // the filter's RMS is about 0.1 of white noise's
  return made(seconds, [&](std::size_t) {
    double out[2];
    for (int c = 0; c < 2; ++c) {
      const double w = white(random) * 0.577;
      b[c][0] = 0.99886 * b[c][0] + w * 0.0555179;
      b[c][1] = 0.99332 * b[c][1] + w * 0.0750759;
      b[c][2] = 0.96900 * b[c][2] + w * 0.1538520;
      b[c][3] = 0.86650 * b[c][3] + w * 0.3104856;
      b[c][4] = 0.55000 * b[c][4] + w * 0.5329522;
      b[c][5] = -0.7616 * b[c][5] - w * 0.0168980;
      out[c] = (b[c][0] + b[c][1] + b[c][2] + b[c][3] + b[c][4] + b[c][5] + b[c][6] + w * 0.5362) * 0.11 * gain;
      b[c][6] = w * 0.115926;
    }
    return std::pair{out[0], out[1]};
  });
}

std::vector<std::int16_t> joined(std::initializer_list<std::vector<std::int16_t>> parts) {
  std::vector<std::int16_t> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

}  // namespace

// The meter against libebur128 on the same audio, fed in capture buffers: the momentary and
// short-term loudness every 5 s (on the meter's 100 ms steps, where both windows hold the same
// audio), and at the end the integrated loudness, the range and the true peak. Cases for the
// K-weighting's two ends (a 50 Hz tone in one channel, 10 kHz in the other: the high-pass and
// the shelf), the gates (silence, a quiet stretch 30 LU below the rest) and a reset.
TEST(LoudnessMeter, AgreesWithLibebur128) {
  constexpr double PI = 3.14159265358979323846;
  auto tones = made(20, [&](std::size_t i) {
    const double t = static_cast<double>(i) / LOUDNESS_RATE;
    return std::pair{0.3 * std::sin(2 * PI * 50 * t), 0.05 * std::sin(2 * PI * 10000 * t)};
  });
  struct Case {
    const char* name;
    std::vector<std::int16_t> audio;
    double reset_at_seconds;  // 0: none
  };
  const std::vector<Case> cases = {
      {"pink noise", pink(-20, 30, 1), 0},
      {"a tone at each end of the weighting", tones, 0},
      {"quiet, loud, silent and medium stretches",
       joined({pink(-40, 10, 2), pink(-12, 15, 3), std::vector<std::int16_t>(10 * 2 * LOUDNESS_RATE, 0), pink(-24, 15, 4),
               pink(-10, 5, 5)}),
       0},
      {"a reset between a loud and a quiet programme", joined({pink(-10, 15, 6), pink(-30, 20, 7)}), 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoudnessMeter meter;
    ebur128_state* reference = ebur128_init(
        2, LOUDNESS_RATE, EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK);
    ASSERT_NE(reference, nullptr);
    const std::size_t frames = c.audio.size() / 2;
    const std::size_t checkpoint = 5 * LOUDNESS_RATE;
    const auto reset_frame = static_cast<std::size_t>(c.reset_at_seconds * LOUDNESS_RATE);
    for (std::size_t at = 0; at < frames;) {
      std::size_t piece = std::min<std::size_t>({11520, frames - at, checkpoint - at % checkpoint});
      if (reset_frame > at) piece = std::min(piece, reset_frame - at);
      meter.add(c.audio.data() + 2 * at, piece);
      ASSERT_EQ(ebur128_add_frames_short(reference, c.audio.data() + 2 * at, piece), EBUR128_SUCCESS);
      at += piece;
      if (at == reset_frame) {
        meter.reset_programme();
        ebur128_destroy(&reference);
        reference = ebur128_init(2, LOUDNESS_RATE,
                                 EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK);
      }
      if (at % checkpoint != 0 || at - reset_frame < 3 * LOUDNESS_RATE) continue;
      SCOPED_TRACE(testing::Message() << "at " << at / LOUDNESS_RATE << " s");
      double momentary = 0, short_term = 0;
      ebur128_loudness_momentary(reference, &momentary);
      ebur128_loudness_shortterm(reference, &short_term);
      const LoudnessReading reading = meter.reading();
      EXPECT_NEAR(reading.momentary_lufs, std::max(LOUDNESS_FLOOR_LUFS, momentary), 0.05);
      EXPECT_NEAR(reading.short_term_lufs, std::max(LOUDNESS_FLOOR_LUFS, short_term), 0.05);
    }
    double integrated = 0, range = 0, peak[2] = {};
    ebur128_loudness_global(reference, &integrated);
    ebur128_loudness_range(reference, &range);
    ebur128_true_peak(reference, 0, &peak[0]);
    ebur128_true_peak(reference, 1, &peak[1]);
    ebur128_destroy(&reference);
    const LoudnessReading reading = meter.reading();
    EXPECT_NEAR(reading.integrated_lufs, integrated, 0.1);
    // libebur128 takes a short-term value each second, the meter each 100 ms (as EBU Tech
    // 3342 asks): the percentiles come from more values.
    EXPECT_NEAR(reading.range_lu, range, 0.5);
    for (unsigned channel = 0; channel < 2; ++channel)
      EXPECT_NEAR(meter.programme_true_peak_dbtp(channel), 20 * std::log10(peak[channel]), 0.2) << channel;
    std::printf("%s: integrated %.2f LUFS (libebur128 %.2f), range %.2f LU (%.2f)\n", c.name, reading.integrated_lufs,
                integrated, reading.range_lu, range);
  }
}

// A quarter-rate tone in phase between its samples (+a, +a, -a, -a, ...) peaks at a * sqrt(2)
// between them. Its true peak is found wherever it comes: alone, after a click whose sample is
// above the tone's samples but below its peak (earlier in the same second, or in the same
// buffer), and after a reset of the programme behind a click louder than the tone's peak: the
// second's peak is the click's, the programme's the tone's.
TEST(LoudnessMeter, FindsThePeakBetweenSamplesBelowAnEarlierLouderSample) {
  auto tone = [](double level, std::size_t frames) {
    std::vector<std::int16_t> samples(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
      const double value = (i % 4 < 2 ? 1 : -1) * level * 32767;
      samples[2 * i] = samples[2 * i + 1] = static_cast<std::int16_t>(std::lround(value));
    }
    return samples;
  };
  // Silence with one sample of 0.5 at its start.
  auto click = [](std::size_t frames) {
    std::vector<std::int16_t> samples(frames * 2, 0);
    samples[0] = samples[1] = 16384;
    return samples;
  };
  auto join = [](std::vector<std::int16_t> a, const std::vector<std::int16_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  auto between = [](double level) { return 20 * std::log10(level * std::sqrt(2.0)); };
  const double click_dbtp = 20 * std::log10(0.5);
  struct Case {
    const char* name;
    std::vector<std::vector<std::int16_t>> buffers;
    bool reset_after_first;
    double second_dbtp;
    double programme_dbtp;
  };
  const std::size_t rest = LOUDNESS_RATE - 10000;
  const std::vector<Case> cases = {
      {"the tone alone", {tone(0.45, LOUDNESS_RATE)}, false, between(0.45), between(0.45)},
      {"a click, the tone in the next buffer", {click(10000), tone(0.45, rest)}, false, between(0.45), between(0.45)},
      {"a click and the tone in one buffer", {join(click(10000), tone(0.45, rest))}, false, between(0.45),
       between(0.45)},
      {"a click, a reset, a quieter tone", {click(10000), tone(0.3, rest)}, true, click_dbtp, between(0.3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoudnessMeter meter;
    for (std::size_t i = 0; i < c.buffers.size(); ++i) {
      meter.add(c.buffers[i].data(), c.buffers[i].size() / 2);
      if (i == 0 && c.reset_after_first) meter.reset_programme();
    }
    EXPECT_NEAR(meter.reading().true_peak_left_dbtp, c.second_dbtp, 0.3);
    EXPECT_NEAR(meter.reading().true_peak_right_dbtp, c.second_dbtp, 0.3);
    EXPECT_NEAR(meter.programme_true_peak_dbtp(0), c.programme_dbtp, 0.3);
    EXPECT_NEAR(meter.programme_true_peak_dbtp(1), c.programme_dbtp, 0.3);
  }
}

// The tracker measures what the callback feeds it on its own thread: nothing is shown before a
// whole short-term window, the figures follow the audio, and after a restart (a break in the
// capture) nothing is shown again until a window of new audio has been measured.
TEST(LoudnessTracker, ShowsFiguresOnlyForAWholeWindowOfAudioSinceItsStartOrARestart) {
  LoudnessTracker tracker;
  tracker.start();
  const std::vector<unsigned char> second = as_bytes(sine(-20, 1));
  tracker.feed(second.data(), LOUDNESS_RATE);
  tracker.feed(second.data(), LOUDNESS_RATE);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(tracker.reading());
  tracker.feed(second.data(), LOUDNESS_RATE);
  ASSERT_TRUE(wait_until([&] { return tracker.reading().has_value(); }));
  EXPECT_NEAR(tracker.reading()->short_term_lufs, -20, 0.1);

  tracker.restart();
  EXPECT_FALSE(tracker.reading());
  const std::vector<unsigned char> louder = as_bytes(sine(-14, 1));
  tracker.feed(louder.data(), LOUDNESS_RATE);
  tracker.feed(louder.data(), LOUDNESS_RATE);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(tracker.reading());
  tracker.feed(louder.data(), LOUDNESS_RATE);
  ASSERT_TRUE(wait_until([&] { return tracker.reading().has_value(); }));
  EXPECT_NEAR(tracker.reading()->short_term_lufs, -14, 0.1);
  // The programme went on over the break: three seconds at each level.
  EXPECT_GT(tracker.reading()->integrated_lufs, -20);
  EXPECT_LT(tracker.reading()->integrated_lufs, -14);

  // A reset: nothing shown until a window since, then only the audio since counts.
  tracker.reset_integrated();
  EXPECT_FALSE(tracker.reading());
  for (int i = 0; i < 3; ++i) tracker.feed(louder.data(), LOUDNESS_RATE);
  ASSERT_TRUE(wait_until([&] { return tracker.reading().has_value(); }));
  EXPECT_NEAR(tracker.reading()->integrated_lufs, -14, 0.1);
  tracker.stop();
  EXPECT_EQ(tracker.buffers_dropped(), 0u);
}

// The meter against a reference meter on the same audio. The end-to-end test of the loudness
// makes the audio files (a sine, pink noise, speech, a programme of quiet and loud stretches)
// and the reference's figures for each, and names the table of them in
// VELVARONIX_TEST_LOUDNESS_CASES: one case a line, "NAME<TAB>FILE<TAB>INTEGRATED<TAB>RANGE
// <TAB>TRUE PEAK", each file raw 44100 Hz 16-bit little-endian stereo. Without it there is
// nothing to compare with, and the test is skipped.
TEST(LoudnessMeterAgainstReference, AgreesOnIntegratedLoudnessRangeAndTruePeak) {
  const char* table = std::getenv("VELVARONIX_TEST_LOUDNESS_CASES");
  if (!table) GTEST_SKIP() << "no reference cases given";
  std::ifstream cases(table);
  ASSERT_TRUE(cases) << table;
  std::string line;
  int compared = 0;
  while (std::getline(cases, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    std::istringstream fields(line);
    std::string name, file, integrated, range, peak;
    ASSERT_TRUE(std::getline(fields, name, '\t') && std::getline(fields, file, '\t') &&
                std::getline(fields, integrated, '\t') && std::getline(fields, range, '\t') &&
                std::getline(fields, peak, '\t'))
        << line;
    std::ifstream audio(file, std::ios::binary);
    ASSERT_TRUE(audio) << file;
    const std::vector<char> bytes((std::istreambuf_iterator<char>(audio)), std::istreambuf_iterator<char>());
    std::vector<std::int16_t> samples(bytes.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i)
      samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                                                        (static_cast<unsigned char>(bytes[2 * i + 1]) << 8)));
    LoudnessMeter meter;
    for (std::size_t at = 0; at < samples.size(); at += 2 * 11520)
      meter.add(samples.data() + at, std::min<std::size_t>(11520, (samples.size() - at) / 2));
    const LoudnessReading reading = meter.reading();
    const double true_peak = std::max(meter.programme_true_peak_dbtp(0), meter.programme_true_peak_dbtp(1));
    EXPECT_NEAR(reading.integrated_lufs, std::stod(integrated), 0.5) << name;
    EXPECT_NEAR(reading.range_lu, std::stod(range), 0.5) << name;
    EXPECT_NEAR(true_peak, std::stod(peak), 0.5) << name;
    std::printf("%s: integrated %.2f LUFS (reference %s), range %.2f LU (%s), true peak %.2f dBTP (%s)\n", name.c_str(),
                reading.integrated_lufs, integrated.c_str(), reading.range_lu, range.c_str(), true_peak, peak.c_str());
    ++compared;
  }
  EXPECT_GT(compared, 0);
}
