// The wave-in facility: capture from a sound device into buffers that the caller queues.
// On Windows this is the multimedia API (waveIn* with CALLBACK_FUNCTION); on Linux, ALSA. On
// both, the driver has a thread of its own per open device that calls the caller's callback,
// so the callback may block (encoding, sending) without holding up the system. The Windows
// names (HWAVEIN, WAVEHDR, WAVEFORMATEX, MMRESULT, WIM_DATA and the rest) are provided on
// Linux by this header, so the code above reads the same on both systems.
//
// The contract that callers rely on, on both systems:
// - Buffers that were added come back one at a time, full, in the order in which they were
//   added, each announced by a WIM_DATA message to the callback on the driver's thread; the
//   message's first parameter is the header's address.
// - stop hands back the buffer being filled if it holds data (marked done, dwBytesRecorded
//   telling how much); empty buffers stay queued. reset hands back every queued buffer.
//   Either may return before those buffers have reached the callback (Windows), so a caller
//   waits for the callback to have seen them.
// - close refuses (WAVERR_STILLPLAYING) while buffers are queued. Once it has succeeded no
//   callback runs any more.
// - WIM_OPEN and WIM_CLOSE reach the callback on the thread that calls open and close.
// - The callback may call add_buffer, prepare_header and unprepare_header; it must not call
//   stop, reset or close, which may wait for the driver's thread (close does on both
//   systems, stop and reset on Linux).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#ifdef _WIN32
#include <windows.h>
#include <mmsystem.h>
#define WAVE_IN_CALLBACK CALLBACK
#else
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = unsigned int;
using DWORD_PTR = std::uintptr_t;
using MMRESULT = UINT;
using LPSTR = char*;

struct HWAVEIN__;
using HWAVEIN = HWAVEIN__*;

struct WAVEFORMATEX {
  WORD wFormatTag;
  WORD nChannels;
  DWORD nSamplesPerSec;
  DWORD nAvgBytesPerSec;
  WORD nBlockAlign;
  WORD wBitsPerSample;
  WORD cbSize;
};

struct WAVEHDR {
  LPSTR lpData;
  DWORD dwBufferLength;
  DWORD dwBytesRecorded;
  DWORD_PTR dwUser;
  DWORD dwFlags;
  DWORD dwLoops;
  WAVEHDR* lpNext;
  DWORD_PTR reserved;
};

constexpr MMRESULT MMSYSERR_NOERROR = 0;
constexpr MMRESULT MMSYSERR_ERROR = 1;
constexpr MMRESULT MMSYSERR_BADDEVICEID = 2;
constexpr MMRESULT MMSYSERR_ALLOCATED = 4;
constexpr MMRESULT MMSYSERR_INVALHANDLE = 5;
constexpr MMRESULT MMSYSERR_NODRIVER = 6;
constexpr MMRESULT MMSYSERR_NOMEM = 7;
constexpr MMRESULT MMSYSERR_INVALFLAG = 10;
constexpr MMRESULT MMSYSERR_INVALPARAM = 11;
constexpr MMRESULT WAVERR_BADFORMAT = 32;
constexpr MMRESULT WAVERR_STILLPLAYING = 33;
constexpr MMRESULT WAVERR_UNPREPARED = 34;

constexpr UINT WIM_OPEN = 0x3BE;
constexpr UINT WIM_CLOSE = 0x3BF;
constexpr UINT WIM_DATA = 0x3C0;

constexpr DWORD CALLBACK_FUNCTION = 0x30000;
constexpr UINT WAVE_MAPPER = static_cast<UINT>(-1);
constexpr WORD WAVE_FORMAT_PCM = 1;

constexpr DWORD WHDR_DONE = 0x01;
constexpr DWORD WHDR_PREPARED = 0x02;
constexpr DWORD WHDR_INQUEUE = 0x10;

#define WAVE_IN_CALLBACK
#endif

namespace platform {

// The callback in the form that waveInOpen takes with CALLBACK_FUNCTION: device handle,
// message, instance value and the two message parameters.
using WaveInProc = void(WAVE_IN_CALLBACK*)(HWAVEIN device, UINT message, DWORD_PTR instance,
                                           DWORD_PTR parameter1, DWORD_PTR parameter2);

// A wave-in driver. The system's is system_wave_in(); unit tests put a scripted one in its
// place. Each operation is the waveIn call of the same name and gives its MMRESULT.
class WaveInDriver {
 public:
  virtual ~WaveInDriver() = default;

  // device: an index in the order in which the system lists wave-in devices, or WAVE_MAPPER.
  // flags: CALLBACK_FUNCTION, the only form taken (MMSYSERR_INVALFLAG otherwise). The handle
  // given back is the driver's own and means something only to this driver.
  virtual MMRESULT open(HWAVEIN* handle, UINT device, const WAVEFORMATEX* format,
                        WaveInProc callback, DWORD_PTR instance, DWORD flags) = 0;
  virtual MMRESULT prepare_header(HWAVEIN handle, WAVEHDR* header, UINT size) = 0;
  virtual MMRESULT unprepare_header(HWAVEIN handle, WAVEHDR* header, UINT size) = 0;
  virtual MMRESULT add_buffer(HWAVEIN handle, WAVEHDR* header, UINT size) = 0;
  virtual MMRESULT start(HWAVEIN handle) = 0;
  virtual MMRESULT stop(HWAVEIN handle) = 0;
  virtual MMRESULT reset(HWAVEIN handle) = 0;
  virtual MMRESULT close(HWAVEIN handle) = 0;

  // The number of wave-in devices (waveInGetNumDevs); devices are numbered from 0.
  virtual UINT device_count() = 0;
  // The product name of a device in UTF-8: waveInGetDevCapsW's szPname (at most 31 UTF-16
  // units) converted, or on Linux a name cut to as many. Nothing when the device's
  // capabilities cannot be read.
  virtual std::optional<std::string> device_name(UINT device) = 0;
};

// The system's wave-in driver. Windows: the multimedia API. Linux: device 0 (and
// WAVE_MAPPER) is the sound server (PulseAudio, or PipeWire's server for it) through its own
// client library when one answers at the open, and ALSA's "default" capture PCM otherwise;
// devices 1 to N are ALSA's hardware capture devices in card and device order, named after
// their cards; device N + 1, listed while a sound server answers, is the server alone.
WaveInDriver& system_wave_in();

// What a wave-in result means, in words, for the log ("the device is in use by another
// program"). Windows: waveInGetErrorTextA; Linux: the meaning of each result that the ALSA
// driver gives.
std::string wave_in_error_text(MMRESULT result);

}  // namespace platform
