#include "stream/source_stream.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "log/event_log.h"
#include "platform/backoff.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "stream/encoder.h"

namespace {

// How long stop_capture waits for the queued buffers before it resets the device. Two
// buffers last 522 ms, so a working device has long handed them back by then.
constexpr int DRAIN_LIMIT_MS = 2000;

// A stereo frame of 16-bit samples.
constexpr DWORD BYTES_PER_FRAME = 4;

// One capture buffer's frames, and how long they last in microseconds: the pace of the
// silence that stands in for a stalled or failed capture.
constexpr std::size_t BUFFER_FRAMES = CAPTURE_BUFFER_SIZE / BYTES_PER_FRAME;
constexpr std::int64_t BUFFER_MICROSECONDS = static_cast<std::int64_t>(BUFFER_FRAMES) * 1000000 / 44100;

// While the capture has a problem, the supervising thread and the silence look at it at
// least this often.
constexpr int SUPERVISION_STEP_MS = 50;
// While it flows they wake only when a stall could be due (the supervisor) or at this pace,
// and at once when a problem or a switch of device is set: a station that runs for months
// mostly runs well, and two threads looking twenty times a second cost it more than its
// loudness meter.
constexpr int QUIET_SUPERVISION_MS = 1000;

// Failed re-opens of one problem are each logged for the first minute or so, then one in
// this many, so that a device gone for good leaves a line a minute rather than twelve.
constexpr unsigned ATTEMPTS_LOGGED_IN_FULL = 12;

// A re-open every retry_ms, at an even pace, logged as said above.
platform::Backoff::Rule reopen_rule(int retry_ms) {
  return {retry_ms, 1, retry_ms, 0, 0, ATTEMPTS_LOGGED_IN_FULL, ATTEMPTS_LOGGED_IN_FULL};
}

// The capture's times (a buffer's arrival, a stall, a re-open, the silence's pace) follow the
// audio device, which runs at the system's pace whatever clock the station reads: they are
// on the system's steady clock, which a test's clock (platform::set_clock) leaves running.
// The silence is paced in microseconds, finer than the clock's milliseconds.
platform::Clock& device_clock() { return platform::system_clock(); }
std::int64_t steady_ms() { return device_clock().steady_ms(); }
std::int64_t steady_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The endpoint as its destination's connection: the stream keeps the endpoint itself (the
// owner configures it, the tests look at its socket), the destination drives it.
class EndpointConnection final : public Connection {
 public:
  explicit EndpointConnection(ServerEndpoint& endpoint) : endpoint_(endpoint) {}
  DestinationKind kind() const override { return endpoint_.kind(); }
  std::string where() const override { return endpoint_.where(); }
  std::string login_detail() const override { return endpoint_.login_detail(); }
  Opened open(const std::atomic<bool>& give_up) override { return endpoint_.open(give_up); }
  bool send(const unsigned char* bytes, std::size_t count) override { return endpoint_.send(bytes, count); }
  std::string loss_text() const override { return endpoint_.loss_text(); }
  bool send_title(const std::string& title, const std::atomic<bool>& give_up) override {
    return endpoint_.send_title(title, give_up);
  }
  void abort() override { endpoint_.abort(); }
  void close() override { endpoint_.close(); }
  bool hung_up() override { return endpoint_.hung_up(); }

 private:
  ServerEndpoint& endpoint_;
};

// broken_for: seconds since the capture stopped flowing, while it does not.
DestinationFigures figures_of(const Destination& destination, CaptureState capture, std::int64_t broken_for) {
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
  figures.file = destination.connection().file();
  figures.on_air = on_air(capture, destination);
  // A destination fed the stand-in silence is off air since the capture broke.
  figures.off_air_for = destination.seconds_off_air();
  if (!figures.on_air && destination.on_air()) figures.off_air_for = std::max(figures.off_air_for, broken_for);
  figures.encrypted = destination.connection().encrypted();
  return figures;
}

}  // namespace

bool on_air(CaptureState capture, const Destination& destination) {
  return capture == CaptureState::Flowing && destination.on_air();
}

