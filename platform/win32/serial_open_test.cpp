// Why a tuner port could not be opened, in the words the log gives (the Windows build).
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/serial.h"
#include "tests/temp_home.h"

namespace {

TEST(SerialDeviceOnWindows, SaysWhyAPortCannotBeOpened) {
  TempHome home;
  const std::string file = home.dir() + "\\not-a-port";
  std::ofstream(file) << "x";
  platform::SerialDevice device;
  const Result file_opened = device.open(file);
  EXPECT_FALSE(file_opened);
  EXPECT_EQ(file_opened.reason(), "not a serial port");
  const Result opened = device.open("\\\\.\\COM231");
  EXPECT_FALSE(opened);
  const std::string why = opened.reason();
  EXPECT_FALSE(why.empty());
  EXPECT_NE(why, "not a serial port");
  EXPECT_EQ(why.find("error "), std::string::npos) << why;  // words, not a number
}

}  // namespace
