// A wave-in driver played by the unit tests, put in the system's place at the platform
// seam. Header-only; used by the test program alone.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/wave_in.h"

namespace test_driver {

// It records each call, keeps the queued headers, and hands the oldest one back (full)
// when the test says so, calling the stream's callback on the thread that asks. reset hands
// back everything queued, as the system's drivers do.
class ScriptedWaveIn final : public platform::WaveInDriver {
 public:
  // Atomic, so that a test may change them while the stream's supervisor opens and starts.
  std::atomic<MMRESULT> open_result{MMSYSERR_NOERROR};
  std::atomic<MMRESULT> start_result{MMSYSERR_NOERROR};
  // While false, the free-running thread hands nothing back: a device that stalled.
  std::atomic<bool> delivering{true};
  // While true, reset fails and hands nothing back, as a device that vanished under the
  // system may.
  std::atomic<bool> reset_keeps_buffers{false};
  MMRESULT add_result = MMSYSERR_NOERROR;
  // What a full buffer handed back holds: set it before capture starts for audio of the
  // test's own (bytes, count); a tone-like pattern otherwise.
  std::function<void(unsigned char*, DWORD)> fill;

  UINT opened_device = 0;
  WAVEFORMATEX opened_format{};
  DWORD opened_flags = 0;
  DWORD_PTR instance = 0;

  MMRESULT open(HWAVEIN* handle, UINT device, const WAVEFORMATEX* format, platform::WaveInProc callback,
                DWORD_PTR instance_value, DWORD flags) override {
    record("open");
    opened_device = device;
    opened_format = *format;
    opened_flags = flags;
    if (open_result != MMSYSERR_NOERROR) return open_result;
    callback_ = callback;
    instance = instance_value;
    *handle = handle_;
    callback_(handle_, WIM_OPEN, instance, 0, 0);  // ignored by the stream
    return MMSYSERR_NOERROR;
  }
  MMRESULT prepare_header(HWAVEIN handle, WAVEHDR* header, UINT size) override {
    record("prepare");
    EXPECT_EQ(handle, handle_);
    EXPECT_EQ(size, sizeof(WAVEHDR));
    header->dwFlags |= WHDR_PREPARED;
    return MMSYSERR_NOERROR;
  }
  MMRESULT unprepare_header(HWAVEIN, WAVEHDR* header, UINT) override {
    record("unprepare");
    EXPECT_FALSE(header->dwFlags & WHDR_INQUEUE) << "a queued buffer must not be released";
    header->dwFlags &= ~WHDR_PREPARED;
    return MMSYSERR_NOERROR;
  }
  MMRESULT add_buffer(HWAVEIN handle, WAVEHDR* header, UINT size) override {
    record("add");
    EXPECT_EQ(handle, handle_);
    EXPECT_EQ(size, sizeof(WAVEHDR));
    EXPECT_TRUE(header->dwFlags & WHDR_PREPARED);
    if (add_result != MMSYSERR_NOERROR) return add_result;
    std::lock_guard<std::mutex> lock(mutex_);
    header->dwFlags |= WHDR_INQUEUE;
    queue_.push_back(header);
    return MMSYSERR_NOERROR;
  }
  MMRESULT start(HWAVEIN) override {
    record("start");
    if (start_result == MMSYSERR_NOERROR) started_ = true;
    return start_result;
  }
  MMRESULT stop(HWAVEIN) override {
    record("stop");
    started_ = false;
    return MMSYSERR_NOERROR;
  }
  MMRESULT reset(HWAVEIN) override {
    record("reset");
    started_ = false;
    if (reset_keeps_buffers) return MMSYSERR_ERROR;
    while (hand_back(false)) {
    }
    return MMSYSERR_NOERROR;
  }
  MMRESULT close(HWAVEIN) override {
    record("close");
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.empty() ? MMSYSERR_NOERROR : WAVERR_STILLPLAYING;
  }
  // The devices that device_count and device_name tell of: a name each, or nothing for a
  // device whose capabilities cannot be read. None unless the test lists some.
  std::vector<std::optional<std::string>> devices;

  UINT device_count() override { return static_cast<UINT>(devices.size()); }
  std::optional<std::string> device_name(UINT device) override {
    if (device >= devices.size()) return std::nullopt;
    return devices[device];
  }

  ~ScriptedWaveIn() override {
    running_freely_ = false;
    if (free_thread_.joinable()) free_thread_.join();
  }

  // From now on a thread of the driver's own hands back the oldest queued buffer every
  // period while the device is started, as a real device does.
  void run_freely(int period_ms) {
    running_freely_ = true;
    free_thread_ = std::thread([this, period_ms] {
      while (running_freely_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(period_ms));
        if (started_ && delivering) return_oldest();
      }
    });
  }

  // Hands the oldest queued buffer back full of a tone-like pattern. False when none is
  // queued.
  bool return_oldest() { return hand_back(true); }

  std::size_t queued() {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
  }
  std::vector<WAVEHDR*> queued_headers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return {queue_.begin(), queue_.end()};
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  int count(const std::string& name) {
    auto all = calls();
    return static_cast<int>(std::count(all.begin(), all.end(), name));
  }
  void forget_calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }

 private:
  void record(const char* name) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(name);
  }

  // One buffer at a time reaches the callback, as from a driver's single thread.
  bool hand_back(bool full) {
    std::lock_guard<std::mutex> one_at_a_time(callback_mutex_);
    WAVEHDR* header;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (queue_.empty()) return false;
      header = queue_.front();
      queue_.pop_front();
    }
    if (full) {
      auto* data = reinterpret_cast<unsigned char*>(header->lpData);
      if (fill)
        fill(data, header->dwBufferLength);
      else
        for (DWORD i = 0; i < header->dwBufferLength; ++i) data[i] = static_cast<unsigned char>((i * 37) >> 3);
      header->dwBytesRecorded = header->dwBufferLength;
    }
    header->dwFlags = (header->dwFlags | WHDR_DONE) & ~WHDR_INQUEUE;
    callback_(handle_, WIM_DATA, instance, reinterpret_cast<DWORD_PTR>(header), 0);
    return true;
  }

  std::atomic<bool> started_{false};
  std::atomic<bool> running_freely_{false};
  std::thread free_thread_;
  int token_ = 0;
  HWAVEIN handle_ = reinterpret_cast<HWAVEIN>(&token_);
  platform::WaveInProc callback_ = nullptr;
  std::mutex callback_mutex_;
  std::mutex mutex_;
  std::deque<WAVEHDR*> queue_;
  std::vector<std::string> calls_;
};

}  // namespace test_driver
