// The Windows wave-in driver against the system's own device: buffers reach the callback on
// the driver's delivery thread, never on the thread on which the system calls back, and
// stop, reset and close keep the contract. Needs a device to capture from in real time:
// under wine, a sound server's line input (the wave-in end-to-end test provides one); the
// tests that need it skip without one.
#include "platform/wave_in.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "tests/wave_in_contract.h"

namespace {

using namespace std::chrono_literals;
using wave_in_contract::cd_stereo;

void WAVE_IN_CALLBACK ignore(HWAVEIN, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {}

// The thread on which the system calls a CALLBACK_FUNCTION back with WIM_DATA, found by
// capturing one short buffer on the bare API.
struct SystemCallbackThread {
  std::mutex mutex;
  std::thread::id thread;
  std::atomic<bool> seen{false};

  static void CALLBACK callback(HWAVEIN, UINT message, DWORD_PTR instance, DWORD_PTR, DWORD_PTR) {
    if (message != WIM_DATA) return;
    auto* self = reinterpret_cast<SystemCallbackThread*>(instance);
    if (self->seen) return;
    std::lock_guard<std::mutex> lock(self->mutex);
    self->thread = std::this_thread::get_id();
    self->seen = true;
  }

  // False when device 0 cannot be opened or returns nothing.
  bool find() {
    WAVEFORMATEX format = cd_stereo();
    HWAVEIN handle = nullptr;
    if (waveInOpen(&handle, 0, &format, reinterpret_cast<DWORD_PTR>(callback), reinterpret_cast<DWORD_PTR>(this),
                   CALLBACK_FUNCTION) != MMSYSERR_NOERROR)
      return false;
    wave_in_contract::Buffer buffer(1764, 1);  // 10 ms
    waveInPrepareHeader(handle, &buffer.header, sizeof(WAVEHDR));
    waveInAddBuffer(handle, &buffer.header, sizeof(WAVEHDR));
    waveInStart(handle);
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!seen && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    bool found = seen;  // a buffer that the reset hands back may come on this thread
    waveInReset(handle);
    waveInUnprepareHeader(handle, &buffer.header, sizeof(WAVEHDR));
    waveInClose(handle);
    return found;
  }
};

// A handle to the thread that delivered the first WIM_DATA, to see it end.
HANDLE delivery_thread = nullptr;
void hold_delivery_thread() {
  if (!delivery_thread) delivery_thread = OpenThread(SYNCHRONIZE, FALSE, GetCurrentThreadId());
}

TEST(SystemWaveIn, RefusesWhatItCannotOpen) {
  platform::WaveInDriver& driver = platform::system_wave_in();
  HWAVEIN handle = nullptr;
  WAVEFORMATEX format = cd_stereo();
  EXPECT_EQ(driver.open(&handle, 0, &format, ignore, 0, 0), static_cast<MMRESULT>(MMSYSERR_INVALFLAG));
  EXPECT_EQ(driver.open(&handle, 0, &format, nullptr, 0, CALLBACK_FUNCTION), static_cast<MMRESULT>(MMSYSERR_INVALFLAG));
  EXPECT_EQ(driver.open(&handle, driver.device_count() + 7, &format, ignore, 0, CALLBACK_FUNCTION),
            static_cast<MMRESULT>(MMSYSERR_BADDEVICEID));
  EXPECT_EQ(handle, nullptr);

  WAVEHDR header{};
  EXPECT_EQ(driver.prepare_header(nullptr, &header, sizeof header), static_cast<MMRESULT>(MMSYSERR_INVALHANDLE));
  EXPECT_EQ(driver.add_buffer(nullptr, &header, sizeof header), static_cast<MMRESULT>(MMSYSERR_INVALHANDLE));
  EXPECT_EQ(driver.start(nullptr), static_cast<MMRESULT>(MMSYSERR_INVALHANDLE));
  EXPECT_EQ(driver.stop(nullptr), static_cast<MMRESULT>(MMSYSERR_INVALHANDLE));
  EXPECT_EQ(driver.reset(nullptr), static_cast<MMRESULT>(MMSYSERR_INVALHANDLE));
  EXPECT_EQ(driver.close(nullptr), static_cast<MMRESULT>(MMSYSERR_INVALHANDLE));
}

TEST(SystemWaveIn, DeliversOnItsOwnThreadAndKeepsTheContract) {
  SystemCallbackThread system;
  if (!system.find())
    GTEST_SKIP() << "wave-in device 0 cannot capture here (" << waveInGetNumDevs()
                 << " devices): under wine it needs a sound server's line input, which the wave-in "
                    "end-to-end test provides";
  MMRESULT opened = MMSYSERR_NOERROR;
  std::thread::id delivery =
      wave_in_contract::run_on_a_paced_device(platform::system_wave_in(), opened, hold_delivery_thread);
  ASSERT_EQ(opened, MMSYSERR_NOERROR);
  {
    std::lock_guard<std::mutex> lock(system.mutex);
    EXPECT_NE(delivery, system.thread) << "WIM_DATA arrived on the system's callback thread";
  }

  // The delivery thread is the driver's own and has ended when close returns.
  ASSERT_NE(delivery_thread, nullptr);
  EXPECT_EQ(WaitForSingleObject(delivery_thread, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  CloseHandle(delivery_thread);
}

}  // namespace
