// SourceStream: the pipeline from the tuner's line signal to the streaming servers. It opens
// a wave-in device for 44100 Hz 16-bit stereo PCM, keeps two capture buffers queued with
// the driver, and for every buffer that comes back splits the samples into a left and a
// right array, has whole frames encoded to MP3 once and hands the encoded piece to every
// MP3 destination (stream/destination.h): first its endpoint's SHOUTcast server, then the
// further ones. The same buffer goes to one Opus encode per distinct bitrate that the
// further destinations ask for (stream/opus_encode.h), which exists while any of them asks
// for it; its runs of Ogg pages go to every Opus destination at that bitrate. The audio work runs inside the driver's callback, on the driver's thread;
// each destination sends on a thread of its own, so the callback never waits on a network
// send.
//
// REQUIRES: the owner serializes open, switch_device, restart_server_destination,
// start_capture, stop_capture, close and set_outputs
// (the station holds its mutex); none of them may be called from the capture callback,
// since they wait for it. The owner may change the endpoint's server (configure) between
// opens. The stream does not move while it is open (its address is the driver's instance
// value).
//
// Shared with the callback without a lock: state (read by the callback after each buffer)
// and buffer_count (changed by the callback, waited for by stop_capture), both atomic. The
// buffer list and the sample arrays belong to the callback while capture runs and to the
// owner once stop_capture has drained it. The list of further destinations is shared under
// a small mutex that is never held across a network wait or a thread's join.
//
// Supervision: between open and close (unless the device is below -1, capture off) a thread
// of the stream's own watches the capture. When no buffer has come back for stall_ms while
// Capturing, the capture is Stalled: the device is reset, closed, opened and started again at
// once and then every retry_ms until buffers flow.
// A device that could not be opened (or started) is Failed and tried again every retry_ms,
// and once it opens capture starts when the owner had asked for it. A device that keeps its
// buffers after a reset (one that vanished) is left behind with them, and a fresh one opened.
// While Stalled or Failed, and while switch_device moves to another device, a second thread
// feeds every destination encoded silence, one buffer's worth every 261 ms, so the servers
// keep their listeners. The thread and the owner's calls that touch the device
// take device_mutex_ in turn (never the callback, so neither waits for it while the callback
// waits for them); the encoders are shared by the callback and the thread under
// encoder_mutex_, held for the encoding and handing on of one buffer (set_outputs and
// set_title take it briefly to change the Opus encodes and their title).
#pragma once

#include <lame/lame.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread.h"
#include "platform/wave_in.h"
#include "platform/worker.h"
#include "stream/destination.h"
#include "stream/listener_poll.h"
#include "stream/loudness_meter.h"
#include "stream/opus_encode.h"
#include "stream/server_endpoint.h"

// The size of one capture buffer: 11520 stereo frames, 261.2 ms, ten encoder frames.
constexpr std::uint32_t CAPTURE_BUFFER_SIZE = 46080;

// What the capture is doing, as the status, the monitor and the metrics tell it.
enum class CaptureState : int {
  Off,      // the stream is closed, or no device is chosen (a device below -1)
  Failed,   // the device could not be opened; it is tried again every CAPTURE_RETRY_MS
  Flowing,  // capturing, and buffers arrive
  Stalled,  // capturing, but no buffer has arrived for CAPTURE_STALL_MS; the device is opened
            // again every CAPTURE_RETRY_MS until buffers flow
};
// "off", "failed", "flowing", "stalled": the words of status.json and the metrics.
const char* capture_state_text(CaptureState state);

// On air: the one rule that the status page's badge and dot, each destination's figures, the
// chart's lanes, the monitor and the metrics all follow. The destination is on air
// (Destination::on_air: connected, with audio out within the last few seconds) and that audio
// is the capture's: the capture flows. The encoded silence that stands in while the capture
// is stalled or failed keeps the listeners, but it is not on air.
bool on_air(CaptureState capture, const Destination& destination);

// No buffer for this long while capturing is a stalled capture.
constexpr int CAPTURE_STALL_MS = 3000;
// How often a device that failed to open, or a stalled one, is opened again.
constexpr int CAPTURE_RETRY_MS = 5000;

