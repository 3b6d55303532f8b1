#include "stream/encoder.h"

#include <cstddef>
#include <memory>

static_assert(sizeof(int) == sizeof(std::int32_t), "the library takes the samples as int");

bool open_encoder(lame_global_flags*& encoder) {
  encoder = lame_init();
  if (!encoder) return false;
  id3tag_init(encoder);
  lame_set_brate(encoder, 128);
  lame_set_VBR_min_bitrate_kbps(encoder, lame_get_brate(encoder));
  lame_set_findReplayGain(encoder, 1);
  lame_set_num_channels(encoder, 2);
  lame_set_write_id3tag_automatic(encoder, 0);  // no ID3 tag goes into the stream
  if (lame_init_params(encoder) < 0) {
    lame_close(encoder);
    encoder = nullptr;
    return false;
  }
  return true;
}

std::uint32_t encode_frames(lame_global_flags* encoder, std::vector<std::int32_t>& left_samples,
                   std::vector<std::int32_t>& right_samples, std::vector<unsigned char>& mp3) {
  if (!encoder) {
    left_samples.clear();
    right_samples.clear();
    return 0;
  }
  // A scratch area of the frame step; nothing in it outlives a call. One per thread, since
  // the callback runs on the driver's thread. Left uninitialised: the library writes at most
  // a few KiB of it, and only the pages written take memory.
  thread_local std::unique_ptr<unsigned char[]> output(new unsigned char[OUTPUT_BUFFER_SIZE]);

  std::size_t consumed = 0;
  std::uint32_t frames = 0;
  const std::size_t length = left_samples.size();
  while (length - consumed >= static_cast<std::size_t>(FRAME_SAMPLES)) {
    int bytes = lame_encode_buffer_int(encoder, left_samples.data() + consumed,
                                       right_samples.data() + consumed, FRAME_SAMPLES,
                                       output.get(), OUTPUT_BUFFER_SIZE);
    if (bytes > 0) {
      mp3.insert(mp3.end(), output.get(), output.get() + bytes);
      ++frames;
    }
    consumed += FRAME_SAMPLES;
  }
  left_samples.erase(left_samples.begin(), left_samples.begin() + static_cast<std::ptrdiff_t>(consumed));
  right_samples.erase(right_samples.begin(), right_samples.begin() + static_cast<std::ptrdiff_t>(consumed));
  return frames;
}

void close_encoder(lame_global_flags* encoder) { lame_close(encoder); }