const char* capture_state_text(CaptureState state) {
  switch (state) {
    case CaptureState::Off: return "off";
    case CaptureState::Failed: return "failed";
    case CaptureState::Flowing: return "flowing";
    case CaptureState::Stalled: return "stalled";
  }
  return "off";
}

void apply_gain(unsigned char* bytes, std::size_t frames, double factor) {
  for (std::size_t i = 0; i < frames * 2; ++i, bytes += 2) {
    const auto sample = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8)));
    const double gained = std::clamp(std::round(sample * factor), -32768.0, 32767.0);
    const auto word = static_cast<std::uint16_t>(static_cast<std::int16_t>(gained));
    bytes[0] = static_cast<unsigned char>(word & 0xFF);
    bytes[1] = static_cast<unsigned char>(word >> 8);
  }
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
  {
    std::lock_guard<std::mutex> encoding(encoder_mutex_);
    keep_opus_encodes(outputs, title);
  }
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
  const CaptureState capture = capture_state();
  const std::int64_t broken_since = problem_began_ms_;
  const std::int64_t broken_for =
      capture == CaptureState::Flowing ? 0 : std::max<std::int64_t>(0, (steady_ms() - broken_since) / 1000);
  if (endpoint.has_server()) all.push_back(figures_of(first_, capture, broken_for));
  std::lock_guard<std::mutex> lock(outputs_mutex_);
  for (std::size_t i = 0; i < outputs_.size(); ++i) {
    all.push_back(figures_of(*outputs_[i], capture, broken_for));
    if (output_settings_[i].codec == Codec::Opus) {
      all.back().codec = Codec::Opus;
      all.back().kbps = output_settings_[i].kbps;
    }
  }
  listeners_.fill(all);
  return all;
}

void SourceStream::set_title(const std::string& title) {
  {
    std::lock_guard<std::mutex> lock(outputs_mutex_);
    title_ = title;
    first_.set_title(title);
    for (const auto& destination : outputs_) destination->set_title(title);
  }
  std::lock_guard<std::mutex> encoding(encoder_mutex_);
  for (const auto& opus : opus_) opus->set_title(title);
}

bool SourceStream::open(std::int32_t device) {
  close();
  {
    std::lock_guard<std::mutex> lock(encoder_mutex_);
    open_encoder(encoder);
  }
  if (endpoint.port != 0) first_.start();
  listeners_.start();
  if (measure_loudness) loudness_.start();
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

  bool ok;
  {
    std::lock_guard<std::mutex> lock(device_mutex_);
    device_ = device;
    capture_wanted_ = false;
    MMRESULT opened = driver_.open(&wave_in, static_cast<UINT>(device), &format, wave_in_callback,
                                   reinterpret_cast<DWORD_PTR>(this), CALLBACK_FUNCTION);
    log_device(device, opened);
    ok = opened == MMSYSERR_NOERROR;
    current_device_ = ok ? wave_in : nullptr;
    if (ok)
      state = Opened;
    else
      wave_in = nullptr;
    // A chosen device is watched from now on, and one that did not open is tried again.
    if (device >= -1 && !ok) set_problem(CaptureState::Failed, open_problem_text(opened));
  }
  if (device >= -1) start_supervision();
  return ok;
}

void SourceStream::start_supervision() {
  supervising_ = true;
  supervisor_.start("capture-watch", [this] { supervise(); });
  silencer_.start("silence", [this] { feed_silence_while_broken(); });
}

bool SourceStream::is_open() const {
  std::lock_guard<std::mutex> lock(outputs_mutex_);
  return running_;
}