struct CaptureBuffer {
  WAVEHDR header{};  // describes data to the driver
  unsigned char data[CAPTURE_BUFFER_SIZE]{};
};

// Appends frames of 16-bit little-endian stereo PCM (left then right) to the two arrays,
// each sample shifted up 16 bits into the 32-bit range.
void append_samples(const unsigned char* bytes, std::size_t frames, std::vector<std::int32_t>& left,
                    std::vector<std::int32_t>& right);

// The bounds of the fixed input gain, in dB.
constexpr double MIN_INPUT_GAIN_DB = -20;
constexpr double MAX_INPUT_GAIN_DB = 20;

// Multiplies frames of 16-bit little-endian stereo PCM in place by factor, each sample
// rounded and held within the 16-bit range (a gain that would pass full scale clips there).
void apply_gain(unsigned char* bytes, std::size_t frames, double factor);

class SourceStream {
 public:
  enum State : std::int32_t { Closed = 0, Opened = 1, Capturing = 2, Stopping = 3 };

  // A closed stream on the system's wave-in driver, or on the given one.
  SourceStream();
  explicit SourceStream(platform::WaveInDriver& driver);
  // A stream still open is closed first, so the driver never calls into a freed stream.
  ~SourceStream();
  SourceStream(const SourceStream&) = delete;
  SourceStream& operator=(const SourceStream&) = delete;

  // Closes, then sets up a fresh encoder and starts the destinations, each logging in on its
  // own thread (neither failure stops the open; the endpoint's only when a server is set),
  // then opens the wave-in device (an index in the
  // system's order; -1 is the system's default). True when the device was opened: the stream
  // is then Opened. On false the stream stays Closed; the encoder and the destinations stay
  // until close. The login never holds the caller: audio encoded before it succeeds is dropped.
  // A device of -1 or above is supervised from now until close (see above): one that did not
  // open is Failed and tried again; below -1 capture is off, with no retry and no silence.
  bool open(std::int32_t device);
  // The owner's start of capture: when Opened, clear the buffers, queue two, start the
  // device; Capturing when the start succeeded, otherwise still Opened (and Failed, tried
  // again). On a device that failed to open, capture starts once the supervisor opens it.
  void start_capture();
  // Empties the sample arrays and releases every capture buffer.
  void clear_buffers();
  // Queues one new capture buffer with the driver.
  void add_buffer();
  // When Capturing: Stopping, wait until the driver has handed back every queued buffer
  // (each still encoded and queued for the destinations), stop the device, Opened. When they
  // are not all back after about two seconds (a device that stops handing them back) the
  // device is reset, which returns them. Otherwise nothing.
  void stop_capture();
  // Moves an open stream to another capture device (or back to the same one) without
  // touching the encoder or the destinations: they stay logged in, and from the moment the
  // old device is let go of (reset, so what it recorded is still sent, then closed) until the
  // new one hands back its first buffer every destination is fed encoded silence at the
  // stream's pace, so no server drops its listeners over the switch. The new device opens
  // and, when the owner had asked for capture, starts at once. One that does not open (or
  // start) is Failed and tried again every retry_ms, as after open. Below -1 capture is
  // off: the device is closed and the supervision ends, with no retry and no silence (the
  // destinations stay as a stream opened with that device has them). True when the new
  // device opened. A closed stream is opened on a device of -1 or above (open), and stays
  // closed below -1.
  bool switch_device(std::int32_t device);
  // Ends the endpoint's source connection and logs in again with what configure set last,
  // while the capture and the further destinations go on untouched. On a closed stream, or
  // with no server set, the endpoint's destination only stays stopped.
  void restart_server_destination();
  // Between open and close (whether or not a device opened). Any thread.
  bool is_open() const;
  // Ends the supervision, stops capture, closes the device (resetting it first when a failed
  // start left buffers with the driver), stops every destination, each sending what it has queued for at most
  // Destination::DRAIN_MS (the endpoint's settings and the further destinations' list
  // stay for the next open), releases the encoder and clears the buffers. Calls no wave-in function on a closed stream.
  void close();

