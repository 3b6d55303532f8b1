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

// The endpoint as its destination's connection: the stream keeps the endpoint itself (the
// owner configures it, the tests look at its socket), the destination drives it.
class EndpointConnection final : public Connection {
 public:
  explicit EndpointConnection(ServerEndpoint& endpoint) : endpoint_(endpoint) {}
  DestinationKind kind() const override { return endpoint_.kind(); }
  std::string where() const override { return endpoint_.where(); }
  bool open(const std::atomic<bool>& give_up) override { return endpoint_.open(give_up); }
  std::string failure_text() const override { return endpoint_.failure_text(); }
  bool refused() const override { return endpoint_.refused(); }
  bool send(const unsigned char* bytes, std::size_t count) override { return endpoint_.send(bytes, count); }
  std::string loss_text() const override { return endpoint_.loss_text(); }
  bool send_title(const std::string& title, const std::atomic<bool>& give_up) override {
    return endpoint_.send_title(title, give_up);
  }
  void abort() override { endpoint_.abort(); }
  void close() override { endpoint_.close(); }

 private:
  ServerEndpoint& endpoint_;
};

DestinationFigures figures_of(const Destination& destination) {
  DestinationFigures figures;
  figures.kind = destination.connection().kind();
  figures.where = destination.connection().where();
  figures.state = destination.state();
  figures.connected_for = destination.seconds_connected();
  figures.next_attempt_in = destination.seconds_to_next_attempt();
  figures.bytes_sent = destination.bytes_sent();
  figures.reconnects = destination.reconnects();
  figures.frames_dropped = destination.frames_dropped();
  figures.problem = destination.last_problem();
  figures.on_air = destination.on_air();
  figures.off_air_for = destination.seconds_off_air();
  return figures;
}

}  // namespace

const char* capture_state_text(CaptureState state) {
  switch (state) {
    case CaptureState::Off: return "off";
    case CaptureState::Failed: return "failed";
    case CaptureState::Flowing: return "flowing";
    case CaptureState::Stalled: return "stalled";
  }
  return "off";
}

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

SourceStream::SourceStream(platform::WaveInDriver& driver)
    : driver_(driver), first_(std::make_unique<EndpointConnection>(endpoint), true) {}

// A stream still open is closed so the driver never calls into freed memory; a closed one
// still lets go of the encoder and connection that a failed open left behind.
SourceStream::~SourceStream() {
  close();
  std::vector<std::unique_ptr<Destination>> outputs;
  {
    std::lock_guard<std::mutex> lock(outputs_mutex_);
    outputs.swap(outputs_);
  }
  stop_all(outputs);
}

void SourceStream::stop_all(std::vector<std::unique_ptr<Destination>>& destinations) {
  for (auto& destination : destinations) destination->stop();
  destinations.clear();
}

void SourceStream::set_outputs(const std::vector<OutputSettings>& outputs, const std::string& home_dir) {
  // For each wanted destination, the running one it equals (each old one taken at most once).
  std::vector<Destination*> kept(outputs.size(), nullptr);
  std::vector<std::unique_ptr<Destination>> removed;
  bool running;
  std::string title;
  {
    std::lock_guard<std::mutex> lock(outputs_mutex_);
    std::vector<bool> taken(outputs_.size(), false);
    for (std::size_t w = 0; w < outputs.size(); ++w) {
      for (std::size_t i = 0; i < outputs_.size(); ++i) {
        if (!taken[i] && output_settings_[i] == outputs[w]) {
          taken[i] = true;
          kept[w] = outputs_[i].get();
          break;
        }
      }
    }
    // The kept ones stay in the list, so the callback feeds them without a gap.
    std::vector<std::unique_ptr<Destination>> staying;
    std::vector<OutputSettings> staying_settings;
    for (std::size_t i = 0; i < outputs_.size(); ++i) {
      if (taken[i]) {
        staying.push_back(std::move(outputs_[i]));
        staying_settings.push_back(output_settings_[i]);
      } else {
        removed.push_back(std::move(outputs_[i]));
      }
    }
    outputs_ = std::move(staying);
    output_settings_ = std::move(staying_settings);
    running = running_;
    title = title_;
  }
  // The removed ones stop (joining their threads) and the new ones are made outside the lock.
  stop_all(removed);
  std::vector<std::unique_ptr<Destination>> fresh(outputs.size());
  for (std::size_t w = 0; w < outputs.size(); ++w) {
    if (kept[w]) continue;
    std::unique_ptr<Connection> connection = make_connection(outputs[w], home_dir);
    // A kind this build cannot reach is left out.
    if (!connection) continue;
    fresh[w] = std::make_unique<Destination>(std::move(connection));
    fresh[w]->set_title(title);
    if (running) fresh[w]->start();
  }
  // Only the owner changes the list, so the kept pointers are still in it.
  std::lock_guard<std::mutex> lock(outputs_mutex_);
  std::vector<std::unique_ptr<Destination>> ordered;
  std::vector<OutputSettings> ordered_settings;
  for (std::size_t w = 0; w < outputs.size(); ++w) {
    if (kept[w]) {
      for (auto& staying : outputs_)
        if (staying.get() == kept[w]) ordered.push_back(std::move(staying));
    } else if (fresh[w]) {
      ordered.push_back(std::move(fresh[w]));
    } else {
      continue;
    }
    ordered_settings.push_back(outputs[w]);
  }
  outputs_ = std::move(ordered);
  output_settings_ = std::move(ordered_settings);
  listeners_.set_outputs(output_settings_);
}

