#include "stream/opus_encode.h"

#include <gtest/gtest.h>
#include <opus.h>

#include <cmath>
#include <map>

#include "tests/ogg_pages.h"

namespace {

constexpr std::size_t BUFFER_FRAMES = 11520;  // one capture buffer, 261 ms
constexpr double PI = 3.14159265358979323846;

// 16-bit little-endian stereo at 44100 Hz: a sine of hz, continuing from frame `from`.
std::vector<unsigned char> tone(double hz, std::size_t frames, std::size_t from) {
  std::vector<unsigned char> pcm;
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(from + i) / 44100.0;
    const auto sample = static_cast<std::int16_t>(std::lround(12000 * std::sin(2 * PI * hz * t)));
    for (int channel = 0; channel < 2; ++channel) {
      pcm.push_back(static_cast<unsigned char>(static_cast<std::uint16_t>(sample) & 0xff));
      pcm.push_back(static_cast<unsigned char>(static_cast<std::uint16_t>(sample) >> 8));
    }
  }
  return pcm;
}

// Feeds `buffers` capture buffers of a tone at 261 ms steps from start_ms, with the title set
// at the given buffer numbers; returns every run given and the runs' bytes in one.
struct Fed {
  std::vector<OggPages> runs;
  std::vector<unsigned char> bytes;
};
Fed feed(OpusEncode& encode, std::size_t buffers, const std::map<std::size_t, std::string>& titles = {},
         std::size_t from = 0) {
  Fed fed;
  for (std::size_t n = from; n < from + buffers; ++n) {
    if (auto title = titles.find(n); title != titles.end()) encode.set_title(title->second);
    const std::vector<unsigned char> pcm = tone(1000, BUFFER_FRAMES, n * BUFFER_FRAMES);
    const std::size_t first = fed.runs.size();
    encode.encode(pcm.data(), BUFFER_FRAMES, static_cast<std::int64_t>(n) * 261, fed.runs);
    for (std::size_t r = first; r < fed.runs.size(); ++r)
      fed.bytes.insert(fed.bytes.end(), fed.runs[r].bytes.begin(), fed.runs[r].bytes.end());
  }
  return fed;
}

// One logical stream of a chain as a player reads it.
struct Link {
  std::uint32_t serial = 0;
  std::vector<std::vector<unsigned char>> packets;
  std::vector<std::int64_t> granules;  // of the pages with audio
  bool bos = false;
  bool eos = false;
};
std::vector<Link> links_of(const std::vector<unsigned char>& bytes) {
  bool ok = false;
  const std::vector<ogg_test::Page> pages = ogg_test::read_pages(bytes, ok);
  EXPECT_TRUE(ok);
  std::vector<Link> links;
  for (const auto& page : pages) {
    if (page.bos || links.empty() || links.back().serial != page.serial) {
      links.emplace_back();
      links.back().serial = page.serial;
      links.back().bos = page.bos;
    }
    Link& link = links.back();
    EXPECT_FALSE(link.eos) << "a page after the link's end";
    link.packets.insert(link.packets.end(), page.packets.begin(), page.packets.end());
    if (link.packets.size() > 2 && !page.packets.empty()) link.granules.push_back(page.granule);
    link.eos = page.eos;
  }
  return links;
}

std::string title_of(const Link& link, std::string* vendor = nullptr) {
  std::string seen;
  if (link.packets.size() < 2) return seen;
  for (const std::string& comment : ogg_test::opus_comments(link.packets[1], vendor ? *vendor : seen))
    if (comment.rfind("TITLE=", 0) == 0) return comment.substr(6);
  return std::string();
}

TEST(OpusEncode, BeginsWithHeadersAndGivesPagesForEveryBuffer) {
  OpusEncode encode(96, "Unnamed Song");
  ASSERT_TRUE(encode.ready());
  const Fed fed = feed(encode, 8);
  // One run per buffer, the first carrying the headers.
  ASSERT_EQ(fed.runs.size(), 8u);
  EXPECT_TRUE(fed.runs[0].begins_link);
  for (std::size_t n = 1; n < fed.runs.size(); ++n) {
    EXPECT_FALSE(fed.runs[n].begins_link);
    EXPECT_GT(fed.runs[n].packets, 10u);
  }

  const std::vector<Link> links = links_of(fed.bytes);
  ASSERT_EQ(links.size(), 1u);
  const Link& link = links[0];
  EXPECT_TRUE(link.bos);
  ASSERT_GT(link.packets.size(), 2u);
  const std::vector<unsigned char>& head = link.packets[0];
  ASSERT_TRUE(ogg_test::starts_with(head, "OpusHead"));
  ASSERT_EQ(head.size(), 19u);
  EXPECT_EQ(head[8], 1);  // version
  EXPECT_EQ(head[9], 2);  // channels
  EXPECT_GT(ogg_test::read_le(head.data() + 10, 2), 0u);  // pre-skip
  EXPECT_EQ(ogg_test::read_le(head.data() + 12, 4), 48000u);
  EXPECT_EQ(head[18], 0);  // mapping family
  std::string vendor;
  EXPECT_EQ(title_of(link, &vendor), "Unnamed Song");
  EXPECT_EQ(vendor, std::string("velvaRoNix ") + VELVARONIX_VERSION);
  EXPECT_EQ(vendor, opus_vendor());
  // The headers kept for a joiner are the first run's start.
  const std::vector<unsigned char>& headers = encode.link()->headers;
  ASSERT_LE(headers.size(), fed.runs[0].bytes.size());
  EXPECT_TRUE(std::equal(headers.begin(), headers.end(), fed.runs[0].bytes.begin()));

  // Granule positions rise by 960 a packet; the audio lasts about the input's time (the
  // packet held back and the resampler's delay take a little off the end).
  for (std::size_t n = 1; n < link.granules.size(); ++n) EXPECT_GT(link.granules[n], link.granules[n - 1]);
  const std::int64_t audio_packets = static_cast<std::int64_t>(link.packets.size()) - 2;
  EXPECT_EQ(link.granules.back(), audio_packets * 960);
  EXPECT_NEAR(static_cast<double>(audio_packets) * 0.02, 8 * BUFFER_FRAMES / 44100.0, 0.1);
}

