// Wave-in on the Windows multimedia API, with a delivery thread of the driver's own.
//
// The system calls a CALLBACK_FUNCTION callback on a thread of its own (or, under some
// implementations, inside waveInStop and waveInReset on the caller's thread), and allows
// it only a few calls (SetEvent, critical sections, timeGetTime, ...): waveInAddBuffer and
// waveInUnprepareHeader there can deadlock, and so can anything that blocks for long, such
// as a send to the network. The callback that the caller registers does all of that, so it
// never runs there. The system callback only records the finished header in the device's
// list, under a critical section, and sets an event; the delivery thread (one per open
// device, started by open and ended by close) hands each header to the caller's callback
// as WIM_DATA, in the order in which the system finished them, which is the order in which
// they were added. Buffers handed back by waveInStop and waveInReset take the same road:
// they may reach the caller's callback after the call has returned.
//
// The handle given back to callers is the address of the driver's record of the device,
// which holds the system's handle. Every operation turns it back with a cast, and the
// system callback finds the record through its instance value, so no table of handles (and
// no lock around one) is needed.
#include "platform/wave_in.h"
#include "text/encoding.h"

#include <process.h>

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

namespace platform {

namespace {

struct OpenDevice {
  OpenDevice() { InitializeCriticalSection(&lock); }
  ~OpenDevice() {
    if (thread) CloseHandle(thread);
    if (answered) CloseHandle(answered);
    if (wake) CloseHandle(wake);
    DeleteCriticalSection(&lock);
  }
  OpenDevice(const OpenDevice&) = delete;
  OpenDevice& operator=(const OpenDevice&) = delete;

  HWAVEIN system = nullptr;
  WaveInProc callback = nullptr;
  DWORD_PTR instance = 0;
  HANDLE wake = nullptr;      // auto-reset: a header finished, or close was asked for
  HANDLE answered = nullptr;  // auto-reset: the delivery thread has decided a close
  HANDLE thread = nullptr;