  // The function registered with the driver: WIM_DATA goes to on_buffer_done of the stream
  // given as the instance value; other messages are ignored.
  static void WAVE_IN_CALLBACK wave_in_callback(HWAVEIN device, UINT message, DWORD_PTR instance,
                                                DWORD_PTR parameter1, DWORD_PTR parameter2);
  // Handles the oldest queued buffer, which the driver has just handed back: converts,
  // encodes and sends its samples, replaces it while Capturing, then releases it.
  void on_buffer_done();

  std::atomic<State> state{Closed};
  lame_global_flags* encoder = nullptr;
  ServerEndpoint endpoint;
  HWAVEIN wave_in = nullptr;
  WAVEFORMATEX format{};
  std::vector<std::int32_t> left_samples;
  std::vector<std::int32_t> right_samples;
  std::list<CaptureBuffer> buffers;  // oldest first; a list, so queued buffers never move
  std::atomic<std::size_t> buffer_count{0};  // the entries of buffers

  // The further destinations beyond the endpoint's, in their order. Replaced whole, and live
  // (open or not): a destination equal to one already there keeps running untouched, the
  // others stop or start, and the endpoint's destination is never touched. The encoder
  // feeds them all; each has its own thread and queue (stream/destination.h).
  void set_outputs(const std::vector<OutputSettings>& outputs, const std::string& home_dir);
  // One entry per destination: the endpoint's first (when a server is set), then the
  // further ones in order, on air by the rule of on_air above, each Icecast2 mount with its listeners as the stream's listener
  // poll last read them from the server (stream/listener_poll.h; it runs while the stream is
  // open). Any thread.
  std::vector<DestinationFigures> destination_figures() const;
  // The stream's title, sent to every destination now and after each of its logins
  // ("Unnamed Song" until the first call); for the Opus destinations, the title of the next
  // chained link (stream/opus_encode.h). Any thread.
  void set_title(const std::string& title);

  // The endpoint's destination, for the status page; readable from any thread. Closed while
  // the stream is closed or no server is set.
  const Destination& server_destination() const { return first_; }
  // Buffers handled by the capture callback, and those among them whose audio was not sent
  // because the endpoint's server was set but not connected (the capture itself lost
  // nothing; without a server none counts).
  std::uint64_t buffers_handled() const { return buffers_handled_; }
  std::uint64_t buffers_unsent() const { return buffers_unsent_; }
  // Capture buffers the device failed to deliver: those a stalled capture (or a switch's new
  // device, once capturing) should have brought, encoded silence going to the destinations in
  // their place. A device that does not open (Failed) delivers none and loses none, nor does
  // a switch before its new device captures. Any thread.
  std::uint64_t capture_buffers_lost() const;
  // The highest absolute sample (0 to 32768) of the last whole second of audio captured, over
  // both channels and per channel; 0 while the capture is not Flowing (never a stale level).
  std::uint32_t peak_level() const;
  std::uint32_t peak_left() const;
  std::uint32_t peak_right() const;

  // The fixed gain in dB applied to the captured samples before everything else sees them:
  // the encoders, the peak level and the loudness meter. 0 (none) until set; held within
  // MIN_INPUT_GAIN_DB to MAX_INPUT_GAIN_DB. Any thread; the next buffer takes it.
  void set_gain(double db);
  double gain() const { return gain_db_; }
  // The loudness of the captured audio (stream/loudness_meter.h), measured off the callback;
  // none while the capture is not Flowing, and none until a whole short-term window of audio
  // has come since it began to flow (never a stale figure). Any thread.
  std::optional<LoudnessReading> loudness() const;
  // The integrated loudness and the loudness range start afresh. Any thread.
  void reset_integrated_loudness() { loudness_.reset_integrated(); }
  // Capture buffers the loudness meter could not keep up with (dropped unmeasured).
  std::uint64_t loudness_buffers_dropped() const { return loudness_.buffers_dropped(); }