std::vector<DestinationFigures> SourceStream::destination_figures() const {
  std::vector<DestinationFigures> all;
  if (endpoint.has_server()) all.push_back(figures_of(first_));
  std::lock_guard<std::mutex> lock(outputs_mutex_);
  for (const auto& destination : outputs_) all.push_back(figures_of(*destination));
  listeners_.fill(all);
  return all;
}

void SourceStream::set_title(const std::string& title) {
  std::lock_guard<std::mutex> lock(outputs_mutex_);
  title_ = title;
  first_.set_title(title);
  for (const auto& destination : outputs_) destination->set_title(title);
}

bool SourceStream::open(std::int32_t device) {
  close();
  open_encoder(encoder);
  if (endpoint.port != 0) first_.start();
  listeners_.start();
  {
    std::lock_guard<std::mutex> lock(outputs_mutex_);
    running_ = true;
    for (const auto& destination : outputs_) destination->start();
  }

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
  // A device that stops handing them back is reset, which returns them.
  if (!wait_for_buffers(DRAIN_LIMIT_MS)) reclaim_buffers();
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
  // Each destination sends what it has queued (briefly) and stops; stopping one after the
  // other keeps the list in place for the next open.
  first_.stop();
  listeners_.stop();
  std::vector<Destination*> started;
  {
    std::lock_guard<std::mutex> lock(outputs_mutex_);
    running_ = false;
    for (const auto& destination : outputs_) started.push_back(destination.get());
  }
  // Only the owner changes the list (set_outputs, serialized with close), so the pointers
  // stay good outside the lock.
  for (Destination* destination : started) destination->stop();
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
  const bool connected = first_.state() == Destination::State::Connected;
  mp3_.clear();
  const std::uint32_t frames = encode_frames(encoder, left_samples, right_samples, mp3_);
  // One buffer's frames go to every destination in one piece; each has its own queue and
  // thread, so none waits on a send here.
  if (!mp3_.empty()) {
    first_.push(mp3_.data(), mp3_.size(), frames);
    std::lock_guard<std::mutex> lock(outputs_mutex_);
    for (const auto& destination : outputs_) destination->push(mp3_.data(), mp3_.size(), frames);
  }
  ++buffers_handled_;
  if (!connected) ++buffers_dropped_;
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

std::uint64_t SourceStream::capture_buffers_lost() const { return 0; }
std::uint32_t SourceStream::peak_left() const { return peak_level_; }
std::uint32_t SourceStream::peak_right() const { return peak_level_; }
CaptureState SourceStream::capture_state() const {
  return state == Capturing ? CaptureState::Flowing : CaptureState::Off;
}
std::uint32_t SourceStream::capture_stalls() const { return 0; }
std::uint32_t SourceStream::capture_failures() const { return 0; }
std::string SourceStream::capture_problem() const { return {}; }