bool SourceStream::switch_device(std::int32_t device) {
  if (!is_open()) return device >= -1 && open(device);
  // Off: nothing is watched or tried any more, and no silence stands in.
  if (device < -1) stop_supervision();
  bool ok = false;
  {
    std::lock_guard<std::mutex> lock(device_mutex_);
    // The silence begins as the old device goes, so the destinations never wait for audio.
    if (supervising_) switch_gap_ = true;
    ++switches_;
    supervisor_.wake();
    silencer_.wake();
    let_go_of_device();
    clear_problem();
    // The level and the loudness start afresh with the new device: no figure mixes the two.
    forget_levels();
    device_ = device;
    if (device < -1) {
      log_device(device, MMSYSERR_NOERROR);
    } else {
      MMRESULT opened = driver_.open(&wave_in, static_cast<UINT>(device), &format, wave_in_callback,
                                     reinterpret_cast<DWORD_PTR>(this), CALLBACK_FUNCTION);
      log_device(device, opened);
      ok = opened == MMSYSERR_NOERROR;
      if (ok) {
        current_device_ = wave_in;
        state = Opened;
        MMRESULT started;
        if (capture_wanted_ && !start_device(started)) {
          log_start_failure(started);
          set_problem(CaptureState::Failed, "the device did not start: " + platform::wave_in_error_text(started));
        }
      } else {
        wave_in = nullptr;
        set_problem(CaptureState::Failed, open_problem_text(opened));
      }
    }
  }
  if (device >= -1 && !supervising_) start_supervision();
  return ok;
}

void SourceStream::restart_server_destination() {
  first_.stop();
  if (is_open() && endpoint.has_server()) first_.start();
}

std::string SourceStream::open_problem_text(MMRESULT opened) {
  if (driver_.device_count() == 0) return "no capture device at all";
  return platform::wave_in_error_text(opened);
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
  const std::string name =
      driver_.device_name(static_cast<UINT>(device)).value_or(device < 0 ? "system default" : "unnamed");
  if (opened == MMSYSERR_NOERROR)
    eventlog::log_event("capture device %d (%s) opened", device, name.c_str());
  else
    eventlog::log_event("capture device %d (%s) could not be opened: %s (error %u)", device, name.c_str(),
                        platform::wave_in_error_text(opened).c_str(), static_cast<unsigned>(opened));
}

void SourceStream::start_capture() {
  std::lock_guard<std::mutex> lock(device_mutex_);
  // A device that failed to open starts capturing once the supervisor has opened it.
  if (supervising_) capture_wanted_ = true;
  if (state != Opened) return;
  MMRESULT started;
  if (!start_device(started)) {
    log_start_failure(started);
    if (supervising_) set_problem(CaptureState::Failed, "the device did not start: " + platform::wave_in_error_text(started));
  }
}

bool SourceStream::start_device(MMRESULT& result) {
  clear_buffers();
  // Buffers of a failed start that the device kept: it was left behind, the stream is Closed.
  if (!wave_in) {
    result = MMSYSERR_INVALHANDLE;
    return false;
  }
  add_buffer();
  add_buffer();
  capture_started_ms_ = steady_ms();
  // Capturing is set before the start so that the first buffer, however soon it comes
  // back, is replaced; no buffer can come back before the start.
  state = Capturing;
  result = driver_.start(wave_in);
  if (result == MMSYSERR_NOERROR) return true;
  state = Opened;
  return false;
}

void SourceStream::log_start_failure(MMRESULT started) {
  eventlog::log_event("capture device %d could not be started: %s (error %u)", device_,
                      platform::wave_in_error_text(started).c_str(), static_cast<unsigned>(started));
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
  std::lock_guard<std::mutex> lock(device_mutex_);
  capture_wanted_ = false;
  switch_gap_ = false;
  stop_device();
  // A capture the owner stops is no longer stalled.
  if (problem_state_ == CaptureState::Stalled) clear_problem();
}

void SourceStream::stop_device() {
  if (state != Capturing) return;
  state = Stopping;
  // The callback keeps handling the returning buffers and, seeing Stopping, queues no new
  // ones, so the list drains; every queued buffer is still encoded and sent.
  // A device that stops handing them back is reset, which returns them.
  // A stalled device hands nothing back by itself: it is reset at once.
  if (!wait_for_buffers(problem_state_ == CaptureState::Stalled ? 0 : DRAIN_LIMIT_MS) && !reclaim_buffers()) return;
  driver_.stop(wave_in);
  state = Opened;
}

