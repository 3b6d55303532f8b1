#include "stream/source_stream.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "log/event_log.h"
#include "platform/thread.h"
#include "stream/encoder.h"
#include "text/encoding.h"

namespace {

// How long stop_capture waits for the queued buffers before it resets the device. Two
// buffers last 522 ms, so a working device has long handed them back by then.
constexpr int DRAIN_LIMIT_MS = 2000;

// A stereo frame of 16-bit samples.
constexpr DWORD BYTES_PER_FRAME = 4;

}  // namespace

void append_samples(const unsigned char* bytes, std::size_t frames, std::vector<std::int32_t>& left,
                    std::vector<std::int32_t>& right) {
  left.reserve(left.size() + frames);
  right.reserve(right.size() + frames);
  for (std::size_t i = 0; i < frames; ++i, bytes += BYTES_PER_FRAME) {
    auto l = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8)));
    auto r = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2] | (bytes[3] << 8)));
    left.push_back(std::int32_t{l} * 65536);
    right.push_back(std::int32_t{r} * 65536);
  }
}

SourceStream::SourceStream() : SourceStream(platform::system_wave_in()) {}

SourceStream::SourceStream(platform::WaveInDriver& driver) : driver_(driver) {}

// A stream still open is closed so the driver never calls into freed memory; a closed one
// still lets go of the encoder and connection that a failed open left behind.
SourceStream::~SourceStream() { close(); }

bool SourceStream::open(std::int32_t device) {
  close();
  open_encoder(encoder);
  link_.start();

  format.wFormatTag = WAVE_FORMAT_PCM;
  format.nChannels = 2;
  format.nSamplesPerSec = 44100;
  format.wBitsPerSample = 16;
  format.nBlockAlign = static_cast<WORD>(format.nChannels * format.wBitsPerSample / 8);
  format.nAvgBytesPerSec = format.nBlockAlign * format.nSamplesPerSec;
  format.cbSize = 0;

  MMRESULT opened = driver_.open(&wave_in, static_cast<UINT>(device), &format, wave_in_callback,
                                 reinterpret_cast<DWORD_PTR>(this), CALLBACK_FUNCTION);
  log_device(device, opened);
  if (opened != MMSYSERR_NOERROR) {
    wave_in = nullptr;
    return false;
  }
  state = Opened;
  return true;
}

void SourceStream::log_device(std::int32_t device, MMRESULT opened) {
  // Below -1 means capture nothing: said as such, not as a device that failed.
  if (device < -1) {
    eventlog::log_event("capture off (device %d)", device);
    return;
  }
  if (opened != MMSYSERR_NOERROR && driver_.device_count() == 0) {
    eventlog::log_event("no capture device at all");
    return;
  }
  std::u16string wide;
  std::string name = device < 0 ? "system default" : "unnamed";
  if (driver_.device_name(static_cast<UINT>(device), wide)) name = quillon::encoding::to_utf8(wide);
  if (opened == MMSYSERR_NOERROR)
    eventlog::log_event("capture device %d (%s) opened", device, name.c_str());
  else
    eventlog::log_event("capture device %d (%s) could not be opened: %s (error %u)", device, name.c_str(),
                        platform::wave_in_error_text(opened).c_str(), static_cast<unsigned>(opened));
}

void SourceStream::start_capture() {
  if (state != Opened) return;
  clear_buffers();
  add_buffer();
  add_buffer();
  // Capturing is set before the start so that the first buffer, however soon it comes
  // back, is replaced; no buffer can come back before the start.
  state = Capturing;
  if (driver_.start(wave_in) != MMSYSERR_NOERROR) state = Opened;
}

void SourceStream::clear_buffers() {
  left_samples.clear();
  right_samples.clear();
  // Buffers still with the driver (a start that failed) must come back before release.
  if (buffer_count > 0 && wave_in) reclaim_buffers();
  while (!buffers.empty()) release_front();
}

void SourceStream::add_buffer() {
  CaptureBuffer& buffer = buffers.emplace_back();
  WAVEHDR& header = buffer.header;
  header.lpData = reinterpret_cast<LPSTR>(buffer.data);
  header.dwBufferLength = CAPTURE_BUFFER_SIZE;
  header.dwBytesRecorded = 0;
  header.dwUser = 0;
  header.dwFlags = 0;
  header.dwLoops = 1;
  header.lpNext = nullptr;
  header.reserved = 0;
  driver_.prepare_header(wave_in, &header, sizeof header);
  // A buffer that the driver did not take would never come back, and stop_capture would
  // wait for it in vain; it is dropped at once.
  if (driver_.add_buffer(wave_in, &header, sizeof header) != MMSYSERR_NOERROR) {
    if (header.dwFlags & WHDR_PREPARED) driver_.unprepare_header(wave_in, &header, sizeof header);
    buffers.pop_back();
    return;
  }
  ++buffer_count;
}

