// Wave-in on Linux: the devices of the list (the default, ALSA's hardware capture devices,
// the sound server) and the ALSA device. The sound server's device, through its own API,
// is in pulse_wave_in.cpp.
//
// ALSA: each open device has a capture thread of its own: it reads with
// snd_pcm_readi straight into the oldest queued buffer and, when that buffer is full, hands
// it back through the callback with WIM_DATA, on the capture thread, as the Windows driver
// does on its own thread. Overruns (the callback kept the thread away too long, or no buffer
// was queued) are recovered with snd_pcm_recover and capture carries on.
//
// The device's period is the station's buffer of 11520 frames, so the thread wakes once per
// buffer: it sleeps in poll() on the PCM's descriptors until a period is there, and reads it
// in one call. A command (stop, reset, close) wakes it through an eventfd polled with them.
//
// The PCM handle is used only by the capture thread once it runs: stop, reset and close are
// commands that the thread carries out while the caller waits, so a caller never touches
// the PCM while a read is in progress.
#include "platform/thread.h"
#include "platform/wave_in.h"
#include "log/event_log.h"
#include "platform/posix/product_name.h"
#include "platform/posix/pulse_wave_in.h"
#include "platform/posix/wave_in_device.h"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform {

namespace wave_in_device {

void hand_back(HWAVEIN handle, WAVEHDR* header) {
  header->dwFlags = (header->dwFlags | WHDR_DONE) & ~WHDR_INQUEUE;
  handle->callback(handle, WIM_DATA, handle->instance, reinterpret_cast<DWORD_PTR>(header), 0);
}

HWAVEIN__::Command finish_command(HWAVEIN handle, std::unique_lock<std::mutex>& lock) {
  const HWAVEIN__::Command command = handle->command;
  std::vector<WAVEHDR*> returned;
  if (command == HWAVEIN__::Command::Stop) {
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
  handle->command = HWAVEIN__::Command::None;
  handle->acknowledged.notify_all();
  return command;
}

}  // namespace wave_in_device

namespace {

using Command = HWAVEIN__::Command;
using wave_in_device::hand_back;

struct AlsaDevice final : HWAVEIN__ {
  snd_pcm_t* pcm = nullptr;  // replaced by the capture thread when the device comes back
  std::string name;          // the PCM's name, and its format, for opening it again
  unsigned channels = 0;
  unsigned rate = 0;
  int wake_fd = -1;  // an eventfd: written for each command, polled with the PCM

