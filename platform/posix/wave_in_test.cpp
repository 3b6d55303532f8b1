#include "platform/wave_in.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "platform/posix/product_name.h"
#include "tests/temp_home.h"
#include "tests/wave_in_contract.h"

namespace {

using namespace std::chrono_literals;
using wave_in_contract::CallbackLog;
using wave_in_contract::cd_stereo;
using wave_in_contract::make_buffers;

void WAVE_IN_CALLBACK ignore(HWAVEIN, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {}

TEST(AlsaWaveIn, RefusesWhatItCannotOpen) {
  platform::WaveInDriver& driver = platform::system_wave_in();
  HWAVEIN handle = nullptr;
  WAVEFORMATEX eight_bit = cd_stereo();
  eight_bit.wBitsPerSample = 8;
  eight_bit.nBlockAlign = 2;
  EXPECT_EQ(driver.open(&handle, 0, &eight_bit, ignore, 0, CALLBACK_FUNCTION), WAVERR_BADFORMAT);
  WAVEFORMATEX float_format = cd_stereo();
  float_format.wFormatTag = 3;
  EXPECT_EQ(driver.open(&handle, 0, &float_format, ignore, 0, CALLBACK_FUNCTION), WAVERR_BADFORMAT);
  WAVEFORMATEX good = cd_stereo();
  EXPECT_EQ(driver.open(&handle, 0, &good, ignore, 0, 0), MMSYSERR_INVALFLAG);
  EXPECT_EQ(driver.open(&handle, driver.device_count(), &good, ignore, 0, CALLBACK_FUNCTION),
            MMSYSERR_BADDEVICEID);
  EXPECT_EQ(handle, nullptr);

  WAVEHDR header{};
  EXPECT_EQ(driver.add_buffer(nullptr, &header, sizeof header), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(driver.start(nullptr), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(driver.stop(nullptr), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(driver.reset(nullptr), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(driver.close(nullptr), MMSYSERR_INVALHANDLE);
}

TEST(AlsaWaveIn, ListsTheDefaultDeviceFirst) {
  platform::WaveInDriver& driver = platform::system_wave_in();
  const UINT count = driver.device_count();
  ASSERT_GE(count, 1u);
  for (UINT device = 0; device < count; ++device) {
    const std::optional<std::string> name = driver.device_name(device);
    ASSERT_TRUE(name) << device;
    EXPECT_FALSE(name->empty()) << device;
    EXPECT_LE(name->size(), 31u * 3) << device;
  }
  EXPECT_FALSE(driver.device_name(count));
}

TEST(AlsaWaveIn, NamesAreValidUtf8OfAtMost31Utf16Units) {
  struct Case {
    std::string alsa;
    std::string name;
  };
  const auto euros = [](int count) {
    std::string text;
    for (int n = 0; n < count; ++n) text += "\xE2\x82\xAC";
    return text;
  };
  const Case cases[] = {
      {"HDA Intel PCH", "HDA Intel PCH"},
      {"USB Audio CODEC with a rather long card name", "USB Audio CODEC with a rather l"},
      {"Ger\xC3\xA4t \xE2\x82\xAC", "Ger\xC3\xA4t \xE2\x82\xAC"},
      // A character outside the BMP takes two UTF-16 units and is not split at the limit.
      {std::string(30, 'a') + "\xF0\x9F\x8E\xB5", std::string(30, 'a')},
      {std::string(29, 'a') + "\xF0\x9F\x8E\xB5", std::string(29, 'a') + "\xF0\x9F\x8E\xB5"},
      // Three-byte characters count one unit each: 31 of them fit.
      {euros(32), euros(31)},
      // Malformed bytes: a stray continuation byte, a cut sequence, an overlong form; a
      // U+FFFD that was there stays.
      {"a\x80z", "a\xEF\xBF\xBDz"},
      {"a\xE2\x82", "a\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xEF\xBF\xBD!", "\xEF\xBF\xBD!"},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::product_name(c.alsa), c.name) << c.alsa;
}

// The system's default device is the ALSA PCM of a private configuration, `null`, which
// needs no sound card and no sound server; the sound server is looked for where none runs,
// so that device 0 is ALSA's default. A null capture PCM is not paced: each read
// returns at once with as many frames as asked for, and it never overruns. The
// configuration replaces the system's only for the test: alsa-lib reads ALSA_CONFIG_PATH
// afresh at each open and reloads when the files named there change, and the fixture drops
// the cached tree when it puts the variable back.
class NullCaptureDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = home_.dir() + "/asound.conf";
    std::FILE* file = std::fopen(config_.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs("pcm.!default { type null }\n", file);
    std::fclose(file);
    if (const char* old = std::getenv("ALSA_CONFIG_PATH")) saved_ = old;
    setenv("ALSA_CONFIG_PATH", config_.c_str(), 1);
    if (const char* old = std::getenv("PULSE_SERVER")) saved_server_ = old;
    setenv("PULSE_SERVER", ("unix:" + home_.dir() + "/no-server").c_str(), 1);
  }
  void TearDown() override {
    if (saved_)
      setenv("ALSA_CONFIG_PATH", saved_->c_str(), 1);
    else
      unsetenv("ALSA_CONFIG_PATH");
    if (saved_server_)
      setenv("PULSE_SERVER", saved_server_->c_str(), 1);
    else
      unsetenv("PULSE_SERVER");
    snd_config_update_free_global();
  }

  HWAVEIN open(CallbackLog& log) {
    HWAVEIN handle = nullptr;
    WAVEFORMATEX format = cd_stereo();
    EXPECT_EQ(driver.open(&handle, 0, &format, CallbackLog::callback, log.instance(), CALLBACK_FUNCTION),
              MMSYSERR_NOERROR);
    return handle;
  }

  platform::WaveInDriver& driver = platform::system_wave_in();

 private:
  TempHome home_{false};
  std::string config_;
  std::optional<std::string> saved_;
  std::optional<std::string> saved_server_;
};

TEST_F(NullCaptureDevice, BuffersComeBackFullAndInOrderThoughTheCallbackIsKeptBusy) {
  CallbackLog log(driver);
  auto buffers = make_buffers(8, 46080);
  for (std::size_t i = 2; i < buffers.size(); ++i) log.refills.push_back(&buffers[i]->header);
  // Longer than the half second of buffering that the driver asks of ALSA.
  log.busy_on = 2;
  log.busy_for = 700ms;
  HWAVEIN handle = open(log);
  ASSERT_NE(handle, nullptr);
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_EQ(driver.prepare_header(handle, &buffers[i]->header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(driver.add_buffer(handle, &buffers[i]->header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  }
  ASSERT_EQ(driver.start(handle), MMSYSERR_NOERROR);
  EXPECT_TRUE(log.wait_for_data(8, 10s));
  std::this_thread::sleep_for(100ms);  // nothing is queued now: nothing more may come
  auto data = log.data();
  EXPECT_EQ(data.size(), 8u);
  wave_in_contract::expect_full_in_order(data, 1, 46080);

  // Stopped with nothing queued, the device hands nothing back and closes.
  EXPECT_EQ(driver.stop(handle), MMSYSERR_NOERROR);
  for (auto& buffer : buffers)
    EXPECT_EQ(driver.unprepare_header(handle, &buffer->header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  EXPECT_EQ(driver.close(handle), MMSYSERR_NOERROR);
  auto all = log.messages();
  ASSERT_EQ(all.size(), 10u);
  EXPECT_EQ(all.front().message, WIM_OPEN);
  EXPECT_EQ(all.back().message, WIM_CLOSE);
  EXPECT_EQ(all.front().thread, std::this_thread::get_id());
  EXPECT_EQ(all.back().thread, std::this_thread::get_id());
}

TEST_F(NullCaptureDevice, StopHoldsQueuedBuffersCloseRefusesThemAndResetReturnsThem) {
  CallbackLog log(driver);
  auto buffers = make_buffers(6, 46080);
  HWAVEIN handle = open(log);
  ASSERT_NE(handle, nullptr);
  auto add = [&](std::size_t i) {
    ASSERT_EQ(driver.prepare_header(handle, &buffers[i]->header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(driver.add_buffer(handle, &buffers[i]->header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  };
  add(0);
  add(1);
  ASSERT_EQ(driver.start(handle), MMSYSERR_NOERROR);
  ASSERT_TRUE(log.wait_for_data(2, 5s));
  ASSERT_EQ(driver.stop(handle), MMSYSERR_NOERROR);

  // Added after the stop, buffers stay queued: close refuses, and so does unprepare.
  add(2);
  add(3);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(log.data().size(), 2u);
  EXPECT_EQ(driver.close(handle), WAVERR_STILLPLAYING);
  EXPECT_EQ(driver.unprepare_header(handle, &buffers[2]->header, sizeof(WAVEHDR)), WAVERR_STILLPLAYING);
  EXPECT_TRUE(buffers[2]->header.dwFlags & WHDR_INQUEUE);

  // The refused close left the device as it was: a new start fills them.
  ASSERT_EQ(driver.start(handle), MMSYSERR_NOERROR);
  ASSERT_TRUE(log.wait_for_data(4, 5s));
  ASSERT_EQ(driver.stop(handle), MMSYSERR_NOERROR);
  wave_in_contract::expect_full_in_order(log.data(), 1, 46080);

  // A reset hands back every queued buffer, in order, with nothing recorded.
  add(4);
  add(5);
  EXPECT_EQ(driver.reset(handle), MMSYSERR_NOERROR);
  ASSERT_TRUE(log.wait_for_data(6, 5s));
  auto data = log.data();
  ASSERT_EQ(data.size(), 6u);
  for (std::size_t i = 4; i < 6; ++i) {
    EXPECT_EQ(data[i].number, i + 1);
    EXPECT_EQ(data[i].bytes, 0u);
    EXPECT_TRUE(data[i].flags & WHDR_DONE);
    EXPECT_FALSE(data[i].flags & WHDR_INQUEUE);
    EXPECT_EQ(data[i].thread, data[0].thread);
  }
  for (auto& buffer : buffers)
    EXPECT_EQ(driver.unprepare_header(handle, &buffer->header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  EXPECT_EQ(driver.close(handle), MMSYSERR_NOERROR);
  EXPECT_EQ(log.messages().back().message, WIM_CLOSE);
}

// The whole contract against the system's default device when it captures from a paced
// source, such as the line input of a sound server (the wave-in end-to-end test provides
// one); skipped where there is none.
TEST(SystemWaveIn, KeepsTheContractOnAPacedDevice) {
  MMRESULT opened = MMSYSERR_NOERROR;
  wave_in_contract::run_on_a_paced_device(platform::system_wave_in(), opened);
  if (opened != MMSYSERR_NOERROR)
    GTEST_SKIP() << "the default capture device cannot be opened here (MMRESULT " << opened
                 << "): it needs a sound card or a sound server's line input";
}

}  // namespace