  // The capture's state now, and the number of stalls and failed opens since the stream was
  // made (each counted once when it begins). Any thread.
  CaptureState capture_state() const;
  std::uint32_t capture_stalls() const;
  std::uint32_t capture_failures() const;
  // While Failed or Stalled: why, in words ("the device is in use by another program", "no
  // buffer for 3 s"); empty otherwise. Any thread.
  std::string capture_problem() const;

  // The supervision's times: no buffer for stall_ms is a stall, and a stalled or failed device
  // is opened again every retry_ms. Read by the supervising thread; change them only while
  // the stream is closed.
  int stall_ms = CAPTURE_STALL_MS;
  int retry_ms = CAPTURE_RETRY_MS;
  // Whether the captured audio's loudness is measured (the "loudness" thread runs from open to
  // close); without it loudness() is always none. Read by the callback; change it only while
  // the stream is closed.
  bool measure_loudness = true;

 private:
  // The supervising thread's loop, from open to close.
  void supervise();
  // Stops the supervising thread and waits for it; the owner's, from close.
  void stop_supervision();
  // Under device_mutex_: lets go of the device (reset, release the buffers, close), opens it
  // again and, when the owner asked for capture, starts it. True when it opened and, if asked,
  // started; otherwise problem says why in words, and a log line does when log_failure.
  bool reopen_device(bool log_failure, std::string& problem);
  // The end of stop_capture, under device_mutex_.
  void stop_device();
  // Under device_mutex_: resets the device (every queued buffer comes back and is still
  // handled), releases the buffers and closes it; the stream is then Closed. A device that
  // keeps its buffers is left behind with them instead (reclaim_buffers).
  void let_go_of_device();
  // Starts the supervising and the silence threads; the owner's, from open and switch_device.
  void start_supervision();
  // Why an open failed, in words, for capture_problem.
  std::string open_problem_text(MMRESULT opened);
  void log_start_failure(MMRESULT started);
  // Under device_mutex_: queues two buffers and starts the device, Capturing; false with the
  // driver's result when it did not start (the stream is then Opened).
  bool start_device(MMRESULT& result);
  // The silence thread's loop: one buffer of silence every 261 ms while the capture is broken.
  void feed_silence_while_broken();
  // Encodes one buffer of silence and hands it to every destination (the silence thread's).
  void feed_silence(std::vector<std::int32_t>& left, std::vector<std::int32_t>& right,
                    std::vector<unsigned char>& mp3, std::vector<unsigned char>& pcm);
  // Moves to Failed or Stalled (counted once when it begins), with the problem in words.
  void set_problem(CaptureState problem_state, const std::string& problem);
  // Back to no problem: the capture flows, or is off as the owner left it.
  void clear_problem();
  // The peak level and the loudness show nothing until new audio has been measured (the
  // integrated loudness and the range go on, as over any break).
  void forget_levels();
  // Encodes the whole frames of the arrays to MP3, and the buffer's frames of 16-bit stereo
  // PCM with each Opus encode, and hands them to every destination, under encoder_mutex_, so
  // that pieces from the callback and the supervisor never interleave.
  void encode_and_hand_on(std::vector<std::int32_t>& left, std::vector<std::int32_t>& right,
                          std::vector<unsigned char>& mp3, const unsigned char* pcm, std::size_t frames);
  // Under encoder_mutex_: one Opus encode per distinct bitrate of the Opus destinations in
  // outputs, the ones there already kept.
  void keep_opus_encodes(const std::vector<OutputSettings>& outputs, const std::string& title);
  // Waits until every buffer is back, checking every millisecond, for at most limit_ms
  // (no limit when negative). True when they all came back.
  bool wait_for_buffers(int limit_ms);
  // Resets the device, which hands back every queued buffer, and waits for them, for at most
  // about two seconds. False when they did not all come back: the device is then left
  // behind with them (never closed, its callbacks ignored) and the stream is Closed.
  bool reclaim_buffers();
  void release_front();

  // A log line on the device's open: its name, and the error when it failed.
  void log_device(std::int32_t device, MMRESULT opened);
  // Keeps the peak of the samples handled and publishes it once a second of audio.
  void track_level(const unsigned char* bytes, std::size_t frames);

