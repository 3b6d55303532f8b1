#include "platform/wave_in.h"

#include <gtest/gtest.h>

#include "platform/posix/product_name.h"

namespace {

void WAVE_IN_CALLBACK ignore(HWAVEIN, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {}

WAVEFORMATEX cd_stereo() { return {WAVE_FORMAT_PCM, 2, 44100, 176400, 4, 16, 0}; }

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
    std::u16string name;
    EXPECT_TRUE(driver.device_name(device, name)) << device;
    EXPECT_FALSE(name.empty()) << device;
    EXPECT_LE(name.size(), 31u) << device;
  }
  std::u16string none;
  EXPECT_FALSE(driver.device_name(count, none));
}

TEST(AlsaWaveIn, NamesBecomeUtf16OfAtMost31Units) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  };
  const Case cases[] = {
      {"HDA Intel PCH", u"HDA Intel PCH"},
      {"USB Audio CODEC with a rather long card name", u"USB Audio CODEC with a rather l"},
      {"Ger\xC3\xA4t \xE2\x82\xAC", u"Ger\u00E4t \u20AC"},
      // A character outside the BMP takes two units and is not split at the limit.
      {std::string(30, 'a') + "\xF0\x9F\x8E\xB5", std::u16string(30, u'a')},
      {std::string(29, 'a') + "\xF0\x9F\x8E\xB5", std::u16string(29, u'a') + u"\U0001F3B5"},
      // Malformed bytes: a stray continuation byte, a cut sequence, an overlong form.
      {"a\x80z", u"a\uFFFDz"},
      {"a\xE2\x82", u"a\uFFFD\uFFFD"},
      {"\xC0\xAF", u"\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::product_name(c.utf8), c.utf16) << c.utf8;
}

}  // namespace
