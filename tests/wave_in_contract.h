// Checks of the wave-in contract (platform/wave_in.h) against a system driver: a recorder
// for what reaches the callback, capture buffers, and the whole contract run against a
// device that captures from a paced source (a sound server's line input). Header-only;
// used by the Windows and the Linux unit tests of the system drivers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/wave_in.h"

namespace wave_in_contract {

// 16-bit stereo at 44100 Hz, as the station captures.
inline WAVEFORMATEX cd_stereo() { return {WAVE_FORMAT_PCM, 2, 44100, 176400, 4, 16, 0}; }

// One capture buffer; dwUser numbers it.
struct Buffer {
  Buffer(std::size_t bytes, DWORD_PTR number) : data(bytes) {
    header.lpData = data.data();
    header.dwBufferLength = static_cast<DWORD>(bytes);
    header.dwUser = number;
  }
  WAVEHDR header{};
  std::vector<char> data;
};

// Buffers numbered first, first + 1, ...
inline std::vector<std::unique_ptr<Buffer>> make_buffers(std::size_t count, std::size_t bytes, DWORD_PTR first = 1) {
  std::vector<std::unique_ptr<Buffer>> buffers;
  for (std::size_t i = 0; i < count; ++i) buffers.push_back(std::make_unique<Buffer>(bytes, first + i));
  return buffers;
}

// What one message brought: the header's state as the callback saw it.
struct Message {
  UINT message = 0;
  DWORD_PTR number = 0;  // the header's dwUser (WIM_DATA)
  DWORD bytes = 0;       // its dwBytesRecorded
  DWORD flags = 0;       // its dwFlags
  std::thread::id thread;
};

// Records every message that reaches the callback. On each WIM_DATA it queues the next of
// its refills, as the station replaces each buffer from within the callback; on one chosen
// buffer it first stays busy for a while, as a slow send to the server would keep it.
class CallbackLog {
 public:
  platform::WaveInDriver& driver;
  std::vector<WAVEHDR*> refills;  // added one per WIM_DATA, in order, until used up
  std::chrono::milliseconds busy_for{0};
  DWORD_PTR busy_on = 0;  // the buffer number whose handling takes busy_for (0: none)
  void (*on_data)() = nullptr;  // also called for each WIM_DATA, when set

  explicit CallbackLog(platform::WaveInDriver& d) : driver(d) {}

  static void WAVE_IN_CALLBACK callback(HWAVEIN handle, UINT message, DWORD_PTR instance,
                                        DWORD_PTR parameter1, DWORD_PTR) {
    reinterpret_cast<CallbackLog*>(instance)->on_message(handle, message, reinterpret_cast<WAVEHDR*>(parameter1));
  }
  DWORD_PTR instance() { return reinterpret_cast<DWORD_PTR>(this); }