  void interrupt() override {
    // The thread may be asleep in poll() rather than on the condition variable.
    std::uint64_t one = 1;
    if (::write(wake_fd, &one, sizeof one) < 0) {
      // Only a full counter fails, and then the thread is woken already.
    }
  }
  void capture() override;
  void release() override {
    snd_pcm_close(pcm);
    ::close(wake_fd);
  }
};

// The device's period: one capture buffer of the station (46080 bytes of 16-bit stereo), so
// that one wake-up and one read fill it. Other buffer sizes work as well, only with reads
// that do not line up with the periods.
constexpr snd_pcm_uframes_t PERIOD_FRAMES = wave_in_device::BUFFER_FRAMES;
// Periods in the device's buffer: about a second of audio at 44100 Hz, which covers the time
// the callback keeps the capture thread busy with encoding and sending.
constexpr snd_pcm_uframes_t PERIODS = 4;
// A safety net for a device that stops signalling: the thread looks at it at least this often.
constexpr int POLL_LIMIT_MS = 1000;
// After an error that snd_pcm_recover cannot mend (the device went away), the pause before
// the next attempt; a command still ends it at once.
constexpr int RETRY_PAUSE_MS = 500;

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

// Empties the eventfd, so that the next poll sleeps until the next command.
void clear_wake(AlsaDevice* handle) {
  std::uint64_t count = 0;
  while (::read(handle->wake_fd, &count, sizeof count) > 0) {
  }
}

// Sleeps until the PCM has a period to read, a command arrives (true) or limit_ms pass.
// With pcm null, only a command or the time ends it.
bool sleep_until_ready(AlsaDevice* handle, snd_pcm_t* pcm, int limit_ms) {
  pollfd fds[8];
  fds[0] = {handle->wake_fd, POLLIN, 0};
  int pcm_fds = pcm ? snd_pcm_poll_descriptors(pcm, fds + 1, 7) : 0;
  if (pcm_fds < 0) pcm_fds = 0;
  int ready = ::poll(fds, static_cast<nfds_t>(1 + pcm_fds), limit_ms);
  if (ready > 0 && (fds[0].revents & POLLIN)) return true;
  if (ready > 0 && pcm_fds > 0) {
    // Some plugins signal through their descriptors in their own way; this lets them say
    // what the wake-up meant. A read follows in any case and tells the truth.
    unsigned short revents = 0;
    snd_pcm_poll_descriptors_revents(pcm, fds + 1, static_cast<unsigned>(pcm_fds), &revents);
  }
  return false;
}

bool set_hardware_params(snd_pcm_t* pcm, unsigned channels, unsigned rate);

// After a failure that no recovery mends, opens the device again under its name: a sound
// server that was restarted, or an adapter that was plugged in again, is used again without
// anyone touching the station. True when the new PCM took the old one's place.
bool reopen(AlsaDevice* handle) {
  snd_pcm_t* fresh = nullptr;
  if (snd_pcm_open(&fresh, handle->name.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK) < 0) return false;
  if (!set_hardware_params(fresh, handle->channels, handle->rate)) {
    snd_pcm_close(fresh);
    return false;
  }
  snd_pcm_close(handle->pcm);
  handle->pcm = fresh;
  return true;
}

// The capture thread.
void capture_loop(AlsaDevice* handle) {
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
      clear_wake(handle);
      snd_pcm_drop(pcm);
      pcm_started = false;
      lock.lock();
      wave_in_device::finish_command(handle, lock);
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
      // The PCM is non-blocking: the read takes what is there, and only when nothing is
      // does the thread sleep, until a period is complete or a command comes.
      got = snd_pcm_readi(pcm, header->lpData + header->dwBytesRecorded, wanted);
      if (got == -EAGAIN) {
        sleep_until_ready(handle, pcm, POLL_LIMIT_MS);
        got = 0;
      } else if (got < 0) {
        // Overrun or suspend: recover and start again; what was already read stays. A
        // device that cannot be recovered (the sound server went away, the device was
        // unplugged) is logged once and tried again after a pause.
        if (snd_pcm_recover(pcm, static_cast<int>(got), 1) < 0) {
          if (!failing) eventlog::log_event("capture device failed: %s", snd_strerror(static_cast<int>(got)));
          failing = true;
          if (!sleep_until_ready(handle, nullptr, RETRY_PAUSE_MS) && reopen(handle)) pcm = handle->pcm;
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

// 16-bit interleaved samples at the rate asked for (converted by ALSA's plug layer where the
// device has another), a period of PERIOD_FRAMES and PERIODS of them in the buffer, or the
// nearest the device offers. False when the format cannot be had.
bool set_hardware_params(snd_pcm_t* pcm, unsigned channels, unsigned rate) {
  snd_pcm_hw_params_t* params = nullptr;
  if (snd_pcm_hw_params_malloc(&params) < 0) return false;
  snd_pcm_uframes_t period = PERIOD_FRAMES;
  snd_pcm_uframes_t buffer = PERIOD_FRAMES * PERIODS;
  bool set = snd_pcm_hw_params_any(pcm, params) >= 0 &&
             snd_pcm_hw_params_set_rate_resample(pcm, params, 1) >= 0 &&
             snd_pcm_hw_params_set_access(pcm, params, SND_PCM_ACCESS_RW_INTERLEAVED) >= 0 &&
             snd_pcm_hw_params_set_format(pcm, params, SND_PCM_FORMAT_S16_LE) >= 0 &&
             snd_pcm_hw_params_set_channels(pcm, params, channels) >= 0 &&
             snd_pcm_hw_params_set_rate(pcm, params, rate, 0) >= 0 &&
             snd_pcm_hw_params_set_period_size_near(pcm, params, &period, nullptr) >= 0 &&
             snd_pcm_hw_params_set_buffer_size_near(pcm, params, &buffer) >= 0 &&
             snd_pcm_hw_params(pcm, params) >= 0;
  snd_pcm_hw_params_free(params);
  return set;
}

MMRESULT run_command(HWAVEIN handle, Command command) {
  std::lock_guard<std::mutex> one_at_a_time(handle->command_mutex);
  std::unique_lock<std::mutex> lock(handle->mutex);
  handle->command = command;
  handle->wake.notify_all();
  handle->interrupt();
  handle->acknowledged.wait(lock, [&] { return handle->command == Command::None; });
  return MMSYSERR_NOERROR;
}

void AlsaDevice::capture() { capture_loop(this); }

// Opens the ALSA PCM of that name for capture in the format.
MMRESULT open_alsa(HWAVEIN* out, const std::string& name, const WAVEFORMATEX* format) {
  keep_alsa_quiet();
  snd_pcm_t* pcm = nullptr;
  int opened = snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
  // ALSA reads its configuration once per process, and whether "default" is a sound server
  // is decided then (PulseAudio's hook loads its part only when the server runs). After a
  // failed open the configuration is let go, so that the next open, which the station tries
  // every few seconds, finds a sound server that has started since.
  if (opened < 0 && name == "default") snd_config_update_free_global();
  if (opened < 0) return opened == -EBUSY ? MMSYSERR_ALLOCATED : opened == -ENOENT ? MMSYSERR_BADDEVICEID : MMSYSERR_NODRIVER;
  if (!set_hardware_params(pcm, format->nChannels, format->nSamplesPerSec)) {
    snd_pcm_close(pcm);
    return WAVERR_BADFORMAT;
  }
  int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0) {
    snd_pcm_close(pcm);
    return MMSYSERR_NOMEM;
  }
  auto handle = new AlsaDevice;
  handle->pcm = pcm;
  handle->name = name;
  handle->channels = format->nChannels;
  handle->rate = format->nSamplesPerSec;
  handle->wake_fd = wake_fd;
  *out = handle;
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

    const UINT index = device == WAVE_MAPPER ? 0 : device;
    const std::vector<HardwareDevice> hardware = index == 0 ? std::vector<HardwareDevice>{} : hardware_capture_devices();
    // The sound server's place is tried even when the list left it out (no server
    // answered then): one may answer now.
    const UINT server_index = 1 + static_cast<UINT>(hardware.size());
    if (index > server_index) return MMSYSERR_BADDEVICEID;
    HWAVEIN handle = nullptr;
    MMRESULT opened = MMSYSERR_NOERROR;
    if (index == 0 || index == server_index) {
      bool no_server = false;
      opened = pulse::open_device(&handle, format->nChannels, format->nSamplesPerSec, format->nBlockAlign, no_server);
      // Device 0 is ALSA's default when no sound server answers. The server's own place
      // is no device while none runs, as the list shows it; a server that answered and
      // then failed or hung is a device that did not open.
      if (opened != MMSYSERR_NOERROR && index != 0) return no_server ? MMSYSERR_BADDEVICEID : opened;
      if (opened != MMSYSERR_NOERROR && !no_server) return opened;
    }
    if (!handle) {
      std::string name = "default";
      if (index != 0) {
        char text[48];
        std::snprintf(text, sizeof text, "plughw:%d,%d", hardware[index - 1].card, hardware[index - 1].device);
        name = text;
      }
      opened = open_alsa(&handle, name, format);
      if (opened != MMSYSERR_NOERROR) return opened;
    }
    handle->callback = callback;
    handle->instance = instance;
    handle->frame_bytes = format->nBlockAlign;
    *out = handle;
    callback(handle, WIM_OPEN, instance, 0, 0);
    // The driver's thread, as the system's waveIn has one: named for the thread lists.
    handle->thread = std::thread([handle] {
      set_current_thread_name("capture");
      handle->capture();
    });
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
    handle->release();
    handle->callback(handle, WIM_CLOSE, handle->instance, 0, 0);
    delete handle;
    return MMSYSERR_NOERROR;
  }

  UINT device_count() override { return device_list().count(); }

  std::optional<std::string> device_name(UINT device) override {
    // The default is named without asking ALSA or the server, as the station logs it at
    // each open.
    if (device == 0) return "Default capture device";
    const DeviceList list = device_list();
    if (device == list.sound_server_index()) return "Sound server (PulseAudio)";
    if (device > list.hardware.size()) return std::nullopt;
    return product_name(list.hardware[device - 1].card_name);
  }

 private:
  // The devices as the system has them now: 0 the default (the sound server when one
  // answers, else ALSA's default PCM), 1 to N ALSA's hardware capture devices, as they
  // have always been numbered, and N + 1 the sound server by itself, listed when one
  // answers. Whether one answers is asked afresh at most every two seconds, so that
  // drawing the list (a count, then each name) asks once.
  struct DeviceList {
    std::vector<HardwareDevice> hardware;
    bool sound_server = false;
    UINT count() const { return 1 + static_cast<UINT>(hardware.size()) + (sound_server ? 1 : 0); }
    // The sound server's own index, or one no device has.
    UINT sound_server_index() const {
      return sound_server ? 1 + static_cast<UINT>(hardware.size()) : WAVE_MAPPER;
    }
  };

  DeviceList device_list() {
    DeviceList list;
    list.hardware = hardware_capture_devices();
    std::lock_guard<std::mutex> lock(server_mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (!server_asked_ || now - server_asked_at_ > std::chrono::seconds(2)) {
      server_answers_ = pulse::server_answers();
      server_asked_ = true;
      server_asked_at_ = now;
    }
    list.sound_server = server_answers_;
    return list;
  }

  std::mutex server_mutex_;
  bool server_asked_ = false;
  bool server_answers_ = false;
  std::chrono::steady_clock::time_point server_asked_at_;
};

}  // namespace

WaveInDriver& system_wave_in() {
  static SystemWaveIn driver;
  return driver;
}

std::string wave_in_error_text(MMRESULT result) {
  switch (result) {
    case MMSYSERR_NOERROR: return "no error";
    case MMSYSERR_BADDEVICEID: return "no such capture device";
    case MMSYSERR_ALLOCATED: return "the device is in use by another program";
    case MMSYSERR_NODRIVER: return "the sound system does not answer for this device";
    case MMSYSERR_NOMEM: return "out of memory";
    case WAVERR_BADFORMAT: return "the device does not take 16-bit stereo at 44100 Hz";
    default: return "error " + std::to_string(result);
  }
}

}  // namespace platform
