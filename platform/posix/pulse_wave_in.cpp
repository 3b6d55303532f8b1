// Capture through the sound server's own client library (libpulse's asynchronous API on a
// threaded main loop), in place of ALSA's plugin to the same server.
//
// The server sends the recording in fragments of one station buffer (11520 frames), so its
// client thread wakes once a buffer. That thread (the library's main loop) only keeps the
// connection: it takes in what the server sends and tells the device's capture thread that
// there is something to read. The capture thread copies it straight into the oldest queued
// buffer and hands full buffers to the callback, as the ALSA device does, so the callback may
// block without holding up the connection; while it does, up to four fragments (about a
// second) wait in the library's queue, and what comes beyond that is dropped.
//
// The asynchronous API, rather than the simple one, because no call here waits for the
// server: a stop, reset or close is carried out by the capture thread, which sleeps on a
// condition variable and never inside a read, and tearing down the connection only sends.
// So a command returns at once even when the server is gone, stopped or hung, and an open
// gives up after a second when the server does not answer.
#include "platform/posix/pulse_wave_in.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>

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
// Fragments that the library holds while the capture thread is in the callback.
constexpr std::uint32_t FRAGMENTS_HELD = 4;
const char* const CLIENT_NAME = "velvaRoNix";

struct PulseDevice final : HWAVEIN__ {
  pa_threaded_mainloop* loop = nullptr;
  // Changed under the main loop's lock; replaced by the capture thread when the server
  // comes back.
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  pa_sample_spec spec{};
  std::uint32_t fragment = 0;  // bytes

  // Guarded by mutex.
  bool readable = false;  // the server sent something that the capture thread has not taken
  bool broken = false;    // the connection or the stream failed, or there is none
  unsigned changes = 0;   // counts the connection's and the stream's changes of state

  // The capture thread's own: how much of the fragment at the read position it has copied.
  std::size_t taken = 0;

  void capture() override;
  void release() override;
};

enum class Connected { Yes, NoServer, No };

// The library's callbacks, on its main loop's thread with the loop's lock held.
void note_change(PulseDevice* device, bool good) {
  std::lock_guard<std::mutex> lock(device->mutex);
  if (!good) device->broken = true;
  ++device->changes;
  device->wake.notify_all();
}

void on_context_state(pa_context* context, void* data) {
  note_change(static_cast<PulseDevice*>(data), PA_CONTEXT_IS_GOOD(pa_context_get_state(context)));
}

void on_stream_state(pa_stream* stream, void* data) {
  note_change(static_cast<PulseDevice*>(data), PA_STREAM_IS_GOOD(pa_stream_get_state(stream)));
}

void on_readable(pa_stream*, std::size_t, void* data) {
  auto device = static_cast<PulseDevice*>(data);
  std::lock_guard<std::mutex> lock(device->mutex);
  device->readable = true;
  device->wake.notify_all();
}

void done_with(pa_operation* operation) {
  if (operation) pa_operation_unref(operation);
}

// With the loop's lock: ends the stream and the connection, if any. Only sends.
void disconnect(PulseDevice* device) {
  if (device->stream) {
    pa_stream_set_state_callback(device->stream, nullptr, nullptr);
    pa_stream_set_read_callback(device->stream, nullptr, nullptr);
    pa_stream_disconnect(device->stream);
    pa_stream_unref(device->stream);
    device->stream = nullptr;
  }
  if (device->context) {
    pa_context_set_state_callback(device->context, nullptr, nullptr);
    pa_context_disconnect(device->context);
    pa_context_unref(device->context);
    device->context = nullptr;
  }
  device->taken = 0;
}

// Waits until state() (asked with the loop's lock) is 1 (ready) or -1 (failed), the
// deadline passes (0), or, when interruptible, a command comes (0).
template <typename State>
int wait_for_state(PulseDevice* device, Clock::time_point deadline, bool interruptible, State state) {
  for (;;) {
    unsigned seen;
    {
      std::lock_guard<std::mutex> lock(device->mutex);
      seen = device->changes;
    }
    pa_threaded_mainloop_lock(device->loop);
    const int now = state();
    pa_threaded_mainloop_unlock(device->loop);
    if (now != 0) return now;
    std::unique_lock<std::mutex> lock(device->mutex);
    const bool woken = device->wake.wait_until(lock, deadline, [&] {
      return device->changes != seen || (interruptible && device->command != Command::None);
    });
    if (!woken || (interruptible && device->command != Command::None)) return 0;
  }
}

