// The codec libraries as the build links them: the resampler to Opus's rate (libsoxr), the Opus
// encode in Ogg pages and its decode (libopusenc, libogg, libopus) and the loudness meter
// (libebur128), each given a 1 kHz tone. On Windows these are the cross-built static libraries,
// whose SIMD code is chosen at run time: the tone coming back intact shows that code works.

#include <gtest/gtest.h>

#include <ebur128.h>
#include <ogg/ogg.h>
#include <opus.h>
#include <opusenc.h>
#include <soxr.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

namespace {

constexpr int kChannels = 2;

// `seconds` of a 1 kHz sine at `rate`, interleaved stereo, of peak `left_peak` and `right_peak`.
std::vector<float> tone(int rate, double seconds, double left_peak, double right_peak) {
  const auto frames = static_cast<std::size_t>(std::lround(rate * seconds));
  std::vector<float> samples(frames * kChannels);
  for (std::size_t i = 0; i < frames; ++i) {
    const double s = std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(i) / rate);
    samples[i * kChannels] = static_cast<float>(left_peak * s);
    samples[i * kChannels + 1] = static_cast<float>(right_peak * s);
  }
  return samples;
}

// Sign changes of one channel over frames [first, last).
int zero_crossings(const std::vector<float>& samples, int channel, std::size_t first, std::size_t last) {
  int count = 0;
  for (std::size_t i = first + 1; i < last; ++i) {
    if ((samples[(i - 1) * kChannels + channel] < 0) != (samples[i * kChannels + channel] < 0)) ++count;
  }
  return count;
}

double rms(const std::vector<float>& samples, int channel, std::size_t first, std::size_t last) {
  double sum = 0;
  for (std::size_t i = first; i < last; ++i) {
    sum += double(samples[i * kChannels + channel]) * samples[i * kChannels + channel];
  }
  return std::sqrt(sum / static_cast<double>(last - first));
}

TEST(CodecLibraries, SoxrResamplesTheCaptureTo48kHzOnItsSimdEngine) {
  const std::vector<float> in = tone(44100, 1.0, 0.5, 0.25);
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  soxr_error_t error = nullptr;
  soxr_t resampler = soxr_create(44100, 48000, kChannels, &error, &io, &quality, nullptr);
  ASSERT_EQ(error, nullptr) << error;
  // The single-precision SSE engine: the one HQ float audio takes on x86-64.
  EXPECT_STREQ(soxr_engine(resampler), "cr32s");

  std::vector<float> out(48000 * kChannels + 4096);
  std::size_t done = 0;
  std::size_t in_used = 0;
  ASSERT_EQ(soxr_process(resampler, in.data(), in.size() / kChannels, &in_used, out.data(),
                         out.size() / kChannels, &done), nullptr);
  EXPECT_EQ(in_used, in.size() / kChannels);
  // The end of input flushes what the filter still holds.
  std::size_t flushed = 0;
  do {
    ASSERT_EQ(soxr_process(resampler, nullptr, 0, nullptr, out.data() + done * kChannels,
                           out.size() / kChannels - done, &flushed), nullptr);
    done += flushed;
  } while (flushed > 0);
  soxr_delete(resampler);

  EXPECT_EQ(done, 48000u);
  // Away from the filter's start and end (0.9 s from a peak on): 2000 sign changes a second
  // and each channel's level kept.
  const double peaks[kChannels] = {0.5, 0.25};
  for (int channel = 0; channel < kChannels; ++channel) {
    SCOPED_TRACE(channel);
    EXPECT_NEAR(zero_crossings(out, channel, 2412, 45612), 1800, 1);
    EXPECT_NEAR(rms(out, channel, 2412, 45612), peaks[channel] / std::numbers::sqrt2, 0.001);
  }
}

// The Ogg stream libopusenc writes, gathered in memory.
int append_page(void* user_data, const unsigned char* bytes, opus_int32 count) {
  static_cast<std::string*>(user_data)->append(reinterpret_cast<const char*>(bytes),
                                               static_cast<std::size_t>(count));
  return 0;
}
int close_stream(void*) { return 0; }

