// What the Linux wave-in devices share: the handle's queue of buffers, the commands that a
// caller hands to the device's capture thread (stop, reset, close) and the hand-back of a
// buffer to the callback. Each kind of device (ALSA, the sound server's own API) derives
// from the handle and runs a capture thread of its own.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/wave_in.h"

struct HWAVEIN__ {
  enum class Command { None, Stop, Reset, Close };

  virtual ~HWAVEIN__() = default;
  // The capture thread's body: fills the queued buffers and carries out the commands.
  virtual void capture() = 0;
  // Wakes the capture thread for a command where it may sleep elsewhere than on `wake`.
  virtual void interrupt() {}
  // Gives the device back to the system, once the capture thread has ended.
  virtual void release() {}

  platform::WaveInProc callback = nullptr;
  DWORD_PTR instance = 0;
  unsigned frame_bytes = 0;
  std::thread thread;

  std::mutex command_mutex;  // one caller's command at a time
  std::mutex mutex;          // guards the fields below, and those that a device adds
  std::condition_variable wake;          // the capture thread waits on it
  std::condition_variable acknowledged;  // a caller waits on it for its command's end
  std::deque<WAVEHDR*> queue;            // added and not yet handed back, oldest first
  bool running = false;
  Command command = Command::None;
};

namespace platform::wave_in_device {

// Marks the header done and gives it to the callback with WIM_DATA, on the calling thread.
void hand_back(HWAVEIN handle, WAVEHDR* header);

// After the capture thread has stopped for a command (with `lock` on the handle's mutex):
// hands back what the command returns (stop: the buffer being filled if it holds data;
// reset and close: every queued buffer), then tells the caller that the command is done.
// Returns the command.
HWAVEIN__::Command finish_command(HWAVEIN handle, std::unique_lock<std::mutex>& lock);

// The device's buffer of the station's capture buffer: 11520 frames, 46080 bytes of 16-bit
// stereo, so that one wake-up fills one buffer.
constexpr unsigned BUFFER_FRAMES = 11520;

}  // namespace platform::wave_in_device
