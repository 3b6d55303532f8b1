// Capture through the sound server's own client library (libpulse's asynchronous API), in
// place of ALSA's plugin to the same server.
//
// The device's capture thread runs the library's main loop itself, and only when it wants
// audio: the server sends the recording as it comes from the source (every 10 ms from some
// sources), and a client thread that took in each piece as it came would wake a hundred
// times a second. This thread sleeps instead until the buffer at the front of the queue
// should be full (the rest of it at the stream's byte rate, and a little more), then takes
// in what the server sent meanwhile in one go (it waited in the connection), copies it
// straight into the buffer and hands the buffer to the callback: about one wake-up per
// buffer. Up to four fragments of one station buffer (about a second) wait at the server
// while the callback keeps the thread busy; what comes beyond that is dropped.
//
// The asynchronous API rather than the simple one, because no call here waits for the
// server: a stop, reset or close is carried out by the capture thread, which sleeps on a
// condition variable and never inside a read, and tearing down the connection only closes
// it. So a command returns at once even when the server is gone, stopped or hung, and an
// open gives up after a second when the server does not answer.
#include "platform/posix/pulse_wave_in.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "log/event_log.h"
#include "platform/posix/wave_in_device.h"

namespace platform::pulse {

namespace {

using namespace std::chrono_literals;
using Command = HWAVEIN__::Command;
using Clock = std::chrono::steady_clock;

// An open, or a connection made again, that the server has not completed by then fails.
constexpr auto CONNECT_LIMIT = 1000ms;
// How long server_answers waits.
constexpr auto PROBE_LIMIT = 500ms;
// After the connection was lost, the pause before the next attempt; a command ends it.
constexpr auto RETRY_PAUSE = 500ms;
// The capture thread sleeps this much longer than the front buffer takes to fill, so that
// the server's last piece for it has come; and at least and at most these times.
constexpr auto FILL_MARGIN = 20ms;
constexpr auto SHORTEST_SLEEP = 10ms;
constexpr auto LONGEST_SLEEP = 500ms;
// Fragments that the server holds while the capture thread is in the callback.
constexpr std::uint32_t FRAGMENTS_HELD = 4;
// Dispatches of the main loop in one take-in at most (the loop has nothing left long before).
constexpr int MOST_DISPATCHES = 1000;
const char* const CLIENT_NAME = "velvaRoNix";

struct PulseDevice final : HWAVEIN__ {
  // Run by the thread that opens the device, then by the capture thread alone.
  pa_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  pa_sample_spec spec{};
  std::uint32_t fragment = 0;  // bytes
  // What is left of the last fragment taken from the library that did not fit the header it
  // was copied into, from rest_at on. A fragment is never held peeked past fill: while one is,
  // a run of the main loop that finds the connection gone waits for its release, so a killed
  // server would hang the capture thread (and every command waiting for it) for good.
  std::vector<char> rest;
  std::size_t rest_at = 0;