void SourceStream::close() {
  // The supervisor ends first, so that nothing opens the device again behind the close.
  stop_supervision();
  {
    std::lock_guard<std::mutex> lock(device_mutex_);
    capture_wanted_ = false;
    stop_device();
    if (state != Closed) {
      // A start that failed (or a stall's reset that did not bring them all back) left
      // buffers with the driver, which refuses to close while it holds any; they must not be
      // released under it either.
      if (buffer_count == 0 || reclaim_buffers()) driver_.close(wave_in);
    }
    state = Closed;
    current_device_ = nullptr;
    wave_in = nullptr;
    switch_gap_ = false;
  }
  // The last buffer's callback hands it back before it leaves: it may still be on its way
  // out of the stream, which must outlive it (the destructor follows a close at once).
  while (in_callback_ > 0) platform::sleep_ms(1);
  clear_problem();
  // Each destination sends what it has queued (briefly) and stops; stopping one after the
  // other keeps the list in place for the next open.
  first_.stop();
  listeners_.stop();
  loudness_.stop();
  std::vector<Destination*> started;
  {
    std::lock_guard<std::mutex> lock(outputs_mutex_);
    running_ = false;
    for (const auto& destination : outputs_) started.push_back(destination.get());
  }
  // Only the owner changes the list (set_outputs, serialized with close), so the pointers
  // stay good outside the lock.
  for (Destination* destination : started) destination->stop();
  {
    std::lock_guard<std::mutex> lock(encoder_mutex_);
    if (encoder) {
      close_encoder(encoder);
      encoder = nullptr;
    }
  }
  clear_buffers();
}

void WAVE_IN_CALLBACK SourceStream::wave_in_callback(HWAVEIN device, UINT message, DWORD_PTR instance,
                                                     DWORD_PTR, DWORD_PTR) {
  if (message != WIM_DATA) return;
  SourceStream* stream = reinterpret_cast<SourceStream*>(instance);
  // A device left behind after a stall may still hand a buffer back: it is not the stream's.
  ++stream->in_callback_;
  if (device == stream->current_device_) stream->on_buffer_done();
  --stream->in_callback_;
}

void SourceStream::on_buffer_done() {
  // The driver hands buffers back in the order they were added: this is the first.
  CaptureBuffer& buffer = buffers.front();
  // Full buffers hold dwBufferLength bytes; one handed back by a reset holds only what was
  // recorded before it.
  DWORD recorded = std::min(buffer.header.dwBytesRecorded, buffer.header.dwBufferLength);
  // Buffers that a reset or a stop hands back do not show that the device delivers.
  if (recorded > 0 && state == Capturing) {
    last_buffer_ms_ = steady_ms();
    switch_gap_ = false;
  }
  // The gain comes first: the encoders and both meters take the same samples.
  const double factor = gain_factor_;
  if (factor != 1) apply_gain(buffer.data, recorded / BYTES_PER_FRAME, factor);
  append_samples(buffer.data, recorded / BYTES_PER_FRAME, left_samples, right_samples);
  track_level(buffer.data, recorded / BYTES_PER_FRAME);
  if (measure_loudness && recorded > 0) loudness_.feed(buffer.data, recorded / BYTES_PER_FRAME);
  const bool connected = first_.state() == Destination::State::Connected;
  encode_and_hand_on(left_samples, right_samples, mp3_, buffer.data, recorded / BYTES_PER_FRAME);
  ++buffers_handled_;
  // Without a server nothing is away: nothing counts as unsent.
  if (!connected && endpoint.has_server()) ++buffers_unsent_;
  // The replacement is queued before the handled buffer leaves the count, so that the
  // count never touches zero while a replacement is still to come: stop_capture takes
  // zero to mean that capture is over.
  if (state == Capturing) add_buffer();
  release_front();
}