void SourceStream::stop_capture() {
  if (state != Capturing) return;
  state = Stopping;
  // The callback keeps handling the returning buffers and, seeing Stopping, queues no new
  // ones, so the list drains; every queued buffer is still encoded and sent.
  if (!wait_for_buffers(DRAIN_LIMIT_MS)) {
    // A send that blocks on a server that stopped reading would keep the callback, and with
    // it the reset, waiting: the connection is given up first.
    endpoint.abort_sending();
    reclaim_buffers();
  }
  driver_.stop(wave_in);
  state = Opened;
}

void SourceStream::close() {
  stop_capture();
  if (state != Closed) {
    // A start that failed left its buffers with the driver, which refuses to close while
    // it holds any; they must not be released under it either.
    if (buffer_count > 0) reclaim_buffers();
    driver_.close(wave_in);
  }
  state = Closed;
  wave_in = nullptr;
  link_.stop();
  if (encoder) {
    close_encoder(encoder);
    encoder = nullptr;
  }
  clear_buffers();
}

void WAVE_IN_CALLBACK SourceStream::wave_in_callback(HWAVEIN, UINT message, DWORD_PTR instance,
                                                     DWORD_PTR, DWORD_PTR) {
  if (message == WIM_DATA) reinterpret_cast<SourceStream*>(instance)->on_buffer_done();
}

void SourceStream::on_buffer_done() {
  // The driver hands buffers back in the order they were added: this is the first.
  CaptureBuffer& buffer = buffers.front();
  // Full buffers hold dwBufferLength bytes; one handed back by a reset holds only what was
  // recorded before it.
  DWORD recorded = std::min(buffer.header.dwBytesRecorded, buffer.header.dwBufferLength);
  append_samples(buffer.data, recorded / BYTES_PER_FRAME, left_samples, right_samples);
  track_level(buffer.data, recorded / BYTES_PER_FRAME);
  const bool connected = endpoint.connected();
  mp3_.clear();
  encode_frames(encoder, left_samples, right_samples, mp3_);
  // One buffer's frames go out in one piece.
  if (!mp3_.empty()) endpoint.send_audio(mp3_.data(), mp3_.size());
  ++buffers_handled_;
  if (!connected) ++buffers_dropped_;
  // A send that failed just now: the link logs in again.
  if (connected && !endpoint.connected()) link_.wake();
  // The replacement is queued before the handled buffer leaves the count, so that the
  // count never touches zero while a replacement is still to come: stop_capture takes
  // zero to mean that capture is over.
  if (state == Capturing) add_buffer();
  release_front();
}

void SourceStream::track_level(const unsigned char* bytes, std::size_t frames) {
  constexpr std::size_t FRAMES_PER_SECOND = 44100;
  for (std::size_t i = 0; i < 2 * frames; ++i, bytes += 2) {
    int sample = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8)));
    std::uint32_t magnitude = static_cast<std::uint32_t>(sample < 0 ? -sample : sample);
    if (magnitude > running_peak_) running_peak_ = magnitude;
  }
  frames_in_peak_ += frames;
  if (frames_in_peak_ >= FRAMES_PER_SECOND) {
    peak_level_ = running_peak_;
    running_peak_ = 0;
    frames_in_peak_ = 0;
  }
}

bool SourceStream::wait_for_buffers(int limit_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (buffer_count > 0) {
    if (limit_ms >= 0 && std::chrono::steady_clock::now() >= deadline) return false;
    platform::sleep_ms(1);
  }
  return true;
}

void SourceStream::reclaim_buffers() {
  driver_.reset(wave_in);
  // The driver hands back every queued buffer on a reset; a callback that is still busy
  // with one finishes it first.
  wait_for_buffers(-1);
}

void SourceStream::release_front() {
  WAVEHDR& header = buffers.front().header;
  if (wave_in && (header.dwFlags & WHDR_PREPARED)) driver_.unprepare_header(wave_in, &header, sizeof header);
  buffers.pop_front();
  if (buffer_count > 0) --buffer_count;
}