  void capture() override;
  // Ends a wait of the main loop (only while connecting does the thread wait in it).
  void interrupt() override { pa_mainloop_wakeup(loop); }
  void release() override;
};

enum class Connected { Yes, NoServer, No };

void done_with(pa_operation* operation) {
  if (operation) pa_operation_unref(operation);
}

// Ends the stream and the connection, if any. Only closes.
void disconnect(PulseDevice* device) {
  if (device->stream) {
    pa_stream_disconnect(device->stream);
    pa_stream_unref(device->stream);
    device->stream = nullptr;
  }
  if (device->context) {
    pa_context_disconnect(device->context);
    pa_context_unref(device->context);
    device->context = nullptr;
  }
  device->rest.clear();
  device->rest_at = 0;
}

// Runs the main loop without waiting until it has nothing more to do: takes in what the
// server sent and sends what is queued for it.
void take_in(PulseDevice* device) {
  for (int i = 0; i < MOST_DISPATCHES; ++i)
    if (pa_mainloop_iterate(device->loop, 0, nullptr) <= 0) return;
}

// Whether the connection and the stream are up (or still on their way).
bool healthy(PulseDevice* device) {
  return device->context && device->stream && PA_CONTEXT_IS_GOOD(pa_context_get_state(device->context)) &&
         PA_STREAM_IS_GOOD(pa_stream_get_state(device->stream));
}

bool command_waiting(PulseDevice* device) {
  std::lock_guard<std::mutex> lock(device->mutex);
  return device->command != Command::None;
}

// Runs the main loop until state() is 1 (ready) or -1 (failed), the deadline passes (0),
// or, when interruptible, a command comes (0).
template <typename State>
int run_until(PulseDevice* device, Clock::time_point deadline, bool interruptible, State state) {
  for (;;) {
    const int now = state();
    if (now != 0) return now;
    if (interruptible && command_waiting(device)) return 0;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    if (pa_mainloop_prepare(device->loop, static_cast<int>(left)) < 0 || pa_mainloop_poll(device->loop) < 0 ||
        pa_mainloop_dispatch(device->loop) < 0)
      return -1;
  }
}

// Connects to the server and opens a recording stream of its default source, corked. On
// failure nothing is left open.
Connected connect(PulseDevice* device, bool interruptible) {
  const Clock::time_point deadline = Clock::now() + CONNECT_LIMIT;
  auto failed = [&](Connected result) {
    disconnect(device);
    return result;
  };
  device->context = pa_context_new(pa_mainloop_get_api(device->loop), CLIENT_NAME);
  if (!device->context) return Connected::No;
  // No server is started on the station's behalf: it uses one that runs.
  if (pa_context_connect(device->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return failed(Connected::NoServer);
  const int context_state = run_until(device, deadline, interruptible, [&] {
    const pa_context_state_t state = pa_context_get_state(device->context);
    return state == PA_CONTEXT_READY ? 1 : PA_CONTEXT_IS_GOOD(state) ? 0 : -1;
  });
  if (context_state < 0) return failed(Connected::NoServer);
  if (context_state == 0) return failed(Connected::No);

  device->stream = pa_stream_new(device->context, "line input", &device->spec, nullptr);
  if (!device->stream) return failed(Connected::No);
  pa_buffer_attr attributes;
  attributes.maxlength = FRAGMENTS_HELD * device->fragment;
  attributes.tlength = static_cast<std::uint32_t>(-1);
  attributes.prebuf = static_cast<std::uint32_t>(-1);
  attributes.minreq = static_cast<std::uint32_t>(-1);
  attributes.fragsize = device->fragment;
  // The source runs with a latency of about a fragment where it can.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
  if (pa_stream_connect_record(device->stream, nullptr, &attributes, flags) < 0) return failed(Connected::No);
  const int stream_state = run_until(device, deadline, interruptible, [&] {
    const pa_stream_state_t state = pa_stream_get_state(device->stream);
    return state == PA_STREAM_READY ? 1 : PA_STREAM_IS_GOOD(state) ? 0 : -1;
  });
  if (stream_state != 1) return failed(Connected::No);
  return Connected::Yes;
}

// Throws away what the library holds of the recording.
void discard(PulseDevice* device) {
  device->rest.clear();
  device->rest_at = 0;
  if (!device->stream) return;
  const void* data = nullptr;
  std::size_t length = 0;
  while (pa_stream_peek(device->stream, &data, &length) >= 0 && length > 0) pa_stream_drop(device->stream);
}

// Copies what is left of the last fragment, then what the library holds, into the header
// after what it has, up to its end. Every fragment peeked is dropped before the return; what
// did not fit is kept in rest for the next header. Returns the bytes copied.
std::size_t fill(PulseDevice* device, WAVEHDR* header) {
  char* into = header->lpData + header->dwBytesRecorded;
  std::size_t room = (header->dwBufferLength - header->dwBytesRecorded) / device->frame_bytes * device->frame_bytes;
  std::size_t copied = 0;
  if (device->rest_at < device->rest.size()) {
    const std::size_t count = std::min(device->rest.size() - device->rest_at, room);
    std::memcpy(into, device->rest.data() + device->rest_at, count);
    copied += count;
    room -= count;
    device->rest_at += count;
    if (device->rest_at == device->rest.size()) {
      device->rest.clear();
      device->rest_at = 0;
    }
  }
  if (!device->stream) return copied;
  while (room > 0) {
    const void* data = nullptr;
    std::size_t length = 0;
    if (pa_stream_peek(device->stream, &data, &length) < 0 || length == 0) break;
    if (!data) {
      // A hole in the recording (the server lost what was there): nothing to copy.
      pa_stream_drop(device->stream);
      continue;
    }
    const std::size_t count = std::min(length, room);
    std::memcpy(into + copied, data, count);
    copied += count;
    room -= count;
    if (count < length) {
      device->rest.assign(static_cast<const char*>(data) + count, static_cast<const char*>(data) + length);
      device->rest_at = 0;
    }
    pa_stream_drop(device->stream);
  }
  return copied;
}

// How long the rest of the header takes to fill at the stream's rate, and the margin.
Clock::duration time_to_fill(PulseDevice* device, const WAVEHDR* header) {
  const double bytes_per_second = static_cast<double>(device->spec.rate) * device->frame_bytes;
  const double seconds = (header->dwBufferLength - header->dwBytesRecorded) / bytes_per_second;
  const auto wait = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)) + FILL_MARGIN;
  return std::clamp<Clock::duration>(wait, SHORTEST_SLEEP, LONGEST_SLEEP);
}

void PulseDevice::capture() {
  // The stream was connected corked, and is corked again by each command, so that the
  // server sends nothing while no one reads.
  bool corked = true;
  // Whether the connection was lost: logged once when it happens, and once when a
  // connection made again brings audio.
  bool failing = false;
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    wake.wait(lock, [&] { return command != Command::None || (running && !queue.empty()); });

    if (command != Command::None) {
      const bool stopping = command == Command::Stop;
      WAVEHDR* front = queue.empty() ? nullptr : queue.front();
      running = false;
      lock.unlock();
      if (!corked) {
        take_in(this);
        // A stop hands back the buffer being filled with all that has come for it.
        if (stopping && front) {
          const std::size_t copied = fill(this, front);
          lock.lock();
          front->dwBytesRecorded += static_cast<DWORD>(copied);
          lock.unlock();
        }
        // What the server holds and what has come in are from before the command.
        if (healthy(this)) {
          done_with(pa_stream_cork(stream, 1, nullptr, nullptr));
          done_with(pa_stream_flush(stream, nullptr, nullptr));
          take_in(this);
        }
        discard(this);
        corked = true;
      }
      lock.lock();
      if (wave_in_device::finish_command(this, lock) == Command::Close) return;
      continue;
    }

    WAVEHDR* header = queue.front();
    lock.unlock();
    take_in(this);

    if (!healthy(this)) {
      const int error = context ? pa_context_errno(context) : PA_ERR_CONNECTIONTERMINATED;
      disconnect(this);
      corked = true;
      if (!failing) eventlog::log_event("capture device failed: sound server: %s", pa_strerror(error));
      failing = true;
      lock.lock();
      if (wake.wait_for(lock, RETRY_PAUSE, [&] { return command != Command::None; })) continue;
      lock.unlock();
      connect(this, true);
      lock.lock();
      continue;
    }

    if (corked) {
      discard(this);
      done_with(pa_stream_cork(stream, 0, nullptr, nullptr));
      take_in(this);
      corked = false;
    }

    // Only this thread changes a queued header, so it can be filled without the lock.
    const std::size_t copied = fill(this, header);
    if (copied > 0 && failing) {
      eventlog::log_event("capture device works again");
      failing = false;
    }
    lock.lock();
    header->dwBytesRecorded += static_cast<DWORD>(copied);
    if (header->dwBufferLength - header->dwBytesRecorded < frame_bytes) {
      queue.pop_front();
      lock.unlock();
      wave_in_device::hand_back(this, header);
      lock.lock();
      continue;  // the next buffer may be partly there already
    }
    wake.wait_for(lock, time_to_fill(this, header), [&] { return command != Command::None; });
  }
}

void PulseDevice::release() {
  if (!loop) return;
  disconnect(this);
  pa_mainloop_free(loop);
  loop = nullptr;
}

}  // namespace