void SourceStream::encode_and_hand_on(std::vector<std::int32_t>& left, std::vector<std::int32_t>& right,
                                      std::vector<unsigned char>& mp3, const unsigned char* pcm, std::size_t frames) {
  std::lock_guard<std::mutex> encoding(encoder_mutex_);
  mp3.clear();
  const std::uint32_t mp3_frames = encode_frames(encoder, left, right, mp3);
  // One buffer's frames go to every destination of the codec in one piece; each has its own
  // queue and thread, so none waits on a send here.
  if (!mp3.empty()) first_.push(mp3.data(), mp3.size(), mp3_frames);
  std::lock_guard<std::mutex> lock(outputs_mutex_);
  if (!mp3.empty()) {
    for (std::size_t i = 0; i < outputs_.size(); ++i)
      if (output_settings_[i].codec == Codec::Mp3) outputs_[i]->push(mp3.data(), mp3.size(), mp3_frames);
  }
  if (frames == 0) return;
  const std::int64_t now = steady_ms();
  for (const auto& opus : opus_) {
    ogg_runs_.clear();
    opus->encode(pcm, frames, now, ogg_runs_);
    for (const OggPages& run : ogg_runs_)
      for (std::size_t i = 0; i < outputs_.size(); ++i)
        if (output_settings_[i].codec == Codec::Opus && output_settings_[i].kbps == opus->kbps())
          outputs_[i]->push(run);
  }
}

void SourceStream::keep_opus_encodes(const std::vector<OutputSettings>& outputs, const std::string& title) {
  std::vector<std::unique_ptr<OpusEncode>> kept;
  for (const OutputSettings& output : outputs) {
    if (output.codec != Codec::Opus) continue;
    bool have = false;
    for (const auto& opus : kept) have = have || opus->kbps() == output.kbps;
    if (have) continue;
    for (auto& opus : opus_) {
      if (opus && opus->kbps() == output.kbps) {
        kept.push_back(std::move(opus));
        have = true;
        break;
      }
    }
    if (!have) kept.push_back(std::make_unique<OpusEncode>(output.kbps, title));
  }
  opus_ = std::move(kept);
}

void SourceStream::track_level(const unsigned char* bytes, std::size_t frames) {
  constexpr std::size_t FRAMES_PER_SECOND = 44100;
  // After a stall the level starts afresh: nothing from before it is shown.
  if (peak_restart_.exchange(false)) {
    running_left_ = 0;
    running_right_ = 0;
    frames_in_peak_ = 0;
  }
  auto magnitude = [](const unsigned char* at) {
    int sample = static_cast<std::int16_t>(static_cast<std::uint16_t>(at[0] | (at[1] << 8)));
    return static_cast<std::uint32_t>(sample < 0 ? -sample : sample);
  };
  for (std::size_t i = 0; i < frames; ++i, bytes += BYTES_PER_FRAME) {
    running_left_ = std::max(running_left_, magnitude(bytes));
    running_right_ = std::max(running_right_, magnitude(bytes + 2));
  }
  frames_in_peak_ += frames;
  if (frames_in_peak_ >= FRAMES_PER_SECOND) {
    peak_left_ = running_left_;
    peak_right_ = running_right_;
    peak_level_ = std::max(running_left_, running_right_);
    running_left_ = 0;
    running_right_ = 0;
    frames_in_peak_ = 0;
  }
}

bool SourceStream::wait_for_buffers(int limit_ms) {
  // The callback sets buffers_back_ as it hands the last buffer back; the driver's pace is the
  // system's, so the wait is on the system's clock.
  const std::int64_t deadline = steady_ms() + limit_ms;
  while (buffer_count > 0) {
    if (limit_ms < 0) {
      buffers_back_.wait(1000);
      continue;
    }
    const std::int64_t left = deadline - steady_ms();
    if (left <= 0) return false;
    device_clock().wait(buffers_back_, left);
  }
  return true;
}

bool SourceStream::reclaim_buffers() {
  const MMRESULT reset = driver_.reset(wave_in);
  // The driver hands back every queued buffer on a reset; a callback that is still busy
  // with one finishes it first.
  if (wait_for_buffers(DRAIN_LIMIT_MS)) return true;
  // A device that vanished may keep its buffers for good (Windows: the system still counts
  // them as queued, and refuses to close). It is left behind with them rather than waited
  // for: they are never released under it, its callbacks are ignored from now on, and the
  // stream is Closed, free to open a fresh device.
  current_device_ = nullptr;
  // The count is the callback's last touch of the stream: a device left behind gives no
  // promise that its callbacks end before the stream goes, so no event is set after it, and
  // the owner looks at the count until it is 0 (a callback in progress ends in moments).
  while (in_callback_ > 0) platform::sleep_ms(1);
  eventlog::log_event("capture device %d keeps its buffers after a reset (%s): left behind", device_,
                      platform::wave_in_error_text(reset).c_str());
  left_behind_.splice(left_behind_.end(), buffers);
  buffer_count = 0;
  left_samples.clear();
  right_samples.clear();
  wave_in = nullptr;
  state = Closed;
  return false;
}

