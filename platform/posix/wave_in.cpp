// Wave-in on ALSA. Each open device has a capture thread of its own: it reads with
// snd_pcm_readi into the oldest queued buffer and, when that buffer is full, hands it back
// through the callback with WIM_DATA, on the capture thread, as the Windows driver does on
// its own thread. Overruns (the callback kept the thread away too long, or no buffer was
// queued) are recovered with snd_pcm_recover and capture carries on.
//
// The PCM handle is used only by the capture thread once it runs: stop, reset and close are
// commands that the thread carries out while the caller waits, so a caller never touches
// the PCM while a read is in progress.
#include "platform/wave_in.h"
#include "log/event_log.h"
#include "platform/posix/product_name.h"

#include <alsa/asoundlib.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

struct HWAVEIN__ {
  enum class Command { None, Stop, Reset, Close };

  snd_pcm_t* pcm = nullptr;
  platform::WaveInProc callback = nullptr;
  DWORD_PTR instance = 0;
  unsigned frame_bytes = 0;
  std::thread thread;

  std::mutex command_mutex;  // one caller's command at a time
  std::mutex mutex;          // guards the fields below
  std::condition_variable wake;          // the capture thread waits on it
  std::condition_variable acknowledged;  // a caller waits on it for its command's end
  std::deque<WAVEHDR*> queue;            // added and not yet handed back, oldest first
  bool running = false;
  Command command = Command::None;
};

namespace platform {

namespace {

using Command = HWAVEIN__::Command;

// Writes for the driver's errors are swallowed: a device that cannot be opened is reported
// by the result, and the station prints nothing for it.
void quiet_error_handler(const char*, int, const char*, int, const char*, ...) {}

void keep_alsa_quiet() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(quiet_error_handler); });
}

struct HardwareDevice {
  int card;
  int device;
  std::string card_name;
};

// Every hardware device that can capture, in card order and, within a card, device order.
std::vector<HardwareDevice> hardware_capture_devices() {
  keep_alsa_quiet();
  std::vector<HardwareDevice> found;
  snd_ctl_card_info_t* card_info = nullptr;
  snd_pcm_info_t* pcm_info = nullptr;
  if (snd_ctl_card_info_malloc(&card_info) < 0) return found;
  if (snd_pcm_info_malloc(&pcm_info) < 0) {
    snd_ctl_card_info_free(card_info);
    return found;
  }
  int card = -1;
  while (snd_card_next(&card) == 0 && card >= 0) {
    char control_name[32];
    std::snprintf(control_name, sizeof control_name, "hw:%d", card);
    snd_ctl_t* control = nullptr;
    if (snd_ctl_open(&control, control_name, 0) < 0) continue;
    std::string card_name = control_name;
    if (snd_ctl_card_info(control, card_info) >= 0) card_name = snd_ctl_card_info_get_name(card_info);
    int device = -1;
    while (snd_ctl_pcm_next_device(control, &device) == 0 && device >= 0) {
      snd_pcm_info_set_device(pcm_info, static_cast<unsigned>(device));
      snd_pcm_info_set_subdevice(pcm_info, 0);
      snd_pcm_info_set_stream(pcm_info, SND_PCM_STREAM_CAPTURE);
      if (snd_ctl_pcm_info(control, pcm_info) >= 0) found.push_back({card, device, card_name});
    }
    snd_ctl_close(control);
  }
  snd_pcm_info_free(pcm_info);
  snd_ctl_card_info_free(card_info);
  return found;
}

void hand_back(HWAVEIN handle, WAVEHDR* header) {
  header->dwFlags = (header->dwFlags | WHDR_DONE) & ~WHDR_INQUEUE;
  handle->callback(handle, WIM_DATA, handle->instance, reinterpret_cast<DWORD_PTR>(header), 0);
}