bool server_answers() {
  pa_mainloop* loop = pa_mainloop_new();
  if (!loop) return false;
  bool answers = false;
  pa_context* context = pa_context_new(pa_mainloop_get_api(loop), CLIENT_NAME);
  if (context && pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
    const Clock::time_point deadline = Clock::now() + PROBE_LIMIT;
    for (;;) {
      const pa_context_state_t state = pa_context_get_state(context);
      if (state == PA_CONTEXT_READY) answers = true;
      if (state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state)) break;
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      if (pa_mainloop_prepare(loop, static_cast<int>(left)) < 0 || pa_mainloop_poll(loop) < 0 ||
          pa_mainloop_dispatch(loop) < 0)
        break;
    }
    pa_context_disconnect(context);
  }
  if (context) pa_context_unref(context);
  pa_mainloop_free(loop);
  return answers;
}

MMRESULT open_device(HWAVEIN* out, unsigned channels, unsigned rate, unsigned frame_bytes, bool& no_server) {
  no_server = false;
  auto device = std::make_unique<PulseDevice>();
  device->spec.format = PA_SAMPLE_S16LE;
  device->spec.rate = rate;
  device->spec.channels = static_cast<std::uint8_t>(channels);
  if (!pa_sample_spec_valid(&device->spec)) return WAVERR_BADFORMAT;
  device->frame_bytes = frame_bytes;
  device->fragment = wave_in_device::BUFFER_FRAMES * frame_bytes;
  device->loop = pa_mainloop_new();
  if (!device->loop) return MMSYSERR_NOMEM;
  const Connected connected = connect(device.get(), false);
  if (connected != Connected::Yes) {
    device->release();
    no_server = connected == Connected::NoServer;
    return MMSYSERR_NODRIVER;
  }
  *out = device.release();
  return MMSYSERR_NOERROR;
}

}  // namespace platform::pulse
