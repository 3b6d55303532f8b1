/*
 * Checks the frame step's bookkeeping and the encoder's set-up and release, partly by counting or
 * scripting library calls through lame_probe and partly on real encoder output. The table test
 * feeds numbered samples, so the values left in the arrays show which samples were consumed. The
 * tone test uses no probe: it encodes a sine wave and walks the resulting bytes from frame header
 * to frame header with frame_length. The last two tests read settings back from a ready encoder
 * and force the set-up to fail.
 */
#include "stream/encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "tests/lame_probe.h"

namespace {

// Samples numbered 0, 1, 2, ... so that a move to the front shows which ones stayed.
std::vector<std::int32_t> numbered(std::size_t count, std::int32_t first) {
  std::vector<std::int32_t> samples(count);
  std::iota(samples.begin(), samples.end(), first);
  return samples;
}

// Owns one encoder for a test's scope. The constructor drops open_encoder's result, because a
// failed set-up leaves null in the slot; tests therefore assert on the pointer before using it.
struct Handle {
  lame_global_flags* encoder = nullptr;
  Handle() { open_encoder(encoder); }
  ~Handle() {
    if (encoder) close_encoder(encoder);
  }
};

TEST(EncodeFrames, EncodesWholeFramesAndKeepsTheRemainderAtTheFront) {
  struct Case {
    const char* name;
    std::size_t samples;
    std::optional<int> scripted_result;  // none: the real encoder answers
    bool with_encoder;
    int calls;
    std::size_t remaining;
    bool audio_sent;
  };
  // Sample counts sit at the edges of the 1152-sample frame: 1151 gives no call, and 2303 = 1152 +
  // 1151 gives one call with the largest possible remainder. The scripted 0 and -1 show that
  // samples are consumed even when a call yields no bytes.
  const Case cases[] = {
      {"fewer than a frame", 1151, std::nullopt, true, 0, 1151, false},
      {"one frame and 1151", 2303, 417, true, 1, 1151, true},
      {"ten frames", 11520, std::nullopt, true, 10, 0, true},
      {"a call that gives nothing", 2304, 0, true, 2, 0, false},
      {"a library error", 1152, -1, true, 1, 0, false},
      {"no encoder", 11520, std::nullopt, false, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the handle, so it is destroyed after it and still exists when the encoder is
    // closed.
    lame_probe::Scope probe;
    Handle handle;
    ASSERT_NE(handle.encoder, nullptr);
    lame_probe::counts().encode_result = c.scripted_result;

    std::vector<std::int32_t> left = numbered(c.samples, 0);
    std::vector<std::int32_t> right = numbered(c.samples, 1000000);
    std::vector<unsigned char> mp3 = {0xAB};  // what the buffer held before stays
    encode_frames(c.with_encoder ? handle.encoder : nullptr, left, right, mp3);
    ASSERT_FALSE(mp3.empty());
    EXPECT_EQ(mp3[0], 0xAB);

    EXPECT_EQ(lame_probe::counts().encode_calls, c.calls);
    ASSERT_EQ(left.size(), c.remaining);
    ASSERT_EQ(right.size(), c.remaining);
    // The remainder is the end of the arrays, in order, now at their front.
    const std::size_t first_kept = c.samples - c.remaining;
    if (c.with_encoder) {
      EXPECT_EQ(left, numbered(c.remaining, static_cast<std::int32_t>(first_kept)));
      EXPECT_EQ(right, numbered(c.remaining, static_cast<std::int32_t>(1000000 + first_kept)));
    }
    lame_probe::counts().encode_result.reset();
    // One byte is the marker put in beforehand, so only a size above 1 means that encoder output
    // was appended.
    EXPECT_EQ(mp3.size() > 1, c.audio_sent);
    if (c.scripted_result && *c.scripted_result > 0) {
      EXPECT_EQ(mp3.size(), 1u + static_cast<std::size_t>(*c.scripted_result) * static_cast<std::size_t>(c.calls));
    }
  }
}

// A frame header of MPEG-1 Layer III, 128 kbit/s, 44100 Hz, two channels; its length.
std::size_t frame_length(const std::string& bytes, std::size_t at) {
  if (at + 4 > bytes.size()) return 0;
  // Plain char may be signed, and a negative value would never equal 0xFF.
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[at + i]); };
  bool sync = b(0) == 0xFF && (b(1) & 0xE0) == 0xE0;
  bool mpeg1 = ((b(1) >> 3) & 3) == 3;
  bool layer3 = ((b(1) >> 1) & 3) == 1;
  bool rate128 = (b(2) >> 4) == 9;
  bool hz44100 = ((b(2) >> 2) & 3) == 0;
  bool two_channels = (b(3) >> 6) != 3;
  if (!(sync && mpeg1 && layer3 && rate128 && hz44100 && two_channels)) return 0;
  // Integer division gives 18432000 / 44100 = 417; the padding bit makes it 418.
  return 144 * 128000 / 44100 + ((b(2) >> 1) & 1);
}