void SourceStream::release_front() {
  WAVEHDR& header = buffers.front().header;
  if (wave_in && (header.dwFlags & WHDR_PREPARED)) driver_.unprepare_header(wave_in, &header, sizeof header);
  buffers.pop_front();
  if (buffer_count > 0 && --buffer_count == 0) buffers_back_.set();
}

void SourceStream::stop_supervision() {
  if (!supervisor_.running()) return;
  supervising_ = false;
  supervisor_.request_stop();
  silencer_.request_stop();
  supervisor_.stop();
  silencer_.stop();
}

void SourceStream::set_problem(CaptureState problem_state, const std::string& problem) {
  {
    std::lock_guard<std::mutex> lock(problem_mutex_);
    problem_ = problem;
  }
  // A broken capture shows no level from before it.
  forget_levels();
  // A problem that begins is counted, and its start noted, before its state shows, so that
  // whoever sees the state sees it counted. The look and the store need not be one step: one
  // thread at a time sets each state (Stalled only the supervisor, Failed under device_mutex_).
  if (problem_state_ != problem_state) {
    problem_began_ms_ = steady_ms();
    if (problem_state == CaptureState::Stalled)
      ++stalls_;
    else
      ++failures_;
  }
  problem_state_ = problem_state;
  // The supervisor times its re-opens, and the silence stands in, from now.
  supervisor_.wake();
  silencer_.wake();
}

void SourceStream::forget_levels() {
  loudness_.restart();
  peak_level_ = 0;
  peak_left_ = 0;
  peak_right_ = 0;
  peak_restart_ = true;
}

void SourceStream::clear_problem() {
  problem_state_ = CaptureState::Off;
  std::lock_guard<std::mutex> lock(problem_mutex_);
  problem_.clear();
}

void SourceStream::feed_silence(std::vector<std::int32_t>& left, std::vector<std::int32_t>& right,
                                std::vector<unsigned char>& mp3, std::vector<unsigned char>& pcm) {
  left.assign(BUFFER_FRAMES, 0);
  right.assign(BUFFER_FRAMES, 0);
  pcm.assign(CAPTURE_BUFFER_SIZE, 0);
  encode_and_hand_on(left, right, mp3, pcm.data(), BUFFER_FRAMES);
  // Lost by the capture: what a device that was there should have brought (a stall, or a
  // switch's new device that captures and gives nothing yet). A device that does not open
  // captures nothing, so it loses nothing either, nor does a switch while the old device is
  // let go of and the new one opened: no device is there to lose anything.
  const CaptureState problem = problem_state_;
  if (problem == CaptureState::Stalled || (problem == CaptureState::Off && state == Capturing)) ++buffers_lost_;
}

void SourceStream::let_go_of_device() {
  // A reset hands back every queued buffer (the callback, seeing Stopping, queues none in
  // their place), and once they are all back they are released and the device is closed.
  if (state == Closed) return;
  if (state == Capturing) state = Stopping;
  // A device that keeps its buffers is left behind by reclaim_buffers, never closed.
  if (buffer_count == 0 || reclaim_buffers()) {
    clear_buffers();
    driver_.close(wave_in);
  }
  current_device_ = nullptr;
  wave_in = nullptr;
  state = Closed;
}

