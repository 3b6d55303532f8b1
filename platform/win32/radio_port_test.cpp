// The Windows RadioPort on a real COM port. The end-to-end test of the serial port puts a
// pseudo-terminal behind a COM port of the wine prefix, names it in
// VELVARONIX_TEST_TUNER_PORT, runs these tests and reads what the tuner received. Without
// that variable there is no port to talk to and they are skipped.
#include "radio/radio_port.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/station.h"
#include "tests/scripted_wave_in.h"

namespace {

const char* tuner_port() { return std::getenv("VELVARONIX_TEST_TUNER_PORT"); }

// The tuner receives "594\ram\r8010\rfm\r9000\rfm\rmute\r" and nothing else.
TEST(TunerPortOnWindows, SendsTheCommandBytes) {
  if (!tuner_port()) GTEST_SKIP() << "no tuner port given";
  RadioPort radio;
  radio.tune_am(1000);  // closed: nothing goes out
  radio.mute_and_close();
  radio.open(tuner_port());
  ASSERT_TRUE(radio.is_open());
  radio.tune_am(594);
  radio.tune_fm(80.1);
  radio.tune_fm(90);
  radio.mute_and_close();
  EXPECT_FALSE(radio.is_open());
  radio.tune_fm(100);
  radio.open("");
  EXPECT_FALSE(radio.is_open());
  radio.tune_am(531);
}

TEST(TunerPortOnWindows, EnumerationListsThePortFreeAndBusy) {
  if (!tuner_port()) GTEST_SKIP() << "no tuner port given";
  std::vector<std::string> ports = enumerate_serial_ports();
  EXPECT_NE(std::find(ports.begin(), ports.end(), tuner_port()), ports.end());
  EXPECT_TRUE(std::is_sorted(ports.begin(), ports.end(), [](const std::string& a, const std::string& b) {
    return std::atoi(a.c_str() + 7) < std::atoi(b.c_str() + 7);
  }));

  // Held open by someone else, the port is still listed.
  HANDLE held = CreateFileA(tuner_port(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  ports = enumerate_serial_ports();
  EXPECT_NE(std::find(ports.begin(), ports.end(), tuner_port()), ports.end());
  CloseHandle(held);
}

// Run by the end-to-end test with a tuner that has sent XOFF and then takes nothing: the
// output goes on regardless, a write the tuner does not take gives up and is dropped, and
// the next command goes out. The tuner receives "8010\r", part of the flood, "mute\r".
TEST(StalledTunerOnWindows, AWriteTheTunerDoesNotTakeIsDroppedAndThePortGoesOn) {
  const char* port = std::getenv("VELVARONIX_TEST_STALLED_TUNER_PORT");
  if (!port) GTEST_SKIP() << "no stalled tuner port given";
  platform::SerialDevice device;
  ASSERT_TRUE(device.open(port));
  EXPECT_TRUE(device.write("8010\r", 5)) << "the tuner's XOFF stopped the output";
  const std::string flood(256 * 1024, 'x');
  EXPECT_FALSE(device.write(flood.data(), flood.size()))
      << "a write that did not complete was reported as done";
  EXPECT_TRUE(device.write("mute\r", 5)) << "the dropped write left the port stuck";
}

// A file named as the control port is not opened, and tuning and muting leave it as it was.
TEST(SerialPortsOnWindows, AFileIsNotOpenedAsTheControlPort) {
  char dir[MAX_PATH];
  char file[MAX_PATH];
  ASSERT_NE(GetTempPathA(MAX_PATH, dir), 0u);
  ASSERT_NE(GetTempFileNameA(dir, "vrx", 0, file), 0u);
  const std::string precious = "precious bytes\r\n";
  std::FILE* out = std::fopen(file, "wb");
  ASSERT_TRUE(out);
  std::fwrite(precious.data(), 1, precious.size(), out);
  std::fclose(out);
  {
    RadioPort radio;
    radio.open(file);
    EXPECT_FALSE(radio.is_open());
    radio.tune_fm(80.1);
    radio.tune_am(594);
    radio.mute_and_close();
  }
  std::string text;
  if (std::FILE* in = std::fopen(file, "rb")) {
    char buffer[256];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, in)) > 0) text.append(buffer, got);
    std::fclose(in);
  }
  DeleteFileA(file);
  EXPECT_EQ(text, precious);
}

// A station whose settings name no port uses COM1.
TEST(SerialPortsOnWindows, DefaultControlPortIsCom1) {
  test_driver::ScriptedWaveIn driver;
  EXPECT_EQ(Station(driver).snapshot()->tuner_port, "\\\\.\\COM1");
}

}  // namespace