// The capture thread.
void capture_loop(HWAVEIN handle) {
  snd_pcm_t* pcm = handle->pcm;
  bool pcm_started = false;
  // Whether reading failed in a way that no recovery mends (the sound server went away, the
  // device was unplugged): logged once when it begins, and once when reading works again.
  bool failing = false;
  std::unique_lock<std::mutex> lock(handle->mutex);
  for (;;) {
    handle->wake.wait(lock, [&] {
      return handle->command != Command::None || (handle->running && !handle->queue.empty());
    });

    if (handle->command != Command::None) {
      Command command = handle->command;
      handle->running = false;
      lock.unlock();
      snd_pcm_drop(pcm);
      pcm_started = false;
      lock.lock();
      std::vector<WAVEHDR*> returned;
      if (command == Command::Stop) {
        // The buffer being filled comes back with what it holds; empty ones stay queued.
        if (!handle->queue.empty() && handle->queue.front()->dwBytesRecorded > 0) {
          returned.push_back(handle->queue.front());
          handle->queue.pop_front();
        }
      } else {
        returned.assign(handle->queue.begin(), handle->queue.end());
        handle->queue.clear();
      }
      lock.unlock();
      for (WAVEHDR* header : returned) hand_back(handle, header);
      lock.lock();
      handle->command = Command::None;
      handle->acknowledged.notify_all();
      if (command == Command::Close) return;
      continue;
    }

    // Only this thread changes a queued header, so it can be filled without the lock.
    WAVEHDR* header = handle->queue.front();
    lock.unlock();

    if (!pcm_started) {
      snd_pcm_prepare(pcm);
      snd_pcm_start(pcm);
      pcm_started = true;
    }
    snd_pcm_uframes_t wanted = (header->dwBufferLength - header->dwBytesRecorded) / handle->frame_bytes;
    snd_pcm_sframes_t got = 0;
    if (wanted > 0) {
      // A bounded wait, so a command is noticed soon even when no audio arrives.
      int ready = snd_pcm_wait(pcm, 50);
      got = ready < 0 ? ready
                      : ready == 0 ? 0
                                   : snd_pcm_readi(pcm, header->lpData + header->dwBytesRecorded, wanted);
      if (got == -EAGAIN) got = 0;
      if (got < 0) {
        // Overrun or suspend: recover and start again; what was already read stays.
        if (snd_pcm_recover(pcm, static_cast<int>(got), 1) < 0) {
          if (!failing) eventlog::log_event("capture device failed: %s", snd_strerror(static_cast<int>(got)));
          failing = true;
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pcm_started = false;
        got = 0;
      } else if (got > 0 && failing) {
        eventlog::log_event("capture device works again");
        failing = false;
      }
    }

    lock.lock();
    header->dwBytesRecorded += static_cast<DWORD>(got) * handle->frame_bytes;
    if (header->dwBufferLength - header->dwBytesRecorded < handle->frame_bytes) {
      handle->queue.pop_front();
      lock.unlock();
      hand_back(handle, header);
      lock.lock();
    }
  }
}

MMRESULT run_command(HWAVEIN handle, Command command) {
  std::lock_guard<std::mutex> one_at_a_time(handle->command_mutex);
  std::unique_lock<std::mutex> lock(handle->mutex);
  handle->command = command;
  handle->wake.notify_all();
  handle->acknowledged.wait(lock, [&] { return handle->command == Command::None; });
  return MMSYSERR_NOERROR;
}

class SystemWaveIn final : public WaveInDriver {
 public:
  MMRESULT open(HWAVEIN* out, UINT device, const WAVEFORMATEX* format, WaveInProc callback,
                DWORD_PTR instance, DWORD flags) override {
    if (!out || !format) return MMSYSERR_INVALPARAM;
    if (flags != CALLBACK_FUNCTION || !callback) return MMSYSERR_INVALFLAG;
    if (format->wFormatTag != WAVE_FORMAT_PCM || format->wBitsPerSample != 16 ||
        format->nChannels < 1 || format->nChannels > 2 ||
        format->nBlockAlign != format->nChannels * 2 || format->nSamplesPerSec == 0)
      return WAVERR_BADFORMAT;

    keep_alsa_quiet();
    std::string name = "default";
    if (device != WAVE_MAPPER && device != 0) {
      std::vector<HardwareDevice> hardware = hardware_capture_devices();
      if (device > hardware.size()) return MMSYSERR_BADDEVICEID;
      char text[48];
      std::snprintf(text, sizeof text, "plughw:%d,%d", hardware[device - 1].card, hardware[device - 1].device);
      name = text;
    }

    snd_pcm_t* pcm = nullptr;
    int opened = snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
    if (opened < 0) return opened == -EBUSY ? MMSYSERR_ALLOCATED : opened == -ENOENT ? MMSYSERR_BADDEVICEID : MMSYSERR_NODRIVER;
    // Half a second of the driver's own buffering covers the time the callback keeps the
    // capture thread busy with encoding and sending.
    if (snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED,
                           format->nChannels, format->nSamplesPerSec, 1, 500000) < 0) {
      snd_pcm_close(pcm);
      return WAVERR_BADFORMAT;
    }

    auto handle = std::make_unique<HWAVEIN__>();
    handle->pcm = pcm;
    handle->callback = callback;
    handle->instance = instance;
    handle->frame_bytes = format->nBlockAlign;
    *out = handle.get();
    callback(handle.get(), WIM_OPEN, instance, 0, 0);
    handle->thread = std::thread(capture_loop, handle.get());
    handle.release();
    return MMSYSERR_NOERROR;
  }

  MMRESULT prepare_header(HWAVEIN handle, WAVEHDR* header, UINT size) override {
    if (!handle) return MMSYSERR_INVALHANDLE;
    if (!header || size < sizeof(WAVEHDR) || !header->lpData) return MMSYSERR_INVALPARAM;
    header->dwFlags |= WHDR_PREPARED;
    return MMSYSERR_NOERROR;
  }

  MMRESULT unprepare_header(HWAVEIN handle, WAVEHDR* header, UINT size) override {
    if (!handle) return MMSYSERR_INVALHANDLE;
    if (!header || size < sizeof(WAVEHDR)) return MMSYSERR_INVALPARAM;
    std::lock_guard<std::mutex> lock(handle->mutex);
    if (header->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
    header->dwFlags &= ~WHDR_PREPARED;
    return MMSYSERR_NOERROR;
  }

  MMRESULT add_buffer(HWAVEIN handle, WAVEHDR* header, UINT size) override {
    if (!handle) return MMSYSERR_INVALHANDLE;
    if (!header || size < sizeof(WAVEHDR) || !header->lpData) return MMSYSERR_INVALPARAM;
    if (!(header->dwFlags & WHDR_PREPARED)) return WAVERR_UNPREPARED;
    std::lock_guard<std::mutex> lock(handle->mutex);
    if (header->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
    header->dwFlags = (header->dwFlags | WHDR_INQUEUE) & ~WHDR_DONE;
    handle->queue.push_back(header);
    handle->wake.notify_all();
    return MMSYSERR_NOERROR;
  }

  MMRESULT start(HWAVEIN handle) override {
    if (!handle) return MMSYSERR_INVALHANDLE;
    std::lock_guard<std::mutex> lock(handle->mutex);
    handle->running = true;
    handle->wake.notify_all();
    return MMSYSERR_NOERROR;
  }

  MMRESULT stop(HWAVEIN handle) override {
    if (!handle) return MMSYSERR_INVALHANDLE;
    return run_command(handle, Command::Stop);
  }

  MMRESULT reset(HWAVEIN handle) override {
    if (!handle) return MMSYSERR_INVALHANDLE;
    return run_command(handle, Command::Reset);
  }

  MMRESULT close(HWAVEIN handle) override {
    if (!handle) return MMSYSERR_INVALHANDLE;
    {
      std::lock_guard<std::mutex> lock(handle->mutex);
      if (!handle->queue.empty()) return WAVERR_STILLPLAYING;
    }
    run_command(handle, Command::Close);
    handle->thread.join();
    snd_pcm_close(handle->pcm);
    handle->callback(handle, WIM_CLOSE, handle->instance, 0, 0);
    delete handle;
    return MMSYSERR_NOERROR;
  }

  UINT device_count() override { return 1 + static_cast<UINT>(hardware_capture_devices().size()); }

  bool device_name(UINT device, std::u16string& name) override {
    if (device == 0) {
      name = u"Default capture device";
      return true;
    }
    std::vector<HardwareDevice> hardware = hardware_capture_devices();
    if (device > hardware.size()) return false;
    name = product_name(hardware[device - 1].card_name);
    return true;
  }
};

}  // namespace

WaveInDriver& system_wave_in() {
  static SystemWaveIn driver;
  return driver;
}

}  // namespace platform