TEST(EncodeFrames, ProducesAConstant128kStereoStreamWithoutTags) {
  Handle handle;
  std::vector<unsigned char> mp3;
  ASSERT_NE(handle.encoder, nullptr);
  // Two seconds of a 440 Hz tone, a buffer's worth at a time.
  std::size_t n = 0;
  for (int buffer = 0; buffer < 8; ++buffer) {
    std::vector<std::int32_t> left, right;
    for (int i = 0; i < 11520; ++i, ++n) {
      auto sample = static_cast<std::int32_t>(std::lround(std::sin(2 * 3.14159265358979 * 440 * n / 44100.0) * 16000));
      // The peak, 16000 * 65536 = 1048576000, stays within 32 bits.
      left.push_back(sample * 65536);
      right.push_back(sample * 65536);
    }
    encode_frames(handle.encoder, left, right, mp3);
    // 11520 is exactly ten frames, so no remainder carries over to the next buffer.
    EXPECT_TRUE(left.empty());
  }
  const std::string audio(mp3.begin(), mp3.end());
  ASSERT_GT(audio.size(), 20000u);
  EXPECT_NE(audio.substr(0, 3), "ID3");
  std::size_t at = 0, frames = 0;
  // The output comes in whole frames, except that the last one may still be partly inside
  // the encoder.
  while (at + 4 <= audio.size()) {
    std::size_t length = frame_length(audio, at);
    // Must stop the test here: a length of 0 would leave the position unchanged and the loop would
    // never end.
    ASSERT_NE(length, 0u) << "no frame header at byte " << at;
    at += length;
    ++frames;
  }
  EXPECT_GE(frames, 70u);       // 8 buffers are 80 frames, less the encoder's delay
  EXPECT_EQ(audio.find("TAG"), std::string::npos);
}

TEST(OpenEncoder, SetsUpConstant128kStereoWithoutTagsAndReplayGain) {
  lame_probe::Scope probe;
  lame_global_flags* encoder = nullptr;
  ASSERT_TRUE(open_encoder(encoder));
  ASSERT_NE(encoder, nullptr);
  EXPECT_EQ(lame_get_brate(encoder), 128);
  EXPECT_EQ(lame_get_VBR_min_bitrate_kbps(encoder), 128);
  EXPECT_EQ(lame_get_num_channels(encoder), 2);
  EXPECT_EQ(lame_get_findReplayGain(encoder), 1);
  // open_encoder sets neither the sample rate nor the VBR mode, so this and the next check pin the
  // library's defaults.
  EXPECT_EQ(lame_get_in_samplerate(encoder), 44100);
  EXPECT_EQ(lame_get_VBR(encoder), vbr_off);
  EXPECT_EQ(lame_probe::counts().init_params_calls, 1);
  close_encoder(encoder);
  EXPECT_EQ(lame_probe::counts().close_calls, 1);
}

TEST(OpenEncoder, AFailedSetUpIsReleasedAndLeavesNoHandle) {
  lame_probe::Scope probe;
  lame_probe::counts().init_params_result = -1;
  lame_global_flags* encoder = nullptr;
  EXPECT_FALSE(open_encoder(encoder));
  EXPECT_EQ(encoder, nullptr);
  // The release has to happen inside open_encoder, since the caller gets null back and has nothing
  // left to close.
  EXPECT_EQ(lame_probe::counts().close_calls, 1);
}

}  // namespace
