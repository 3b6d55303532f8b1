// OpusEncode: the capture's 44100 Hz 16-bit stereo PCM as Ogg/Opus pages, for every
// destination that asks for Opus at one bitrate.
//
// The samples go through libsoxr (streaming, high quality) to 48 kHz, then libopus in 20 ms
// frames (960 samples a channel, OPUS_APPLICATION_AUDIO, constant bitrate, so a server and its
// listeners get the rate asked), and the packets into Ogg pages with libogg. Each call of
// encode flushes the pages it completed, so a server gets pages steadily, one run per capture
// buffer.
//
// The stream is a chain of logical streams (links). Each link begins with its headers: a page
// with OpusHead (48 kHz, 2 channels, the encoder's pre-skip) and a page with OpusTags (the
// station's vendor string and TITLE=the title), then audio pages whose granule positions
// count the 48 kHz samples of the link from its start, pre-skip included. A title change ends
// the current link (its last page has EOS) and begins a new one with a new serial and the new
// title; the encoder starts afresh for it, so each link decodes on its own. Changes take
// effect at most once per TITLE_INTERVAL_MS (the last title set wins): set_title only records
// the title, encode applies it when the time has come.
//
// A link's headers are kept (OggLink) so that whoever joins mid-link (a login, a new archive
// file) can send them before the link's audio; each run of pages says which link it is of.
//
// REQUIRES: external synchronization; the stream serializes encode and set_title with its
// encoder mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct OpusEncoder;
struct soxr;

// One logical stream of the chain: its serial and its header pages (OpusHead, OpusTags).
struct OggLink {
  std::uint32_t serial = 0;
  std::vector<unsigned char> headers;
};

// A run of whole Ogg pages of one link. begins_link: the bytes start with the link's headers
// (the link's first run). packets: the Opus packets in the run (what a dropped run loses).
struct OggPages {
  std::shared_ptr<const OggLink> link;
  bool begins_link = false;
  std::vector<unsigned char> bytes;
  std::uint32_t packets = 0;
};

// The vendor string of the OpusTags: the program's own name and version.
std::string opus_vendor();

class OpusEncode {
 public:
  // The bitrates an Opus destination may ask for, in kbit/s, and the one it gets by default.
  static constexpr int MIN_KBPS = 16;
  static constexpr int MAX_KBPS = 256;
  static constexpr int DEFAULT_KBPS = 96;
  // 20 ms at 48 kHz.
  static constexpr int FRAME_SAMPLES = 960;
  static constexpr int TITLE_INTERVAL_MS = 2000;

  // An encode at kbps (clamped to the range) whose first link carries title. ready() is false
  // when a library refused to set up; encode then gives nothing.
  OpusEncode(int kbps, const std::string& title);
  ~OpusEncode();
  OpusEncode(const OpusEncode&) = delete;
  OpusEncode& operator=(const OpusEncode&) = delete;

  bool ready() const { return encoder_ != nullptr && resampler_ != nullptr; }
  int kbps() const { return kbps_; }

  // The title for the next link; applied by encode once TITLE_INTERVAL_MS have passed since
  // the current link began. A title equal to the current link's cancels a change pending.
  void set_title(const std::string& title);

  // Encodes frames of 16-bit little-endian stereo PCM at 44100 Hz (left then right), read at
  // now_ms on a steady clock (for the title's pace), and appends the runs of pages completed:
  // none, one, or, at a title change, the end of the old link and the start of the new one.
  void encode(const unsigned char* pcm, std::size_t frames, std::int64_t now_ms, std::vector<OggPages>& out);

  // The current link (its headers for a joiner).
  std::shared_ptr<const OggLink> link() const { return link_; }

 private:
  struct Ogg;
  // Begins a new link with title: a new serial, the encoder reset, the headers made and put
  // at the front of the run `run`.
  void begin_link(const std::string& title, std::int64_t now_ms, OggPages& run);
  // Puts the held packet into the link's stream (with EOS when last), and the pages flushed
  // into run.
  void submit_held(bool last, OggPages& run);
  void flush_pages(OggPages& run);

  int kbps_;
  OpusEncoder* encoder_ = nullptr;
  soxr* resampler_ = nullptr;
  std::unique_ptr<Ogg> ogg_;
  std::shared_ptr<const OggLink> link_;
  std::string link_title_;
  std::string wanted_title_;
  std::int64_t link_began_ms_ = 0;
  bool link_started_ = false;    // the first link began (at the first encode)
  std::uint32_t next_serial_;
  std::int32_t pre_skip_ = 0;
  std::int64_t granule_ = 0;     // the link's samples so far, pre-skip included
  std::int64_t packet_no_ = 0;
  std::vector<float> input_;      // the call's samples, interleaved
  std::vector<float> resampled_;  // 48 kHz samples waiting for a whole frame, interleaved
  std::vector<unsigned char> packet_;
  std::vector<unsigned char> held_;  // the newest packet, kept back so the link's last can carry EOS
  bool holding_ = false;
};