bool SourceStream::reopen_device(bool log_failure, std::string& problem) {
  let_go_of_device();
  MMRESULT result = driver_.open(&wave_in, static_cast<UINT>(device_), &format, wave_in_callback,
                                 reinterpret_cast<DWORD_PTR>(this), CALLBACK_FUNCTION);
  current_device_ = result == MMSYSERR_NOERROR ? wave_in : nullptr;
  if (result != MMSYSERR_NOERROR) {
    wave_in = nullptr;
    problem = open_problem_text(result);
    if (log_failure) log_device(device_, result);
    return false;
  }
  state = Opened;
  if (!capture_wanted_) return true;
  if (!start_device(result)) {
    problem = "the device did not start: " + platform::wave_in_error_text(result);
    if (log_failure) log_start_failure(result);
    return false;
  }
  return true;
}

void SourceStream::supervise() {
  // When the next re-open is due, and when the current problem began.
  // The re-opens of the current problem: their pace, and which of them the log tells of.
  platform::Backoff reopens(reopen_rule(retry_ms));
  std::int64_t next_attempt_ms = steady_ms() + reopens.next_ms();
  std::int64_t problem_since_ms = steady_ms();
  bool awaiting_buffers = false;  // a stall's re-open went through; no buffer yet
  std::uint32_t switches_seen = switches_;
  while (supervising_) {
    const std::int64_t now = steady_ms();
    // After a switch the new device's problem, if any, is a new one: it is tried again a
    // whole retry time after the switch's own attempt.
    if (switches_ != switches_seen) {
      switches_seen = switches_;
      reopens.reset();
      next_attempt_ms = now + reopens.next_ms();
      problem_since_ms = now;
      awaiting_buffers = false;
    }
    CaptureState problem = problem_state_;
    if (problem == CaptureState::Off) {
      const std::int64_t since = std::max<std::int64_t>(last_buffer_ms_, capture_started_ms_);
      if (state == Capturing && now - since >= stall_ms) {
        const int seconds = (stall_ms + 500) / 1000;
        set_problem(CaptureState::Stalled, "no buffer for " + std::to_string(seconds) + " s");
        eventlog::log_event("capture stalled: no buffer from device %d for %d s", device_, seconds);
        problem = CaptureState::Stalled;
        problem_since_ms = now;
        next_attempt_ms = now;
        reopens.reset();
        awaiting_buffers = false;
      }
    } else if (problem == CaptureState::Stalled && last_buffer_ms_ > problem_since_ms) {
      // Real audio is back: the silence stops at once.
      clear_problem();
      eventlog::log_event("capture flowing again after %lld s",
                          static_cast<long long>((now - problem_since_ms + 500) / 1000));
      continue;
    }

    if (problem != CaptureState::Off && now >= next_attempt_ms) {
      std::lock_guard<std::mutex> lock(device_mutex_);
      if (!supervising_) break;
      // A switch meanwhile made its own attempt; the timing starts afresh from it.
      if (switches_ != switches_seen) continue;
      // The owner may have stopped the capture meanwhile.
      problem = problem_state_;
      if (problem != CaptureState::Off) {
        // Each attempt counts, so that the log's rule is of attempts since the problem began.
        const std::int64_t pause_ms = reopens.failed();
        const bool logged = reopens.log_this_failure();
        if (awaiting_buffers && logged)
          eventlog::log_event("capture device %d opened again but gave no buffer", device_);
        awaiting_buffers = false;
        std::string why;
        const bool reopened = reopen_device(logged, why);
        if (reopened && problem == CaptureState::Failed) {
          // The device works now: said with the open's own line.
          log_device(device_, MMSYSERR_NOERROR);
          clear_problem();
          reopens.reset();
        } else if (reopened) {
          awaiting_buffers = capture_wanted_;
        } else if (problem == CaptureState::Failed) {
          set_problem(CaptureState::Failed, why);
        }
        next_attempt_ms = steady_ms() + pause_ms;
      } else {
        next_attempt_ms = steady_ms() + reopens.next_ms();
      }
      continue;
    }

    std::int64_t wait_ms = SUPERVISION_STEP_MS;
    if (problem != CaptureState::Off) {
      wait_ms = std::min(wait_ms, next_attempt_ms - now);
    } else {
      // A stall is due no sooner than a stall's time after the last buffer (or the capture's
      // start), both of which only move later; a capture that starts meanwhile starts its
      // own time. A problem or a switch set meanwhile wakes this wait.
      const std::int64_t since = std::max<std::int64_t>(last_buffer_ms_, capture_started_ms_);
      const std::int64_t due_in = state == Capturing ? since + stall_ms - now : stall_ms;
      wait_ms = std::clamp<std::int64_t>(due_in, 1, QUIET_SUPERVISION_MS);
    }
    if (wait_ms > 0) supervisor_.pause(wait_ms, device_clock());
  }
}