  std::vector<Message> messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  std::vector<Message> data() {
    std::vector<Message> found;
    for (const Message& m : messages())
      if (m.message == WIM_DATA) found.push_back(m);
    return found;
  }
  // Waits until `count` WIM_DATA messages have come in all. True when they did in time.
  bool wait_for_data(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] { return data_count_ >= count; });
  }

 private:
  void on_message(HWAVEIN handle, UINT message, WAVEHDR* header) {
    Message m;
    m.message = message;
    m.thread = std::this_thread::get_id();
    if (message == WIM_DATA) {
      m.number = header->dwUser;
      m.bytes = header->dwBytesRecorded;
      m.flags = header->dwFlags;
      if (on_data) on_data();
      if (busy_on != 0 && header->dwUser == busy_on) std::this_thread::sleep_for(busy_for);
      WAVEHDR* refill = nullptr;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (next_refill_ < refills.size()) refill = refills[next_refill_++];
      }
      if (refill) {
        EXPECT_EQ(driver.prepare_header(handle, refill, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        EXPECT_EQ(driver.add_buffer(handle, refill, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(m);
    if (message == WIM_DATA) ++data_count_;
    arrived_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Message> messages_;
  std::size_t data_count_ = 0;
  std::size_t next_refill_ = 0;
};

// Prepares and queues each buffer.
inline void add_all(platform::WaveInDriver& driver, HWAVEIN handle, std::vector<std::unique_ptr<Buffer>>& buffers) {
  for (auto& buffer : buffers) {
    ASSERT_EQ(driver.prepare_header(handle, &buffer->header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(driver.add_buffer(handle, &buffer->header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  }
}

// The WIM_DATA messages came for buffers first, first + 1, ..., each full and done, all on
// one thread other than the test's. Returns that thread.
inline std::thread::id expect_full_in_order(const std::vector<Message>& data, DWORD_PTR first, DWORD length) {
  for (std::size_t i = 0; i < data.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(data[i].number, first + i);
    EXPECT_EQ(data[i].bytes, length);
    EXPECT_TRUE(data[i].flags & WHDR_DONE);
    EXPECT_FALSE(data[i].flags & WHDR_INQUEUE);
    EXPECT_EQ(data[i].thread, data[0].thread);
  }
  if (data.empty()) return {};
  EXPECT_NE(data[0].thread, std::this_thread::get_id());
  return data[0].thread;
}

// The whole contract against the system's device 0, which must capture from a source that
// delivers in real time. Returns the thread on which WIM_DATA arrived, or a default id when
// the device could not be opened (the caller skips then). on_data, when given, is also
// called for each WIM_DATA, on the thread that delivers it.
//
// Six short buffers, two queued at the start and four added by the callback, come back
// full and in order on the driver's thread, though the callback keeps that thread on the
// second for longer than ALSA's half second of buffering. Then two long ones: a stop a
// little into the first hands it back partly filled (it is long enough to take what the
// source held back during the busy callback and still not be full) and leaves the second
// queued, so that close refuses; a reset hands the second back empty; close then succeeds,
// and WIM_CLOSE is the last message.
inline std::thread::id run_on_a_paced_device(platform::WaveInDriver& driver, MMRESULT& open_result,
                                             void (*on_data)() = nullptr) {
  using namespace std::chrono_literals;
  constexpr DWORD SHORT_BYTES = 17640;  // 100 ms
  constexpr DWORD LONG_BYTES = 352800;  // 2 s
  CallbackLog log(driver);
  auto short_buffers = make_buffers(6, SHORT_BYTES);
  for (std::size_t i = 2; i < short_buffers.size(); ++i) log.refills.push_back(&short_buffers[i]->header);
  log.busy_on = 2;
  log.busy_for = 700ms;
  log.on_data = on_data;

  HWAVEIN handle = nullptr;
  WAVEFORMATEX format = cd_stereo();
  open_result = driver.open(&handle, 0, &format, CallbackLog::callback, log.instance(), CALLBACK_FUNCTION);
  if (open_result != MMSYSERR_NOERROR) return {};

  std::vector<std::unique_ptr<Buffer>> first_two;
  first_two.push_back(std::move(short_buffers[0]));
  first_two.push_back(std::move(short_buffers[1]));
  add_all(driver, handle, first_two);
  EXPECT_EQ(driver.start(handle), MMSYSERR_NOERROR);
  EXPECT_TRUE(log.wait_for_data(6, 10s)) << log.data().size() << " buffers came back";
  std::thread::id driver_thread = expect_full_in_order(log.data(), 1, SHORT_BYTES);
  EXPECT_EQ(log.data().size(), 6u);

  auto long_buffers = make_buffers(2, LONG_BYTES, 7);
  add_all(driver, handle, long_buffers);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(driver.stop(handle), MMSYSERR_NOERROR);
  EXPECT_TRUE(log.wait_for_data(7, 5s));
  std::this_thread::sleep_for(300ms);  // time for a wrong second buffer to show up
  std::vector<Message> data = log.data();
  EXPECT_EQ(data.size(), 7u);
  if (data.size() >= 7) {
    EXPECT_EQ(data[6].number, 7u);
    EXPECT_GT(data[6].bytes, 0u);
    EXPECT_LT(data[6].bytes, LONG_BYTES);
    EXPECT_EQ(data[6].bytes % 4, 0u);
    EXPECT_TRUE(data[6].flags & WHDR_DONE);
    EXPECT_EQ(data[6].thread, driver_thread);
  }

  MMRESULT refused = driver.close(handle);
  EXPECT_EQ(refused, static_cast<MMRESULT>(WAVERR_STILLPLAYING));
  if (refused == MMSYSERR_NOERROR) return driver_thread;  // the handle is gone
  EXPECT_EQ(driver.reset(handle), MMSYSERR_NOERROR);
  EXPECT_TRUE(log.wait_for_data(8, 5s));
  data = log.data();
  EXPECT_EQ(data.size(), 8u);
  if (data.size() >= 8) {
    EXPECT_EQ(data[7].number, 8u);
    EXPECT_EQ(data[7].bytes, 0u);
    EXPECT_TRUE(data[7].flags & WHDR_DONE);
    EXPECT_EQ(data[7].thread, driver_thread);
  }
  for (auto* set : {&first_two, &short_buffers, &long_buffers}) {
    for (auto& buffer : *set) {
      if (buffer) {
        EXPECT_EQ(driver.unprepare_header(handle, &buffer->header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
      }
    }
  }
  EXPECT_EQ(driver.close(handle), MMSYSERR_NOERROR);

  std::vector<Message> all = log.messages();
  EXPECT_EQ(all.size(), 10u);
  if (!all.empty()) {
    EXPECT_EQ(all.front().message, static_cast<UINT>(WIM_OPEN));
    EXPECT_EQ(all.back().message, static_cast<UINT>(WIM_CLOSE));
  }
  return driver_thread;
}

}  // namespace wave_in_contract
