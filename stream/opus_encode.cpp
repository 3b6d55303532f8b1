/*
 * Turns capture PCM into runs of Ogg/Opus pages, with encode driving the rest. Samples are
 * converted to float, resampled and cut into frames, and each encoded packet waits in held_ until
 * the next one pushes it into the Ogg stream. That one-packet delay lets a title change mark the
 * old link's last packet before begin_link replaces the stream. Leftover samples and resampler
 * state carry over between calls and across links, while the granule position and packet numbers
 * restart with each link.
 */
#include "stream/opus_encode.h"

#include <ogg/ogg.h>
#include <opus.h>
#include <soxr.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>

#include "log/event_log.h"

namespace {

constexpr int CHANNELS = 2;
constexpr double INPUT_RATE = 44100;
constexpr double OPUS_RATE = 48000;
// The most bytes a packet of one frame can take (RFC 6716: 1275 per frame, with room).
constexpr int MOST_PACKET_BYTES = 4000;

void put_le16(std::vector<unsigned char>& to, std::uint32_t value) {
  to.push_back(static_cast<unsigned char>(value & 0xff));
  to.push_back(static_cast<unsigned char>((value >> 8) & 0xff));
}
// Low half first, so 48000 (0x0000BB80) goes out as the bytes 80 BB 00 00.
void put_le32(std::vector<unsigned char>& to, std::uint32_t value) {
  put_le16(to, value & 0xffff);
  put_le16(to, value >> 16);
}
void put_text(std::vector<unsigned char>& to, const std::string& text) {
  to.insert(to.end(), text.begin(), text.end());
}

// RFC 7845 5.1: the identification header.
std::vector<unsigned char> opus_head(std::int32_t pre_skip) {
  std::vector<unsigned char> head;
  put_text(head, "OpusHead");
  head.push_back(1);  // version
  head.push_back(CHANNELS);
  put_le16(head, static_cast<std::uint32_t>(pre_skip));
  // The rate of what the encoder was given: the capture resampled to 48 kHz.
  put_le32(head, static_cast<std::uint32_t>(OPUS_RATE));
  put_le16(head, 0);  // output gain
  head.push_back(0);  // mapping family 0: mono or stereo, no table
  return head;
}

// RFC 7845 5.2: the comment header, with the title as its one comment.
std::vector<unsigned char> opus_tags(const std::string& title) {
  std::vector<unsigned char> tags;
  put_text(tags, "OpusTags");
  const std::string vendor = opus_vendor();
  put_le32(tags, static_cast<std::uint32_t>(vendor.size()));
  put_text(tags, vendor);
  put_le32(tags, 1);
  const std::string comment = "TITLE=" + title;
  // The length covers the "TITLE=" prefix too: the title "Radio" is written with length 11.
  put_le32(tags, static_cast<std::uint32_t>(comment.size()));
  put_text(tags, comment);
  return tags;
}

// The bytes are copied because a page points into libogg's own buffers, which later calls on the
// stream may overwrite.
void append_page(const ogg_page& page, std::vector<unsigned char>& to) {
  to.insert(to.end(), page.header, page.header + page.header_len);
  to.insert(to.end(), page.body, page.body + page.body_len);
}

}  // namespace

std::string opus_vendor() { return std::string("velvaRoNix ") + VELVARONIX_VERSION; }

// Ties the libogg state to the encoder's lifetime. The flag keeps the destructor from clearing a
// stream that no link ever initialized.
struct OpusEncode::Ogg {
  ogg_stream_state stream{};
  bool open = false;
  ~Ogg() {
    if (open) ogg_stream_clear(&stream);
  }
};

OpusEncode::OpusEncode(int kbps, const std::string& title)
    : kbps_(std::clamp(kbps, MIN_KBPS, MAX_KBPS)), ogg_(std::make_unique<Ogg>()), wanted_title_(title) {
  // Serials need only differ between the links of one chain; a random start keeps two
  // encodes (or two runs) from looking alike to a listener that joins them.
  next_serial_ = static_cast<std::uint32_t>(std::random_device{}());
  int error = OPUS_OK;
  encoder_ = opus_encoder_create(static_cast<opus_int32>(OPUS_RATE), CHANNELS, OPUS_APPLICATION_AUDIO, &error);
  // A null handle is how failure is remembered: ready() tests both pointers, and the destructor
  // skips whichever is null.
  if (error != OPUS_OK) encoder_ = nullptr;
  if (encoder_) {
    opus_encoder_ctl(encoder_, OPUS_SET_BITRATE(kbps_ * 1000));
    opus_encoder_ctl(encoder_, OPUS_SET_VBR(0));
    // Kept because every link's OpusHead states this same value, though the encoder is queried
    // only here.
    opus_encoder_ctl(encoder_, OPUS_GET_LOOKAHEAD(&pre_skip_));
  }
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  soxr_error_t made = nullptr;
  resampler_ = soxr_create(INPUT_RATE, OPUS_RATE, CHANNELS, &made, &io, &quality, nullptr);
  if (made) resampler_ = nullptr;
  if (!ready())
    eventlog::log_event("the Opus encoder could not be set up%s%s", made ? ": " : "", made ? made : "");
  packet_.resize(MOST_PACKET_BYTES);
}

OpusEncode::~OpusEncode() {
  if (encoder_) opus_encoder_destroy(encoder_);
  if (resampler_) soxr_delete(resampler_);
}

void OpusEncode::set_title(const std::string& title) {
  wanted_title_ = title;
}