void SourceStream::feed_silence_while_broken() {
  std::vector<std::int32_t> left;
  std::vector<std::int32_t> right;
  std::vector<unsigned char> mp3;
  std::vector<unsigned char> pcm;
  std::int64_t next_us = steady_us();
  while (supervising_) {
    const std::int64_t now_us = steady_us();
    // Silence stands in only while the capture is broken and no real buffer came lately:
    // once the device delivers again it stops at once, before the supervisor has noticed.
    // A switch of device is silence from its start (the old device still being let go of)
    // until the new device's first buffer, also while the new one is tried again; a device
    // that opened but is not asked to capture is quiet, as any.
    const CaptureState problem = problem_state_;
    const bool switching = switch_gap_ && (state != Opened || problem != CaptureState::Off);
    const bool broken = switching || (problem != CaptureState::Off &&
                                      now_us / 1000 - last_buffer_ms_ > 2 * BUFFER_MICROSECONDS / 1000);
    if (!broken) {
      next_us = now_us;
    } else if (now_us >= next_us) {
      feed_silence(left, right, mp3, pcm);
      next_us += BUFFER_MICROSECONDS;
      // After a hold-up the pace starts again from now rather than catching up in a burst.
      if (steady_us() - next_us > 4 * BUFFER_MICROSECONDS) next_us = steady_us();
      continue;
    }
    // A flowing capture (no problem, no switch under way) needs no silence until a problem or
    // a switch is set, each of which wakes this wait.
    const bool quiet = problem == CaptureState::Off && !switch_gap_;
    const std::int64_t wait_ms = broken ? std::min<std::int64_t>(SUPERVISION_STEP_MS, (next_us - now_us + 999) / 1000)
                                 : quiet ? QUIET_SUPERVISION_MS
                                         : SUPERVISION_STEP_MS;
    if (wait_ms > 0) silencer_.pause(wait_ms, device_clock());
    // The silence's pace starts when it is first needed, not at the last look.
    if (!broken) next_us = steady_us();
  }
}

std::uint64_t SourceStream::capture_buffers_lost() const { return buffers_lost_; }

void SourceStream::set_gain(double db) {
  db = std::clamp(db, MIN_INPUT_GAIN_DB, MAX_INPUT_GAIN_DB);
  gain_db_ = db;
  gain_factor_ = db == 0 ? 1.0 : std::pow(10.0, db / 20);
}

std::optional<LoudnessReading> SourceStream::loudness() const {
  if (!measure_loudness || capture_state() != CaptureState::Flowing) return std::nullopt;
  return loudness_.reading();
}
std::uint32_t SourceStream::peak_level() const {
  return capture_state() == CaptureState::Flowing ? peak_level_.load() : 0;
}
std::uint32_t SourceStream::peak_left() const {
  return capture_state() == CaptureState::Flowing ? peak_left_.load() : 0;
}
std::uint32_t SourceStream::peak_right() const {
  return capture_state() == CaptureState::Flowing ? peak_right_.load() : 0;
}
CaptureState SourceStream::capture_state() const {
  const CaptureState problem = problem_state_;
  if (problem != CaptureState::Off) return problem;
  return state == Capturing ? CaptureState::Flowing : CaptureState::Off;
}
std::uint32_t SourceStream::capture_stalls() const { return stalls_; }
std::uint32_t SourceStream::capture_failures() const { return failures_; }
std::string SourceStream::capture_problem() const {
  std::lock_guard<std::mutex> lock(problem_mutex_);
  return problem_state_ == CaptureState::Off ? std::string() : problem_;
}