// Connects to the server and opens a recording stream of its default source, corked.
// Without the loop's lock. On failure nothing is left open and broken is set.
Connected connect(PulseDevice* device, bool interruptible) {
  const Clock::time_point deadline = Clock::now() + CONNECT_LIMIT;
  auto failed = [&](Connected result) {
    pa_threaded_mainloop_lock(device->loop);
    disconnect(device);
    pa_threaded_mainloop_unlock(device->loop);
    std::lock_guard<std::mutex> lock(device->mutex);
    device->broken = true;
    return result;
  };
  {
    std::lock_guard<std::mutex> lock(device->mutex);
    device->broken = false;
    device->readable = false;
  }
  pa_threaded_mainloop_lock(device->loop);
  device->context = pa_context_new(pa_threaded_mainloop_get_api(device->loop), CLIENT_NAME);
  bool started = false;
  if (device->context) {
    pa_context_set_state_callback(device->context, on_context_state, device);
    // No server is started on the station's behalf: it uses one that runs.
    started = pa_context_connect(device->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
  }
  pa_threaded_mainloop_unlock(device->loop);
  if (!started) return failed(Connected::NoServer);

  const int context_state = wait_for_state(device, deadline, interruptible, [&] {
    const pa_context_state_t state = pa_context_get_state(device->context);
    return state == PA_CONTEXT_READY ? 1 : PA_CONTEXT_IS_GOOD(state) ? 0 : -1;
  });
  if (context_state < 0) return failed(Connected::NoServer);
  if (context_state == 0) return failed(Connected::No);

  pa_threaded_mainloop_lock(device->loop);
  device->stream = pa_stream_new(device->context, "line input", &device->spec, nullptr);
  started = false;
  if (device->stream) {
    pa_stream_set_state_callback(device->stream, on_stream_state, device);
    pa_stream_set_read_callback(device->stream, on_readable, device);
    pa_buffer_attr attributes;
    attributes.maxlength = FRAGMENTS_HELD * device->fragment;
    attributes.tlength = static_cast<std::uint32_t>(-1);
    attributes.prebuf = static_cast<std::uint32_t>(-1);
    attributes.minreq = static_cast<std::uint32_t>(-1);
    attributes.fragsize = device->fragment;
    // The source runs with a latency of about a fragment, and sends whole fragments.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
    started = pa_stream_connect_record(device->stream, nullptr, &attributes, flags) >= 0;
  }
  pa_threaded_mainloop_unlock(device->loop);
  if (!started) return failed(Connected::No);
  const int stream_state = wait_for_state(device, deadline, interruptible, [&] {
    const pa_stream_state_t state = pa_stream_get_state(device->stream);
    return state == PA_STREAM_READY ? 1 : PA_STREAM_IS_GOOD(state) ? 0 : -1;
  });
  if (stream_state != 1) return failed(Connected::No);
  return Connected::Yes;
}

// With the loop's lock: throws away what the library holds of the recording.
void discard(PulseDevice* device) {
  device->taken = 0;
  if (!device->stream) return;
  const void* data = nullptr;
  std::size_t length = 0;
  while (pa_stream_peek(device->stream, &data, &length) >= 0 && length > 0) pa_stream_drop(device->stream);
}

// With the loop's lock: copies what the library holds into the header after what it has,
// up to its end. Returns the bytes copied; more tells that the header was filled before the
// library's queue ran out.
std::size_t fill(PulseDevice* device, WAVEHDR* header, bool& more) {
  more = false;
  if (!device->stream) return 0;
  char* into = header->lpData + header->dwBytesRecorded;
  std::size_t room = (header->dwBufferLength - header->dwBytesRecorded) / device->frame_bytes * device->frame_bytes;
  std::size_t copied = 0;
  while (room > 0) {
    const void* data = nullptr;
    std::size_t length = 0;
    if (pa_stream_peek(device->stream, &data, &length) < 0 || length == 0) return copied;
    if (!data) {
      // A hole in the recording (the server lost what was there): nothing to copy.
      pa_stream_drop(device->stream);
      device->taken = 0;
      continue;
    }
    const std::size_t count = std::min(length - device->taken, room);
    std::memcpy(into + copied, static_cast<const char*>(data) + device->taken, count);
    copied += count;
    room -= count;
    device->taken += count;
    if (device->taken == length) {
      pa_stream_drop(device->stream);
      device->taken = 0;
    }
  }
  more = true;
  return copied;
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
    wake.wait(lock, [&] {
      return command != Command::None || (running && !queue.empty() && (readable || broken || corked));
    });

    if (command != Command::None) {
      running = false;
      readable = false;
      lock.unlock();
      if (!corked) {
        // What the server holds and what has come in are from before the command.
        pa_threaded_mainloop_lock(loop);
        if (stream) {
          done_with(pa_stream_cork(stream, 1, nullptr, nullptr));
          done_with(pa_stream_flush(stream, nullptr, nullptr));
        }
        discard(this);
        pa_threaded_mainloop_unlock(loop);
        corked = true;
      }
      lock.lock();
      if (wave_in_device::finish_command(this, lock) == Command::Close) return;
      continue;
    }

    if (broken) {
      lock.unlock();
      pa_threaded_mainloop_lock(loop);
      const int error = context ? pa_context_errno(context) : PA_ERR_CONNECTIONTERMINATED;
      disconnect(this);
      pa_threaded_mainloop_unlock(loop);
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
      lock.unlock();
      pa_threaded_mainloop_lock(loop);
      discard(this);
      if (stream) done_with(pa_stream_cork(stream, 0, nullptr, nullptr));
      pa_threaded_mainloop_unlock(loop);
      corked = false;
      lock.lock();
      continue;
    }

    // Only this thread changes a queued header, so it can be filled without the lock.
    readable = false;
    WAVEHDR* header = queue.front();
    lock.unlock();
    bool more = false;
    pa_threaded_mainloop_lock(loop);
    const std::size_t copied = fill(this, header, more);
    pa_threaded_mainloop_unlock(loop);
    if (copied > 0 && failing) {
      eventlog::log_event("capture device works again");
      failing = false;
    }
    lock.lock();
    if (more) readable = true;
    header->dwBytesRecorded += static_cast<DWORD>(copied);
    if (header->dwBufferLength - header->dwBytesRecorded < frame_bytes) {
      queue.pop_front();
      lock.unlock();
      wave_in_device::hand_back(this, header);
      lock.lock();
    }
  }
}

void PulseDevice::release() {
  if (!loop) return;
  pa_threaded_mainloop_lock(loop);
  disconnect(this);
  pa_threaded_mainloop_unlock(loop);
  pa_threaded_mainloop_stop(loop);
  pa_threaded_mainloop_free(loop);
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
  device->loop = pa_threaded_mainloop_new();
  if (!device->loop) return MMSYSERR_NOMEM;
  if (pa_threaded_mainloop_start(device->loop) < 0) {
    pa_threaded_mainloop_free(device->loop);
    device->loop = nullptr;
    return MMSYSERR_NOMEM;
  }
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