  CRITICAL_SECTION lock;  // guards the fields below
  // Finished by the system, not yet handed to the callback, oldest first. Its capacity is
  // kept at least `queued`, so that the system callback never allocates memory.
  std::vector<WAVEHDR*> finished;
  // Added and not yet handed to the callback: with the system, or in `finished`.
  std::size_t queued = 0;
  bool close_asked = false;
  MMRESULT close_result = MMSYSERR_NOERROR;
};

OpenDevice* device_of(HWAVEIN handle) { return reinterpret_cast<OpenDevice*>(handle); }
HWAVEIN handle_of(OpenDevice* device) { return reinterpret_cast<HWAVEIN>(device); }

// The system's callback: only calls that the system allows here.
void CALLBACK system_callback(HWAVEIN, UINT message, DWORD_PTR instance, DWORD_PTR parameter1, DWORD_PTR) {
  if (message != WIM_DATA) return;  // WIM_OPEN and WIM_CLOSE are sent by open and close
  OpenDevice* device = reinterpret_cast<OpenDevice*>(instance);
  EnterCriticalSection(&device->lock);
  // Always true: every header that the system holds is counted in `queued`.
  if (device->finished.size() < device->finished.capacity())
    device->finished.push_back(reinterpret_cast<WAVEHDR*>(parameter1));
  LeaveCriticalSection(&device->lock);
  SetEvent(device->wake);
}

// The delivery thread. Between two deliveries no callback runs, so a close is decided
// there: refused while buffers are queued, otherwise the system's device is closed and
// the thread ends. Whatever the system has finished is delivered before a close is decided.
unsigned __stdcall deliver(void* argument) {
  OpenDevice* device = static_cast<OpenDevice*>(argument);
  for (;;) {
    WaitForSingleObject(device->wake, INFINITE);
    for (;;) {
      EnterCriticalSection(&device->lock);
      if (device->finished.empty()) {
        bool close_asked = device->close_asked;
        bool busy = device->queued > 0;
        device->close_asked = false;
        LeaveCriticalSection(&device->lock);
        if (!close_asked) break;
        MMRESULT result = busy ? WAVERR_STILLPLAYING : waveInClose(device->system);
        device->close_result = result;
        SetEvent(device->answered);
        if (result == MMSYSERR_NOERROR) return 0;
        break;
      }
      WAVEHDR* header = device->finished.front();
      device->finished.erase(device->finished.begin());
      --device->queued;
      LeaveCriticalSection(&device->lock);
      device->callback(handle_of(device), WIM_DATA, device->instance, reinterpret_cast<DWORD_PTR>(header), 0);
    }
  }
}

class SystemWaveIn final : public WaveInDriver {
 public:
  MMRESULT open(HWAVEIN* handle, UINT device_id, const WAVEFORMATEX* format, WaveInProc callback,
                DWORD_PTR instance, DWORD flags) override {
    if (!handle || !format) return MMSYSERR_INVALPARAM;
    if (flags != CALLBACK_FUNCTION || !callback) return MMSYSERR_INVALFLAG;
    std::unique_ptr<OpenDevice> device(new (std::nothrow) OpenDevice);
    if (!device) return MMSYSERR_NOMEM;
    device->callback = callback;
    device->instance = instance;
    device->wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    device->answered = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!device->wake || !device->answered) return MMSYSERR_NOMEM;
    MMRESULT opened = waveInOpen(&device->system, device_id, format,
                                 reinterpret_cast<DWORD_PTR>(system_callback),
                                 reinterpret_cast<DWORD_PTR>(device.get()), CALLBACK_FUNCTION);
    if (opened != MMSYSERR_NOERROR) return opened;
    // No buffer can finish before the caller has the handle and adds one, so the thread
    // may start after the open.
    device->thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, deliver, device.get(), 0, nullptr));
    if (!device->thread) {
      waveInClose(device->system);
      return MMSYSERR_NOMEM;
    }
    *handle = handle_of(device.release());
    callback(*handle, WIM_OPEN, instance, 0, 0);
    return MMSYSERR_NOERROR;
  }

  MMRESULT prepare_header(HWAVEIN handle, WAVEHDR* header, UINT size) override {
    if (!handle) return MMSYSERR_INVALHANDLE;
    return waveInPrepareHeader(device_of(handle)->system, header, size);
  }

  MMRESULT unprepare_header(HWAVEIN handle, WAVEHDR* header, UINT size) override {
    if (!handle) return MMSYSERR_INVALHANDLE;
    OpenDevice* device = device_of(handle);
    // A header that the system has finished but the callback has not yet had is still the
    // driver's.
    EnterCriticalSection(&device->lock);
    bool waiting = std::find(device->finished.begin(), device->finished.end(), header) != device->finished.end();
    LeaveCriticalSection(&device->lock);
    if (waiting) return WAVERR_STILLPLAYING;
    return waveInUnprepareHeader(device->system, header, size);
  }

  MMRESULT add_buffer(HWAVEIN handle, WAVEHDR* header, UINT size) override {
    if (!handle) return MMSYSERR_INVALHANDLE;
    OpenDevice* device = device_of(handle);
    // Counted before the system has it, so that its return can never find the count short.
    // The system is called without the lock: its callback takes it, perhaps on another
    // thread that the call waits for.
    EnterCriticalSection(&device->lock);
    ++device->queued;
    bool room = true;
    try {
      device->finished.reserve(device->queued);
    } catch (const std::bad_alloc&) {
      --device->queued;
      room = false;
    }
    LeaveCriticalSection(&device->lock);
    if (!room) return MMSYSERR_NOMEM;
    MMRESULT added = waveInAddBuffer(device->system, header, size);
    if (added != MMSYSERR_NOERROR) {
      EnterCriticalSection(&device->lock);
      --device->queued;
      LeaveCriticalSection(&device->lock);
    }
    return added;
  }

  MMRESULT start(HWAVEIN handle) override {
    if (!handle) return MMSYSERR_INVALHANDLE;
    return waveInStart(device_of(handle)->system);
  }

  MMRESULT stop(HWAVEIN handle) override {
    if (!handle) return MMSYSERR_INVALHANDLE;
    return waveInStop(device_of(handle)->system);
  }

  MMRESULT reset(HWAVEIN handle) override {
    if (!handle) return MMSYSERR_INVALHANDLE;
    return waveInReset(device_of(handle)->system);
  }

  // Asks the delivery thread to close and waits for its answer; on success waits for the
  // thread to end, so that no callback runs once close has returned.
  MMRESULT close(HWAVEIN handle) override {
    if (!handle) return MMSYSERR_INVALHANDLE;
    OpenDevice* device = device_of(handle);
    EnterCriticalSection(&device->lock);
    device->close_asked = true;
    LeaveCriticalSection(&device->lock);
    SetEvent(device->wake);
    WaitForSingleObject(device->answered, INFINITE);
    MMRESULT result = device->close_result;
    if (result != MMSYSERR_NOERROR) return result;
    WaitForSingleObject(device->thread, INFINITE);
    device->callback(handle, WIM_CLOSE, device->instance, 0, 0);
    delete device;
    return MMSYSERR_NOERROR;
  }

  UINT device_count() override { return waveInGetNumDevs(); }

  std::optional<std::string> device_name(UINT device) override {
    WAVEINCAPSW caps{};
    if (waveInGetDevCapsW(device, &caps, sizeof caps) != MMSYSERR_NOERROR) return std::nullopt;
    std::u16string name;
    // szPname holds at most 31 characters and a terminating zero.
    for (UINT i = 0; i + 1 < MAXPNAMELEN && caps.szPname[i] != 0; ++i)
      name.push_back(static_cast<char16_t>(caps.szPname[i]));
    return quillon::encoding::to_utf8(name);
  }
};

}  // namespace

WaveInDriver& system_wave_in() {
  static SystemWaveIn driver;
  return driver;
}

std::string wave_in_error_text(MMRESULT result) {
  char text[MAXERRORLENGTH] = {};
  if (waveInGetErrorTextA(result, text, sizeof text) != MMSYSERR_NOERROR || text[0] == '\0')
    return "error " + std::to_string(result);
  std::string words(text);
  while (!words.empty() && (words.back() == '.' || words.back() == ' ' || words.back() == '\r' || words.back() == '\n'))
    words.pop_back();
  return words;
}

}  // namespace platform