TEST(OpusEncode, DecodesToTheToneAtTheBitrateAsked) {
  for (int kbps : {16, 96, 256}) {
    SCOPED_TRACE(kbps);
    OpusEncode encode(kbps, "t");
    const Fed fed = feed(encode, 16);
    const std::vector<Link> links = links_of(fed.bytes);
    ASSERT_EQ(links.size(), 1u);
    std::size_t audio_bytes = 0;
    int error = 0;
    OpusDecoder* decoder = opus_decoder_create(48000, 2, &error);
    ASSERT_EQ(error, OPUS_OK);
    std::vector<float> left;
    std::vector<float> pcm(960 * 2);
    for (std::size_t n = 2; n < links[0].packets.size(); ++n) {
      const auto& packet = links[0].packets[n];
      audio_bytes += packet.size();
      const int samples = opus_decode_float(decoder, packet.data(), static_cast<opus_int32>(packet.size()), pcm.data(),
                                            960, 0);
      ASSERT_EQ(samples, 960);
      for (int i = 0; i < samples; ++i) left.push_back(pcm[2 * i]);
    }
    opus_decoder_destroy(decoder);
    const double seconds = static_cast<double>(links[0].packets.size() - 2) * 0.02;
    EXPECT_NEAR(audio_bytes * 8 / seconds / 1000, kbps, kbps * 0.05);
    // Upward zero crossings over the second half: the 1 kHz that went in.
    std::size_t crossings = 0;
    for (std::size_t i = left.size() / 2 + 1; i < left.size(); ++i)
      if (left[i - 1] < 0 && left[i] >= 0) ++crossings;
    const double hz = crossings / (static_cast<double>(left.size() / 2) / 48000);
    EXPECT_NEAR(hz, 1000, 10);
  }
}

TEST(OpusEncode, ATitleChangeEndsTheLinkAndBeginsAChainedOneAtMostEvery2s) {
  OpusEncode encode(64, "Unnamed Song");
  // Buffers are 261 ms apart: a title at buffer 2 (0.5 s after the start) waits until 2 s
  // (buffer 8); two more at buffers 9 and 10 come too soon after it, and the last of them
  // wins at 2 s after the change (buffer 16).
  const Fed fed = feed(encode, 20, {{2, "FM 98.10"}, {9, "Radio One"}, {10, "Radio Two"}});
  const std::vector<Link> links = links_of(fed.bytes);
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(title_of(links[0]), "Unnamed Song");
  EXPECT_EQ(title_of(links[1]), "FM 98.10");
  EXPECT_EQ(title_of(links[2]), "Radio Two");
  for (std::size_t n = 0; n < links.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_TRUE(links[n].bos);
    EXPECT_EQ(links[n].eos, n + 1 < links.size());
    EXPECT_TRUE(ogg_test::starts_with(links[n].packets[0], "OpusHead"));
    if (n > 0) {
      EXPECT_NE(links[n].serial, links[n - 1].serial);
    }
    // Each link counts its own samples from 0.
    ASSERT_FALSE(links[n].granules.empty());
    EXPECT_LE(links[n].granules.front(), 14 * 960);
    EXPECT_EQ(links[n].granules.back(), static_cast<std::int64_t>(links[n].packets.size() - 2) * 960);
  }
  // The link ends in a run of its own, and the new one's first run begins with its headers.
  std::size_t begins = 0;
  for (const OggPages& run : fed.runs) begins += run.begins_link ? 1 : 0;
  EXPECT_EQ(begins, 3u);
  EXPECT_EQ(encode.link()->serial, links[2].serial);
  // A title set back to the current one before its time cancels the change.
  Fed more = feed(encode, 10, {{20, "Radio One"}, {21, "Radio Two"}}, 20);
  EXPECT_EQ(links_of(more.bytes).size(), 1u);
}

}  // namespace
