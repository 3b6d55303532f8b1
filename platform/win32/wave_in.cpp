#include "platform/wave_in.h"

namespace platform {

namespace {

// The multimedia API as it is: every operation is the waveIn call of the same name.
class SystemWaveIn final : public WaveInDriver {
 public:
  MMRESULT open(HWAVEIN* handle, UINT device, const WAVEFORMATEX* format, WaveInProc callback,
                DWORD_PTR instance, DWORD flags) override {
    return waveInOpen(handle, device, format, reinterpret_cast<DWORD_PTR>(callback), instance,
                      flags);
  }
  MMRESULT prepare_header(HWAVEIN handle, WAVEHDR* header, UINT size) override {
    return waveInPrepareHeader(handle, header, size);
  }
  MMRESULT unprepare_header(HWAVEIN handle, WAVEHDR* header, UINT size) override {
    return waveInUnprepareHeader(handle, header, size);
  }
  MMRESULT add_buffer(HWAVEIN handle, WAVEHDR* header, UINT size) override {
    return waveInAddBuffer(handle, header, size);
  }
  MMRESULT start(HWAVEIN handle) override { return waveInStart(handle); }
  MMRESULT stop(HWAVEIN handle) override { return waveInStop(handle); }
  MMRESULT reset(HWAVEIN handle) override { return waveInReset(handle); }
  MMRESULT close(HWAVEIN handle) override { return waveInClose(handle); }

  UINT device_count() override { return waveInGetNumDevs(); }

  bool device_name(UINT device, std::u16string& name) override {
    WAVEINCAPSW caps{};
    if (waveInGetDevCapsW(device, &caps, sizeof caps) != MMSYSERR_NOERROR) return false;
    name.clear();
    // szPname holds at most 31 characters and a terminating zero.
    for (UINT i = 0; i + 1 < MAXPNAMELEN && caps.szPname[i] != 0; ++i)
      name.push_back(static_cast<char16_t>(caps.szPname[i]));
    return true;
  }
};

}  // namespace

WaveInDriver& system_wave_in() {
  static SystemWaveIn driver;
  return driver;
}

}  // namespace platform