TEST(CodecLibraries, OpusInOggPagesDecodesToTheTone) {
  // libopusenc: 48 kHz stereo at 96 kbit/s in 20 ms frames, into Ogg pages.
  std::string ogg;
  const OpusEncCallbacks callbacks = {append_page, close_stream};
  OggOpusComments* comments = ope_comments_create();
  ASSERT_NE(comments, nullptr);
  ASSERT_EQ(ope_comments_add(comments, "TITLE", "A tone"), OPE_OK);
  int error = 0;
  OggOpusEnc* encoder = ope_encoder_create_callbacks(&callbacks, &ogg, comments, 48000, kChannels, 0, &error);
  ASSERT_NE(encoder, nullptr) << ope_strerror(error);
  ASSERT_EQ(ope_encoder_ctl(encoder, OPUS_SET_BITRATE(96000)), OPE_OK);
  ASSERT_EQ(ope_encoder_ctl(encoder, OPUS_SET_EXPERT_FRAME_DURATION(OPUS_FRAMESIZE_20_MS)), OPE_OK);
  const std::vector<float> in = tone(48000, 1.0, 0.5, 0.25);
  ASSERT_EQ(ope_encoder_write_float(encoder, in.data(), static_cast<int>(in.size() / kChannels)), OPE_OK);
  ASSERT_EQ(ope_encoder_drain(encoder), OPE_OK);
  ope_encoder_destroy(encoder);
  ope_comments_destroy(comments);

  // libogg takes the packets out of the pages; libopus decodes them.
  ogg_sync_state sync;
  ogg_sync_init(&sync);
  std::memcpy(ogg_sync_buffer(&sync, static_cast<long>(ogg.size())), ogg.data(), ogg.size());
  ogg_sync_wrote(&sync, static_cast<long>(ogg.size()));
  ogg_stream_state stream;
  bool stream_open = false;
  OpusDecoder* decoder = opus_decoder_create(48000, kChannels, &error);
  ASSERT_EQ(error, OPUS_OK);
  std::vector<std::vector<unsigned char>> packets;
  ogg_page page;
  while (ogg_sync_pageout(&sync, &page) == 1) {
    if (!stream_open) {
      ogg_stream_init(&stream, ogg_page_serialno(&page));
      stream_open = true;
    }
    ASSERT_EQ(ogg_stream_pagein(&stream, &page), 0);
    ogg_packet packet;
    while (ogg_stream_packetout(&stream, &packet) == 1) {
      packets.emplace_back(packet.packet, packet.packet + packet.bytes);
    }
  }
  ASSERT_TRUE(stream_open);
  ogg_stream_clear(&stream);
  ogg_sync_clear(&sync);

  ASSERT_GT(packets.size(), 2u);
  const std::vector<unsigned char>& head = packets[0];
  ASSERT_GE(head.size(), 19u);
  EXPECT_EQ(std::string(head.begin(), head.begin() + 8), "OpusHead");
  EXPECT_EQ(head[9], kChannels);
  EXPECT_EQ(head[12] | head[13] << 8 | head[14] << 16 | head[15] << 24, 48000);
  const int pre_skip = head[10] | head[11] << 8;
  const std::string tags(packets[1].begin(), packets[1].end());
  EXPECT_EQ(tags.substr(0, 8), "OpusTags");
  EXPECT_NE(tags.find("TITLE=A tone"), std::string::npos);

  std::vector<float> out;
  std::size_t audio_bytes = 0;
  for (std::size_t i = 2; i < packets.size(); ++i) {
    const std::vector<unsigned char>& packet = packets[i];
    audio_bytes += packet.size();
    EXPECT_EQ(opus_packet_get_samples_per_frame(packet.data(), 48000), 960) << "packet " << i;
    std::vector<float> pcm(5760 * kChannels);
    const int frames = opus_decode_float(decoder, packet.data(), static_cast<opus_int32>(packet.size()),
                                         pcm.data(), 5760, 0);
    ASSERT_GT(frames, 0) << opus_strerror(frames);
    out.insert(out.end(), pcm.begin(), pcm.begin() + frames * kChannels);
  }
  opus_decoder_destroy(decoder);

  // The decoded audio, its pre-skip dropped, is the second of tone at each channel's level.
  ASSERT_GE(out.size() / kChannels, static_cast<std::size_t>(pre_skip) + 48000);
  out.erase(out.begin(), out.begin() + pre_skip * kChannels);
  const double peaks[kChannels] = {0.5, 0.25};
  for (int channel = 0; channel < kChannels; ++channel) {
    SCOPED_TRACE(channel);
    EXPECT_NEAR(zero_crossings(out, channel, 2412, 45612), 1800, 2);
    EXPECT_NEAR(rms(out, channel, 2412, 45612), peaks[channel] / std::numbers::sqrt2, peaks[channel] * 0.05);
  }
  // About the bitrate asked for: the encoder's VBR moves around it.
  const double seconds = static_cast<double>(packets.size() - 2) * 0.020;
  EXPECT_NEAR(static_cast<double>(audio_bytes) * 8 / seconds, 96000, 96000 * 0.1);
}

// A 1 kHz sine's loudness by BS.1770's definition: a sine of peak P dBFS in one channel reads
// P - 3.01 LUFS, in both channels P LUFS; its true peak is P dBTP.
TEST(CodecLibraries, Ebur128ReadsTheLoudnessOfASine) {
  struct Case {
    const char* name;
    double left_dbfs;
    double right_dbfs;  // -INFINITY: silent
    double lufs;
  };
  const Case cases[] = {
      {"-20 dBFS in both channels", -20, -20, -20.0},
      {"-20 dBFS in the left channel", -20, -INFINITY, -23.01},
      {"-23 dBFS in both channels", -23, -23, -23.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ebur128_state* meter = ebur128_init(kChannels, 44100, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
    ASSERT_NE(meter, nullptr);
    const std::vector<float> in =
        tone(44100, 5.0, std::pow(10, c.left_dbfs / 20), std::pow(10, c.right_dbfs / 20));
    ASSERT_EQ(ebur128_add_frames_float(meter, in.data(), in.size() / kChannels), EBUR128_SUCCESS);
    double integrated = 0;
    ASSERT_EQ(ebur128_loudness_global(meter, &integrated), EBUR128_SUCCESS);
    EXPECT_NEAR(integrated, c.lufs, 0.1);
    double true_peak = 0;
    ASSERT_EQ(ebur128_true_peak(meter, 0, &true_peak), EBUR128_SUCCESS);
    EXPECT_NEAR(20 * std::log10(true_peak), c.left_dbfs, 0.1);
    ebur128_destroy(&meter);
  }
}

}  // namespace
