// SourceStream: the pipeline from the tuner's line signal to the streaming servers. It opens
// a wave-in device for 44100 Hz 16-bit stereo PCM, keeps two capture buffers queued with
// the driver, and for every buffer that comes back splits the samples into a left and a
// right array, has whole frames encoded to MP3 once and hands the encoded piece to every
// destination (stream/destination.h): first its endpoint's SHOUTcast server, then the
// further ones. The audio work runs inside the driver's callback, on the driver's thread;
// each destination sends on a thread of its own, so the callback never waits on a network
// send.
//
// REQUIRES: the owner serializes open, start_capture, stop_capture, close and set_outputs
// (the station holds its mutex); none of them may be called from the capture callback,
// since they wait for it. The owner may change the endpoint's server (configure) between
// opens. The stream does not move while it is open (its address is the driver's instance
// value).
//
// Shared with the callback without a lock: state (read by the callback after each buffer)
// and buffer_count (changed by the callback, polled by stop_capture), both atomic. The
// buffer list and the sample arrays belong to the callback while capture runs and to the
// owner once stop_capture has drained it. The list of further destinations is shared under
// a small mutex that is never held across a network wait or a thread's join.
#pragma once

#include <lame/lame.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/wave_in.h"
#include "stream/destination.h"
#include "stream/listener_poll.h"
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
  bool open(std::int32_t device);
  // The owner's start of capture: when Opened, clear the buffers, queue two, start the
  // device; Capturing when the start succeeded, otherwise still Opened.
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
  // Stops capture, closes the device (resetting it first when a failed start left buffers
  // with the driver), stops every destination, each sending what it has queued for at most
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
  // further ones in order, each Icecast2 mount with its listeners as the stream's listener
  // poll last read them from the server (stream/listener_poll.h; it runs while the stream is
  // open). Any thread.
  std::vector<DestinationFigures> destination_figures() const;
  // The stream's title, sent to every destination now and after each of its logins
  // ("Unnamed Song" until the first call). Any thread.
  void set_title(const std::string& title);

  // The endpoint's destination, for the status page; readable from any thread. Closed while
  // the stream is closed or no server is set.
  const Destination& server_destination() const { return first_; }
  // Buffers handled by the capture callback, and those among them whose audio was not sent
  // because the endpoint's destination was not connected (the capture itself lost nothing).
  std::uint64_t buffers_handled() const { return buffers_handled_; }
  std::uint64_t buffers_unsent() const { return buffers_dropped_; }
  // Capture buffers the device failed to deliver: those a stalled capture should have brought
  // (encoded silence went to the destinations in their place). Any thread.
  std::uint64_t capture_buffers_lost() const;
  // The highest absolute sample (0 to 32768) of the last whole second of audio captured, over
  // both channels and per channel; 0 while the capture is not Flowing (never a stale level).
  std::uint32_t peak_level() const { return peak_level_; }
  std::uint32_t peak_left() const;
  std::uint32_t peak_right() const;

  // The capture's state now, and the number of stalls and failed opens since the stream was
  // made (each counted once when it begins). Any thread.
  CaptureState capture_state() const;
  std::uint32_t capture_stalls() const;
  std::uint32_t capture_failures() const;
  // While Failed or Stalled: why, in words ("the device is in use by another program", "no
  // buffer for 3 s"); empty otherwise. Any thread.
  std::string capture_problem() const;

 private:
  // Waits until every buffer is back, checking every millisecond, for at most limit_ms
  // (no limit when negative). True when they all came back.
  bool wait_for_buffers(int limit_ms);
  // Resets the device, which hands back every queued buffer, and waits for them.
  void reclaim_buffers();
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
  std::atomic<std::uint64_t> buffers_dropped_{0};
  std::atomic<std::uint32_t> peak_level_{0};
  std::uint32_t running_peak_ = 0;   // the callback's own
  std::size_t frames_in_peak_ = 0;   // the callback's own
  std::vector<unsigned char> mp3_;   // the callback's own: one buffer's encoded frames
  // Reads the Icecast2 mounts' listeners; told of every change of the list, started by open and
  // stopped by close.
  ListenerPoll listeners_;
};
