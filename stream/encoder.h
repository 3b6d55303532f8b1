// The MP3 encoder calls: LAME set up for MPEG-1 Layer III, 44100 Hz, stereo, constant
// 128 kbit/s, without ID3 tags, and the frame step that encodes whole frames of the
// captured samples into a byte buffer, which the stream then hands to its destinations.
//
// REQUIRES: one encoder is never used from two threads at once. The stream encodes in the
// capture callback and, while the capture is broken, silence on a thread of its own; it
// serializes the two (and its open and close of the encoder) with a mutex of its own.
#pragma once

#include <lame/lame.h>

#include <cstdint>
#include <vector>


// Samples per channel in one encoder call: one Layer III frame at 44100 Hz (26.1 ms).
constexpr int FRAME_SAMPLES = 1152;
// The output area of one encoder call, far above the library's worst case for 1152 samples
// (1.25 * 1152 + 7200 = 8640 bytes).
constexpr int OUTPUT_BUFFER_SIZE = 147456;

// Sets up a new encoder in the slot. True when it is ready; on false the slot holds null.
bool open_encoder(lame_global_flags*& encoder);

// Encodes every whole frame of FRAME_SAMPLES in the two arrays (of equal length, 16-bit
// samples shifted up into the 32-bit range), appends each call's output to mp3, and leaves
// the remainder of fewer than FRAME_SAMPLES at the front of both arrays. A call that gives no
// bytes or an error appends nothing; its samples count as consumed all the same. Without an
// encoder (its set-up failed) the samples are dropped and the library is not called.
// Returns the calls that appended bytes: about the frames appended, as each call gives about
// one frame (the destinations count what they drop in these).
std::uint32_t encode_frames(lame_global_flags* encoder, std::vector<std::int32_t>& left_samples,
                            std::vector<std::int32_t>& right_samples, std::vector<unsigned char>& mp3);

// Releases the encoder. Samples still inside it are discarded; no closing frames are made.
void close_encoder(lame_global_flags* encoder);