  // Stops and releases destinations outside the list's mutex.
  static void stop_all(std::vector<std::unique_ptr<Destination>>& destinations);

  platform::WaveInDriver& driver_;
  Destination first_;  // drives the endpoint
  // The further destinations and the settings each was made from, in the same order.
  // Guarded by outputs_mutex_, as are running_ and title_.
  mutable std::mutex outputs_mutex_;
  std::vector<std::unique_ptr<Destination>> outputs_;
  std::vector<OutputSettings> output_settings_;
  bool running_ = false;  // between open and close: the destinations are started
  std::string title_ = "Unnamed Song";
  std::atomic<std::uint64_t> buffers_handled_{0};
  std::atomic<std::uint64_t> buffers_unsent_{0};
  std::atomic<std::uint32_t> peak_level_{0};
  std::atomic<std::uint32_t> peak_left_{0};
  std::atomic<std::uint32_t> peak_right_{0};
  std::atomic<bool> peak_restart_{false};  // set when a stall begins: the callback starts afresh
  std::uint32_t running_left_ = 0;   // the callback's own
  std::uint32_t running_right_ = 0;  // the callback's own
  std::size_t frames_in_peak_ = 0;   // the callback's own
  std::vector<unsigned char> mp3_;   // the callback's own: one buffer's encoded frames
  std::atomic<double> gain_db_{0};
  std::atomic<double> gain_factor_{1};
  // Measures the loudness of every buffer with audio on a thread of its own ("loudness"),
  // from open to close.
  LoudnessTracker loudness_;

  // Supervision. device_mutex_ serializes the driver calls on the device, and guards
  // capture_wanted_ and device_, between the owner and the supervising thread.
  std::mutex device_mutex_;
  std::int32_t device_ = -1;     // the device of the last open
  bool capture_wanted_ = false;  // start_capture was called since the open, stop_capture not
  platform::Worker supervisor_;  // "capture-watch"
  platform::Worker silencer_;    // "silence": feeds the silence, so that a slow re-open never gaps it
  // The device whose buffers the callback takes (null while none); a device left behind
  // after a stall, with the buffers it keeps (never released while the stream lives).
  std::atomic<HWAVEIN> current_device_{nullptr};
  std::atomic<int> in_callback_{0};
  platform::AutoResetEvent buffers_back_;   // set when buffer_count falls to 0
  std::list<CaptureBuffer> left_behind_;
  std::atomic<bool> supervising_{false};
  // Set by switch_device as it lets go of the old device, cleared by the first buffer of the
  // new one (or when the owner stops capture): silence stands in meanwhile.
  std::atomic<bool> switch_gap_{false};
  // Counts the switches, so that the supervisor starts its timing afresh after each.
  std::atomic<std::uint32_t> switches_{0};
  std::mutex encoder_mutex_;  // the encoders' use, shared by the callback and the supervisor
  // Guarded by encoder_mutex_: the Opus encodes, one per bitrate asked, and the runs of pages
  // of the buffer being handed on.
  std::vector<std::unique_ptr<OpusEncode>> opus_;
  std::vector<OggPages> ogg_runs_;
  // Failed or Stalled while there is a problem; Off otherwise (capture_state then tells
  // Flowing from Off by the stream's state).
  std::atomic<CaptureState> problem_state_{CaptureState::Off};
  std::atomic<std::int64_t> last_buffer_ms_{0};  // when a buffer with audio came back while Capturing
  std::atomic<std::int64_t> capture_started_ms_{0};  // when the device was last started
  std::atomic<std::uint32_t> stalls_{0};
  std::atomic<std::uint32_t> failures_{0};
  std::atomic<std::uint64_t> buffers_lost_{0};
  std::atomic<std::int64_t> problem_began_ms_{0};  // when the current problem began
  mutable std::mutex problem_mutex_;  // guards problem_
  std::string problem_;
  // Reads the Icecast2 mounts' listeners; told of every change of the list, started by open and
  // stopped by close.
  ListenerPoll listeners_;
};