// Needs a working encoder and a fresh run, since run.bytes is overwritten rather than appended to.
// The old link's held packet must be submitted and flushed beforehand, as clearing the stream
// drops whatever is still inside it.
void OpusEncode::begin_link(const std::string& title, std::int64_t now_ms, OggPages& run) {
  if (ogg_->open) ogg_stream_clear(&ogg_->stream);
  auto link = std::make_shared<OggLink>();
  link->serial = next_serial_++;
  ogg_stream_init(&ogg_->stream, static_cast<int>(link->serial));
  ogg_->open = true;
  // Each link decodes from nothing, so the encoder does too.
  opus_encoder_ctl(encoder_, OPUS_RESET_STATE);
  granule_ = 0;
  packet_no_ = 0;
  std::vector<unsigned char> head = opus_head(pre_skip_);
  std::vector<unsigned char> tags = opus_tags(title);
  ogg_packet packet{};
  packet.packet = head.data();
  packet.bytes = static_cast<long>(head.size());
  packet.b_o_s = 1;
  packet.packetno = packet_no_++;
  ogg_stream_packetin(&ogg_->stream, &packet);
  ogg_page page;
  // OpusHead alone on the first page, the tags on their own page(s) before any audio.
  while (ogg_stream_flush(&ogg_->stream, &page) != 0) append_page(page, link->headers);
  packet = ogg_packet{};
  packet.packet = tags.data();
  packet.bytes = static_cast<long>(tags.size());
  packet.packetno = packet_no_++;
  ogg_stream_packetin(&ogg_->stream, &packet);
  while (ogg_stream_flush(&ogg_->stream, &page) != 0) append_page(page, link->headers);
  // A new object replaces the old one instead of being edited, so runs and joiners still holding
  // the previous link keep its headers unchanged.
  link_ = link;
  link_title_ = title;
  link_began_ms_ = now_ms;
  link_started_ = true;
  run.link = link_;
  run.begins_link = true;
  run.bytes = link_->headers;
  run.packets = 0;
}

void OpusEncode::submit_held(bool last, OggPages& run) {
  if (!holding_) return;
  // Advanced before use, because an Ogg position names the end of a packet: a link's first audio
  // packet carries 960, its second 1920.
  granule_ += FRAME_SAMPLES;
  ogg_packet packet{};
  packet.packet = held_.data();
  packet.bytes = static_cast<long>(held_.size());
  packet.e_o_s = last ? 1 : 0;
  packet.granulepos = granule_;
  packet.packetno = packet_no_++;
  ogg_stream_packetin(&ogg_->stream, &packet);
  holding_ = false;
  ++run.packets;
}

// Flushing forces out even a partly filled page, where ogg_stream_pageout would wait for more
// data. After this nothing submitted stays behind in the stream.
void OpusEncode::flush_pages(OggPages& run) {
  ogg_page page;
  while (ogg_stream_flush(&ogg_->stream, &page) != 0) append_page(page, run.bytes);
}

void OpusEncode::encode(const unsigned char* pcm, std::size_t frames, std::int64_t now_ms,
                        std::vector<OggPages>& out) {
  if (!ready()) return;
  OggPages run;
  if (!link_started_) {
    // The first call lands here whatever its sample count, so its run has headers even if no
    // packet is complete yet. For a later change, a link begun at 0 ms still holds at 1827 ms and
    // gives way at 2088 ms.
    begin_link(wanted_title_, now_ms, run);
  } else if (wanted_title_ != link_title_ && now_ms - link_began_ms_ >= TITLE_INTERVAL_MS) {
    // The old link ends with the packet held back, marked as its last.
    OggPages ending;
    ending.link = link_;
    submit_held(true, ending);
    flush_pages(ending);
    if (!ending.bytes.empty()) out.push_back(std::move(ending));
    begin_link(wanted_title_, now_ms, run);
  } else {
    run.link = link_;
  }

  input_.resize(frames * CHANNELS);
  for (std::size_t i = 0; i < frames * CHANNELS; ++i) {
    // The two bytes are joined as unsigned and only then read as signed: 00 80 becomes 0x8000,
    // then -32768, then -1.0.
    const auto sample = static_cast<std::int16_t>(static_cast<std::uint16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8)));
    input_[i] = static_cast<float>(sample) / 32768.0f;
  }
  // The resampler keeps what it cannot give yet; the room asked is well above the ratio.
  const std::size_t before = resampled_.size();
  const std::size_t room = frames * 2 + 1024;
  resampled_.resize(before + room * CHANNELS);
  std::size_t used = 0;
  std::size_t made = 0;
  soxr_process(resampler_, input_.data(), frames, &used, resampled_.data() + before, room, &made);
  // Cut back to what was really produced, otherwise the unused room would be encoded as silence.
  resampled_.resize(before + made * CHANNELS);

  std::size_t at = 0;
  while (resampled_.size() - at >= static_cast<std::size_t>(FRAME_SAMPLES * CHANNELS)) {
    const opus_int32 bytes =
        opus_encode_float(encoder_, resampled_.data() + at, FRAME_SAMPLES, packet_.data(), MOST_PACKET_BYTES);
    // Moves on before the error check, so a frame the encoder rejects is skipped instead of being
    // retried forever.
    at += FRAME_SAMPLES * CHANNELS;
    if (bytes < 0) continue;
    // The previous packet must go in before held_ is overwritten. A link's first batch of 13
    // packets therefore submits 12 and holds the last.
    submit_held(false, run);
    held_.assign(packet_.begin(), packet_.begin() + bytes);
    holding_ = true;
  }
  // Less than one frame remains for the next call: of 12538 waiting stereo samples, 13 frames take
  // 12480 and 58 stay.
  resampled_.erase(resampled_.begin(), resampled_.begin() + static_cast<std::ptrdiff_t>(at));
  flush_pages(run);
  if (!run.bytes.empty()) out.push_back(std::move(run));
}
